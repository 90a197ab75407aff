// An image display that keeps its picture in memory instead of a widget: the
// headless decode tool, the fuzzers, the benchmarks and the tests use it. It shares
// the announcement, colour-map, row mapping and conversion code of the widget one.
#pragma once

#include "tarvelimage.h"

G_BEGIN_DECLS

typedef struct {
  TarvelImage image;  // first, so the record is a TarvelImage
  // display_width * display_height * 3 bytes, RGB; never-written rows black. Rows
  // marked in `fill` are not kept here: the pages stay untouched.
  guchar* pixels;
  gsize pixels_size;
  // Per display row: 0 when its pixels are in `pixels`, else 0x01000000 | 0xRRGGBB
  // when the row is that colour throughout.
  guint32* fill;
  gboolean announced;
  gboolean too_large;  // the picture could not be held (over the cap or out of memory)
  gboolean closed;     // close or destroy was called: the image is complete
  int rows_written;    // write calls received
} TarvelMemoryImage;

// Display size 0 x 0 takes the image's own size, as the viewer's display does.
TarvelMemoryImage* tarvel_memory_image_new(int width, int height, int background);
// Close and destroy through the slots only mark the image complete, so that the
// owner can still read the picture; this releases it.
void tarvel_memory_image_free(TarvelMemoryImage* image);

// Row y of the picture (display_width * 3 bytes): in `pixels`, or made in scratch
// (at least display_width * 3 bytes) when the row is one colour. Null without a picture.
const guchar* tarvel_memory_image_row(const TarvelMemoryImage* image, int y, guchar* scratch);
// Writes the rows of one colour into `pixels`, so that the whole picture is there.
void tarvel_memory_image_flatten(TarvelMemoryImage* image);

G_END_DECLS

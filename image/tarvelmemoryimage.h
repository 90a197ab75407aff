// An image display that keeps its picture in memory instead of a widget: the
// headless decode tool, the fuzzers, the benchmarks and the tests use it. It shares
// the announcement, colour-map, row mapping and conversion code of the widget one.
#pragma once

#include "tarvelimage.h"

G_BEGIN_DECLS

typedef struct {
  TarvelImage image;  // first, so the record is a TarvelImage
  // display_width * display_height * 3 bytes, RGB; never-written pixels black. Rows
  // marked in `fill` are not kept here: their pages stay untouched. A picture turned
  // a quarter is kept `transposed` until flattened: column x is then the x-th run of
  // display_height pixels, as its rows arrive as columns, and columns outside
  // [columns_first, columns_end) were never written.
  guchar* pixels;
  gsize pixels_size;
  // Per display row: 0 when its pixels are in `pixels`, 0x01000000 | 0xRRGGBB when
  // the row is that colour throughout, 0x02000000 when it was never written (black).
  guint32* fill;
  gboolean transposed;
  int columns_first, columns_end;  // the columns written of a transposed picture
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
// (at least display_width * 3 bytes) when the row is one colour or the picture is
// transposed. Null without a picture.
const guchar* tarvel_memory_image_row(const TarvelMemoryImage* image, int y, guchar* scratch);
// Rows first .. first + count - 1 of a transposed picture into `out` (count *
// display_width * 3 bytes), faster than row by row.
void tarvel_memory_image_transposed_rows(const TarvelMemoryImage* image, int first, int count,
                                         guchar* out);
// Whether row y (of a picture not transposed) is black throughout without its pixels
// being read: never written, or kept as black.
gboolean tarvel_memory_image_row_black(const TarvelMemoryImage* image, int y);
// Writes the rows of one colour into `pixels`, and a transposed picture in display
// order, so that the whole picture is there.
void tarvel_memory_image_flatten(TarvelMemoryImage* image);

G_END_DECLS

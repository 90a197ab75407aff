// TarvelWebp: a byte sink that decodes a WebP stream with libwebp's incremental
// decoder and writes every pixel row into a TarvelImage as soon as the library has
// finished it. Input may arrive in pieces of any size. Lossy and lossless pictures,
// with or without alpha, in the simple or the extended format; of an animation, the
// first frame, placed on its canvas, and, for a display that takes frames, every
// frame after it (tarvel_image_frame_begin): each decoded as the first one is, when
// the display takes its rows, and clipped to the canvas; after the last frame, where
// the container's size says the stream ends, the display is closed. Colour profiles
// are not applied. Damaged data keep the rows decoded before the damage and give one
// warning; "close" ends the stream, and a stream cut short shows what arrived.
//
// A still picture is shown turned or mirrored as its Exif orientation says. The
// display must know the orientation before the first row (rows already placed never
// move), and the format puts the EXIF chunk after the image data. So a file whose
// extended header announces Exif is not shown row by row: its image data are kept,
// compressed, until the EXIF chunk has arrived (its orientation goes to the display,
// then the picture is announced and decoded from the data kept) or the input ends
// (the picture is then decoded as it stands, unturned, as a stream cut short). An
// EXIF chunk before the image data, as some writers place it, holds nothing up. A
// damaged, truncated or lying Exif block shows the picture as stored. An
// animation's Exif block is not read: its frames are animation, shown as they are,
// and turning a whole canvas is not what animated files mean by it in practice.
#pragma once

#include <webp/decode.h>

#include "tarvelallowance.h"
#include "tarvelbytesink.h"
#include "tarvelimage.h"
#include "tarvelwebpfile.h"

G_BEGIN_DECLS

#define TARVEL_TYPE_WEBP (tarvel_webp_get_type())
#define TARVEL_WEBP(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), TARVEL_TYPE_WEBP, TarvelWebp))
#define TARVEL_IS_WEBP(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), TARVEL_TYPE_WEBP))

typedef struct _TarvelWebp TarvelWebp;
typedef TarvelByteSinkClass TarvelWebpClass;  // no additions

// Decoding states. DONE and FAILED are final; in both everything the decoder held
// is released and later input is ignored.
enum {
  // Following the container up to the picture's image data; of an animation whose
  // frames the display takes, also between frames.
  TARVEL_WEBP_CONTAINER = 0,
  // Gathering image data until the picture's size is known and, where Exif is
  // announced, until its orientation is.
  TARVEL_WEBP_HEADER = 1,
  TARVEL_WEBP_ROWS = 2,    // picture announced; the library decodes rows as data arrive
  TARVEL_WEBP_DONE = 3,    // the picture is complete, or the input ended
  TARVEL_WEBP_FAILED = 4,  // damaged data: warned once
};

struct _TarvelWebp {
  TarvelByteSink sink;
  TarvelImage* image;  // not owned
  gint32 state;        // TARVEL_WEBP_*
  TarvelWebpFile file;

  // The picture's image data not yet handed to the library; all of them, from the
  // first byte on, when the library reads them in place (in_place).
  guchar* data;
  gsize length;
  gsize capacity;
  gsize received;          // image data bytes received
  gsize given;             // ... and handed to the library
  gboolean data_complete;  // the image chunk has ended
  gboolean walked;         // the container is followed no further
  gboolean in_place;       // see keeps_all_data
  gsize step;              // the library is handed the data in steps of this much

  WebPIDecoder* decoder;
  // The library keeps pointers to the options and the output record: they live here.
  WebPDecoderConfig config;
  // The library's output, rows of frame_width pixels of 3 or 4 bytes. Reserved whole
  // but only touched as rows are decoded; the pages of rows already drawn are given
  // back, so that only a band of it is ever resident.
  guchar* output;
  gsize output_size;
  gsize stride;
  gsize released;  // bytes at the start of output given back

  int width, height;                                // the picture: the canvas of an animation
  int frame_x, frame_y, frame_width, frame_height;  // what the library decodes, and where
  int out_width, out_height;  // the part of it on the canvas: what the library puts out
  int bytes_per_pixel;        // 3 RGB or 4 RGBA
  int rows;                   // frame rows drawn
  guchar* canvas_row;         // a picture row around a frame narrower than the picture
  gboolean lossless;          // losslessly coded data: their cost follows the declared area
  gboolean paid;              // ... and the frame's area has been spent from the allowance
  // The pixels the stream's image data pay for, shared by all its frames.
  TarvelAllowance allowance;
  gboolean warned_size;  // the area was too large for the data; said once

  // The Exif block's first bytes as they arrive (TARVEL_EXIF_READ at most), until
  // they are read; then the orientation they give (0 none, else 1 to 8).
  guchar* exif;
  gsize exif_length;
  gsize exif_capacity;
  int orientation;
  // The colour profile's bytes as they arrive, until the announcement takes it; null
  // once it passed TARVEL_WEBP_PROFILE_MAX (then profile_dropped).
  GByteArray* profile;
  gboolean profile_dropped;

  guint pause_idle;  // the idle callback that runs when the input pauses; 0 when none
  gboolean closing;  // the input has ended

  // Frames, for a display that takes them. The first frame's rows are the picture's,
  // as ever; a later frame's go to the display only when it takes them.
  gboolean frames;      // the display takes frames
  int frame_number;     // frames begun
  gboolean frame_open;  // the current frame has begun and not ended
  gboolean taking;      // its image data go to the library
  // The display asked to stop after a frame: the bytes after it wait here for the
  // next write.
  gboolean hold;
  guchar* held;
  gsize held_length;
};

// The largest colour profile kept.
#define TARVEL_WEBP_PROFILE_MAX (gsize(4) << 20)

GType tarvel_webp_get_type(void);

// A new decoder writing into image (not owned), as a byte sink.
TarvelByteSink* tarvel_webp_new(TarvelImage* image);

// The "write" handler: takes charge of all length bytes, which are valid only during
// the call.
void tarvel_webp_write(TarvelByteSink* sink, const guchar* bytes, gint length,
                       gpointer data) noexcept;

// The "close" handler: the stream has ended. Whatever arrived is decoded and shown;
// later input is ignored.
void tarvel_webp_close(TarvelByteSink* sink, gpointer data) noexcept;

// The finalize handler. Given a null or non-WebP object it only warns.
void tarvel_webp_destroy(GObject* object) noexcept;

G_END_DECLS

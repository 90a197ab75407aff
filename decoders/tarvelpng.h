// TarvelPng: a byte sink that decodes a PNG stream incrementally with libpng's
// progressive reader and writes every pixel row into a TarvelImage the moment the
// library delivers it. Input may arrive in pieces of any size. An interlaced
// (Adam7) picture is shown whole from its first pass on, each pixel of a pass
// standing for the block the later passes fill, and is libpng's own picture at the
// end. Damaged data stop the decoder with one warning; the rows shown stay. "close"
// ends the stream: what has arrived by then stays shown.
#pragma once

#include <setjmp.h>

#include <png.h>

#include "tarvelallowance.h"
#include "tarvelbytesink.h"
#include "tarvelimage.h"
#include "tarvelpngcolour.h"

G_BEGIN_DECLS

#define TARVEL_TYPE_PNG (tarvel_png_get_type())
#define TARVEL_PNG(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), TARVEL_TYPE_PNG, TarvelPng))
#define TARVEL_IS_PNG(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), TARVEL_TYPE_PNG))

typedef struct _TarvelPng TarvelPng;
typedef TarvelByteSinkClass TarvelPngClass;  // no additions

// Decoding states. The last three are final: the library's reader is gone.
enum {
  TARVEL_PNG_HEADER = 0,     // waiting for the chunks before the image data
  TARVEL_PNG_ROWS = 1,       // image announced; rows being decoded
  TARVEL_PNG_DONE = 2,       // the end chunk was read
  TARVEL_PNG_FAILED = 3,     // the library gave up on damaged data
  TARVEL_PNG_CUT_SHORT = 4,  // the input ended first (or the decoder went before it)
};

struct _TarvelPng {
  TarvelByteSink sink;
  TarvelImage* image;  // not owned
  gint32 state;        // TARVEL_PNG_*

  png_structp png;  // the library's reader; null once finished
  png_infop info;
  // Where a library error returns to; armed around every call that feeds the reader.
  jmp_buf escape;

  // The chunk gate in front of the reader (see tarvelpng.cc): where in the chunk
  // structure the input is.
  gint32 gate;          // what the next input bytes are
  guint64 gate_left;    // bytes of the signature or of the current chunk still to come
  guchar header[8];     // the chunk header being gathered: length, type
  gint32 header_bytes;  // bytes of it gathered
  gboolean had_header;  // the first chunk, IHDR, has been seen
  gboolean image_data;  // the chunk passing is image data (IDAT)

  // The first bytes (TARVEL_EXIF_READ at most) of an eXIf chunk before the image
  // data, gathered as the chunk passes the gate; read for the orientation when the
  // picture is announced, then freed.
  guchar* exif;
  gsize exif_length;
  gsize exif_left;  // bytes of the chunk still to gather
  // The colour chunks before the image data, gathered likewise; told to the display
  // with the announcement, then freed.
  TarvelPngColour colour;

  // The picture as the library delivers it, after its transforms.
  int width, height;
  int channels;     // 1 gray, 3 RGB, 4 RGBA
  gsize row_bytes;  // width * channels
  gboolean interlaced;
  // An interlaced picture as far as its passes have come: each pass in its own
  // plane, from plane_offset[pass] on, as the library delivers its rows. Mapped on
  // demand; only the pixels that data reach are touched.
  guchar* rows;
  gsize rows_size;
  gsize plane_offset[7];
  guchar* assembled;  // a row put together from the passes so far, row_bytes

  // The pixels the image data received pay for (tarvelallowance.h), and the pixels
  // written to the display (a row written for several counts for them all).
  TarvelAllowance allowance;
  guint64 drawn;

  // Input held back until enough has gathered to go to the reader at once, or the
  // input pauses or ends.
  guchar* held;
  gsize held_length;
  gsize held_capacity;
  guint pause_idle;  // the idle callback that gives what is held; 0 when none

  // What the library holds in memory, through its allocation hooks.
  gsize library_bytes;
  gsize library_peak;

  guint messages;   // the library's warnings and errors, shown or not
  gboolean warned;  // the one warning of a stream has been given
  // The decoder stops the reader on purpose (the display refused the picture, or
  // the data cannot pay for it): the library's error that unwinds it is not shown.
  gboolean stopping;
};

GType tarvel_png_get_type(void);

// A new decoder writing into image (not owned), as a byte sink.
TarvelByteSink* tarvel_png_new(TarvelImage* image);

// The "write" handler: takes charge of all length bytes, which are valid only
// during the call.
void tarvel_png_write(TarvelByteSink* sink, const guchar* bytes, gint length,
                      gpointer data) noexcept;

// The "close" handler: the stream has ended. The rows shown stay; later input is
// ignored.
void tarvel_png_close(TarvelByteSink* sink, gpointer data) noexcept;

// The finalize handler. Given a null or non-PNG object it only warns.
void tarvel_png_destroy(GObject* object) noexcept;

G_END_DECLS

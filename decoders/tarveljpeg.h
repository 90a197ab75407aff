// TarvelJpeg: a byte sink that decodes a JPEG stream incrementally with libjpeg and
// writes every pixel row into a TarvelImage the moment the library delivers it.
// Input may arrive in pieces of any size; what the library cannot consume yet is
// carried over to the next write.
#pragma once

#include <setjmp.h>
#include <stdio.h>  // jpeglib.h needs FILE and size_t first

#include <jpeglib.h>

#include "tarvelbytesink.h"
#include "tarvelimage.h"

G_BEGIN_DECLS

#define TARVEL_TYPE_JPEG (tarvel_jpeg_get_type())
#define TARVEL_JPEG(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), TARVEL_TYPE_JPEG, TarvelJpeg))
#define TARVEL_IS_JPEG(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), TARVEL_TYPE_JPEG))

typedef struct _TarvelJpeg TarvelJpeg;
typedef TarvelByteSinkClass TarvelJpegClass;  // no additions

// Decoding states. FAILED is final like DONE: a fatal library error ended decoding
// and the decompressor is gone.
enum {
  TARVEL_JPEG_HEADER = 0,    // waiting for the complete header
  TARVEL_JPEG_STARTING = 1,  // image announced; decompression being started
  TARVEL_JPEG_ROWS = 2,      // reading rows
  TARVEL_JPEG_DONE = 3,      // last row written; decompressor destroyed
  TARVEL_JPEG_FAILED = 4,    // fatal library error; decompressor destroyed
};

struct _TarvelJpeg {
  TarvelByteSink sink;
  TarvelImage* image;     // not owned
  gint32 state;           // TARVEL_JPEG_*
  guchar* backlog;        // input carried over between writes, from its first byte on
  gint32 backlog_length;  // bytes carried over; 0 when none
  gint32 capacity;        // allocated size of backlog; starts at 1024, only doubles
  const guchar* input;    // first byte the library has not been given (or not consumed)
  gint32 input_length;    // bytes at input
  gint32 skip;            // bytes still to drop from the front of the next input
  guint32 row;            // index of the next row to write
  struct jpeg_decompress_struct decompressor;
  struct jpeg_error_mgr error;

  // Where a fatal library error returns to; armed around every library call.
  jmp_buf escape;
  // One output row, from the library's image pool, so that it goes with the
  // decompressor on every path, the error path included.
  JSAMPROW row_buffer;
  // Arithmetic-coded data cannot be decoded in pieces: the stream is held until
  // its end-of-image marker has arrived. scan_* follow the marker structure of
  // the held bytes so that each byte is looked at once.
  gboolean holding;
  gint32 scanned;     // bytes at the start of the carried-over input already scanned
  gint32 scan_state;  // position in the marker structure
  gint32 scan_count;  // segment bytes still to pass over
};

GType tarvel_jpeg_get_type(void);

// A new decoder writing into image (not owned), as a byte sink.
TarvelByteSink* tarvel_jpeg_new(TarvelImage* image);

// The "write" handler: takes charge of all length bytes, which are valid only
// during the call.
void tarvel_jpeg_write(TarvelByteSink* sink, const guchar* bytes, gint length,
                       gpointer data) noexcept;

// The finalize handler. Given a null or non-JPEG object it only warns.
void tarvel_jpeg_destroy(GObject* object) noexcept;

G_END_DECLS

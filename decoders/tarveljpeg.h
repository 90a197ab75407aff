// TarvelJpeg: a byte sink that decodes a JPEG stream incrementally with libjpeg and
// writes every pixel row into a TarvelImage the moment the library delivers it.
// Input may arrive in pieces of any size; what the library cannot consume yet is
// carried over to the next write. A multi-scan (progressive) stream is shown whole
// as it arrives, refined scan by scan: a pass over the scans absorbed so far is
// drawn whenever the input pauses, and a last one at its end. "close" ends the
// stream: what has arrived by then is shown, however little.
#pragma once

#include <setjmp.h>
#include <stdio.h>  // jpeglib.h needs FILE and size_t first

#include <jpeglib.h>

#include "tarvelbytesink.h"
#include "tarvelimage.h"
#include "tarveljpegmemory.h"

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
  TARVEL_JPEG_ROWS = 2,      // reading rows of a single-scan stream
  TARVEL_JPEG_DONE = 3,      // last row written; decompressor destroyed
  TARVEL_JPEG_FAILED = 4,    // fatal library error; decompressor destroyed
  TARVEL_JPEG_SCANS = 5,     // absorbing the scans of a multi-scan stream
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

  // Input is gathered until `hold` bytes are pending before the library gets it:
  // the library's fast Huffman path only runs with a few hundred bytes per block
  // buffered. Held bytes go to the library when the input pauses and at its end.
  gint32 hold;            // 0 while reading the header
  gboolean may_hold;      // this call may hold input back (not at a pause, not at the end)
  gboolean held_back;     // this call held the first scan's data back
  guint pause_idle;       // the idle callback that runs when the input pauses; 0 when none
  gboolean closing;       // the input has ended: the source supplies an end-of-image marker
  gboolean end_supplied;  // ... and the library has read it

  // Where the data ended before the picture did (a truncated or cut-short stream),
  // rows past the last ones with data are not asked for.
  guint32 data_rows;  // rows to write; the height unless the data ended early
  gboolean ran_out;   // the library warned that a scan's data ran out

  // A multi-scan stream (libjpeg's buffered-image mode).
  gboolean in_scan;      // the input is inside a scan's data
  gboolean pass_due;     // a scan has been absorbed since the last pass
  gboolean output_open;  // the last pass's end waits for the next scan to start
  guint passes;          // output passes made

  // Four components: the library's CMYK rows are shown in RGB, converted here, or by
  // the display through the picture's profile (cmyk_profiled).
  gboolean cmyk;
  gboolean cmyk_inverted;                      // stored inverted, as Adobe's marker says
  gboolean cmyk_profiled;                      // the display took a profile for them
  JSAMPROW rgb_buffer;                         // the converted row (4 bytes a pixel)
  void (*library_message)(j_common_ptr, int);  // the standard manager's emit_message

  // The work and the memory of a stream follow the data that arrived, not the size
  // it declares: see tarvel_jpeg_allowance.
  gint64 received;          // bytes written to the decoder
  guint64 pass_blocks;      // blocks drawn by the passes before the last
  guint64 made_up_blocks;   // blocks of scans walked past where their data ended
  gboolean scan_ended;      // the data of the scan being absorbed have ended
  gboolean stopped;         // absorbing scans stopped before the end, at a limit
  gboolean cut;             // a limit cut the picture short (said once)
  TarvelJpegMemory memory;  // the library's memory, as the decoder manages it
};

GType tarvel_jpeg_get_type(void);

// The most 8 x 8 blocks that the decoder decodes rows of, or keeps coefficients
// for, once `bytes` bytes have arrived; the decoder says so once when this cuts
// the picture short. A multi-scan stream is moreover shown as its first
// TARVEL_JPEG_MAX_SCANS scans make it.
guint64 tarvel_jpeg_allowance(gint64 bytes);
#define TARVEL_JPEG_MAX_SCANS 256

// A new decoder writing into image (not owned), as a byte sink.
TarvelByteSink* tarvel_jpeg_new(TarvelImage* image);

// The "write" handler: takes charge of all length bytes, which are valid only
// during the call.
void tarvel_jpeg_write(TarvelByteSink* sink, const guchar* bytes, gint length,
                       gpointer data) noexcept;

// The "close" handler: the stream has ended. Whatever it held is decoded and shown
// (a last pass for a multi-scan stream); later input is ignored.
void tarvel_jpeg_close(TarvelByteSink* sink, gpointer data) noexcept;

// The finalize handler. Given a null or non-JPEG object it only warns.
void tarvel_jpeg_destroy(GObject* object) noexcept;

G_END_DECLS

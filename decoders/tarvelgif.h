// TarvelGif: an incremental GIF decoder. It is a byte sink: bytes pushed in with
// "write", in pieces of any size, are parsed as far as they go and the first image
// is written row by row into a TarvelImage while the data arrive. A display that
// takes frames also gets the later images of an animation, frame by frame.
#pragma once

#include <glib-object.h>

#include "tarvelbytesink.h"
#include "tarvelimage.h"

G_BEGIN_DECLS

#define TARVEL_TYPE_GIF (tarvel_gif_get_type())
#define TARVEL_GIF(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), TARVEL_TYPE_GIF, TarvelGif))
#define TARVEL_IS_GIF(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), TARVEL_TYPE_GIF))

enum {
  TARVEL_GIF_TABLE_SIZE = 4096,   // codes are at most 12 bits wide
  TARVEL_GIF_STACK_SIZE = 8192,   // room for one string plus one value, with margin
  TARVEL_GIF_BIT_BUF_SIZE = 280,  // two carried bytes, a sub-block and room for wide loads
};

// Parsing states; any other value behaves like TARVEL_GIF_STATE_DONE.
typedef enum {
  TARVEL_GIF_STATE_HEADER = 0,
  TARVEL_GIF_STATE_SCREEN = 1,
  TARVEL_GIF_STATE_GLOBAL_CMAP = 2,
  TARVEL_GIF_STATE_BLOCK = 3,
  TARVEL_GIF_STATE_IMAGE_DESC = 4,
  TARVEL_GIF_STATE_MIN_CODE_SIZE = 5,
  TARVEL_GIF_STATE_IMAGE_DATA = 6,
  TARVEL_GIF_STATE_EXT_LABEL = 7,
  TARVEL_GIF_STATE_EXT_DATA = 8,
  TARVEL_GIF_STATE_SKIP_DATA = 9,  // the rest of a frame's image data, read up to its end
  TARVEL_GIF_STATE_DONE = 999,
} TarvelGifState;

typedef struct _TarvelGif TarvelGif;
typedef TarvelByteSinkClass TarvelGifClass;  // no slots of its own

struct _TarvelGif {
  TarvelByteSink sink;

  TarvelImage* image;  // where rows go; not owned, not touched after close
  TarvelGifState state;
  guchar* input;  // retained bytes, at its start
  int input_len;
  int input_size;  // 1024 at first, only ever doubled
  guchar min_code_size;
  guchar ext_label;
  guchar* row;  // one row of the screen, `width` bytes of colour-map indices
  int x;        // column of the next pixel, counted within the frame
  guint y;      // frame row being filled
  guchar interlaced;
  int pass;  // interlace pass 0-3; 4 when done

  // LZW expander.
  int awaiting_first;  // no code other than a clear code read yet
  int code_width;      // bits per code, at most 12
  int lzw_min_bits;
  int next_code;    // next free table entry; stops at 4096
  int code_limit;   // 1 << code_width
  int first_pixel;  // first pixel of the last string; negative while a code after a clear is
                    // awaited
  int prev_code;
  int clear_code;
  int end_code;
  // The tables and the stack hold codes and pixel values, all below 4096. They are
  // 16-bit so that the object stays within GObject's 64 KiB instance limit (and in cache).
  guint16 prefix[TARVEL_GIF_TABLE_SIZE];   // entry e extends the string of prefix[e]
  guint16 suffix[TARVEL_GIF_TABLE_SIZE];   // last pixel of entry e; a literal's own value
  guint16 pending[TARVEL_GIF_STACK_SIZE];  // the current string, last pixel at the bottom
  int pending_top;                         // index of the next free slot

  // Bit reader.
  guchar bit_buf[TARVEL_GIF_BIT_BUF_SIZE];  // bytes 0-1: carry from the previous contents
  int bit_pos;                              // next unread bit
  int bit_end;                              // bits that hold data
  int end_of_data;                          // the zero-length terminator has been read
  int buf_fill;                             // bytes that hold data

  guint width;  // logical screen
  guint height;
  guchar cmap[256 * 3];  // the colour map handed over, always 256 entries
  int cmap_count;        // entries in the global colour table
  int transparent;       // from a graphic control extension; -1 when none

  // Frame placement: the first frame's pixels go to its own position on the screen.
  guint frame_left;
  guint frame_top;
  guint frame_width;
  guint frame_height;
  guchar background;      // screen background colour index, shown around the frame
  gboolean size_pending;  // the screen had a zero dimension: announce at the image descriptor
  guint frame_rows_left;  // frame rows that fall on the screen and are not written yet

  // Robustness and speed of the expander.
  int lzw_broken;   // malformed data: every further read reports the end of the image data
  int lzw_fast;     // every table entry is a well-formed string, also described in `strings`
  int table_stale;  // entries from next_code up may still hold strings of an earlier table
  struct _TarvelGifStrings* strings;  // the table as the fast path writes it; set up by
                                      // tarvel_gif_lzw_init, freed with the object

  // Animation, for a display that takes frames (the others get the first image alone).
  gboolean frames;              // the display takes frames
  guint frame_number;           // images begun
  gboolean frame_open;          // the current frame has begun and not yet ended
  gboolean frame_rows;          // the display takes this later frame's rows
  gboolean hold;                // the display asked to stop after this step
  int control_delay;            // graphic control of the next image: delay in 1/100 s,
  int control_disposal;         // disposal method as the stream numbers it,
  int control_transparent;      // transparent index or -1; each applies to one image
  int loop_count;               // from the looping application block; -1 when none
  guint ext_block;              // sub-blocks of the current extension read so far
  gboolean ext_looping;         // the current application extension is the looping block
  guchar global_cmap[256 * 3];  // the global colour table (black beyond it): later
                                // frames without a table of their own use it
  guchar* frame_row;            // one row of a later frame, frame_row_size bytes
  guint frame_row_size;
};

GType tarvel_gif_get_type(void);
TarvelByteSink* tarvel_gif_new(TarvelImage* image);

// The "write" class handler: buffers and parses.
void tarvel_gif_write(TarvelByteSink* sink, const guchar* bytes, gint count,
                      gpointer data) noexcept;
// The finalize handler; warns and returns on a null or non-GIF object.
void tarvel_gif_destroy(GObject* object) noexcept;

// One step of the state machine on a window of count bytes; returns the bytes consumed.
int tarvel_gif_process(TarvelGif* gif, const guchar* bytes, int count);
// Copies n bytes and advances the window if that many remain; else consumes nothing.
gboolean tarvel_gif_take_bytes(const guchar** in, int* remaining, guchar* dest, int n);
// Handles one sub-block of an extension; true when it was the terminator.
gboolean tarvel_gif_do_extension(TarvelGif* gif, const guchar** in, int* remaining);

// ---- LZW stage ----

// Reads one data sub-block: its length (0 for the terminator) after copying its data, or
// -1 with nothing consumed when the window does not hold all of it.
int tarvel_gif_get_data_block(const guchar** in, int* remaining, guchar* dest);
void tarvel_gif_bits_reset(TarvelGif* gif);
// The next code, or -1 when none can be assembled yet (or any more).
int tarvel_gif_get_code(TarvelGif* gif, const guchar** in, int* remaining);
void tarvel_gif_lzw_init(TarvelGif* gif);
// The next pixel value; -1: more input needed (or the data ended without an end
// code); -2: the end code was read (or the data are malformed).
int tarvel_gif_lzw_read(TarvelGif* gif, const guchar** in, int* remaining);
// Reads up to max pixel values into dest, storing their low eight bits, as the same
// number of tarvel_gif_lzw_read calls would. *written is how many were stored; the
// result is 0 when max were stored, else what tarvel_gif_lzw_read returned. Bytes of
// dest past the *written ones may have been overwritten (they are scratch until the
// pixels that belong there are read).
int tarvel_gif_lzw_read_run(TarvelGif* gif, const guchar** in, int* remaining, guchar* dest,
                            int max, int* written);

G_END_DECLS

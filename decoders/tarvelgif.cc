// The GIF stream decoder: a byte sink that parses the block structure with a state
// machine, one whole unit per step, and writes the first image row by row; a display
// that takes frames gets the later images of an animation too.
#include "tarvelgif.h"

#include <algorithm>
#include <cstring>

#include "tarvelgifcheck.h"
#include "tarvelwarning.h"

namespace {

// The format's bytes, by name.
constexpr int kHeaderSize = 6;            // "GIF" and the version
constexpr int kScreenDescriptorSize = 7;  // logical screen descriptor
constexpr int kImageDescriptorSize = 9;   // image descriptor after its separator
constexpr guchar kImageSeparator = 0x2C;  // block introducers
constexpr guchar kExtensionIntroducer = 0x21;
constexpr guchar kGraphicControlLabel = 0xF9;  // extension label with the transparent index
constexpr guchar kApplicationLabel = 0xFF;     // extension label of the looping block
constexpr guchar kColorTableFlag = 0x80;       // in the screen and image descriptors' flags
constexpr guchar kColorTableSizeMask = 0x07;   // table of 2 << (flags & mask) entries
constexpr guchar kInterlaceFlag = 0x40;        // in the image descriptor's flags
constexpr guchar kTransparencyFlag = 0x01;     // in the graphic control block's first byte
constexpr int kDisposalShift = 2;              // its disposal method: bits 2-4
constexpr guchar kDisposalMask = 0x07;
constexpr int kGraphicControlSize = 4;    // flags, delay (2 bytes), transparent index
constexpr int kApplicationIdSize = 11;    // identifier and authentication code
constexpr guchar kLoopSubBlockId = 0x01;  // the looping block's data: 1, then the count
constexpr int kSubBlockMax = 255;

// Retained input starts at this capacity and only ever doubles.
constexpr int kInitialInputSize = 1024;

// The colour map handed over always has this many entries, whatever the table size.
constexpr int kMapEntries = 256;

int color_table_entries(guchar flags) {
  return 2 << (flags & kColorTableSizeMask);
}

// The application blocks that carry the loop count.
bool is_looping_block(const guchar* id, int len) {
  return len == kApplicationIdSize && (std::memcmp(id, "NETSCAPE2.0", kApplicationIdSize) == 0 ||
                                       std::memcmp(id, "ANIMEXTS1.0", kApplicationIdSize) == 0);
}

TarvelImageDisposal disposal_of(int method) {
  switch (method) {
    case 2:
      return TARVEL_IMAGE_DISPOSE_BACKGROUND;
    case 3:
    // Some writers set the method's third bit for "restore to previous"; browsers take
    // 4 as 3, and so do we.
    case 4:
      return TARVEL_IMAGE_DISPOSE_PREVIOUS;
    default:  // 0 not specified, 1 keep, 5-7 undefined: the frame stays
      return TARVEL_IMAGE_DISPOSE_KEEP;
  }
}

}  // namespace

static_assert(sizeof(TarvelGif) <= G_MAXUINT16, "GObject instances are at most 64 KiB");
G_DEFINE_TYPE(TarvelGif, tarvel_gif, TARVEL_TYPE_BYTESINK)

static void tarvel_gif_class_init(TarvelGifClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = tarvel_gif_destroy;
  klass->write = tarvel_gif_write;
}

static void tarvel_gif_init(TarvelGif* gif) {
  gif->state = TARVEL_GIF_STATE_HEADER;
  gif->input_len = 0;
  gif->input_size = kInitialInputSize;
  gif->input = static_cast<guchar*>(g_malloc(gsize(gif->input_size)));
  gif->row = nullptr;
  gif->transparent = -1;
  gif->control_transparent = -1;
  gif->loop_count = -1;
}

namespace {

// ---- Frames ----

TarvelImageFrame frame_info(const TarvelGif* gif, int transparent) {
  TarvelImageFrame f{};
  f.number = int(gif->frame_number);
  f.left = int(gif->frame_left);
  f.top = int(gif->frame_top);
  f.width = int(gif->frame_width);
  f.height = int(gif->frame_height);
  f.delay_ms = gif->control_delay * 10;
  f.disposal = disposal_of(gif->control_disposal);
  f.transparent_index = transparent;
  f.blend = TRUE;
  // The looping block counts the plays after the first, 0 meaning for ever, as browsers
  // read it; without one the animation plays once.
  f.plays = gif->loop_count < 0 ? 1 : gif->loop_count == 0 ? 0 : gif->loop_count + 1;
  return f;
}

// A graphic control block describes the one image that follows it.
void forget_control(TarvelGif* gif) {
  gif->control_delay = 0;
  gif->control_disposal = 0;
  gif->control_transparent = -1;
}

// The frame's pixels are final. The display may ask to stop here: the write in
// progress then keeps the rest of its bytes for the next one.
void end_frame(TarvelGif* gif) {
  gif->frame_open = FALSE;
  if (tarvel_image_frame_end(gif->image)) gif->hold = TRUE;
}

// After a frame's pixels, the rest of its image data up to the terminator is read
// without decoding; then the next block may be another frame.
void after_frame_pixels(TarvelGif* gif) {
  end_frame(gif);
  gif->state = gif->end_of_data ? TARVEL_GIF_STATE_BLOCK : TARVEL_GIF_STATE_SKIP_DATA;
}

// ---- The screen around the frame ----

// One write stands for all the rows: the display keeps a row of one colour as that
// colour, so a background around a tiny frame on a huge screen costs nothing per pixel.
void write_background_rows(TarvelGif* gif, guint from, guint to) {
  if (from >= to) return;
  std::memset(gif->row, gif->background, gif->width);
  tarvel_image_write(gif->image, gif->row, 0, int(from), int(to - from));
}

// The frame is over: the rows below it, then the image is complete. A display that
// takes frames goes on to the next one.
void finish_image(TarvelGif* gif) {
  const guint below = std::min(gif->frame_top + gif->frame_height, gif->height);
  write_background_rows(gif, below, gif->height);
  if (gif->frames) {
    after_frame_pixels(gif);
    return;
  }
  tarvel_image_close(gif->image);
  gif->state = TARVEL_GIF_STATE_DONE;
}

// Rows a frame row stands for until later passes bring their own: the whole
// picture shows from the first pass on, coarse at first. Clipped at the frame's and
// the screen's bottom; the last pass, and a plain frame, stand for one row each.
guint rows_drawn(const TarvelGif* gif, guint screen_y) {
  static const guint kBlock[4] = {8, 4, 2, 1};
  if (!gif->interlaced || gif->pass < 0 || gif->pass > 3) return 1;
  guint n = std::min(kBlock[gif->pass], gif->frame_height - gif->y);
  return std::min(n, gif->height - screen_y);
}

// The frame's rows of pixels in stream order, interlaced or not.
void next_frame_row(TarvelGif* gif) {
  if (!gif->interlaced) {
    gif->y++;
    return;
  }
  static const guint kStep[4] = {8, 8, 4, 2};
  static const guint kStart[4] = {0, 4, 2, 1};
  TARVEL_GIF_CHECK(gif->pass >= 0 && gif->pass < 4);
  gif->y += kStep[gif->pass];
  while (gif->y >= gif->frame_height && gif->pass < 3) {
    gif->pass++;
    gif->y = kStart[gif->pass];
  }
  if (gif->y >= gif->frame_height) gif->pass = 4;
}

// ---- One function per state ----

void state_header(TarvelGif* gif, const guchar** in, int* n) {
  guchar b[kHeaderSize];
  if (!tarvel_gif_take_bytes(in, n, b, kHeaderSize)) return;
  const bool ok = std::memcmp(b, "GIF", 3) == 0 &&
                  (std::memcmp(b + 3, "87a", 3) == 0 || std::memcmp(b + 3, "89a", 3) == 0);
  gif->state = ok ? TARVEL_GIF_STATE_SCREEN : TARVEL_GIF_STATE_DONE;
}

void state_screen(TarvelGif* gif, const guchar** in, int* n) {
  guchar b[kScreenDescriptorSize];
  if (!tarvel_gif_take_bytes(in, n, b, kScreenDescriptorSize)) return;
  gif->width = b[0] + 256u * b[1];
  gif->height = b[2] + 256u * b[3];
  gif->cmap_count = color_table_entries(b[4]);
  gif->background = b[5];
  if (gif->width == 0 || gif->height == 0) {
    // A screen with no room would show nothing although the frame has pixels: the
    // frame's own extent stands in for the missing dimension, so the announcement
    // waits for the image descriptor.
    gif->size_pending = TRUE;
  } else {
    gif->row = static_cast<guchar*>(g_malloc(gif->width));
    tarvel_image_initialize(gif->image, int(gif->width), int(gif->height), TARVEL_IMAGE_INDEXED);
  }
  gif->state = (b[4] & kColorTableFlag) ? TARVEL_GIF_STATE_GLOBAL_CMAP : TARVEL_GIF_STATE_BLOCK;
}

void state_global_cmap(TarvelGif* gif, const guchar** in, int* n) {
  if (!tarvel_gif_take_bytes(in, n, gif->cmap, 3 * gif->cmap_count)) return;
  std::memcpy(gif->global_cmap, gif->cmap, sizeof gif->cmap);
  gif->state = TARVEL_GIF_STATE_BLOCK;
}

void state_block(TarvelGif* gif, const guchar** in, int* n) {
  guchar b;
  if (!tarvel_gif_take_bytes(in, n, &b, 1)) return;
  if (b == kImageSeparator)
    gif->state = TARVEL_GIF_STATE_IMAGE_DESC;
  else if (b == kExtensionIntroducer)
    gif->state = TARVEL_GIF_STATE_EXT_LABEL;
  else {
    // The trailer, or a stray byte: the stream is over. A display that takes frames
    // learns it once it has had one; before any image there is nothing to show.
    if (gif->frames && gif->frame_number > 0) tarvel_image_close(gif->image);
    gif->state = TARVEL_GIF_STATE_DONE;
  }
}

void state_image_desc(TarvelGif* gif, const guchar** in, int* n) {
  // The descriptor and its local colour table are taken as one unit. A frame with a
  // local table is drawn with it: taking the table as image data would garble the
  // frame, and the global table does not describe its pixels.
  if (*n < kImageDescriptorSize) return;
  const guchar flags = (*in)[kImageDescriptorSize - 1];
  const int local_size = (flags & kColorTableFlag) ? 3 * color_table_entries(flags) : 0;
  if (*n < kImageDescriptorSize + local_size) return;
  guchar b[kImageDescriptorSize];
  tarvel_gif_take_bytes(in, n, b, kImageDescriptorSize);
  if (local_size > 0) {
    std::memset(gif->cmap, 0, sizeof gif->cmap);
    tarvel_gif_take_bytes(in, n, gif->cmap, local_size);
  } else if (gif->frame_number > 0) {
    std::memcpy(gif->cmap, gif->global_cmap, sizeof gif->cmap);  // an earlier table was local
  }
  gif->frame_left = b[0] + 256u * b[1];
  gif->frame_top = b[2] + 256u * b[3];
  gif->frame_width = b[4] + 256u * b[5];
  gif->frame_height = b[6] + 256u * b[7];
  // A frame without columns has no pixels, whatever its height.
  if (gif->frame_width == 0) gif->frame_height = 0;
  gif->interlaced = (flags & kInterlaceFlag) ? 1 : 0;
  gif->pass = 0;
  if (gif->size_pending) {
    if (gif->width == 0) gif->width = gif->frame_left + gif->frame_width;
    if (gif->height == 0) gif->height = gif->frame_top + gif->frame_height;
    if (gif->width == 0 || gif->height == 0 || gif->width > G_MAXINT || gif->height > G_MAXINT) {
      gif->state = TARVEL_GIF_STATE_DONE;  // nothing to show
      return;
    }
    gif->size_pending = FALSE;
    gif->row = static_cast<guchar*>(g_malloc(gif->width));
    tarvel_image_initialize(gif->image, int(gif->width), int(gif->height), TARVEL_IMAGE_INDEXED);
  }
  gif->state = TARVEL_GIF_STATE_MIN_CODE_SIZE;
}

// A frame after the first: its rows, when the display takes them, are rows of the
// frame; the display places them. Rows below the screen are not decoded, and a frame
// that the display does not take, or that shows nowhere, is read without decoding.
void begin_later_frame(TarvelGif* gif) {
  gif->frame_number++;
  const int transparent = gif->control_transparent;
  const TarvelImageFrame frame = frame_info(gif, transparent);
  forget_control(gif);
  gif->frame_open = TRUE;
  gif->frame_rows = tarvel_image_frame_begin(gif->image, &frame);
  tarvel_gif_bits_reset(gif);
  const bool shows = gif->frame_left < gif->width && gif->frame_top < gif->height;
  gif->frame_rows_left = shows ? std::min(gif->frame_height, gif->height - gif->frame_top) : 0;
  if (!gif->frame_rows || gif->frame_rows_left == 0) {
    gif->state = TARVEL_GIF_STATE_SKIP_DATA;
    return;
  }
  if (gif->frame_row_size < gif->frame_width) {
    g_free(gif->frame_row);
    gif->frame_row = static_cast<guchar*>(g_malloc(gif->frame_width));
    gif->frame_row_size = gif->frame_width;
  }
  tarvel_gif_lzw_init(gif);
  tarvel_image_set_cmap(gif->image, gif->cmap, kMapEntries, transparent);
  gif->state = TARVEL_GIF_STATE_IMAGE_DATA;
}

void state_min_code_size(TarvelGif* gif, const guchar** in, int* n) {
  if (!tarvel_gif_take_bytes(in, n, &gif->min_code_size, 1)) return;
  gif->x = 0;
  gif->y = 0;
  if (gif->frame_number > 0) {
    begin_later_frame(gif);
    return;
  }
  gif->frame_number = 1;
  if (gif->frames) {
    // The first frame's rows come as to any display, whatever this answers.
    const TarvelImageFrame frame = frame_info(gif, gif->transparent);
    tarvel_image_frame_begin(gif->image, &frame);
    gif->frame_open = TRUE;
    forget_control(gif);
  }
  tarvel_gif_lzw_init(gif);
  tarvel_image_set_cmap(gif->image, gif->cmap, kMapEntries, gif->transparent);
  // The frame goes to its own place on the screen; the screen around it shows the
  // background colour. Rows above it are complete already.
  const guint above = std::min(gif->frame_top, gif->height);
  write_background_rows(gif, 0, above);
  std::memset(gif->row, gif->background, gif->width);
  gif->frame_rows_left =
      gif->frame_top < gif->height ? std::min(gif->frame_height, gif->height - gif->frame_top) : 0;
  if (gif->frame_rows_left == 0)
    finish_image(gif);
  else
    gif->state = TARVEL_GIF_STATE_IMAGE_DATA;
}

void state_image_data(TarvelGif* gif, const guchar** in, int* n) {
  // Pixels right of the screen are decoded and dropped here.
  guchar offscreen[4096];
  const guint fw = gif->frame_width;
  const guint visible =
      gif->frame_left < gif->width ? std::min(fw, gif->width - gif->frame_left) : 0;
  while (gif->frame_rows_left > 0) {
    const guint x = guint(gif->x);
    guchar* dest;
    int max;
    if (x < visible) {
      dest = gif->row + gif->frame_left + x;
      max = int(visible - x);
      TARVEL_GIF_CHECK(gif->frame_left + x + guint(max) <= gif->width);
    } else {
      dest = offscreen;
      max = int(std::min<guint>(fw - x, sizeof offscreen));
    }
    int got = 0;
    const int status = tarvel_gif_lzw_read_run(gif, in, n, dest, max, &got);
    gif->x += got;
    if (guint(gif->x) == fw) {
      const guint screen_y = gif->frame_top + gif->y;
      if (screen_y < gif->height) {
        tarvel_image_write(gif->image, gif->row, 0, int(screen_y), int(rows_drawn(gif, screen_y)));
        gif->frame_rows_left--;
      }
      gif->x = 0;
      next_frame_row(gif);
      if (!gif->interlaced ? gif->y >= gif->frame_height : gif->pass >= 4) gif->frame_rows_left = 0;
    }
    if (status < 0) {
      if (status == -2 || gif->end_of_data) {
        // The image data ended before the last row (end code, terminator, or data the
        // expander cannot follow). Nothing more of this frame will come: close, so the
        // rows so far get their final repaint, and ignore the rest of the stream. A
        // display that takes frames has the frame end there, and later frames may follow.
        if (gif->frames) {
          after_frame_pixels(gif);
          return;
        }
        tarvel_image_close(gif->image);
        gif->state = TARVEL_GIF_STATE_DONE;
      }
      return;  // else wait for the next sub-block
    }
  }
  finish_image(gif);
}

// Rows of a frame after the first, in its own row order, each written once.
void state_frame_data(TarvelGif* gif, const guchar** in, int* n) {
  const guint fw = gif->frame_width;
  while (gif->frame_rows_left > 0) {
    int got = 0;
    TARVEL_GIF_CHECK(guint(gif->x) < fw && fw <= gif->frame_row_size);
    const int status =
        tarvel_gif_lzw_read_run(gif, in, n, gif->frame_row + gif->x, int(fw - guint(gif->x)), &got);
    gif->x += got;
    if (guint(gif->x) == fw) {
      if (gif->frame_top + gif->y < gif->height) {
        tarvel_image_write(gif->image, gif->frame_row, 0, int(gif->y), 1);
        gif->frame_rows_left--;
      }
      gif->x = 0;
      next_frame_row(gif);
      if (!gif->interlaced ? gif->y >= gif->frame_height : gif->pass >= 4) gif->frame_rows_left = 0;
    }
    if (status < 0) {
      // Image data that end early make a frame of the rows so far, as they do the
      // first; the animation goes on with the next one.
      if (status == -2 || gif->end_of_data) break;
      return;  // wait for the next sub-block
    }
  }
  after_frame_pixels(gif);
}

// The rest of a frame's image data, up to and with its terminator.
void state_skip_data(TarvelGif* gif, const guchar** in, int* n) {
  guchar block[kSubBlockMax + 1];
  while (!gif->end_of_data) {
    const int len = tarvel_gif_get_data_block(in, n, block);
    if (len < 0) return;  // wait for the rest of the sub-block
    if (len == 0) gif->end_of_data = 1;
  }
  gif->state = TARVEL_GIF_STATE_BLOCK;
  if (gif->frame_open) end_frame(gif);
}

void state_ext_label(TarvelGif* gif, const guchar** in, int* n) {
  if (!tarvel_gif_take_bytes(in, n, &gif->ext_label, 1)) return;
  gif->ext_block = 0;
  gif->ext_looping = FALSE;
  gif->state = TARVEL_GIF_STATE_EXT_DATA;
}

void state_ext_data(TarvelGif* gif, const guchar** in, int* n) {
  if (tarvel_gif_do_extension(gif, in, n)) gif->state = TARVEL_GIF_STATE_BLOCK;
}

}  // namespace

TarvelByteSink* tarvel_gif_new(TarvelImage* image) {
  auto* gif = static_cast<TarvelGif*>(g_object_new(TARVEL_TYPE_GIF, nullptr));
  gif->sink.reserved = nullptr;
  gif->image = image;
  gif->frames = image != nullptr && tarvel_image_takes_frames(image);
  return TARVEL_BYTESINK(gif);
}

void tarvel_gif_destroy(GObject* object) noexcept {
  // The conditions are spelled as the warnings must show them.
  // clang-format off
  TARVEL_RETURN_IF_FAIL(object != NULL);
  TARVEL_RETURN_IF_FAIL(TARVEL_IS_GIF (object));
  // clang-format on
  TarvelGif* gif = TARVEL_GIF(object);
  g_free(gif->row);
  gif->row = nullptr;
  g_free(gif->input);
  gif->input = nullptr;
  g_free(gif->strings);
  gif->strings = nullptr;
  g_free(gif->frame_row);
  gif->frame_row = nullptr;
  G_OBJECT_CLASS(tarvel_gif_parent_class)->finalize(object);
}

void tarvel_gif_write(TarvelByteSink* sink, const guchar* bytes, gint count, gpointer) noexcept {
  TarvelGif* gif = TARVEL_GIF(sink);
  if (count < 0) count = 0;
  // Keeps the retained bytes plus the new ones within an int. A display's request to
  // stop after a frame ends the piece it comes in; those that make it write less.
  constexpr gint kPiece = 1 << 30;
  while (count > kPiece) {
    tarvel_gif_write(sink, bytes, kPiece, nullptr);
    bytes += kPiece;
    count -= kPiece;
  }
  const guchar* window;
  int left;
  if (gif->input_len > 0) {
    const gint64 total = gint64(gif->input_len) + count;
    gint64 size = gif->input_size;
    while (size < total) size *= 2;
    if (size != gif->input_size) {
      gif->input_size = int(std::min<gint64>(size, G_MAXINT));
      gif->input = static_cast<guchar*>(g_realloc(gif->input, gsize(gif->input_size)));
    }
    if (count > 0) std::memcpy(gif->input + gif->input_len, bytes, gsize(count));
    window = gif->input;
    left = int(total);
  } else {
    window = bytes;  // nothing retained: parse the caller's bytes in place
    left = count;
  }
  while (left > 0) {
    const int state = gif->state;
    const int used = tarvel_gif_process(gif, window, left);
    // A step can also finish without taking bytes (image data that end early), and
    // the final state must still see the rest, or it would stay retained.
    if (used <= 0 && gif->state == state) break;
    window += used;
    left -= used;
    if (gif->hold) break;  // the display asked to stop after a frame: the rest waits
  }
  gif->hold = FALSE;
  if (left > 0) {
    gint64 size = gif->input_size;
    while (size < left) size *= 2;
    if (size != gif->input_size) {
      // Growing by realloc would copy the old contents first; window may point into them.
      auto* grown = static_cast<guchar*>(g_malloc(gsize(size)));
      std::memcpy(grown, window, gsize(left));
      g_free(gif->input);
      gif->input = grown;
      gif->input_size = int(size);
    } else {
      std::memmove(gif->input, window, gsize(left));
    }
  }
  gif->input_len = left;
}

int tarvel_gif_process(TarvelGif* gif, const guchar* bytes, int count) {
  const guchar* in = bytes;
  int n = count;
  switch (gif->state) {
    case TARVEL_GIF_STATE_HEADER:
      state_header(gif, &in, &n);
      break;
    case TARVEL_GIF_STATE_SCREEN:
      state_screen(gif, &in, &n);
      break;
    case TARVEL_GIF_STATE_GLOBAL_CMAP:
      state_global_cmap(gif, &in, &n);
      break;
    case TARVEL_GIF_STATE_BLOCK:
      state_block(gif, &in, &n);
      break;
    case TARVEL_GIF_STATE_IMAGE_DESC:
      state_image_desc(gif, &in, &n);
      break;
    case TARVEL_GIF_STATE_MIN_CODE_SIZE:
      state_min_code_size(gif, &in, &n);
      break;
    case TARVEL_GIF_STATE_IMAGE_DATA:
      if (gif->frame_number > 1)
        state_frame_data(gif, &in, &n);
      else
        state_image_data(gif, &in, &n);
      break;
    case TARVEL_GIF_STATE_SKIP_DATA:
      state_skip_data(gif, &in, &n);
      break;
    case TARVEL_GIF_STATE_EXT_LABEL:
      state_ext_label(gif, &in, &n);
      break;
    case TARVEL_GIF_STATE_EXT_DATA:
      state_ext_data(gif, &in, &n);
      break;
    default:  // 999 and anything else: the rest of the stream is ignored
      n = 0;
      break;
  }
  return count - n;
}

gboolean tarvel_gif_take_bytes(const guchar** in, int* remaining, guchar* dest, int n) {
  if (*remaining < n) return FALSE;
  std::memcpy(dest, *in, gsize(n));
  *in += n;
  *remaining -= n;
  return TRUE;
}

gboolean tarvel_gif_do_extension(TarvelGif* gif, const guchar** in, int* remaining) {
  guchar block[kSubBlockMax + 1];
  const int len = tarvel_gif_get_data_block(in, remaining, block);
  if (len < 0) return FALSE;
  if (len == 0) return TRUE;
  const guint index = gif->ext_block++;
  // A graphic control sub-block shorter than four bytes has no transparent index;
  // reading one would take a byte that is not there.
  if (gif->ext_label == kGraphicControlLabel && len >= kGraphicControlSize) {
    const bool transparent = block[0] & kTransparencyFlag;
    if (transparent) gif->transparent = block[3];
    gif->control_transparent = transparent ? block[3] : -1;
    gif->control_disposal = (block[0] >> kDisposalShift) & kDisposalMask;
    gif->control_delay = block[1] + 256 * block[2];
  } else if (gif->ext_label == kApplicationLabel) {
    if (index == 0)
      gif->ext_looping = is_looping_block(block, len);
    else if (gif->ext_looping && len >= 3 && block[0] == kLoopSubBlockId)
      gif->loop_count = block[1] + 256 * block[2];
  }
  return FALSE;
}

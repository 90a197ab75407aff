// The GIF stream decoder: a byte sink that parses the block structure with a state
// machine, one whole unit per step, and writes the first image row by row.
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
constexpr guchar kColorTableFlag = 0x80;       // in the screen and image descriptors' flags
constexpr guchar kColorTableSizeMask = 0x07;   // table of 2 << (flags & mask) entries
constexpr guchar kInterlaceFlag = 0x40;        // in the image descriptor's flags
constexpr guchar kTransparencyFlag = 0x01;     // in the graphic control block's first byte
constexpr int kSubBlockMax = 255;

// Retained input starts at this capacity and only ever doubles.
constexpr int kInitialInputSize = 1024;

// The colour map handed over always has this many entries, whatever the table size.
constexpr int kMapEntries = 256;

int color_table_entries(guchar flags) {
  return 2 << (flags & kColorTableSizeMask);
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
}

namespace {

// ---- The screen around the frame ----

// One write stands for all the rows: the display keeps a row of one colour as that
// colour, so a background around a tiny frame on a huge screen costs nothing per pixel.
void write_background_rows(TarvelGif* gif, guint from, guint to) {
  if (from >= to) return;
  std::memset(gif->row, gif->background, gif->width);
  tarvel_image_write(gif->image, gif->row, 0, int(from), int(to - from));
}

// The frame is over: the rows below it, then the image is complete.
void finish_image(TarvelGif* gif) {
  const guint below = std::min(gif->frame_top + gif->frame_height, gif->height);
  write_background_rows(gif, below, gif->height);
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
  gif->state = TARVEL_GIF_STATE_BLOCK;
}

void state_block(TarvelGif* gif, const guchar** in, int* n) {
  guchar b;
  if (!tarvel_gif_take_bytes(in, n, &b, 1)) return;
  if (b == kImageSeparator)
    gif->state = TARVEL_GIF_STATE_IMAGE_DESC;
  else if (b == kExtensionIntroducer)
    gif->state = TARVEL_GIF_STATE_EXT_LABEL;
  else  // the trailer before any image, or a stray byte: nothing to show
    gif->state = TARVEL_GIF_STATE_DONE;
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

void state_min_code_size(TarvelGif* gif, const guchar** in, int* n) {
  if (!tarvel_gif_take_bytes(in, n, &gif->min_code_size, 1)) return;
  gif->x = 0;
  gif->y = 0;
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
        // rows so far get their final repaint, and ignore the rest of the stream.
        tarvel_image_close(gif->image);
        gif->state = TARVEL_GIF_STATE_DONE;
      }
      return;  // else wait for the next sub-block
    }
  }
  finish_image(gif);
}

void state_ext_label(TarvelGif* gif, const guchar** in, int* n) {
  if (!tarvel_gif_take_bytes(in, n, &gif->ext_label, 1)) return;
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
  G_OBJECT_CLASS(tarvel_gif_parent_class)->finalize(object);
}

void tarvel_gif_write(TarvelByteSink* sink, const guchar* bytes, gint count, gpointer) noexcept {
  TarvelGif* gif = TARVEL_GIF(sink);
  if (count < 0) count = 0;
  // Keeps the retained bytes plus the new ones within an int.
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
  }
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
      state_image_data(gif, &in, &n);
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
  // A graphic control sub-block shorter than four bytes has no transparent index;
  // reading one would take a byte that is not there.
  if (gif->ext_label == kGraphicControlLabel && len >= 4 && (block[0] & kTransparencyFlag))
    gif->transparent = block[3];
  return FALSE;
}

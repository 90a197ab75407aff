// Fuzz target for the GIF decoder. The whole input is the stream; its last two bytes
// also choose how it is cut into writes, so public files replay as they are. Oracles:
// the decoder's own checks (TARVEL_GIF_CHECKED: no store outside the row, no table
// index past 4095), the order of calls on the image display, rows within the screen
// and each row the first of a write once, the decoder's bounds after every write,
// and the same calls for the chunked stream as for the whole one.
//
// A second pass decodes into a display that takes frames and composes them: the
// frame calls in order and within their frame, each later row once, and the same
// frames and canvases for the chunked stream, stopped after every frame and taken up
// again, as for the whole one.
//
// A third composes the frame the input's seed names, as tarvel-decode --frame does,
// then again after a restart as the window's next round does (fuzz_compose.h): the
// same canvas, and work that follows the input's size, not the areas its frames
// declare.
#include <glib-object.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_compose.h"
#include "tarvelbytesink.h"
#include "tarvelcompositor.h"
#include "tarvelgif.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "gif_fuzzer: %s\n", what);
  std::abort();
}

#define FUZZ_CHECK(cond)      \
  do {                        \
    if (!(cond)) fail(#cond); \
  } while (0)

// An image display that checks the calling order and condenses the calls into a hash.
struct CheckingImage {
  TarvelImage image;  // first: the record is a TarvelImage
  uint64_t hash = 1469598103934665603ull;
  bool initialized = false, has_cmap = false, closed = false;
  int width = 0, height = 0;
  std::vector<bool> written;  // rows written as the first of a write: each once

  void mix(uint64_t v) { hash = (hash ^ v) * 1099511628211ull; }

  static CheckingImage* self(TarvelImage* image) {
    auto* c = reinterpret_cast<CheckingImage*>(image);
    FUZZ_CHECK(!c->closed);
    return c;
  }

  CheckingImage() {
    std::memset(&image, 0, sizeof image);
    image.initialize = [](TarvelImage* i, int w, int h, TarvelImageType type) {
      CheckingImage* c = self(i);
      FUZZ_CHECK(!c->initialized);
      FUZZ_CHECK(w > 0 && h > 0 && type == TARVEL_IMAGE_INDEXED);
      c->initialized = true;
      c->width = w;
      c->height = h;
      c->written.assign(size_t(h), false);
      c->mix(uint64_t(uint32_t(w)) << 32 | uint32_t(h));
    };
    image.set_cmap = [](TarvelImage* i, const guchar* map, int size, int transparent) {
      CheckingImage* c = self(i);
      FUZZ_CHECK(c->initialized && !c->has_cmap);
      FUZZ_CHECK(size == 256 && transparent >= -1 && transparent <= 255);
      c->has_cmap = true;
      for (int k = 0; k < 768; ++k) c->mix(map[k]);
      c->mix(uint64_t(transparent + 1));
    };
    image.write = [](TarvelImage* i, const guchar* row, int x, int y, int count) {
      CheckingImage* c = self(i);
      // A count above 1 (an interlaced pass drawn ahead, or the background around the
      // frame) covers rows below y, all on the screen.
      FUZZ_CHECK(c->has_cmap && x == 0 && count >= 1 && count <= c->height - y);
      FUZZ_CHECK(y >= 0 && y < c->height && !c->written[size_t(y)]);
      c->written[size_t(y)] = true;
      c->mix(uint64_t(y) << 1 | 1);
      c->mix(uint64_t(count));
      // The whole row must be readable (the sanitizers see to that); hashing a few
      // bytes of each end keeps screens of 65535 columns cheap.
      volatile guchar sink = row[c->width - 1];
      (void)sink;
      const int n = c->width < 64 ? c->width : 64;
      for (int k = 0; k < n; ++k) c->mix(uint64_t(row[k]) << 8 | row[c->width - 1 - k]);
    };
    image.close = [](TarvelImage* i) {
      CheckingImage* c = self(i);
      FUZZ_CHECK(c->has_cmap);
      c->closed = true;
      c->mix(7);
    };
    image.destroy = [](TarvelImage*) { fail("the decoder never destroys the image display"); };
  }
};

// A display that takes frames: checks the frame calls, then hands them to a
// compositor, whose canvas at every frame's end goes into the hash.
struct FrameImage {
  TarvelImage image;  // first: the record is a TarvelImage
  TarvelCompositor* compositor;
  TarvelImage* inner;
  uint64_t hash = 1469598103934665603ull;
  bool initialized = false, closed = false, in_frame = false;
  bool pause_each = false;  // ask the decoder to stop after every frame
  bool paused = false;      // it was asked to, in the last write
  int width = 0, height = 0, begun = 0, ended = 0;
  TarvelImageFrame frame{};
  std::vector<bool> written;  // rows of the current later frame

  void mix(uint64_t v) { hash = (hash ^ v) * 1099511628211ull; }

  static FrameImage* self(TarvelImage* image) {
    auto* f = reinterpret_cast<FrameImage*>(image);
    FUZZ_CHECK(!f->closed);
    return f;
  }

  FrameImage() {
    // A canvas of at most 1 MiB keeps the runs fast; larger screens are not composed.
    compositor = tarvel_compositor_new(0xD6D6D6, 1 << 20);
    inner = tarvel_compositor_image(compositor);
    std::memset(&image, 0, sizeof image);
    image.initialize = [](TarvelImage* i, int w, int h, TarvelImageType type) {
      FrameImage* f = self(i);
      FUZZ_CHECK(!f->initialized && w > 0 && h > 0 && type == TARVEL_IMAGE_INDEXED);
      f->initialized = true;
      f->width = w;
      f->height = h;
      tarvel_image_initialize(f->inner, w, h, type);
    };
    image.set_cmap = [](TarvelImage* i, const guchar* map, int size, int transparent) {
      FrameImage* f = self(i);
      FUZZ_CHECK(f->in_frame && size == 256 && transparent >= -1 && transparent <= 255);
      tarvel_image_set_cmap(f->inner, map, size, transparent);
    };
    image.write = [](TarvelImage* i, const guchar* row, int x, int y, int count) {
      FrameImage* f = self(i);
      FUZZ_CHECK(f->in_frame && x == 0);
      if (f->begun == 1) {
        FUZZ_CHECK(count >= 1 && y >= 0 && y < f->height && count <= f->height - y);
        volatile guchar last = row[f->width - 1];
        (void)last;
      } else {
        // A later frame: its own rows, each once, only those on the screen.
        FUZZ_CHECK(count == 1 && y >= 0 && y < f->frame.height && !f->written[size_t(y)]);
        FUZZ_CHECK(f->frame.top + y < f->height && f->frame.left < f->width);
        f->written[size_t(y)] = true;
        volatile guchar last = row[f->frame.width - 1];
        (void)last;
      }
      tarvel_image_write(f->inner, row, x, y, count);
    };
    image.close = [](TarvelImage* i) {
      FrameImage* f = self(i);
      FUZZ_CHECK(f->begun >= 1 && !f->in_frame);
      f->closed = true;
      f->mix(7);
    };
    image.destroy = [](TarvelImage*) { fail("the decoder never destroys the image display"); };
    image.frame_begin = [](TarvelImage* i, const TarvelImageFrame* fr) {
      FrameImage* f = self(i);
      FUZZ_CHECK(f->initialized && !f->in_frame && fr->number == f->begun + 1);
      FUZZ_CHECK(fr->left >= 0 && fr->left <= 65535 && fr->top >= 0 && fr->top <= 65535);
      FUZZ_CHECK(fr->width >= 0 && fr->width <= 65535 && fr->height >= 0 && fr->height <= 65535);
      FUZZ_CHECK(fr->delay_ms >= 0 && fr->delay_ms <= 655350 && fr->plays >= 0);
      FUZZ_CHECK(fr->transparent_index >= -1 && fr->transparent_index <= 255);
      FUZZ_CHECK(fr->disposal == TARVEL_IMAGE_DISPOSE_KEEP ||
                 fr->disposal == TARVEL_IMAGE_DISPOSE_BACKGROUND ||
                 fr->disposal == TARVEL_IMAGE_DISPOSE_PREVIOUS);
      f->begun++;
      f->in_frame = true;
      f->frame = *fr;
      f->written.assign(size_t(fr->height), false);
      f->mix(uint64_t(fr->left) << 48 ^ uint64_t(fr->top) << 32 ^ uint64_t(fr->width) << 16 ^
             uint64_t(fr->height));
      f->mix(uint64_t(fr->delay_ms) << 24 ^ uint64_t(fr->disposal) << 16 ^
             uint64_t(fr->transparent_index + 1) << 4 ^ uint64_t(fr->plays) << 32);
      // Rows are taken whether or not the canvas could be made, so that every frame
      // is decoded.
      tarvel_image_frame_begin(f->inner, fr);
      return gboolean(TRUE);
    };
    image.frame_end = [](TarvelImage* i) {
      FrameImage* f = self(i);
      FUZZ_CHECK(f->in_frame);
      f->in_frame = false;
      f->ended++;
      tarvel_image_frame_end(f->inner);
      FUZZ_CHECK(tarvel_compositor_frames_ended(f->compositor) == f->ended);
      // The canvas as the frame leaves it (a few rows of it).
      std::vector<guchar> rgb(size_t(tarvel_compositor_width(f->compositor)) * 3);
      const int h = tarvel_compositor_height(f->compositor);
      for (int y = 0; y < h; y += 1 + h / 8) {
        tarvel_compositor_row_rgb(f->compositor, y, rgb.data());
        for (guchar b : rgb) f->mix(b);
      }
      f->paused = f->pause_each;
      return gboolean(f->pause_each);
    };
  }
  ~FrameImage() { tarvel_compositor_free(compositor); }
};

void check_decoder(const TarvelGif* gif) {
  const int s = gif->state;
  FUZZ_CHECK((s >= 0 && s <= TARVEL_GIF_STATE_SKIP_DATA) || s == TARVEL_GIF_STATE_DONE);
  // Only an incomplete unit is ever kept: at most a descriptor with a full local table.
  FUZZ_CHECK(gif->input_len >= 0 && gif->input_len < 1024 && gif->input_len <= gif->input_size);
  FUZZ_CHECK(gif->pending_top >= 0 && gif->pending_top <= TARVEL_GIF_STACK_SIZE);
  if (s == TARVEL_GIF_STATE_IMAGE_DATA) {
    FUZZ_CHECK(gif->x >= 0 && guint(gif->x) < gif->frame_width);
    FUZZ_CHECK(gif->next_code <= TARVEL_GIF_TABLE_SIZE && gif->code_width <= 12);
    FUZZ_CHECK(gif->prev_code < TARVEL_GIF_TABLE_SIZE);
    FUZZ_CHECK(gif->bit_pos >= 0 && gif->bit_pos <= gif->bit_end);
  }
}

// Writes the stream whole (seed 0) or cut into pieces the seed chooses, checking the
// decoder after each write; `after` runs right after each write.
template <typename After>
void feed(TarvelByteSink* sink, const uint8_t* data, size_t size, unsigned seed, After after) {
  TarvelGif* gif = TARVEL_GIF(sink);
  size_t pos = 0;
  uint32_t lcg = seed;
  const uint32_t span = seed % 300 + 1;
  while (pos < size) {
    size_t n = size - pos;
    if (seed != 0) {
      lcg = lcg * 1103515245u + 12345u;
      n = std::min<size_t>(n, (lcg >> 16) % span + 1);
    }
    tarvel_bytesink_write(sink, data + pos, gint(n));
    after();
    check_decoder(gif);
    pos += n;
  }
  if (size == 0) tarvel_bytesink_write(sink, data, 0);
}

uint64_t decode(const uint8_t* data, size_t size, unsigned seed) {
  CheckingImage image;
  TarvelByteSink* sink = tarvel_gif_new(&image.image);
  feed(sink, data, size, seed, [] {});
  g_object_unref(sink);
  return image.hash;
}

// The same stream into a display that takes frames; with a seed, cut into writes and
// stopped after every frame, each stop taken up again by a write of nothing.
uint64_t decode_frames(const uint8_t* data, size_t size, unsigned seed) {
  FrameImage image;
  image.pause_each = seed != 0;
  TarvelByteSink* sink = tarvel_gif_new(&image.image);
  feed(sink, data, size, seed, [&image, sink, data] {
    while (image.paused && !image.closed) {
      image.paused = false;
      tarvel_bytesink_write(sink, data, 0);
    }
  });
  g_object_unref(sink);
  return image.hash;
}

// A byte of image data makes at most some 2700 pixels (a 12-bit code stands for up to
// 4096). The first frame comes as rows of the screen: an interlaced one draws its
// passes ahead, some 2.5 screens in all.
constexpr guint64 kPixelsPerByte = 4096;
constexpr guint64 kFirstFrameScreens = 3;

void compose_by_number(const uint8_t* data, size_t size, unsigned seed) {
  tarvel_fuzz::RoundWork first, second;
  const int k = int(seed % 64) + 1;
  tarvel_fuzz::compose_frame_twice(
      data, size, k, 1 << 20, [](TarvelImage* image) { return tarvel_gif_new(image); }, &first,
      &second);
  for (const tarvel_fuzz::RoundWork* r : {&first, &second})
    if (r->work.pixels_composed > kFirstFrameScreens * r->screen + kPixelsPerByte * size)
      fail("the frames composed more than their data can draw");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  unsigned seed = 0;
  if (size >= 2) seed = unsigned(data[size - 1]) << 8 | data[size - 2];
  const uint64_t whole = decode(data, size, 0);
  if (seed != 0 && decode(data, size, seed) != whole) fail("chunked and whole streams differ");
  const uint64_t frames = decode_frames(data, size, 0);
  if (seed != 0 && decode_frames(data, size, seed) != frames)
    fail("frames differ between the chunked, paused stream and the whole one");
  compose_by_number(data, size, seed);
  return 0;
}

// Fuzz target for the GIF decoder. The whole input is the stream; its last two bytes
// also choose how it is cut into writes, so public files replay as they are. Oracles:
// the decoder's own checks (TARVEL_GIF_CHECKED: no store outside the row, no table
// index past 4095), the order of calls on the image display, rows within the screen
// and each row the first of a write once, the decoder's bounds after every write,
// and the same calls for the chunked stream as for the whole one.
#include <glib-object.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tarvelbytesink.h"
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

void check_decoder(const TarvelGif* gif) {
  const int s = gif->state;
  FUZZ_CHECK((s >= 0 && s <= 8) || s == TARVEL_GIF_STATE_DONE);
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

uint64_t decode(const uint8_t* data, size_t size, unsigned seed) {
  CheckingImage image;
  TarvelByteSink* sink = tarvel_gif_new(&image.image);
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
    check_decoder(gif);
    pos += n;
  }
  if (size == 0) tarvel_bytesink_write(sink, data, 0);
  g_object_unref(sink);
  return image.hash;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  unsigned seed = 0;
  if (size >= 2) seed = unsigned(data[size - 1]) << 8 | data[size - 2];
  const uint64_t whole = decode(data, size, 0);
  if (seed != 0 && decode(data, size, seed) != whole) fail("chunked and whole streams differ");
  return 0;
}

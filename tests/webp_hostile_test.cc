// Hostile WebP streams: tiny files declaring huge pictures, chunk lengths near 2^32,
// many tiny chunks, huge chunks of no interest. The memory each costs is measured as
// the rise of the process's peak resident set during the decode.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "orientation_support.h"
#include "webp_support.h"

namespace {

// ---- Memory ----

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n + 1);
  return -1;
}

// Runs body and returns by how many kB the peak resident set rose above the resident
// set before it (the peak is reset first).
long peak_rise_kb(const std::function<void()>& body) {
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  const long before = status_kb("VmRSS:");
  body();
  return status_kb("VmHWM:") - before;
}

// ---- Streams ----

// Lossless data are written least significant bit first.
struct Bits {
  Bytes bytes;
  int used = 0;
  void put(uint32_t value, int count) {
    for (int i = 0; i < count; ++i, ++used) {
      if (used % 8 == 0) bytes.push_back(0);
      bytes.back() |= uint8_t(((value >> i) & 1) << (used % 8));
    }
  }
};

// Five prefix codes of one symbol each: pixels then take no bits at all.
void one_symbol_codes(Bits* b, std::initializer_list<uint32_t> symbols) {
  for (uint32_t symbol : symbols) {
    b->put(1, 1);  // simple code
    b->put(0, 1);  // one symbol
    b->put(1, 1);  // of eight bits
    b->put(symbol, 8);
  }
}

// A lossless picture of any size in a few bytes; with transforms, also a predictor
// and a colour transform on 4 x 4 blocks, whose images the library decodes whole
// before the first row.
Bytes lossless_of_no_data(int width, int height, bool transforms) {
  Bits b;
  b.put(0x2F, 8);
  b.put(uint32_t(width - 1), 14);
  b.put(uint32_t(height - 1), 14);
  b.put(0, 1);  // no alpha
  b.put(0, 3);  // version
  if (transforms) {
    for (uint32_t type : {0u, 1u}) {  // predictor, colour
      b.put(1, 1);
      b.put(type, 2);
      b.put(0, 3);  // blocks of 4
      b.put(0, 1);  // no colour cache
      one_symbol_codes(&b, {1, 2, 3, 4, 0});
    }
  }
  b.put(0, 1);  // no (more) transforms
  b.put(0, 1);  // no colour cache
  b.put(0, 1);  // one group of codes
  one_symbol_codes(&b, {0x80, 0x40, 0x20, 0xFF, 0});
  return riff({{"VP8L", b.bytes}});
}

// A small lossy picture whose frame header is made to say 16383 x 16383.
Chunk lossy_declaring_16383() {
  std::vector<Chunk> chunks = chunks_of(make_webp({16, 16}));
  Bytes& vp8 = chunks.at(0).payload;
  const uint8_t size[] = {0xFF, 0x3F, 0xFF, 0x3F};
  std::copy(size, size + 4, vp8.begin() + 6);
  return chunks[0];
}

// Lossy data with alpha compressed losslessly in no bits per pixel.
Bytes lossy_with_alpha_of_no_data() {
  Bits alpha;
  alpha.put(0x01, 8);  // lossless compression, no filter
  alpha.put(0, 1);     // no transforms
  alpha.put(0, 1);     // no colour cache
  alpha.put(0, 1);     // one group of codes
  one_symbol_codes(&alpha, {0x80, 0, 0, 0, 0});
  return riff(
      {{"VP8X", vp8x_payload(0x10, 16383, 16383)}, {"ALPH", alpha.bytes}, lossy_declaring_16383()});
}

// ---- Cases ----

struct Case {
  const char* name;
  std::function<void(WebpRun&)> feed;  // everything, then close
  int width, height;                   // announced; 0 for none
  int min_rows, max_rows;              // rows shown
  const char* warning;                 // part of the one warning; null for none
  long max_rise_kb;
  int orientation = 0;  // told to the display; 0 for none
};

void feed_all(WebpRun& run, const Bytes& data) {
  run.feed(data, 0, data.size(), 256);
  run.close();
}

// The container's start, then `filler` bytes of zeros in 64 KiB writes, then the rest.
void feed_with_filler(WebpRun& run, const Bytes& head, size_t filler, const Bytes& tail) {
  run.feed(head, 0, head.size(), 256);
  const Bytes zeros(size_t(64) << 10, 0);
  for (size_t left = filler; left > 0; left -= std::min(left, zeros.size()))
    run.feed(zeros, 0, std::min(left, zeros.size()), 0);
  run.feed(tail, 0, tail.size(), 256);
  run.close();
}

std::vector<Case> cases() {
  const Bytes picture = make_webp({300, 200});
  const std::vector<Chunk> image = chunks_of(picture);
  std::vector<Case> c;
  // Tiny lossless files declaring 16383 x 16383: not decoded at all, whatever their
  // codes would cost; one warning.
  for (bool transforms : {false, true}) {
    const Bytes data = lossless_of_no_data(16383, 16383, transforms);
    c.push_back({transforms ? "lossless_16383_with_transforms" : "lossless_16383",
                 [data](WebpRun& r) { feed_all(r, data); }, 16383, 16383, 0, 0,
                 "lossless data cannot describe it", 32 << 10});
  }
  // Up to 8 Mpx a flat picture needs no data: it is shown whole.
  {
    const Bytes data = lossless_of_no_data(2896, 2896, true);
    c.push_back({"lossless_2896", [data](WebpRun& r) { feed_all(r, data); }, 2896, 2896, 2896, 2896,
                 nullptr, 200 << 10});
  }
  // Lossy data cost what they hold: a few rows, then the damage where they end.
  {
    const Bytes data = riff({lossy_declaring_16383()});
    c.push_back({"lossy_16383", [data](WebpRun& r) { feed_all(r, data); }, 16383, 16383, 0, 64,
                 "WebP data damaged", 32 << 10});
  }
  {
    const Bytes data = lossy_with_alpha_of_no_data();
    c.push_back({"lossy_16383_alpha_of_no_data", [data](WebpRun& r) { feed_all(r, data); }, 16383,
                 16383, 0, 0, "lossless data cannot describe it", 32 << 10});
  }
  // A chunk declaring nearly 4 GiB before the image takes the rest of the stream with
  // it: nothing shown, nothing held, nothing said (the stream ended early).
  {
    Bytes head = riff({{"VP8X", vp8x_payload(0, 300, 200)}});
    const Bytes giant = {'A', 'B', 'C', 'D', 0xF0, 0xFF, 0xFF, 0xFF};
    head.insert(head.end(), giant.begin(), giant.end());
    const Bytes tail = riff(image);
    c.push_back({"giant_chunk_before_image",
                 [head, tail](WebpRun& r) { feed_with_filler(r, head, size_t(8) << 20, tail); }, 0,
                 0, 0, 0, nullptr, 4 << 10});
  }
  // An image chunk declaring nearly 4 GiB that holds a whole picture: the picture.
  {
    Bytes data = picture;
    const uint8_t giant[] = {0xF0, 0xFF, 0xFF, 0xFF};
    std::copy(giant, giant + 4, data.begin() + 16);
    c.push_back({"giant_image_chunk", [data](WebpRun& r) { feed_all(r, data); }, 300, 200, 200, 200,
                 nullptr, 8 << 10});
  }
  // 10^5 empty chunks before the image.
  {
    std::vector<Chunk> chunks = {{"VP8X", vp8x_payload(0, 300, 200)}};
    chunks.insert(chunks.end(), 100000, Chunk{"TINY", {}});
    chunks.push_back(image.at(0));
    const Bytes data = riff(chunks);
    c.push_back({"many_tiny_chunks", [data](WebpRun& r) { feed_all(r, data); }, 300, 200, 200, 200,
                 nullptr, 8 << 10});
  }
  // 60 MB of metadata before the image, really there: passed over, not held.
  {
    Bytes head = riff({{"VP8X", vp8x_payload(0x08, 300, 200)}});
    const uint32_t size = 60u << 20;
    const Bytes exif = {'E',
                        'X',
                        'I',
                        'F',
                        uint8_t(size),
                        uint8_t(size >> 8),
                        uint8_t(size >> 16),
                        uint8_t(size >> 24)};
    head.insert(head.end(), exif.begin(), exif.end());
    Bytes tail;
    for (const Chunk& chunk : image) {
      tail.insert(tail.end(), chunk.tag.begin(), chunk.tag.end());
      const uint32_t n = uint32_t(chunk.payload.size());
      tail.insert(tail.end(), {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)});
      tail.insert(tail.end(), chunk.payload.begin(), chunk.payload.end());
    }
    c.push_back({"sixty_megabytes_of_metadata",
                 [head, tail](WebpRun& r) { feed_with_filler(r, head, size, tail); }, 300, 200, 200,
                 200, nullptr, 8 << 10});
  }
  // Where Exif is announced, the image data wait for it, compressed: an EXIF chunk
  // of 60 MB after them, really there, or declaring nearly 4 GiB, is read as far as
  // its first 64 KiB and passed over; 10^5 tiny chunks before it are walked past;
  // a giant chunk where it should be keeps them waiting to the end, no longer.
  {
    const std::vector<Chunk> still = {{"VP8X", vp8x_payload(TARVEL_WEBP_FLAG_EXIF, 300, 200)},
                                      image.at(0)};
    const Bytes block = exif_block(6, false);
    auto chunk_head = [](const char* tag, uint32_t size) {
      Bytes h(tag, tag + 4);
      for (int i = 0; i < 4; ++i) h.push_back(uint8_t(size >> (8 * i)));
      return h;
    };
    for (uint32_t declared : {uint32_t(block.size() + (60u << 20)), 0xFFFFFFF0u}) {
      Bytes head = riff(still);
      const Bytes exif = chunk_head("EXIF", declared);
      head.insert(head.end(), exif.begin(), exif.end());
      head.insert(head.end(), block.begin(), block.end());
      const size_t filler = declared == 0xFFFFFFF0u ? size_t(8) << 20 : declared - block.size();
      c.push_back({declared == 0xFFFFFFF0u ? "giant_exif_chunk" : "sixty_megabytes_of_exif",
                   [head, filler](WebpRun& r) { feed_with_filler(r, head, filler, {}); }, 300, 200,
                   200, 200, nullptr, 8 << 10, 6});
    }
    {
      std::vector<Chunk> chunks = still;
      chunks.insert(chunks.end(), 100000, Chunk{"TINY", {}});
      chunks.push_back({"EXIF", block});
      const Bytes data = riff(chunks);
      c.push_back({"many_tiny_chunks_before_exif", [data](WebpRun& r) { feed_all(r, data); }, 300,
                   200, 200, 200, nullptr, 8 << 10, 6});
    }
    {
      Bytes head = riff(still);
      const Bytes giant = chunk_head("ABCD", 0xFFFFFFF0u);
      head.insert(head.end(), giant.begin(), giant.end());
      c.push_back({"giant_chunk_where_exif_should_be",
                   [head](WebpRun& r) { feed_with_filler(r, head, size_t(8) << 20, {}); }, 300, 200,
                   200, 200, nullptr, 8 << 10});
    }
  }
  return c;
}

class WebpHostile : public testing::TestWithParam<Case> {};

TEST_P(WebpHostile, CostsWhatItsDataCost) {
  const Case& c = GetParam();
  Decoded got;
  const long rise = peak_rise_kb([&] {
    WebpRun run;
    c.feed(run);
    got = run.result(false);
  });
  EXPECT_EQ(got.announced, c.width > 0);
  EXPECT_EQ(got.width, c.width);
  EXPECT_EQ(got.height, c.height);
  EXPECT_GE(int(got.rows.size()), c.min_rows);
  EXPECT_LE(int(got.rows.size()), c.max_rows);
  EXPECT_TRUE(got.in_order);
  if (c.warning == nullptr) {
    EXPECT_TRUE(got.warnings.empty()) << got.warnings.front();
  } else {
    ASSERT_EQ(got.warnings.size(), 1u);
    EXPECT_NE(got.warnings[0].find(c.warning), std::string::npos) << got.warnings[0];
  }
  EXPECT_EQ(got.told, c.orientation == 0 ? std::vector<int>{} : std::vector<int>{c.orientation});
  EXPECT_LE(rise, c.max_rise_kb) << "peak resident set rose by " << rise << " kB";
  std::printf("%s: peak resident set rose by %ld kB\n", c.name, rise);
}

INSTANTIATE_TEST_SUITE_P(Streams, WebpHostile, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace

// The LZW stage on its own: rasters built code by code and split into sub-blocks at
// will, fed in pieces of every size, read one pixel at a time and in runs; and whole
// images written by giflib's encoder, which knows nothing of our packer.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <string>

#include "gif_builder.h"
#include "gif_support.h"

using namespace gif_test;

namespace {

struct Expanded {
  std::vector<int> pixels;
  int last = 0;         // the negative result that ended the reading
  size_t consumed = 0;  // bytes of the input taken
};

// Feeds blocks (sub-blocks of one raster) to the expander chunk bytes at a time and
// reads until it reports the end or wants more than there is. run_max 0 reads one
// pixel per call; otherwise runs of up to run_max pixels.
Expanded expand(const Bytes& blocks, int min_code_size, int chunk, int run_max,
                TarvelGif** keep = nullptr, RecordingImage* image = nullptr) {
  RecordingImage own;
  TarvelByteSink* sink = tarvel_gif_new(image ? image->get() : own.get());
  TarvelGif* gif = TARVEL_GIF(sink);
  gif->min_code_size = guchar(min_code_size);
  tarvel_gif_lzw_init(gif);
  Expanded out;
  size_t avail = chunk > 0 ? std::min(size_t(chunk), blocks.size()) : blocks.size();
  std::vector<guchar> run(size_t(std::max(run_max, 1)));
  for (;;) {
    const guchar* in = blocks.data() + out.consumed;
    int n = int(avail - out.consumed);
    int v;
    if (run_max == 0) {
      v = tarvel_gif_lzw_read(gif, &in, &n);
      if (v >= 0) out.pixels.push_back(v & 0xFF);
    } else {
      int got = -1;
      v = tarvel_gif_lzw_read_run(gif, &in, &n, run.data(), run_max, &got);
      EXPECT_TRUE(got >= 0 && got <= run_max);
      out.pixels.insert(out.pixels.end(), run.begin(), run.begin() + got);
      if (v == 0) v = 1;  // a full run: go on
    }
    out.consumed = size_t(in - blocks.data());
    if (out.pixels.size() > 1000000) break;  // a runaway would be a fault too
    if (v >= 0) continue;
    if (v == -1 && avail < blocks.size()) {
      avail = chunk > 0 ? std::min(avail + size_t(chunk), blocks.size()) : blocks.size();
      continue;
    }
    out.last = v;
    break;
  }
  if (keep)
    *keep = gif;
  else
    g_object_unref(sink);
  return out;
}

std::vector<int> as_ints(const std::vector<uint8_t>& v) {
  return std::vector<int>(v.begin(), v.end());
}

std::vector<uint8_t> noise(size_t n, int colours, uint32_t seed) {
  std::vector<uint8_t> v;
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    v.push_back(uint8_t((seed >> 24) % uint32_t(colours)));
  }
  return v;
}

// Same pixels and the same ending for every chunking and reading mode.
void expect_expands_to(const Bytes& blocks, int min_code_size, const std::vector<int>& pixels,
                       int last, const std::string& what) {
  for (int chunk : kChunkings) {
    for (int run_max : {0, 1, 5, 4096}) {
      SCOPED_TRACE(what + " chunk " + std::to_string(chunk) + " run " + std::to_string(run_max));
      const Expanded e = expand(blocks, min_code_size, chunk, run_max);
      EXPECT_EQ(e.pixels, pixels);
      EXPECT_EQ(e.last, last);
    }
  }
}

struct LzwCase {
  std::string name;
  int min_code_size;
  std::vector<uint8_t> pixels;
  LzwOptions options;
  std::vector<int> sizes;
};

TEST(GifLzw, RastersAtEveryChunking) {
  LzwOptions three_clears;
  three_clears.leading_clears = 3;
  LzwOptions no_clear;
  no_clear.leading_clears = 0;
  std::vector<uint8_t> same(300, 2);  // long runs make codes equal to the next free entry
  const std::vector<LzwCase> cases = {
      {"min2", 2, noise(500, 4, 1), {}, {255}},
      {"min8", 8, noise(3000, 256, 2), {}, {255}},
      {"min8_one_byte_blocks", 8, noise(3000, 256, 3), {}, {1}},
      {"min2_runs", 2, same, {}, {7}},
      {"leading_clears", 3, noise(200, 8, 4), three_clears, {255}},
      {"no_leading_clear", 3, noise(200, 8, 5), no_clear, {255}},
      {"min11", 11, noise(2000, 256, 6), {}, {100}},
  };
  for (const LzwCase& c : cases) {
    const auto packed =
        pack_codes(lzw_codes(c.pixels, c.min_code_size, c.options), c.min_code_size);
    expect_expands_to(sub_blocks(packed.bytes, c.sizes), c.min_code_size, as_ints(c.pixels), -2,
                      c.name);
  }
}

// The code after the first literal of a run repeats the string being defined.
TEST(GifLzw, CodeEqualToNextEntry) {
  const std::vector<uint8_t> px(10, 1);
  const auto codes = lzw_codes(px, 2);
  ASSERT_GE(codes.size(), 3u);
  EXPECT_EQ(codes[0], 4);
  EXPECT_EQ(codes[1], 1);
  EXPECT_EQ(codes[2], 6);  // the first free entry, not yet in the decoder's table
  expect_expands_to(sub_blocks(pack_codes(codes, 2).bytes), 2, as_ints(px), -2, "run of 1");
}

// Every split point of the data into two sub-blocks: codes that end exactly at the
// boundary, and codes one bit wider than the one before that straddle it or end on it.
TEST(GifLzw, EverySubBlockBoundary) {
  for (int min : {2, 8}) {
    const auto px = noise(min == 2 ? 400 : 350, 1 << min, 7u + unsigned(min));
    const auto packed = pack_codes(lzw_codes(px, min), min);
    ASSERT_LE(packed.bytes.size(), 3u * 255u);
    // A sub-block boundary after byte k.
    auto split_at = [](size_t k) {
      return k <= 255 ? std::vector<int>{int(k), 255} : std::vector<int>{255, int(k - 255), 255};
    };
    int exact_ends = 0, widened_across = 0;
    for (size_t i = 0; i < packed.code_end_bit.size(); ++i) {
      const int end = packed.code_end_bit[i];
      const bool widened = i > 0 && packed.code_width[i] > packed.code_width[i - 1];
      for (size_t k = 1; k < packed.bytes.size(); ++k) {
        const int cut = int(k) * 8;
        if (end == cut) ++exact_ends;
        if (widened && end >= cut && end - packed.code_width[i] < cut) ++widened_across;
      }
    }
    EXPECT_GT(exact_ends, 3) << "min " << min;
    EXPECT_GT(widened_across, 0) << "min " << min;
    for (size_t k = 1; k < packed.bytes.size(); ++k) {
      const auto blocks = sub_blocks(packed.bytes, split_at(k));
      for (int chunk : {1, 0}) {
        const Expanded e = expand(blocks, min, chunk, chunk ? 0 : 64);
        ASSERT_EQ(e.pixels, as_ints(px)) << "min " << min << " split " << k << " chunk " << chunk;
        ASSERT_EQ(e.last, -2);
      }
    }
  }
}

// Without clear codes the table fills to 4095; decoding goes on with 12-bit codes.
TEST(GifLzw, FullTableWithoutClear) {
  LzwOptions opt;
  opt.clear_when_full = false;
  const auto px = noise(40000, 4, 9);
  const auto codes = lzw_codes(px, 2, opt);
  ASSERT_GT(codes.size(), 4200u);  // well past the point where the table is full
  const auto blocks = sub_blocks(pack_codes(codes, 2).bytes);
  expect_expands_to(blocks, 2, as_ints(px), -2, "full table");
  TarvelGif* gif = nullptr;
  const Expanded e = expand(blocks, 2, 0, 0, &gif);
  EXPECT_EQ(e.pixels.size(), px.size());
  EXPECT_EQ(gif->next_code, 4096);
  EXPECT_EQ(gif->code_width, 12);
  g_object_unref(gif);
}

// Clear codes in a row only restart the table; none of them becomes a pixel, also
// when the code after a clear arrives with a later sub-block.
TEST(GifLzw, ConsecutiveClearCodes) {
  const std::vector<int> codes = {4, 4, 1, 6, 4, 4, 4, 2, 2, 4, 4, 3, 5};
  const std::vector<int> pixels = {1, 1, 1, 2, 2, 3};
  expect_expands_to(sub_blocks(pack_codes(codes, 2).bytes), 2, pixels, -2, "clears");
  expect_expands_to(sub_blocks(pack_codes(codes, 2).bytes, {1}), 2, pixels, -2, "clears, 1-byte");
}

// The end code consumes the sub-blocks up to and including the terminator, no further.
TEST(GifLzw, EndCodeThenTerminator) {
  const auto px = noise(50, 4, 10);
  Bytes blocks = sub_blocks(pack_codes(lzw_codes(px, 2), 2).bytes);
  const size_t terminator_end = blocks.size();
  blocks.push_back(0x3B);  // whatever follows the image data
  const Expanded e = expand(blocks, 2, 0, 0);
  EXPECT_EQ(e.pixels, as_ints(px));
  EXPECT_EQ(e.last, -2);
  EXPECT_EQ(e.consumed, terminator_end);
}

// The terminator without an end code: every pixel, then -1 for good.
TEST(GifLzw, TerminatorWithoutEndCode) {
  LzwOptions opt;
  opt.end_code = false;
  const auto px = noise(333, 16, 11);
  const auto blocks = sub_blocks(pack_codes(lzw_codes(px, 4, opt), 4).bytes, {9});
  expect_expands_to(blocks, 4, as_ints(px), -1, "no end code");
  TarvelGif* gif = nullptr;
  expand(blocks, 4, 0, 0, &gif);
  EXPECT_TRUE(gif->end_of_data);
  const guchar* in = nullptr;
  int n = 0;
  EXPECT_EQ(tarvel_gif_lzw_read(gif, &in, &n), -1);
  g_object_unref(gif);
}

// Malformed data: a code past the next free entry is the previous string plus its
// first pixel; entries built on it can chain into a loop, which ends the data.
TEST(GifLzw, MalformedChainsEndTheData) {
  const auto blocks = sub_blocks(pack_codes({4, 1, 7, 6, 7, 5}, 2).bytes);
  expect_expands_to(blocks, 2, {1, 1, 1, 1, 1}, -2, "loop");
}

TEST(GifLzw, MinimumCodeSizeAbove11EndsTheData) {
  const Bytes blocks = {3, 0xFF, 0xFF, 0xFF, 0};
  for (int min : {12, 13, 255}) {
    const Expanded e = expand(blocks, min, 0, 0);
    EXPECT_TRUE(e.pixels.empty()) << min;
    EXPECT_EQ(e.last, -2) << min;
  }
}

// Arbitrary bytes as codes, at every code size, never leave the tables or the stack
// (the checked build aborts if they do) and always come to an end.
TEST(GifLzw, GarbageComesToAnEnd) {
  for (int min = 0; min <= 11; ++min) {
    for (uint32_t seed = 1; seed < 40; ++seed) {
      const auto data = noise(2000, 256, seed * 31u + unsigned(min));
      const Bytes bytes(data.begin(), data.end());
      const Expanded e = expand(sub_blocks(bytes, {int(seed % 7) + 1}), min, int(seed % 13), 0);
      EXPECT_LT(e.pixels.size(), 1000000u);
      EXPECT_LT(e.last, 0);
    }
  }
}

// The expander in its plainest form, for arbitrary codes: the table wiped at every
// clear code, each string walked down its prefix chain, and the malformed-data rules
// the decoder documents (a code past the next free entry is the previous string plus
// its first pixel; a chain that fills the stack ends the data). Codes come from the
// decoder's own bit reader, which is not what is compared here.
Expanded reference_expand(const Bytes& blocks, int min_code_size) {
  Expanded out;
  if (min_code_size > 11) {
    out.last = -2;
    return out;
  }
  TarvelByteSink* sink = tarvel_gif_new(nullptr);
  TarvelGif* bits = TARVEL_GIF(sink);
  tarvel_gif_bits_reset(bits);
  const guchar* in = blocks.data();
  int n = int(blocks.size());
  const int clear = 1 << min_code_size, end = clear + 1;
  std::vector<int> prefix(4096), suffix(4096);
  int width = 0, limit = 0, next = 0, prev = 0, first = 0;
  auto reset = [&] {
    for (int e = 0; e < 4096; ++e) {
      prefix[size_t(e)] = 0;
      suffix[size_t(e)] = e < clear ? e : 0;
    }
    width = min_code_size + 1;
    limit = 2 * clear;
    next = clear + 2;
  };
  auto read = [&] {
    bits->code_width = width;
    return tarvel_gif_get_code(bits, &in, &n);
  };
  // The first code of a table, clear codes before it skipped, is handed out as it is.
  auto start_table = [&] {
    int c;
    do {
      c = read();
    } while (c == clear);
    if (c >= 0) {
      first = prev = c;
      out.pixels.push_back(c & 0xFF);
    }
    return c;
  };
  reset();
  out.last = start_table();
  while (out.last >= 0 && out.pixels.size() < 1000000) {
    int c = read();
    if (c < 0 || c == end) {
      out.last = c < 0 ? c : -2;
      break;
    }
    if (c == clear) {
      reset();
      out.last = start_table();
      continue;
    }
    const int incoming = c;
    std::vector<int> stack;
    if (c >= next) {
      stack.push_back(first);
      c = prev;
    }
    while (c >= clear && stack.size() < size_t(TARVEL_GIF_STACK_SIZE - 1)) {
      stack.push_back(suffix[size_t(c)]);
      c = prefix[size_t(c)];
    }
    if (c >= clear) {
      out.last = -2;
      break;
    }
    first = suffix[size_t(c)];
    stack.push_back(first);
    if (next < 4096) {
      prefix[size_t(next)] = prev;
      suffix[size_t(next)] = first;
      if (++next >= limit && limit < 4096) {
        limit *= 2;
        ++width;
      }
    }
    prev = incoming;
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) out.pixels.push_back(*it & 0xFF);
  }
  g_object_unref(sink);
  return out;
}

// Arbitrary data take every malformed-data path, with tables that clear codes leave
// behind: the decoder gives what the plain expander gives, read per pixel and in runs
// of any length, whole or in pieces.
TEST(GifLzw, ArbitraryCodesExpandAsThePlainExpander) {
  for (int min = 0; min <= 12; ++min) {
    for (uint32_t seed = 1; seed < 25; ++seed) {
      const auto data = noise(3000, 256, seed * 977u + unsigned(min));
      const Bytes blocks = sub_blocks(Bytes(data.begin(), data.end()), {int(seed % 5) * 60 + 1});
      const Expanded want = reference_expand(blocks, min);
      ASSERT_LT(want.pixels.size(), 1000000u);
      for (int chunk : {0, 97}) {
        for (int run_max : {0, 1, 7, 8, 9, 61, 4096}) {
          SCOPED_TRACE("min " + std::to_string(min) + " seed " + std::to_string(seed) + " chunk " +
                       std::to_string(chunk) + " run " + std::to_string(run_max));
          const Expanded got = expand(blocks, min, chunk, run_max);
          ASSERT_EQ(got.pixels, want.pixels);
          ASSERT_EQ(got.last, want.last);
        }
      }
    }
  }
}

// ---- Images written by giflib's encoder ----

int write_to_vector(GifFileType* file, const GifByteType* bytes, int n) noexcept {
  auto* out = static_cast<Bytes*>(file->UserData);
  out->insert(out->end(), bytes, bytes + n);
  return n;
}

Bytes giflib_encode(int w, int h, int colours, const std::vector<uint8_t>& px, bool interlaced) {
  Bytes out;
  int err = 0;
  GifFileType* file = EGifOpen(&out, write_to_vector, &err);
  EXPECT_NE(file, nullptr);
  std::vector<GifColorType> colors(static_cast<size_t>(colours));
  for (int i = 0; i < colours; ++i)
    colors[size_t(i)] = {GifByteType(i * 7), GifByteType(255 - i), GifByteType(i * 3)};
  ColorMapObject* map = GifMakeMapObject(colours, colors.data());
  EXPECT_EQ(EGifPutScreenDesc(file, w, h, map->BitsPerPixel, 0, map), GIF_OK);
  EXPECT_EQ(EGifPutImageDesc(file, 0, 0, w, h, interlaced, nullptr), GIF_OK);
  const std::vector<int> order = interlaced ? interlace_order(h) : [&] {
    std::vector<int> o;
    for (int y = 0; y < h; ++y) o.push_back(y);
    return o;
  }();
  for (int y : order) {
    std::vector<GifPixelType> row(px.begin() + long(y) * w, px.begin() + long(y + 1) * w);
    EXPECT_EQ(EGifPutLine(file, row.data(), w), GIF_OK);
  }
  EXPECT_EQ(EGifCloseFile(file, &err), GIF_OK);
  GifFreeMapObject(map);
  return out;
}

TEST(GifLzw, GiflibEncodedImages) {
  struct Img {
    int w, h, colours;
    bool interlaced;
  };
  for (const Img& img : {Img{97, 61, 4, false}, Img{300, 200, 256, false}, Img{64, 45, 16, true},
                         Img{1, 1, 2, false}}) {
    const auto px = noise(size_t(img.w * img.h), img.colours, unsigned(img.w));
    const Bytes file = giflib_encode(img.w, img.h, img.colours, px, img.interlaced);
    for (int chunk : kChunkings) {
      SCOPED_TRACE(std::to_string(img.w) + "x" + std::to_string(img.h) + " chunk " +
                   std::to_string(chunk));
      const Decoded d = decode_recorded(file, chunk);
      ASSERT_EQ(d.calls.size(), size_t(img.h) + 3);
      EXPECT_EQ(d.calls.back().kind, ImageCall::kClose);
      std::vector<uint8_t> got(px.size());
      for (size_t i = 2; i < d.calls.size() - 1; ++i) {
        const ImageCall& c = d.calls[i];
        ASSERT_EQ(c.kind, ImageCall::kWrite);
        std::copy(c.bytes.begin(), c.bytes.end(), got.begin() + long(c.b) * img.w);
      }
      EXPECT_TRUE(got == px);
    }
  }
}

}  // namespace

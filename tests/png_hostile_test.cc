// Hostile PNG streams: tiny ones declaring huge pictures, image data inflating a
// thousand to one, chunk lengths of 2^31 and more, a hundred thousand tiny image data
// chunks, a 60 MB text chunk. What they may cost: the rows their data really fill,
// and library memory that does not grow with what they declare or with the length
// of the chunks the picture does not need. The memory is counted through the
// library's allocation hooks and the resident set; a stall would show as a test
// that never ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "png_support.h"
#include "tarvelallowance.h"
#include "tarvelpng.h"

namespace {

// `total` bytes of image data that deflate squeezes about a thousand to one and
// that are not of one colour: every byte 1, so that each row is filtered with Sub
// (filter type 1) and each sample is one more than the one before it, a gradient.
Bytes ramp_rows(size_t total) {
  return Bytes(total, 1);
}

// A stream of one image data chunk holding `idat`, and its end.
Bytes stream(const Bytes& ihdr, const Bytes& idat) {
  Bytes out = png_signature();
  append(&out, ihdr);
  append(&out, png_chunk("IDAT", idat));
  append(&out, png_chunk("IEND", {}));
  return out;
}

// The pixels a run's image data pay for.
guint64 allowance_of(const PngRun& run) {
  return TARVEL_ALLOWANCE_FREE + run.received * TARVEL_ALLOWANCE_PER_BYTE;
}

// Tiny files declaring huge pictures, their image data inflating about a thousand to
// one: the rows their data fill come, and nothing else costs more than a row.
TEST(PngHostile, TinyFilesDeclaringHugePicturesCostTheRowsTheirDataFill) {
  struct Case {
    const char* what;
    uint32_t width, height;
    int depth, colour;
    bool interlaced;
    size_t row_bytes;  // filtered bytes of a row of the first pass
    bool holdable;     // the display can hold the picture (4 GiB at most)
  };
  const Case cases[] = {
      {"a million square, RGBA 16", 1000000, 1000000, 16, 6, false, 8000001, false},
      {"a million wide, one high, RGBA 16", 1000000, 1, 16, 6, false, 8000001, true},
      {"one wide, a million high, gray 1", 1, 1000000, 1, 0, false, 2, true},
      {"20000 square, RGB 8", 20000, 20000, 8, 2, false, 60001, true},
      {"32767 square, RGBA 8, interlaced", 32767, 32767, 8, 6, true, 4096 * 4 + 1, true},
      {"a million square, RGB 8, interlaced", 1000000, 1000000, 8, 2, true, 125000 * 3 + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes raw = ramp_rows(size_t(880) << 10);
    const Bytes idat = zlib_compress(raw);
    const Bytes data = stream(png_ihdr(c.width, c.height, c.depth, c.colour, c.interlaced), idat);
    ASSERT_LT(data.size(), 1024u) << "not a tiny file";
    for (size_t chunk : {size_t(256), size_t(0)}) {
      SCOPED_TRACE("chunk " + std::to_string(chunk));
      const PngRun run = run_png(data, chunk);
      ASSERT_FALSE(run.calls.empty());
      EXPECT_EQ(run.calls[0].a, int(c.width));
      EXPECT_EQ(run.calls[0].b, int(c.height));
      EXPECT_EQ(run.too_large, !c.holdable);
      // Rows only where data arrived.
      const size_t first_pass_rows = c.interlaced ? (c.height + 7) / 8 : c.height;
      const size_t data_rows = std::min(raw.size() / c.row_bytes, first_pass_rows);
      // A coarse pass is shown only as far as its data pay for (tarvelallowance.h).
      // An interlaced picture too large to hold is not decoded: the display refused it
      // and said so, the decoder stops without a word.
      if (c.interlaced && !c.holdable) {
        EXPECT_EQ(run.writes, 0);
        EXPECT_EQ(run.warnings, 0);
      } else if (c.interlaced) {
        EXPECT_GT(run.writes, 0);
        EXPECT_LE(size_t(run.writes), data_rows);
        EXPECT_LE(run.drawn, allowance_of(run));
        EXPECT_EQ(run.warnings, 0);
      } else {
        EXPECT_EQ(size_t(run.writes), data_rows);
        EXPECT_EQ(run.warnings, 0);
      }
      // The library holds its row buffers (a row of 16-bit RGBA is 8 MB at the widest
      // picture) and zlib's state; the process the rows touched and little more.
      EXPECT_LT(run.library_peak, 3 * size_t(c.width) * 8 + (size_t(1) << 20));
      EXPECT_LT(run.rss_growth_kb, 300 * 1024);
      RecordProperty(
          std::string("resident kB added: ") + c.what + ", chunk " + std::to_string(chunk),
          std::to_string(run.rss_growth_kb));
    }
  }
}

// Chunk lengths the format forbids are refused at once; the longest it allows, for a
// chunk the picture does not need, is dropped as it arrives, without being held, and
// for image data read as it comes.
TEST(PngHostile, HugeChunkLengthsAreRefusedOrDroppedWithoutBeingHeld) {
  const Bytes ihdr = png_ihdr(64, 48, 8, 2, false);
  auto header = [](uint32_t length, const char* type) {
    return Bytes{uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8),
                 uint8_t(length),       uint8_t(type[0]),      uint8_t(type[1]),
                 uint8_t(type[2]),      uint8_t(type[3])};
  };
  // The longest chunk there can be, 10 MB of it arriving.
  auto longest = [&](const char* type) {
    Bytes out = header(0x7FFFFFFFu, type);
    out.insert(out.end(), size_t(10) << 20, 0x5A);
    return out;
  };
  struct Case {
    const char* what;
    Bytes tail;  // after the signature and IHDR
    gint32 state;
    int warnings;
  };
  const Case cases[] = {
      {"text chunk of 2^31 bytes", header(0x80000000u, "tEXt"), TARVEL_PNG_FAILED, 1},
      {"image data chunk of 2^32 - 1 bytes", header(0xFFFFFFFFu, "IDAT"), TARVEL_PNG_FAILED, 1},
      // More than the picture can need: libpng says so, and reads on.
      {"image data chunk of 2^31 - 1 bytes for a small picture", header(0x7FFFFFFFu, "IDAT"),
       TARVEL_PNG_CUT_SHORT, 1},
      {"text chunk of 2^31 - 1 bytes", longest("tEXt"), TARVEL_PNG_CUT_SHORT, 0},
      {"unknown chunk of 2^31 - 1 bytes", longest("zzZz"), TARVEL_PNG_CUT_SHORT, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes data = png_signature();
    append(&data, ihdr);
    append(&data, c.tail);
    for (const Feed& feed : {Feed{256, Pace::kSteady}, Feed{0, Pace::kPaused}}) {
      SCOPED_TRACE(to_string(feed));
      const PngRun run = run_png(data, feed);
      EXPECT_EQ(run.state, c.state);
      EXPECT_EQ(run.warnings, c.warnings);
      EXPECT_LT(run.library_peak, size_t(64) << 10);
    }
  }
  // A long image data chunk of a picture large enough for it is read as it comes.
  const Bytes big_ihdr = png_ihdr(30000, 30000, 8, 2, false);
  const Bytes raw = ramp_rows(90001 * 16);
  Bytes data = png_signature();
  append(&data, big_ihdr);
  append(&data, header(0x7FFFFFFFu, "IDAT"));
  append(&data, zlib_compress(raw));
  const PngRun run = run_png(data, 256);
  EXPECT_EQ(run.writes, 16);
  EXPECT_EQ(run.warnings, 0);
}

// A hundred thousand image data chunks of a byte each, and a 60 MB text chunk before
// the image data: the picture is libpng's, and the library holds no more than for
// an ordinary stream.
TEST(PngHostile, ManyTinyChunksAndAHugeTextChunkCostNoMoreThanTheirBytes) {
  PngSpec spec;
  spec.width = 300;
  spec.height = 200;
  spec.level = 0;  // stored: the image data are as long as the picture
  const Bytes plain = make_png(spec);
  const PngReference ref = reference_decode(plain);
  const std::string want = transcript(expected_calls(ref));

  // The image data again, in chunks of one byte.
  Bytes zdata;
  for (const ChunkAt& c : png_chunks(plain))
    if (c.type == "IDAT")
      zdata.insert(zdata.end(), plain.begin() + ptrdiff_t(c.offset) + 8,
                   plain.begin() + ptrdiff_t(c.offset) + 8 + c.length);
  ASSERT_GE(zdata.size(), 100000u);
  Bytes tiny = png_signature();
  append(&tiny, png_ihdr(300, 200, 8, 2, false));
  for (uint8_t b : zdata) append(&tiny, png_chunk("IDAT", {b}));
  append(&tiny, png_chunk("IEND", {}));

  Bytes text(60u << 20, 'x');
  std::copy_n("Comment", 8, text.begin());
  Bytes huge_text(plain.begin(), plain.begin() + 33);  // signature and IHDR
  append(&huge_text, png_chunk("tEXt", text));
  huge_text.insert(huge_text.end(), plain.begin() + 33, plain.end());

  for (const auto& [what, data] :
       {std::pair{"100000 image data chunks", &tiny}, std::pair{"60 MB text chunk", &huge_text}}) {
    SCOPED_TRACE(what);
    for (const Feed& feed : {Feed{256, Pace::kSteady}, Feed{0, Pace::kPaused}}) {
      SCOPED_TRACE(to_string(feed));
      const PngRun run = run_png(*data, feed);
      EXPECT_EQ(transcript(run.calls), want);
      EXPECT_EQ(run.warnings, 0);
      EXPECT_EQ(run.state, TARVEL_PNG_DONE);
      EXPECT_LT(run.library_peak, size_t(256) << 10);
    }
  }
}

}  // namespace

namespace {

// Shapes a hostile sender builds so that a little data describes, or is repeated over,
// a gigapixel picture. Sizes are those of a real attack: the point is what they cost.
constexpr uint32_t kSide = 32768;

// The first Adam7 pass of a 1-bit picture, kSide square: its rows of kSide / 8
// pixels alternating 0 and 1, nothing after (the stream stops there).
Bytes first_pass_only(int colour) {
  Bytes out = png_signature();
  append(&out, png_ihdr(kSide, kSide, 1, colour, true));
  if (colour == 3) {
    append(&out, png_chunk("PLTE", {0, 0, 0, 255, 255, 255}));
    append(&out, png_chunk("tRNS", {0, 128}));
  }
  const size_t row = 1 + kSide / 8 / 8;  // filter byte, then 4096 pixels of 1 bit
  Bytes raw(row * (kSide / 8), 0x55);
  for (size_t y = 0; y < kSide / 8; ++y) raw[y * row] = 0;  // filter: none
  append(&out, png_chunk("IDAT", zlib_compress(raw)));
  return out;
}

// Every row of a non-interlaced 1-bit picture, kSide square, pixels alternating: the
// data describe every pixel, at about 6000 pixels a byte.
Bytes alternating_full() {
  Bytes out = png_signature();
  append(&out, png_ihdr(kSide, kSide, 1, 0, false));
  const size_t row = 1 + kSide / 8;
  Bytes raw(row * kSide, 0x55);
  for (size_t y = 0; y < kSide; ++y) raw[y * row] = 0;
  append(&out, png_chunk("IDAT", zlib_compress(raw)));
  append(&out, png_chunk("IEND", {}));
  return out;
}

// 8-bit gray zeros, 60000 x 24000: more than the display holds. The first rows of
// data are enough to show whether the decoder goes on inflating them.
Bytes over_the_display() {
  Bytes out = png_signature();
  append(&out, png_ihdr(60000, 24000, 8, 0, false));
  append(&out, png_chunk("IDAT", zlib_compress(Bytes(size_t(60001) * 2000, 0))));
  return out;
}

}  // namespace

// What each shape costs at each chunking: pixels drawn within the allowance its image
// data pay for; the display's pages touched in proportion (3 bytes a pixel in the
// memory display); a picture the display refuses not decoded at all. Chunking 1 is
// left out for the 180 KB picture: a million writes of a byte each add nothing the
// 256-byte ones do not show.
TEST(PngHostile, GigapixelShapesCostWhatTheirDataPayFor) {
  struct Case {
    const char* what;
    Bytes data;
    bool refused;
    bool one_byte;     // also fed a byte at a time
    long resident_mb;  // the most the run may add to the resident set
  };
  // The 180 KB picture's data describe every pixel of a gigapixel, which earns it
  // more: what its bytes pay for, 3 bytes a pixel.
  const Case cases[] = {
      {"Adam7 1-bit gray, first pass only", first_pass_only(0), false, true, 300},
      {"Adam7 1-bit palette and tRNS, first pass only", first_pass_only(3), false, true, 300},
      {"1-bit alternating, every row", alternating_full(), false, false, 1024},
      {"8-bit zeros over the display's size", over_the_display(), true, true, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.what << ", " << c.data.size() << " bytes");
    for (size_t chunk : {size_t(1), size_t(256), size_t(0)}) {
      if (chunk == 1 && !c.one_byte) continue;
      SCOPED_TRACE("chunk " + std::to_string(chunk));
      const PngRun run = run_png(c.data, chunk, Pace::kPaused, false);
      if (c.refused) {
        // Stopped at the announcement: nothing inflated, nothing drawn, no warning
        // of the decoder's own (the display says the picture is too large).
        EXPECT_TRUE(run.too_large);
        EXPECT_EQ(run.state, TARVEL_PNG_FAILED);
        EXPECT_EQ(run.writes, 0);
        EXPECT_EQ(run.warnings, 0);
        EXPECT_LT(run.library_peak, size_t(1) << 20);
        continue;
      }
      EXPECT_FALSE(run.too_large);
      EXPECT_GT(run.writes, 0);
      EXPECT_LE(run.drawn, allowance_of(run));
      // The display's pages: 3 bytes a pixel drawn, and at most a (huge, 2 MB) page
      // of slack per write.
      EXPECT_LE(guint64(run.touched_kb) * 1024,
                run.drawn * 3 + guint64(run.writes) * (guint64(2) << 20));
      EXPECT_LT(run.rss_growth_kb, c.resident_mb * 1024);
      RecordProperty(std::string("drawn: ") + c.what + ", chunk " + std::to_string(chunk),
                     std::to_string(run.drawn));
    }
  }
}

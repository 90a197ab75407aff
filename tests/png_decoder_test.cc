// The PNG decoder against libpng's whole-file decode: a table of generated streams
// (every colour type and bit depth, with and without a transparent colour,
// interlaced or not, sizes down to one pixel and sizes whose Adam7 passes are
// empty) at several chunkings; how an interlaced picture fills in; damaged and
// cut-short streams; the chunks the reader is not given.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "png_support.h"

namespace {

// The first n calls of `calls`, or all of them.
std::vector<ImageCall> prefix(const std::vector<ImageCall>& calls, size_t n) {
  return std::vector<ImageCall>(calls.begin(),
                                calls.begin() + ptrdiff_t(std::min(n, calls.size())));
}

// ---- The table ----

struct Case {
  PngSpec spec;
  std::string name;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

std::vector<Case> table() {
  struct Kind {
    int colour;
    std::vector<int> depths;
    bool may_be_transparent;
    const char* name;
  };
  const Kind kinds[] = {
      {PNG_COLOR_TYPE_GRAY, {1, 2, 4, 8, 16}, true, "gray"},
      {PNG_COLOR_TYPE_RGB, {8, 16}, true, "rgb"},
      {PNG_COLOR_TYPE_PALETTE, {1, 2, 4, 8}, true, "palette"},
      {PNG_COLOR_TYPE_GRAY_ALPHA, {8, 16}, false, "grayalpha"},
      {PNG_COLOR_TYPE_RGB_ALPHA, {8, 16}, false, "rgba"},
  };
  // One pixel, one column, one row, sizes whose later Adam7 passes have no columns
  // or no rows, and an odd size with partial blocks at both edges.
  const std::pair<int, int> sizes[] = {{1, 1}, {1, 13}, {13, 1}, {3, 2}, {4, 5}, {37, 29}};
  std::vector<Case> cases;
  for (const Kind& k : kinds)
    for (int depth : k.depths)
      for (bool transparent : {false, true}) {
        if (transparent && !k.may_be_transparent) continue;
        for (bool interlaced : {false, true})
          for (auto [w, h] : sizes) {
            Case c;
            c.spec.colour = k.colour;
            c.spec.depth = depth;
            c.spec.transparent = transparent;
            c.spec.interlaced = interlaced;
            c.spec.width = w;
            c.spec.height = h;
            c.name = std::string(k.name) + std::to_string(depth) + (transparent ? "_trns" : "") +
                     (interlaced ? "_adam7_" : "_") + std::to_string(w) + "x" + std::to_string(h);
            cases.push_back(c);
          }
      }
  return cases;
}

class Table : public testing::TestWithParam<Case> {};

TEST_P(Table, SameCallsAndPictureAsWholeFileDecodeAtEveryChunking) {
  const Bytes data = make_png(GetParam().spec);
  ASSERT_FALSE(data.empty());
  const PngReference ref = reference_decode(data);
  ASSERT_TRUE(ref.ok) << ref.message;
  // Gray stays gray without alpha; everything else is RGB, or RGBA with alpha.
  const bool alpha = GetParam().spec.transparent || (GetParam().spec.colour & 4) != 0;
  const bool gray = (GetParam().spec.colour & 2) == 0;
  EXPECT_EQ(ref.channels, alpha ? 4 : gray ? 1 : 3);
  const std::string want = transcript(expected_calls(ref));
  const Bytes picture = compose(ref);
  for (Pace pace : {Pace::kPaused, Pace::kSteady})
    for (size_t chunk : {1, 7, 256, 0}) {
      const Feed feed{chunk, pace};
      SCOPED_TRACE(to_string(feed));
      const PngRun run = run_png(data, feed);
      EXPECT_EQ(transcript(run.calls), want);
      EXPECT_TRUE(run.picture == picture) << "picture differs from libpng's over the background";
      EXPECT_EQ(run.state, TARVEL_PNG_DONE);
      EXPECT_EQ(run.warnings, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Png, Table, testing::ValuesIn(table()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// ---- Pauses ----

// Input that keeps coming may be held back; once it pauses, everything that has
// arrived is shown, as much as one write of it shows.
TEST(PngPause, WhenTheInputPausesWhatHasArrivedIsShown) {
  for (bool interlaced : {false, true}) {
    SCOPED_TRACE(interlaced ? "interlaced" : "plain");
    PngSpec spec;
    spec.width = 200;
    spec.height = 150;
    spec.interlaced = interlaced;
    spec.level = 1;
    const Bytes data = make_png(spec);
    ASSERT_GT(data.size(), 40000u);
    for (size_t cut : {size_t(3000), size_t(20000), data.size() / 2, data.size() - 100}) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      const Bytes part(data.begin(), data.begin() + ptrdiff_t(cut));
      const std::string want = transcript(run_png(part, 0, Pace::kPaused, false).calls);
      RecordingImage image;
      TarvelByteSink* decoder = tarvel_png_new(image.get());
      feed_png(decoder, part, 256, Pace::kSteady);
      pause_png_input();
      EXPECT_EQ(image.transcript(), want);
      g_object_unref(decoder);
    }
  }
}

// ---- Adam7 ----

// From the first pass on no display row is left unwritten, and after each pass every
// row stands for the rows up to the next one known: rows 8 apart after the first two
// passes, 4 after the next two, then 2, then 1.
TEST(PngAdam7, EveryRowIsShownFromTheFirstPassOnAndBlocksShrinkPassByPass) {
  const std::pair<int, int> sizes[] = {{21, 19}, {3, 2}, {1, 9}, {9, 1}, {64, 64}};
  for (auto [w, h] : sizes) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    PngSpec spec;
    spec.width = w;
    spec.height = h;
    spec.interlaced = true;
    const Bytes data = make_png(spec);
    const PngRun run = run_png(data, 7);
    const std::vector<ImageCall> writes = writes_of(run.calls);
    ASSERT_FALSE(writes.empty());
    // A pass begins where the rows start over from the top.
    std::vector<size_t> pass_ends;
    for (size_t i = 1; i < writes.size(); ++i)
      if (writes[i].b <= writes[i - 1].b) pass_ends.push_back(i);
    pass_ends.push_back(writes.size());
    std::vector<int> heights;
    for (size_t end : pass_ends) {
      const std::vector<bool> covered = rows_covered(writes, end, h);
      EXPECT_EQ(std::count(covered.begin(), covered.end(), false), 0)
          << "rows unwritten after " << end << " writes";
      heights.push_back(writes[end - 1].c);
    }
    EXPECT_TRUE(std::is_sorted(heights.rbegin(), heights.rend())) << "blocks grew";
    if (h > 1) {
      EXPECT_EQ(heights.back(), 1);
    }
    EXPECT_EQ(writes.front().c, 8);
    // The rows themselves: each pixel stands for its block (the model's rows).
    EXPECT_EQ(transcript(run.calls), transcript(expected_calls(reference_decode(data))));
  }
}

// ---- Damage and streams cut short ----

size_t find_type(const Bytes& data, const std::string& type, int nth = 0) {
  for (const ChunkAt& c : png_chunks(data))
    if (c.type == type && nth-- == 0) return c.offset;
  return std::string::npos;
}

uint32_t length_at(const Bytes& data, size_t at) {
  return uint32_t(data[at]) << 24 | uint32_t(data[at + 1]) << 16 | uint32_t(data[at + 2]) << 8 |
         data[at + 3];
}

// Sets the chunk's CRC anew after its data were changed.
void fix_crc(Bytes* data, size_t at) {
  const uint32_t length = length_at(*data, at);
  Bytes chunk(data->begin() + ptrdiff_t(at) + 8, data->begin() + ptrdiff_t(at) + 8 + length);
  const Bytes fixed = png_chunk(
      std::string(data->begin() + ptrdiff_t(at) + 4, data->begin() + ptrdiff_t(at) + 8).c_str(),
      chunk);
  std::copy(fixed.begin(), fixed.end(), data->begin() + ptrdiff_t(at));
}

Bytes without_chunk(const Bytes& data, size_t at) {
  Bytes out = data;
  out.erase(out.begin() + ptrdiff_t(at), out.begin() + ptrdiff_t(at + length_at(data, at) + 12));
  return out;
}

Bytes with_chunk_at(const Bytes& data, size_t at, const Bytes& chunk) {
  Bytes out = data;
  out.insert(out.begin() + ptrdiff_t(at), chunk.begin(), chunk.end());
  return out;
}

struct Damage {
  const char* what;
  std::function<Bytes(const Bytes&)> damage;
  int warnings;   // the stream's warnings
  bool all_rows;  // every row comes (the damage is past the image data)
};

// The stream here: 40 x 30 RGB, image data in chunks of 200 bytes. Whatever the
// damage, the rows the bytes before it bring are shown and stay; what the decoder
// makes of the damaged data is libpng's business (zlib may decode some of it).
TEST(PngDamage, RowsSoFarStayWithOneWarningAndNoCrash) {
  PngSpec spec;
  spec.width = 40;
  spec.height = 30;
  spec.idat_size = 200;
  spec.level = 1;
  const Bytes clean = make_png(spec);
  ASSERT_GE(png_chunks(clean).size(), 6u);
  const PngReference ref = reference_decode(clean);
  const Bytes picture = compose(ref);

  const Damage cases[] = {
      {"CRC of the last image data chunk",
       [](const Bytes& d) {
         Bytes out = d;
         out[find_type(d, "IEND") - 1] ^= 0xFF;
         return out;
       },
       1, true},
      {"CRC of the third image data chunk",
       [](const Bytes& d) {
         Bytes out = d;
         out[find_type(d, "IDAT", 3) - 1] ^= 0xFF;
         return out;
       },
       1, false},
      {"bad zlib header",
       [](const Bytes& d) {
         Bytes out = d;
         const size_t at = find_type(d, "IDAT");
         out[at + 9] ^= 0x01;  // the header's check bits no longer hold
         fix_crc(&out, at);
         return out;
       },
       1, false},
      {"deflate data overwritten midway",
       [](const Bytes& d) {
         Bytes out = d;
         const size_t at = find_type(d, "IDAT", 2);
         std::fill(out.begin() + ptrdiff_t(at) + 8, out.begin() + ptrdiff_t(at) + 8 + 200,
                   uint8_t(0xFF));
         fix_crc(&out, at);
         return out;
       },
       1, false},
      {"an image data chunk missing",
       [](const Bytes& d) { return without_chunk(d, find_type(d, "IDAT", 3)); }, 1, false},
      {"image data ending early",
       [](const Bytes& d) {
         const size_t at = find_type(d, "IDAT", 3);
         Bytes out(d.begin(), d.begin() + ptrdiff_t(at));
         out.insert(out.end(), d.begin() + ptrdiff_t(find_type(d, "IEND")), d.end());
         return out;
       },
       1, false},
      {"an image data chunk after another chunk",
       [](const Bytes& d) {
         return with_chunk_at(d, find_type(d, "IDAT", 2), png_chunk("tEXt", {'a', 0, 'b'}));
       },
       1, false},
      {"no image data",
       [](const Bytes& d) {
         Bytes out(d.begin(), d.begin() + ptrdiff_t(find_type(d, "IDAT")));
         append(&out, png_chunk("IEND", {}));
         return out;
       },
       1, false},
      {"no end chunk", [](const Bytes& d) { return without_chunk(d, find_type(d, "IEND")); }, 0,
       true},
      {"garbage after the end chunk",
       [](const Bytes& d) {
         Bytes out = d;
         out.insert(out.end(), 5000, 0xAB);
         return out;
       },
       0, true},
      {"a text chunk with a bad CRC",
       [](const Bytes& d) {
         Bytes text = png_chunk("tEXt", {'k', 0, 'v'});
         text.back() ^= 0xFF;
         return with_chunk_at(d, find_type(d, "IDAT"), text);
       },
       0, true},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes data = c.damage(clean);
    const size_t damaged_at = size_t(
        std::mismatch(data.begin(), data.end(), clean.begin(), clean.end()).first - data.begin());
    const Bytes before(clean.begin(), clean.begin() + ptrdiff_t(damaged_at));
    const std::vector<ImageCall> so_far = run_png(before, 0).calls;
    for (const Feed& feed : kFeeds) {
      SCOPED_TRACE(to_string(feed));
      const PngRun run = run_png(data, feed);
      EXPECT_EQ(run.warnings, c.warnings);
      ASSERT_GE(run.calls.size(), so_far.size());
      EXPECT_EQ(transcript(prefix(run.calls, so_far.size())), transcript(so_far));
      const size_t rows = so_far.empty() ? 0 : so_far.size() - 1;
      if (c.all_rows) {
        EXPECT_EQ(transcript(run.calls), transcript(expected_calls(ref)));
      } else {
        EXPECT_LT(rows, size_t(ref.height));
      }
      // They stay on the picture.
      const size_t shown = rows * size_t(ref.width) * 3;
      if (shown == 0) continue;
      ASSERT_EQ(run.picture.size(), picture.size());
      EXPECT_TRUE(
          std::equal(picture.begin(), picture.begin() + ptrdiff_t(shown), run.picture.begin()))
          << "rows decoded were lost";
    }
  }
  // Damage in the data of the third chunk, found by its checksum at the chunk's
  // end: the rows of the first two chunks have come by then.
  EXPECT_GT(run_png(cases[1].damage(clean), 256).calls.size(), 2u);
}

// A stream broken off anywhere, then ended: no warning (a stream that just stops is
// no news), and the rows that came are exactly the first calls the whole stream
// makes, for an interlaced picture the passes so far.
TEST(PngCut, AnywhereShowsWhatArrivedWithoutAWarning) {
  PngSpec plain;
  plain.width = 23;
  plain.height = 17;
  plain.level = 1;
  PngSpec interlaced = plain;
  interlaced.interlaced = true;
  interlaced.colour = PNG_COLOR_TYPE_RGB_ALPHA;
  PngSpec palette = plain;
  palette.colour = PNG_COLOR_TYPE_PALETTE;
  palette.depth = 4;
  palette.transparent = true;
  palette.interlaced = true;
  for (const PngSpec& spec : {plain, interlaced, palette}) {
    const Bytes data = make_png(spec);
    const std::vector<ImageCall> model = expected_calls(reference_decode(data));
    size_t last_rows = 0;
    for (size_t cut = 0; cut <= data.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(data.size()));
      const Bytes part(data.begin(), data.begin() + ptrdiff_t(cut));
      // Writes of sizes that vary with the cut, each reaching the reader.
      const PngRun run = run_png(part, 1 + cut % 97);
      ASSERT_EQ(run.warnings, 0);
      ASSERT_EQ(run.state, cut == data.size() ? TARVEL_PNG_DONE : TARVEL_PNG_CUT_SHORT);
      ASSERT_EQ(transcript(run.calls), transcript(prefix(model, run.calls.size())));
      ASSERT_GE(run.calls.size(), last_rows) << "more data, fewer rows";
      last_rows = run.calls.size();
    }
    EXPECT_EQ(last_rows, model.size());
  }
}

// ---- The chunks the reader is not given ----

Bytes ancillary_heavy(const Bytes& clean) {
  Bytes out(clean.begin(), clean.begin() + ptrdiff_t(find_type(clean, "IDAT")));
  Bytes profile(3000);
  for (size_t i = 0; i < profile.size(); ++i) profile[i] = uint8_t(i * 7);
  Bytes big_text(100000, 'x');
  big_text[3] = 0;
  append(&out, png_chunk("zTXt", {'k', 0, 0, 1, 2, 3}));  // not a zlib stream
  append(&out, png_chunk("iTXt", big_text));
  append(&out, png_chunk("eXIf", {'M', 'M', 0, 42, 0, 0, 0, 8}));
  append(&out, png_chunk("acTL", {0, 0, 0, 2, 0, 0, 0, 0}));
  append(&out, png_chunk("fcTL", Bytes(26, 0)));
  append(&out, png_chunk("prVt", Bytes(2000, 1)));  // unknown, private
  const size_t end = find_type(clean, "IEND");
  out.insert(out.end(), clean.begin() + ptrdiff_t(find_type(clean, "IDAT")),
             clean.begin() + ptrdiff_t(end));
  append(&out, png_chunk("fcTL", Bytes(26, 0)));
  append(&out, png_chunk("fdAT", Bytes(500, 3)));
  append(&out, png_chunk("tEXt", {'a', 0, 'b'}));
  // Colour chunks count only before the image data (the colour tests' matter); here
  // they are damaged and too late.
  append(&out, png_chunk("iCCP", profile));  // not a profile at all
  append(&out, png_chunk("gAMA", {0, 0, 0, 1}));
  append(&out, png_chunk("sRGB", {9}));  // out of range
  out.insert(out.end(), clean.begin() + ptrdiff_t(end), clean.end());
  return out;
}

TEST(PngChunks, ChunksThePictureDoesNotNeedChangeNothingAndWarnNothing) {
  for (bool interlaced : {false, true}) {
    SCOPED_TRACE(interlaced ? "interlaced" : "plain");
    PngSpec spec;
    spec.width = 30;
    spec.height = 20;
    spec.colour = PNG_COLOR_TYPE_PALETTE;
    spec.transparent = true;
    spec.interlaced = interlaced;
    const Bytes clean = make_png(spec);
    const std::string want = transcript(expected_calls(reference_decode(clean)));
    const Bytes data = ancillary_heavy(clean);
    for (const Feed& feed : kLongFeeds) {
      SCOPED_TRACE(to_string(feed));
      const PngRun run = run_png(data, feed);
      EXPECT_EQ(transcript(run.calls), want);
      EXPECT_EQ(run.warnings, 0);
      EXPECT_EQ(run.state, TARVEL_PNG_DONE);
      EXPECT_LT(run.library_peak, size_t(256) << 10) << "the long chunks reached the library";
    }
  }
}

// The header chunk comes first: any chunk before it stops the decoder with one
// warning, as libpng stops at any chunk it knows there (it would let one it does not
// know pass).
TEST(PngChunks, AnyChunkBeforeTheHeaderStopsTheDecoder) {
  PngSpec spec;
  spec.width = 8;
  spec.height = 8;
  const Bytes clean = make_png(spec);
  for (const char* type : {"tEXt", "gAMA", "prVt", "IDAT", "IEND"}) {
    SCOPED_TRACE(type);
    const Bytes data = with_chunk_at(clean, 8, png_chunk(type, {'a', 0, 'b'}));
    for (const Feed& feed : kFeeds) {
      SCOPED_TRACE(to_string(feed));
      const PngRun run = run_png(data, feed);
      EXPECT_EQ(run.state, TARVEL_PNG_FAILED);
      EXPECT_EQ(run.warnings, 1);
      EXPECT_TRUE(run.calls.empty());
    }
  }
}

// Chunks the picture needs but too long to be valid, and critical chunks no reader
// knows, however long: libpng's whole-file verdict holds for the decoder too (its
// warnings at most one).
TEST(PngChunks, ChunksTooLongOrUnknownGetLibpngsVerdict) {
  PngSpec rgb;
  rgb.width = 12;
  rgb.height = 10;
  PngSpec palette = rgb;
  palette.colour = PNG_COLOR_TYPE_PALETTE;
  palette.depth = 8;
  const Bytes clean = make_png(rgb);
  const Bytes clean_palette = make_png(palette);
  const size_t idat = find_type(clean, "IDAT");
  auto replaced = [](const Bytes& d, const char* type, const Bytes& data) {
    const size_t at = find_type(d, type);
    return with_chunk_at(without_chunk(d, at), at, png_chunk(type, data));
  };
  const struct {
    const char* what;
    Bytes data;
  } cases[] = {
      {"unknown critical chunk", with_chunk_at(clean, idat, png_chunk("ABCD", {1, 2, 3}))},
      {"long unknown critical chunk", with_chunk_at(clean, idat, png_chunk("ABCD", Bytes(5000)))},
      {"long palette in an RGB picture",
       with_chunk_at(clean, idat, png_chunk("PLTE", Bytes(3000)))},
      {"long palette in a palette picture", replaced(clean_palette, "PLTE", Bytes(3000))},
      {"long header", replaced(clean, "IHDR", Bytes(2000))},
      {"long transparency", with_chunk_at(clean, idat, png_chunk("tRNS", Bytes(2000)))},
      {"long end chunk", replaced(clean, "IEND", Bytes(2000))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const PngReference ref = reference_decode(c.data);
    for (const Feed& feed : kFeeds) {
      SCOPED_TRACE(to_string(feed));
      const PngRun run = run_png(c.data, feed);
      if (ref.ok) {
        EXPECT_EQ(run.state, TARVEL_PNG_DONE);
        EXPECT_LE(run.warnings, 1);
        EXPECT_EQ(transcript(run.calls), transcript(expected_calls(ref)));
      } else {
        EXPECT_EQ(run.state, TARVEL_PNG_FAILED) << "libpng: " << ref.message;
        EXPECT_EQ(run.warnings, 1);
        EXPECT_TRUE(writes_of(run.calls).empty());
      }
    }
  }
}

}  // namespace

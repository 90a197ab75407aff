// PNG pictures shown as the orientation of their eXIf chunk says: the chunk before
// the image data, where the format puts it, turns the picture at every chunking,
// interlaced or not; blocks that are damaged, lying or missing, and chunks in other
// places, leave it as stored. The picture wanted is libpng's, composed over the
// background and turned as the tag's value means.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orientation_support.h"
#include "png_support.h"
#include "tarvelexif.h"

namespace {

// The stream with `chunks` put in just before its first IDAT and `after` just
// after its last one.
Bytes with_chunks(const Bytes& png, const Bytes& chunks, const Bytes& after = {}) {
  const std::vector<ChunkAt> at = png_chunks(png);
  size_t first = 0, last_end = 0;
  for (const ChunkAt& c : at)
    if (c.type == "IDAT") {
      if (first == 0) first = c.offset;
      last_end = c.offset + 12 + c.length;
    }
  Bytes out(png.begin(), png.begin() + ptrdiff_t(first));
  append(&out, chunks);
  out.insert(out.end(), png.begin() + ptrdiff_t(first), png.begin() + ptrdiff_t(last_end));
  append(&out, after);
  out.insert(out.end(), png.begin() + ptrdiff_t(last_end), png.end());
  return out;
}

Bytes exif_chunk(const Bytes& block) {
  return png_chunk("eXIf", block);
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) append(&out, p);
  return out;
}

Turned want_turned(const Bytes& file, int orientation) {
  const PngReference ref = reference_decode(file);
  if (!ref.ok) return Turned{};
  return turned(compose(ref), ref.width, ref.height, orientation);
}

std::vector<int> told(const PngRun& run) {
  std::vector<int> out;
  for (const ImageCall& c : run.calls) {
    if (c.kind == ImageCall::kSetOrientation) out.push_back(c.a);
    if (c.kind == ImageCall::kInitialize) break;  // told later would be too late
  }
  return out;
}

void expect_shown(const PngRun& run, const Turned& want, int orientation) {
  EXPECT_EQ(run.state, TARVEL_PNG_DONE);
  EXPECT_EQ(run.warnings, 0);
  EXPECT_EQ(told(run), orientation == 1 ? std::vector<int>{} : std::vector<int>{orientation});
  EXPECT_TRUE(run.picture == want.rgb) << "the picture shown is not the one wanted";
}

// Each orientation, in an RGB picture and an interlaced one with alpha (whose
// passes become columns for 5 to 8), the block in either byte order, with and
// without the "Exif\0\0" header, at every chunking.
TEST(PngOrientation, TheTagTurnsThePictureAtEveryChunking) {
  struct Kind {
    const char* name;
    PngSpec spec;
  } kinds[] = {
      {"rgb", {.width = 24, .height = 13, .colour = 2}},  // not square: a quarter turn shows
      {"rgba_adam7", {.width = 23, .height = 14, .colour = 6, .interlaced = true}},
  };
  for (const Kind& k : kinds) {
    const Bytes plain = make_png(k.spec);
    for (int orientation = 1; orientation <= 8; ++orientation) {
      const Bytes file = with_chunks(
          plain, exif_chunk(exif_block(orientation, orientation % 2 == 0, orientation % 3 != 0)));
      const Turned want = want_turned(file, orientation);
      ASSERT_FALSE(want.rgb.empty());
      for (const Feed& feed : kFeeds) {
        SCOPED_TRACE(testing::Message()
                     << k.name << ", orientation " << orientation << ", " << to_string(feed));
        expect_shown(run_png(file, feed), want, orientation);
      }
    }
  }
}

Bytes patched(Bytes data, size_t at, std::initializer_list<uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), data.begin() + ptrdiff_t(at));
  return data;
}

// The eXIf chunk in other places and of other shapes. A block that cannot be read,
// or one that comes after the first row has been shown, leaves the picture as
// stored, with no warning.
TEST(PngOrientation, OtherPlacesAndShapesOfTheExifChunk) {
  const Bytes plain = make_png({.width = 40, .height = 30, .colour = 2});
  const auto [block, cut_in_ifd, far_ifd, long_block] = exif_shapes(6);
  ASSERT_EQ(tarvel_exif_orientation(far_ifd.data(), far_ifd.size()), 6);  // read whole, it says 6
  const Bytes text = png_chunk("tEXt", Bytes(301, 'a'));

  struct Case {
    const char* name;
    Bytes file;
    int orientation;  // the picture turned as this says (1: as stored)
  } cases[] = {
      {"after_the_image_data", with_chunks(plain, {}, exif_chunk(block)), 1},
      {"empty_block", with_chunks(plain, exif_chunk({})), 1},
      {"block_cut_inside_its_ifd", with_chunks(plain, exif_chunk(cut_in_ifd)), 1},
      {"ifd_offset_outside_the_block",
       with_chunks(plain, exif_chunk(patched(block, 10, {0xFF, 0xFF, 0, 0}))), 1},
      {"entry_count_past_the_end", with_chunks(plain, exif_chunk(patched(block, 14, {0xFF, 0}))),
       1},
      {"value_out_of_range", with_chunks(plain, exif_chunk(exif_block(9, true))), 1},
      {"other_chunks_around", with_chunks(plain, joined({text, exif_chunk(block), text})), 6},
      {"second_chunk_not_read",
       with_chunks(plain, joined({exif_chunk(exif_block(8, true)), exif_chunk(block)})), 8},
      {"long_block", with_chunks(plain, exif_chunk(long_block)), 6},
      {"ifd_beyond_what_is_read", with_chunks(plain, exif_chunk(far_ifd)), 1},
  };
  for (const Case& c : cases) {
    const Turned want = want_turned(c.file, c.orientation);
    ASSERT_FALSE(want.rgb.empty()) << c.name;
    for (const Feed& feed : kFeeds) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << to_string(feed));
      expect_shown(run_png(c.file, feed), want, c.orientation);
    }
  }
}

// A stream that ends inside its eXIf chunk announces nothing and keeps nothing.
TEST(PngOrientation, AStreamEndingInsideTheChunkShowsNothing) {
  const Bytes file = with_chunks(make_png({.width = 40, .height = 30}),
                                 exif_chunk(Bytes(exif_block(6, true).size() + 5000, 0)));
  size_t cut = 0;
  for (const ChunkAt& c : png_chunks(file))
    if (c.type == "eXIf") cut = c.offset + 8 + 100;
  ASSERT_NE(cut, 0u);
  for (size_t chunk : {size_t(1), size_t(256), size_t(0)}) {
    SCOPED_TRACE(testing::Message() << "chunk " << chunk);
    const PngRun run = run_png(Bytes(file.begin(), file.begin() + ptrdiff_t(cut)), chunk);
    EXPECT_EQ(run.state, TARVEL_PNG_CUT_SHORT);
    for (const ImageCall& c : run.calls) EXPECT_NE(c.kind, ImageCall::kInitialize);
    EXPECT_EQ(run.warnings, 0);
  }
}

}  // namespace

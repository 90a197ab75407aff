// WebP pictures shown as their Exif orientation says: the EXIF chunk after the
// image data, as writers put it, turns the picture at every chunking; the image
// data wait for it, compressed, and a stream that ends first is shown unturned;
// blocks that are damaged, lying or missing, and chunks in other places, against
// the picture libwebp decodes turned as the tag's value means.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "orientation_support.h"
#include "tarvelexif.h"
#include "webp_support.h"

namespace {

const size_t kChunkings[] = {1, 7, 256, 0};

// The picture libwebp decodes from the stream, turned as `orientation` says.
Turned want_turned(const Bytes& file, int orientation) {
  RgbPicture stored;
  if (!reference_picture(file, &stored)) return Turned{};
  return turned(stored.rgb, stored.width, stored.height, orientation);
}

// Empty when the display shows `want` whole; else where it first differs.
std::string shown_differs(const Decoded& got, const Turned& want) {
  if (got.picture.width != want.width || got.picture.height != want.height)
    return "shown " + std::to_string(got.picture.width) + " x " +
           std::to_string(got.picture.height) + ", want " + std::to_string(want.width) + " x " +
           std::to_string(want.height);
  for (size_t i = 0; i < want.rgb.size(); ++i)
    if (got.picture.rgb[i] != want.rgb[i])
      return "pixel (" + std::to_string(i / 3 % size_t(want.width)) + ", " +
             std::to_string(i / 3 / size_t(want.width)) + ") differs";
  return "";
}

// Every row once, no warning, the orientation told before the announcement as
// `told` lists, and the picture `want`.
void expect_shown(const Decoded& got, const Turned& want, std::vector<int> told) {
  EXPECT_TRUE(got.warnings.empty()) << got.warnings.front();
  EXPECT_EQ(got.state, TARVEL_WEBP_DONE);
  EXPECT_TRUE(got.in_order);
  EXPECT_EQ(got.rows.size(), size_t(got.height));
  EXPECT_EQ(got.told, told);
  EXPECT_FALSE(got.told_late);
  EXPECT_EQ(shown_differs(got, want), "");
}

// Each orientation in a lossy, a lossless and a lossy picture with alpha (whose
// alpha chunk is held back with the image chunk), the Exif block in either byte
// order, with and without its "Exif\0\0" header, at every chunking.
TEST(WebpOrientation, TheTagTurnsThePictureAtEveryChunking) {
  struct Kind {
    const char* name;
    WebpSpec spec;
  } kinds[] = {
      {"lossy", webp_spec(24, 13, false)},  // not square: a quarter turn shows in the size
      {"lossless", webp_spec(24, 13, true)},
      {"lossy_alpha", webp_spec(23, 14, false, true)},
  };
  for (const Kind& k : kinds) {
    const Bytes plain = make_webp(k.spec);
    ASSERT_FALSE(plain.empty());
    for (int orientation = 1; orientation <= 8; ++orientation) {
      const Bytes file = with_exif_chunk(
          plain, exif_block(orientation, orientation % 2 == 0, orientation % 3 != 0));
      ASSERT_FALSE(file.empty());
      const Turned want = want_turned(file, orientation);
      for (size_t chunk : kChunkings) {
        SCOPED_TRACE(testing::Message()
                     << k.name << ", orientation " << orientation << ", chunk " << chunk);
        const Decoded got = decode_webp(file, chunk);
        // The decoder announces the stored size; the display turns it.
        EXPECT_EQ(got.width, k.spec.width);
        EXPECT_EQ(got.height, k.spec.height);
        expect_shown(got, want,
                     orientation == 1 ? std::vector<int>{} : std::vector<int>{orientation});
      }
    }
  }
}

// Until the EXIF chunk arrives nothing is decoded: the compressed image data are
// held, the library not even started. Its arrival shows the picture turned; the
// input ending before it shows the picture unturned, whole, with no warning.
TEST(WebpOrientation, ImageDataWaitForTheExifChunk) {
  for (bool lossless : {false, true}) {
    SCOPED_TRACE(lossless ? "lossless" : "lossy");
    const Bytes plain = make_webp(webp_spec(300, 200, lossless));
    const Bytes block = exif_block(6, true);
    const Bytes file = with_exif_chunk(plain, block);
    const size_t exif_at = file.size() - 8 - block.size() - block.size() % 2;
    ASSERT_EQ(std::string(file.begin() + long(exif_at), file.begin() + long(exif_at) + 4), "EXIF");

    for (bool arrives : {true, false}) {
      SCOPED_TRACE(arrives ? "the chunk arrives" : "the input ends before it");
      WebpRun run;
      run.feed(file, 0, exif_at + 8 + 10, 256);  // into the block
      run.pause();
      const Decoded held = run.result();
      EXPECT_FALSE(held.announced);
      EXPECT_TRUE(held.rows.empty());
      EXPECT_EQ(run.decoder()->decoder, nullptr);
      EXPECT_TRUE(run.decoder()->data_complete);
      // What is held is the image data as they came, nothing decoded.
      EXPECT_EQ(run.decoder()->length, run.decoder()->received);
      EXPECT_LT(run.decoder()->length, file.size());
      if (arrives) run.feed(file, exif_at + 8 + 10, file.size(), 256);
      run.close();
      expect_shown(run.result(), want_turned(file, arrives ? 6 : 1),
                   arrives ? std::vector<int>{6} : std::vector<int>{});
    }
  }
}

// Where the first image chunk (of the picture, or of an animation's first frame)
// ends, its padding included.
size_t image_end(const Bytes& file) {
  for (size_t at = 12; at + 8 <= file.size(); ++at)
    if (std::memcmp(&file[at], "VP8 ", 4) == 0 || std::memcmp(&file[at], "VP8L", 4) == 0) {
      const size_t size = size_t(file[at + 4]) | size_t(file[at + 5]) << 8 |
                          size_t(file[at + 6]) << 16 | size_t(file[at + 7]) << 24;
      return at + 8 + size + size % 2;
    }
  return file.size();
}

Bytes patched(Bytes data, size_t at, std::initializer_list<uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), data.begin() + ptrdiff_t(at));
  return data;
}

// The EXIF chunk in other places and of other shapes. A block that cannot be read
// leaves the picture as stored; where no Exif block is awaited (none announced, an
// animation), rows are drawn as the data arrive.
TEST(WebpOrientation, OtherPlacesAndShapesOfTheExifChunk) {
  const Bytes plain = make_webp(webp_spec(40, 30, false));
  const Chunk image = chunks_of(plain).at(0);
  const Chunk flags_exif = {"VP8X", vp8x_payload(TARVEL_WEBP_FLAG_EXIF, 40, 30)};
  const auto [block, cut_in_ifd, far_ifd, long_block] = exif_shapes(6);
  ASSERT_EQ(tarvel_exif_orientation(far_ifd.data(), far_ifd.size()), 6);  // read whole, it says 6
  // The EXIF chunk's declared length runs past the end of the stream.
  Bytes cut_short = riff({flags_exif, image, {"EXIF", block}});
  cut_short = patched(cut_short, cut_short.size() - block.size() - block.size() % 2 - 4, {0, 0x10});

  struct Case {
    const char* name;
    Bytes file;
    int orientation;  // the picture turned as this says (1: as stored)
    bool streams;     // rows are drawn before anything after the image data arrives
  } cases[] = {
      {"exif_before_the_image", riff({flags_exif, {"EXIF", block}, image}), 6, true},
      {"flag_without_exif_chunk", riff({flags_exif, image}), 1, false},
      {"exif_chunk_without_flag", riff({{"VP8X", vp8x_payload(0, 40, 30)}, image, {"EXIF", block}}),
       1, true},
      {"empty_exif_chunk", riff({flags_exif, image, {"EXIF", {}}}), 1, false},
      {"block_cut_inside_its_ifd", riff({flags_exif, image, {"EXIF", cut_in_ifd}}), 1, false},
      {"ifd_offset_outside_the_block",
       riff({flags_exif, image, {"EXIF", patched(block, 10, {0xFF, 0xFF, 0, 0})}}), 1, false},
      {"entry_count_past_the_end",
       riff({flags_exif, image, {"EXIF", patched(block, 14, {0xFF, 0x00})}}), 1, false},
      {"chunk_longer_than_the_stream", cut_short, 1, false},
      {"other_chunks_between",
       riff({flags_exif, image, {"XMP ", Bytes(301, '<')}, {"ABCD", Bytes(7, 1)}, {"EXIF", block}}),
       6, false},
      {"second_exif_chunk_not_read",
       riff({flags_exif, image, {"EXIF", exif_block(8, true)}, {"EXIF", block}}), 8, false},
      {"long_block", riff({flags_exif, image, {"EXIF", long_block}}), 6, false},
      {"ifd_beyond_what_is_read", riff({flags_exif, image, {"EXIF", far_ifd}}), 1, false},
      {"animation", with_exif_chunk(make_animation(24, 16, 2, false), block), 1, true},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.file.empty()) << c.name;
    const Turned want = want_turned(c.file, c.orientation);
    for (size_t chunk : kChunkings) {
      SCOPED_TRACE(testing::Message() << c.name << ", chunk " << chunk);
      expect_shown(decode_webp(c.file, chunk), want,
                   c.orientation == 1 ? std::vector<int>{} : std::vector<int>{c.orientation});
    }
    // Up to the end of the image data, and a pause: drawn already, or held.
    WebpRun run;
    run.feed(c.file, 0, image_end(c.file), 256);
    run.pause();
    EXPECT_EQ(!run.result().rows.empty(), c.streams) << c.name;
  }
}

}  // namespace

// The WebP decoder against libwebp's own decode of the whole file, at every
// chunking, over streams made here and the public conformance files; what arrives
// while a stream is cut short or damaged; the container's other chunks.
#include <gtest/gtest.h>

#include <lcms2.h>
#include <webp/decode.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tarvelwebp.h"
#include "webp_support.h"

namespace {

const size_t kChunkings[] = {1, 7, 256, 0};

// Every row of `got` that was written (above `below`) equals the reference's.
::testing::AssertionResult rows_match(const Decoded& got, const RgbPicture& want,
                                      int below = INT_MAX) {
  if (got.picture.width != want.width || got.picture.height != want.height)
    return ::testing::AssertionFailure()
           << "picture " << got.picture.width << " x " << got.picture.height << ", want "
           << want.width << " x " << want.height;
  const size_t stride = size_t(want.width) * 3;
  for (int y : got.rows)
    if (y < below && !std::equal(want.row(y), want.row(y) + stride, got.picture.row(y)))
      return ::testing::AssertionFailure() << "row " << y << " differs";
  return ::testing::AssertionSuccess();
}

// The picture is the reference's whole: every row written once, all equal.
void expect_whole_picture(const Decoded& got, const RgbPicture& want) {
  EXPECT_TRUE(got.announced);
  EXPECT_TRUE(got.warnings.empty()) << got.warnings.front();
  EXPECT_EQ(got.state, TARVEL_WEBP_DONE);
  EXPECT_TRUE(got.in_order);
  EXPECT_EQ(int(got.rows.size()), want.height);
  EXPECT_TRUE(rows_match(got, want));
}

// ---- Streams made here ----

// An sRGB profile (nothing to convert) of an odd length: lcms2's own, and a byte past
// its end, which readers of profiles pass over.
Bytes odd_srgb_profile() {
  cmsHPROFILE p = cmsCreate_sRGBProfile();
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(p, nullptr, &size);
  Bytes out(size + (size % 2 == 0 ? 1 : 0), 0);
  cmsSaveProfileToMem(p, out.data(), &size);
  cmsCloseProfile(p);
  return out;
}

// The extended format around a picture: colour profile first, metadata after the
// image, unknown chunks between, all of odd lengths (padded).
Bytes with_metadata(const Bytes& simple, int w, int h, bool alpha) {
  std::vector<Chunk> chunks = {
      {"VP8X", vp8x_payload(alpha ? 0x10 | 0x20 | 0x08 | 0x04 : 0x2C, w, h)},
      {"ICCP", odd_srgb_profile()},
      {"ABCD", Bytes(33, 0x07)}};
  for (const Chunk& c : chunks_of(simple))
    if (c.tag != "VP8X") chunks.push_back(c);
  chunks.push_back({"EXIF", Bytes(101, 0x4D)});
  chunks.push_back({"XMP ", Bytes(75, '<')});
  return riff(chunks);
}

// An animation of two frames whose first is a smaller picture placed inside the
// canvas, the rest of the canvas transparent.
Bytes offset_first_frame(bool lossless) {
  const Bytes first = make_webp(webp_spec(21, 13, lossless, true));
  const Bytes second = make_webp(webp_spec(40, 30, lossless));
  std::vector<Chunk> anim_payload = {{"ANIM", {0xFF, 0x00, 0x00, 0xFF, 0, 0}}};
  std::vector<Chunk> first_chunks, second_chunks;
  for (const Chunk& c : chunks_of(first))
    if (c.tag != "VP8X") first_chunks.push_back(c);
  for (const Chunk& c : chunks_of(second)) second_chunks.push_back(c);
  return riff({{"VP8X", vp8x_payload(0x02 | 0x10, 40, 30)},
               {"ANIM", {0xFF, 0x00, 0x00, 0xFF, 0, 0}},
               {"ANMF", anmf_payload(6, 10, 21, 13, first_chunks)},
               {"ANMF", anmf_payload(0, 0, 40, 30, second_chunks)}});
}

struct Fixture {
  const char* name;
  std::function<Bytes()> make;
  TarvelImageType type;
  bool in_place;  // the library keeps all the data, and reads them in place
};

std::vector<Fixture> fixtures() {
  constexpr TarvelImageType rgb = TARVEL_IMAGE_RGB, rgba = TARVEL_IMAGE_RGBA;
  auto made = [](WebpSpec s) { return [s] { return make_webp(s); }; };
  WebpSpec raw_alpha = webp_spec(40, 30, false, true);
  raw_alpha.alpha_compression = 0;
  WebpSpec partitions = webp_spec(96, 64, false);
  partitions.partitions = 3;
  WebpSpec photo = webp_spec(300, 200, false);
  photo.quality = 90;
  return {
      {"lossy", made(webp_spec(64, 48, false)), rgb, false},
      {"lossy_300x200", made(photo), rgb, false},
      {"lossy_alpha", made(webp_spec(37, 29, false, true)), rgba, true},
      {"lossy_raw_alpha", made(raw_alpha), rgba, true},
      {"lossy_partitions", made(partitions), rgb, true},
      {"lossless", made(webp_spec(50, 40, true)), rgba, true},
      {"lossless_alpha", made(webp_spec(33, 17, true, true)), rgba, true},
      {"lossy_1x1", made(webp_spec(1, 1, false)), rgb, false},
      {"lossless_1x1", made(webp_spec(1, 1, true)), rgba, true},
      {"lossy_1x57", made(webp_spec(1, 57, false)), rgb, false},
      {"lossless_1x57", made(webp_spec(1, 57, true, true)), rgba, true},
      {"lossy_61x1", made(webp_spec(61, 1, false)), rgb, false},
      {"lossless_61x1", made(webp_spec(61, 1, true)), rgba, true},
      {"extended_lossy_alpha_metadata",
       [] { return with_metadata(make_webp(webp_spec(45, 35, false, true)), 45, 35, true); }, rgba,
       true},
      {"extended_lossless_metadata",
       [] { return with_metadata(make_webp(webp_spec(45, 35, true)), 45, 35, false); }, rgba, true},
      {"simple_then_other_chunks_and_garbage",
       [] {
         std::vector<Chunk> c = chunks_of(make_webp(webp_spec(30, 20, false)));
         c.push_back({"ICMT", Bytes(13, 'x')});
         Bytes file = riff(c);
         const Bytes another = make_webp(webp_spec(8, 8, true));
         file.insert(file.end(), another.begin(), another.end());
         return file;
       },
       rgb, false},
      {"animation_lossy", [] { return make_animation(48, 36, 3, false); }, rgba, true},
      {"animation_lossless", [] { return make_animation(48, 36, 2, true); }, rgba, true},
      {"animation_offset_first_frame_lossy", [] { return offset_first_frame(false); }, rgba, true},
      {"animation_offset_first_frame_lossless", [] { return offset_first_frame(true); }, rgba,
       true},
  };
}

class WebpChunking : public testing::TestWithParam<Fixture> {};

// Every chunking shows the library's whole-file picture (of an animation, its first
// frame on the canvas), alpha composed over the background, every row once.
TEST_P(WebpChunking, SameAsTheLibrarysWholeFileDecode) {
  const Fixture& f = GetParam();
  const Bytes data = f.make();
  ASSERT_FALSE(data.empty());
  RgbPicture want;
  ASSERT_TRUE(reference_picture(data, &want));
  for (size_t chunk : kChunkings) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    const Decoded got = decode_webp(data, chunk);
    expect_whole_picture(got, want);
    EXPECT_EQ(got.type, f.type);
    EXPECT_EQ(got.in_place, f.in_place);
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, WebpChunking, testing::ValuesIn(fixtures()),
                         [](const testing::TestParamInfo<Fixture>& info) {
                           return std::string(info.param.name);
                         });

// ---- The public conformance files ----

std::vector<std::filesystem::path> corpus_files() {
  std::vector<std::filesystem::path> files;
  const std::filesystem::path dir = std::filesystem::path(TARVEL_CORPUS_DIR) / "webp";
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file() && e.path().extension() == ".webp") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

TEST(WebpCorpus, EveryFileAtEveryChunkingIsTheLibrarysPicture) {
  const auto files = corpus_files();
  if (files.empty()) GTEST_SKIP() << "no WebP corpus at " << TARVEL_CORPUS_DIR << "/webp";
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    std::ifstream in(path, std::ios::binary);
    const Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    RgbPicture want;
    ASSERT_TRUE(reference_picture(data, &want));
    for (size_t chunk : kChunkings) {
      SCOPED_TRACE("chunk " + std::to_string(chunk));
      expect_whole_picture(decode_webp(data, chunk), want);
    }
  }
}

// ---- While the data arrive ----

// Half the data, in the viewer's 256-byte writes: the rows the data reach are drawn
// as they arrive, at most a step of data being held back until the input pauses,
// and they are final; the pages of drawn rows are given back. The rest then
// completes the picture.
TEST(WebpDecoder, RowsAreDrawnAsTheirDataArrive) {
  for (bool lossless : {false, true}) {
    SCOPED_TRACE(lossless ? "lossless" : "lossy");
    WebpSpec s = webp_spec(800, 600, lossless);
    s.quality = 90;
    const Bytes data = make_webp(s);
    RgbPicture want;
    ASSERT_TRUE(reference_picture(data, &want));
    WebpRun run;
    run.feed(data, 0, data.size() / 2, 256);
    const Decoded streaming = run.result();
    EXPECT_GT(streaming.rows.size(), 0u);
    run.pause();
    const Decoded paused = run.result();
    EXPECT_GE(paused.rows.size(), streaming.rows.size());
    EXPECT_LT(int(paused.rows.size()), want.height);
    EXPECT_TRUE(paused.in_order);
    EXPECT_TRUE(rows_match(paused, want));
    EXPECT_GT(run.decoder()->released, 0u);
    EXPECT_LE(run.decoder()->released, paused.rows.size() * run.decoder()->stride);
    run.feed(data, data.size() / 2, data.size(), 256);
    run.close();
    expect_whole_picture(run.result(), want);
  }
}

// A stream cut short anywhere shows, at close, the rows its data reach, each as the
// whole stream has it, and says nothing: a broken-off download is no damage. The
// longer the piece, the more rows.
TEST(WebpDecoder, CutShortShowsWhatArrived) {
  const std::vector<Bytes> streams = {
      make_webp(webp_spec(160, 120, false)), make_webp(webp_spec(120, 90, true)),
      with_metadata(make_webp(webp_spec(90, 70, false, true)), 90, 70, true),
      offset_first_frame(false)};
  for (const Bytes& data : streams) {
    RgbPicture want;
    ASSERT_TRUE(reference_picture(data, &want));
    size_t last_rows = 0;
    const size_t step = std::max<size_t>(1, data.size() / 61);
    for (size_t cut = 0; cut <= data.size(); cut += step) {
      SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(data.size()));
      for (size_t chunk : {size_t(7), size_t(0)}) {
        const Decoded got = decode_webp(data, chunk, cut);
        EXPECT_TRUE(got.warnings.empty()) << got.warnings.front();
        EXPECT_EQ(got.state, TARVEL_WEBP_DONE);
        EXPECT_TRUE(got.in_order);
        if (got.announced) {
          EXPECT_TRUE(rows_match(got, want));
        }
        EXPECT_GE(got.rows.size(), last_rows);
        if (chunk == 0) last_rows = got.rows.size();
      }
    }
    EXPECT_EQ(int(decode_webp(data, 0).rows.size()), want.height);
  }
}

// ---- Damaged data ----

Bytes patched(Bytes data, size_t at, std::initializer_list<uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), data.begin() + ptrdiff_t(at));
  return data;
}

// Bytes changed anywhere in the image data: no crash (the sanitizer build checks
// every access), rows once each and in order, at most one warning.
TEST(WebpDecoder, CorruptBytesNeverCrashAndWarnAtMostOnce) {
  for (const Bytes& data :
       {make_webp(webp_spec(70, 50, false)), make_webp(webp_spec(70, 50, true, true)),
        make_webp(webp_spec(70, 50, false, true))}) {
    for (size_t at = 12; at < data.size(); at += std::max<size_t>(1, data.size() / 97)) {
      for (uint8_t value : {uint8_t(0x00), uint8_t(0xFF), uint8_t(data[at] ^ 0x55)}) {
        SCOPED_TRACE("byte " + std::to_string(at) + " = " + std::to_string(value));
        const Decoded got = decode_webp(patched(data, at, {value}), 7);
        EXPECT_LE(got.warnings.size(), 1u);
        EXPECT_TRUE(got.in_order);
        EXPECT_TRUE(got.state == TARVEL_WEBP_DONE || got.state == TARVEL_WEBP_FAILED);
      }
    }
  }
}

// Lossless data whose second half is garbage: rows are shown, those decoded from the
// intact half as they should be, then one warning, and nothing after it.
TEST(WebpDecoder, DamageKeepsTheRowsBeforeItWithOneWarning) {
  const Bytes data = make_webp(webp_spec(200, 150, true));
  RgbPicture want;
  ASSERT_TRUE(reference_picture(data, &want));
  const size_t at = data.size() / 2;
  const int intact_rows = int(decode_webp(data, 0, at).rows.size());
  ASSERT_GT(intact_rows, 0);
  Bytes damaged = data;
  for (size_t i = at; i < data.size(); ++i) damaged[i] = uint8_t(i * 131 + 17);
  for (size_t chunk : kChunkings) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    const Decoded got = decode_webp(damaged, chunk);
    ASSERT_EQ(got.warnings.size(), 1u);
    EXPECT_NE(got.warnings[0].find("WebP data damaged"), std::string::npos) << got.warnings[0];
    EXPECT_EQ(got.state, TARVEL_WEBP_FAILED);
    EXPECT_GT(got.rows.size(), 0u);
    EXPECT_LT(int(got.rows.size()), want.height);
    EXPECT_TRUE(rows_match(got, want, intact_rows));
  }
}

// A container that is not what it claims: one warning naming the fault, nothing shown.
TEST(WebpDecoder, DamagedContainerWarnsOnceAndShowsNothing) {
  const Bytes lossy = make_webp(webp_spec(20, 10, false));
  std::vector<Chunk> image = chunks_of(lossy);
  struct Case {
    const char* name;
    Bytes data;
    const char* warning;
  } cases[] = {
      {"not_webp", patched(lossy, 8, {'W', 'A', 'V', 'E'}), "not a WebP stream"},
      {"image_not_canvas_size", riff({{"VP8X", vp8x_payload(0, 21, 10)}, image[0]}),
       "not its canvas's size"},
      {"frame_not_its_size",
       riff({{"VP8X", vp8x_payload(0x02, 30, 10)}, {"ANMF", anmf_payload(0, 0, 22, 10, image)}}),
       "not the frame's size"},
      {"frame_without_extended_header", riff({{"ANMF", anmf_payload(0, 0, 20, 10, image)}}),
       "without the extended header"},
      {"frame_without_image",
       riff({{"VP8X", vp8x_payload(0x02, 30, 10)},
             {"ANMF", anmf_payload(0, 0, 20, 10, {{"ABCD", Bytes(4)}})},
             image[0]}),
       "without image data"},
      {"image_chunk_too_short", riff({{"VP8 ", Bytes(lossy.begin() + 20, lossy.begin() + 26)}}),
       "end before the picture"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t chunk : {size_t(1), size_t(0)}) {
      const Decoded got = decode_webp(c.data, chunk);
      ASSERT_EQ(got.warnings.size(), 1u);
      EXPECT_NE(got.warnings[0].find(c.warning), std::string::npos) << got.warnings[0];
      EXPECT_TRUE(got.rows.empty());
      EXPECT_EQ(got.state, TARVEL_WEBP_FAILED);
    }
  }
}

// ---- Destroy ----

// Destroy at every stage releases what the decoder holds exactly once (the
// sanitizer build reports a leak or a double release); the display is not touched.
TEST(WebpDecoder, DestroyAtEveryStage) {
  const Bytes lossy = make_webp(webp_spec(100, 80, false));
  const Bytes lossless = make_webp(webp_spec(100, 80, true));
  for (const Bytes* data : {&lossy, &lossless}) {
    for (size_t length : {size_t(5), size_t(30), data->size() / 2, data->size()}) {
      for (bool close : {false, true}) {
        WebpRun run;
        run.feed(*data, 0, length, 13);
        if (close) run.close();
      }
    }
  }
}

// Destroy given a null or a non-WebP object only warns, naming the failed check.
TEST(WebpDecoder, DestroyOfWrongObjectOnlyWarns) {
  std::vector<std::string> warnings;
  const guint handler = g_log_set_handler(
      nullptr, G_LOG_LEVEL_WARNING,
      [](const gchar*, GLogLevelFlags, const gchar* message, gpointer data) noexcept {
        static_cast<std::vector<std::string>*>(data)->emplace_back(message);
      },
      &warnings);
  GObject* other = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  tarvel_webp_destroy(nullptr);
  tarvel_webp_destroy(other);
  g_log_remove_handler(nullptr, handler);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].rfind("file tarvelwebp.cc: line ", 0), 0u) << warnings[0];
  EXPECT_NE(warnings[0].find("): \"object != NULL\""), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[1].find("): \"TARVEL_IS_WEBP (object)\""), std::string::npos) << warnings[1];
  EXPECT_EQ(other->ref_count, 1u);
  g_object_unref(other);
}

}  // namespace

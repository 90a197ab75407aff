// Colours as the picture says: tagged pictures of every kind against lcms2's own
// conversion of the same stored pixels; untagged and sRGB pictures untouched; damaged
// profiles; the screen's profile as the target; and the readers of the formats'
// colour descriptions (JPEG APP2 parts, PNG colour chunks, WebP ICCP) on their own.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <lcms2.h>
#include <stdio.h>  // jpeglib.h needs FILE and size_t first
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "colour_support.h"
#include "tarvelcolour.h"
#include "tarveljpegicc.h"
#include "tarvelpngcolour.h"
#include "tarvelwebpfile.h"

using namespace colour;

namespace {

constexpr int kW = kPhotoWidth, kH = kPhotoHeight;

std::string describe(const Difference& d) {
  return "mean " + std::to_string(d.mean) + " p99 " + std::to_string(d.p99) + " max " +
         std::to_string(d.max);
}

}  // namespace

// Each tagged picture is shown as lcms2 converts it, within a colour difference no
// eye tells apart; the same picture shown as stored is far from it (what this fixes).
TEST(Colour, TaggedPicturesAreShownAsLcms2ConvertsThem) {
  ASSERT_FALSE(cmyk_print().empty()) << "ghostscript's CMYK profile (libgs-common) is missing";
  for (const Case& c : tagged_cases()) {
    SCOPED_TRACE(c.name);
    const Bytes want = reference_for(c);
    const Decoded ours = decode(c.stream);
    ASSERT_TRUE(ours.announced);
    EXPECT_TRUE(ours.converted);
    EXPECT_TRUE(ours.warnings.empty()) << ours.warnings.front();
    const Difference after = delta_e(ours.rgb, want);
    EXPECT_LE(after.mean, 1.0) << describe(after);
    EXPECT_LE(after.p99, 3.0) << describe(after);
    const Difference before = delta_e(decode(c.stream, false).rgb, want);
    EXPECT_GT(before.mean, 1.0) << "the fixture shows nothing: " << describe(before);
  }
}

// Rows are converted as they come: the picture is the same at every chunking, and the
// vector kernels give the portable ones' bytes.
TEST(Colour, SameBytesAtEveryChunkingAndWithThePortableKernels) {
  for (const Case& c : tagged_cases()) {
    if (c.name != "jpeg_display_p3_in_parts" && c.name != "png_iccp_rgba_adobe" &&
        c.name != "webp_iccp_p3" && c.name != "jpeg_cmyk_adobe_inverted")
      continue;
    SCOPED_TRACE(c.name);
    const Decoded whole = decode(c.stream);
    for (size_t chunk : {size_t(1), size_t(7), size_t(500)})
      EXPECT_EQ(decode(c.stream, true, chunk).rgb, whole.rgb) << "chunk " << chunk;
    tarvel_colour_use_fast_kernels(FALSE);
    const Decoded portable = decode(c.stream);
    tarvel_colour_use_fast_kernels(TRUE);
    EXPECT_EQ(portable.rgb, whole.rgb);
  }
  // Widths around the vector kernel's rounds of eight (and the dozen it leaves).
  for (int w : {1, 7, 8, 11, 12, 19, 20, 64, 67}) {
    SCOPED_TRACE("width " + std::to_string(w));
    for (int channels : {3, 4}) {
      const Bytes rgb = photo(w, 5, 3);
      const Stream s = webp(channels == 4 ? with_alpha(rgb) : rgb, w, 5, channels, display_p3());
      tarvel_colour_use_fast_kernels(FALSE);
      const Decoded portable = decode(s);
      tarvel_colour_use_fast_kernels(TRUE);
      EXPECT_EQ(decode(s).rgb, portable.rgb);
      EXPECT_TRUE(portable.converted);
    }
  }
}

// Untagged pictures and pictures tagged sRGB, however the tag is written, are shown
// exactly as untagged ones, and no conversion is made for them.
TEST(Colour, UntaggedAndSrgbPicturesAreUntouched) {
  const Bytes rgb = photo(kW, kH, 3), gray = photo(kW, kH, 1);
  const Bytes ghostscript_srgb = read_file("/usr/share/color/icc/ghostscript/srgb.icc");
  ASSERT_FALSE(ghostscript_srgb.empty());
  const double srgb_chrm[8] = {0.3127, 0.3290, 0.64, 0.33, 0.30, 0.60, 0.15, 0.06};
  struct Control {
    std::string name;
    Stream tagged, untagged;
  };
  const Stream plain_jpeg = jpeg(rgb, kW, kH, 3, {});
  const Stream plain_png = png(rgb, kW, kH, 3, 8, {});
  const std::vector<Control> controls = {
      {"jpeg_srgb_v4", jpeg(rgb, kW, kH, 3, srgb_v4()), plain_jpeg},
      {"jpeg_srgb_v2_table", jpeg(rgb, kW, kH, 3, srgb_v2_table()), plain_jpeg},
      {"jpeg_srgb_ghostscript", jpeg(rgb, kW, kH, 3, ghostscript_srgb), plain_jpeg},
      {"png_srgb_chunk", png(rgb, kW, kH, 3, 8, {{"sRGB", {0}}, {"gAMA", be32(100000)}}),
       plain_png},
      {"png_gama_chrm_of_srgb",
       png(rgb, kW, kH, 3, 8, {{"gAMA", be32(45455)}, {"cHRM", chrm_data(srgb_chrm)}}), plain_png},
      {"png_iccp_srgb", png(rgb, kW, kH, 3, 8, {{"iCCP", iccp_data(srgb_v2_table())}}), plain_png},
      {"webp_iccp_srgb", webp(rgb, kW, kH, 3, srgb_v4()), webp(rgb, kW, kH, 3, {})},
  };
  for (const Control& c : controls) {
    SCOPED_TRACE(c.name);
    const Decoded tagged = decode(c.tagged), untagged = decode(c.untagged);
    ASSERT_TRUE(tagged.announced);
    EXPECT_FALSE(tagged.converted);
    EXPECT_FALSE(untagged.converted);
    EXPECT_TRUE(tagged.warnings.empty());
    EXPECT_EQ(tagged.rgb, untagged.rgb);
  }
  // A gray profile with sRGB's curve is sRGB's gray.
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsToneCurve* curve =
      cmsDupToneCurve(static_cast<const cmsToneCurve*>(cmsReadTag(srgb, cmsSigRedTRCTag)));
  cmsCloseProfile(srgb);
  cmsHPROFILE sgray = cmsCreateGrayProfile(cmsD50_xyY(), curve);
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(sgray, nullptr, &size);
  Bytes sgray_icc(size);
  cmsSaveProfileToMem(sgray, sgray_icc.data(), &size);
  cmsCloseProfile(sgray);
  cmsFreeToneCurve(curve);
  const Decoded g = decode(jpeg(gray, kW, kH, 1, sgray_icc));
  EXPECT_FALSE(g.converted);
  EXPECT_EQ(g.rgb, decode(jpeg(gray, kW, kH, 1, {})).rgb);
}

// A profile that cannot be used: one warning, and the picture as untagged.
TEST(Colour, UnusableDescriptionsWarnOnceAndShowThePictureAsStored) {
  const Bytes rgb = photo(kW, kH, 3);
  Bytes truncated = display_p3();
  truncated.resize(truncated.size() / 2);
  Bytes garbage = display_p3();
  for (size_t i = 128; i < garbage.size(); ++i) garbage[i] = uint8_t(i * 13);
  Bytes cut_stream = iccp_data(display_p3());
  cut_stream.resize(cut_stream.size() - 8);
  // The first of two parts says there are three.
  Stream parts_disagree = jpeg(rgb, kW, kH, 3, display_p3(), false, 400);
  {
    const size_t at = size_t(std::search(parts_disagree.data.begin(), parts_disagree.data.end(),
                                         std::begin("ICC_PROFILE"), std::end("ICC_PROFILE") - 1) -
                             parts_disagree.data.begin());
    ASSERT_LT(at, parts_disagree.data.size());
    parts_disagree.data[at + 13] = uint8_t(parts_disagree.data[at + 13] + 1);  // one more part said
  }
  const double impossible[8] = {0.3127, 0.3290, 0.64, 0.33, 0.64, 0.33, 0.15, 0.06};
  const std::vector<std::pair<std::string, Stream>> cases = {
      {"jpeg_truncated_profile", jpeg(rgb, kW, kH, 3, truncated)},
      {"jpeg_garbage_tags", jpeg(rgb, kW, kH, 3, garbage)},
      {"jpeg_parts_disagree", parts_disagree},
      {"jpeg_gray_profile_on_colour", jpeg(rgb, kW, kH, 3, gray18())},
      {"png_iccp_cut_short", png(rgb, kW, kH, 3, 8, {{"iCCP", cut_stream}})},
      {"png_cmyk_profile_on_rgb", png(rgb, kW, kH, 3, 8, {{"iCCP", iccp_data(cmyk_print())}})},
      {"png_degenerate_chrm",
       png(rgb, kW, kH, 3, 8, {{"gAMA", be32(50000)}, {"cHRM", chrm_data(impossible)}})},
      {"webp_truncated_profile", webp(rgb, kW, kH, 3, truncated)},
  };
  for (const auto& [name, stream] : cases) {
    SCOPED_TRACE(name);
    const Decoded d = decode(stream);
    ASSERT_TRUE(d.announced);
    EXPECT_FALSE(d.converted);
    ASSERT_EQ(d.warnings.size(), 1u);
    EXPECT_NE(d.warnings[0].find("Colour profile not used"), std::string::npos) << d.warnings[0];
    EXPECT_EQ(d.rgb, decode(stream, false).rgb);
  }
}

// A CMYK JPEG without a profile is shown as it always was: the naive formula.
TEST(Colour, CmykWithoutAProfileIsShownAsBefore) {
  const Bytes ink = photo(kW, kH, 4);
  for (bool adobe : {false, true}) {
    const Stream s = jpeg(ink, kW, kH, 4, {}, adobe);
    const Bytes decoded = decoded_ink(s.data, adobe);
    Bytes want(decoded.size() / 4 * 3);
    tarvel_image_cmyk_to_rgb(decoded.data(), want.data(), int(decoded.size() / 4), FALSE);
    const Decoded d = decode(s);
    EXPECT_FALSE(d.converted);
    EXPECT_EQ(d.rgb, want);
  }
}

// With the screen's profile as the target, tagged pictures go into it; untagged ones
// stay as they are.
TEST(Colour, TheScreensProfileIsTheTarget) {
  const Bytes rgb = photo(kW, kH, 3);
  const Stream tagged = png(rgb, kW, kH, 3, 8, {{"iCCP", iccp_data(display_p3())}});
  const Decoded in_srgb = decode(tagged);
  ASSERT_TRUE(tarvel_colour_set_target(adobe_rgb().data(), adobe_rgb().size()));
  const Decoded ours = decode(tagged);
  const Decoded untagged = decode(png(rgb, kW, kH, 3, 8, {}));
  const Decoded gray = decode(jpeg(photo(kW, kH, 1), kW, kH, 1, gray18()));
  tarvel_colour_set_target(nullptr, 0);
  const Difference d =
      delta_e(ours.rgb, lcms_reference(rgb, 3, false, display_p3(), adobe_rgb()), adobe_rgb());
  EXPECT_LE(d.mean, 1.0) << describe(d);
  EXPECT_LE(d.p99, 3.0) << describe(d);
  EXPECT_FALSE(untagged.converted);
  EXPECT_EQ(untagged.rgb, rgb);
  EXPECT_TRUE(gray.converted);
  // A screen described by a CMYK profile cannot be converted into: refused, sRGB stays.
  EXPECT_FALSE(tarvel_colour_set_target(cmyk_print().data(), cmyk_print().size()));
  EXPECT_EQ(decode(tagged).rgb, in_srgb.rgb);
  EXPECT_NE(ours.rgb, in_srgb.rgb);
}

// ---- The readers of the formats' descriptions ----

namespace {

Bytes part(int number, int of, const Bytes& data) {
  Bytes out = {'I',        'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, uint8_t(number),
               uint8_t(of)};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace

TEST(JpegIcc, PartsJoinInNumberOrderAndInconsistentOnesAreDamaged) {
  const Bytes a = {1, 2, 3}, b = {4, 5}, c = {6};
  const Bytes other = {'F', 'P', 'X', 'R', 0, 1, 2};  // another APP2 segment
  struct Row {
    const char* name;
    std::vector<Bytes> segments;
    TarvelJpegIcc want;
    Bytes profile;
  };
  const std::vector<Row> rows = {
      {"none", {other}, TARVEL_JPEG_ICC_NONE, {}},
      {"one part", {part(1, 1, a)}, TARVEL_JPEG_ICC_PROFILE, a},
      {"out of order, among others",
       {part(3, 3, c), other, part(1, 3, a), part(2, 3, b)},
       TARVEL_JPEG_ICC_PROFILE,
       {1, 2, 3, 4, 5, 6}},
      {"one missing", {part(1, 3, a), part(3, 3, c)}, TARVEL_JPEG_ICC_DAMAGED, {}},
      {"one twice", {part(1, 2, a), part(1, 2, a), part(2, 2, b)}, TARVEL_JPEG_ICC_DAMAGED, {}},
      {"counts differ", {part(1, 2, a), part(2, 3, b)}, TARVEL_JPEG_ICC_DAMAGED, {}},
      {"numbered from 0", {part(0, 1, a)}, TARVEL_JPEG_ICC_DAMAGED, {}},
      {"beyond the count", {part(2, 1, a)}, TARVEL_JPEG_ICC_DAMAGED, {}},
      {"parts of nothing", {part(1, 1, {})}, TARVEL_JPEG_ICC_DAMAGED, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<const guchar*> data;
    std::vector<gsize> sizes;
    for (const Bytes& s : row.segments) {
      data.push_back(s.data());
      sizes.push_back(s.size());
    }
    guchar* profile = nullptr;
    gsize size = 0;
    EXPECT_EQ(tarvel_jpeg_icc_join(data.data(), sizes.data(), int(data.size()), &profile, &size),
              row.want);
    EXPECT_EQ(Bytes(profile, profile + size), row.profile);
    g_free(profile);
  }
}

namespace {

struct PngRow {
  const char* name;
  std::vector<PngChunk> chunks;
  TarvelPngColourResult want;
  bool icc = false, srgb = false;
  double gamma = 0;
  bool chromaticities = false;
};

// Feeds the chunks as the decoder's gate does: each chunk's data and CRC, in pieces.
TarvelPngColourResult run_png_colour(const std::vector<PngChunk>& chunks, TarvelImageColour* out,
                                     TarvelPngColour* c, size_t piece = 3) {
  tarvel_png_colour_init(c);
  for (const PngChunk& chunk : chunks) {
    Bytes body(chunk.type.begin(), chunk.type.end());
    body.insert(body.end(), chunk.data.begin(), chunk.data.end());
    const Bytes crc = be32(uint32_t(crc32(0, body.data(), uInt(body.size()))));
    Bytes bytes = chunk.data;
    bytes.insert(bytes.end(), crc.begin(), crc.end());
    const guint32 type = guint32(chunk.type[0]) << 24 | guint32(chunk.type[1]) << 16 |
                         guint32(chunk.type[2]) << 8 | guint32(chunk.type[3]);
    if (!tarvel_png_colour_begin(c, type, guint32(chunk.data.size()))) continue;
    for (size_t at = 0; at < bytes.size(); at += piece)
      tarvel_png_colour_gather(c, bytes.data() + at, std::min(piece, bytes.size() - at));
  }
  return tarvel_png_colour_resolve(c, out);
}

}  // namespace

TEST(PngColour, ChunksTakenInTheFormatsOrderOfPrecedence) {
  const double adobe[8] = {0.3127, 0.3290, 0.64, 0.33, 0.21, 0.71, 0.15, 0.06};
  const double srgb[8] = {0.3127, 0.3290, 0.64, 0.33, 0.30, 0.60, 0.15, 0.06};
  const Bytes iccp = iccp_data(display_p3());
  std::vector<PngRow> rows = {
      {"nothing", {}, TARVEL_PNG_COLOUR_NONE},
      {"iCCP over sRGB and gAMA",
       {{"gAMA", be32(100000)}, {"sRGB", {0}}, {"iCCP", iccp}},
       TARVEL_PNG_COLOUR_SAID,
       true},
      {"sRGB over gAMA and cHRM",
       {{"gAMA", be32(100000)}, {"cHRM", chrm_data(adobe)}, {"sRGB", {1}}},
       TARVEL_PNG_COLOUR_SAID,
       false,
       true},
      {"gAMA alone", {{"gAMA", be32(100000)}}, TARVEL_PNG_COLOUR_SAID, false, false, 1.0},
      {"gAMA and cHRM",
       {{"cHRM", chrm_data(adobe)}, {"gAMA", be32(45455)}},
       TARVEL_PNG_COLOUR_SAID,
       false,
       false,
       0.45455,
       true},
      {"gAMA 1/2.2 alone is sRGB", {{"gAMA", be32(45455)}}, TARVEL_PNG_COLOUR_SAID, false, true},
      {"gAMA 1/2.2 with sRGB's cHRM is sRGB",
       {{"gAMA", be32(45454)}, {"cHRM", chrm_data(srgb)}},
       TARVEL_PNG_COLOUR_SAID,
       false,
       true},
      {"cHRM alone", {{"cHRM", chrm_data(adobe)}}, TARVEL_PNG_COLOUR_SAID, false, false, 0, true},
      {"wrong lengths are damage",
       {{"gAMA", {0, 1, 0x86, 0xA0, 0}}, {"sRGB", {0, 0}}, {"cHRM", Bytes(31, 1)}},
       TARVEL_PNG_COLOUR_NONE},
      {"the first gAMA counts",
       {{"gAMA", be32(100000)}, {"gAMA", be32(45455)}},
       TARVEL_PNG_COLOUR_SAID,
       false,
       false,
       1.0},
  };
  for (const PngRow& row : rows) {
    SCOPED_TRACE(row.name);
    for (size_t piece : {size_t(1), size_t(3), size_t(1000)}) {
      TarvelPngColour c;
      TarvelImageColour out;
      EXPECT_EQ(run_png_colour(row.chunks, &out, &c, piece), row.want);
      EXPECT_EQ(out.icc != nullptr, row.icc);
      if (row.icc) {
        EXPECT_EQ(Bytes(out.icc, out.icc + out.icc_size), display_p3());
      }
      EXPECT_EQ(out.srgb, gboolean(row.srgb));
      EXPECT_DOUBLE_EQ(out.gamma, row.gamma);
      EXPECT_EQ(out.chromaticities, gboolean(row.chromaticities));
      tarvel_png_colour_clear(&c);
    }
  }
}

// A damaged CRC drops the chunk; a profile inflating past the bound is damaged; a
// declared length costs only the bytes that arrive.
TEST(PngColour, DamageAndBounds) {
  TarvelPngColour c;
  TarvelImageColour out;
  tarvel_png_colour_init(&c);
  const guint32 gama = 'g' << 24 | 'A' << 16 | 'M' << 8 | 'A';
  ASSERT_TRUE(tarvel_png_colour_begin(&c, gama, 4));
  const Bytes bad = {0, 1, 0x86, 0xA0, 1, 2, 3, 4};  // data, then a wrong CRC
  tarvel_png_colour_gather(&c, bad.data(), bad.size());
  EXPECT_EQ(tarvel_png_colour_resolve(&c, &out), TARVEL_PNG_COLOUR_NONE);
  tarvel_png_colour_clear(&c);

  const Bytes bomb(TARVEL_PNG_ICC_MAX + 1, 0);
  TarvelPngColour b;
  EXPECT_EQ(run_png_colour({{"iCCP", iccp_data(bomb)}}, &out, &b), TARVEL_PNG_COLOUR_DAMAGED);
  tarvel_png_colour_clear(&b);

  TarvelPngColour lying;
  tarvel_png_colour_init(&lying);
  const guint32 iccp = 'i' << 24 | 'C' << 16 | 'C' << 8 | 'P';
  ASSERT_TRUE(tarvel_png_colour_begin(&lying, iccp, guint32(TARVEL_PNG_ICC_MAX)));
  const Bytes few(100, 7);
  tarvel_png_colour_gather(&lying, few.data(), few.size());
  EXPECT_LE(lying.gathered->len, 100u);
  EXPECT_EQ(tarvel_png_colour_resolve(&lying, &out), TARVEL_PNG_COLOUR_NONE);
  tarvel_png_colour_clear(&lying);
}

// The WebP container's profile: picked out whole before the image data, in any pieces;
// one after the image data is not.
TEST(WebpIcc, ProfilePickedOutBeforeTheImageDataOnly) {
  const Bytes rgb = photo(20, 10, 3);
  const Bytes icc = display_p3();
  const Stream before = webp(rgb, 20, 10, 3, icc);
  for (size_t piece : {size_t(1), size_t(5), size_t(100000)}) {
    TarvelWebpFile f;
    tarvel_webp_file_init(&f);
    Bytes picked;
    bool image_seen = false;
    for (size_t at = 0; at < before.data.size();) {
      TarvelWebpPiece p;
      const guchar* bytes;
      gsize n;
      const gsize len = std::min(piece, before.data.size() - at);
      const gsize took = tarvel_webp_file_next(&f, before.data.data() + at, len, &p, &bytes, &n);
      if (p == TARVEL_WEBP_PIECE_PROFILE) {
        EXPECT_FALSE(image_seen);
        picked.insert(picked.end(), bytes, bytes + n);
      }
      image_seen = image_seen || p == TARVEL_WEBP_PIECE_IMAGE;
      if (p == TARVEL_WEBP_PIECE_END || p == TARVEL_WEBP_PIECE_DAMAGED) break;
      at += took;
    }
    EXPECT_EQ(picked, icc) << "piece " << piece;
    EXPECT_EQ(f.profile_length, icc.size());
  }
  // The same chunk after the image data is passed over.
  Stream after = webp(rgb, 20, 10, 3, {});
  Bytes chunk = {'I', 'C', 'C', 'P', uint8_t(icc.size()), uint8_t(icc.size() >> 8), 0, 0};
  chunk.insert(chunk.end(), icc.begin(), icc.end());
  after.data.insert(after.data.end(), chunk.begin(), chunk.end());
  const Decoded d = decode(after);
  EXPECT_FALSE(d.converted);
  EXPECT_EQ(d.rgb, rgb);
}

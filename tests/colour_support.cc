/*
 * Builds colour-managed test inputs and the answers they should decode to. lcms2 makes the ICC
 * profiles, photo makes deterministic pixels, and jpeg, png and webp wrap them with an embedded
 * profile (PNG and WebP files are assembled byte by byte). decode streams a file through the
 * project's front decoder into a memory image and returns what it showed. lcms_reference and
 * delta_e give the lcms2 conversion to compare against and the size of the difference.
 * tagged_cases pairs each stream with the profile that describes it, and reference_for picks how
 * that case's reference is computed.
 */
#include "colour_support.h"

#include <glib.h>
#include <jpeglib.h>
#include <lcms2.h>
#include <stdio.h>  // jpeglib.h needs FILE and size_t first
#include <stdio.h>
#include <webp/encode.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tarvelcolour.h"
#include "tarvelfront.h"
#include "tarvelmemoryimage.h"

namespace colour {

namespace {

// Used both as the memory image's background in decode and as the colour that lcms_reference
// composites alpha over, so transparent pixels agree on both sides.
constexpr int kBackground = 0xD6D6D6;

// Two-pass save: the first call only reports the size, the second fills the buffer. The profile is
// closed here, so callers hand over ownership.
Bytes save(cmsHPROFILE p) {
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(p, nullptr, &size);
  Bytes out(size);
  cmsSaveProfileToMem(p, out.data(), &size);
  cmsCloseProfile(p);
  return out;
}

// One curve serves all three channels. rgb_profile takes ownership of it and frees it after the
// profile is saved.
Bytes rgb_profile(const cmsCIExyY& white, const cmsCIExyYTRIPLE& primaries, cmsToneCurve* curve) {
  cmsToneCurve* curves[3] = {curve, curve, curve};
  Bytes out = save(cmsCreateRGBProfile(&white, &primaries, curves));
  cmsFreeToneCurve(curve);
  return out;
}

// The D65 white point in xyY, with luminance 1.
constexpr cmsCIExyY kD65 = {0.3127, 0.3290, 1.0};

// lcms2 parametric type 4 is Y = (aX + b)^g for X >= d and Y = cX below. Here g = 2.4, a =
// 1/1.055, b = 0.055/1.055, c = 1/12.92 and d = 0.04045, which is the sRGB curve.
cmsToneCurve* srgb_curve() {
  const cmsFloat64Number p[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  return cmsBuildParametricToneCurve(nullptr, 4, p);
}

// Empty bytes stand for sRGB. The caller closes the returned profile.
cmsHPROFILE open(const Bytes& icc) {
  return icc.empty() ? cmsCreate_sRGBProfile()
                     : cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size()));
}

void append(Bytes* to, const Bytes& b) {
  to->insert(to->end(), b.begin(), b.end());
}

// PNG chunk layout: big-endian data length, then the type, the data, and a CRC-32 over type and
// data but not the length. For example, an empty IEND gives 12 bytes.
Bytes png_chunk(const std::string& type, const Bytes& data) {
  Bytes out = be32(uint32_t(data.size()));
  Bytes body(type.begin(), type.end());
  append(&body, data);
  append(&out, body);
  append(&out, be32(uint32_t(crc32(0, body.data(), uInt(body.size())))));
  return out;
}

// Little-endian counterpart of be32, used for RIFF sizes and WebP fields.
Bytes le32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// The size field counts the payload without padding, and odd payloads get one zero pad byte. A
// 5-byte payload becomes 4 + 4 + 5 + 1 = 14 bytes.
Bytes riff_chunk(const std::string& tag, const Bytes& payload) {
  Bytes out(tag.begin(), tag.end());
  append(&out, le32(uint32_t(payload.size())));
  append(&out, payload);
  if (payload.size() % 2 != 0) out.push_back(0);
  return out;
}

// Collects each warning message into the vector passed as data. It is noexcept because GLib calls
// it from C.
void keep_warning(const gchar*, GLogLevelFlags, const gchar* message, gpointer data) noexcept {
  static_cast<std::vector<std::string>*>(data)->push_back(message);
}

}  // namespace

// The gamma 563/256 is about 2.199, the same value png_gama_chrm_adobe encodes as gAMA 45471.
Bytes adobe_rgb() {
  return rgb_profile(kD65, {{0.64, 0.33, 1}, {0.21, 0.71, 1}, {0.15, 0.06, 1}},
                     cmsBuildGamma(nullptr, 563.0 / 256.0));
}

// Display P3 primaries with D65 white and the sRGB tone curve.
Bytes display_p3() {
  return rgb_profile(kD65, {{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}}, srgb_curve());
}

// Unlike the other RGB profiles, this one uses a D50 white point and a plain 1.8 gamma.
Bytes prophoto() {
  return rgb_profile({0.3457, 0.3585, 1.0},
                     {{0.7347, 0.2653, 1}, {0.1596, 0.8404, 1}, {0.0366, 0.0001, 1}},
                     cmsBuildGamma(nullptr, 1.8));
}

// Type 4 again: gamma 1/0.45, and a linear segment of slope 1/4.5 below about 0.0812.
Bytes rec2020() {
  const cmsFloat64Number p[5] = {1 / 0.45, 1 / 1.09929682680944,
                                 0.09929682680944 / 1.09929682680944, 1 / 4.5, 0.081242858298635};
  return rgb_profile(kD65, {{0.708, 0.292, 1}, {0.170, 0.797, 1}, {0.131, 0.046, 1}},
                     cmsBuildParametricToneCurve(nullptr, 4, p));
}

// Gray profile with D50 white and gamma 1.8; here the curve is freed by the caller, not by
// rgb_profile.
Bytes gray18() {
  cmsToneCurve* curve = cmsBuildGamma(nullptr, 1.8);
  Bytes out = save(cmsCreateGrayProfile(cmsD50_xyY(), curve));
  cmsFreeToneCurve(curve);
  return out;
}

Bytes srgb_v4() {
  return save(cmsCreate_sRGBProfile());
}

// Samples the exact sRGB curve at 1024 points spanning 0 to 1 inclusive, so i = 0 gives 0 and i =
// 1023 gives 65535. The result is a table-based version 2.1 profile with sRGB's primaries.
Bytes srgb_v2_table() {
  cmsToneCurve* exact = srgb_curve();
  std::vector<cmsUInt16Number> table(1024);
  for (size_t i = 0; i < table.size(); ++i)
    table[i] =
        cmsUInt16Number(std::lround(cmsEvalToneCurveFloat(exact, float(i) / 1023.0f) * 65535.0f));
  cmsFreeToneCurve(exact);
  // The one tabulated curve is shared by all three channels, like rgb_profile's.
  cmsToneCurve* tabulated = cmsBuildTabulatedToneCurve16(nullptr, 1024, table.data());
  cmsToneCurve* curves[3] = {tabulated, tabulated, tabulated};
  const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}};
  cmsHPROFILE p = cmsCreateRGBProfile(&kD65, &primaries, curves);
  cmsSetProfileVersion(p, 2.1);
  cmsFreeToneCurve(tabulated);
  return save(p);
}

// A missing or unreadable file yields empty bytes. The `{}` iterator is the stream's end.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return in ? Bytes(std::istreambuf_iterator<char>(in), {}) : Bytes();
}

// Empty when this file is absent on the machine; tagged_cases then leaves out the CMYK cases.
Bytes cmyk_print() {
  return read_file("/usr/share/color/icc/ghostscript/default_cmyk.icc");
}

// Deterministic synthetic picture with 1, 3 or 4 channels, built row-major. The fixed seed makes
// every call return the same bytes, so encoders and references can each regenerate it.
Bytes photo(int width, int height, int channels) {
  Bytes out(size_t(width) * size_t(height) * size_t(channels));
  uint32_t seed = 12345;
  auto noise = [&seed] {
    seed = seed * 1103515245u + 12345u;
    // Takes bits 16 to 19 of the state, so the noise lies in -8..7.
    return int(seed >> 16 & 15) - 8;
  };
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = out.data() + (size_t(y) * size_t(width) + size_t(x)) * size_t(channels);
      // Hue across, lightness down; saturated corners; a dark band at the bottom.
      const double h = 6.0 * x / width, v = 1.0 - double(y) / height;
      const double f = h - std::floor(h);
      const double rgb6[6][3] = {{1, f, 0},     {1 - f, 1, 0}, {0, 1, f},
                                 {0, 1 - f, 1}, {f, 0, 1},     {1, 0, 1 - f}};
      // The row of rgb6 is the hue sector; f ramps one component within it.
      const double* c = rgb6[std::min(int(h), 5)];
      const double s = y < height / 4 ? 1.0 : 0.6;  // the top quarter fully saturated
      for (int k = 0; k < std::min(channels, 3); ++k) {
        // Blends from white toward the hue by s, then scales by v. With s = 0.6 and a component of
        // 0 this gives 0.4 * v.
        double value = (1 - s + s * c[k]) * v;
        if (y > height * 7 / 8) value *= 0.08;  // deep shadows
        // The top quarter gets no noise, so its saturated values stay exact.
        const int n = int(std::lround(value * 255)) + (y < height / 4 ? 0 : noise());
        p[k] = uint8_t(std::clamp(n, 0, 255));
      }
      // For gray, the RGB loop's value is overwritten with lightness plus noise plus a 16-step
      // horizontal ramp.
      if (channels == 1) p[0] = uint8_t(std::clamp(int(v * 255) + noise() + x % 16, 0, 255));
      // (x*7 + y*3) % 256 makes every value 0..255 appear in the fourth channel.
      if (channels == 4) p[3] = uint8_t((x * 7 + y * 3) % 256);  // ink or alpha: all values
    }
  return out;
}

// The profile is split into APP2 ICC_PROFILE markers of at most part bytes. Each marker carries a
// 1-based sequence number and the total count; for example, 3000 bytes with part 1000 gives
// markers 1/3, 2/3 and 3/3. An empty profile writes no marker. Markers go between
// jpeg_start_compress and the first scanline, as libjpeg requires.
Stream jpeg(const Bytes& pixels, int width, int height, int components, const Bytes& icc,
            bool adobe, size_t part) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = JDIMENSION(width);
  c.image_height = JDIMENSION(height);
  c.input_components = components;
  c.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
  jpeg_set_defaults(&c);
  // Quality 95, with TRUE forcing baseline-compatible quantisation tables.
  jpeg_set_quality(&c, 95, TRUE);
  // The Adobe marker is only set for CMYK. In that variant the ink is stored inverted (see the
  // loop below), and decoded_ink undoes this.
  if (components == 4) c.write_Adobe_marker = adobe;
  jpeg_start_compress(&c, TRUE);
  const size_t parts = (icc.size() + part - 1) / part;
  for (size_t i = 0; i < parts; ++i) {
    Bytes segment = {
        'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, uint8_t(i + 1), uint8_t(parts)};
    // The last segment takes whatever remains, so it may be shorter than part.
    const size_t from = i * part, n = std::min(part, icc.size() - from);
    segment.insert(segment.end(), icc.begin() + ptrdiff_t(from), icc.begin() + ptrdiff_t(from + n));
    jpeg_write_marker(&c, JPEG_APP0 + 2, segment.data(), unsigned(segment.size()));
  }
  Bytes row(size_t(width) * size_t(components));
  for (int y = 0; y < height; ++y) {
    std::memcpy(row.data(), pixels.data() + size_t(y) * row.size(), row.size());
    if (components == 4 && adobe)
      for (uint8_t& v : row) v = uint8_t(255 - v);
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // Copied out before freeing because jpeg_mem_dest's buffer belongs to the caller once
  // compression finishes.
  Stream s{TARVEL_KIND_JPEG, Bytes(buffer, buffer + size)};
  free(buffer);
  return s;
}

Bytes be32(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// cHRM holds eight values in the order white x,y then red, green and blue x,y, each times 100000
// as a big-endian integer; 0.3127 becomes 31270.
Bytes chrm_data(const double (&xy)[8]) {
  Bytes out;
  for (double v : xy) append(&out, be32(uint32_t(std::lround(v * 100000))));
  return out;
}

// iCCP payload: the profile name "ICC", its terminating zero, compression method 0, then the
// zlib-compressed profile. The buffer is sized by compressBound and then shrunk to the real
// output.
Bytes iccp_data(const Bytes& icc) {
  Bytes out = {'I', 'C', 'C', 0, 0};
  uLongf size = compressBound(uLong(icc.size()));
  Bytes z(size);
  compress2(z.data(), &size, icc.data(), uLong(icc.size()), 9);
  z.resize(size);
  append(&out, z);
  return out;
}

// Colour type 0 is gray, 2 is RGB and 6 is RGBA. The IHDR ends with compression, filter and
// interlace all 0. Extra chunks go between IHDR and IDAT in the order given, so png_iccp_over_gama
// has gAMA before iCCP.
Stream png(const Bytes& pixels, int width, int height, int channels, int depth,
           const std::vector<PngChunk>& chunks) {
  const int type = channels == 1 ? 0 : channels == 3 ? 2 : 6;
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr = be32(uint32_t(width));
  append(&ihdr, be32(uint32_t(height)));
  append(&ihdr, {uint8_t(depth), uint8_t(type), 0, 0, 0});
  append(&out, png_chunk("IHDR", ihdr));
  for (const PngChunk& c : chunks) append(&out, png_chunk(c.type, c.data));
  Bytes raw;
  const size_t stride = size_t(width) * size_t(channels);
  for (int y = 0; y < height; ++y) {
    // Filter byte 0 (none) at the start of each row.
    raw.push_back(0);
    for (size_t i = 0; i < stride; ++i) {
      const uint8_t v = pixels[size_t(y) * stride + i];
      raw.push_back(v);
      // Writing the byte twice gives v * 257; for example, 200 becomes 0xC8C8 = 51400.
      if (depth == 16) raw.push_back(v);  // v * 257: scales back to v exactly
    }
  }
  uLongf size = compressBound(uLong(raw.size()));
  Bytes z(size);
  compress2(z.data(), &size, raw.data(), uLong(raw.size()), 6);
  z.resize(size);
  append(&out, png_chunk("IDAT", z));
  append(&out, png_chunk("IEND", {}));
  return {TARVEL_KIND_PNG, out};
}

// Encodes losslessly with libwebp's simple API, then rewraps the result as an extended file. The
// VP8X flags are 0x10 for alpha and 0x20 for ICC, and the canvas size follows as width-1 and
// height-1 in 24-bit little-endian (160 gives 9F 00 00). An ICCP chunk, when present, sits between
// VP8X and the image data.
Stream webp(const Bytes& pixels, int width, int height, int channels, const Bytes& icc) {
  uint8_t* encoded = nullptr;
  const size_t size =
      channels == 4 ? WebPEncodeLosslessRGBA(pixels.data(), width, height, width * 4, &encoded)
                    : WebPEncodeLosslessRGB(pixels.data(), width, height, width * 3, &encoded);
  const Bytes simple(encoded, encoded + size);
  WebPFree(encoded);
  // The simple file is RIFF, size, WEBP, then its one image chunk.
  Bytes vp8x = le32((channels == 4 ? 0x10u : 0u) | (icc.empty() ? 0u : 0x20u));
  const Bytes w = le32(uint32_t(width - 1)), h = le32(uint32_t(height - 1));
  vp8x.insert(vp8x.end(), w.begin(), w.begin() + 3);
  vp8x.insert(vp8x.end(), h.begin(), h.begin() + 3);
  Bytes body = {'W', 'E', 'B', 'P'};
  append(&body, riff_chunk("VP8X", vp8x));
  if (!icc.empty()) append(&body, riff_chunk("ICCP", icc));
  // Skips the simple file's 12-byte RIFF header, keeping its image chunk.
  body.insert(body.end(), simple.begin() + 12, simple.end());
  Bytes out = {'R', 'I', 'F', 'F'};
  // The RIFF size counts everything after the size field, including "WEBP".
  append(&out, le32(uint32_t(body.size())));
  append(&out, body);
  return {TARVEL_KIND_WEBP, out};
}

// Feeds the stream in chunk-sized writes; chunk 0 means a single write, and 10000 bytes at chunk
// 4096 are written as 4096, 4096 and 1808. With colour false, set_colour is cleared so no
// conversion can be installed. Warnings in the default log domain are captured only while
// decoding.
Decoded decode(const Stream& s, bool colour, size_t chunk) {
  Decoded d;
  const guint handler = g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, keep_warning, &d.warnings);
  TarvelMemoryImage* m = tarvel_memory_image_new(0, 0, kBackground);
  if (!colour) m->image.set_colour = nullptr;
  TarvelByteSink* decoder = tarvel_front_new(s.kind, &m->image);
  const size_t step = chunk == 0 ? s.data.size() : chunk;
  for (size_t at = 0; at < s.data.size(); at += step)
    tarvel_bytesink_write(decoder, s.data.data() + at, gint(std::min(step, s.data.size() - at)));
  tarvel_bytesink_close(decoder);
  // Read after close, before the decoder is released.
  d.converted = m->image.colour != nullptr;
  g_object_unref(decoder);
  g_log_remove_handler(nullptr, handler);
  d.announced = m->announced;
  d.width = m->image.display_width;
  d.height = m->image.display_height;
  // rgb stays empty when no pixels were allocated. Otherwise the image is flattened first, and
  // display_width * display_height * 3 bytes are copied.
  if (m->pixels != nullptr) {
    tarvel_memory_image_flatten(m);
    d.rgb.assign(m->pixels, m->pixels + size_t(d.width) * size_t(d.height) * 3);
  }
  tarvel_memory_image_free(m);
  return d;
}

// Mismatched or empty inputs give infinite differences, so any threshold fails. Both inputs are
// converted to Lab through the given space (empty means sRGB) and compared per pixel with
// cmsDeltaE.
Difference delta_e(const Bytes& a, const Bytes& b, const Bytes& space) {
  Difference d;
  if (a.size() != b.size() || a.empty()) {
    d.mean = d.p99 = d.max = INFINITY;
    return d;
  }
  cmsHPROFILE rgb = open(space);
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
  cmsHTRANSFORM t = cmsCreateTransform(rgb, TYPE_RGB_8, lab, TYPE_Lab_DBL,
                                       INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOOPTIMIZE);
  const size_t n = a.size() / 3;
  std::vector<cmsCIELab> la(n), lb(n);
  cmsDoTransform(t, a.data(), la.data(), cmsUInt32Number(n));
  cmsDoTransform(t, b.data(), lb.data(), cmsUInt32Number(n));
  cmsDeleteTransform(t);
  cmsCloseProfile(lab);
  cmsCloseProfile(rgb);
  std::vector<double> e(n);
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += e[i] = cmsDeltaE(&la[i], &lb[i]);
  std::sort(e.begin(), e.end());
  d.mean = sum / double(n);
  // The 99th percentile comes from the sorted errors; with n = 1000 it is e[990], and with n = 1
  // it is e[0].
  d.p99 = e[std::min(n - 1, size_t(double(n) * 0.99))];
  d.max = e.back();
  return d;
}

// lcms2's expected result. CMYK uses the perceptual intent and everything else relative
// colorimetric. cmsFLAGS_NOOPTIMIZE keeps the general pipeline. RGBA carries alpha through the
// transform and is then composited. If no transform could be made, the output stays all zeros.
Bytes lcms_reference(const Bytes& stored, int channels, bool cmyk, const Bytes& icc,
                     const Bytes& target) {
  cmsHPROFILE in = open(icc);
  cmsHPROFILE out = open(target);
  const bool alpha = channels == 4 && !cmyk;
  const cmsUInt32Number in_format = channels == 1 ? TYPE_GRAY_8
                                    : cmyk        ? TYPE_CMYK_8
                                    : alpha       ? TYPE_RGBA_8
                                                  : TYPE_RGB_8;
  cmsHTRANSFORM t = cmsCreateTransform(in, in_format, out, alpha ? TYPE_RGBA_8 : TYPE_RGB_8,
                                       cmyk ? INTENT_PERCEPTUAL : INTENT_RELATIVE_COLORIMETRIC,
                                       cmsFLAGS_NOOPTIMIZE | (alpha ? cmsFLAGS_COPY_ALPHA : 0));
  const size_t n = stored.size() / size_t(channels);
  Bytes converted(n * (alpha ? 4 : 3));
  if (t != nullptr) cmsDoTransform(t, stored.data(), converted.data(), cmsUInt32Number(n));
  if (t != nullptr) cmsDeleteTransform(t);
  cmsCloseProfile(in);
  cmsCloseProfile(out);
  if (!alpha) return converted;
  Bytes rgb(n * 3);
  const unsigned bg[3] = {kBackground >> 16 & 0xFF, kBackground >> 8 & 0xFF, kBackground & 0xFF};
  for (size_t i = 0; i < n; ++i) {
    const unsigned a = converted[4 * i + 3];
    for (int k = 0; k < 3; ++k)
      rgb[3 * i + k] = uint8_t((converted[4 * i + k] * a + bg[k] * (255 - a) + 127) / 255);
  }
  return rgb;
}

constexpr int kW = kPhotoWidth, kH = kPhotoHeight;

namespace {

// What a colour-managed decode shows: the stored pixels, as our decoder reads them
// with conversion off (RGB; gray as its one channel; for CMYK the ink as libjpeg
// decodes it), through lcms2's general pipeline.
Bytes stored_pixels(const Case& c) {
  if (c.cmyk) return c.ink;
  const Decoded plain = decode(c.stream, false);
  // Gray decodes as RGB with equal channels, so the first channel of each pixel is kept.
  if (c.channels == 3) return plain.rgb;
  Bytes gray(plain.rgb.size() / 3);
  for (size_t i = 0; i < gray.size(); ++i) gray[i] = plain.rgb[3 * i];
  return gray;
}

}  // namespace

// Alpha follows the pixel index (i * 37 % 256). Encoding and reference_for both call this, so
// their alpha matches.
Bytes with_alpha(const Bytes& rgb) {
  Bytes out;
  for (size_t i = 0; i < rgb.size() / 3; ++i) {
    out.insert(out.end(), rgb.begin() + ptrdiff_t(3 * i), rgb.begin() + ptrdiff_t(3 * i + 3));
    out.push_back(uint8_t(i * 37 % 256));
  }
  return out;
}

// CMYK as libjpeg decodes the stream: the ink the reference converts.
Bytes decoded_ink(const Bytes& jpeg_bytes, bool adobe) {
  jpeg_decompress_struct d;
  jpeg_error_mgr err;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, jpeg_bytes.data(), jpeg_bytes.size());
  jpeg_read_header(&d, TRUE);
  d.out_color_space = JCS_CMYK;
  jpeg_start_decompress(&d);
  Bytes out(size_t(d.output_width) * d.output_height * 4);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = out.data() + size_t(d.output_scanline) * d.output_width * 4;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  if (adobe)
    for (uint8_t& v : out) v = uint8_t(255 - v);
  return out;
}

// Each case holds a name, the encoded stream, the profile that describes its pixels, the channel
// count and, for CMYK, the flag and decoded ink.
std::vector<Case> tagged_cases() {
  std::vector<Case> cases;
  const Bytes rgb = photo(kW, kH, 3), gray = photo(kW, kH, 1), ink = photo(kW, kH, 4);
  const Bytes rgba = with_alpha(rgb);
  cases.push_back({"jpeg_adobe_rgb", jpeg(rgb, kW, kH, 3, adobe_rgb()), adobe_rgb(), 3});
  // Parts of 1000 bytes: the profile joined across its numbered segments.
  cases.push_back({"jpeg_display_p3_in_parts", jpeg(rgb, kW, kH, 3, display_p3(), false, 100),
                   display_p3(), 3});
  cases.push_back({"jpeg_prophoto", jpeg(rgb, kW, kH, 3, prophoto()), prophoto(), 3});
  cases.push_back({"jpeg_rec2020", jpeg(rgb, kW, kH, 3, rec2020()), rec2020(), 3});
  cases.push_back({"jpeg_gray", jpeg(gray, kW, kH, 1, gray18()), gray18(), 1});
  const Bytes cmyk = cmyk_print();
  if (!cmyk.empty()) {
    for (bool adobe : {false, true}) {
      Case c{adobe ? "jpeg_cmyk_adobe_inverted" : "jpeg_cmyk_plain",
             jpeg(ink, kW, kH, 4, cmyk, adobe), cmyk, 4, true};
      // Set after construction because the ink comes from the finished stream.
      c.ink = decoded_ink(c.stream.data, adobe);
      cases.push_back(c);
    }
  }
  cases.push_back({"png_iccp_8bit_p3", png(rgb, kW, kH, 3, 8, {{"iCCP", iccp_data(display_p3())}}),
                   display_p3(), 3});
  cases.push_back({"png_iccp_16bit_prophoto",
                   png(rgb, kW, kH, 3, 16, {{"iCCP", iccp_data(prophoto())}}), prophoto(), 3});
  cases.push_back(
      {"png_iccp_gray", png(gray, kW, kH, 1, 8, {{"iCCP", iccp_data(gray18())}}), gray18(), 1});
  cases.push_back({"png_iccp_rgba_adobe",
                   png(rgba, kW, kH, 4, 8, {{"iCCP", iccp_data(adobe_rgb())}}), adobe_rgb(), 4});
  // iCCP wins over the gamma and chromaticities beside it.
  cases.push_back({"png_iccp_over_gama",
                   png(rgb, kW, kH, 3, 8, {{"gAMA", be32(100000)}, {"iCCP", iccp_data(rec2020())}}),
                   rec2020(), 3});
  // A gamma alone: sRGB's primaries, that gamma (1.0: linear light).
  {
    // Expected profile for gAMA 100000, that is gamma 1.0: sRGB primaries and white with a linear
    // curve, saved with the same two-pass pattern as save.
    cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
    cmsToneCurve* curves[3] = {linear, linear, linear};
    const cmsCIExyY d65 = {0.3127, 0.3290, 1};
    const cmsCIExyYTRIPLE srgb_primaries = {{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}};
    cmsHPROFILE p = cmsCreateRGBProfile(&d65, &srgb_primaries, curves);
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(p, nullptr, &size);
    Bytes icc(size);
    cmsSaveProfileToMem(p, icc.data(), &size);
    cmsCloseProfile(p);
    cmsFreeToneCurve(linear);
    cases.push_back({"png_gama_linear", png(rgb, kW, kH, 3, 8, {{"gAMA", be32(100000)}}), icc, 3});
  }
  // A gray picture's gamma: a gray profile of it.
  {
    // Gray counterpart: D50 white like gray18, with a linear curve.
    cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
    cmsHPROFILE p = cmsCreateGrayProfile(cmsD50_xyY(), linear);
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(p, nullptr, &size);
    Bytes icc(size);
    cmsSaveProfileToMem(p, icc.data(), &size);
    cmsCloseProfile(p);
    cmsFreeToneCurve(linear);
    cases.push_back(
        {"png_gray_gama_linear", png(gray, kW, kH, 1, 8, {{"gAMA", be32(100000)}}), icc, 1});
  }
  // A gamma with the chromaticities: Adobe RGB described by PNG's chunks.
  {
    // In cHRM order these are adobe_rgb's white point and primaries. 45471 is 100000 × 256/563
    // rounded, the inverse of adobe_rgb's gamma.
    const double adobe_chrm[8] = {0.3127, 0.3290, 0.64, 0.33, 0.21, 0.71, 0.15, 0.06};
    cases.push_back(
        {"png_gama_chrm_adobe",
         png(rgb, kW, kH, 3, 8, {{"gAMA", be32(45471)}, {"cHRM", chrm_data(adobe_chrm)}}),
         adobe_rgb(), 3});
  }
  cases.push_back({"webp_iccp_p3", webp(rgb, kW, kH, 3, display_p3()), display_p3(), 3});
  cases.push_back({"webp_iccp_rgba_rec2020", webp(rgba, kW, kH, 4, rec2020()), rec2020(), 4});
  return cases;
}

// Picks the pixels to convert for each case. For RGBA the encoded pixels are rebuilt instead of
// decoded, since both encoders keep them exactly. CMYK, RGB and gray go through stored_pixels.
Bytes reference_for(const Case& c, const Bytes& target) {
  if (c.channels == 4 && !c.cmyk) {
    // RGBA: the stored pixels are what was encoded (lossless), alpha and all.
    const Bytes rgba = with_alpha(photo(kW, kH, 3));
    return lcms_reference(rgba, 4, false, c.icc, target);
  }
  return lcms_reference(stored_pixels(c), c.channels, c.cmyk, c.icc, target);
}

}  // namespace colour

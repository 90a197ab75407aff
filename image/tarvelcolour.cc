// The colour conversion of the image display (see tarvelcolour.h).
#include "tarvelcolour.h"

#include <lcms2.h>
#include <lcms2_plugin.h>

#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "tarvelrefptr.h"

namespace {

using Profile = tarvel::Owned<void, cmsCloseProfile>;
using Transform = tarvel::Owned<void, cmsDeleteTransform>;
using Curve = tarvel::Owned<cmsToneCurve, cmsFreeToneCurve>;

// ---- lcms2, on a budget ----

// All lcms2 holds at once. A profile is input like any other: a few hundred bytes may
// declare tables of gigabytes (a lookup table's grid is its own size to the power of
// its inputs), which the library would allocate before finding the data short. The
// largest profiles in use take a few megabytes, their 8-bit transforms less.
constexpr gsize kLibraryMemoryMax = gsize(128) << 20;
constexpr gsize kBlockHead = 16;  // each block carries its size in front; keeps alignment
gsize library_bytes = 0;          // one thread: the window's, or the headless tool's

void* lib_malloc(cmsContext, cmsUInt32Number size) {
  if (size > kLibraryMemoryMax - library_bytes) return nullptr;
  auto* block = static_cast<guchar*>(g_try_malloc(size + kBlockHead));
  if (block == nullptr) return nullptr;
  const gsize n = size;
  std::memcpy(block, &n, sizeof n);
  library_bytes += n;
  return block + kBlockHead;
}

void lib_free(cmsContext, void* pointer) {
  if (pointer == nullptr) return;
  guchar* block = static_cast<guchar*>(pointer) - kBlockHead;
  gsize n;
  std::memcpy(&n, block, sizeof n);
  library_bytes -= n;
  g_free(block);
}

void* lib_realloc(cmsContext context, void* pointer, cmsUInt32Number size) {
  if (pointer == nullptr) return lib_malloc(context, size);
  gsize old;
  std::memcpy(&old, static_cast<guchar*>(pointer) - kBlockHead, sizeof old);
  void* fresh = lib_malloc(context, size);
  if (fresh == nullptr) return nullptr;
  std::memcpy(fresh, pointer, MIN(old, gsize(size)));
  lib_free(context, pointer);
  return fresh;
}

// The library's own messages are not shown: a picture gets one warning of ours.
void quiet(cmsContext, cmsUInt32Number, const char*) {}

cmsContext context() {
  static cmsContext made = [] {
    static cmsPluginMemHandler memory = {
        {cmsPluginMagicNumber, LCMS_VERSION, cmsPluginMemHandlerSig, nullptr},
        lib_malloc,
        lib_free,
        lib_realloc,
        nullptr,
        nullptr,
        nullptr};
    cmsContext c = cmsCreateContext(&memory, nullptr);
    cmsSetLogErrorHandlerTHR(c, quiet);
    return c;
  }();
  return made;
}

// ---- sRGB, whatever its bytes ----

// A curve evaluated at the 256 values of an 8-bit sample.
bool curve_matches(const cmsToneCurve* a, const cmsToneCurve* b) {
  // About half an 8-bit step near white, and a fifth of the difference between a
  // pure 2.2 curve and sRGB's: tables of sRGB's curve in circulation (1024 entries
  // and fewer) stay well inside; curves of another shape do not.
  constexpr float kTolerance = 0.004f;
  if (a == nullptr || b == nullptr) return false;
  for (int i = 0; i < 256; ++i) {
    const float v = float(i) / 255.0f;
    if (std::fabs(cmsEvalToneCurveFloat(a, v) - cmsEvalToneCurveFloat(b, v)) > kTolerance)
      return false;
  }
  return true;
}

bool xyz_matches(const cmsCIEXYZ* a, const cmsCIEXYZ* b) {
  // Profiles adapt sRGB's primaries to the connection space's white with slightly
  // different figures (and round them to 1/65536): a thousandth or so apart.
  constexpr double kTolerance = 0.003;
  return a != nullptr && b != nullptr && std::fabs(a->X - b->X) <= kTolerance &&
         std::fabs(a->Y - b->Y) <= kTolerance && std::fabs(a->Z - b->Z) <= kTolerance;
}

const cmsTagSignature kColorants[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag,
                                       cmsSigBlueColorantTag};
const cmsTagSignature kCurves[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};

cmsHPROFILE srgb() {
  static cmsHPROFILE made = cmsCreate_sRGBProfileTHR(context());
  return made;
}

// Whether the profile describes matrix and curves, which the relative intent uses
// (lcms2 prefers a lookup table where the profile has one for the intent).
// A profile's colour space and connection space as the numbers its header holds: a
// damaged header holds any number, which the library's enum types cannot carry.
cmsUInt32Number space_of(cmsHPROFILE p) {
  return cmsGetColorSpace(p);
}
cmsUInt32Number pcs_of(cmsHPROFILE p) {
  return cmsGetPCS(p);
}

bool matrix_shaper(cmsHPROFILE p, cmsUInt32Number direction) {
  return cmsIsMatrixShaper(p) && !cmsIsCLUT(p, INTENT_RELATIVE_COLORIMETRIC, direction);
}

bool amounts_to_srgb(cmsHPROFILE p) {
  const auto* reference = static_cast<const cmsToneCurve*>(cmsReadTag(srgb(), cmsSigRedTRCTag));
  if (space_of(p) == cmsSigGrayData)
    return !cmsIsCLUT(p, INTENT_RELATIVE_COLORIMETRIC, LCMS_USED_AS_INPUT) &&
           curve_matches(static_cast<const cmsToneCurve*>(cmsReadTag(p, cmsSigGrayTRCTag)),
                         reference);
  if (space_of(p) != cmsSigRgbData || !matrix_shaper(p, LCMS_USED_AS_INPUT)) return false;
  for (int c = 0; c < 3; ++c) {
    if (!xyz_matches(static_cast<const cmsCIEXYZ*>(cmsReadTag(p, kColorants[c])),
                     static_cast<const cmsCIEXYZ*>(cmsReadTag(srgb(), kColorants[c]))) ||
        !curve_matches(static_cast<const cmsToneCurve*>(cmsReadTag(p, kCurves[c])), reference))
      return false;
  }
  return true;
}

// ---- The target ----

Profile target_profile;  // null: sRGB

cmsHPROFILE target() {
  return target_profile ? target_profile.get() : srgb();
}

// ---- What the picture says, read ----

bool valid_xy(const double* xy) {
  return std::isfinite(xy[0]) && std::isfinite(xy[1]) && xy[0] > 0 && xy[1] > 0 &&
         xy[0] + xy[1] <= 1.0001;
}

// PNG's gamma and chromaticities as a profile (a gray one for gray pictures, of the
// white point alone); sRGB's primaries and curve stand in for what is not given. Null
// when the figures describe no colours.
cmsHPROFILE from_png_chunks(const TarvelImageColour* c) {
  cmsCIExyY white = {0.3127, 0.3290, 1.0};
  cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
  if (c->chromaticities) {
    if (!valid_xy(c->white) || !valid_xy(c->red) || !valid_xy(c->green) || !valid_xy(c->blue))
      return nullptr;
    white = {c->white[0], c->white[1], 1.0};
    primaries = {{c->red[0], c->red[1], 1.0},
                 {c->green[0], c->green[1], 1.0},
                 {c->blue[0], c->blue[1], 1.0}};
  }
  Curve curve;
  if (c->gamma > 0) {
    // The format's figure is the encoding exponent; a decoder's curve is its inverse.
    // Beyond these a picture would be all black or all white.
    if (!(c->gamma >= 0.01 && c->gamma <= 100)) return nullptr;
    curve.reset(cmsBuildGamma(context(), 1.0 / c->gamma));
  } else {
    curve.reset(
        cmsDupToneCurve(static_cast<const cmsToneCurve*>(cmsReadTag(srgb(), cmsSigRedTRCTag))));
  }
  if (!curve) return nullptr;
  if (c->colours == 1) return cmsCreateGrayProfileTHR(context(), &white, curve.get());
  cmsToneCurve* curves[3] = {curve.get(), curve.get(), curve.get()};
  return cmsCreateRGBProfileTHR(context(), &white, &primaries, curves);
}

cmsHPROFILE open_icc(const guchar* icc, gsize size) {
  if (icc == nullptr || size < 132 || size > G_MAXUINT32) return nullptr;
  cmsHPROFILE p = cmsOpenProfileFromMemTHR(context(), icc, cmsUInt32Number(size));
  if (p == nullptr) return nullptr;
  const cmsUInt32Number space = space_of(p);
  const cmsUInt32Number pcs = pcs_of(p);
  if ((space != cmsSigRgbData && space != cmsSigGrayData && space != cmsSigCmykData) ||
      (pcs != cmsSigXYZData && pcs != cmsSigLabData)) {
    cmsCloseProfile(p);
    return nullptr;
  }
  return p;
}

// ---- Our own tables for two matrix-shaper profiles ----

// Linear light is carried with 14 bits after the point into the output curves, as
// lcms2's own 8-bit matrix-shaper path carries it.
constexpr int kLinearSteps = 1 << 14;
constexpr gsize kOutPad = 4;  // bytes around each output table that a gather may read

struct Matrix {
  alignas(32) float linear[3][256];  // input sample to linear light, per channel
  float m[9];                        // input linear to output linear, times kLinearSteps
  // Per output channel: linear light in 1/kLinearSteps to the 8-bit sample, kOutPad
  // bytes before and after each.
  std::vector<guchar> out;
  const guchar* out_r;
  const guchar* out_g;
  const guchar* out_b;
};

struct Matrix3 {
  double a[9];
};

bool invert(const Matrix3& m, Matrix3* inv) {
  const double* a = m.a;
  const double det = a[0] * (a[4] * a[8] - a[5] * a[7]) - a[1] * (a[3] * a[8] - a[5] * a[6]) +
                     a[2] * (a[3] * a[7] - a[4] * a[6]);
  if (!std::isfinite(det) || std::fabs(det) < 1e-9) return false;
  double* o = inv->a;
  o[0] = (a[4] * a[8] - a[5] * a[7]) / det;
  o[1] = (a[2] * a[7] - a[1] * a[8]) / det;
  o[2] = (a[1] * a[5] - a[2] * a[4]) / det;
  o[3] = (a[5] * a[6] - a[3] * a[8]) / det;
  o[4] = (a[0] * a[8] - a[2] * a[6]) / det;
  o[5] = (a[2] * a[3] - a[0] * a[5]) / det;
  o[6] = (a[3] * a[7] - a[4] * a[6]) / det;
  o[7] = (a[1] * a[6] - a[0] * a[7]) / det;
  o[8] = (a[0] * a[4] - a[1] * a[3]) / det;
  return true;
}

// The colorants as the columns of the matrix from linear RGB to the connection space.
bool colorants(cmsHPROFILE p, Matrix3* m) {
  for (int c = 0; c < 3; ++c) {
    const auto* xyz = static_cast<const cmsCIEXYZ*>(cmsReadTag(p, kColorants[c]));
    if (xyz == nullptr) return false;
    m->a[c] = xyz->X;
    m->a[3 + c] = xyz->Y;
    m->a[6 + c] = xyz->Z;
  }
  return true;
}

// Linear light (in 1/kLinearSteps) to the nearest 8-bit sample of `curve`'s inverse.
// For a rising curve (a screen's always is) the sample changes where linear light
// crosses the curve halfway between two samples: 256 evaluations of the curve, where
// evaluating its inverse at every step would take more than the rest of a picture's
// conversion.
bool reverse_table(const cmsToneCurve* curve, guchar* out) {
  if (cmsIsToneCurveMonotonic(curve) && !cmsIsToneCurveDescending(curve)) {
    int i = 0;
    for (int v = 0; v < 255; ++v) {
      const float half = cmsEvalToneCurveFloat(curve, (float(v) + 0.5f) / 255.0f);
      const int end = std::isfinite(half) ? int(std::ceil(CLAMP(half, 0.0f, 1.0f) * kLinearSteps))
                                          : kLinearSteps + 1;
      for (; i < end && i <= kLinearSteps; ++i) out[i] = guchar(v);
    }
    for (; i <= kLinearSteps; ++i) out[i] = 255;
    return true;
  }
  Curve reverse(cmsReverseToneCurve(curve));
  if (!reverse) return false;
  for (int i = 0; i <= kLinearSteps; ++i) {
    const float v = cmsEvalToneCurveFloat(reverse.get(), float(i) / kLinearSteps);
    out[i] = guchar(std::lround(CLAMP(std::isfinite(v) ? v : 0.0f, 0.0f, 1.0f) * 255.0f));
  }
  return true;
}

std::unique_ptr<Matrix> make_matrix(cmsHPROFILE in, cmsHPROFILE out) {
  Matrix3 to_pcs, from_out, from_pcs;
  if (!colorants(in, &to_pcs) || !colorants(out, &from_out) || !invert(from_out, &from_pcs))
    return nullptr;
  auto t = std::make_unique<Matrix>();
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      double v = 0;
      for (int k = 0; k < 3; ++k) v += from_pcs.a[3 * r + k] * to_pcs.a[3 * k + c];
      v *= kLinearSteps;
      if (!std::isfinite(v) || std::fabs(v) > 1e6) return nullptr;
      t->m[3 * r + c] = float(v);
    }
  for (int c = 0; c < 3; ++c) {
    const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(in, kCurves[c]));
    if (curve == nullptr) return nullptr;
    for (int i = 0; i < 256; ++i) {
      // A curve brings a sample to light between 0 and 1; a profile's curve that says
      // otherwise is held to that, so that no sum of the matrix leaves the tables.
      const float v = cmsEvalToneCurveFloat(curve, float(i) / 255.0f);
      t->linear[c][i] = std::isfinite(v) ? CLAMP(v, 0.0f, 1.0f) : 0.0f;
    }
  }
  const gsize table = kOutPad + kLinearSteps + 1;
  t->out.assign(3 * table + kOutPad, 0);
  for (int c = 0; c < 3; ++c) {
    const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(out, kCurves[c]));
    if (curve == nullptr) return nullptr;
    guchar* o = t->out.data() + c * table + kOutPad;
    if (c > 0 && curve == cmsReadTag(out, kCurves[c - 1])) {
      std::memcpy(o, o - table, kLinearSteps + 1);  // one curve for all (sRGB's)
      continue;
    }
    if (!reverse_table(curve, o)) return nullptr;
  }
  t->out_r = t->out.data() + kOutPad;
  t->out_g = t->out_r + table;
  t->out_b = t->out_g + table;
  return t;
}

inline int to_index(float v) {
  // Rounded to nearest, ties to even, as the vector conversion does.
  const int i = int(std::nearbyint(v));
  return CLAMP(i, 0, kLinearSteps);
}

// The portable kernel; the vector one gives the same bytes (the same operations in
// the same order, no fused multiply-add: see CMakeLists.txt).
void matrix_portable(const Matrix& t, const guchar* in, guchar* out, int n, int bpp) {
  const float* m = t.m;
  for (int x = 0; x < n; ++x, in += bpp, out += bpp) {
    const float r = t.linear[0][in[0]], g = t.linear[1][in[1]], b = t.linear[2][in[2]];
    out[0] = t.out_r[to_index(r * m[0] + g * m[1] + b * m[2])];
    out[1] = t.out_g[to_index(r * m[3] + g * m[4] + b * m[5])];
    out[2] = t.out_b[to_index(r * m[6] + g * m[7] + b * m[8])];
    if (bpp == 4) out[3] = in[3];
  }
}

// One output channel of eight pixels, as an index into its table.
__attribute__((target("avx2"))) inline __m256i index8(__m256 r, __m256 g, __m256 b, __m256 a,
                                                      __m256 c, __m256 d, __m256i zero,
                                                      __m256i top) {
  const __m256 v =
      _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(r, a), _mm256_mul_ps(g, c)), _mm256_mul_ps(b, d));
  return _mm256_min_epi32(_mm256_max_epi32(_mm256_cvtps_epi32(v), zero), top);
}

// Eight pixels a round: the table lookups as gathers. Returns the pixels done; the
// rest (fewer than a dozen) are the portable kernel's. Loads and stores stay inside
// the row: a round of 3-byte pixels reads 32 bytes from its first pixel on.
__attribute__((target("avx2"))) int matrix_avx2(const Matrix& t, const guchar* in, guchar* out,
                                                int n, int bpp) {
  const __m256i byte = _mm256_set1_epi32(0xFF);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i top = _mm256_set1_epi32(kLinearSteps);
  // 3-byte pixels: four to each 128-bit lane, then each pixel to a 32-bit word.
  const __m256i spread = _mm256_setr_epi32(0, 1, 2, 0, 3, 4, 5, 0);
  const __m256i widen = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0, 1,
                                         2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m256i narrow = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0,
                                          1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m256i gather = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  const __m256 m0 = _mm256_set1_ps(t.m[0]), m1 = _mm256_set1_ps(t.m[1]),
               m2 = _mm256_set1_ps(t.m[2]), m3 = _mm256_set1_ps(t.m[3]),
               m4 = _mm256_set1_ps(t.m[4]), m5 = _mm256_set1_ps(t.m[5]),
               m6 = _mm256_set1_ps(t.m[6]), m7 = _mm256_set1_ps(t.m[7]),
               m8 = _mm256_set1_ps(t.m[8]);
  // An output table read at (index - k) brings the index's byte into byte k of the
  // word, so that the three channels combine without shifts.
  const int* out_r = reinterpret_cast<const int*>(t.out_r);
  const int* out_g = reinterpret_cast<const int*>(t.out_g - 1);
  const int* out_b = reinterpret_cast<const int*>(t.out_b - 2);
  const int last = bpp == 4 ? n - 8 : n - 11;
  int x = 0;
  for (; x <= last; x += 8) {
    __m256i px;
    if (bpp == 4) {
      px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + gsize(x) * 4));
    } else {
      px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + gsize(x) * 3));
      px = _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(px, spread), widen);
    }
    const __m256 r = _mm256_i32gather_ps(t.linear[0], _mm256_and_si256(px, byte), 4);
    const __m256 g =
        _mm256_i32gather_ps(t.linear[1], _mm256_and_si256(_mm256_srli_epi32(px, 8), byte), 4);
    const __m256 b =
        _mm256_i32gather_ps(t.linear[2], _mm256_and_si256(_mm256_srli_epi32(px, 16), byte), 4);
    const __m256i ro = _mm256_i32gather_epi32(out_r, index8(r, g, b, m0, m1, m2, zero, top), 1);
    const __m256i go = _mm256_i32gather_epi32(out_g, index8(r, g, b, m3, m4, m5, zero, top), 1);
    const __m256i bo = _mm256_i32gather_epi32(out_b, index8(r, g, b, m6, m7, m8, zero, top), 1);
    __m256i w = _mm256_or_si256(_mm256_or_si256(_mm256_and_si256(ro, byte),
                                                _mm256_and_si256(go, _mm256_slli_epi32(byte, 8))),
                                _mm256_and_si256(bo, _mm256_slli_epi32(byte, 16)));
    if (bpp == 4) {
      w = _mm256_or_si256(w, _mm256_andnot_si256(_mm256_set1_epi32(0x00FFFFFF), px));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + gsize(x) * 4), w);
    } else {
      w = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(w, narrow), gather);
      guchar* o = out + gsize(x) * 3;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(w));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 16), _mm256_extracti128_si256(w, 1));
    }
  }
  return x;
}

bool fast_kernels = true;

void matrix_row(const Matrix& t, const guchar* in, guchar* out, int n, int bpp) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  int done = 0;
  if (avx2 && fast_kernels) done = matrix_avx2(t, in, out, n, bpp);
  matrix_portable(t, in + gsize(done) * bpp, out + gsize(done) * bpp, n - done, bpp);
}

}  // namespace

// ---- The records ----

struct _TarvelColourSource {
  Profile profile;
};

struct _TarvelColour {
  TarvelImageType in = TARVEL_IMAGE_RGB;
  TarvelImageType out = TARVEL_IMAGE_RGB;
  std::unique_ptr<Matrix> matrix;  // two matrix-shaper profiles
  // One channel (gray rows, or gray made RGB by its decoder, red then standing for
  // it): its 256 values converted, three bytes each.
  std::vector<guchar> gray;
  Transform transform;  // the rest, through lcms2
  std::vector<guchar> row;
};

void tarvel_colour_warn(const char* why) {
  g_warning("Colour profile not used (%s): colours shown as stored", why);
}

gboolean tarvel_image_store_colour(TarvelImage* image, const TarvelImageColour* colour) {
  delete image->colour_source;
  image->colour_source = nullptr;
  if (colour == nullptr) return FALSE;
  Profile p;
  if (colour->icc != nullptr) {
    p.reset(open_icc(colour->icc, colour->icc_size));
    if (!p) {
      tarvel_colour_warn("damaged, or of colours other than RGB, gray and CMYK");
      return FALSE;
    }
  } else if (colour->srgb) {
    return FALSE;
  } else if (colour->gamma > 0 || colour->chromaticities) {
    p.reset(from_png_chunks(colour));
    if (!p) {
      tarvel_colour_warn("impossible gamma or chromaticities");
      return FALSE;
    }
  } else {
    return FALSE;
  }
  const cmsUInt32Number space = space_of(p.get());
  if ((colour->colours == 1 && space != cmsSigGrayData) ||
      (colour->colours == 3 && space != cmsSigRgbData) ||
      (colour->colours == 4 && space != cmsSigCmykData)) {
    tarvel_colour_warn("it does not fit the picture's pixels");
    return FALSE;
  }
  if (amounts_to_srgb(p.get())) return FALSE;
  image->colour_source = new _TarvelColourSource{std::move(p)};
  return TRUE;
}

namespace {

std::unique_ptr<_TarvelColour> make_colour(cmsHPROFILE in, TarvelImageType type) {
  auto c = std::make_unique<_TarvelColour>();
  c->in = type;
  c->out = type == TARVEL_IMAGE_RGBA ? TARVEL_IMAGE_RGBA : TARVEL_IMAGE_RGB;
  const cmsUInt32Number space = space_of(in);
  if (space == cmsSigGrayData &&
      (type == TARVEL_IMAGE_GRAY || type == TARVEL_IMAGE_RGB || type == TARVEL_IMAGE_RGBA)) {
    Transform t(cmsCreateTransformTHR(context(), in, TYPE_GRAY_8, target(), TYPE_RGB_8,
                                      INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE));
    if (!t) return nullptr;
    guchar levels[256];
    for (int i = 0; i < 256; ++i) levels[i] = guchar(i);
    c->gray.resize(256 * 3);
    cmsDoTransform(t.get(), levels, c->gray.data(), 256);
    return c;
  }
  if (space == cmsSigRgbData && (type == TARVEL_IMAGE_RGB || type == TARVEL_IMAGE_RGBA)) {
    if (matrix_shaper(in, LCMS_USED_AS_INPUT) && matrix_shaper(target(), LCMS_USED_AS_OUTPUT)) {
      c->matrix = make_matrix(in, target());
      if (c->matrix) return c;
    }
    const bool alpha = type == TARVEL_IMAGE_RGBA;
    c->transform.reset(cmsCreateTransformTHR(
        context(), in, alpha ? TYPE_RGBA_8 : TYPE_RGB_8, target(), alpha ? TYPE_RGBA_8 : TYPE_RGB_8,
        INTENT_RELATIVE_COLORIMETRIC, alpha ? cmsFLAGS_COPY_ALPHA : 0));
    return c->transform ? std::move(c) : nullptr;
  }
  if (space == cmsSigCmykData && type == TARVEL_IMAGE_CMYK) {
    c->transform.reset(cmsCreateTransformTHR(context(), in, TYPE_CMYK_8, target(), TYPE_RGB_8,
                                             INTENT_PERCEPTUAL, 0));
    return c->transform ? std::move(c) : nullptr;
  }
  return nullptr;
}

}  // namespace

void tarvel_colour_prepare(TarvelImage* image) {
  delete image->colour;
  image->colour = nullptr;
  if (image->colour_source == nullptr) return;
  std::unique_ptr<_TarvelColour> c =
      make_colour(image->colour_source->profile.get(), image->pixel_type);
  if (!c) {
    // Said once: the profile goes, and later announcements show the picture as stored.
    tarvel_colour_warn("it does not fit the picture's pixels");
    delete image->colour_source;
    image->colour_source = nullptr;
    return;
  }
  image->colour = c.release();
}

const guchar* tarvel_colour_convert(const TarvelImage* image, const guchar* row, int n,
                                    TarvelImageType* type, guchar* into) {
  _TarvelColour* c = image->colour;
  if (c == nullptr || n <= 0) return row;
  const int out_bpp = c->out == TARVEL_IMAGE_RGBA ? 4 : 3;
  if (into == nullptr || out_bpp != 3) {
    if (c->row.size() < gsize(n) * out_bpp) c->row.resize(gsize(n) * out_bpp);
    into = c->row.data();
  }
  guchar* out = into;
  *type = c->out;
  if (c->matrix) {
    matrix_row(*c->matrix, row, out, n, out_bpp);
  } else if (!c->gray.empty()) {
    const int in_bpp = tarvel_image_bytes_per_pixel(c->in);
    const guchar* g = c->gray.data();
    for (int x = 0; x < n; ++x, row += in_bpp, out += out_bpp) {
      std::memcpy(out, g + 3 * row[0], 3);
      if (out_bpp == 4) out[3] = row[3];
    }
  } else {
    cmsDoTransform(c->transform.get(), row, out, cmsUInt32Number(n));
  }
  return into;
}

void tarvel_colour_free(TarvelImage* image) {
  delete image->colour;
  image->colour = nullptr;
  delete image->colour_source;
  image->colour_source = nullptr;
}

gboolean tarvel_colour_set_target(const guchar* icc, gsize size) {
  target_profile.reset();
  if (icc == nullptr || size == 0) return TRUE;
  Profile p(open_icc(icc, size));
  // A screen is described by RGB that can be converted into.
  if (!p || space_of(p.get()) != cmsSigRgbData ||
      !cmsIsIntentSupported(p.get(), INTENT_RELATIVE_COLORIMETRIC, LCMS_USED_AS_OUTPUT)) {
    tarvel_colour_warn("the screen's profile cannot be converted into");
    return FALSE;
  }
  if (!amounts_to_srgb(p.get())) target_profile = std::move(p);
  return TRUE;
}

void tarvel_colour_use_fast_kernels(gboolean fast) {
  fast_kernels = fast;
}

// Helpers for the colour tests and the colour table (tests/colour_table.cc): profiles
// made with lcms2, a photo-like picture, streams carrying colour descriptions as each
// format places them, our decode with and without conversion, and the colour
// difference against lcms2's own conversion of the same stored pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tarvelkind.h"

namespace colour {

using Bytes = std::vector<uint8_t>;

// ---- Profiles ----

Bytes adobe_rgb();      // Adobe RGB (1998): its primaries, D65, gamma 563/256
Bytes display_p3();     // Display P3: P3 primaries, D65, sRGB's curve
Bytes prophoto();       // ProPhoto RGB: its primaries, D50, gamma 1.8
Bytes rec2020();        // Rec. 2020: its primaries, D65, the BT.709/2020 curve
Bytes gray18();         // gray, gamma 1.8
Bytes srgb_v4();        // lcms2's own sRGB (ICC v4, parametric curves)
Bytes srgb_v2_table();  // sRGB as an ICC v2 profile with 1024-entry curves
// A real CMYK print profile (ghostscript's default_cmyk.icc, a SWOP-like press);
// empty when it is not installed.
Bytes cmyk_print();
// A file's bytes; empty when it cannot be read.
Bytes read_file(const std::string& path);

// ---- Pictures and streams ----

// A photo-like picture, width * height * channels bytes (1 gray, 3 RGB, 4 CMYK ink
// or RGBA): smooth gradients through every hue, saturated patches, deep shadows and
// some noise.
Bytes photo(int width, int height, int channels);

struct Stream {
  TarvelImageKind kind;
  Bytes data;
};

// JPEG at quality 95 with the profile in APP2 parts of at most `part` bytes (none
// when empty). components 1, 3 or 4; four are written inverted with Adobe's marker
// when `adobe`, else plain without it.
Stream jpeg(const Bytes& pixels, int width, int height, int components, const Bytes& icc,
            bool adobe = false, size_t part = 65519);

// PNG by hand: colour type 0, 2 or 6 (channels 1, 3, 4), depth 8 or 16 (16: each
// sample doubled up), `chunks` before the image data as given.
struct PngChunk {
  std::string type;
  Bytes data;
};
Stream png(const Bytes& pixels, int width, int height, int channels, int depth,
           const std::vector<PngChunk>& chunks);
Bytes iccp_data(const Bytes& icc);       // name, method, deflated profile
Bytes be32(uint32_t v);                  // for gAMA and cHRM
Bytes chrm_data(const double (&xy)[8]);  // white, red, green, blue

// Lossless WebP (RGB or RGBA) in the extended format with an ICCP chunk before the
// image data (none when empty).
Stream webp(const Bytes& pixels, int width, int height, int channels, const Bytes& icc);

// ---- Decoding ----

struct Decoded {
  bool announced = false;
  int width = 0, height = 0;
  Bytes rgb;               // the picture shown
  bool converted = false;  // the display made a conversion at the announcement
  std::vector<std::string> warnings;
};
// The stream through the front decoder into an in-memory display, `chunk` bytes per
// write (0: one), colours converted or, without `colour`, shown as stored.
Decoded decode(const Stream& s, bool colour = true, size_t chunk = 0);

// ---- Colour difference ----

struct Difference {
  double mean = 0, p99 = 0, max = 0;
};
// CIE 1976 difference in L*a*b* (D50) between two RGB pictures, both read through
// the profile `space` (sRGB when empty).
Difference delta_e(const Bytes& a, const Bytes& b, const Bytes& space = {});

// lcms2's own conversion, through its general (unoptimised) pipeline, of stored
// pixels (channels 1, 3, 4 RGBA or 4 CMYK ink) described by `icc` into `target`
// (sRGB when empty), 8 bits; alpha composed over the viewer's background after it.
Bytes lcms_reference(const Bytes& stored, int channels, bool cmyk, const Bytes& icc,
                     const Bytes& target = {});

// ---- The tagged pictures of the tests and of the colour table ----

constexpr int kPhotoWidth = 96, kPhotoHeight = 64;

// A tagged stream and what lcms2 converts its stored pixels from.
struct Case {
  std::string name;
  Stream stream;
  Bytes icc;     // the profile lcms2 converts from
  int channels;  // of the stored pixels
  bool cmyk = false;
  Bytes ink = {};  // CMYK: the ink as libjpeg decodes it
};
// Adobe RGB, Display P3 (in parts), ProPhoto, Rec. 2020, gray and CMYK (plain and
// inverted) JPEGs; PNGs with iCCP (8 and 16 bits, gray, RGBA, over gAMA), gAMA alone,
// a gray picture's gAMA, gAMA with cHRM; WebPs with ICCP (RGB and RGBA).
std::vector<Case> tagged_cases();
// The picture with alpha of the RGBA cases.
Bytes with_alpha(const Bytes& rgb);
// libjpeg's CMYK decode of a stream, as ink (inverted back when `adobe`).
Bytes decoded_ink(const Bytes& jpeg_bytes, bool adobe);
// What lcms2 makes of the case's stored pixels (into `target`, sRGB when empty).
Bytes reference_for(const Case& c, const Bytes& target = {});

}  // namespace colour

/*
 * Builds inputs and expected results for the orientation tests. A small byte writer lays out Exif
 * TIFF structures in either byte order. Variants of that block move its IFD, cut it short or pad
 * it, and `with_app1` splices any payload into a JPEG right after SOI. `turned` computes the shown
 * picture by placing each stored pixel on the sides the tag names, and `write_pass` feeds an image
 * grouped rows and returns what should show.
 */
#include "orientation_support.h"

#include <cstring>

namespace {

// Appends values in the chosen byte order; `u32` is two `u16` halves, the high half first when
// big-endian.
struct Writer {
  Bytes out;
  bool big;
  void u16(unsigned v) {
    if (big) {
      out.push_back(uint8_t(v >> 8));
      out.push_back(uint8_t(v));
    } else {
      out.push_back(uint8_t(v));
      out.push_back(uint8_t(v >> 8));
    }
  }
  void u32(uint32_t v) {
    if (big) {
      u16(v >> 16);
      u16(v & 0xFFFF);
    } else {
      u16(v & 0xFFFF);
      u16(v >> 16);
    }
  }
};

}  // namespace

Bytes exif_block(int orientation, bool big_endian, bool with_header) {
  Writer w{{}, big_endian};
  if (with_header) w.out = {'E', 'x', 'i', 'f', 0, 0};
  w.out.push_back(big_endian ? 'M' : 'I');
  w.out.push_back(big_endian ? 'M' : 'I');
  w.u16(42);
  w.u32(8);  // the first IFD right after the header
  w.u16(3);
  // Make (ASCII, 6 bytes, at an offset after the IFD), the orientation, and
  // XResolution (RATIONAL at an offset).
  const uint32_t data_at = 8 + 2 + 3 * 12 + 4;
  // `data_at` is 8 (header) + 2 (count) + 36 (three 12-byte entries) + 4 (next-IFD offset) = 50;
  // the Make string sits there and the rational at 56.
  w.u16(0x010F);
  w.u16(2);
  w.u32(6);
  w.u32(data_at);
  w.u16(0x0112);
  w.u16(3);
  w.u32(1);
  // A SHORT fits in the 4-byte value field, so it is written first and padded with a zero `u16`.
  w.u16(unsigned(orientation));
  w.u16(0);
  w.u16(0x011A);
  w.u16(5);
  w.u32(1);
  w.u32(data_at + 6);
  w.u32(0);  // no next IFD
  for (char c : {'t', 'a', 'r', 'v', 'l', '\0'}) w.out.push_back(uint8_t(c));
  w.u32(72);
  w.u32(1);
  return w.out;
}

Bytes exif_block_with_ifd_at(int orientation, uint32_t ifd_at) {
  const Bytes table = exif_block(orientation, false, false);
  Bytes block(table.begin(), table.begin() + 8);
  // Bytes 4 to 7 of the header get `ifd_at` little-endian; `ifd_at` must be at least 8 so that the
  // header survives the resize.
  for (int i = 0; i < 4; ++i) block[4 + size_t(i)] = uint8_t(ifd_at >> (8 * i));
  block.resize(ifd_at, 0);
  block.insert(block.end(), table.begin() + 8, table.end());
  return block;
}

ExifShapes exif_shapes(int orientation) {
  ExifShapes s;
  s.block = exif_block(orientation, false);
  // The sound block is 6 + 64 = 70 bytes, so keeping 40 ends inside the IFD entries.
  s.cut_in_ifd.assign(s.block.begin(), s.block.end() - 30);
  s.far_ifd = exif_block_with_ifd_at(orientation, 70000);
  s.long_block = s.block;
  s.long_block.resize(200000, 0x5A);
  return s;
}

Bytes with_app1(const Bytes& jpeg, const Bytes& payload) {
  Bytes out(jpeg.begin(), jpeg.begin() + 2);  // SOI
  // The length counts its own two bytes; only the low 16 bits are written.
  const size_t length = payload.size() + 2;
  out.insert(out.end(), {0xFF, 0xE1, uint8_t(length >> 8), uint8_t(length)});
  out.insert(out.end(), payload.begin(), payload.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

Turned turned(const Bytes& rgb, int w, int h, int orientation) {
  // Where the stored first row and first column end up.
  enum Side { kTop, kBottom, kLeft, kRight };
  // Indexed by tag value; slot 0 is never used, since values outside 1 to 8 become 1.
  static const Side row_side[9] = {kTop,  kTop,   kTop,   kBottom, kBottom,
                                   kLeft, kRight, kRight, kLeft};
  static const Side column_side[9] = {kLeft, kLeft, kRight,  kRight, kLeft,
                                      kTop,  kTop,  kBottom, kBottom};
  if (orientation < 1 || orientation > 8) orientation = 1;
  const Side rs = row_side[orientation], cs = column_side[orientation];
  const bool rows_across = rs == kLeft || rs == kRight;  // stored rows stand upright
  Turned t;
  t.width = rows_across ? h : w;
  t.height = rows_across ? w : h;
  t.rgb.resize(rgb.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int tx, ty;
      // For orientation 6, tx = h-1-y and ty = x, so a 5x4 picture shows as 4x5 and stored (0,0)
      // lands at (3,0).
      if (rows_across) {
        tx = rs == kLeft ? y : h - 1 - y;
        ty = cs == kTop ? x : w - 1 - x;
      } else {
        ty = rs == kTop ? y : h - 1 - y;
        tx = cs == kLeft ? x : w - 1 - x;
      }
      std::memcpy(&t.rgb[(size_t(ty) * size_t(t.width) + size_t(tx)) * 3],
                  &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3], 3);
    }
  return t;
}

Bytes asymmetric_picture(int w, int h) {
  Bytes rgb;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      rgb.insert(rgb.end(), {uint8_t(x * 20 + 5), uint8_t(y * 30 + 7), uint8_t(x * 3 + y * 11)});
  return rgb;
}

Bytes write_pass(TarvelImage* image, const Bytes& rgb, int w, int h, int group) {
  Bytes shown = rgb;
  const size_t stride = size_t(w) * 3;
  // With group 3 and h 4, rows 0 and 3 are written, and shown rows 1 and 2 copy row 0.
  for (int y = 0; y < h; y += group) {
    tarvel_image_write(image, &rgb[size_t(y) * stride], 0, y, group);
    for (int i = y + 1; i < y + group && i < h; ++i)
      std::memcpy(&shown[size_t(i) * stride], &rgb[size_t(y) * stride], stride);
  }
  return shown;
}

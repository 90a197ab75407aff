// A parser of our own for the one value we need, rather than an Exif library: the
// orientation is a single 2-byte entry of the first IFD, a few bounds-checked reads
// away, and a library that parses every tag, maker note and thumbnail of a block
// that arrives from anywhere would bring far more code to trust than it would save.
//
// Only the first IFD is read and no offset in it is followed (the orientation's
// value sits in its own entry), so a block whose IFDs point at each other costs no
// more than one that does not.
#include "tarvelexif.h"

#include <cstring>

namespace {

constexpr guchar kExifHeader[] = {'E', 'x', 'i', 'f', 0, 0};
constexpr gsize kTiffHeaderSize = 8;  // byte order mark, 42, offset of the first IFD
constexpr gsize kEntrySize = 12;      // tag, type, count, value or offset
constexpr guint16 kOrientationTag = 0x0112;
constexpr guint16 kTypeShort = 3;

// Reads within a block, in its byte order; each caller checks the bounds first.
struct Block {
  const guchar* data;
  gsize size;
  bool big_endian;

  guint16 u16(gsize at) const {
    const guchar* p = data + at;
    return big_endian ? guint16(p[0] << 8 | p[1]) : guint16(p[1] << 8 | p[0]);
  }
  guint32 u32(gsize at) const {
    const guchar* p = data + at;
    return big_endian ? guint32(p[0]) << 24 | guint32(p[1]) << 16 | guint32(p[2]) << 8 | p[3]
                      : guint32(p[3]) << 24 | guint32(p[2]) << 16 | guint32(p[1]) << 8 | p[0];
  }
};

}  // namespace

gboolean tarvel_exif_has_header(const guchar* data, gsize size) {
  return data != nullptr && size >= sizeof kExifHeader &&
         std::memcmp(data, kExifHeader, sizeof kExifHeader) == 0;
}

int tarvel_exif_orientation(const guchar* data, gsize size) {
  if (data == nullptr) return 0;
  if (tarvel_exif_has_header(data, size)) {
    data += sizeof kExifHeader;
    size -= sizeof kExifHeader;
  }
  if (size < kTiffHeaderSize) return 0;
  Block b{data, size, false};
  if (data[0] == 'M' && data[1] == 'M')
    b.big_endian = true;
  else if (data[0] != 'I' || data[1] != 'I')
    return 0;
  if (b.u16(2) != 42) return 0;

  // The first IFD: a count of entries, then the entries, all inside the block. A
  // count that runs past the end is a lie about the whole table: nothing in it is
  // trusted.
  const gsize ifd = b.u32(4);
  if (ifd > size || size - ifd < 2) return 0;
  const gsize count = b.u16(ifd);
  if (count > (size - ifd - 2) / kEntrySize) return 0;

  for (gsize i = 0; i < count; ++i) {
    const gsize entry = ifd + 2 + i * kEntrySize;
    if (b.u16(entry) != kOrientationTag) continue;
    // One SHORT, held in the entry itself. Any other shape is not an orientation
    // we can trust, and the first entry with the tag decides.
    if (b.u16(entry + 2) != kTypeShort || b.u32(entry + 4) != 1) return 0;
    const int value = b.u16(entry + 8);
    return value >= 1 && value <= 8 ? value : 0;
  }
  return 0;
}

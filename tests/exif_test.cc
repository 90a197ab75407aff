// The Exif orientation parser on well-formed blocks of both byte orders, and on a
// table of damaged ones: each is ignored, and nothing outside the block is read
// (every block is handed over in a heap buffer of exactly its size, which the
// sanitizer build watches).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "orientation_support.h"
#include "tarvelexif.h"

namespace {

int parse(const Bytes& block) {
  // An exact copy, so that a read one byte past the end is a sanitizer error.
  std::unique_ptr<guchar[]> copy(new guchar[block.size() + (block.empty() ? 1 : 0)]);
  std::copy(block.begin(), block.end(), copy.get());
  return tarvel_exif_orientation(copy.get(), block.size());
}

// Offsets in the TIFF structure exif_block makes.
constexpr size_t kIfdOffset = 4;     // where the first IFD's offset is stored
constexpr size_t kIfd = 8;           // the first IFD: its count of entries
constexpr size_t kOrientation = 22;  // the orientation entry: tag, type, count, value
constexpr size_t kTableEnd = 46;     // after the three entries
constexpr size_t kNextIfd = kTableEnd;

// A block of exif_block's shape, changed in place in its own byte order.
struct Block {
  Bytes bytes;
  bool big;
  size_t base;  // where the TIFF structure starts

  Block(int orientation, bool big_endian, bool header = true)
      : bytes(exif_block(orientation, big_endian, header)), big(big_endian), base(header ? 6 : 0) {}
  Block& put16(size_t at, unsigned v) {
    bytes[base + at + (big ? 0 : 1)] = uint8_t(v >> 8);
    bytes[base + at + (big ? 1 : 0)] = uint8_t(v);
    return *this;
  }
  Block& put32(size_t at, uint32_t v) {
    put16(at + (big ? 0 : 2), v >> 16);
    return put16(at + (big ? 2 : 0), v & 0xFFFF);
  }
  Block& raw(size_t at, const char* two) {
    bytes[base + at] = uint8_t(two[0]);
    bytes[base + at + 1] = uint8_t(two[1]);
    return *this;
  }
  Block& cut(size_t tiff_length) {
    bytes.resize(base + tiff_length);
    return *this;
  }
};

TEST(ExifOrientation, EveryValueInBothByteOrdersWithOrWithoutTheHeader) {
  for (bool big : {false, true})
    for (bool header : {false, true})
      for (int value = 1; value <= 8; ++value) {
        SCOPED_TRACE(testing::Message()
                     << (big ? "MM" : "II") << (header ? " with header " : " ") << value);
        EXPECT_EQ(parse(Block(value, big, header).bytes), value);
      }
}

// Cut anywhere, the block is ignored until its first IFD's table is whole; the
// data after the table (the next IFD's offset, values stored elsewhere) are not
// needed.
TEST(ExifOrientation, TruncatedEverywhere) {
  for (bool big : {false, true})
    for (bool header : {false, true}) {
      const Block whole(6, big, header);
      for (size_t n = 0; n < whole.bytes.size(); ++n) {
        SCOPED_TRACE(testing::Message() << (big ? "MM" : "II") << " cut to " << n << " bytes");
        const Bytes cut(whole.bytes.begin(), whole.bytes.begin() + long(n));
        const size_t tiff = n > whole.base ? n - whole.base : 0;
        // Only the header itself, or less of it, is no block either.
        EXPECT_EQ(parse(cut), tiff >= kTableEnd && n >= whole.base ? 6 : 0);
      }
    }
}

TEST(ExifOrientation, DamagedBlocksAreIgnored) {
  struct Case {
    const char* name;
    Block (*make)(bool big);
    int want;
  } cases[] = {
      // The header and the TIFF structure's own header.
      {"empty",
       [](bool big) {
         Block b(6, big);
         b.bytes.clear();
         return b;
       },
       0},
      {"header only", [](bool big) { return Block(6, big).cut(0); }, 0},
      {"short header",
       [](bool big) {
         Block b(6, big, false);
         b.bytes.insert(b.bytes.begin(), {'E', 'x', 'i', 'f', 0});
         return b;
       },
       0},
      {"byte order mark IM", [](bool big) { return Block(6, big).raw(0, "IM"); }, 0},
      {"byte order mark xx", [](bool big) { return Block(6, big).raw(0, "xx"); }, 0},
      {"magic 43 (the large variant)", [](bool big) { return Block(6, big).put16(2, 43); }, 0},
      {"magic in the other byte order", [](bool big) { return Block(6, big).put16(2, 42 << 8); },
       0},
      // The first IFD's offset.
      {"IFD at the end", [](bool big) { return Block(6, big).put32(kIfdOffset, 64); }, 0},
      {"IFD one byte before the end", [](bool big) { return Block(6, big).put32(kIfdOffset, 63); },
       0},
      {"IFD far outside", [](bool big) { return Block(6, big).put32(kIfdOffset, 0xFFFFFFF0u); }, 0},
      {"IFD offset with the top bit",
       [](bool big) { return Block(6, big).put32(kIfdOffset, 0x80000008u); }, 0},
      {"IFD in the header", [](bool big) { return Block(6, big).put32(kIfdOffset, 0); }, 0},
      // The count of entries.
      {"count 0", [](bool big) { return Block(6, big).put16(kIfd, 0); }, 0},
      {"count 65535", [](bool big) { return Block(6, big).put16(kIfd, 0xFFFF); }, 0},
      {"count one past the block", [](bool big) { return Block(6, big).put16(kIfd, 5); },
       0},  // 5 entries need 70 bytes
      {"count short of the orientation", [](bool big) { return Block(6, big).put16(kIfd, 1); }, 0},
      // The orientation entry.
      {"type LONG", [](bool big) { return Block(6, big).put16(kOrientation + 2, 4); }, 0},
      {"type 0", [](bool big) { return Block(6, big).put16(kOrientation + 2, 0); }, 0},
      {"count 0", [](bool big) { return Block(6, big).put32(kOrientation + 4, 0); }, 0},
      {"count 2", [](bool big) { return Block(6, big).put32(kOrientation + 4, 2); }, 0},
      {"count 2^32-1", [](bool big) { return Block(6, big).put32(kOrientation + 4, 0xFFFFFFFFu); },
       0},
      {"value 0", [](bool big) { return Block(0, big); }, 0},
      {"value 9", [](bool big) { return Block(9, big); }, 0},
      {"value 65535", [](bool big) { return Block(0xFFFF, big); }, 0},
      {"value 256 + 6 (6 in the wrong byte)", [](bool big) { return Block(0x106, big); }, 0},
      {"no orientation tag", [](bool big) { return Block(6, big).put16(kOrientation, 0x0113); }, 0},
      // The first IFD pointing to itself as the next one: only it is read.
      {"IFD loop without the tag",
       [](bool big) {
         return Block(6, big).put16(kOrientation, 0x0113).put32(kNextIfd, uint32_t(kIfd));
       },
       0},
      {"IFD loop with the tag", [](bool big) { return Block(6, big).put32(kNextIfd, kIfd); }, 6},
      // Lies that do not matter: the table itself is whole.
      {"next IFD outside", [](bool big) { return Block(7, big).put32(kNextIfd, 0xFFFFFFFFu); }, 7},
      {"other entries pointing outside or lying about their count",
       [](bool big) { return Block(2, big).put32(10 + 8, 0xFFFFFF00u).put32(34 + 4, 1u << 30); },
       2},
      {"table ending at the block's end", [](bool big) { return Block(5, big).cut(kTableEnd); }, 5},
  };
  for (bool big : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << (big ? "MM " : "II ") << c.name);
      EXPECT_EQ(parse(c.make(big).bytes), c.want);
    }
  EXPECT_EQ(tarvel_exif_orientation(nullptr, 100), 0);
}

// The first entry with the tag decides, even when it is damaged and a later one is not.
TEST(ExifOrientation, TheFirstEntryWithTheTagDecides) {
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "MM" : "II");
    Block b(3, big);
    // The entry before it (Make) becomes a second orientation entry.
    b.put16(10, 0x0112).put16(12, 3).put32(14, 1).put16(18, 8).put16(20, 0);
    EXPECT_EQ(parse(b.bytes), 8);
    b.put16(18, 0);  // damaged first: the valid one after it is not taken
    EXPECT_EQ(parse(b.bytes), 0);
  }
}

TEST(ExifOrientation, TheHeaderTellsAnExifSegment) {
  const Bytes block = exif_block(6, false);
  EXPECT_TRUE(tarvel_exif_has_header(block.data(), block.size()));
  EXPECT_FALSE(tarvel_exif_has_header(block.data(), 5));
  const Bytes bare = exif_block(6, false, false);
  EXPECT_FALSE(tarvel_exif_has_header(bare.data(), bare.size()));
  EXPECT_FALSE(tarvel_exif_has_header(nullptr, 10));
}

}  // namespace

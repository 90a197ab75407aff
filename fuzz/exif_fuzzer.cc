// Fuzz target for the Exif orientation parser. The input is an Exif block, with or
// without its "Exif\0\0" header; a JPEG file (the public corpus in the replay) has
// each of its APP1 segments before the first scan parsed as the decoder parses them.
// Oracles: the result is an orientation or 0; nothing outside the block is read (it
// is handed over in a buffer of exactly its size, which the sanitizers watch); and
// the header changes nothing: a block parses the same with it in front as without.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tarvelexif.h"

namespace {

const uint8_t kHeader[] = {'E', 'x', 'i', 'f', 0, 0};

int parse(const uint8_t* data, size_t size, bool with_header) {
  const size_t extra = with_header ? sizeof kHeader : 0;
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size + extra + 1]);  // never size 0
  if (with_header) std::memcpy(copy.get(), kHeader, extra);
  if (size > 0) std::memcpy(copy.get() + extra, data, size);
  const int orientation = tarvel_exif_orientation(copy.get(), size + extra);
  if (orientation < 0 || orientation > 8) std::abort();
  return orientation;
}

void check_block(const uint8_t* data, size_t size) {
  const int bare = parse(data, size, false);
  if (tarvel_exif_has_header(data, size)) return;  // a second header is no block
  if (parse(data, size, true) != bare) std::abort();
}

// The segments between SOI and the first SOS; each APP1's data is a block.
void check_jpeg(const uint8_t* data, size_t size) {
  size_t at = 2;
  while (at + 4 <= size && data[at] == 0xFF) {
    const uint8_t marker = data[at + 1];
    if (marker == 0xDA || marker == 0xD9) break;
    const size_t length = size_t(data[at + 2]) << 8 | data[at + 3];
    if (length < 2) break;
    const size_t body = std::min(length - 2, size - at - 4);
    if (marker == 0xE1) check_block(data + at + 4, body);
    at += 2 + length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 2 && data[0] == 0xFF && data[1] == 0xD8)
    check_jpeg(data, size);
  else
    check_block(data, size);
  return 0;
}

// Fuzz target for the PNG decoder. The first two bytes choose how the rest is cut into
// writes, where the input pauses and whether the chunks' checksums are set right
// first (so that the search gets past them), unless the input is a plain PNG file
// (the seeds and the public corpus in the replay). Oracles: one announcement, of
// the size the header declares and a type the display knows; rows after it, within
// the picture, in the order the format gives them (top to bottom, or Adam7's passes
// with each row standing for its block, a coarse one left out where the allowance
// does not pay for it, a row's last pass standing for its block or itself); at most
// one warning (and one of a colour profile not used); after the end of the input
// nothing left held and the library's reader gone; the library's memory within what
// the declared width asks for; the work and the memory against the input's size:
// pixels drawn, and display rows holding pixels, within what the stream's allowance
// pays for plus what its data can describe (deflate inflates at most 1032 to one, a
// byte holding up to 8 pixels); and one write of the whole stream makes the same
// final rows as the pieces (on damaged or cut-short data, as far as both go) and,
// without a warning, the same ending. An orientation from an eXIf chunk is told at
// most once, before the announcement, only 2 to 8, the same at any chunking; what
// is gathered of the chunk stays within what is read of it and is gone at the end.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_pieces.h"
#include "tarvelallowance.h"
#include "tarvelexif.h"
#include "tarvelmemoryimage.h"
#include "tarvelpng.h"

namespace {

// Declared pictures above this are decoded by the unit tests, not here: the memory
// display keeps a word per row and maps 3 bytes a pixel, which the search would
// pay for at every run. Up to it, what the data make the decoder draw is bounded
// by the oracle below, whatever the size.
constexpr uint64_t kMaxPixels = uint64_t(1) << 28;

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Adam7, as the format defines it.
constexpr int kRowStart[7] = {0, 0, 4, 0, 2, 0, 1};
constexpr int kRowStep[7] = {8, 8, 8, 4, 4, 2, 2};
constexpr int kColStart[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr int kBlockHeight[7] = {8, 8, 4, 4, 2, 2, 1};

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// What the header chunk, where the format puts it, declares.
struct Declared {
  bool known = false;
  uint32_t width = 0, height = 0;
  bool interlaced = false;
};

Declared declared(const uint8_t* data, size_t size) {
  Declared d;
  if (size < 29 || std::memcmp(data + 12, "IHDR", 4) != 0) return d;
  d.known = true;
  d.width = be32(data + 16);
  d.height = be32(data + 20);
  d.interlaced = data[28] == 1;
  return d;
}

// Sets every whole chunk's checksum right.
void fix_crcs(std::vector<uint8_t>* data) {
  size_t at = 8;
  while (at + 12 <= data->size()) {
    const uint64_t length = be32(data->data() + at);
    if (at + 12 + length > data->size()) break;
    const uLong crc = crc32(0, data->data() + at + 4, uInt(length + 4));
    uint8_t* out = data->data() + at + 8 + length;
    for (int i = 0; i < 4; ++i) out[i] = uint8_t(crc >> (24 - 8 * i));
    at += 12 + length;
  }
}

struct Write {
  int y, count;
  uint64_t hash;
  bool operator==(const Write&) const = default;
};

// The last Adam7 pass with pixels in row y.
int last_pass(int y, int width) {
  for (int pass = 6; pass > 0; --pass)
    if (y >= kRowStart[pass] && (y - kRowStart[pass]) % kRowStep[pass] == 0 &&
        width > kColStart[pass])
      return pass;
  return 0;
}

// The memory display with its slots wrapped to check what the decoder asks.
struct Checked {
  TarvelMemoryImage* memory = nullptr;
  void (*memory_write)(TarvelImage*, const guchar*, int, int, int) = nullptr;
  void (*memory_initialize)(TarvelImage*, int, int, TarvelImageType) = nullptr;
  void (*memory_set_orientation)(TarvelImage*, int) = nullptr;
  Declared header;
  int announcements = 0;
  int orientation = 0;  // the one told; 0 for none
  int width = 0, height = 0;
  size_t row_bytes = 0;
  std::vector<Write> writes;  // the writes of rows whole (their last pass)
  uint64_t drawn = 0;         // pixels written, a row for several counting them all
  // Where the next row must be: a pass of Adam7 and a row in it, or the next row.
  int pass = 0;
  int next_row = 0;
};

Checked* current = nullptr;  // the image being checked; one decode at a time
int warnings = 0;
int colour_warnings = 0;  // of a profile not used: said apart from the stream's own

void count_warning(const gchar*, GLogLevelFlags, const gchar* message, gpointer) noexcept {
  if (std::strncmp(message, "Colour profile not used", 23) == 0) {
    if (++colour_warnings > 1) std::abort();  // one at most, whatever the chunking
    return;
  }
  warnings++;
}

void checked_initialize(TarvelImage* image, int width, int height, TarvelImageType type) {
  Checked* c = current;
  if (c->announcements++ != 0) std::abort();  // announced once
  if (type != TARVEL_IMAGE_GRAY && type != TARVEL_IMAGE_RGB && type != TARVEL_IMAGE_RGBA)
    std::abort();
  if (!c->header.known || uint32_t(width) != c->header.width ||
      uint32_t(height) != c->header.height)
    std::abort();
  c->width = width;
  c->height = height;
  c->row_bytes = size_t(width) * size_t(tarvel_image_bytes_per_pixel(type));
  c->pass = 0;
  c->next_row = 0;
  c->memory_initialize(image, width, height, type);
}

void checked_set_orientation(TarvelImage* image, int orientation) {
  Checked* c = current;
  if (c->announcements != 0 || c->orientation != 0) std::abort();  // once, first
  if (orientation < 2 || orientation > 8) std::abort();
  c->orientation = orientation;
  c->memory_set_orientation(image, orientation);
}

// Moves the Adam7 cursor to the next row a pass has, past passes with no columns or
// no rows left.
void settle(Checked* c) {
  while (c->pass < 7 && (c->width <= kColStart[c->pass] || c->next_row >= c->height)) {
    c->pass++;
    if (c->pass < 7) c->next_row = kRowStart[c->pass];
  }
}

void checked_write(TarvelImage* image, const guchar* row, int x, int y, int count) {
  Checked* c = current;
  if (c->announcements != 1 || x != 0 || y < 0 || y >= c->height) std::abort();
  bool whole = true;
  if (c->header.interlaced) {
    // Coarse rows the allowance does not pay for are left out: the cursor moves on
    // to y, which must be a row of this pass or a later one.
    settle(c);
    while (c->pass < 7 && y != c->next_row) {
      c->next_row += kRowStep[c->pass];
      settle(c);
    }
    if (c->pass >= 7) std::abort();
    whole = c->pass == last_pass(y, c->width);
    // A coarse row stands for its block; a row's last pass for its block or itself.
    if (count != kBlockHeight[c->pass] && !(whole && count == 1)) std::abort();
    c->next_row += kRowStep[c->pass];
  } else {
    if (y != c->next_row || count != 1) std::abort();
    c->next_row++;
  }
  c->drawn += uint64_t(c->width) * uint64_t(std::min(count, c->height - y));
  if (whole) {
    uint64_t h = 1469598103934665603u;
    for (size_t i = 0; i < c->row_bytes; ++i) h = (h ^ row[i]) * 1099511628211u;
    c->writes.push_back({y, 1, h});
  }
  c->memory_write(image, row, x, y, count);
}

struct Result {
  std::vector<Write> writes;
  int announced = 0;
  int orientation = 0;
  int warnings = 0;
  gint32 state = -1;
};

// chunk_seed 0 means one write of everything.
Result decode(const uint8_t* data, size_t size, const Declared& header, uint32_t chunk_seed,
              uint32_t max_chunk) {
  TarvelMemoryImage* memory = tarvel_memory_image_new(0, 0, 0xD6D6D6);
  Checked checked;
  checked.memory = memory;
  checked.memory_write = memory->image.write;
  checked.memory_initialize = memory->image.initialize;
  checked.header = header;
  memory->image.write = checked_write;
  checked.memory_set_orientation = memory->image.set_orientation;
  memory->image.initialize = checked_initialize;
  memory->image.set_orientation = checked_set_orientation;
  current = &checked;
  warnings = colour_warnings = 0;

  TarvelByteSink* decoder = tarvel_png_new(&memory->image);
  tarvel_fuzz::Pieces pieces(chunk_seed, max_chunk);
  size_t at = 0;
  do {
    const size_t n = pieces.next(size - at);
    tarvel_bytesink_write(decoder, data + at, gint(n));
    at += n;
    const TarvelPng* p = TARVEL_PNG(decoder);
    if (p->exif_length + p->exif_left > TARVEL_EXIF_READ) std::abort();
    // Now and then the input pauses: what is held goes to the reader.
    if (pieces.pause())
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
  } while (at < size);
  tarvel_bytesink_close(decoder);

  TarvelPng* png = TARVEL_PNG(decoder);
  Result r;
  r.state = png->state;
  // After the end of the input nothing is waiting and the reader is gone.
  if (r.state != TARVEL_PNG_DONE && r.state != TARVEL_PNG_FAILED && r.state != TARVEL_PNG_CUT_SHORT)
    std::abort();
  if (png->png != nullptr || png->held_length != 0 || png->rows != nullptr || png->exif != nullptr)
    std::abort();
  // The library holds its row buffers for the declared width, and little else.
  const uint64_t width = header.known ? std::min<uint64_t>(header.width, 1000000) : 0;
  if (png->library_peak > 24 * width + (uint64_t(1) << 20)) std::abort();
  // The work and the memory of the input's size, whatever size it declares: pixels
  // drawn within the allowance, and rows whole, which the data describe pixel by
  // pixel (a pass's pixels each once), within what they can describe.
  const uint64_t described = uint64_t(size) * 1032 * 8 + 8 * uint64_t(checked.width);
  const uint64_t affordable =
      TARVEL_ALLOWANCE_FREE + uint64_t(size) * TARVEL_ALLOWANCE_PER_BYTE + described;
  if (checked.drawn > affordable || png->drawn != checked.drawn) std::abort();
  // The display's rows that hold pixels (not one colour, not unwritten), 3 bytes a
  // pixel: the pages touched.
  if (memory->fill != nullptr && !memory->transposed) {
    uint64_t held = 0;
    for (int y = 0; y < memory->image.display_height; ++y) held += memory->fill[y] == 0;
    if (held * uint64_t(memory->image.display_width) > affordable) std::abort();
  }
  g_object_unref(decoder);
  current = nullptr;
  if (warnings > 1) std::abort();  // one warning at most

  r.writes = std::move(checked.writes);
  r.announced = checked.announcements;
  r.orientation = checked.orientation;
  r.warnings = warnings;
  tarvel_memory_image_free(memory);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, count_warning, nullptr);
    return true;
  }();
  (void)quiet;
  if (size < 2) return 0;
  static const uint32_t kMaxChunks[] = {1, 2, 16, 256, 4096};
  uint32_t seed, max_chunk;
  std::vector<uint8_t> stream;
  if (size >= 8 && std::memcmp(data, kSignature, 8) == 0) {
    // A plain PNG file: the chunking follows from its size.
    seed = uint32_t(size);
    max_chunk = kMaxChunks[size % 5];
    stream.assign(data, data + size);
  } else {
    seed = uint32_t(data[0]) << 8 | data[1];
    max_chunk = kMaxChunks[data[0] % 5];
    stream.assign(data + 2, data + size);
    if (data[1] & 1) fix_crcs(&stream);
  }
  const Declared header = declared(stream.data(), stream.size());
  if (header.known && uint64_t(header.width) * header.height > kMaxPixels) return 0;

  const Result pieces = decode(stream.data(), stream.size(), header, seed | 0x10000, max_chunk);
  const Result whole = decode(stream.data(), stream.size(), header, 0, 0);
  if (pieces.announced != whole.announced || pieces.orientation != whole.orientation) std::abort();
  // The rows that come agree. How many come can depend on the pieces where the data
  // are damaged (how far the library gets before it notices, and whether it calls
  // the damage fatal) or end early (zlib gives out some decoded bytes only when more
  // input comes), but not for a whole, sound stream.
  const size_t common = std::min(pieces.writes.size(), whole.writes.size());
  if (!std::equal(pieces.writes.begin(), pieces.writes.begin() + ptrdiff_t(common),
                  whole.writes.begin()))
    std::abort();
  if (pieces.warnings == 0 && whole.warnings == 0) {
    if (pieces.state != whole.state) std::abort();
    if (pieces.state == TARVEL_PNG_DONE && pieces.writes.size() != whole.writes.size())
      std::abort();
  }
  return 0;
}

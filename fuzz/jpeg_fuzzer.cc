// Fuzz target for the JPEG decoder. The first two bytes choose how the rest is cut
// into writes and the rest is the stream, unless the input is a plain JPEG file. Oracles: rows come
// after the announcement, in order from 0 and never at or beyond the height; an orientation is
// told at most once, before the announcement, and only a turning one; a finished decoder wrote
// every row or said why not; the work and the memory stay those of the data whatever size is
// declared (see within_allowance; campaigns add libFuzzer's -rss_limit_mb and -timeout); and one
// write of the whole stream ends in the same state with the same number of rows and, where the
// library's picture cannot depend on the chunking (see pixels_comparable), the same picture byte
// for byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz_pieces.h"
#include "tarveljpeg.h"
#include "tarvelmemoryimage.h"

namespace {

// The memory display with its write slot wrapped to check the order of rows.
struct Checked {
  TarvelMemoryImage* memory;
  void (*memory_write)(TarvelImage*, const guchar*, int, int, int);
  void (*memory_initialize)(TarvelImage*, int, int, TarvelImageType);
  void (*memory_set_orientation)(TarvelImage*, int);
  int announcements = 0;
  int orientations = 0;
  int next_row = 0;
  int width = 0, height = 0;
  uint64_t pixels = 0;  // in all rows written
};

Checked* current = nullptr;  // the image being checked; one decode at a time

void checked_initialize(TarvelImage* image, int width, int height, TarvelImageType type) {
  if (current->announcements++ != 0) std::abort();  // announced once
  // CMYK only for a display that took the stream's CMYK profile.
  if (type != TARVEL_IMAGE_RGB && type != TARVEL_IMAGE_GRAY &&
      !(type == TARVEL_IMAGE_CMYK && image->colour_source != nullptr))
    std::abort();
  current->width = width;
  current->height = height;
  current->memory_initialize(image, width, height, type);
}

void checked_set_orientation(TarvelImage* image, int orientation) {
  if (current->announcements != 0 || current->orientations++ != 0) std::abort();
  if (orientation < 2 || orientation > 8) std::abort();
  current->memory_set_orientation(image, orientation);
}

void checked_write(TarvelImage* image, const guchar* row, int x, int y, int count) {
  if (current->announcements != 1) std::abort();                     // rows only after the size
  if (y != current->next_row || y >= current->height) std::abort();  // in order, in range
  if (x != 0 || count != 1) std::abort();
  current->next_row++;
  current->pixels += uint64_t(current->width);
  current->memory_write(image, row, x, y, count);
}

struct Result {
  int rows = 0;
  int announced = 0;
  gint32 state = -1;
  int width = 0, height = 0;
  // The picture, kept for the comparison: rows 0 .. rows - 1 are the ones written.
  // Copying it, or reading the rows never written, would cost more than decoding.
  std::unique_ptr<TarvelMemoryImage, void (*)(TarvelMemoryImage*)> memory{nullptr,
                                                                          tarvel_memory_image_free};
  size_t pixel_bytes = 0;
  long warnings = 0;  // the library's corrupt-data warnings, and the decoder's own
};

// The work and the memory a stream may cost, from its size alone, whatever size it
// declares: the decoder decodes rows and keeps coefficients for no more blocks than
// tarvel_jpeg_allowance says. A block is 64 pixels of its component, and a picture
// has up to 16 times the pixels of a component sampled 4 times less each way, so
// rows may come to 1024 pixels a block. The last pass may make the library read a
// few iMCU rows past the rows shown (of 4 components sampled 4 x 4, 65500 wide),
// and besides coefficients it holds buffers a few such rows high.
void within_allowance(const TarvelJpeg* decoder, size_t size, uint64_t pixels) {
  const uint64_t blocks = tarvel_jpeg_allowance(gint64(size));
  constexpr uint64_t kWidestImcuRow = uint64_t(65500 / 8 + 1) * 4 * 4 * 4;  // blocks
  if (pixels > blocks * 1024 + 4 * 32 * 65500) std::abort();
  const uint64_t kept = (blocks + 4 * kWidestImcuRow) * sizeof(JBLOCK);
  if (decoder->memory.coefficient_bytes > kept) std::abort();
  if (decoder->memory.library_bytes > kept + (64 << 20)) std::abort();
}

// chunk_seed 0 means one write of everything.
Result decode(const uint8_t* data, size_t size, uint32_t chunk_seed, uint32_t max_chunk) {
  TarvelMemoryImage* memory = tarvel_memory_image_new(0, 0, 0xD6D6D6);
  Checked checked{memory, memory->image.write, memory->image.initialize,
                  memory->image.set_orientation};
  memory->image.write = checked_write;
  memory->image.initialize = checked_initialize;
  memory->image.set_orientation = checked_set_orientation;
  current = &checked;

  TarvelByteSink* decoder = tarvel_jpeg_new(&memory->image);
  tarvel_fuzz::Pieces pieces(chunk_seed, max_chunk);
  size_t at = 0;
  do {
    const size_t n = pieces.next(size - at);
    tarvel_bytesink_write(decoder, data + at, gint(n));
    at += n;
  } while (at < size);
  // The end of the input, as the viewer announces it: whatever is held is decoded.
  tarvel_bytesink_close(decoder);

  Result r;
  r.rows = checked.next_row;
  r.announced = checked.announcements;
  r.state = TARVEL_JPEG(decoder)->state;
  r.warnings = TARVEL_JPEG(decoder)->error.num_warnings;
  within_allowance(TARVEL_JPEG(decoder), size, checked.pixels);
  // A finished decoder wrote every row, unless the data ended short of them.
  if (r.state == TARVEL_JPEG_DONE && r.rows > checked.height) std::abort();
  if (r.state == TARVEL_JPEG_DONE && r.rows != checked.height && r.warnings == 0) std::abort();
  // After the end of the input nothing is left waiting.
  if (r.state != TARVEL_JPEG_DONE && r.state != TARVEL_JPEG_FAILED && r.state != TARVEL_JPEG_HEADER)
    std::abort();
  if (r.state == TARVEL_JPEG_FAILED || r.state == TARVEL_JPEG_DONE) {
    if (TARVEL_JPEG(decoder)->backlog_length != 0) std::abort();
  }
  g_object_unref(decoder);
  current = nullptr;

  r.width = memory->image.display_width;
  r.height = memory->image.display_height;
  if (memory->pixels) r.pixel_bytes = size_t(r.width) * size_t(r.height) * 3;
  r.memory.reset(memory);
  return r;
}

// A 0xFF fill byte, and maybe more, followed by a stuffed zero: in entropy-coded
// data a fill byte where no marker follows.
bool has_fill_before_stuffed_zero(const uint8_t* data, size_t size) {
  for (size_t i = 0; i + 2 < size; ++i) {
    if (data[i] != 0xFF || data[i + 1] != 0xFF) continue;
    size_t j = i + 2;
    while (j < size && data[j] == 0xFF) ++j;
    if (j < size && data[j] == 0x00) return true;
    i = j - 1;
  }
  return false;
}

// Whether the pieces and the whole stream must give the same picture. libjpeg-turbo
// decodes an MCU with a fast reader when it holds at least 512 bytes per block of
// it, otherwise with a careful one, so a few hundred bytes per write and one write
// of everything reach different readers. On valid data the two agree. On damaged
// data they need not: a fill byte before a stuffed zero is a data byte to the
// careful reader and a marker to the fast one, which then leaves the MCU to the
// careful reader on top of the coefficients it had already stored; the picture
// then depends on the chunking and the library need not warn at all
// (tests/jpeg_damaged_test.cc). Streams the library warned about in either decode
// are left out too, as their picture rests on the library's guesses. The other
// oracles hold for every stream.
bool pixels_comparable(const Result& pieces, const Result& whole, const uint8_t* data,
                       size_t size) {
  return pieces.warnings == 0 && whole.warnings == 0 && !has_fill_before_stuffed_zero(data, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const uint32_t kMaxChunks[] = {1, 2, 16, 256, 4096};
  uint32_t seed, max_chunk;
  if (data[0] == 0xFF && data[1] == 0xD8) {
    // A plain JPEG file (the public corpus in the replay): the chunking follows
    // from its size.
    seed = uint32_t(size);
    max_chunk = kMaxChunks[size % 5];
  } else {
    seed = uint32_t(data[0]) << 8 | data[1];
    max_chunk = kMaxChunks[data[0] % 5];
    data += 2;
    size -= 2;
  }
  const Result pieces = decode(data, size, seed | 0x10000, max_chunk);
  const Result whole = decode(data, size, 0, 0);
  if (pieces.announced != whole.announced || pieces.width != whole.width ||
      pieces.height != whole.height || pieces.pixel_bytes != whole.pixel_bytes)
    std::abort();
  // Where the data run short of the picture the decoder stops at the rows they
  // reach, and that, like the picture, rests on how the library read damaged data.
  if (!pixels_comparable(pieces, whole, data, size)) return 0;
  if (pieces.rows != whole.rows || pieces.state != whole.state) std::abort();
  if (pieces.memory->image.turn != whole.memory->image.turn) std::abort();
  // The pictures agree: row by row, the same rows never written or kept as one
  // colour and the same pixels in the others; a picture turned a quarter, kept
  // transposed, column by column over the columns written. What was never written
  // is not read: that would cost more than decoding.
  const TarvelMemoryImage* a = pieces.memory.get();
  const TarvelMemoryImage* b = whole.memory.get();
  if (!pieces.pixel_bytes) return 0;
  if (a->transposed != b->transposed) std::abort();
  if (a->transposed) {
    if (a->columns_first != b->columns_first || a->columns_end != b->columns_end) std::abort();
    const size_t column = size_t(pieces.height) * 3;
    const size_t at = size_t(a->columns_first) * column;
    const size_t length = size_t(MAX(a->columns_end - a->columns_first, 0)) * column;
    if (std::memcmp(a->pixels + at, b->pixels + at, length) != 0) std::abort();
    return 0;
  }
  const size_t stride = size_t(pieces.width) * 3;
  for (int y = 0; y < pieces.height; ++y) {
    if (a->fill[y] != b->fill[y]) std::abort();
    if (a->fill[y] == 0 && std::memcmp(a->pixels + y * stride, b->pixels + y * stride, stride) != 0)
      std::abort();
  }
  return 0;
}

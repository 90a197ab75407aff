// Damaged entropy-coded data whose picture depends on how much input libjpeg holds
// when it decodes the damaged block, with a plain suspending source and with the
// decoder alike. The fuzz target compares pieces with one write only where this
// cannot happen; these fixtures show why.
//
// Both fixtures hold 0xFF 0xFF 0x00 in their entropy-coded data (a fill byte where
// no marker follows; see tests/data/make_damaged_jpeg.py). libjpeg-turbo decodes a
// block with a fast reader when it holds 512 bytes or more per block of the MCU,
// otherwise with a careful one. The careful reader takes the bytes as a 0xFF data
// byte; the fast one takes them for a marker, gives up on the MCU and leaves it to
// the careful reader, which decodes over the coefficients the fast one had already
// stored. Writes of a few hundred bytes never reach the fast reader; one write of
// the whole stream does, and gives the picture the library's own tools give.
#include <gtest/gtest.h>

#include <algorithm>
#include <csetjmp>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "jpeg_support.h"

namespace {

Bytes read_fixture(const std::string& name) {
  std::ifstream in(std::string(TARVEL_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Picture {
  std::vector<Bytes> rows;
  long warnings = 0;  // the library's count of corrupt-data warnings
  bool fatal = false;
};

// ---- A plain suspending source, sharing no code with the decoder ----

// The library's unconsumed bytes are kept and the next write is appended to them;
// every request for more input suspends.
struct PlainSource {
  jpeg_source_mgr pub;
  Bytes held;
  size_t skip = 0;  // bytes still to drop from the front of the next write
};

struct PlainError {
  jpeg_error_mgr pub;
  jmp_buf escape;
};

struct PlainRun {
  jpeg_decompress_struct cinfo;
  PlainError err;
  PlainSource src;
  int stage = 0;  // 0 header, 1 starting, 2 rows, 3 last row read
  JSAMPROW row = nullptr;
  size_t stride = 0;
  Picture* picture = nullptr;
};

void plain_noop(j_decompress_ptr) noexcept {}
boolean plain_fill(j_decompress_ptr) noexcept {
  return FALSE;
}

void plain_skip(j_decompress_ptr d, long n) noexcept {
  if (n <= 0) return;
  auto* src = reinterpret_cast<PlainSource*>(d->src);
  const size_t here = std::min(src->pub.bytes_in_buffer, size_t(n));
  src->pub.next_input_byte += here;
  src->pub.bytes_in_buffer -= here;
  src->skip += size_t(n) - here;
}

void plain_error_exit(j_common_ptr cinfo) noexcept {
  longjmp(reinterpret_cast<PlainError*>(cinfo->err)->escape, 1);
}

void plain_silent(j_common_ptr) noexcept {}

bool plain_create(PlainRun* run) {
  if (setjmp(run->err.escape)) return false;
  jpeg_create_decompress(&run->cinfo);
  return true;
}

// One write's library work; false on a fatal error. No C++ object lives in this
// frame across a library call.
bool plain_step(PlainRun* run) {
  j_decompress_ptr d = &run->cinfo;
  if (setjmp(run->err.escape)) return false;
  if (run->stage == 0) {
    if (jpeg_read_header(d, TRUE) == JPEG_SUSPENDED) return true;
    run->stage = 1;
  }
  if (run->stage == 1) {
    if (!jpeg_start_decompress(d)) return true;
    run->stride = size_t(d->output_width) * size_t(d->output_components);
    run->row = static_cast<JSAMPROW>(
        (*d->mem->alloc_large)(reinterpret_cast<j_common_ptr>(d), JPOOL_IMAGE, run->stride));
    run->stage = 2;
  }
  while (run->stage == 2 && d->output_scanline < d->output_height) {
    if (jpeg_read_scanlines(d, &run->row, 1) == 0) return true;
    run->picture->rows.emplace_back(run->row, run->row + run->stride);
  }
  run->stage = 3;
  return true;
}

// chunk 0: one write of everything.
Picture plain_decode(const Bytes& data, size_t chunk) {
  Picture picture;
  auto run = std::make_unique<PlainRun>();
  run->picture = &picture;
  run->cinfo.err = jpeg_std_error(&run->err.pub);
  run->err.pub.error_exit = plain_error_exit;
  run->err.pub.output_message = plain_silent;
  if (!plain_create(run.get())) {
    ADD_FAILURE() << "jpeg_create_decompress failed";
    return picture;
  }
  PlainSource& src = run->src;
  src.pub.init_source = plain_noop;
  src.pub.term_source = plain_noop;
  src.pub.fill_input_buffer = plain_fill;
  src.pub.skip_input_data = plain_skip;
  src.pub.resync_to_restart = jpeg_resync_to_restart;
  run->cinfo.src = &src.pub;

  if (chunk == 0) chunk = data.size();
  for (size_t at = 0; at < data.size() && run->stage < 3; at += chunk) {
    const size_t n = std::min(chunk, data.size() - at);
    const size_t dropped = std::min(src.skip, n);
    src.skip -= dropped;
    Bytes held(src.pub.next_input_byte, src.pub.next_input_byte + src.pub.bytes_in_buffer);
    held.insert(held.end(), data.begin() + ptrdiff_t(at + dropped),
                data.begin() + ptrdiff_t(at + n));
    src.held.swap(held);
    src.pub.next_input_byte = src.held.data();
    src.pub.bytes_in_buffer = src.held.size();
    if (!plain_step(run.get())) {
      picture.fatal = true;
      break;
    }
  }
  picture.warnings = run->err.pub.num_warnings;
  jpeg_destroy_decompress(&run->cinfo);
  return picture;
}

// ---- The decoder at the same chunking ----

Picture decoder_decode(const Bytes& data, size_t chunk) {
  Picture picture;
  RecordingImage image;
  TarvelByteSink* decoder = tarvel_jpeg_new(image.get());
  feed_and_close(decoder, data, chunk);
  picture.warnings = TARVEL_JPEG(decoder)->error.num_warnings;
  picture.fatal = TARVEL_JPEG(decoder)->state == TARVEL_JPEG_FAILED;
  g_object_unref(decoder);
  for (const ImageCall& call : image.calls)
    if (call.kind == ImageCall::kWrite) picture.rows.push_back(call.bytes);
  return picture;
}

// The first row in which two pictures differ (a missing row counts); -1 when none.
int first_difference(const std::vector<Bytes>& a, const std::vector<Bytes>& b) {
  for (size_t y = 0; y < std::max(a.size(), b.size()); ++y)
    if (y >= a.size() || y >= b.size() || a[y] != b[y]) return int(y);
  return -1;
}

struct Damaged {
  const char* file;
  int height;
  bool warned;  // whether the library reports corrupt data, at either chunking
};

void PrintTo(const Damaged& f, std::ostream* os) {
  *os << f.file;
}

class DamagedEntropy : public testing::TestWithParam<Damaged> {};

// The library alone: writes of 256 bytes and one write give every row, but not the
// same rows. Whether it warns does not tell: the quiet fixture differs without a
// word from the library.
TEST_P(DamagedEntropy, LibraryPictureDependsOnChunking) {
  const Damaged& f = GetParam();
  const Bytes data = read_fixture(f.file);
  ASSERT_FALSE(data.empty()) << f.file;
  const Picture pieces = plain_decode(data, 256);
  const Picture whole = plain_decode(data, 0);
  ASSERT_FALSE(pieces.fatal);
  ASSERT_FALSE(whole.fatal);
  ASSERT_EQ(pieces.rows.size(), size_t(f.height));
  ASSERT_EQ(whole.rows.size(), size_t(f.height));
  EXPECT_NE(pieces.rows, whole.rows);
  EXPECT_EQ(pieces.warnings > 0, f.warned) << pieces.warnings;
  EXPECT_EQ(whole.warnings > 0, f.warned) << whole.warnings;
}

// The decoder gathers a few KiB of entropy-coded data before it calls the library,
// so these small streams reach the library in one block, however they arrive, and
// the decoder shows the plain source's picture of the whole stream: the difference
// above is the library's, and the decoder's own handling of the input adds none.
TEST_P(DamagedEntropy, DecoderGivesTheWholeStreamPicture) {
  const Damaged& f = GetParam();
  const Bytes data = read_fixture(f.file);
  ASSERT_FALSE(data.empty()) << f.file;
  const Picture plain = plain_decode(data, 0);
  for (size_t chunk : {size_t(1), size_t(256), size_t(0)}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    const Picture ours = decoder_decode(data, chunk);
    EXPECT_FALSE(ours.fatal);
    EXPECT_EQ(ours.rows.size(), size_t(f.height));
    EXPECT_EQ(first_difference(ours.rows, plain.rows), -1);
    EXPECT_EQ(ours.warnings > 0, plain.warnings > 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DamagedEntropy,
                         testing::Values(Damaged{"damaged-entropy.jpg", 40, true},
                                         Damaged{"damaged-entropy-quiet.jpg", 24, false}),
                         [](const testing::TestParamInfo<Damaged>& info) {
                           return std::string(info.param.warned ? "warned" : "quiet");
                         });

}  // namespace

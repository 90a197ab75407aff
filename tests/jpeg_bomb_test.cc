// Small streams that declare huge pictures and carry next to no data (see
// jpeg_bombs.h), through the decoder at several chunkings: the work and the memory
// are those of the data that arrived. Rows past the data are not asked for, the
// library's memory stays small, and the rows shown are what arrived.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "jpeg_bombs.h"
#include "jpeg_support.h"
#include "tarvelrefptr.h"

namespace {

using DecoderPtr = tarvel::RefPtr<TarvelByteSink>;

// What a row shows: its colour (0xRRGGBB) when it is of one colour throughout,
// else its bytes' hash with the top bit set.
long row_summary(const guchar* row, int width, int bytes_per_pixel) {
  const size_t n = size_t(width) * size_t(bytes_per_pixel);
  bool uniform = true;
  for (size_t i = size_t(bytes_per_pixel); i < n && uniform; ++i)
    uniform = row[i] == row[i % size_t(bytes_per_pixel)];
  if (uniform)
    return bytes_per_pixel == 1 ? long(row[0]) * 0x010101
                                : long(row[0] << 16 | row[1] << 8 | row[2]);
  unsigned long h = 14695981039346656037ul;
  for (size_t i = 0; i < n; ++i) h = (h ^ row[i]) * 1099511628211ul;
  return long(h | (1ul << 62));
}

// An image display that keeps the summary of every row written, and checks that
// rows come in order (a pass starts again from the top).
struct SummaryImage {
  TarvelImage image;  // first: the record is a TarvelImage
  int width = 0, height = 0, announced = 0, bytes_per_pixel = 1;
  std::vector<long> rows;                    // per write, in order
  std::vector<std::array<guchar, 8>> heads;  // per write, the first 8 bytes
  bool in_order = true;
  int next = 0;  // the row due next: after the last pass, the rows it wrote

  SummaryImage() {
    std::memset(&image, 0, sizeof image);
    image.initialize = [](TarvelImage* i, int w, int h, TarvelImageType type) {
      auto* self = reinterpret_cast<SummaryImage*>(i);
      self->width = w;
      self->height = h;
      self->bytes_per_pixel = tarvel_image_bytes_per_pixel(type);
      self->announced++;
    };
    image.write = [](TarvelImage* i, const guchar* row, int, int y, int) {
      auto* self = reinterpret_cast<SummaryImage*>(i);
      if (y != self->next && y != 0) self->in_order = false;
      self->next = y + 1;
      self->rows.push_back(row_summary(row, self->width, self->bytes_per_pixel));
      std::array<guchar, 8> head{};
      std::copy_n(row, std::min(size_t(self->width) * size_t(self->bytes_per_pixel), head.size()),
                  head.begin());
      self->heads.push_back(head);
    };
  }
  TarvelImage* get() { return &image; }
};

// The library's first `count` rows of a single-scan stream handed over whole,
// summarised, as far as it gives them.
struct LibraryRows {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  jmp_buf escape;
};

void library_error_exit(j_common_ptr cinfo) noexcept {
  longjmp(reinterpret_cast<LibraryRows*>(cinfo->client_data)->escape, 1);
}
void library_silent(j_common_ptr, int) noexcept {}

// No C++ object lives in this frame across a library call.
bool library_run(LibraryRows* run, const jpeg_bombs::Stream* data, int count, long* rows) {
  j_decompress_ptr d = &run->cinfo;
  if (setjmp(run->escape)) return false;
  jpeg_create_decompress(d);
  jpeg_mem_src(d, data->data(), (unsigned long)data->size());
  jpeg_read_header(d, TRUE);
  jpeg_start_decompress(d);
  JSAMPROW row = static_cast<JSAMPROW>((*d->mem->alloc_large)(
      reinterpret_cast<j_common_ptr>(d), JPOOL_IMAGE, size_t(d->output_width) * 3));
  for (int y = 0; y < count; ++y) {
    jpeg_read_scanlines(d, &row, 1);
    rows[y] = row_summary(row, int(d->output_width), d->output_components);
  }
  return true;
}

std::vector<long> library_rows(const jpeg_bombs::Stream& data, int count) {
  auto run = std::make_unique<LibraryRows>();
  std::vector<long> rows(size_t(count), -1);
  run->cinfo.err = jpeg_std_error(&run->err);
  run->err.error_exit = library_error_exit;
  run->err.emit_message = library_silent;
  run->cinfo.client_data = run.get();
  if (!library_run(run.get(), &data, count, rows.data())) rows.clear();
  jpeg_destroy_decompress(&run->cinfo);
  return rows;
}

constexpr long kGray = 0x808080;  // coefficients of zero, made up from nothing
constexpr long kWhite = 0xFFFFFF;

struct Bomb {
  std::string name;
  jpeg_bombs::Stream data;
  int width, height;
  int min_rows, max_rows;   // rows in the picture shown (the last pass)
  std::vector<long> top;    // what the first rows show; the rest are gray
  guint64 max_library_mib;  // what the library may allocate, coefficients included
  guint64 max_walked = 0;   // blocks the library's scans may walk (multi-scan streams)
  bool checked = true;      // whether the rows are as above; else only their first pixels
};

void PrintTo(const Bomb& b, std::ostream* os) {
  *os << b.name;
}

// A row of `white` white pixels, then gray.
long white_then_gray(int width, int white) {
  std::vector<uint8_t> row(size_t(width) * 3, 0x80);
  std::fill_n(row.begin(), white * 3, 0xFF);
  return row_summary(row.data(), width, 3);
}

// A progressive 16 x 16 white picture whose header says 4096 x 65500.
jpeg_bombs::Stream white_16_declaring_4096x65500() {
  JpegSpec spec;
  spec.width = spec.height = 16;
  spec.progressive = true;
  Bytes data = make_jpeg_from(spec, std::vector<uint8_t>(16 * 16 * 3, 255));
  const size_t sof = find_marker(data, 0xC2);
  std::copy_n(std::begin({0xFF, 0xDC, 0x10, 0x00}), 4, data.begin() + ptrdiff_t(sof + 5));
  return data;
}

std::vector<Bomb> bombs() {
  using namespace jpeg_bombs;
  const std::vector<long> gray = {kGray};
  std::vector<Bomb> b;
  // The hostile set: no data, or next to none, and not even the first iMCU row's
  // worth of blocks paid for. Nothing, or next to nothing, is decoded.
  b.push_back({"restart_30000", restart_only(30000, 30000), 30000, 30000, 0, 16, gray, 16});
  b.push_back({"restart_65500", restart_only(65500, 65500), 65500, 65500, 0, 16, gray, 16});
  b.push_back({"arith_30000", arithmetic_empty(30000, 30000), 30000, 30000, 0, 16, gray, 16});
  b.push_back({"arith_65500", arithmetic_empty(65500, 65500), 65500, 65500, 0, 16, gray, 16});
  // A complete first scan of end-of-band runs: coefficients are kept as far as the
  // data can fill them, two iMCU rows of the luminance.
  b.push_back({"eob_runs_26000", eob_runs(26000, 26000), 26000, 26000, 16, 64, gray, 16, 20000});
  // 8001 empty scans after a complete one: the whole picture (the 80 KB pay for its
  // coefficients), and the walks over empty scans that the 80 KB pay for, about
  // two of 500000 blocks, not 256 of them.
  b.push_back({"empty_scans_4000x8000", empty_scans(4000, 8000, 8001), 4000, 8000, 8000, 8000, gray,
               96, 2000000});

  // Narrower pictures, whose first rows the bytes pay for: rows past the end of the
  // data are still not asked for (the bytes would pay for 80 to 144 rows).
  // Restart markers only: the data end at the first MCU, and the next interval is
  // empty too. The library decodes an iMCU row ahead for its upsampling.
  b.push_back({"restart_4000", restart_only(4000, 30000), 4000, 30000, 16, 32, gray, 16});
  // An arithmetic-coded scan is spent at its first MCU. What the library makes of
  // zeros is not gray.
  const Stream arith = arithmetic_empty(2000, 30000);
  b.push_back({"arith_2000", arith, 2000, 30000, 16, 32, library_rows(arith, 32), 16});
  // The first scan's header, then the end of the image.
  b.push_back(
      {"missing_scan_2000", missing_scan(2000, 30000), 2000, 30000, 16, 32, gray, 16, 3000});
  // One MCU row of data (1876 MCUs, which fill whole bytes): shown, white, and an
  // iMCU row after it as the library makes it: the MCU that finds no data gets zero
  // bits (no DC difference: white), the rest nothing.
  std::vector<long> top(16, kWhite);
  top.resize(32, white_then_gray(30016, 16));
  b.push_back(
      {"restart_30016_signal", restart_only(30016, 30016, true), 30016, 30016, 16, 32, top, 16});
  // One byte per interval: every interval's data run out at once, yet are not
  // empty. The allowance stops the rows.
  b.push_back(
      {"byte_per_interval_4000", byte_per_interval(4000, 30000), 4000, 30000, 16, 64, gray, 16});
  // Real data, a 16 x 16 white picture, in a progressive stream declaring 4096 x
  // 65500: its first rows show it (its later scans bring the coefficients of other
  // blocks of so wide a picture, and it is smoothed), nothing past it is asked for.
  const std::vector<long> unchecked;
  b.push_back({"white_16_in_4096x65500", white_16_declaring_4096x65500(), 4096, 65500, 16, 32,
               unchecked, 16, 40000, false});
  return b;
}

class JpegBomb : public testing::TestWithParam<Bomb> {};

TEST_P(JpegBomb, CostsWhatItsDataCost) {
  const Bomb& b = GetParam();
  for (size_t chunk : {size_t(1), size_t(256), size_t(0)}) {
    for (bool pauses : {false, true}) {
      if (pauses && chunk != 256) continue;
      SCOPED_TRACE("chunk " + std::to_string(chunk) + (pauses ? " with pauses" : ""));
      SummaryImage image;
      DecoderPtr decoder(tarvel_jpeg_new(image.get()));
      TarvelJpeg* jpeg = TARVEL_JPEG(decoder.get());
      testing::internal::CaptureStderr();
      const size_t step = chunk == 0 ? b.data.size() : chunk;
      for (size_t at = 0; at < b.data.size(); at += step) {
        tarvel_bytesink_write(decoder.get(), b.data.data() + at,
                              gint(std::min(step, b.data.size() - at)));
        if (pauses) pause_input();
      }
      tarvel_bytesink_close(decoder.get());
      const std::string printed = testing::internal::GetCapturedStderr();

      EXPECT_EQ(image.announced, 1);
      EXPECT_EQ(image.width, b.width);
      EXPECT_EQ(image.height, b.height);
      EXPECT_EQ(jpeg->state, TARVEL_JPEG_DONE);
      EXPECT_TRUE(image.in_order);
      // One warning: the library's about the data, or ours about the cut.
      EXPECT_EQ(count_of(printed, "\n"), 1) << printed;
      EXPECT_LE(jpeg->memory.library_bytes, b.max_library_mib << 20);
      EXPECT_LE(jpeg->memory.walked_blocks, b.max_walked);
      EXPECT_LE(image.rows.size(), size_t(3 * b.max_rows)) << "rows written, passes included";

      // The picture shown is what the last pass wrote.
      const size_t last = size_t(image.next);
      ASSERT_LE(last, image.rows.size());
      const std::vector<long> shown(image.rows.end() - ptrdiff_t(last), image.rows.end());
      EXPECT_GE(int(shown.size()), b.min_rows);
      EXPECT_LE(int(shown.size()), b.max_rows);
      for (size_t y = 0; y < shown.size() && b.checked; ++y)
        ASSERT_EQ(shown[y], y < b.top.size() ? b.top[y] : kGray) << "row " << y;
      if (!b.checked) {
        const size_t first = image.heads.size() - last;
        for (size_t y = 0; y < 8 && y < last; ++y)
          for (guchar v : image.heads[first + y]) ASSERT_EQ(v, 0xFF) << "row " << y;
      }
    }
  }
}

// The scans past the limit are left out. A sound stream of the finest progression
// there is goes through whole up to 256 scans, without a word; past them it is
// shown as its first 256 make it, with one warning, and the library walks no more.
TEST(JpegScans, PastTheLimitTheyAreLeftOut) {
  constexpr int kBlocks = 8 * 8;  // a 64 x 64 gray picture
  for (int scans : {TARVEL_JPEG_MAX_SCANS, 300}) {
    const jpeg_bombs::Stream data = jpeg_bombs::finest_progression(64, 64, scans);
    for (size_t chunk : {size_t(1), size_t(0)}) {
      SCOPED_TRACE(std::to_string(scans) + " scans, chunk " + std::to_string(chunk));
      SummaryImage image;
      DecoderPtr decoder(tarvel_jpeg_new(image.get()));
      testing::internal::CaptureStderr();
      feed_and_close(decoder.get(), data, chunk);
      const std::string printed = testing::internal::GetCapturedStderr();
      EXPECT_EQ(TARVEL_JPEG(decoder.get())->state, TARVEL_JPEG_DONE);
      EXPECT_EQ(image.rows, std::vector<long>(64, kGray));
      EXPECT_EQ(TARVEL_JPEG(decoder.get())->memory.walked_blocks,
                guint64(TARVEL_JPEG_MAX_SCANS * kBlocks));
      if (scans > TARVEL_JPEG_MAX_SCANS) {
        EXPECT_EQ(printed,
                  "Picture shown as its first 256 scans make it: the stream has more than any "
                  "picture needs\n");
      } else {
        EXPECT_EQ(printed, "");
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Hostile, JpegBomb, testing::ValuesIn(bombs()),
                         [](const testing::TestParamInfo<Bomb>& info) { return info.param.name; });

}  // namespace

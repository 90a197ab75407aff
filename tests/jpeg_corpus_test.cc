// Differential test over the public corpus: for every file, the decoder at every
// chunking, with the end of its input announced as the viewer does, makes the calls
// that libjpeg's decode of the whole file implies, and where the library fails, the
// decoder fails the same way. Where the data are damaged or end early (the library
// warns), the decoder stops at the last rows the data reach: its rows are then a
// prefix of the library's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "corpus_files.h"
#include "jpeg_support.h"

namespace {

namespace fs = std::filesystem;

const fs::path kFolder = corpus_folder("jpeg");

size_t row_hash(const uint8_t* row, size_t n) {
  return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(row), n));
}

// Keeps the announcement and a hash of every row in call order, so that pictures
// of a hundred megapixels can be compared at six chunkings.
struct HashImage {
  TarvelImage image;
  size_t row_bytes = 0;  // the library's output row
  std::vector<int> announced;
  std::vector<int> ys;
  std::vector<size_t> hashes;

  HashImage() {
    std::memset(&image, 0, sizeof image);
    image.initialize = [](TarvelImage* i, int w, int h, TarvelImageType type) {
      reinterpret_cast<HashImage*>(i)->announced.insert(
          reinterpret_cast<HashImage*>(i)->announced.end(), {w, h, int(type)});
    };
    image.write = [](TarvelImage* i, const guchar* row, int, int y, int) {
      auto* self = reinterpret_cast<HashImage*>(i);
      self->ys.push_back(y);
      self->hashes.push_back(row_hash(row, self->row_bytes));
    };
  }
};

class Corpus : public testing::TestWithParam<std::string> {};

TEST_P(Corpus, SameRowsAsWholeBufferDecodeAtEveryChunking) {
  if (GetParam().empty())
    GTEST_SKIP() << "public corpus not found at " << kFolder << "; differential test skipped";
  std::ifstream in(kFolder / GetParam(), std::ios::binary);
  const Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  std::vector<int> want_announced;
  std::vector<size_t> want_hashes;
  size_t row_bytes = 0;
  bool fatal = false;
  bool clean = false;  // decoded without a warning: every row must come
  {
    // The library gets the whole file, then the end of it, as djpeg would.
    const Reference ref = reference_decode(data, true);
    // Errors that are not the end's own come without the end too.
    fatal = ref.fatal && reference_decode(data).fatal;
    clean = !ref.fatal && ref.warnings == 0;
    if (ref.announced) {
      const TarvelImageType type = type_for_components(ref.components);
      want_announced = {ref.width, ref.height, int(type)};
      row_bytes = size_t(ref.width) * size_t(tarvel_image_bytes_per_pixel(type));
      if (ref.components == 2 || ref.components > 4) row_bytes *= size_t(ref.components);
    }
    for (const Bytes& row : ref.rows) {
      const Bytes shown = ref.components == 4 ? cmyk_row_to_rgb(row, ref.adobe) : row;
      want_hashes.push_back(row_hash(shown.data(), shown.size()));
    }
    RecordProperty("reference",
                   ref.fatal ? ref.message : std::to_string(ref.rows.size()) + " rows");
  }

  for (size_t chunk : {size_t(1), size_t(2), size_t(13), size_t(787), size_t(4096), size_t(0)}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    HashImage image;
    image.row_bytes = row_bytes;
    TarvelByteSink* decoder = tarvel_jpeg_new(&image.image);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    feed_and_close(decoder, data, chunk);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    const gint32 state = TARVEL_JPEG(decoder)->state;
    g_object_unref(decoder);

    if (clean || !image.announced.empty()) {
      EXPECT_EQ(image.announced, want_announced);
    }
    for (size_t i = 0; i < image.ys.size(); ++i) ASSERT_EQ(image.ys[i], int(i)) << "rows in order";
    ASSERT_LE(image.hashes.size(), want_hashes.size());
    EXPECT_TRUE(std::equal(image.hashes.begin(), image.hashes.end(), want_hashes.begin()))
        << "rows differ";
    if (clean) {
      EXPECT_EQ(image.hashes.size(), want_hashes.size()) << "rows missing";
    }
    EXPECT_EQ(state == TARVEL_JPEG_FAILED, fatal) << "state " << state;
  }
}

INSTANTIATE_TEST_SUITE_P(Jpeg, Corpus, testing::ValuesIn(corpus_files("jpeg", {".jpg", ".jpeg"})),
                         corpus_test_name);

}  // namespace

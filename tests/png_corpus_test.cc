// Differential test over the public corpus (PngSuite and decoders' regression
// files): every file at every chunking, with the end of its input announced as the
// viewer does. Where libpng's whole-file decode reads the file, the decoder makes
// the calls that decode implies and shows the same picture over the background;
// where it refuses the file (the x* files are broken on purpose), the decoder stops
// with one warning, or, when the file just ends early, silently, as any stream cut
// short.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "corpus_files.h"
#include "png_support.h"

namespace {

namespace fs = std::filesystem;

const fs::path kFolder = corpus_folder("png");

class Corpus : public testing::TestWithParam<std::string> {};

TEST_P(Corpus, SamePictureAsWholeFileDecodeOrTheDocumentedStop) {
  if (GetParam().empty())
    GTEST_SKIP() << "public corpus not found at " << kFolder << "; differential test skipped";
  std::ifstream in(kFolder / GetParam(), std::ios::binary);
  const Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const PngReference ref = reference_decode(data);
  const bool broken_on_purpose = fs::path(GetParam()).filename().string()[0] == 'x';
  RecordProperty("reference", ref.ok ? "read" : ref.message);
  if (broken_on_purpose) {
    EXPECT_FALSE(ref.ok) << "libpng reads a file broken on purpose";
  }
  const bool ends_early = !ref.ok && ref.message == "read past the end of the data";
  const std::string want = ref.ok ? transcript(expected_calls(ref)) : "";
  const Bytes picture = ref.ok ? compose_shown(ref) : Bytes();

  for (const Feed& feed : kLongFeeds) {
    SCOPED_TRACE(to_string(feed));
    const PngRun run = run_png(data, feed);
    // A profile that cannot be used is shown as untagged, said once whatever the chunking.
    EXPECT_LE(run.colour_warnings, 1);
    if (ref.ok) {
      EXPECT_EQ(run.state, TARVEL_PNG_DONE);
      EXPECT_EQ(transcript(run.calls), want);
      EXPECT_TRUE(run.picture == picture) << "picture differs from libpng's over the background";
      // The decoder reads fewer chunks than libpng: it may warn less, never more.
      EXPECT_LE(run.warnings, std::min(ref.warnings, 1));
    } else if (ends_early) {
      EXPECT_EQ(run.state, TARVEL_PNG_CUT_SHORT);
      EXPECT_EQ(run.warnings, 0);
    } else {
      EXPECT_EQ(run.state, TARVEL_PNG_FAILED) << "libpng: " << ref.message;
      EXPECT_EQ(run.warnings, 1);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Png, Corpus, testing::ValuesIn(corpus_files("png", {".png"})),
                         corpus_test_name);

}  // namespace

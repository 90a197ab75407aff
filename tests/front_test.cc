// The front byte sink: when the first bytes decide the kind, that the decoder made
// for it gets every byte exactly once and in order, and the one warning when the
// name says otherwise.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording_image.h"
#include "tarvelfront.h"
#include "tarvelgif.h"
#include "tarveljpeg.h"

namespace {

using namespace std::string_literals;

// What the decoders made by the front saw, and the warnings said meanwhile.
struct Log {
  std::vector<TarvelImageKind> made;
  std::string bytes;
  int writes = 0;
  int closes = 0;
  bool wrote_after_close = false;
  std::vector<std::string> warnings;
};
Log* log_ = nullptr;

// A decoder that records what it is given.
struct RecordingSink {
  TarvelByteSink sink;
};
typedef TarvelByteSinkClass RecordingSinkClass;

G_DEFINE_TYPE(RecordingSink, recording_sink, TARVEL_TYPE_BYTESINK)

void record_write(TarvelByteSink*, const guchar* bytes, gint length, gpointer) noexcept {
  log_->bytes.append(reinterpret_cast<const char*>(bytes), size_t(length));
  log_->writes++;
  if (log_->closes > 0) log_->wrote_after_close = true;
}

void record_close(TarvelByteSink*, gpointer) noexcept {
  log_->closes++;
}

void recording_sink_class_init(RecordingSinkClass* klass) {
  klass->write = record_write;
  klass->close = record_close;
}

void recording_sink_init(RecordingSink*) {}

TarvelByteSink* make_recording(TarvelImageKind kind, TarvelImage*) {
  log_->made.push_back(kind);
  return TARVEL_BYTESINK(g_object_new(recording_sink_get_type(), nullptr));
}

// As for a kind this build has no decoder for.
TarvelByteSink* make_nothing(TarvelImageKind kind, TarvelImage*) {
  log_->made.push_back(kind);
  return nullptr;
}

void keep_warning(const gchar*, GLogLevelFlags, const gchar* message, gpointer) noexcept {
  log_->warnings.push_back(message);
}

class Front : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = &log;
    handler_ = g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, keep_warning, nullptr);
  }
  void TearDown() override {
    g_log_remove_handler(nullptr, handler_);
    log_ = nullptr;
  }

  // Feeds bytes in writes of `chunk` (0: one write), then closes when asked.
  static void feed(TarvelByteSink* front, const std::string& bytes, size_t chunk, bool close) {
    const size_t step = chunk == 0 ? std::max<size_t>(bytes.size(), 1) : chunk;
    for (size_t at = 0; at < bytes.size(); at += step)
      tarvel_bytesink_write(front, reinterpret_cast<const guchar*>(bytes.data()) + at,
                            gint(std::min(step, bytes.size() - at)));
    if (close) tarvel_bytesink_close(front);
  }

  Log log;
  RecordingImage image;
  guint handler_ = 0;
};

const std::string kPng = "\x89PNG\r\n\x1a\n"s;
const std::string kRiff = "RIFF\x24\x00\x00\x00"s;

// Each stream runs long past its signature; `at` is the byte at which the kind is
// settled, by a signature or by its last chance failing.
struct Case {
  const char* what;
  std::string bytes;
  TarvelImageKind name;
  TarvelImageKind chosen;
  size_t at;
  bool warned;
};

const Case kCases[] = {
    {"GIF87a under a JPEG name", "GIF87a\x10\x00\x10\x00"s, TARVEL_KIND_JPEG, TARVEL_KIND_GIF, 6,
     true},
    {"GIF89a under its own name", "GIF89a\x10\x00\x10\x00"s, TARVEL_KIND_GIF, TARVEL_KIND_GIF, 6,
     false},
    {"JPEG under a GIF name", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, TARVEL_KIND_GIF, TARVEL_KIND_JPEG, 3,
     true},
    {"PNG under a WebP name", kPng + "\x00\x00\x00\x0dIHDR"s, TARVEL_KIND_WEBP, TARVEL_KIND_PNG, 8,
     true},
    {"WebP under a PNG name", kRiff + "WEBPVP8 "s, TARVEL_KIND_PNG, TARVEL_KIND_WEBP, 12, true},
    {"WebP under its own name", kRiff + "WEBPVP8L"s, TARVEL_KIND_WEBP, TARVEL_KIND_WEBP, 12, false},
    // Near misses go where the name says, without a word.
    {"GIF88a", "GIF88a\x10\x00"s, TARVEL_KIND_JPEG, TARVEL_KIND_JPEG, 5, false},
    {"lower-case gif", "gif89a\x10\x00"s, TARVEL_KIND_PNG, TARVEL_KIND_PNG, 1, false},
    {"FF D8 FE", "\xFF\xD8\xFE\x00\x00"s, TARVEL_KIND_GIF, TARVEL_KIND_GIF, 3, false},
    {"PNG signature mangled by a text transfer", "\x89PNG\r\n\x1a\r\x00\x00"s, TARVEL_KIND_GIF,
     TARVEL_KIND_GIF, 8, false},
    {"RIFF of another kind", kRiff + "WAVEfmt "s, TARVEL_KIND_WEBP, TARVEL_KIND_WEBP, 10, false},
    {"text", "hello, world"s, TARVEL_KIND_GIF, TARVEL_KIND_GIF, 1, false},
};

TEST_F(Front, TheBytesChooseAndTheChosenDecoderGetsEveryByteOnceInOrder) {
  for (const Case& c : kCases) {
    for (size_t chunk : {1, 2, 5, 0}) {
      SCOPED_TRACE(testing::Message() << c.what << " in writes of " << chunk);
      log = Log();
      TarvelByteSink* front = tarvel_front_new_with_maker(c.name, image.get(), make_recording);
      feed(front, c.bytes, chunk, true);
      EXPECT_EQ(log.made, std::vector<TarvelImageKind>{c.chosen});
      EXPECT_EQ(tarvel_front_kind(front), c.chosen);
      EXPECT_TRUE(log.bytes == c.bytes) << testing::PrintToString(log.bytes);
      EXPECT_EQ(log.closes, 1);
      EXPECT_FALSE(log.wrote_after_close);
      EXPECT_EQ(log.warnings.size(), c.warned ? 1u : 0u);
      if (c.warned && !log.warnings.empty()) {
        EXPECT_EQ(log.warnings[0], std::string("the data are ") + tarvel_kind_name(c.chosen) +
                                       ", not " + tarvel_kind_name(c.name) + " as the name says");
      }
      // Settled in the first write: the decoder gets that write as it came.
      if (chunk == 0) {
        EXPECT_EQ(log.writes, 1);
      }
      g_object_unref(front);
    }
  }
}

TEST_F(Front, TheDecisionComesAtTheByteThatSettlesIt) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    log = Log();
    TarvelByteSink* front = tarvel_front_new_with_maker(c.name, image.get(), make_recording);
    feed(front, c.bytes.substr(0, c.at - 1), 1, false);
    EXPECT_TRUE(log.made.empty()) << "decided before byte " << c.at;
    EXPECT_EQ(log.bytes, "");
    EXPECT_EQ(tarvel_front_decoder(front), nullptr);
    feed(front, c.bytes.substr(c.at - 1, 1), 1, false);
    EXPECT_EQ(log.made.size(), 1u) << "not decided at byte " << c.at;
    EXPECT_EQ(log.bytes, c.bytes.substr(0, c.at));  // what was held, in one write
    EXPECT_EQ(log.writes, 1);
    EXPECT_NE(tarvel_front_decoder(front), nullptr);
    g_object_unref(front);
  }
}

// Streams that end before they can be told apart go to the name's decoder, what
// arrived first; an empty one gets only the close.
TEST_F(Front, AStreamShorterThanItsSignatureGoesToTheNamesDecoder) {
  const struct {
    std::string bytes;
    TarvelImageKind name;
  } cases[] = {
      {"", TARVEL_KIND_GIF},
      {"G", TARVEL_KIND_JPEG},
      {"GIF89", TARVEL_KIND_PNG},
      {"\xFF\xD8"s, TARVEL_KIND_GIF},
      {kPng.substr(0, 7), TARVEL_KIND_JPEG},
      {kRiff + "WEB"s, TARVEL_KIND_PNG},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {1, 0}) {
      SCOPED_TRACE(testing::Message()
                   << testing::PrintToString(c.bytes) << " in writes of " << chunk);
      log = Log();
      TarvelByteSink* front = tarvel_front_new_with_maker(c.name, image.get(), make_recording);
      feed(front, c.bytes, chunk, false);
      EXPECT_TRUE(log.made.empty());
      tarvel_bytesink_close(front);
      EXPECT_EQ(log.made, std::vector<TarvelImageKind>{c.name});
      EXPECT_TRUE(log.bytes == c.bytes);
      EXPECT_EQ(log.writes, c.bytes.empty() ? 0 : 1);
      EXPECT_EQ(log.closes, 1);
      EXPECT_FALSE(log.wrote_after_close);
      EXPECT_TRUE(log.warnings.empty());
      g_object_unref(front);
    }
  }
}

// A kind with no decoder in the build takes the stream all the same (not the name's
// decoder, which could not show it either): nothing is shown, nothing breaks.
TEST_F(Front, AKindWithoutADecoderTakesTheStreamAndShowsNothing) {
  TarvelByteSink* front = tarvel_front_new_with_maker(TARVEL_KIND_GIF, image.get(), make_nothing);
  feed(front, kRiff + "WEBPVP8 "s + std::string(100, 'x'), 7, true);
  EXPECT_EQ(log.made, std::vector<TarvelImageKind>{TARVEL_KIND_WEBP});
  EXPECT_EQ(tarvel_front_decoder(front), nullptr);
  EXPECT_EQ(tarvel_front_kind(front), TARVEL_KIND_WEBP);
  EXPECT_EQ(log.warnings.size(), 1u);
  EXPECT_TRUE(image.calls.empty());
  g_object_unref(front);
}

TEST_F(Front, TheProgramsFrontMakesTheRealDecoders) {
  const struct {
    std::string bytes;
    bool gif;
  } cases[] = {{"GIF89a", true}, {"\xFF\xD8\xFF"s, false}};
  for (const auto& c : cases) {
    RecordingImage target;
    TarvelByteSink* front = tarvel_front_new(TARVEL_KIND_PNG, target.get());
    feed(front, c.bytes, 0, false);
    TarvelByteSink* decoder = tarvel_front_decoder(front);
    ASSERT_NE(decoder, nullptr);
    EXPECT_EQ(bool(TARVEL_IS_GIF(decoder)), c.gif);
    EXPECT_EQ(bool(TARVEL_IS_JPEG(decoder)), !c.gif);
    g_object_unref(front);
  }
}

}  // namespace

// The JPEG decoder against libjpeg's own decode of the whole buffer, at every
// chunking, and its handling of the stream's edges and of bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "jpeg_support.h"
#include "tarvelrefptr.h"

namespace {

const size_t kChunkings[] = {1, 2, 13, 787, 4096, 0};

using DecoderPtr = tarvel::RefPtr<TarvelByteSink>;

TarvelJpeg* jpeg(const DecoderPtr& d) {
  return TARVEL_JPEG(d.get());
}

// ---- Streams made by the compressor ----

struct Fixture {
  const char* name;
  JpegSpec spec;
  const char* stdout_text;  // what the decoder prints on standard output
};

JpegSpec spec(int w, int h, int components) {
  JpegSpec s;
  s.width = w;
  s.height = h;
  s.components = components;
  return s;
}

std::vector<Fixture> fixtures() {
  std::vector<Fixture> f;
  f.push_back({"gray_17x13", spec(17, 13, 1), ""});
  f.push_back({"rgb420_64x48", spec(64, 48, 3), ""});
  f.push_back({"one_pixel", spec(1, 1, 3), ""});
  JpegSpec s = spec(40, 33, 3);
  s.h_sampling = s.v_sampling = 1;
  s.restart_interval = 2;
  f.push_back({"rgb444_restarts", s, ""});
  s = spec(48, 40, 3);
  s.progressive = true;
  f.push_back({"progressive_rgb", s, ""});
  s = spec(30, 20, 1);
  s.progressive = true;
  s.optimize = true;
  f.push_back({"progressive_gray", s, ""});
  s = spec(24, 16, 3);
  s.app1_length = 5000;
  f.push_back({"long_app1", s, ""});
  f.push_back({"cmyk", spec(20, 12, 4), "jpeg: can't handle 4 component images\n"});
  s = spec(35, 21, 3);
  s.arithmetic = true;
  f.push_back({"arith_sequential", s, ""});
  s.progressive = true;
  f.push_back({"arith_progressive", s, ""});
  s = spec(300, 200, 3);
  s.quality = 95;
  f.push_back({"rgb_300x200", s, ""});
  return f;
}

class Chunking : public testing::TestWithParam<Fixture> {};

// Every chunking makes the calls libjpeg's decode of the whole buffer implies, in
// the same order: the announcement, then each row as delivered.
TEST_P(Chunking, SameCallsAsWholeBufferDecode) {
  const Fixture& f = GetParam();
  const Bytes data = make_jpeg(f.spec);
  ASSERT_FALSE(data.empty());
  const Reference ref = reference_decode(data);
  ASSERT_FALSE(ref.fatal) << ref.message;
  ASSERT_EQ(int(ref.rows.size()), f.spec.height);
  const std::vector<ImageCall> expected = expected_calls(ref);
  for (size_t chunk : kChunkings) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    std::string printed;
    const std::vector<ImageCall> calls = decode_calls(data, chunk, &printed);
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(printed, f.stdout_text);
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, Chunking, testing::ValuesIn(fixtures()),
                         [](const testing::TestParamInfo<Fixture>& info) {
                           return std::string(info.param.name);
                         });

// The recording display keeps only what an announced gray row holds; this one
// reads whole rows of width x 4 bytes, so a short row buffer is caught too.
struct WideRows {
  TarvelImage image;
  size_t row_bytes = 0;
  int type = -1;
  std::vector<Bytes> rows;
};

TEST(JpegDecoder, FourComponentRowsHoldEveryComponent) {
  const Bytes data = make_jpeg(spec(20, 12, 4));
  const Reference ref = reference_decode(data);
  ASSERT_EQ(ref.components, 4);
  WideRows wide;
  std::memset(&wide.image, 0, sizeof wide.image);
  wide.row_bytes = 20 * 4;
  wide.image.initialize = [](TarvelImage* image, int, int, TarvelImageType type) {
    reinterpret_cast<WideRows*>(image)->type = type;
  };
  wide.image.write = [](TarvelImage* image, const guchar* row, int, int, int) {
    auto* w = reinterpret_cast<WideRows*>(image);
    w->rows.emplace_back(row, row + w->row_bytes);
  };
  DecoderPtr decoder(tarvel_jpeg_new(&wide.image));
  testing::internal::CaptureStdout();
  feed(decoder.get(), data, 13);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "jpeg: can't handle 4 component images\n");
  EXPECT_EQ(wide.type, TARVEL_IMAGE_GRAY);
  EXPECT_EQ(wide.rows, ref.rows);
}

// ---- Operations that must change nothing ----

struct Snapshot {
  gint32 state, backlog_length, capacity, skip;
  guint32 row;
  Bytes backlog;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(TarvelJpeg* j) {
  return {j->state,    j->backlog_length,
          j->capacity, j->skip,
          j->row,      Bytes(j->backlog, j->backlog + j->backlog_length)};
}

// A write of 0 bytes (with or without a pointer) and "close", at every boundary of
// a 13-byte chunking, leave the decoder and the image as they were.
TEST(JpegDecoder, EmptyWritesAndCloseChangeNothing) {
  for (const char* name : {"rgb420_64x48", "progressive_rgb", "long_app1", "arith_sequential"}) {
    SCOPED_TRACE(name);
    const auto all = fixtures();
    const auto it = std::find_if(all.begin(), all.end(),
                                 [&](const Fixture& f) { return std::string(f.name) == name; });
    const Bytes data = make_jpeg(it->spec);
    const std::vector<ImageCall> expected = decode_calls(data, 13);
    RecordingImage image;
    DecoderPtr decoder(tarvel_jpeg_new(image.get()));
    const guchar dummy = 0xFF;
    for (size_t at = 0; at < data.size(); at += 13) {
      tarvel_bytesink_write(decoder.get(), data.data() + at,
                            gint(std::min<size_t>(13, data.size() - at)));
      const Snapshot before = snapshot(jpeg(decoder));
      const size_t calls_before = image.calls.size();
      tarvel_bytesink_write(decoder.get(), nullptr, 0);
      tarvel_bytesink_write(decoder.get(), &dummy, 0);
      tarvel_bytesink_close(decoder.get());
      ASSERT_EQ(snapshot(jpeg(decoder)), before) << "at " << at;
      ASSERT_EQ(image.calls.size(), calls_before) << "at " << at;
    }
    EXPECT_EQ(image.calls, expected);
  }
}

// ---- Skipped segments ----

// An application segment runs past the received data: the rest of it is dropped
// from later writes, however they are split, and none of it is buffered.
TEST(JpegDecoder, SegmentSkipCarriesAcrossWrites) {
  JpegSpec s = spec(24, 16, 3);
  s.app1_length = 60000;
  const Bytes data = make_jpeg(s);
  const std::vector<ImageCall> expected = expected_calls(reference_decode(data));
  const size_t app1 = find_marker(data, 0xE1);
  ASSERT_NE(app1, std::string::npos);
  const size_t body = app1 + 4;  // marker and length
  for (size_t into : {size_t(0), size_t(1), size_t(999)}) {
    for (size_t chunk : {size_t(1), size_t(7), size_t(4096), size_t(0)}) {
      SCOPED_TRACE("into " + std::to_string(into) + " chunk " + std::to_string(chunk));
      RecordingImage image;
      DecoderPtr decoder(tarvel_jpeg_new(image.get()));
      tarvel_bytesink_write(decoder.get(), data.data(), gint(body + into));
      EXPECT_EQ(jpeg(decoder)->skip, gint32(60000 - into));
      EXPECT_EQ(jpeg(decoder)->backlog_length, 0);
      const size_t rest = data.size() - body - into;
      feed_range(decoder.get(), data.data() + body + into, rest, chunk);
      EXPECT_EQ(jpeg(decoder)->capacity, 1024);
      EXPECT_EQ(jpeg(decoder)->state, TARVEL_JPEG_DONE);
      EXPECT_EQ(image.calls, expected);
    }
  }
}

// ---- After the last row ----

// Bytes after the last row (the end-of-image marker, garbage, another stream) are
// ignored, in the same write or later ones.
TEST(JpegDecoder, InputAfterLastRowIsIgnored) {
  for (bool progressive : {false, true}) {
    JpegSpec s = spec(40, 24, 3);
    s.progressive = progressive;
    const Bytes data = make_jpeg(s);
    const std::vector<ImageCall> expected = expected_calls(reference_decode(data));
    Bytes trailing = data;
    trailing.insert(trailing.end(), {0x00, 0xFF, 0xD8, 0xFF, 0xC0, 0x12, 0x34});
    trailing.insert(trailing.end(), data.begin(), data.end());
    for (size_t chunk : kChunkings) {
      SCOPED_TRACE("progressive " + std::to_string(progressive) + " chunk " +
                   std::to_string(chunk));
      RecordingImage image;
      DecoderPtr decoder(tarvel_jpeg_new(image.get()));
      feed(decoder.get(), trailing, chunk);
      EXPECT_EQ(jpeg(decoder)->state, TARVEL_JPEG_DONE);
      EXPECT_EQ(jpeg(decoder)->backlog_length, 0);
      feed(decoder.get(), data, chunk);
      EXPECT_EQ(image.calls, expected);
    }
  }
}

// ---- Destroy ----

// Destroy at every stage releases what the decoder holds exactly once (the
// sanitizer build reports a leak or a double release of the decompressor).
TEST(JpegDecoder, DestroyAtEveryStage) {
  JpegSpec s = spec(64, 48, 3);
  const Bytes baseline = make_jpeg(s);
  s.arithmetic = true;
  const Bytes arith = make_jpeg(s);
  const Bytes not_jpeg = {'G', 'I', 'F', '8', '9', 'a'};
  const size_t sos = find_marker(baseline, 0xDA);
  struct Case {
    const Bytes* data;
    size_t length;
    gint32 state;
  } cases[] = {
      {&baseline, 0, TARVEL_JPEG_HEADER},
      {&baseline, 100, TARVEL_JPEG_HEADER},
      {&baseline, sos + 14, TARVEL_JPEG_ROWS},
      {&baseline, baseline.size() - 200, TARVEL_JPEG_ROWS},
      {&baseline, baseline.size(), TARVEL_JPEG_DONE},
      {&arith, arith.size() - 2, TARVEL_JPEG_STARTING},
      {&not_jpeg, not_jpeg.size(), TARVEL_JPEG_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.length));
    RecordingImage image;
    TarvelByteSink* decoder = tarvel_jpeg_new(image.get());
    testing::internal::CaptureStderr();
    feed_range(decoder, c.data->data(), c.length, 13);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(TARVEL_JPEG(decoder)->state, c.state);
    g_object_unref(decoder);
    EXPECT_FALSE(image.released);  // the display belongs to the viewer
  }
}

struct Warnings {
  std::vector<std::string> messages;
};

void capture_warning(const gchar*, GLogLevelFlags, const gchar* message, gpointer data) noexcept {
  static_cast<Warnings*>(data)->messages.emplace_back(message);
}

// Destroy given a null or a non-JPEG object only warns, naming the failed check.
TEST(JpegDecoder, DestroyOfWrongObjectOnlyWarns) {
  Warnings warnings;
  const guint handler =
      g_log_set_handler(nullptr, GLogLevelFlags(G_LOG_LEVEL_WARNING), capture_warning, &warnings);
  GObject* other = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  tarvel_jpeg_destroy(nullptr);
  tarvel_jpeg_destroy(other);
  g_log_remove_handler(nullptr, handler);

  ASSERT_EQ(warnings.messages.size(), 2u);
  EXPECT_EQ(warnings.messages[0].rfind("file tarveljpeg.cc: line ", 0), 0u) << warnings.messages[0];
  EXPECT_NE(warnings.messages[0].find("tarvel_jpeg_destroy"), std::string::npos);
  EXPECT_NE(warnings.messages[0].find("): \"object != NULL\""), std::string::npos);
  EXPECT_NE(warnings.messages[1].find("): \"TARVEL_IS_JPEG (object)\""), std::string::npos)
      << warnings.messages[1];
  // The other object was left alone.
  EXPECT_EQ(other->ref_count, 1u);
  g_object_unref(other);
}

// ---- Fatal errors ----

Bytes patched(Bytes data, size_t at, std::initializer_list<uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), data.begin() + ptrdiff_t(at));
  return data;
}

struct BadCase {
  const char* name;
  Bytes data;
  bool announced;       // the error comes after the announcement
  const char* message;  // part of the library's message on standard error
};

std::vector<BadCase> bad_cases() {
  const Bytes baseline = make_jpeg(spec(16, 16, 3));
  JpegSpec s = spec(16, 16, 3);
  s.progressive = true;
  const Bytes progressive = make_jpeg(s);
  const size_t sof = find_marker(baseline, 0xC0);
  const size_t psof = find_marker(progressive, 0xC2);
  const size_t second_sos = find_marker(progressive, 0xDA, find_marker(progressive, 0xDA) + 2);
  // SOF: marker, length (2), precision, height (2), width (2), components.
  // SOS with 1 component: marker, length, count, selector and tables, Ss, Se, AhAl.
  std::vector<BadCase> cases;
  cases.push_back(
      {"not_a_jpeg", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}, false, "Not a JPEG file"});
  cases.push_back({"twelve_bit", patched(baseline, sof + 4, {12}), false, "precision 12"});
  cases.push_back({"lossless", patched(baseline, sof + 1, {0xC3}), false, "SOF type 0xc3"});
  cases.push_back({"zero_height", patched(baseline, sof + 5, {0, 0}), false, "Empty JPEG image"});
  cases.push_back({"bad_scan_parameters", patched(progressive, second_sos + 7, {70}), true,
                   "Invalid progressive parameters"});
  // The whole-image buffer of a progressive 65500 x 65500 picture is over the cap:
  // the library fails instead of allocating.
  cases.push_back({"progressive_65500", patched(progressive, psof + 5, {0xFF, 0xDC, 0xFF, 0xDC}),
                   true, "Backing store not supported"});
  return cases;
}

class FatalError : public testing::TestWithParam<BadCase> {};

// A fatal library error prints the library's message once on standard error and
// stops the decoder for good; the viewer goes on.
TEST_P(FatalError, StopsForGoodWithOneMessage) {
  const BadCase& c = GetParam();
  std::vector<ImageCall> first;
  for (size_t chunk : {size_t(1), size_t(13), size_t(0)}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    RecordingImage image;
    DecoderPtr decoder(tarvel_jpeg_new(image.get()));
    testing::internal::CaptureStderr();
    feed(decoder.get(), c.data, chunk);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(printed, c.message), 1) << printed;
    EXPECT_EQ(count_of(printed, "\n"), 1) << printed;
    EXPECT_EQ(jpeg(decoder)->state, TARVEL_JPEG_FAILED);
    EXPECT_EQ(!image.calls.empty(), c.announced);
    // Later input, even a good stream, is ignored without a word.
    testing::internal::CaptureStderr();
    feed(decoder.get(), make_jpeg(spec(8, 8, 1)), chunk);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(jpeg(decoder)->backlog_length, 0);
    if (chunk == 1) first = image.calls;
    EXPECT_EQ(image.calls, first);
  }
}

INSTANTIATE_TEST_SUITE_P(BadInput, FatalError, testing::ValuesIn(bad_cases()),
                         [](const testing::TestParamInfo<BadCase>& info) {
                           return std::string(info.param.name);
                         });

// A baseline picture of 65500 x 65500 is announced and decoded as far as the data
// goes, with the decoder's own memory bounded by the data, not the size.
TEST(JpegDecoder, HugeBaselineDeclarationStopsWithTheData) {
  const Bytes small = make_jpeg(spec(16, 16, 1));
  const size_t sof = find_marker(small, 0xC0);
  Bytes data = patched(small, sof + 5, {0xFF, 0xDC, 0xFF, 0xDC});
  data.resize(data.size() - 2);  // no end-of-image marker: the data just stops
  for (size_t chunk : {size_t(1), size_t(0)}) {
    RecordingImage image;
    DecoderPtr decoder(tarvel_jpeg_new(image.get()));
    feed(decoder.get(), data, chunk);
    ASSERT_FALSE(image.calls.empty());
    EXPECT_EQ(image.calls[0], ImageCall(ImageCall::kInitialize, 65500, 65500, TARVEL_IMAGE_GRAY));
    EXPECT_EQ(jpeg(decoder)->state, TARVEL_JPEG_ROWS);
    EXPECT_LE(jpeg(decoder)->capacity, 1024);
  }
}

// ---- Arithmetic coding ----

// An arithmetic-coded stream is held until its end-of-image marker has arrived
// and then decoded in one go: nothing is written before, everything after. A
// comment between scans that contains the marker's bytes does not count.
TEST(JpegDecoder, ArithmeticStreamIsHeldUntilItsEnd) {
  JpegSpec s = spec(64, 40, 3);
  s.arithmetic = true;
  s.progressive = true;
  Bytes data = make_jpeg(s);
  const size_t third_sos =
      find_marker(data, 0xDA, find_marker(data, 0xDA, find_marker(data, 0xDA) + 2) + 2);
  const Bytes comment = {0xFF, 0xFE, 0x00, 0x08, 0xFF, 0xD9, 0xFF, 0xD9, 0x00, 0xD9};
  data.insert(data.begin() + ptrdiff_t(third_sos), comment.begin(), comment.end());
  const Reference ref = reference_decode(data);
  ASSERT_FALSE(ref.fatal) << ref.message;
  const std::vector<ImageCall> expected = expected_calls(ref);
  ASSERT_EQ(expected.size(), 41u);
  for (size_t chunk : {size_t(1), size_t(13), size_t(787), size_t(0)}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    RecordingImage image;
    DecoderPtr decoder(tarvel_jpeg_new(image.get()));
    testing::internal::CaptureStderr();
    feed_range(decoder.get(), data.data(), data.size() - 2, chunk);
    EXPECT_EQ(image.calls.size(), 1u);  // announced only
    EXPECT_TRUE(jpeg(decoder)->holding);
    const gint32 capacity = jpeg(decoder)->capacity;
    EXPECT_GE(capacity, jpeg(decoder)->backlog_length);
    EXPECT_EQ(capacity & (capacity - 1), 0) << "capacity only ever doubles";
    feed_range(decoder.get(), data.data() + data.size() - 2, 2, chunk);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(jpeg(decoder)->state, TARVEL_JPEG_DONE);
    EXPECT_EQ(image.calls, expected);
  }
}

// ---- Damaged data ----

// Corrupt entropy-coded data draws a library warning and decoding goes on: the
// rows are the library's, at every chunking.
TEST(JpegDecoder, CorruptEntropyDataDecodesOn) {
  for (bool progressive : {false, true}) {
    JpegSpec s = spec(64, 48, 3);
    s.progressive = progressive;
    Bytes data = make_jpeg(s);
    const size_t sos = find_marker(data, 0xDA);
    for (size_t i = sos + 40; i < sos + 60; ++i) data[i] = uint8_t(data[i] * 31 + 7);
    const Reference ref = reference_decode(data);
    ASSERT_FALSE(ref.fatal) << ref.message;
    const std::vector<ImageCall> expected = expected_calls(ref);
    for (size_t chunk : kChunkings) {
      SCOPED_TRACE("progressive " + std::to_string(progressive) + " chunk " +
                   std::to_string(chunk));
      testing::internal::CaptureStderr();
      EXPECT_EQ(decode_calls(data, chunk), expected);
      testing::internal::GetCapturedStderr();
    }
  }
}

// A stream cut anywhere writes a prefix of the rows of the whole stream and never
// more; the rest never comes.
TEST(JpegDecoder, TruncatedStreamWritesAPrefix) {
  JpegSpec s = spec(48, 64, 3);
  const Bytes data = make_jpeg(s);
  const std::vector<ImageCall> whole = expected_calls(reference_decode(data));
  for (size_t cut = 0; cut < data.size(); cut += 37) {
    Bytes part(data.begin(), data.begin() + ptrdiff_t(cut));
    const std::vector<ImageCall> calls = decode_calls(part, 13);
    ASSERT_LE(calls.size(), whole.size()) << "cut " << cut;
    EXPECT_TRUE(std::equal(calls.begin(), calls.end(), whole.begin())) << "cut " << cut;
  }
}

}  // namespace

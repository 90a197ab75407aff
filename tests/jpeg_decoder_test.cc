// The JPEG decoder against libjpeg's own decode of the whole buffer, at every
// chunking, and its handling of the stream's edges and of bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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
  f.push_back({"cmyk", spec(20, 12, 4), ""});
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

// ---- Four components ----

// The picture these streams are made from, and what each stream stores for it.
std::vector<uint8_t> cmyk_source(int w, int h, bool inverted, std::vector<uint8_t>* rgb) {
  JpegSpec s = spec(w, h, 3);
  const Bytes rgb_stream = make_jpeg(s);
  const Reference ref = reference_decode(rgb_stream);  // a smooth picture to start from
  std::vector<uint8_t> cmyk;
  rgb->clear();
  for (const Bytes& row : ref.rows) {
    for (size_t i = 0; i < row.size(); i += 3) {
      for (size_t c = 0; c < 3; ++c) {
        rgb->push_back(row[i + c]);
        cmyk.push_back(inverted ? row[i + c] : uint8_t(255 - row[i + c]));
      }
      // Some black, so that K takes part.
      const uint8_t k = uint8_t((i / 3) % 2 == 0 ? 0 : 40);
      cmyk.push_back(inverted ? uint8_t(255 - k) : k);
      for (size_t c = 0; c < 3; ++c) {
        uint8_t& v = rgb->at(rgb->size() - 3 + c);
        v = uint8_t(std::lround(v * (255.0 - k) / 255.0));
      }
    }
  }
  return cmyk;
}

// CMYK and YCCK streams are shown in their colours: stored inverted when Adobe's
// marker is there, plainly when not. At quality 100 the picture is the source's
// but for the compression's own small error.
TEST(JpegDecoder, CmykAndYcckShowInTheirColours) {
  struct Case {
    const char* name;
    bool ycck, adobe;
  } cases[] = {{"cmyk_adobe", false, true}, {"cmyk_plain", false, false}, {"ycck", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JpegSpec s = spec(48, 32, 4);
    s.quality = 100;
    s.ycck = c.ycck;
    s.adobe = c.adobe;
    std::vector<uint8_t> source;
    const Bytes data = make_jpeg_from(s, cmyk_source(48, 32, c.adobe, &source));
    for (size_t chunk : {size_t(1), size_t(256), size_t(0)}) {
      std::string printed;
      const std::vector<ImageCall> calls = decode_calls(data, chunk, &printed);
      EXPECT_EQ(printed, "");  // four components are no longer refused
      ASSERT_EQ(calls.size(), 33u);
      EXPECT_EQ(calls[0], ImageCall(ImageCall::kInitialize, 48, 32, TARVEL_IMAGE_RGB));
      Bytes shown;
      for (size_t i = 1; i < calls.size(); ++i)
        shown.insert(shown.end(), calls[i].bytes.begin(), calls[i].bytes.end());
      ASSERT_EQ(shown.size(), source.size());
      double error = 0;
      for (size_t i = 0; i < shown.size(); ++i) error += std::abs(int(shown[i]) - int(source[i]));
      EXPECT_LE(error / double(shown.size()), 3.0) << "chunk " << chunk;
    }
  }
}

// Component counts the decoder cannot show are still refused with the message, and
// their rows are shown as gray.
TEST(JpegDecoder, TwoComponentsAreRefusedWithTheMessage) {
  const Bytes data = make_jpeg(spec(16, 8, 2));
  ASSERT_FALSE(data.empty());
  std::string printed;
  const std::vector<ImageCall> calls = decode_calls(data, 13, &printed);
  EXPECT_EQ(printed, "jpeg: can't handle 2 component images\n");
  ASSERT_EQ(calls.size(), 9u);
  EXPECT_EQ(calls[0], ImageCall(ImageCall::kInitialize, 16, 8, TARVEL_IMAGE_GRAY));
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

// A write of 0 bytes (with or without a pointer), at every boundary of a 13-byte
// chunking, leaves the decoder and the image as they were.
TEST(JpegDecoder, EmptyWritesChangeNothing) {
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
      ASSERT_EQ(snapshot(jpeg(decoder)), before) << "at " << at;
      ASSERT_EQ(image.calls.size(), calls_before) << "at " << at;
    }
    tarvel_bytesink_close(decoder.get());
    EXPECT_EQ(image.calls, expected);
  }
}

// ---- Skipped segments ----

// An application segment runs past the received data: the rest of it is dropped
// from later writes, however they are split, and none of it is buffered.
TEST(JpegDecoder, SegmentSkipCarriesAcrossWrites) {
  JpegSpec s = spec(24, 16, 3);
  s.app1_length = 60000;
  Bytes data = make_jpeg(s);
  const size_t app1 = find_marker(data, 0xE1);
  ASSERT_NE(app1, std::string::npos);
  // APP3: APP1 and APP2 segments, which may be Exif or a colour profile's parts, are
  // kept, not skipped.
  data[app1 + 1] = 0xE3;
  const std::vector<ImageCall> expected = expected_calls(reference_decode(data));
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
      tarvel_bytesink_close(decoder.get());
      // What is held for the library is a few KiB, whatever the segment's length.
      EXPECT_LE(jpeg(decoder)->capacity, 16384);
      EXPECT_EQ(jpeg(decoder)->state, TARVEL_JPEG_DONE);
      EXPECT_EQ(image.calls, expected);
    }
  }
}

// ---- After the last row ----

// Bytes after the last row (the end-of-image marker, garbage, another stream) are
// ignored, in the same write or later ones, and after the end of the input.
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
      tarvel_bytesink_close(decoder.get());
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
  s.arithmetic = false;
  s.progressive = true;
  const Bytes progressive = make_jpeg(s);
  const Bytes not_jpeg = {'G', 'I', 'F', '8', '9', 'a'};
  const size_t sos = find_marker(baseline, 0xDA);
  struct Case {
    const Bytes* data;
    size_t length;
    bool close;
    gint32 state;
  } cases[] = {
      {&baseline, 0, false, TARVEL_JPEG_HEADER},
      {&baseline, 100, false, TARVEL_JPEG_HEADER},
      {&baseline, 100, true, TARVEL_JPEG_HEADER},
      {&baseline, sos + 14, false, TARVEL_JPEG_ROWS},
      {&baseline, baseline.size() - 200, false, TARVEL_JPEG_ROWS},
      {&baseline, baseline.size(), true, TARVEL_JPEG_DONE},
      {&baseline, baseline.size() - 200, true, TARVEL_JPEG_DONE},
      {&progressive, progressive.size() / 2, false, TARVEL_JPEG_SCANS},
      {&progressive, progressive.size() / 2, true, TARVEL_JPEG_DONE},
      {&arith, arith.size() - 2, false, TARVEL_JPEG_STARTING},
      {&not_jpeg, not_jpeg.size(), false, TARVEL_JPEG_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.length) + (c.close ? " closed" : ""));
    RecordingImage image;
    TarvelByteSink* decoder = tarvel_jpeg_new(image.get());
    testing::internal::CaptureStderr();
    feed_range(decoder, c.data->data(), c.length, 13);
    if (c.close) tarvel_bytesink_close(decoder);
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
    feed_and_close(decoder.get(), c.data, chunk);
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
// go, with the decoder's own memory bounded by the data, not the size. Where the
// data end (the end-of-image marker in the stream, or the end of the input), the
// rows the library would make up from nothing are not asked for: the work stays
// that of the data, a few rows instead of 65500.
TEST(JpegDecoder, HugeBaselineDeclarationStopsWithTheData) {
  const Bytes small = make_jpeg(spec(16, 16, 1));
  const size_t sof = find_marker(small, 0xC0);
  const Bytes with_end = patched(small, sof + 5, {0xFF, 0xDC, 0xFF, 0xDC});
  const Bytes cut(with_end.begin(), with_end.end() - 2);  // the data just stop
  struct Case {
    const char* name;
    const Bytes* data;
    bool close;
    gint32 state;
  } cases[] = {{"end marker", &with_end, false, TARVEL_JPEG_DONE},
               {"end marker, closed", &with_end, true, TARVEL_JPEG_DONE},
               {"cut", &cut, false, TARVEL_JPEG_ROWS},
               {"cut, closed", &cut, true, TARVEL_JPEG_DONE}};
  for (const Case& c : cases) {
    for (size_t chunk : {size_t(1), size_t(0)}) {
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      RecordingImage image;
      DecoderPtr decoder(tarvel_jpeg_new(image.get()));
      testing::internal::CaptureStderr();
      feed(decoder.get(), *c.data, chunk);
      if (c.close) tarvel_bytesink_close(decoder.get());
      pause_input();
      testing::internal::GetCapturedStderr();
      ASSERT_FALSE(image.calls.empty());
      EXPECT_EQ(image.calls[0], ImageCall(ImageCall::kInitialize, 65500, 65500, TARVEL_IMAGE_GRAY));
      EXPECT_EQ(jpeg(decoder)->state, c.state);
      // The data cover the first iMCU row (8 rows) only in part.
      EXPECT_LE(image.calls.size(), 1u + 8u);
      EXPECT_LE(jpeg(decoder)->capacity, 16384);
    }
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

// A stream cut anywhere shows, once the input pauses, exactly a prefix of the rows
// of the whole stream; closed there, it adds the rows its data reach (the last
// iMCU row reached in part, and the one before it, whose smoothing looks into it),
// and never rows beyond them.
TEST(JpegDecoder, TruncatedStreamShowsWhatArrived) {
  JpegSpec s = spec(48, 64, 3);
  const Bytes data = make_jpeg(s);
  const std::vector<ImageCall> whole = expected_calls(reference_decode(data));
  const size_t imcu_rows = 16;  // 4:2:0
  for (size_t cut = 0; cut < data.size(); cut += 37) {
    SCOPED_TRACE("cut " + std::to_string(cut));
    const Bytes part(data.begin(), data.begin() + ptrdiff_t(cut));
    RecordingImage image;
    DecoderPtr decoder(tarvel_jpeg_new(image.get()));
    feed(decoder.get(), part, 13);
    pause_input();
    const std::vector<ImageCall> paused = image.calls;
    ASSERT_LE(paused.size(), whole.size());
    EXPECT_TRUE(std::equal(paused.begin(), paused.end(), whole.begin()));

    testing::internal::CaptureStderr();
    tarvel_bytesink_close(decoder.get());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // a stream that stops is no news
    const std::vector<ImageCall>& closed = image.calls;
    ASSERT_GE(closed.size(), paused.size());
    ASSERT_LE(closed.size(), whole.size());
    for (size_t i = 1; i < closed.size(); ++i) EXPECT_EQ(closed[i].b, int(i - 1));  // in order
    EXPECT_LE(closed.size(), paused.size() + 2 * imcu_rows);
    const size_t exact = closed.size() > 2 * imcu_rows ? closed.size() - 2 * imcu_rows : 0;
    EXPECT_TRUE(std::equal(closed.begin(), closed.begin() + ptrdiff_t(exact), whole.begin()));
  }
}

// ---- Multi-scan streams ----

Bytes rows_of(const std::vector<ImageCall>& calls, size_t first, size_t count) {
  Bytes picture;
  for (size_t i = first; i < first + count; ++i)
    picture.insert(picture.end(), calls[i].bytes.begin(), calls[i].bytes.end());
  return picture;
}

int scans_in(const Bytes& data) {
  int n = 0;
  for (size_t at = find_marker(data, 0xDA); at != std::string::npos;
       at = find_marker(data, 0xDA, at + 2))
    ++n;
  return n;
}

// A progressive stream is drawn in whole passes, each writing every row from the
// top: when the input pauses after a scan has arrived, and once at its end. Without
// a pause (a fast pipe, or the whole stream in one write) there is exactly one
// pass. The last pass is the library's decode of the whole stream.
TEST(JpegDecoder, ProgressivePassesComeAtPausesAndAtTheEnd) {
  JpegSpec s = spec(120, 80, 3);
  s.progressive = true;
  const Bytes data = make_jpeg(s);
  const std::vector<ImageCall> final_calls = expected_calls(reference_decode(data));
  const size_t h = 80;
  const int scans = scans_in(data);
  ASSERT_GE(scans, 6);
  for (bool pauses : {false, true}) {
    for (size_t chunk : {size_t(1), size_t(256), size_t(787), size_t(0)}) {
      SCOPED_TRACE((pauses ? "pausing, chunk " : "chunk ") + std::to_string(chunk));
      RecordingImage image;
      DecoderPtr decoder(tarvel_jpeg_new(image.get()));
      const size_t step = chunk == 0 ? data.size() : chunk;
      for (size_t at = 0; at < data.size(); at += step) {
        tarvel_bytesink_write(decoder.get(), data.data() + at,
                              gint(std::min(step, data.size() - at)));
        if (pauses) pause_input();
      }
      tarvel_bytesink_close(decoder.get());
      pause_input();
      const guint passes = jpeg(decoder)->passes;
      if (!pauses || chunk == 0) {
        EXPECT_EQ(passes, 1u);
      } else {
        EXPECT_GE(passes, chunk == 1 ? guint(scans) : 2u);
        EXPECT_LE(passes, guint(scans));
      }
      ASSERT_EQ(image.calls.size(), 1 + passes * h);
      for (size_t i = 1; i < image.calls.size(); ++i)
        ASSERT_EQ(image.calls[i].b, int((i - 1) % h)) << "call " << i;
      EXPECT_EQ(rows_of(image.calls, image.calls.size() - h, h), rows_of(final_calls, 1, h));
    }
  }
}

// A progressive stream that breaks off still shows the whole picture from what
// arrived: cut right after its first scan, coarse but recognisable; cut halfway,
// close to the final one. Nothing is printed for a stream that just stops.
TEST(JpegDecoder, TruncatedProgressiveShowsTheWholePicture) {
  JpegSpec s = spec(160, 120, 3);
  s.progressive = true;
  const Bytes data = make_jpeg(s);
  const Bytes final_picture = rows_of(expected_calls(reference_decode(data)), 1, 120);
  const size_t second_scan = find_marker(data, 0xDA, find_marker(data, 0xDA) + 2);
  struct Case {
    size_t cut;
    double min_psnr;
  } cases[] = {{second_scan, 20}, {data.size() / 2, 25}, {data.size() - 2, 1000}};
  for (const Case& c : cases) {
    for (size_t chunk : {size_t(256), size_t(0)}) {
      SCOPED_TRACE("cut " + std::to_string(c.cut) + " chunk " + std::to_string(chunk));
      RecordingImage image;
      DecoderPtr decoder(tarvel_jpeg_new(image.get()));
      testing::internal::CaptureStderr();
      feed_range(decoder.get(), data.data(), c.cut, chunk);
      tarvel_bytesink_close(decoder.get());
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
      EXPECT_EQ(jpeg(decoder)->state, TARVEL_JPEG_DONE);
      EXPECT_EQ(jpeg(decoder)->passes, 1u);
      ASSERT_EQ(image.calls.size(), 121u);
      EXPECT_GE(psnr(rows_of(image.calls, 1, 120), final_picture), c.min_psnr);
    }
  }
}

// Damaged multi-scan streams end in a picture without a crash or a hang: a scan
// missing, a scan's data garbled, a scan that never completes.
TEST(JpegDecoder, DamagedProgressiveStreamsStillEnd) {
  JpegSpec s = spec(64, 48, 3);
  s.progressive = true;
  const Bytes data = make_jpeg(s);
  const size_t third =
      find_marker(data, 0xDA, find_marker(data, 0xDA, find_marker(data, 0xDA) + 2) + 2);
  const size_t fourth = find_marker(data, 0xDA, third + 2);
  Bytes missing = data;
  missing.erase(missing.begin() + ptrdiff_t(third), missing.begin() + ptrdiff_t(fourth));
  Bytes garbled = data;
  for (size_t i = third + 20; i < fourth; ++i) garbled[i] = uint8_t(garbled[i] * 13 + 5);
  Bytes unfinished(data.begin(), data.begin() + ptrdiff_t((third + fourth) / 2));
  for (const Bytes* stream : {&missing, &garbled, &unfinished}) {
    for (size_t chunk : {size_t(1), size_t(256), size_t(0)}) {
      RecordingImage image;
      DecoderPtr decoder(tarvel_jpeg_new(image.get()));
      testing::internal::CaptureStderr();
      feed(decoder.get(), *stream, chunk);
      pause_input();
      tarvel_bytesink_close(decoder.get());
      testing::internal::GetCapturedStderr();
      const gint32 state = jpeg(decoder)->state;
      EXPECT_TRUE(state == TARVEL_JPEG_DONE || state == TARVEL_JPEG_FAILED) << state;
      EXPECT_EQ((image.calls.size() - 1) % 48, 0u);  // whole passes only
    }
  }
}

}  // namespace

// The GIF stream decoder against a recording image display: the exact calls for
// hand-built streams, the same calls at every chunking, and the tolerance choices
// for odd and broken streams.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "gif_builder.h"
#include "gif_support.h"
#include "tarveldecoder.h"
#include "tarvelmemoryimage.h"

using namespace gif_test;

namespace {

// Expected calls on the image display.
struct Expect {
  std::vector<ImageCall> calls;
  Expect& init(int w, int h) {
    calls.emplace_back(ImageCall::kInitialize, w, h, int(TARVEL_IMAGE_INDEXED));
    return *this;
  }
  Expect& cmap(const Bytes& palette, int transparent) {
    ImageCall c(ImageCall::kSetCmap, 256, transparent);
    c.bytes = palette;
    c.bytes.resize(768, 0);  // unread entries black
    calls.push_back(c);
    return *this;
  }
  Expect& row(int y, const Bytes& pixels, int count = 1) {
    ImageCall c(ImageCall::kWrite, 0, y, count);
    c.bytes = pixels;
    calls.push_back(c);
    return *this;
  }
  Expect& close() {
    calls.emplace_back(ImageCall::kClose);
    return *this;
  }
};

std::string transcript(const std::vector<ImageCall>& calls) {
  std::string s;
  for (const auto& c : calls) s += to_string(c) + "\n";
  return s;
}

// Pixels of a w x h picture whose rows all differ: value (x + 3y) mod colours.
std::vector<uint8_t> pattern(int w, int h, int colours) {
  std::vector<uint8_t> p;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p.push_back(uint8_t((x + 3 * y) % colours));
  return p;
}

Bytes row_of(const std::vector<uint8_t>& pixels, int w, int y) {
  return Bytes(pixels.begin() + long(y) * w, pixels.begin() + long(y + 1) * w);
}

// Stream-order pixels of an interlaced picture.
std::vector<uint8_t> interlaced_pixels(const std::vector<uint8_t>& pixels, int w, int h) {
  std::vector<uint8_t> out;
  for (int y : interlace_order(h)) {
    const Bytes r = row_of(pixels, w, y);
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

struct Case {
  std::string name;
  Bytes stream;
  Expect expect;
  int final_state;
};

Case plain_case() {
  const auto pal = test_palette(4);
  const auto px = pattern(4, 3, 4);
  GifWriter w;
  w.screen(4, 3, pal, 1).image(0, 0, 4, 3).append(raster(px, 2));
  // A second image and the trailer are accepted and ignored.
  w.image(0, 0, 4, 3).append(raster(pattern(4, 3, 2), 2)).trailer();
  Expect e;
  e.init(4, 3).cmap(pal, -1);
  for (int y = 0; y < 3; ++y) e.row(y, row_of(px, 4, y));
  e.close();
  return {"plain_4x3_then_second_image", w.out, e, TARVEL_GIF_STATE_DONE};
}

// The rows an interlaced row stands for until its pass's successors arrive: 8 in
// the first pass (rows 0, 8, ...), 4 in the second (4, 12, ...), 2 in the third
// (2, 6, ...), 1 in the last, never beyond the frame's bottom.
int interlaced_count(int y, int height) {
  const int block = y % 8 == 0 ? 8 : y % 4 == 0 ? 4 : y % 2 == 0 ? 2 : 1;
  return std::min(block, height - y);
}

Case interlaced_case(int height) {
  const auto pal = test_palette(16);
  const auto px = pattern(3, height, 16);
  GifWriter w;
  w.screen(3, height, pal, 3).image(0, 0, 3, height, true);
  w.append(raster(interlaced_pixels(px, 3, height), 4)).trailer();
  Expect e;
  e.init(3, height).cmap(pal, -1);
  for (int y : interlace_order(height)) e.row(y, row_of(px, 3, y), interlaced_count(y, height));
  e.close();
  return {"interlaced_height_" + std::to_string(height), w.out, e, TARVEL_GIF_STATE_DONE};
}

// Extensions of several sub-blocks before the image, the graphic control one with
// the transparent index 5.
Case extensions_case() {
  const auto pal = test_palette(8);
  const auto px = pattern(5, 4, 8);
  GifWriter w;
  w.screen(5, 4, pal, 2);
  w.extension(0xFE, {Bytes(255, 'c'), Bytes(3, 'd'), Bytes(1, 'e')});
  w.extension(0xFF, {Bytes{'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'}, Bytes{1, 0, 0}});
  w.extension(0x01, {Bytes(12, 0), Bytes(20, 'p')});
  w.graphic_control(5);
  w.image(0, 0, 5, 4).append(raster(px, 3));
  // A graphic control extension after the first image changes nothing.
  w.graphic_control(2).trailer();
  Expect e;
  e.init(5, 4).cmap(pal, 5);
  for (int y = 0; y < 4; ++y) e.row(y, row_of(px, 5, y));
  e.close();
  return {"extensions_skipped_transparent_5", w.out, e, TARVEL_GIF_STATE_DONE};
}

Case global_table_case(int size_bits) {
  const int entries = 2 << size_bits;
  const auto pal = test_palette(entries);
  const int colours = std::min(entries, 256);
  const auto px = pattern(6, 2, colours);
  GifWriter w;
  w.screen(6, 2, pal, size_bits)
      .image(0, 0, 6, 2)
      .append(raster(px, size_bits < 1 ? 2 : size_bits + 1));
  w.trailer();
  Expect e;
  e.init(6, 2).cmap(pal, -1).row(0, row_of(px, 6, 0)).row(1, row_of(px, 6, 1)).close();
  return {"global_table_" + std::to_string(entries), w.out, e, TARVEL_GIF_STATE_DONE};
}

// The frame goes to its position; the screen around it shows the background index 3.
Case placed_frame_case(bool interlaced) {
  const auto pal = test_palette(4);
  const std::vector<uint8_t> frame = {0, 1, 2, 0, 1, 2};  // 2 x 3
  GifWriter w;
  w.screen(5, 6, pal, 1, 3).image(1, 2, 2, 3, interlaced);
  w.append(raster(interlaced ? interlaced_pixels(frame, 2, 3) : frame, 2)).trailer();
  Expect e;
  e.init(5, 6).cmap(pal, -1);
  e.row(0, Bytes(5, 3), 2);  // the background above the frame, in one write
  const std::vector<int> order = interlaced ? std::vector<int>{0, 2, 1} : std::vector<int>{0, 1, 2};
  for (int fy : order)
    e.row(2 + fy, {3, frame[size_t(2 * fy)], frame[size_t(2 * fy + 1)], 3, 3},
          interlaced ? interlaced_count(fy, 3) : 1);
  e.row(5, Bytes(5, 3)).close();
  return {interlaced ? "placed_frame_interlaced" : "placed_frame", w.out, e, TARVEL_GIF_STATE_DONE};
}

// A frame sticking out right and below: only what lies on the screen is shown, and
// the image is complete once the last screen row is written.
Case clipped_frame_case() {
  const auto pal = test_palette(4);
  const auto frame = pattern(4, 3, 4);
  GifWriter w;
  w.screen(3, 3, pal, 1, 2).image(1, 1, 4, 3).append(raster(frame, 2)).trailer();
  Expect e;
  e.init(3, 3).cmap(pal, -1).row(0, Bytes(3, 2));
  e.row(1, {2, frame[0], frame[1]}).row(2, {2, frame[4], frame[5]}).close();
  return {"clipped_frame", w.out, e, TARVEL_GIF_STATE_DONE};
}

// A local colour table is the colour map, and the background index is looked up in it.
Case local_table_case() {
  const auto global = test_palette(4);
  const auto local = test_palette(8, 50);
  const auto frame = pattern(2, 2, 8);
  GifWriter w;
  w.screen(3, 2, global, 1, 6)
      .image(0, 0, 2, 2, false, local, 2)
      .append(raster(frame, 3))
      .trailer();
  Expect e;
  e.init(3, 2).cmap(local, -1);
  e.row(0, {frame[0], frame[1], 6}).row(1, {frame[2], frame[3], 6}).close();
  return {"local_table", w.out, e, TARVEL_GIF_STATE_DONE};
}

// A zero screen dimension takes the frame's right or bottom edge, announced once the
// image descriptor is read.
Case zero_screen_case() {
  const auto pal = test_palette(4);
  const auto frame = pattern(2, 2, 4);
  GifWriter w;
  w.screen(0, 0, pal, 1).graphic_control(1).image(1, 0, 2, 2).append(raster(frame, 2)).trailer();
  Expect e;
  e.init(3, 2).cmap(pal, 1).row(0, {0, frame[0], frame[1]}).row(1, {0, frame[2], frame[3]}).close();
  return {"zero_screen_size", w.out, e, TARVEL_GIF_STATE_DONE};
}

// The image data end two rows early, with the end code or only the terminator: the
// rows so far stay, the display is closed, the rest is ignored.
Case early_end_case(bool end_code) {
  const auto pal = test_palette(4);
  const auto px = pattern(4, 4, 4);
  const std::vector<uint8_t> half(px.begin(), px.begin() + 8);
  LzwOptions opt;
  opt.end_code = end_code;
  GifWriter w;
  w.screen(4, 4, pal, 1).image(0, 0, 4, 4).append(raster(half, 2, opt));
  w.image(0, 0, 4, 4).append(raster(px, 2)).trailer();
  Expect e;
  e.init(4, 4).cmap(pal, -1).row(0, row_of(px, 4, 0)).row(1, row_of(px, 4, 1)).close();
  return {end_code ? "ends_early_end_code" : "ends_early_terminator", w.out, e,
          TARVEL_GIF_STATE_DONE};
}

// Codes wider than 12 bits cannot be decoded: the image data end at once.
Case wide_codes_case() {
  const auto pal = test_palette(4);
  GifWriter w;
  w.screen(2, 1, pal, 1, 1).image(0, 0, 2, 1).append(Bytes{12, 2, 0xFF, 0xFF, 0}).trailer();
  Expect e;
  e.init(2, 1).cmap(pal, -1).close();
  return {"min_code_size_12", w.out, e, TARVEL_GIF_STATE_DONE};
}

Case trailer_first_case() {
  GifWriter w;
  w.screen(7, 5, test_palette(2), 0).trailer();
  w.image(0, 0, 7, 5).append(raster(pattern(7, 5, 2), 2));
  Expect e;
  e.init(7, 5);
  return {"trailer_before_image", w.out, e, TARVEL_GIF_STATE_DONE};
}

Case header_case(const char* signature, bool accepted) {
  const auto pal = test_palette(2);
  GifWriter w(signature);
  w.screen(2, 1, pal, 0).image(0, 0, 2, 1).append(raster({1, 0}, 2)).trailer();
  Expect e;
  if (accepted) e.init(2, 1).cmap(pal, -1).row(0, {1, 0}).close();
  return {std::string("header_") + signature, w.out, e, TARVEL_GIF_STATE_DONE};
}

// Graphic control sub-blocks too short to hold an index leave the index as it was.
Case short_control_case() {
  const auto pal = test_palette(4);
  GifWriter w;
  w.screen(2, 1, pal, 1).graphic_control(3);
  w.extension(0xF9, {Bytes{1, 0}});  // flag set, no index byte
  w.image(0, 0, 2, 1).append(raster({3, 1}, 2)).trailer();
  Expect e;
  e.init(2, 1).cmap(pal, 3).row(0, {3, 1}).close();
  return {"short_graphic_control", w.out, e, TARVEL_GIF_STATE_DONE};
}

// The stream stops inside the image data: complete rows are shown, the partial row is
// not, and the display stays open.
Case truncated_case() {
  const auto pal = test_palette(4);
  const auto px = pattern(8, 6, 4);
  GifWriter w;
  w.screen(8, 6, pal, 1).image(0, 0, 8, 6).append(raster(px, 2, {}, {3}));
  // Cut in the middle of the sub-blocks: through row 2 and a bit.
  Bytes whole = w.out;
  Bytes cut(whole.begin(), whole.end() - 9);
  // Which rows a complete decode writes from that much data is found by decoding the
  // rows one at a time; the expectation only fixes "rows 0.. k, no close".
  Decoded d = decode_recorded(cut, 0);
  Expect e;
  e.init(8, 6).cmap(pal, -1);
  int rows = 0;
  for (const auto& c : d.calls)
    if (c.kind == ImageCall::kWrite) ++rows;
  EXPECT_GE(rows, 1);
  EXPECT_LT(rows, 6);
  for (int y = 0; y < rows; ++y) e.row(y, row_of(px, 8, y));
  return {"truncated_in_image_data", cut, e, TARVEL_GIF_STATE_IMAGE_DATA};
}

std::vector<Case> all_cases() {
  return {plain_case(),
          interlaced_case(10),
          interlaced_case(3),
          interlaced_case(1),
          extensions_case(),
          global_table_case(0),
          global_table_case(7),
          placed_frame_case(false),
          placed_frame_case(true),
          clipped_frame_case(),
          local_table_case(),
          zero_screen_case(),
          early_end_case(true),
          early_end_case(false),
          wide_codes_case(),
          trailer_first_case(),
          header_case("GIF87a", true),
          header_case("GIF89a", true),
          header_case("GIF88a", false),
          header_case("gif89a", false),
          short_control_case(),
          truncated_case()};
}

TEST(GifStream, CallsForEveryCaseAtEveryChunking) {
  for (const Case& c : all_cases()) {
    SCOPED_TRACE(c.name);
    const Decoded whole = decode_recorded(c.stream, 0);
    EXPECT_EQ(transcript(whole.calls), transcript(c.expect.calls));
    EXPECT_TRUE(whole.calls == c.expect.calls);
    EXPECT_EQ(whole.state, c.final_state);
    for (int chunk : kChunkings) {
      SCOPED_TRACE("chunk " + std::to_string(chunk));
      const Decoded d = decode_recorded(c.stream, chunk);
      EXPECT_TRUE(d.calls == whole.calls) << transcript(d.calls);
      EXPECT_EQ(d.state, whole.state);
      // Once finished, nothing is kept back, however the last step ended.
      if (d.state == TARVEL_GIF_STATE_DONE) {
        EXPECT_EQ(d.retained, 0);
      }
    }
  }
}

// Sub-block splits of every size down to one byte, with codes of up to 12 bits that
// then span several sub-blocks, give the same picture.
TEST(GifStream, AnySubBlockSplit) {
  const auto pal = test_palette(256);
  std::vector<uint8_t> px;
  uint32_t s = 1;
  for (int i = 0; i < 64 * 48; ++i) {
    s = s * 1103515245u + 12345u;
    px.push_back(uint8_t((s >> 16) % 200));
  }
  std::vector<ImageCall> reference;
  for (std::vector<int> sizes : {std::vector<int>{255}, {1}, {2}, {3, 1, 254}, {17}}) {
    GifWriter w;
    w.screen(64, 48, pal, 7).image(0, 0, 64, 48).append(raster(px, 8, {}, sizes)).trailer();
    for (int chunk : {1, 13, 0}) {
      const Decoded d = decode_recorded(w.out, chunk);
      ASSERT_EQ(d.calls.size(), 2u + 48u + 1u) << "sizes " << sizes[0] << " chunk " << chunk;
      if (reference.empty()) reference = d.calls;
      EXPECT_TRUE(d.calls == reference) << "sizes " << sizes[0] << " chunk " << chunk;
    }
  }
  for (int y = 0; y < 48; ++y) EXPECT_EQ(reference[size_t(2 + y)].bytes, row_of(px, 64, y));
}

// Retained bytes grow by doubling and parse the same.
TEST(GifStream, RetainedBytesGrowByDoubling) {
  const auto pal = test_palette(256);
  GifWriter w;
  std::vector<uint8_t> px;
  uint32_t s = 5;
  for (int i = 0; i < 40 * 40; ++i) {
    s = s * 1103515245u + 12345u;
    px.push_back(uint8_t(s >> 24));
  }
  w.screen(40, 40, pal, 7).image(0, 0, 40, 40).append(raster(px, 8)).trailer();
  ASSERT_GT(w.out.size(), 2048u);
  ASSERT_LT(w.out.size(), 4096u);
  RecordingImage image;
  {
    GifRef gif(image.get());
    tarvel_bytesink_write(gif.sink, w.out.data(), 5);  // an incomplete header is retained
    EXPECT_EQ(gif.gif()->input_len, 5);
    EXPECT_EQ(gif.gif()->input_size, 1024);
    tarvel_bytesink_write(gif.sink, w.out.data() + 5, gint(w.out.size() - 5));
    EXPECT_EQ(gif.gif()->input_size, 4096);  // 1024 doubled until the whole file fitted
    EXPECT_EQ(gif.gif()->state, TARVEL_GIF_STATE_DONE);
  }
  EXPECT_TRUE(image.calls == decode_recorded(w.out, 0).calls);
}

// A huge screen declared by a tiny file: the decoder's own memory is one row; the
// display refuses the picture; nothing crashes and every row is still handed over.
// A tiny file declaring a huge screen: the background around its one-pixel frame
// is one write above and one below, and a picture that can be held keeps those rows
// as their colour, without touching their memory.
TEST(GifStream, HugeScreenTinyFile) {
  for (int side : {65535, 32767}) {
    SCOPED_TRACE(side);
    const Bytes palette = test_palette(2);
    GifWriter w;
    w.screen(side, side, palette, 0, 1).image(0, 5, 1, 1).append(raster({0}, 2)).trailer();
    ASSERT_LT(w.out.size(), 1024u);
    struct rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    TarvelMemoryImage* image = tarvel_memory_image_new(0, 0, 0xD6D6D6);
    {
      GifRef gif(&image->image);
      feed(gif.sink, w.out, 7);
      EXPECT_EQ(gif.gif()->state, TARVEL_GIF_STATE_DONE);
    }
    getrusage(RUSAGE_SELF, &after);
    EXPECT_TRUE(image->closed);
    EXPECT_EQ(image->rows_written, 3);  // above the frame, the frame's row, below it
    EXPECT_EQ(image->too_large, side == 65535);
    if (side == 32767) {
      // The background index 1 throughout, kept as its colour alone.
      const guint32 background =
          0x01000000 | guint32(palette[3]) << 16 | guint32(palette[4]) << 8 | palette[5];
      EXPECT_EQ(image->fill[0], background);
      EXPECT_EQ(image->fill[4], background);
      EXPECT_EQ(image->fill[5], 0u);  // the frame's row has pixels of its own
      EXPECT_EQ(image->fill[6], background);
      EXPECT_EQ(image->fill[side - 1], background);
      // Three rows of pixels were touched, not 3 GB of them.
      EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "kB";
    }
    tarvel_memory_image_free(image);
  }
}

// The decoder is a byte sink of its own type; "close" does nothing to it.
TEST(GifObject, TypeAndSignals) {
  RecordingImage image;
  TarvelByteSink* sink = tarvel_decoder_new(TARVEL_KIND_GIF, image.get());
  ASSERT_NE(sink, nullptr);
  EXPECT_TRUE(TARVEL_IS_GIF(sink));
  EXPECT_STREQ(G_OBJECT_TYPE_NAME(sink), "TarvelGif");
  EXPECT_EQ(g_type_parent(TARVEL_TYPE_GIF), TARVEL_TYPE_BYTESINK);
  EXPECT_EQ(sink->reserved, nullptr);
  TarvelGif* gif = TARVEL_GIF(sink);
  EXPECT_EQ(gif->transparent, -1);
  EXPECT_EQ(gif->row, nullptr);
  tarvel_bytesink_close(sink);
  tarvel_bytesink_write(sink, nullptr, 0);
  EXPECT_EQ(gif->state, TARVEL_GIF_STATE_HEADER);
  EXPECT_TRUE(image.calls.empty());
  g_object_unref(sink);
}

std::vector<std::string>* captured = nullptr;
void capture_warning(const gchar*, GLogLevelFlags, const gchar* message, gpointer) noexcept {
  if (captured) captured->push_back(message);
}

TEST(GifObject, DestroyChecksItsArgument) {
  std::vector<std::string> warnings;
  captured = &warnings;
  const guint id = g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, capture_warning, nullptr);
  tarvel_gif_destroy(nullptr);
  GObject* other = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  tarvel_gif_destroy(other);
  g_object_unref(other);
  g_log_remove_handler(nullptr, id);
  captured = nullptr;
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("file tarvelgif.cc: line "), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("tarvel_gif_destroy"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("\"object != NULL\""), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[1].find("\"TARVEL_IS_GIF (object)\""), std::string::npos) << warnings[1];
}

}  // namespace

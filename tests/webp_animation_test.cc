// Animated WebP without a window: the frames the compositor makes of what the WebP
// decoder tells it, against libwebp's own animation decoder (its canvases over the
// viewer's background); what the decoder tells a display that takes frames but not
// their rows, as the window's does; and tarvel-decode --frame.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webp/encode.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "compositor_feed.h"
#include "tarvelallowance.h"
#include "tarvelbytesink.h"
#include "tarvelcompositor.h"
#include "tarvelconstants.h"
#include "tarvelrefptr.h"
#include "tarvelwebp.h"
#include "webp_support.h"

namespace {

using Compositor = tarvel::Owned<TarvelCompositor, tarvel_compositor_free>;
using Sink = tarvel::RefPtr<TarvelByteSink>;

constexpr uint8_t kDispose = 1, kNoBlend = 2;

// libwebp's animation decoder blends translucent pixels with an approximation (the
// canvas's alpha scaled by (256 - a) / 256, then a fixed-point division) where the
// compositor rounds the exact formula: where a translucent pixel lands on a
// translucent one they may part by one. Opaque and transparent pixels, and
// every frame that is not blended over translucency, match exactly.
constexpr int kBlendSlack = 1;

// Pixels with opaque, translucent and transparent parts, in small squares.
Bytes rgba_pixels(int width, int height, uint32_t seed) {
  static const uint8_t alpha[] = {255, 0, 160, 255, 60};
  Bytes px;
  px.reserve(size_t(width) * size_t(height) * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      px.push_back(uint8_t(x * 37 + seed * 71));
      px.push_back(uint8_t(y * 29 + seed * 113));
      px.push_back(uint8_t((x ^ y) * 13 + seed * 41));
      px.push_back(alpha[(x / 3 + y / 3 + seed) % 5]);
    }
  return px;
}

Bytes crop(const Bytes& rgba, int width, int x0, int y0, int w, int h) {
  Bytes out;
  for (int y = y0; y < y0 + h; ++y) {
    const auto row = rgba.begin() + (long(y) * width + x0) * 4;
    out.insert(out.end(), row, row + long(w) * 4);
  }
  return out;
}

struct Frame {
  int x, y, width, height;
  std::vector<Chunk> chunks;
  uint8_t flags = 0;
  int duration = 100;
};

// A lossless frame of rgba_pixels(seed); of a crop of them when the crop is given
// (w, h > 0), the placement and size being the crop's.
Frame lossless(int x, int y, int width, int height, uint32_t seed, uint8_t flags = 0) {
  return {x,
          y,
          width,
          height,
          image_chunks(encode_lossless(rgba_pixels(width, height, seed), width, height)),
          flags};
}
Frame lossless_crop(int x, int y, int width, int height, uint32_t seed, int w, int h,
                    uint8_t flags = 0) {
  const Bytes px = crop(rgba_pixels(width, height, seed), width, 0, 0, w, h);
  return {x, y, w, h, image_chunks(encode_lossless(px, w, h)), flags};
}
// A lossy frame with its alpha in an alpha chunk.
Frame lossy(int x, int y, int width, int height, uint32_t seed, uint8_t flags = 0) {
  const Bytes px = rgba_pixels(width, height, seed);
  uint8_t* out = nullptr;
  const size_t size = WebPEncodeRGBA(px.data(), width, height, width * 4, 80, &out);
  const Bytes file(out, out + size);
  WebPFree(out);
  return {x, y, width, height, image_chunks(file), flags};
}

// loop < 0: no animation chunk.
Bytes animation(int width, int height, const std::vector<Frame>& frames, int loop = 0) {
  std::vector<Chunk> chunks = {{"VP8X", vp8x_payload(0x02 | 0x10, width, height)}};
  if (loop >= 0)
    chunks.push_back({"ANIM", {0x20, 0x40, 0x60, 0xFF, uint8_t(loop), uint8_t(loop >> 8)}});
  for (const Frame& f : frames)
    chunks.push_back(
        {"ANMF", anmf_payload(f.x, f.y, f.width, f.height, f.chunks, f.duration, f.flags)});
  return riff(chunks);
}

Bytes canvas_rgb(const TarvelCompositor* c) {
  const int w = tarvel_compositor_width(c), h = tarvel_compositor_height(c);
  Bytes out(size_t(w) * size_t(h) * 3);
  for (int y = 0; y < h; ++y)
    tarvel_compositor_row_rgb(c, y, out.data() + size_t(y) * size_t(w) * 3);
  return out;
}

// Frame n, decoded afresh.
Bytes compose_frame(const Bytes& file, int n, size_t chunk) {
  Compositor c(tarvel_compositor_new(tarvel::kBackground, 0));
  tarvel_compositor_pause_after(c.get(), n);
  Sink sink(tarvel_webp_new(tarvel_compositor_image(c.get())));
  size_t at = 0;
  feed_until(sink.get(), c.get(), file, &at, chunk, n);
  EXPECT_EQ(tarvel_compositor_frames_ended(c.get()), n);
  return canvas_rgb(c.get());
}

// Every frame in turn from one decoder paused after each, as the window's player
// takes them.
std::vector<Bytes> compose_in_turn(const Bytes& file, int frames, size_t chunk) {
  Compositor c(tarvel_compositor_new(tarvel::kBackground, 0));
  Sink sink(tarvel_webp_new(tarvel_compositor_image(c.get())));
  std::vector<Bytes> out;
  size_t at = 0;
  for (int n = 1; n <= frames; ++n) {
    tarvel_compositor_pause_after(c.get(), n);
    feed_until(sink.get(), c.get(), file, &at, chunk, n);
    EXPECT_EQ(tarvel_compositor_frames_ended(c.get()), n);
    out.push_back(canvas_rgb(c.get()));
  }
  return out;
}

int difference(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size()) return 256;
  int most = 0;
  for (size_t i = 0; i < a.size(); ++i) most = std::max(most, std::abs(int(a[i]) - int(b[i])));
  return most;
}

struct Case {
  const char* name;
  Bytes file;
  Bytes reference;  // what libwebp composes the same frames from: the file, or its valid twin
  int slack;        // see kBlendSlack
};

std::vector<Case> cases() {
  const int W = 40, H = 30;
  auto same = [](const char* name, Bytes file, int slack) {
    Case c{name, file, file, slack};
    return c;
  };
  return {
      same(
          "offsets_blend_over_translucent",
          animation(W, H,
                    {lossless(0, 0, W, H, 1), lossless(6, 4, 20, 14, 2), lossy(10, 12, 24, 16, 3)}),
          kBlendSlack),
      same("no_blend_replaces_alpha_and_all",
           animation(W, H,
                     {lossless(0, 0, W, H, 4), lossless(8, 6, 20, 14, 5, kNoBlend),
                      lossy(2, 2, 16, 10, 6, kNoBlend)}),
           0),
      same("dispose_to_background",
           animation(W, H,
                     {lossless(0, 0, W, H, 7), lossless(6, 4, 20, 14, 8, kDispose),
                      lossless(20, 14, 16, 12, 9), lossless(0, 0, 10, 10, 10, kDispose | kNoBlend),
                      lossless(4, 4, 12, 12, 11)}),
           kBlendSlack),
      same("first_frame_placed_and_disposed",
           animation(W, H, {lossy(4, 4, 20, 16, 12, kDispose), lossless(14, 10, 20, 16, 13)}), 0),
      // Frames reaching past the canvas, and one wholly outside it, against the same
      // frames cut to the canvas (the library refuses the first file); a transparent
      // frame stands for the one outside.
      {"frames_clipped_by_canvas",
       animation(W, H,
                 {lossless(0, 0, 48, 36, 14), lossless(30, 20, 20, 16, 15),
                  lossless(50, 0, 8, 8, 16), lossless(0, 28, 12, 6, 17, kNoBlend)}),
       animation(W, H,
                 {lossless_crop(0, 0, 48, 36, 14, W, H),
                  lossless_crop(30, 20, 20, 16, 15, 10, 10),
                  {0, 0, 2, 2, image_chunks(encode_lossless(Bytes(16, 0), 2, 2))},
                  lossless_crop(0, 28, 12, 6, 17, 12, 2, kNoBlend)}),
       kBlendSlack},
      // A first frame wholly outside the canvas: the canvas starts all transparent,
      // every row of it drawn.
      {"first_frame_wholly_outside",
       animation(W, H, {lossless(50, 0, 8, 8, 18), lossless(4, 4, 20, 16, 19)}),
       animation(W, H,
                 {{0, 0, 2, 2, image_chunks(encode_lossless(Bytes(16, 0), 2, 2))},
                  lossless(4, 4, 20, 16, 19)}),
       kBlendSlack},
  };
}

// Every frame, taken in turn as the player takes them at several chunkings and each
// decoded afresh, is libwebp's; the first frame on a display that takes no frames too.
TEST(WebpAnimationCompose, FramesMatchTheLibrarysAnimationDecoder) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    std::vector<RgbPicture> want;
    ASSERT_TRUE(reference_frames(c.reference, &want));
    const int frames = int(want.size());
    for (size_t chunk : {size_t(1), size_t(7), size_t(256), size_t(0)}) {
      SCOPED_TRACE("chunk " + std::to_string(chunk));
      const std::vector<Bytes> got = compose_in_turn(c.file, frames, chunk);
      ASSERT_EQ(got.size(), want.size());
      for (int n = 0; n < frames; ++n)
        EXPECT_LE(difference(got[size_t(n)], want[size_t(n)].rgb), c.slack) << "frame " << n + 1;
    }
    for (int n = 1; n <= frames; ++n)
      EXPECT_LE(difference(compose_frame(c.file, n, 13), want[size_t(n) - 1].rgb), c.slack)
          << "frame " << n << " afresh";
    const Decoded still = decode_webp(c.file, 5);
    EXPECT_TRUE(still.warnings.empty());
    EXPECT_EQ(still.picture.rgb, want[0].rgb);
  }
}

// A frame whose image data the library cannot decode ends undrawn, without a warning
// (it would come again every round), and the frames after it are composed.
TEST(WebpAnimationCompose, UndecodableFrameEndsUndrawnAndTheAnimationGoesOn) {
  Frame broken = lossless(6, 4, 20, 14, 2);
  for (size_t i = 5; i < broken.chunks[0].payload.size(); ++i)
    broken.chunks[0].payload[i] = uint8_t(i * 131 + 17);
  const Frame first = lossless(0, 0, 40, 30, 1), third = lossless(10, 8, 16, 12, 3);
  const Bytes file = animation(40, 30, {first, broken, third});
  std::vector<RgbPicture> want;  // the same with a frame that draws nothing in its place
  ASSERT_TRUE(reference_frames(
      animation(40, 30,
                {first, {0, 0, 2, 2, image_chunks(encode_lossless(Bytes(16, 0), 2, 2))}, third}),
      &want));
  std::vector<std::string> warnings;
  const guint handler = g_log_set_handler(
      nullptr, G_LOG_LEVEL_WARNING,
      [](const gchar*, GLogLevelFlags, const gchar* m, gpointer d) {
        static_cast<std::vector<std::string>*>(d)->emplace_back(m);
      },
      &warnings);
  for (size_t chunk : {size_t(3), size_t(0)}) {
    const std::vector<Bytes> got = compose_in_turn(file, 3, chunk);
    ASSERT_EQ(got.size(), 3u);
    for (size_t n = 0; n < 3; ++n) EXPECT_LE(difference(got[n], want[n].rgb), kBlendSlack) << n;
  }
  g_log_remove_handler(nullptr, handler);
  EXPECT_TRUE(warnings.empty()) << warnings[0];
}

// ---- What the decoder tells a display that takes frames, as the window's does ----

struct FrameLog {
  TarvelImage image;  // first: the record is a TarvelImage
  std::vector<TarvelImageFrame> frames;
  int ended = 0;
  int rows = 0;  // rows written, in any frame
  int closed = 0;
  bool take_rows = false;

  FrameLog() {
    std::memset(&image, 0, sizeof image);
    image.initialize = [](TarvelImage*, int, int, TarvelImageType) {};
    image.write = [](TarvelImage* i, const guchar*, int, int, int count) {
      self(i)->rows += count;
    };
    image.close = [](TarvelImage* i) { self(i)->closed++; };
    image.destroy = image.close;
    image.frame_begin = [](TarvelImage* i, const TarvelImageFrame* f) {
      self(i)->frames.push_back(*f);
      return gboolean(self(i)->take_rows);
    };
    image.frame_end = [](TarvelImage* i) {
      self(i)->ended++;
      return FALSE;
    };
  }
  static FrameLog* self(TarvelImage* i) { return reinterpret_cast<FrameLog*>(i); }
};

// Placement (clipped to the canvas), duration, disposal and blending as the frames
// say; the loop count as the number of plays; later frames' rows never decoded for a
// display that does not take them, and each frame whole once its image data are in.
// The frames end where the container's size says, before the input does: the display
// is closed there, and a frame after it is not one.
TEST(WebpAnimationFrames, DecoderDescribesEachFrame) {
  Frame a = lossless(0, 0, 24, 16, 1), b = lossy(4, 2, 10, 8, 2, kDispose),
        c = lossless(20, 12, 10, 8, 3, kNoBlend), d = lossless(30, 0, 4, 4, 4, kDispose | kNoBlend);
  a.duration = 0;
  b.duration = 70;
  c.duration = 16777215;
  d.duration = 5;
  Bytes file = animation(24, 16, {a, b, c, d}, 3);
  const Bytes after = riff({{"ANMF", anmf_payload(0, 0, 24, 16, a.chunks)}});
  file.insert(file.end(), after.begin() + 12, after.end());
  // Where the second frame's image data end: a few bytes before the third frame chunk.
  const std::string third = "ANMF";
  size_t frame_chunks = 0, second_end = 0;
  for (size_t i = 12; i + 4 <= file.size(); ++i)
    if (std::equal(third.begin(), third.end(), file.begin() + long(i)) && ++frame_chunks == 3)
      second_end = i;
  ASSERT_GT(second_end, 0u);
  for (size_t chunk : {size_t(1), size_t(11), size_t(0)}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    FrameLog log;
    Sink sink(tarvel_webp_new(&log.image));
    for (size_t at = 0; at < file.size();) {
      const size_t piece = chunk > 0 ? std::min(chunk, file.size() - at) : file.size() - at;
      tarvel_bytesink_write(sink.get(), file.data() + at, gint(piece));
      at += piece;
      if (at < second_end - 1) {  // a padding byte may follow the data
        EXPECT_LE(log.ended, 1) << at;
      }
    }
    EXPECT_EQ(log.ended, 4);
    EXPECT_EQ(log.closed, 1);
    EXPECT_EQ(log.rows, 16);  // the first frame's, rows of the canvas
    ASSERT_EQ(log.frames.size(), 4u);
    const struct {
      int left, top, width, height, delay;
      TarvelImageDisposal disposal;
      gboolean blend;
    } want[] = {
        {0, 0, 24, 16, 0, TARVEL_IMAGE_DISPOSE_KEEP, TRUE},
        {4, 2, 10, 8, 70, TARVEL_IMAGE_DISPOSE_BACKGROUND, TRUE},
        {20, 12, 4, 4, 16777215, TARVEL_IMAGE_DISPOSE_KEEP, FALSE},
        {30, 0, 0, 4, 5, TARVEL_IMAGE_DISPOSE_BACKGROUND, FALSE},
    };
    for (size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      const TarvelImageFrame& f = log.frames[i];
      EXPECT_EQ(f.number, int(i) + 1);
      EXPECT_EQ(f.left, want[i].left);
      EXPECT_EQ(f.top, want[i].top);
      EXPECT_EQ(f.width, want[i].width);
      EXPECT_EQ(f.height, want[i].height);
      EXPECT_EQ(f.delay_ms, want[i].delay);
      EXPECT_EQ(f.disposal, want[i].disposal);
      EXPECT_EQ(f.blend, want[i].blend);
      EXPECT_EQ(f.transparent_index, -1);
      EXPECT_EQ(f.plays, 3);
    }
    tarvel_bytesink_close(sink.get());
    EXPECT_EQ(TARVEL_WEBP(sink.get())->state, TARVEL_WEBP_DONE);
  }
}

// The loop count is the number of plays (0 for ever), as the format's decoder and
// browsers read it; without the chunk the animation plays once.
TEST(WebpAnimationFrames, LoopCountIsTheNumberOfPlays) {
  const std::vector<Frame> frames = {lossless(0, 0, 4, 4, 1), lossless(0, 0, 4, 4, 2)};
  for (const auto& [loop, plays] : {std::pair{0, 0}, {1, 1}, {3, 3}, {65535, 65535}, {-1, 1}}) {
    SCOPED_TRACE(loop);
    FrameLog log;
    Sink sink(tarvel_webp_new(&log.image));
    const Bytes file = animation(4, 4, frames, loop);
    tarvel_bytesink_write(sink.get(), file.data(), gint(file.size()));
    ASSERT_EQ(log.frames.size(), 2u);
    EXPECT_EQ(log.frames[1].plays, plays);
  }
}

// ---- tarvel-decode --frame ----

struct Tool {
  int status = -1;
  Bytes picture;  // the PPM's pixels
  std::string errors;
};

Tool decode_tool(const std::vector<std::string>& args, const std::string& dir) {
  std::string command = TARVEL_DECODE_PATH;
  for (const std::string& a : args) command += " '" + a + "'";
  const std::string out = dir + "/out.ppm", err = dir + "/err";
  std::remove(out.c_str());
  Tool t;
  const int st = std::system((command + " '" + out + "' 2>'" + err + "'").c_str());
  t.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::ifstream ppm(out, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(ppm)), std::istreambuf_iterator<char>());
  // "P6\nW H\n255\n", then the pixels.
  size_t at = 0;
  for (int lines = 0; lines < 3 && at != std::string::npos; ++lines) at = data.find('\n', at) + 1;
  if (!data.empty()) t.picture.assign(data.begin() + long(at), data.end());
  std::ifstream e(err);
  t.errors.assign((std::istreambuf_iterator<char>(e)), std::istreambuf_iterator<char>());
  return t;
}

TEST(WebpDecodeToolFrames, WritesTheFrameAskedForOrSaysThereIsNone) {
  char name[] = "/tmp/tarvel-webp-anim-XXXXXX";
  ASSERT_NE(mkdtemp(name), nullptr);
  const std::string dir = name;
  const Case c = cases()[2];  // disposal and blending over five frames
  std::vector<RgbPicture> want;
  ASSERT_TRUE(reference_frames(c.file, &want));
  const std::string file = dir + "/anim.webp";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(c.file.data()), std::streamsize(c.file.size()));
  for (size_t n = 1; n <= want.size(); ++n) {
    const Tool t = decode_tool({"--chunk", "7", "--frame", std::to_string(n), file}, dir);
    EXPECT_EQ(t.status, 0) << t.errors;
    EXPECT_LE(difference(t.picture, want[n - 1].rgb), c.slack) << "frame " << n;
  }
  // Without --frame: the first frame, as ever.
  EXPECT_EQ(decode_tool({file}, dir).picture, want[0].rgb);
  const Tool none = decode_tool({"--frame", "6", file}, dir);
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.errors, "tarvel-decode: " + file + ": there is no frame 6\n");
  EXPECT_TRUE(none.picture.empty());
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace

namespace {

// Many lossless frames, each of one colour over a canvas of 8 Mpx in a few dozen
// bytes: the frames share the stream's allowance, so that together they draw what
// their bytes pay for, not the free pixels again each.
TEST(WebpAnimationFrames, LosslessFramesShareOneAllowance) {
  constexpr int kSide = 2896;  // 8 Mpx: the free pixels, once
  constexpr int kFrames = 60;
  const std::vector<Chunk> flat =
      image_chunks(encode_lossless(Bytes(size_t(kSide) * kSide * 4, 0x80), kSide, kSide));
  std::vector<Frame> frames;
  for (int i = 0; i < kFrames; ++i) frames.push_back({0, 0, kSide, kSide, flat});
  const Bytes file = animation(kSide, kSide, frames);
  ASSERT_LT(file.size(), size_t(kFrames) * 1000);
  for (size_t chunk : {size_t(1), size_t(256), size_t(0)}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    FrameLog log;
    log.take_rows = true;
    Sink sink(tarvel_webp_new(&log.image));
    for (size_t at = 0; at < file.size();) {
      const size_t piece = chunk > 0 ? std::min(chunk, file.size() - at) : file.size() - at;
      tarvel_bytesink_write(sink.get(), file.data() + at, gint(piece));
      at += piece;
    }
    tarvel_bytesink_close(sink.get());
    EXPECT_EQ(log.frames.size(), size_t(kFrames));
    const guint64 drawn = guint64(log.rows) * kSide;
    EXPECT_GE(drawn, guint64(kSide) * kSide) << "the first frame is free";
    EXPECT_LE(drawn, TARVEL_ALLOWANCE_FREE + guint64(file.size()) * TARVEL_ALLOWANCE_PER_BYTE);
  }
}

}  // namespace

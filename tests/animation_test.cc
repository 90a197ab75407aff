// Animation without a window: what the GIF decoder tells a display that takes frames,
// the frames the compositor makes of it against ImageMagick's coalesced frames (their
// transparent parts over the viewer's background), and tarvel-decode --frame.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "compositor_feed.h"
#include "gif_builder.h"
#include "tarvelbytesink.h"
#include "tarvelcompositor.h"
#include "tarvelgif.h"
#include "tarvelrefptr.h"

namespace {

using gif_test::Bytes;
using gif_test::GifWriter;
using Compositor = tarvel::Owned<TarvelCompositor, tarvel_compositor_free>;
using Sink = tarvel::RefPtr<TarvelByteSink>;

constexpr int kBackground = 0xD6D6D6;

// Runs a shell command; its standard output, and its exit status in *status.
std::string capture(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  const int st = pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/tarvel-animation-XXXXXX";
    if (mkdtemp(name)) path_ = name;
  }
  ~TempDir() {
    if (!path_.empty()) capture("rm -rf '" + path_ + "'");
  }
  const std::string& path() const { return path_; }
  std::string write(const std::string& name, const Bytes& bytes) const {
    const std::string file = path_ + "/" + name;
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return file;
  }

 private:
  std::string path_;
};

// ImageMagick's coalesced frames of a file, each width * height * 3 bytes of RGB.
std::vector<std::string> reference_frames(const std::string& file, int width, int height) {
  const std::string raw = capture("convert '" + file +
                                  "' -coalesce -background '#D6D6D6' -alpha remove -alpha off "
                                  "-depth 8 rgb:- 2>/dev/null");
  const size_t size = size_t(width) * size_t(height) * 3;
  std::vector<std::string> frames;
  for (size_t at = 0; size > 0 && at + size <= raw.size(); at += size)
    frames.push_back(raw.substr(at, size));
  return frames;
}

std::string canvas_rgb(const TarvelCompositor* c) {
  const int w = tarvel_compositor_width(c), h = tarvel_compositor_height(c);
  std::string out(size_t(w) * size_t(h) * 3, '\0');
  for (int y = 0; y < h; ++y)
    tarvel_compositor_row_rgb(c, y, reinterpret_cast<guchar*>(&out[size_t(y) * size_t(w) * 3]));
  return out;
}

// Frame n of a stream, decoded afresh.
std::string compose_frame(const Bytes& gif, int n, int chunk) {
  Compositor c(tarvel_compositor_new(kBackground, 0));
  tarvel_compositor_pause_after(c.get(), n);
  Sink sink(tarvel_gif_new(tarvel_compositor_image(c.get())));
  size_t at = 0;
  feed_until(sink.get(), c.get(), gif, &at, chunk, n);
  EXPECT_EQ(tarvel_compositor_frames_ended(c.get()), n);
  return canvas_rgb(c.get());
}

// Every frame in turn from one decoder paused after each, as the window's player
// takes them; the rounds after the first begin again over the last frame, with a new
// decoder, as the player loops.
std::vector<std::string> compose_in_turn(const Bytes& gif, int frames, int chunk, int rounds = 1) {
  Compositor c(tarvel_compositor_new(kBackground, 0));
  std::vector<std::string> out;
  for (int round = 1; round <= rounds; ++round) {
    if (round > 1) tarvel_compositor_restart(c.get());
    Sink sink(tarvel_gif_new(tarvel_compositor_image(c.get())));
    size_t at = 0;
    for (int n = 1; n <= frames; ++n) {
      tarvel_compositor_pause_after(c.get(), n);
      feed_until(sink.get(), c.get(), gif, &at, chunk, n);
      EXPECT_EQ(tarvel_compositor_frames_ended(c.get()), n);
      out.push_back(canvas_rgb(c.get()));
    }
  }
  return out;
}

// ---- Streams made here ----

constexpr int kScreenW = 24, kScreenH = 16;

struct Frame {
  int left, top, width, height;
  int disposal = 0;
  int transparent = -1;
  bool interlaced = false;
  Bytes local = {};  // a local colour table of 4 entries
};

// Pixel values for a frame: a pattern over 8 values (4 with a local table), with the
// transparent index on a checkerboard when there is one.
std::vector<uint8_t> frame_pixels(const Frame& f, int seed) {
  const int colours = f.local.empty() ? 8 : 4;
  std::vector<uint8_t> px;
  for (int y = 0; y < f.height; ++y)
    for (int x = 0; x < f.width; ++x) {
      uint8_t v = uint8_t((x / 2 + y * 3 + seed) % colours);
      if (f.transparent >= 0 && v == f.transparent) v = uint8_t((v + 1) % colours);
      if (f.transparent >= 0 && (x + y) % 3 == 0) v = uint8_t(f.transparent);
      px.push_back(v);
    }
  if (!f.interlaced) return px;
  std::vector<uint8_t> ordered;
  for (int row : gif_test::interlace_order(f.height))
    ordered.insert(ordered.end(), px.begin() + long(row) * f.width,
                   px.begin() + long(row + 1) * f.width);
  return ordered;
}

// A screen of 24 x 16 with a global table of 8 colours; the first frame covers it.
Bytes animation(const std::vector<Frame>& frames) {
  GifWriter g;
  g.screen(kScreenW, kScreenH, gif_test::test_palette(8), 2);
  int seed = 0;
  for (const Frame& f : frames) {
    g.graphic_control(f.transparent, f.disposal, 10);
    g.image(f.left, f.top, f.width, f.height, f.interlaced, f.local, 1);
    g.append(gif_test::raster(frame_pixels(f, seed++), 3));
  }
  return g.trailer().out;
}

const Frame kFull{0, 0, kScreenW, kScreenH};

TEST(AnimationCompose, FramesMatchTheReferenceComposition) {
  const Bytes local = gif_test::test_palette(4, 90);
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    std::vector<Frame> reference = {};  // frames ImageMagick composes as browsers do these
  } cases[] = {
      {"placement", {kFull, {5, 3, 6, 4}}},
      {"transparency", {kFull, {2, 2, 10, 8, 0, 7}}},
      {"keep", {kFull, {1, 1, 8, 6, 1, 7}, {6, 4, 8, 6}}},
      {"restore to background", {kFull, {1, 1, 8, 6, 2, 7}, {6, 4, 8, 6, 0, 7}}},
      {"restore to previous", {kFull, {1, 1, 8, 6, 3}, {6, 4, 8, 6, 0, 7}, {0, 0, 4, 4}}},
      {"first frame restored to background", {{0, 0, kScreenW, kScreenH, 2}, {3, 3, 6, 6, 0, 7}}},
      // Before the first frame the canvas is transparent, and browsers restore that;
      // ImageMagick keeps the frame instead.
      {"first frame restored to previous",
       {{0, 0, kScreenW, kScreenH, 3}, {3, 3, 6, 6, 0, 7}},
       {{0, 0, kScreenW, kScreenH, 2}, {3, 3, 6, 6, 0, 7}}},
      {"larger than the screen", {kFull, {0, 0, 40, 30, 0, 7}, {2, 2, 4, 4}}},
      {"partly outside", {kFull, {20, 12, 10, 10, 2, 7}, {18, 10, 8, 8}}},
      {"wholly outside", {kFull, {100, 100, 5, 5, 2}, {2, 2, 4, 4}}},
      // The later frames go back to the global table.
      {"local colour table", {kFull, {3, 3, 10, 8, 0, 3, false, local}, {6, 6, 6, 6}}},
      {"interlaced", {kFull, {2, 1, 12, 13, 0, 7, true}, {1, 1, 9, 11, 0, -1, true}}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes gif = animation(c.frames);
    const auto want =
        reference_frames(dir.write("case.gif", c.reference.empty() ? gif : animation(c.reference)),
                         kScreenW, kScreenH);
    ASSERT_EQ(want.size(), c.frames.size()) << "ImageMagick's convert did not coalesce";
    for (int chunk : {1, 7, 0}) {
      SCOPED_TRACE("chunk " + std::to_string(chunk));
      const size_t frames = c.frames.size();
      const auto in_turn = compose_in_turn(gif, int(frames), chunk, 2);
      for (size_t n = 1; n <= frames; ++n) {
        SCOPED_TRACE("frame " + std::to_string(n));
        EXPECT_TRUE(compose_frame(gif, int(n), chunk) == want[n - 1]);
        EXPECT_TRUE(in_turn[n - 1] == want[n - 1]);
        EXPECT_TRUE(in_turn[frames + n - 1] == want[n - 1]) << "in the second round";
      }
    }
  }
}

// A new round begins over the last frame of the one before: what its first frame does
// not draw (its data cut short here) must not keep what later frames drew there.
TEST(AnimationCompose, ARoundBeginsAsTheFirstDid) {
  GifWriter g;
  g.screen(kScreenW, kScreenH, gif_test::test_palette(8), 2);
  std::vector<uint8_t> top_rows = frame_pixels(kFull, 0);
  top_rows.resize(size_t(kScreenW) * 5);  // five rows of sixteen
  g.graphic_control(-1, 0, 10)
      .image(0, 0, kScreenW, kScreenH)
      .append(gif_test::raster(top_rows, 3));
  for (const Frame& f : {Frame{2, 8, 10, 6}, Frame{12, 2, 8, 12, 3}, Frame{0, 0, 6, 6, 2}}) {
    g.graphic_control(-1, f.disposal, 10);
    g.image(f.left, f.top, f.width, f.height).append(gif_test::raster(frame_pixels(f, 3), 3));
  }
  const Bytes gif = g.trailer().out;
  for (int chunk : {1, 0}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    const auto frames = compose_in_turn(gif, 4, chunk, 3);
    for (size_t n = 0; n < 4; ++n) {
      SCOPED_TRACE("frame " + std::to_string(n + 1));
      EXPECT_TRUE(frames[n] == compose_frame(gif, int(n + 1), chunk));
      EXPECT_TRUE(frames[4 + n] == frames[n]) << "in the second round";
      EXPECT_TRUE(frames[8 + n] == frames[n]) << "in the third round";
    }
  }
}

// The screen around a first frame that leaves part of it is shown in the background
// colour, for a still picture as ever; the canvas keeps it so, and later frames are
// composed over it.
TEST(AnimationCompose, FirstFrameIsTheStillPicture) {
  GifWriter g;
  g.screen(kScreenW, kScreenH, gif_test::test_palette(8), 2, 5);
  g.image(4, 2, 10, 8).append(gif_test::raster(frame_pixels({4, 2, 10, 8}, 0), 3));
  g.graphic_control(7)
      .image(0, 0, 6, 6)
      .append(gif_test::raster(frame_pixels({0, 0, 6, 6, 0, 7}, 1), 3));
  const Bytes gif = g.trailer().out;
  const std::string first = compose_frame(gif, 1, 0);
  const Bytes palette = gif_test::test_palette(8);
  for (int y = 0; y < kScreenH; ++y)
    for (int x = 0; x < kScreenW; ++x) {
      if (x >= 4 && x < 14 && y >= 2 && y < 10) continue;
      ASSERT_EQ(first.compare(size_t(y * kScreenW + x) * 3, 3,
                              reinterpret_cast<const char*>(&palette[5 * 3]), 3),
                0)
          << x << "," << y;
    }
  // Frame 2's transparent pixels show frame 1's surroundings.
  const std::string second = compose_frame(gif, 2, 0);
  EXPECT_EQ(second.compare(0, 3, first, 0, 3), 0);
}

// ---- What the decoder tells a display that takes frames ----

struct FrameLog {
  TarvelImage image;  // first: the record is a TarvelImage
  std::vector<TarvelImageFrame> frames;
  std::vector<int> rows;  // rows written in each frame
  std::string calls;      // "b" begin, "e" end, "c" close, "i" initialize, "m" cmap
  bool take_rows = true;

  FrameLog() {
    std::memset(&image, 0, sizeof image);
    image.initialize = [](TarvelImage* i, int, int, TarvelImageType) { self(i)->calls += 'i'; };
    image.set_cmap = [](TarvelImage* i, const guchar*, int, int) { self(i)->calls += 'm'; };
    image.write = [](TarvelImage* i, const guchar*, int, int, int count) {
      if (!self(i)->rows.empty()) self(i)->rows.back() += count;
    };
    image.close = [](TarvelImage* i) { self(i)->calls += 'c'; };
    image.destroy = image.close;
    image.frame_begin = [](TarvelImage* i, const TarvelImageFrame* f) {
      self(i)->frames.push_back(*f);
      self(i)->rows.push_back(0);
      self(i)->calls += 'b';
      return gboolean(self(i)->take_rows);
    };
    image.frame_end = [](TarvelImage* i) {
      self(i)->calls += 'e';
      return FALSE;
    };
  }
  static FrameLog* self(TarvelImage* i) { return reinterpret_cast<FrameLog*>(i); }
};

void decode_into(FrameLog* log, const Bytes& gif, int chunk) {
  Sink sink(tarvel_gif_new(&log->image));
  for (size_t at = 0; at < gif.size();) {
    const size_t piece = chunk > 0 ? std::min(size_t(chunk), gif.size() - at) : gif.size() - at;
    tarvel_bytesink_write(sink.get(), gif.data() + at, gint(piece));
    at += piece;
  }
}

TEST(AnimationFrames, DecoderDescribesEachFrame) {
  GifWriter g;
  g.screen(kScreenW, kScreenH, gif_test::test_palette(8), 2);
  g.loop(3);
  // A graphic control block describes the image after it, and only that one.
  const int disposals[] = {0, 1, 2, 3, 4, 5};
  const TarvelImageDisposal want_disposal[] = {
      TARVEL_IMAGE_DISPOSE_KEEP,     TARVEL_IMAGE_DISPOSE_KEEP,     TARVEL_IMAGE_DISPOSE_BACKGROUND,
      TARVEL_IMAGE_DISPOSE_PREVIOUS, TARVEL_IMAGE_DISPOSE_PREVIOUS, TARVEL_IMAGE_DISPOSE_KEEP};
  for (int i = 0; i < 6; ++i) {
    g.graphic_control(i % 2 ? 3 : -1, disposals[i], 7 + i);
    const Frame f{i, 2 * i, 3 + i, 2 + i};
    g.image(f.left, f.top, f.width, f.height).append(gif_test::raster(frame_pixels(f, i), 3));
  }
  const Frame plain{30, 20, 4, 4};  // off the screen: read, never decoded
  g.image(plain.left, plain.top, plain.width, plain.height)
      .append(gif_test::raster(frame_pixels(plain, 0), 3));
  const Bytes gif = g.trailer().out;
  for (int chunk : {1, 13, 0}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    FrameLog log;
    decode_into(&log, gif, chunk);
    // The first frame's colour map and rows come as to any display; later frames'
    // colour map only with rows to draw; the close after the trailer.
    EXPECT_EQ(log.calls, "ibme" + std::string("bmebmebmebmebmebec"));
    ASSERT_EQ(log.frames.size(), 7u);
    for (int i = 0; i < 7; ++i) {
      SCOPED_TRACE(i);
      const TarvelImageFrame& f = log.frames[size_t(i)];
      EXPECT_EQ(f.number, i + 1);
      EXPECT_EQ(f.plays, 4);  // three repeats after the first play
      if (i == 6) {
        EXPECT_EQ(f.delay_ms, 0);
        EXPECT_EQ(f.disposal, TARVEL_IMAGE_DISPOSE_KEEP);
        EXPECT_EQ(f.transparent_index, -1);
        EXPECT_EQ(log.rows[6], 0);
        continue;
      }
      EXPECT_EQ(f.left, i);
      EXPECT_EQ(f.top, 2 * i);
      EXPECT_EQ(f.width, 3 + i);
      EXPECT_EQ(f.height, 2 + i);
      EXPECT_EQ(f.delay_ms, (7 + i) * 10);
      EXPECT_EQ(f.disposal, want_disposal[i]);
      EXPECT_EQ(f.transparent_index, i % 2 ? 3 : -1);
      // The first frame's rows are the screen's; later frames' their own, those on the screen.
      EXPECT_EQ(log.rows[size_t(i)], i == 0 ? kScreenH : std::min(2 + i, kScreenH - 2 * i));
    }
    // A display that does not take later frames' rows sees the same frames.
    FrameLog skipping;
    skipping.take_rows = false;
    decode_into(&skipping, gif, chunk);
    EXPECT_EQ(skipping.calls, "ibmebebebebebebec");
    ASSERT_EQ(skipping.frames.size(), log.frames.size());
    for (size_t i = 1; i < log.frames.size(); ++i) EXPECT_EQ(skipping.rows[i], 0);
  }
}

TEST(AnimationFrames, LoopCountAsBrowsersReadIt) {
  // Blocks alone, without the header the writer starts with.
  auto blocks = [](const GifWriter& w) { return Bytes(w.out.begin() + 6, w.out.end()); };
  struct Case {
    const char* name;
    Bytes extension;  // after the screen
    int plays;
  } cases[] = {
      {"none", {}, 1},
      {"for ever", blocks(GifWriter().loop(0)), 0},
      {"once more", blocks(GifWriter().loop(1)), 2},
      {"largest", blocks(GifWriter().loop(65535)), 65536},
      {"other name",
       blocks(GifWriter().extension(
           0xFF, {Bytes{'A', 'N', 'I', 'M', 'E', 'X', 'T', 'S', '1', '.', '0'}, {1, 5, 0}})),
       6},
      {"another application", blocks(GifWriter().extension(0xFF, {Bytes(11, 'x'), {1, 5, 0}})), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GifWriter g;
    g.screen(4, 4, gif_test::test_palette(2), 0).append(c.extension);
    for (int i = 0; i < 2; ++i)
      g.image(0, 0, 4, 4).append(gif_test::raster(std::vector<uint8_t>(16, uint8_t(i)), 2));
    FrameLog log;
    decode_into(&log, g.trailer().out, 0);
    ASSERT_EQ(log.frames.size(), 2u);
    EXPECT_EQ(log.frames[1].plays, c.plays);
  }
}

// Image data that end early make a frame of the rows so far; the next frame follows.
// Without a trailer nothing is closed.
TEST(AnimationFrames, ShortFrameDataEndTheFrameNotTheAnimation) {
  const Frame f{0, 0, kScreenW, kScreenH};
  std::vector<uint8_t> px = frame_pixels(f, 0);
  px.resize(px.size() / 2);  // the end code after half the rows
  GifWriter g;
  g.screen(kScreenW, kScreenH, gif_test::test_palette(8), 2);
  g.image(0, 0, kScreenW, kScreenH).append(gif_test::raster(frame_pixels(f, 0), 3));
  g.image(0, 0, kScreenW, kScreenH).append(gif_test::raster(px, 3));
  g.image(2, 2, 4, 4).append(gif_test::raster(frame_pixels({2, 2, 4, 4}, 1), 3));
  FrameLog log;
  decode_into(&log, g.out, 5);
  EXPECT_EQ(log.calls, "ibmebmebme");
  ASSERT_EQ(log.rows.size(), 3u);
  EXPECT_EQ(log.rows[1], kScreenH / 2);
  EXPECT_EQ(log.rows[2], 4);
}

// ---- tarvel-decode --frame ----

struct Tool {
  int status = -1;
  std::string picture;  // the PPM's pixels
  std::string errors;
};

Tool decode_tool(const std::vector<std::string>& args, const TempDir& dir) {
  std::string command = TARVEL_DECODE_PATH;
  for (const std::string& a : args) command += " '" + a + "'";
  const std::string out = dir.path() + "/out.ppm", err = dir.path() + "/err";
  std::remove(out.c_str());
  Tool t;
  capture(command + " '" + out + "' 2>'" + err + "'", &t.status);
  std::ifstream ppm(out, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(ppm)), std::istreambuf_iterator<char>());
  // "P6\nW H\n255\n", then the pixels.
  size_t at = 0;
  for (int lines = 0; lines < 3 && at != std::string::npos; ++lines) at = data.find('\n', at) + 1;
  if (!data.empty()) t.picture = data.substr(at);
  std::ifstream e(err);
  t.errors.assign((std::istreambuf_iterator<char>(e)), std::istreambuf_iterator<char>());
  return t;
}

TEST(DecodeToolFrames, WritesTheFrameAskedForOrSaysThereIsNone) {
  TempDir dir;
  const Bytes gif = animation({kFull, {1, 1, 8, 6, 2, 7}, {6, 4, 8, 6, 0, 7}});
  const std::string file = dir.write("anim.gif", gif);
  const auto want = reference_frames(file, kScreenW, kScreenH);
  ASSERT_EQ(want.size(), 3u);
  for (int n = 1; n <= 3; ++n) {
    const Tool t = decode_tool({"--chunk", "7", "--frame", std::to_string(n), file}, dir);
    EXPECT_EQ(t.status, 0) << t.errors;
    EXPECT_TRUE(t.picture == want[size_t(n) - 1]) << "frame " << n;
  }
  // Without --frame: the first frame, as ever.
  EXPECT_TRUE(decode_tool({file}, dir).picture == want[0]);
  const Tool none = decode_tool({"--frame", "4", file}, dir);
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.errors, "tarvel-decode: " + file + ": there is no frame 4\n");
  EXPECT_EQ(none.picture, "");
  EXPECT_EQ(decode_tool({"--frame", "0", file}, dir).status, 1);
  EXPECT_EQ(decode_tool({"--frame", "x", file}, dir).status, 1);
  // A still picture has its first frame alone.
  const std::string still = dir.write("still.gif", animation({kFull}));
  EXPECT_EQ(decode_tool({"--frame", "1", still}, dir).status, 0);
  EXPECT_EQ(decode_tool({"--frame", "2", still}, dir).status, 2);
}

// Public animations, frame by frame, against ImageMagick. Files whose first frame
// leaves part of the screen, which the window shows in the background colour as it
// does for a still picture where ImageMagick leaves it transparent, are left out:
// gif-test-suite/animated_transparent_loop_frames_out_of_bounds.gif, pygif/high-color.gif
// and skia/randPixelsAnim.gif (FirstFrameIsTheStillPicture covers that rule).
TEST(DecodeToolFrames, PublicAnimationsMatchTheReference) {
  const std::string corpus = std::string(TARVEL_CORPUS_DIR) + "/gif";
  struct stat st;
  if (stat(corpus.c_str(), &st) != 0) GTEST_SKIP() << "no public corpus at " << corpus;
  const char* files[] = {
      "gif-test-suite/animated_loop.gif",
      "gif-test-suite/animated_loop_interlaced.gif",
      "gif-test-suite/animated_noloop.gif",
      "gif-test-suite/animated_transparent_firstframerestoreprev_loop.gif",
      "gif-test-suite/animated_transparent_frame_norestore_loop.gif",
      "gif-test-suite/animated_transparent_frame_restorebackground_loop.gif",
      "gif-test-suite/animated_transparent_frame_restoreprev_loop.gif",
      "gif-test-suite/animated_transparent_restoreprev_loop.gif",
      "giflib/fire.gif",
      "giflib/welcome2.gif",
      "image-gif/moon_impact.gif",
      "libnsgif/waves.gif",
      "mozilla-uxp/animated-gif_trailing-garbage.gif",
      "mozilla-uxp/restore-previous.gif",
      "mozilla-uxp/transparent-animation.gif",
      "pillow/dispose_bgnd_transparency.gif",
      "pillow/dispose_prev_first_frame.gif",
      "pillow/iss634.gif",
      "pygif/dispose-restore-previous.gif",
      "pygif/images-overlap.gif",
      "skia/alphabetAnim.gif",
      "skia/flightAnim.gif",
      "wuffs/animated-red-blue.gif",
      "wuffs/frame-out-of-bounds.gif",
      "wuffs/muybridge.gif",
  };
  TempDir dir;
  for (const char* name : files) {
    SCOPED_TRACE(name);
    const std::string file = corpus + "/" + name;
    if (stat(file.c_str(), &st) != 0) {
      std::printf("skipped %s: not in the corpus\n", name);
      continue;
    }
    const std::string size = capture("identify -format '%W %H\\n' '" + file + "' | head -n 1");
    int w = 0, h = 0;
    ASSERT_EQ(std::sscanf(size.c_str(), "%d %d", &w, &h), 2);
    const auto want = reference_frames(file, w, h);
    ASSERT_GE(want.size(), 2u);
    const int n = int(want.size());
    std::vector<int> frames;
    for (int i = 1; i <= n; ++i)
      if (n <= 16 || i <= 3 || i == n / 2 || i >= n - 1) frames.push_back(i);
    for (int i : frames) {
      const Tool t = decode_tool({"--frame", std::to_string(i), file}, dir);
      ASSERT_EQ(t.status, 0) << "frame " << i << ": " << t.errors;
      EXPECT_TRUE(t.picture == want[size_t(i) - 1]) << "frame " << i;
    }
    // The first frame composed is the still picture; the count of frames agrees.
    EXPECT_TRUE(decode_tool({"--chunk", "0", file}, dir).picture == want[0]);
    EXPECT_EQ(decode_tool({"--frame", std::to_string(n + 1), file}, dir).status, 2);
  }
}

}  // namespace

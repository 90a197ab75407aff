// Animations in the real viewer, started by a real parent under the X server of
// tools/with-x.sh: every screenshot must be one whole composed frame (as tarvel-decode
// --frame makes it), and the frames must follow each other as the stream says.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "animation_shapes.h"
#include "e2e_support.h"
#include "gif_builder.h"
#include "webp_support.h"

namespace {

using gif_test::GifWriter;

constexpr int kWidth = 120, kHeight = 90;

void write_bytes(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Three frames that tell each other apart anywhere: bands over the whole screen, then
// a block with holes that show the bands and is cleared away after it, then a
// block elsewhere. `loop` < 0: no looping block. *split is a byte offset halfway
// through the second frame's data.
Bytes three_frames(int loop, int delay, size_t* split = nullptr) {
  GifWriter g;
  g.screen(kWidth, kHeight, gif_test::test_palette(8), 2);
  if (loop >= 0) g.loop(loop);
  std::vector<uint8_t> bands;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) bands.push_back(uint8_t((x / 10 + y / 15) % 4));
  g.graphic_control(-1, 1, delay).image(0, 0, kWidth, kHeight).append(gif_test::raster(bands, 3));
  std::vector<uint8_t> holes;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 60; ++x) holes.push_back((x / 6 + y / 5) % 2 ? 4 : 7);
  g.graphic_control(7, 2, delay).image(20, 15, 60, 40);
  const Bytes second = gif_test::raster(holes, 3);
  if (split) *split = g.out.size() + second.size() / 2;
  g.append(second);
  std::vector<uint8_t> block;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 60; ++x) block.push_back(uint8_t(5 + (x + y) / 20 % 2));
  g.graphic_control(-1, 1, delay).image(50, 40, 60, 40).append(gif_test::raster(block, 3));
  return g.trailer().out;
}

// The same three frames as an animated WebP, each for a second, for ever: the block
// with holes is disposed to the background after it. *split is a byte offset halfway
// through the second frame.
Bytes webp_three_frames(size_t* split) {
  static const uint8_t palette[][3] = {{200, 30, 30},  {30, 160, 40},   {40, 60, 210},
                                       {230, 200, 20}, {250, 250, 250}, {20, 20, 20},
                                       {150, 40, 160}};
  auto picture = [&](int w, int h, auto colour) {
    Bytes rgba;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int k = colour(x, y);
        for (int c = 0; c < 3; ++c) rgba.push_back(k < 0 ? 0 : palette[k][c]);
        rgba.push_back(k < 0 ? 0 : 255);
      }
    return image_chunks(encode_lossless(rgba, w, h));
  };
  const auto bands = picture(kWidth, kHeight, [](int x, int y) { return (x / 10 + y / 15) % 4; });
  const auto holes = picture(60, 40, [](int x, int y) { return (x / 6 + y / 5) % 2 ? 4 : -1; });
  const auto block = picture(60, 40, [](int x, int y) { return 5 + (x + y) / 20 % 2; });
  const Bytes file = riff({{"VP8X", vp8x_payload(0x02 | 0x10, kWidth, kHeight)},
                           {"ANIM", {0, 0, 0, 0, 0, 0}},
                           {"ANMF", anmf_payload(0, 0, kWidth, kHeight, bands, 1000)},
                           {"ANMF", anmf_payload(20, 14, 60, 40, holes, 1000, 1)},
                           {"ANMF", anmf_payload(50, 40, 60, 40, block, 1000)}});
  std::vector<size_t> frames;
  for (size_t i = 12; i + 4 <= file.size(); ++i)
    if (std::memcmp(&file[i], "ANMF", 4) == 0) frames.push_back(i);
  if (split && frames.size() == 3) *split = (frames[1] + frames[2]) / 2;
  return file;
}

class AnimationE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    become_subreaper();
    umask(022);
    char name[] = "/tmp/tarvel-anim-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  static void TearDownTestSuite() { shell("rm -rf '" + dir_ + "'"); }

  // The file, and its frames as tarvel-decode --frame composes them.
  static std::vector<Picture> frames_of(const std::string& file, int count) {
    std::vector<Picture> frames(static_cast<size_t>(count));
    for (int n = 1; n <= count; ++n) {
      const std::string out = file + "." + std::to_string(n) + ".ppm";
      EXPECT_EQ(shell("'" + decode_tool_path() + "' --frame " + std::to_string(n) + " '" + file +
                      "' '" + out + "'"),
                0);
      EXPECT_TRUE(read_ppm(out, &frames[size_t(n) - 1]));
    }
    return frames;
  }

  // Which frame (from 1) a screenshot shows whole at (ox, oy); 0 when none.
  static int frame_in(const Picture& shot, const std::vector<Picture>& frames, int ox, int oy) {
    for (size_t k = 0; k < frames.size(); ++k) {
      const Picture& f = frames[k];
      if (ox + f.width > shot.width || oy + f.height > shot.height) continue;
      bool same = true;
      for (int y = 0; y < f.height && same; ++y)
        for (int x = 0; x < f.width && same; ++x) same = shot.at(ox + x, oy + y) == f.at(x, y);
      if (same) return int(k) + 1;
    }
    return 0;
  }

  struct Seen {
    int frame;      // the frame a shot shows whole, from 1; 0: none
    long from, to;  // when the shot was taken: ms since the watch began
  };

  // Screenshots for ms milliseconds, in order. The picture is looked for again when it
  // is not where it was (the window changes its size when the delete buttons come).
  static std::vector<Seen> watch(ViewerRun& run, const std::vector<Picture>& frames, int ms) {
    const auto begin = std::chrono::steady_clock::now();
    auto now = [begin] {
      return long(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - begin)
                      .count());
    };
    std::vector<Seen> seen;
    int ox = -1, oy = -1;
    while (now() < ms) {
      Picture shot;
      const long from = now();
      const bool taken = run.screenshot(&shot, "watch");
      int frame = taken && ox >= 0 ? frame_in(shot, frames, ox, oy) : 0;
      for (size_t k = 0; taken && frame == 0 && k < frames.size(); ++k)
        if (find_picture(shot, frames[k], frames[k].height, &ox, &oy)) frame = int(k) + 1;
      seen.push_back({frame, from, now()});
      usleep(250000);
    }
    return seen;
  }

  static std::string text(const std::vector<Seen>& seen) {
    std::string s;
    for (const Seen& k : seen) s += std::to_string(k.frame) + "@" + std::to_string(k.from) + " ";
    return s;
  }

  // Every shot a whole frame, and each change between two shots taken within one
  // frame's stay a step to the next frame in turn (a shot that took longer may miss one).
  static void expect_in_turn(const std::vector<Seen>& seen, int frames, long stay_ms) {
    for (size_t i = 0; i < seen.size(); ++i) {
      ASSERT_GE(seen[i].frame, 1) << "shot " << i << " is not a whole frame: " << text(seen);
      if (i > 0 && seen[i].frame != seen[i - 1].frame && seen[i].to - seen[i - 1].from < stay_ms) {
        EXPECT_EQ(seen[i].frame, seen[i - 1].frame % frames + 1)
            << "a frame skipped: " << text(seen);
      }
    }
  }

  static int changes(const std::vector<Seen>& seen) {
    int n = 0;
    for (size_t i = 1; i < seen.size(); ++i) n += seen[i].frame != seen[i - 1].frame;
    return n;
  }

  static std::string dir_;
};
std::string AnimationE2E::dir_;

bool exited_zero(const std::string& event) {  // "exit 0 <ms>"
  return event.rfind("exit 0 ", 0) == 0;
}

// Processor time a process has had, user and system, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t end = stat.rfind(')');  // the command name may hold anything
  if (end == std::string::npos) return -1;
  std::vector<std::string> fields;
  size_t at = end + 2;
  while (at < stat.size()) {
    const size_t space = stat.find(' ', at);
    fields.push_back(stat.substr(at, space == std::string::npos ? std::string::npos : space - at));
    if (space == std::string::npos) break;
    at = space + 1;
  }
  // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name's.
  return fields.size() > 12 ? std::atol(fields[11].c_str()) + std::atol(fields[12].c_str()) : -1;
}

int tasks_of(pid_t pid) {
  std::string out;
  shell("ls /proc/" + std::to_string(pid) + "/task | wc -l", &out);
  return std::atoi(out.c_str());
}

// A looping GIF and an animated WebP (placed, alpha-blended and disposed frames), a
// second a frame, for ever: the first frame while the second is arriving, then the
// frames in turn, the buttons working and one thread throughout; after the detach too.
TEST_F(AnimationE2E, LoopingAnimationPlaysWhileArrivingAndAfterDetaching) {
  for (const char* name : {"loop.gif", "loop.webp"}) {
    SCOPED_TRACE(name);
    size_t split = 0;
    const std::string source = dir_ + "/" + name;
    const bool gif = std::string(name).ends_with(".gif");
    write_bytes(source, gif ? three_frames(0, 100, &split) : webp_three_frames(&split));
    ASSERT_GT(split, 0u);
    const auto frames = frames_of(source, 3);
    ViewerRun run(name);
    run.start({"--input", source, "--chunk", "64", "--split", std::to_string(split), "--resume",
               run.dir + "/resume", "--hold", run.dir + "/hold"});
    ASSERT_TRUE(run.find_window());

    // Paused inside the second frame, long past the first one's delay: the first stays.
    usleep(2500000);
    const auto paused = watch(run, frames, 1000);
    for (const Seen& k : paused) EXPECT_EQ(k.frame, 1) << text(paused);
    auto pids = run.viewer_pids();
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_EQ(tasks_of(pids[0]), 1);

    // The rest arrives and the pipe stays open: the frames go round.
    std::ofstream(run.dir + "/resume").put('\n');
    const auto playing = watch(run, frames, 4500);
    expect_in_turn(playing, 3, 1000);
    EXPECT_GE(changes(playing), 3) << "not a whole round: " << text(playing);

    // The stop button still signals the parent while it plays; one thread still.
    run.click_button(0, 1);
    EXPECT_NE(run.wait_event("sigterm", 5000), "");
    EXPECT_EQ(tasks_of(pids[0]), 1);

    // End of input: the foreground exits 0, the detached window plays on.
    std::ofstream(run.dir + "/hold").put('\n');
    EXPECT_TRUE(exited_zero(run.wait_event("exit ")));
    EXPECT_EQ(read_file(run.target), read_file(source));
    pids = run.viewer_pids();
    ASSERT_EQ(pids.size(), 1u);
    // Long enough for a round composed after the end and a whole round after it, drawn
    // from the frames kept in that one.
    const auto detached = watch(run, frames, 6500);
    expect_in_turn(detached, 3, 1000);
    EXPECT_GE(changes(detached), 5) << text(detached);

    run.click_button(2, 3);  // "끝내기"
    EXPECT_EQ(run.wait_detached(pids[0]), 0);
  }
}

// Piped in, or already in the file (then read back from it, not from a pipe).
TEST_F(AnimationE2E, WithoutLoopBlockPlaysOnceAndStaysOnItsLastFrame) {
  const std::string source = dir_ + "/once.gif";
  write_bytes(source, three_frames(-1, 50));  // half a second a frame
  const auto frames = frames_of(source, 3);
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing file" : "piped");
    ViewerRun run("once.gif");
    if (existing) {
      write_bytes(run.target, three_frames(-1, 50));
      run.start({"--stdin-null"});
    } else {
      run.start({"--input", source});
    }
    EXPECT_TRUE(exited_zero(run.wait_event("exit ")));
    ASSERT_TRUE(run.find_window());
    // The round takes 1.5 s; a second one would show the other frames within 2 s.
    usleep(2000000);
    const auto seen = watch(run, frames, 2000);
    for (const Seen& k : seen) EXPECT_EQ(k.frame, 3) << text(seen);
  }
}

// A hundred thousand frames of one pixel without delay, a frame far outside the screen, a
// delay of 65535: the input is taken at its pace, the window answers its buttons.
TEST_F(AnimationE2E, HostileAnimationsLeaveTheWindowResponsive) {
  GifWriter many;
  many.screen(8, 8, gif_test::test_palette(4), 1).loop(0);
  for (int i = 0; i < 100000; ++i)
    many.graphic_control(-1, 0, 0)
        .image(i % 8, i / 8 % 8, 1, 1)
        .append(gif_test::raster({uint8_t(i % 4)}, 2));
  GifWriter outside;
  outside.screen(64, 64, gif_test::test_palette(4), 1).loop(0);
  outside.image(0, 0, 64, 64).append(gif_test::raster(std::vector<uint8_t>(64 * 64, 1), 2));
  std::vector<uint8_t> big(500 * 500);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7 % 4);
  outside.image(65000, 65000, 500, 500).append(gif_test::raster(big, 2));
  GifWriter slow;
  slow.screen(64, 64, gif_test::test_palette(4), 1).loop(0);
  for (int i = 0; i < 2; ++i)
    slow.graphic_control(-1, 0, 65535)
        .image(0, 0, 64, 64)
        .append(gif_test::raster(std::vector<uint8_t>(64 * 64, uint8_t(i)), 2));
  GifWriter huge;
  huge.screen(5000, 4000, gif_test::test_palette(4), 1).loop(0);
  for (int i = 0; i < 2; ++i)
    huge.image(10, 10, 8, 8).append(gif_test::raster(std::vector<uint8_t>(64, uint8_t(i + 1)), 2));
  // The same as animated WebP files: a hundred thousand frames of one pixel, the
  // longest duration, a frame placed far outside the canvas, a canvas too large.
  std::vector<std::vector<Chunk>> pixels;
  for (int i = 0; i < 4; ++i)
    pixels.push_back(image_chunks(encode_lossless({uint8_t(60 * i), 90, 200, 255}, 1, 1)));
  auto webp = [](int width, int height, const std::vector<Chunk>& frames) {
    std::vector<Chunk> chunks = {{"VP8X", vp8x_payload(0x02 | 0x10, width, height)},
                                 {"ANIM", {0, 0, 0, 0, 0, 0}}};
    chunks.insert(chunks.end(), frames.begin(), frames.end());
    return riff(chunks);
  };
  std::vector<Chunk> many_frames;
  for (int i = 0; i < 100000; ++i)
    many_frames.push_back({"ANMF", anmf_payload(i % 8, i / 8 % 8, 1, 1, pixels[size_t(i % 4)], 0)});
  const std::vector<Chunk> full = image_chunks(encode_lossless(Bytes(64 * 64 * 4, 200), 64, 64));
  const std::vector<Chunk> far = image_chunks(encode_lossless(Bytes(500 * 500 * 4, 90), 500, 500));
  const std::vector<Chunk> outside_frames = {
      {"ANMF", anmf_payload(0, 0, 64, 64, full)},
      {"ANMF", anmf_payload(1 << 24, 1 << 24, 500, 500, far)}};
  const std::vector<Chunk> slow_frames = {{"ANMF", anmf_payload(0, 0, 1, 1, pixels[0], 16777215)},
                                          {"ANMF", anmf_payload(0, 0, 1, 1, pixels[1], 16777215)}};
  const std::vector<Chunk> huge_frames = {{"ANMF", anmf_payload(10, 10, 1, 1, pixels[2])},
                                          {"ANMF", anmf_payload(10, 10, 1, 1, pixels[3])}};
  const struct {
    const char* name;
    Bytes bytes;
    const char* warning;
  } cases[] = {
      {"many.webp", webp(8, 8, many_frames), ""},
      {"outside.webp", webp(64, 64, outside_frames), ""},
      {"slow.webp", webp(64, 64, slow_frames), ""},
      {"huge.webp", webp(5000, 4000, huge_frames),
       "\n** WARNING **: the animation stops at frame 1: the picture is too large to compose "
       "its frames\n"},
      {"many.gif", many.trailer().out, ""},
      {"outside.gif", outside.trailer().out, ""},
      {"slow.gif", slow.trailer().out, ""},
      {"huge.gif", huge.trailer().out,
       "\n** WARNING **: the animation stops at frame 1: the picture is too large to compose "
       "its frames\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = dir_ + "/" + c.name;
    write_bytes(source, c.bytes);
    ViewerRun run(c.name);
    run.start({"--input", source, "--chunk", "4096"});
    EXPECT_TRUE(exited_zero(run.wait_event("exit ", 60000)));
    ASSERT_TRUE(run.find_window());
    const auto pids = run.viewer_pids();
    ASSERT_EQ(pids.size(), 1u);
    usleep(1000000);
    run.click_button(2, 3);  // "끝내기"
    EXPECT_EQ(run.wait_detached(pids[0], 10000), 0);
    EXPECT_EQ(read_file(run.dir + "/stderr"), c.warning);
  }
}

// Looping animations whose frames declare the whole of a huge screen but whose data
// change nothing or a pixel: the detached window plays them at next to no cost. Its
// processor time (not the wall clock) is sampled over a few seconds: the work it does,
// which a loaded machine does not inflate much. Playing them costs well under 5 % of a
// core; the bound of 10 % leaves room for a busy machine's slower caches and still
// tells them from composing the declared frames (12 to 40 % before).
TEST_F(AnimationE2E, HostileLoopsCostTheDetachedWindowLittleProcessorTime) {
  using namespace animation_shapes;
  for (const Shape& s : {gif_storm(true), gif_storm(false), gif_pair()}) {
    SCOPED_TRACE(s.name);
    const std::string source = dir_ + "/storm.gif";
    write_bytes(source, s.bytes);
    ViewerRun run("storm.gif");
    run.start({"--input", source, "--chunk", "65536"});
    EXPECT_TRUE(exited_zero(run.wait_event("exit ", 60000)));
    ASSERT_TRUE(run.find_window());
    const auto pids = run.viewer_pids();
    ASSERT_EQ(pids.size(), 1u);
    // Settled: the window is shown, and the screen that the third frame clears when
    // it begins has been drawn cleared (once a round, a round being 2000 s).
    usleep(3000000);
    const long ticks_per_s = sysconf(_SC_CLK_TCK);
    const long before = cpu_ticks(pids[0]);
    const auto t0 = std::chrono::steady_clock::now();
    usleep(4000000);
    const long after = cpu_ticks(pids[0]);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_GE(before, 0);
    ASSERT_GE(after, before);
    const double share = 100.0 * double(after - before) / double(ticks_per_s) / seconds;
    std::printf("%s: %.1f %% of a core while looping\n", s.name.c_str(), share);
    EXPECT_LE(share, 10.0) << "percent of a core while looping";
    run.click_button(2, 3);  // "끝내기"
    EXPECT_EQ(run.wait_detached(pids[0], 10000), 0);
    EXPECT_EQ(read_file(run.dir + "/stderr"), "");
  }
}

}  // namespace

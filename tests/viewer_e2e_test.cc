// The viewer from end to end: a real parent pipes an image into the real program
// under a real X server; the tests look at the screen, the saved file, the
// parent's signals and the exit statuses.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

#include "e2e_support.h"
#include "jpeg_bombs.h"
#include "png_support.h"

extern char** environ;

namespace {

class ViewerE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    become_subreaper();
    umask(022);
    fixtures_ = make_fixtures();
    ASSERT_NE(fixtures_, "") << "could not make the fixtures (ImageMagick's convert)";
  }
  static void TearDownTestSuite() { shell("rm -rf '" + fixtures_ + "'"); }

  static std::string fixture(const std::string& name) { return fixtures_ + "/" + name; }

  // The picture the headless tool makes of a file: what the window must show.
  static Picture expected(const std::string& file) {
    Picture p;
    std::string out = file + ".ppm";
    EXPECT_EQ(shell("'" + decode_tool_path() + "' --chunk 0 '" + file + "' '" + out + "'"), 0);
    EXPECT_TRUE(read_ppm(out, &p));
    return p;
  }

  // Mean square difference per channel of the picture placed at (x0, y0) in a shot.
  static double mean_square(const Picture& shot, const Picture& want, int x0, int y0) {
    double squares = 0;
    for (int y = 0; y < want.height; ++y)
      for (int x = 0; x < want.width; ++x) {
        const int got = shot.at(x0 + x, y0 + y), w = want.at(x, y);
        for (int shift : {0, 8, 16}) {
          const double d = ((got >> shift) & 0xFF) - ((w >> shift) & 0xFF);
          squares += d * d;
        }
      }
    return squares / (3.0 * want.width * want.height);
  }

  static int rows_matching(const Picture& shot, const Picture& want, int ox, int oy) {
    int rows = 0;
    for (int y = 0; y < want.height; ++y) {
      bool same = true;
      for (int x = 0; x < want.width && same; ++x) same = shot.at(ox + x, oy + y) == want.at(x, y);
      rows += same;
    }
    return rows;
  }

  // The shot shows the picture's top rows, as they will stay, but not yet all of it.
  static void expect_top_rows_only(const Picture& shot, const Picture& want) {
    int ox, oy;
    ASSERT_TRUE(find_picture(shot, want, 10, &ox, &oy)) << "top rows not on screen";
    const int shown = rows_matching(shot, want, ox, oy);
    EXPECT_GT(shown, 10);
    EXPECT_LT(shown, want.height) << "the whole picture was shown before the input ended";
  }

  // The window shows, whole, the picture the headless tool makes of `file`.
  static void expect_window_shows(ViewerRun& run, const std::string& file) {
    Picture shot;
    EXPECT_TRUE(shows(run, expected(file), &shot)) << "the window does not show " << file;
  }

  // Waits until the window shows want whole.
  static bool shows(ViewerRun& run, const Picture& want, Picture* shot) {
    int ox, oy;
    return run.wait_for_shot(
        shot, [&](const Picture& s) { return find_picture(s, want, want.height, &ox, &oy); });
  }

  static std::string fixtures_;
};
std::string ViewerE2E::fixtures_;

mode_t file_mode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
}

bool exists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

int exit_status_of(const std::string& event) {  // "exit N ..." -> N
  return event.rfind("exit ", 0) == 0 ? std::atoi(event.c_str() + 5) : -1;
}

TEST(ViewerCommandLine, RefusedNamesExitOneSilentlyAndTouchNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"photo.bmp"},
      {"photo.Png"},
      {"Photo.Jpg"},
      {"photo.Gif"},
      {"photo.Webp"},
      {"photo.jpeg.txt"},
      {"--display", ":0", "photo.gif"},  // toolkit options only after the name
  };
  for (const auto& args : cases) {
    char tmpl[] = "/tmp/tarvel-cmd-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string cmd = "cd '" + dir + "' && '" + viewer_path() + "'";
    for (auto& a : args) cmd += " '" + a + "'";
    std::string out;
    int status = shell(cmd + " </dev/null 2>&1", &out);
    EXPECT_EQ(status, 1) << cmd;
    EXPECT_EQ(out, "") << cmd;
    std::string listing;
    shell("ls -A '" + dir + "'", &listing);
    EXPECT_EQ(listing, "") << cmd;
    shell("rm -rf '" + dir + "'");
  }
}

TEST_F(ViewerE2E, EndOfInputBeforeAnySizeShowsTheWindowAndOffersDeletion) {
  ViewerRun run("empty.gif");
  run.start({"--stdin-null"});
  // The foreground process ends with 0 at once; the detached child keeps a window.
  std::string ended = run.wait_event("exit ");
  EXPECT_EQ(exit_status_of(ended), 0) << ended;
  ASSERT_TRUE(run.find_window()) << "no window after end of input";
  EXPECT_EQ(file_mode(run.target), mode_t(0640));  // 0660 less the umask 022
  EXPECT_EQ(read_file(run.target), "");
  auto pids = run.viewer_pids();
  ASSERT_EQ(pids.size(), 1u);

  run.click_button(0, 3);  // "파일 지우기": deletes and greys itself out
  EXPECT_TRUE(wait_until([&] { return !exists(run.target); }));
  // Insensitive now: nothing happens. The clicks are taken in order, so the next one
  // ending the viewer with status 0 says this one did no harm.
  run.click_button(0, 3);
  EXPECT_TRUE(run.window_visible());

  run.click_button(1, 3);  // "파일 지우고 끝내기": finds no file, quits all the same
  EXPECT_EQ(run.wait_detached(pids[0]), 0);
}

TEST_F(ViewerE2E, UnwritableTargetWarnsAndCarriesOn) {
  ViewerRun run("x.gif");
  run.target = run.dir + "/missing-dir/x.gif";
  run.start({"--stdin-null"});
  EXPECT_EQ(exit_status_of(run.wait_event("exit ")), 0);
  ASSERT_TRUE(run.find_window());
  EXPECT_EQ(read_file(run.dir + "/stderr"),
            "\n** WARNING **: fail to open for writing " + run.target + "\n\n");
  auto pids = run.viewer_pids();
  ASSERT_EQ(pids.size(), 1u);
  run.click_button(0, 1);  // only "끝내기": no file to delete
  EXPECT_EQ(run.wait_detached(pids[0]), 0);
}

TEST_F(ViewerE2E, ImageArrivingInPiecesIsShownWhileItArrivesAndSaved) {
  for (std::string kind : {"gif", "jpg"}) {
    SCOPED_TRACE(kind);
    const std::string source = fixture("pic." + kind);
    const Picture want = expected(source);
    const size_t size = read_file(source).size();
    ViewerRun run("arriving." + kind);
    run.start({"--input", source, "--chunk", "200", "--pause-ms", "2", "--split",
               std::to_string(size * 2 / 3), "--resume", run.dir + "/resume"});

    // Paused two thirds in: the top of the picture is on screen, the bottom is not.
    ASSERT_TRUE(run.find_window());
    ASSERT_NE(run.wait_event("split "), "");
    Picture partial;
    ASSERT_TRUE(run.wait_for_still_shot(&partial));
    expect_top_rows_only(partial, want);
    // The fork at end of input is safe only in a process with a single thread.
    auto pids = run.viewer_pids();
    ASSERT_EQ(pids.size(), 1u);
    std::string tasks;
    shell("ls /proc/" + std::to_string(pids[0]) + "/task | wc -l", &tasks);
    EXPECT_EQ(std::atoi(tasks.c_str()), 1);

    std::ofstream(run.dir + "/resume").put('\n');
    std::string ended = run.wait_event("exit ");
    EXPECT_EQ(exit_status_of(ended), 0) << ended;
    EXPECT_TRUE(run.has_event("closed"));
    EXPECT_EQ(read_file(run.target), read_file(source));
    EXPECT_EQ(file_mode(run.target), mode_t(0640));

    // The detached child keeps the window with the finished picture.
    ASSERT_TRUE(run.window_visible());
    Picture final_shot;
    ASSERT_TRUE(shows(run, want, &final_shot)) << "final picture differs from the headless decode";
    EXPECT_FALSE(run.has_event("sigterm"));
  }
}

// An interlaced GIF or PNG paused at a fifth of its bytes, and a progressive JPEG
// paused at 30 %, are on screen whole already, coarse: no row is left undrawn, and the
// picture is close to the final one without being it. At the end both are exact.
TEST_F(ViewerE2E, InterlacedAndProgressiveShowTheWholePictureWhileArriving) {
  struct {
    const char* file;
    size_t percent;
  } cases[] = {{"interlaced.gif", 20}, {"progressive.jpg", 30}, {"interlaced.png", 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string source = fixture(c.file);
    const Picture want = expected(source);
    const size_t size = read_file(source).size();
    ViewerRun run(c.file);
    run.start({"--input", source, "--chunk", "256", "--split",
               std::to_string(size * c.percent / 100), "--resume", run.dir + "/resume"});
    ASSERT_TRUE(run.find_window());
    ASSERT_NE(run.wait_event("split "), "");
    Picture partial;  // the last pass before the pause, repainted
    ASSERT_TRUE(run.wait_for_still_shot(&partial));
    std::ofstream(run.dir + "/resume").put('\n');
    EXPECT_EQ(exit_status_of(run.wait_event("exit ")), 0);
    Picture final_shot;
    ASSERT_TRUE(shows(run, want, &final_shot)) << "final picture differs";
    int ox = 0, oy = 0;

    // In the shot at the pause (the window was narrower then, before the delete
    // buttons came), the picture is where it comes closest to the final one: there
    // every row is drawn, and it is near the final picture without being it.
    double best = -1;
    for (int y0 = 0; y0 + want.height <= partial.height; ++y0)
      for (int x0 = 0; x0 + want.width <= partial.width; ++x0) {
        const double mse = mean_square(partial, want, x0, y0);
        if (best < 0 || mse < best) {
          best = mse;
          ox = x0;
          oy = y0;
        }
      }
    ASSERT_GE(best, 0) << "the window at the pause is smaller than the picture";
    int black_rows = 0;
    for (int y = 0; y < want.height; ++y) {
      bool black = true;
      for (int x = 0; x < want.width && black; ++x) black = partial.at(ox + x, oy + y) == 0;
      black_rows += black;
    }
    EXPECT_EQ(black_rows, 0) << "rows not drawn at the pause";
    EXPECT_GT(best, 0) << "the picture was complete before the input was";
    EXPECT_GE(10 * std::log10(255.0 * 255.0 / best), 18.0) << "too far from the final picture";
  }
}

// A photo whose Exif orientation turns it is shown turned, in a window sized for
// the turned picture: the screenshot holds the whole of what the headless tool makes
// of it, and that is the stored picture turned a quarter clockwise (6) or half way (3).
// The JPEG carries the tag in its APP1 segment, the PNG in an eXIf chunk.
TEST_F(ViewerE2E, PhotosAreShownTheWayTheirOrientationSays) {
  ASSERT_EQ(shell("convert '" + fixture("pic.jpg") + "' '" + fixtures_ + "/pic.png'"), 0);
  for (const char* extension : {"jpg", "png"}) {
    const Picture stored = expected(fixtures_ + "/pic." + extension);
    const int w = stored.width, h = stored.height;
    for (int orientation : {6, 3}) {
      SCOPED_TRACE(testing::Message() << extension << ", orientation " << orientation);
      const std::string source =
          fixtures_ + "/turned" + std::to_string(orientation) + "." + extension;
      ASSERT_EQ(shell("cp '" + fixtures_ + "/pic." + extension + "' '" + source +
                      "' && exiftool -q -q -overwrite_original -n -Orientation=" +
                      std::to_string(orientation) + " '" + source + "'"),
                0)
          << "exiftool is needed";
      const Picture want = expected(source);
      ASSERT_EQ(want.width, orientation == 6 ? h : w);
      ASSERT_EQ(want.height, orientation == 6 ? w : h);
      int wrong = 0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          wrong += orientation == 6 ? want.at(h - 1 - y, x) != stored.at(x, y)
                                    : want.at(w - 1 - x, h - 1 - y) != stored.at(x, y);
      EXPECT_EQ(wrong, 0) << "the headless picture is not the stored one turned";

      ViewerRun run(std::string("turned.") + extension);
      run.start({"--input", source, "--chunk", "500"});
      EXPECT_EQ(exit_status_of(run.wait_event("exit ")), 0);
      ASSERT_TRUE(run.find_window());
      expect_window_shows(run, source);
      EXPECT_EQ(read_file(run.target), read_file(source));
    }
  }
}

// A WebP whose EXIF chunk, after its image data, says 6: the headless tool makes the
// stored picture turned a quarter clockwise; the window is the size of a window
// showing that picture stored upright, and shows it.
TEST_F(ViewerE2E, WebpPhotoIsShownTheWayItsExifChunkSays) {
  const std::string stored_file = fixture("photo.webp"), source = fixture("turned6.webp");
  ASSERT_EQ(shell("convert -seed 13 -size 220x160 plasma:fractal -depth 8 '" +
                  fixture("photo.ppm") + "' && cwebp -quiet -q 90 '" + fixture("photo.ppm") +
                  "' -o '" + stored_file + "' && cp '" + stored_file + "' '" + source +
                  "' && exiftool -q -q -overwrite_original -n -Orientation=6 '" + source + "'"),
            0)
      << "cwebp and exiftool are needed";
  const Picture stored = expected(stored_file);
  const Picture want = expected(source);
  const int w = stored.width, h = stored.height;
  ASSERT_EQ(want.width, h);
  ASSERT_EQ(want.height, w);
  int wrong = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) wrong += want.at(h - 1 - y, x) != stored.at(x, y);
  EXPECT_EQ(wrong, 0) << "the headless picture is not the stored one turned";

  // The turned picture stored upright, losslessly: the window it gets is the size
  // the turned one must get.
  const std::string upright = fixture("upright.webp");
  ASSERT_EQ(shell("cwebp -quiet -lossless '" + source + ".ppm' -o '" + upright + "'"), 0);
  int upright_w = 0, upright_h = 0;
  {
    ViewerRun run("upright.webp");
    run.start({"--input", upright, "--chunk", "500"});
    EXPECT_EQ(exit_status_of(run.wait_event("exit ")), 0);
    ASSERT_TRUE(run.find_window());
    expect_window_shows(run, upright);
    ASSERT_TRUE(run.geometry(&upright_w, &upright_h));
  }
  ViewerRun run("turned.webp");
  run.start({"--input", source, "--chunk", "500"});
  EXPECT_EQ(exit_status_of(run.wait_event("exit ")), 0);
  ASSERT_TRUE(run.find_window());
  expect_window_shows(run, source);
  int turned_w = 0, turned_h = 0;
  ASSERT_TRUE(run.geometry(&turned_w, &turned_h));
  EXPECT_EQ(turned_w, upright_w);
  EXPECT_EQ(turned_h, upright_h);
  EXPECT_EQ(read_file(run.target), read_file(source));
}

// A WebP paused at half its bytes shows its top rows, as they will stay, and not
// yet the others; at the end, the exact picture.
TEST_F(ViewerE2E, WebpPausedAtHalfShowsItsTopRows) {
  const std::string source = fixture("half.webp");
  ASSERT_EQ(shell("convert -seed 11 -size 240x180 plasma:fractal -quality 90 '" + source + "'"), 0);
  const Picture want = expected(source);
  const size_t size = read_file(source).size();
  ViewerRun run("half.webp");
  run.start({"--input", source, "--chunk", "256", "--split", std::to_string(size / 2), "--resume",
             run.dir + "/resume"});
  ASSERT_TRUE(run.find_window());
  ASSERT_NE(run.wait_event("split "), "");
  Picture partial;  // the rows its data reach, drawn
  ASSERT_TRUE(run.wait_for_still_shot(&partial));
  expect_top_rows_only(partial, want);

  std::ofstream(run.dir + "/resume").put('\n');
  EXPECT_EQ(exit_status_of(run.wait_event("exit ")), 0);
  EXPECT_EQ(read_file(run.target), read_file(source));
  Picture final_shot;
  EXPECT_TRUE(shows(run, want, &final_shot)) << "final picture differs";
}

TEST_F(ViewerE2E, StopOnceSignalsTheParentTwiceQuitsWithoutDetaching) {
  ViewerRun run("stop.gif");
  run.start({"--input", fixture("pic.gif"), "--hold", run.dir + "/never"});
  ASSERT_TRUE(run.find_window());
  Picture settled;  // placed by the window manager, where the click is aimed
  ASSERT_TRUE(run.wait_for_still_shot(&settled));
  run.click_button(0, 1);
  EXPECT_NE(run.wait_event("sigterm", 5000), "");
  // The second click below ends the viewer with the pipe open: it was still there.
  EXPECT_TRUE(run.window_visible());
  EXPECT_FALSE(run.has_event("exit"));

  run.click_button(0, 1);
  // The viewer ends with the pipe still open: no end of input, no fork.
  EXPECT_EQ(run.wait_event("exit "), "exit 0 open");
  EXPECT_TRUE(run.viewer_pids().empty());
}

// A JPEG whose size has the bit of value 1024 set, its image data running to the last
// bytes: reading an existing file by its size with that bit cleared loses rows.
std::string padded_jpeg(const std::string& jpeg) {
  size_t pad = 4;
  while (((jpeg.size() + pad) & 0x400) == 0) ++pad;
  std::string comment = "\xFF\xFE";
  comment += char((pad - 2) >> 8);
  comment += char((pad - 2) & 0xFF);
  comment += std::string(pad - 4, 'x');
  return jpeg.substr(0, 2) + comment + jpeg.substr(2);
}

TEST_F(ViewerE2E, ExistingFileIsShownWholeThenDetachedWithDeleteButtons) {
  struct {
    const char* name;
    std::string content;
    const char* input_option;
  } cases[] = {
      {"existing.jpg", padded_jpeg(read_file(fixture("pic.jpg"))), "--stdin-null"},
      // Started with standard input closed: the file is shown, and the process still
      // ends its input at once and detaches.
      {"existing.gif", read_file(fixture("pic.gif")), "--stdin-closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ViewerRun run(c.name);
    std::ofstream(run.target, std::ios::binary) << c.content;
    run.start({c.input_option});
    EXPECT_EQ(exit_status_of(run.wait_event("exit ")), 0);
    ASSERT_TRUE(run.find_window());
    std::ofstream(run.dir + "/copy" + c.name, std::ios::binary) << c.content;
    expect_window_shows(run, run.dir + "/copy" + c.name);
    EXPECT_EQ(read_file(run.target), c.content);  // read, never written to
    auto pids = run.viewer_pids();
    ASSERT_EQ(pids.size(), 1u);
    run.click_button(1, 3);  // "파일 지우고 끝내기"
    EXPECT_EQ(run.wait_detached(pids[0]), 0);
    EXPECT_FALSE(exists(run.target));
  }
}

TEST_F(ViewerE2E, FullDiskWarnsOnceAndKeepsShowing) {
  ViewerRun run("full.gif");
  ASSERT_EQ(symlink("/dev/full", run.target.c_str()), 0);
  run.start({"--input", fixture("pic.gif"), "--chunk", "100"});
  EXPECT_EQ(exit_status_of(run.wait_event("exit ")), 0);
  ASSERT_TRUE(run.find_window());
  expect_window_shows(run, fixture("pic.gif"));
  EXPECT_EQ(read_file(run.dir + "/stderr"),
            "\n** WARNING **: fail to write " + run.target + ": No space left on device\n");
}

TEST_F(ViewerE2E, DetachedChildNeverSignalsEvenWhenAdoptedByItsStarter) {
  // A starter that adopts orphans becomes the detached child's parent again.
  ViewerRun run("adopted.gif");
  run.start({"--input", fixture("pic.gif"), "--subreaper", "--linger", run.dir + "/done"});
  EXPECT_EQ(exit_status_of(run.wait_event("exit ")), 0);
  ASSERT_TRUE(run.find_window());
  run.click_button(2, 3);  // "끝내기"
  EXPECT_EQ(run.wait_event("reaped "), "reaped 0") << read_file(run.events);
  EXPECT_FALSE(run.has_event("sigterm"));
  std::ofstream(run.dir + "/done").put('\n');
}

TEST_F(ViewerE2E, ExistingFileIsContinuedFromStandardInput) {
  const std::string whole = read_file(fixture("pic.gif"));
  const size_t half = whole.size() / 2;
  ViewerRun run("continued.gif");
  std::ofstream(run.target, std::ios::binary).write(whole.data(), long(half));
  std::ofstream(run.dir + "/rest", std::ios::binary)
      .write(whole.data() + half, long(whole.size() - half));
  run.start({"--input", run.dir + "/rest", "--chunk", "100"});
  EXPECT_EQ(exit_status_of(run.wait_event("exit ")), 0);
  EXPECT_EQ(read_file(run.target), whole);
  ASSERT_TRUE(run.find_window());
  expect_window_shows(run, fixture("pic.gif"));
}

TEST_F(ViewerE2E, WindowClosedInTheDetachedChildQuits) {
  ViewerRun run("closed.gif");
  run.start({"--input", fixture("pic.gif")});
  EXPECT_EQ(exit_status_of(run.wait_event("exit ")), 0);
  ASSERT_TRUE(run.find_window());
  auto pids = run.viewer_pids();
  ASSERT_EQ(pids.size(), 1u);
  shell("wmctrl -i -c " + run.window);
  EXPECT_EQ(run.wait_detached(pids[0]), 0);
}

TEST_F(ViewerE2E, WindowClosedWhileAttachedKeepsSavingThenExits) {
  ViewerRun run("attached.gif");
  const std::string source = fixture("pic.gif");
  run.start(
      {"--input", source, "--chunk", "100", "--split", "1000", "--resume", run.dir + "/resume"});
  ASSERT_TRUE(run.find_window());
  shell("wmctrl -i -c " + run.window);
  EXPECT_NE(run.wait_event("sigterm", 5000), "");
  std::ofstream(run.dir + "/resume").put('\n');
  // The parent goes on sending; the viewer saves everything, then ends without a fork.
  std::string ended = run.wait_event("exit ");
  EXPECT_EQ(exit_status_of(ended), 0) << ended;
  EXPECT_EQ(read_file(run.target), read_file(source));
  EXPECT_TRUE(run.viewer_pids().empty());
}

// ---- Odd targets and hostile inputs ----

long maxrss_kb(ViewerRun& run) {  // the foreground process's peak, from the parent
  const std::string line = run.wait_event("maxrss ");
  return line.empty() ? -1 : std::atol(line.c_str() + 7);
}

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A FIFO as the target: nobody reads it, so a write would wait for ever. It counts
// as a failed save: one warning, saving stops, and the viewer goes on and detaches.
TEST_F(ViewerE2E, TargetThatWouldBlockCountsAsAFailedSave) {
  ViewerRun run("fifo.gif");
  ASSERT_EQ(mkfifo(run.target.c_str(), 0600), 0);
  const std::string zeros = run.dir + "/zeros";
  std::ofstream(zeros, std::ios::binary) << std::string(70000, '\0');
  run.start({"--input", zeros});
  EXPECT_EQ(exit_status_of(run.wait_event("exit ")), 0);
  const std::string err = read_file(run.dir + "/stderr");
  EXPECT_EQ(count_of(err, "** WARNING **: fail to write " + run.target + ": "), 1) << err;
  ASSERT_TRUE(run.find_window());
}

// Standard input that is the target itself: shown from the file, nothing appended,
// one warning, and the end of input comes at once.
TEST_F(ViewerE2E, StandardInputThatIsTheTargetIsShownAndNotAppended) {
  ViewerRun run("self.gif");
  const std::string content = read_file(fixture("pic.gif"));
  std::ofstream(run.target, std::ios::binary) << content;
  run.start({"--stdin-file", run.target});
  EXPECT_EQ(exit_status_of(run.wait_event("exit ")), 0);
  ASSERT_TRUE(run.find_window());
  expect_window_shows(run, fixture("pic.gif"));
  EXPECT_EQ(read_file(run.target), content);
  EXPECT_EQ(count_of(read_file(run.dir + "/stderr"), "** WARNING **: standard input is "), 1);
}

// A terminal on standard input is never read: what the user types there must not
// land in the file. With an existing file, the file is shown and the viewer detaches
// at once, with the three buttons; without one, one line says to pipe a picture in,
// the status is 1, and no file is made.
TEST_F(ViewerE2E, TerminalOnStandardInputIsNeverRead) {
  const std::string content = read_file(fixture("pic.gif"));
  std::ofstream(fixtures_ + "/typed", std::ios::binary) << "oops\n";
  {
    ViewerRun run("terminal.gif");
    std::ofstream(run.target, std::ios::binary) << content;
    run.start({"--stdin-tty", "--input", fixtures_ + "/typed"});
    EXPECT_EQ(run.wait_event("typed "), "typed 5");
    // The terminal stays open: only a viewer that does not wait for it ends now.
    EXPECT_EQ(exit_status_of(run.wait_event("exit ")), 0);
    ASSERT_TRUE(run.find_window());
    expect_window_shows(run, fixture("pic.gif"));
    EXPECT_TRUE(read_file(run.target) == content) << "the file was written to";
    EXPECT_EQ(read_file(run.dir + "/stderr"), "");
    auto pids = run.viewer_pids();
    ASSERT_EQ(pids.size(), 1u);
    run.click_button(1, 3);  // "파일 지우고 끝내기"
    EXPECT_EQ(run.wait_detached(pids[0]), 0);
    EXPECT_FALSE(exists(run.target));
  }
  {
    ViewerRun run("none.gif");
    run.start({"--stdin-tty", "--input", fixtures_ + "/typed"});
    EXPECT_EQ(exit_status_of(run.wait_event("exit ")), 1);
    const std::string err = read_file(run.dir + "/stderr");
    EXPECT_EQ(count_of(err, "\n"), 1) << err;
    EXPECT_EQ(err.back(), '\n');
    EXPECT_NE(err.find("pipe a picture in"), std::string::npos) << err;
    EXPECT_FALSE(exists(run.target));
    EXPECT_TRUE(run.viewer_pids().empty());
  }
}

// The viewer draws without GL, so the toolkit is kept from probing the server's GL
// visuals, which it would describe on the root window for later clients; a GDK_GL of
// the user's own (here empty: no flags) lets it probe as usual.
TEST_F(ViewerE2E, TheToolkitDoesNotProbeGlUnlessTheUserSaysSo) {
  for (bool users_own : {false, true}) {
    SCOPED_TRACE(users_own ? "GDK_GL set by the user" : "no GDK_GL");
    shell("xprop -root -remove GDK_VISUALS");
    ViewerRun run("gl.gif");
    if (users_own) setenv("GDK_GL", "", 1);
    run.start({"--input", fixture("pic.gif")});
    unsetenv("GDK_GL");
    EXPECT_EQ(exit_status_of(run.wait_event("exit ")), 0);
    ASSERT_TRUE(run.find_window());
    std::string out;
    shell("xprop -root GDK_VISUALS 2>&1", &out);
    EXPECT_EQ(out.find("GDK_VISUALS(INTEGER)") != std::string::npos, users_own) << out;
  }
}

// A caller reading the viewer's output sees its end when the foreground exits: the
// detached child keeps none of the caller's descriptors.
TEST_F(ViewerE2E, DetachedChildLetsGoOfTheCallersOutput) {
  ViewerRun run("output.gif");
  run.start({"--input", fixture("pic.gif"), "--output-pipe"});
  EXPECT_EQ(exit_status_of(run.wait_event("exit ")), 0);
  EXPECT_NE(run.wait_event("output-"), "");
  EXPECT_TRUE(run.has_event("output-eof")) << read_file(run.events);
  ASSERT_TRUE(run.find_window());  // the window stays all the same
}

// A JPEG saved under a GIF name is shown as the JPEG it is, piped in or found in
// the file, with one warning that says so; the bytes are saved as they came.
TEST_F(ViewerE2E, AJpegUnderAGifNameIsShownAsTheJpegItIs) {
  const std::string jpeg = read_file(fixture("pic.jpg"));
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing file" : "piped in");
    ViewerRun run("mislabelled.gif");
    if (existing) std::ofstream(run.target, std::ios::binary) << jpeg;
    run.start(existing ? std::vector<std::string>{"--stdin-null"}
                       : std::vector<std::string>{"--input", fixture("pic.jpg")});
    EXPECT_EQ(exit_status_of(run.wait_event("exit ")), 0);
    ASSERT_TRUE(run.find_window());
    expect_window_shows(run, fixture("pic.jpg"));
    EXPECT_TRUE(read_file(run.target) == jpeg);
    EXPECT_EQ(read_file(run.dir + "/stderr"),
              "\n** WARNING **: the data are JPEG, not GIF as the name says\n");
  }
}

// An existing file that cannot be written is shown all the same, with the warning;
// nothing can be saved, so no delete buttons come.
TEST_F(ViewerE2E, ReadOnlyFileIsShownButNotSavedTo) {
  ViewerRun run("readonly.gif");
  const std::string content = read_file(fixture("pic.gif"));
  std::ofstream(run.target, std::ios::binary) << content;
  ASSERT_EQ(chmod(run.target.c_str(), 0444), 0);
  // Root writes anything: the viewer then runs without the power to pass over modes.
  run.start({"--stdin-null", "--modes-hold"});
  EXPECT_EQ(exit_status_of(run.wait_event("exit ")), 0);
  ASSERT_TRUE(run.find_window());
  expect_window_shows(run, fixture("pic.gif"));
  EXPECT_EQ(read_file(run.dir + "/stderr"),
            "\n** WARNING **: fail to open for writing " + run.target + "\n\n");
  EXPECT_EQ(read_file(run.target), content);
  auto pids = run.viewer_pids();
  ASSERT_EQ(pids.size(), 1u);
  run.click_button(0, 1);  // only "끝내기"
  EXPECT_EQ(run.wait_detached(pids[0]), 0);
}

// An existing file of 3 GiB (sparse) that starts with a GIF is shown: its content
// goes to the decoder in pieces as it is read, with no buffer of its size and no
// length narrowed, so memory stays that of the picture.
TEST_F(ViewerE2E, HugeExistingFileIsShownPieceByPiece) {
  ViewerRun run("huge.gif");
  const std::string content = read_file(fixture("pic.gif"));
  std::ofstream(run.target, std::ios::binary) << content;
  ASSERT_EQ(truncate(run.target.c_str(), off_t(3) << 30), 0);
  run.start({"--stdin-null"});
  EXPECT_EQ(exit_status_of(run.wait_event("exit ", 60000)), 0);
  EXPECT_LT(maxrss_kb(run), 200 * 1024);
  ASSERT_TRUE(run.find_window());
  expect_window_shows(run, fixture("pic.gif"));
}

// Tiny files declaring huge pictures: the work and the memory are those of their
// data. A 35-byte GIF whose screen is 32767 x 32767 (a picture of 4 GiB that can be
// held) shows its background without touching its pixels; a baseline JPEG of 65500 x
// 65500 with its end marker stops where its data end; so do the JPEG streams of next
// to no data (restart markers only, empty arithmetic-coded scans, end-of-band runs,
// thousands of empty scans), which cost gigabytes when the work followed the size
// declared. PNGs whose image data inflate a thousand to one: a 32767 x 32767
// interlaced one (held) shows the rows its data fill, one of a million square (not
// held) none; the first pass alone of a gigapixel Adam7 picture costs what its
// data pay for; one over the display's size is not decoded.
TEST_F(ViewerE2E, TinyFilesDeclaringHugePicturesCostWhatTheirDataCost) {
  const std::string gif = std::string("GIF89a\xff\x7f\xff\x7f\x80\x01\x00", 13) +
                          std::string("\x00\x00\x00\xff\x00\x00", 6) +
                          std::string("\x2c\x00\x00\x05\x00\x01\x00\x01\x00\x00", 10) +
                          std::string("\x02\x02\x44\x01\x00\x3b", 6);
  ASSERT_EQ(gif.size(), 35u);
  std::string jpeg;
  ASSERT_EQ(shell("convert -size 16x16 xc:gray -quality 50 '" + fixtures_ + "/small.jpg'"), 0);
  jpeg = read_file(fixtures_ + "/small.jpg");
  const size_t sof = jpeg.find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  jpeg.replace(sof + 5, 4, "\xff\xdc\xff\xdc");  // 65500 x 65500
  auto png = [](uint32_t size, bool interlaced) {
    Bytes out = png_signature();
    append(&out, png_ihdr(size, size, 8, 6, interlaced));
    append(&out, png_chunk("IDAT", zlib_compress(Bytes(size_t(880) << 10, 1))));
    append(&out, png_chunk("IEND", {}));
    return std::string(out.begin(), out.end());
  };
  const std::string held_png = png(32767, true), too_large_png = png(1000000, false);
  ASSERT_LT(held_png.size(), 1024u);
  // The first Adam7 pass alone of a 1-bit picture 32768 square, rows of alternating
  // pixels (gray, or a palette with tRNS, whose rows become RGBA): shown as far as
  // its data pay for, not repeated over the whole picture.
  auto first_pass = [](bool palette) {
    Bytes out = png_signature();
    append(&out, png_ihdr(32768, 32768, 1, palette ? 3 : 0, true));
    if (palette) {
      append(&out, png_chunk("PLTE", {0, 0, 0, 255, 255, 255}));
      append(&out, png_chunk("tRNS", {0, 128}));
    }
    Bytes raw(size_t(513) * 4096, 0x55);
    for (size_t y = 0; y < 4096; ++y) raw[y * 513] = 0;
    append(&out, png_chunk("IDAT", zlib_compress(raw)));
    return std::string(out.begin(), out.end());
  };
  // Zeros over the size the display holds: not inflated once refused; saved all the
  // same.
  Bytes over = png_signature();
  append(&over, png_ihdr(60000, 24000, 8, 0, false));
  append(&over, png_chunk("IDAT", zlib_compress(Bytes(size_t(60001) * 4000, 0))));
  std::vector<std::pair<std::string, std::string>> files = {
      {"huge.gif", gif},
      {"huge.jpg", jpeg},
      {"held.png", held_png},
      {"too-large.png", too_large_png},
      {"first-pass-gray.png", first_pass(false)},
      {"first-pass-palette.png", first_pass(true)},
      {"over-the-display.png", std::string(over.begin(), over.end())}};
  for (const jpeg_bombs::Bomb& bomb : jpeg_bombs::hostile_set())
    files.emplace_back(bomb.name + ".jpg", std::string(bomb.data.begin(), bomb.data.end()));
  for (const auto& [name, data] : files) {
    SCOPED_TRACE(name);
    ViewerRun run(name);
    std::ofstream(run.dir + "/in", std::ios::binary) << data;
    run.start({"--input", run.dir + "/in"});
    EXPECT_EQ(exit_status_of(run.wait_event("exit ")), 0);
    EXPECT_LT(maxrss_kb(run), 300 * 1024);
    EXPECT_EQ(read_file(run.target), data);
    ASSERT_TRUE(run.find_window());
  }
}

// ---- PNG ----

// A PNG with alpha shows over the window's background: where it is transparent, the
// background itself.
TEST_F(ViewerE2E, PngWithAlphaShowsOverTheBackground) {
  const std::string source = fixture("alpha.png");
  ViewerRun run("alpha.png");
  run.start({"--input", source});
  EXPECT_EQ(exit_status_of(run.wait_event("exit ")), 0);
  ASSERT_TRUE(run.find_window());
  Picture shot;
  const Picture want = expected(source);
  ASSERT_TRUE(shows(run, want, &shot)) << "the window does not show it";
  int ox, oy;
  ASSERT_TRUE(find_picture(shot, want, want.height, &ox, &oy));
  // The right edge is transparent: the background, 0xD6D6D6; the left edge opaque.
  for (int y = 0; y < want.height; y += 10) {
    EXPECT_EQ(shot.at(ox + want.width - 1, oy + y), 0xD6D6D6) << "row " << y;
    EXPECT_NE(shot.at(ox, oy + y), 0xD6D6D6) << "row " << y;
  }
  EXPECT_EQ(read_file(run.target), read_file(source));
}

}  // namespace

// Fit, zoom and pan in the real viewer: a 2400 x 1800 picture whose colours encode
// position (so that any offset shows) is piped into the program under a real X
// server, driven by keys and the mouse, and the screenshots are compared with the
// expected picture, 1:1 exactly, and scaled against a resize by area average.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "e2e_support.h"

namespace {

constexpr int kWidth = 2400, kHeight = 1800;

// Keys go to the viewer's window, made active first.
void press(ViewerRun& run, const std::string& keys) {
  shell("xdotool windowactivate --sync " + run.window + " key --clearmodifiers " + keys);
}

// Does what changes the view (keys, the mouse), then waits until the window shows the
// change and has settled; the shot is left in shot.
template <typename Act>
bool look_after(ViewerRun& run, Act act, Picture* shot) {
  Picture before;
  if (!run.screenshot(&before, "before")) return false;
  act();
  return run.wait_for_shot(shot, [&](const Picture& s) { return s.rgb != before.rgb; }) &&
         run.wait_for_still_shot(shot);
}

bool look_after_keys(ViewerRun& run, const std::string& keys, Picture* shot) {
  return look_after(
      run, [&] { press(run, keys); }, shot);
}

// Smooth in every channel, so that a resize is well defined, yet no colour repeats
// near another place of the same colour.
void make_pattern(const std::string& ppm, int width = kWidth, int height = kHeight) {
  std::ofstream out(ppm, std::ios::binary);
  out << "P6 " << width << " " << height << " 255\n";
  std::string row(size_t(width) * 3, '\0');
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      row[size_t(x) * 3] =
          char(static_cast<unsigned char>(128 + 127 * std::sin(2 * M_PI * x / 331)));
      row[size_t(x) * 3 + 1] =
          char(static_cast<unsigned char>(128 + 127 * std::sin(2 * M_PI * y / 257)));
      row[size_t(x) * 3 + 2] = char((x + y) * 255 / (width + height));
    }
    out.write(row.data(), long(row.size()));
  }
}

double channel(int rgb, int shift) {
  return (rgb >> shift) & 0xFF;
}

// The picture's mean colour over [x0, x1) x [y0, y1), in picture coordinates cut by
// its edges and weighted by how much of each pixel the box covers.
void box_mean(const Picture& p, double x0, double y0, double x1, double y1, double out[3]) {
  out[0] = out[1] = out[2] = 0;
  double total = 0;
  for (int y = std::max(0, int(std::floor(y0))); y < std::min(p.height, int(std::ceil(y1))); ++y) {
    const double wy = std::min(y1, y + 1.0) - std::max(y0, double(y));
    for (int x = std::max(0, int(std::floor(x0))); x < std::min(p.width, int(std::ceil(x1))); ++x) {
      const double w = wy * (std::min(x1, x + 1.0) - std::max(x0, double(x)));
      const int c = p.at(x, y);
      for (int i = 0; i < 3; ++i) out[i] += w * channel(c, 16 - 8 * i);
      total += w;
    }
  }
  for (int i = 0; i < 3; ++i) out[i] /= total;
}

// How the screen shows the picture: screen point (sx, sy) shows picture point
// (px + (sx - sx0) / zoom, py + (sy - sy0) / zoom).
struct View {
  double sx0, sy0, px, py, zoom;
};

// PSNR of the shot over a region against what the view should show there: each screen
// pixel the picture's area average over the box it covers (at least one picture pixel
// wide, so that an enlargement compares with the pixel it shows).
double psnr(const Picture& shot, const Picture& want, const View& v, int x0, int y0, int x1,
            int y1) {
  double squares = 0;
  long n = 0;
  const double side = std::max(1.0, 1 / v.zoom);
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      const double cx = v.px + (x + 0.5 - v.sx0) / v.zoom, cy = v.py + (y + 0.5 - v.sy0) / v.zoom;
      double ref[3];
      box_mean(want, cx - side / 2, cy - side / 2, cx + side / 2, cy + side / 2, ref);
      for (int i = 0; i < 3; ++i) {
        const double d = channel(shot.at(x, y), 16 - 8 * i) - ref[i];
        squares += d * d;
      }
      n += 3;
    }
  return squares == 0 ? 99 : 10 * std::log10(255.0 * 255 / (squares / double(n)));
}

// At 1:1 on the device: the picture point shown at screen point (sx, sy), found by a
// 24 x 24 patch around it that must match the picture exactly. False when none does.
bool locate(const Picture& shot, const Picture& want, int sx, int sy, int* px, int* py) {
  constexpr int kPatch = 24;
  const int ox = sx - kPatch / 2, oy = sy - kPatch / 2;
  for (int y = 0; y + kPatch <= want.height; ++y)
    for (int x = 0; x + kPatch <= want.width; ++x) {
      bool same = true;
      for (int j = 0; j < kPatch && same; ++j)
        for (int i = 0; i < kPatch && same; ++i)
          same = shot.at(ox + i, oy + j) == want.at(x + i, y + j);
      if (same) {
        *px = x + kPatch / 2;
        *py = y + kPatch / 2;
        return true;
      }
    }
  return false;
}

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
};

// Where the picture is in a shot: the first band of rows, from the top, with pixels
// that differ from the window's background (the shot's top-left pixel, above the
// image area); the button row below is past a gap of background.
Box picture_box(const Picture& shot) {
  const int bg = shot.at(0, 0);
  int x0 = shot.width, y0 = -1, x1 = -1, y1 = -1;
  for (int y = 0; y < shot.height; ++y) {
    bool any = false;
    for (int x = 0; x < shot.width; ++x)
      if (shot.at(x, y) != bg) {
        any = true;
        x0 = std::min(x0, x);
        x1 = std::max(x1, x);
      }
    if (any && y0 < 0) y0 = y;
    if (any) y1 = y;
    if (!any && y0 >= 0) break;
  }
  return y0 < 0 ? Box{} : Box{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

class ViewE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    become_subreaper();
    char tmpl[] = "/tmp/tarvel-view-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    make_pattern(dir_ + "/pattern.ppm");
    ASSERT_EQ(shell("convert '" + dir_ + "/pattern.ppm' -quality 95 '" + dir_ + "/pattern.jpg'"),
              0);
    ASSERT_EQ(shell("'" + decode_tool_path() + "' --chunk 0 '" + dir_ + "/pattern.jpg' '" + dir_ +
                    "/expected.ppm'"),
              0);
    ASSERT_TRUE(read_ppm(dir_ + "/expected.ppm", &want_));
    ASSERT_EQ(shell("convert -size 120x90 gradient:red-blue '" + dir_ + "/small.gif'"), 0);
  }
  static void TearDownTestSuite() { shell("rm -rf '" + dir_ + "'"); }

  // The fitted picture in a shot: whole, aspect kept, close to the area average.
  static Box expect_fitted(const Picture& shot, int scale, double min_psnr,
                           const Picture& want = want_) {
    const Box box = picture_box(shot);
    EXPECT_GT(box.width, 100 * scale);
    // Aspect kept within a pixel (a logical one), and even on a device of scale 2.
    EXPECT_LE(std::abs(box.width * want.height - box.height * want.width), want.width * scale)
        << box.width << "x" << box.height;
    EXPECT_EQ(box.width % scale, 0);
    EXPECT_GE(fitted_psnr(shot, box, want), min_psnr);
    return box;
  }

  // The PSNR of a box of a shot against want scaled to the box's width.
  static double fitted_psnr(const Picture& shot, const Box& box, const Picture& want) {
    const View v{double(box.x), double(box.y), 0, 0, double(box.width) / want.width};
    return psnr(shot, want, v, box.x, box.y, box.x + box.width, box.y + box.height);
  }

  static std::string dir_;
  static Picture want_;
};
std::string ViewE2E::dir_;
Picture ViewE2E::want_;

TEST_F(ViewE2E, FitZoomAndPanByKeysAndMouse) {
  const std::string jpeg = dir_ + "/pattern.jpg";
  const size_t size = read_file(jpeg).size();
  ViewerRun run("view.jpg");
  run.view_settings("[view]\nfit=false\n");  // the 1:1 start the user's key file asks for
  run.start({"--input", jpeg, "--chunk", "4096", "--split", std::to_string(size / 2), "--resume",
             run.dir + "/resume"});
  ASSERT_TRUE(run.find_window());
  ASSERT_NE(run.wait_event("split "), "");

  // 1:1 first: the picture's top-left corner at the image area's.
  Picture shot;
  ASSERT_TRUE(run.wait_for_still_shot(&shot));
  int px, py;
  ASSERT_TRUE(locate(shot, want_, 100, 100, &px, &py)) << "not 1:1";
  EXPECT_EQ(px, 100);
  EXPECT_LE(py, 100);

  // Before the end of input no key stops or quits, nor presses the focused button.
  // The keys are taken in order: once f has fitted the view, they have all been seen.
  for (const char* key : {"q", "Escape", "ctrl+w", "space", "Return", "KP_Enter"}) press(run, key);

  // Fitted while half the rows are in: they land scaled in place, the rest is black.
  ASSERT_TRUE(look_after_keys(run, "f", &shot));
  EXPECT_FALSE(run.has_event("sigterm"));
  EXPECT_FALSE(run.has_event("exit"));
  EXPECT_TRUE(run.window_visible());
  const Box box = picture_box(shot);
  int arrived = 0;  // rows of the fitted picture with something in them
  while (arrived < box.height) {
    bool black = true;
    for (int x = 0; x < box.width && black; ++x) black = shot.at(box.x + x, box.y + arrived) == 0;
    if (black) break;
    ++arrived;
  }
  EXPECT_GT(arrived, box.height / 4);
  EXPECT_LT(arrived, box.height * 3 / 4);
  const View fitted{double(box.x), double(box.y), 0, 0, double(box.width) / kWidth};
  EXPECT_GE(psnr(shot, want_, fitted, box.x, box.y, box.x + box.width, box.y + arrived - 3), 30);
  for (int y = arrived + 2; y < box.height; ++y)
    for (int x = 0; x < box.width; x += 7) ASSERT_EQ(shot.at(box.x + x, box.y + y), 0) << y;

  // The rest arrives while fitted; then the whole picture is there, scaled.
  std::ofstream(run.dir + "/resume").put('\n');
  EXPECT_EQ(run.wait_event("exit ").rfind("exit 0 ", 0), 0u);
  ASSERT_TRUE(run.wait_for_still_shot(&shot));
  const Box whole = expect_fitted(shot, 1, 30);
  EXPECT_EQ(whole.x, box.x);
  EXPECT_EQ(whole.width, box.width);

  // f again is 1:1, about the centre of the view: the picture's centre there.
  ASSERT_TRUE(look_after_keys(run, "f", &shot));
  const Box area = picture_box(shot);  // the picture covers the image area now
  const int cx = area.x + area.width / 2, cy = area.y + area.height / 2;
  ASSERT_TRUE(locate(shot, want_, cx, cy, &px, &py));
  EXPECT_NEAR(px, kWidth / 2, 1);
  EXPECT_NEAR(py, kHeight / 2, 1);
  const int centre_x = px, centre_y = py;
  int qx, qy;

  // Zoom keys by steps of the square root of two about the centre, back to 1:1 at the
  // same place.
  const double r = std::sqrt(2.0);
  const struct {
    const char* key;
    double zoom;
  } steps[] = {{"plus", r},  {"minus", 1},           {"minus", 1 / r},
               {"equal", 1}, {"KP_Subtract", 1 / r}, {"1", 1}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.key);
    ASSERT_TRUE(look_after_keys(run, s.key, &shot));
    if (s.zoom == 1) {
      ASSERT_TRUE(locate(shot, want_, cx, cy, &px, &py));
      EXPECT_NEAR(px, centre_x, 1);
      EXPECT_NEAR(py, centre_y, 1);
    } else {
      // The anchor is the view's centre, the top-left corner of pixel (cx, cy).
      const View v{double(cx), double(cy), double(centre_x), double(centre_y), s.zoom};
      EXPECT_GE(psnr(shot, want_, v, cx - 150, cy - 120, cx + 150, cy + 120), 28);
    }
  }

  // A drag with the first button pans: the picture follows the pointer.
  ASSERT_TRUE(locate(shot, want_, cx, cy, &qx, &qy));
  ASSERT_TRUE(look_after(
      run,
      [&] {
        shell("xdotool mousemove --window " + run.window + " " + std::to_string(cx) + " " +
              std::to_string(cy) + " mousedown 1 mousemove_relative --sync -- -60 -40 " +
              "mousemove_relative --sync -- -40 -30 mouseup 1");
      },
      &shot));
  ASSERT_TRUE(locate(shot, want_, cx, cy, &px, &py));
  EXPECT_EQ(px, qx + 100);
  EXPECT_EQ(py, qy + 70);

  // The arrow keys and the wheel scroll.
  ASSERT_TRUE(look_after_keys(run, "Right", &shot));
  ASSERT_TRUE(locate(shot, want_, cx, cy, &qx, &qy));
  EXPECT_GT(qx, px);
  EXPECT_EQ(qy, py);
  ASSERT_TRUE(look_after(
      run,
      [&] {
        shell("xdotool mousemove --window " + run.window + " " + std::to_string(cx) + " " +
              std::to_string(cy) + " click 5");
      },
      &shot));
  ASSERT_TRUE(locate(shot, want_, cx, cy, &px, &py));
  EXPECT_EQ(px, qx);
  EXPECT_GT(py, qy);

  // Ctrl + wheel zooms in about the pointer: the point under it stays there.
  const int ax = cx - 120, ay = cy - 90;
  ASSERT_TRUE(locate(shot, want_, ax, ay, &qx, &qy));
  ASSERT_TRUE(look_after(
      run,
      [&] {
        shell("xdotool mousemove --window " + run.window + " " + std::to_string(ax) + " " +
              std::to_string(ay) + " keydown ctrl click 4 keyup ctrl");
      },
      &shot));
  const View about_pointer{double(ax), double(ay), double(qx), double(qy), r};
  EXPECT_GE(psnr(shot, want_, about_pointer, ax - 60, ay - 60, ax + 200, ay + 150), 28);

  // After the end of input, q quits as the quit button does.
  auto pids = run.viewer_pids();
  ASSERT_EQ(pids.size(), 1u);
  press(run, "q");
  EXPECT_EQ(run.wait_detached(pids[0]), 0);
}

// The other quit keys after the end of input.
TEST_F(ViewE2E, EscapeAndControlWQuitAfterTheEnd) {
  for (const char* key : {"Escape", "ctrl+w"}) {
    SCOPED_TRACE(key);
    ViewerRun run("quit.gif");
    run.start({"--input", dir_ + "/small.gif"});
    EXPECT_EQ(run.wait_event("exit ").rfind("exit 0", 0), 0u);
    ASSERT_TRUE(run.find_window());
    auto pids = run.viewer_pids();
    ASSERT_EQ(pids.size(), 1u);
    press(run, key);
    EXPECT_EQ(run.wait_detached(pids[0]), 0);
  }
}

// After the end of input the buttons are within the keyboard's reach again: Tab goes to
// the first one, "파일 지우기", and space presses it.
TEST_F(ViewE2E, ButtonsAreReachedByKeyboardAfterTheEnd) {
  ViewerRun run("keys.gif");
  run.start({"--input", dir_ + "/small.gif"});
  EXPECT_EQ(run.wait_event("exit ").rfind("exit 0", 0), 0u);
  ASSERT_TRUE(run.find_window());
  auto pids = run.viewer_pids();
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_EQ(access(run.target.c_str(), F_OK), 0);
  press(run, "Tab");
  press(run, "space");
  EXPECT_TRUE(wait_until([&] { return access(run.target.c_str(), F_OK) != 0; }))
      << "the file is still there";
  EXPECT_TRUE(run.window_visible());
  press(run, "q");
  EXPECT_EQ(run.wait_detached(pids[0]), 0);
}

// A desktop scale of 2, and fit made the default by the user's key file: the picture
// comes up fitted, made at the device's resolution; at zoom 1/2 each picture pixel is
// one device pixel, exactly.
TEST_F(ViewE2E, FitAndZoomAtDesktopScaleTwoFromTheUsersDefault) {
  ViewerRun run("scaled.jpg");
  ASSERT_EQ(shell("mkdir -p '" + run.dir + "/config/tarvel'"), 0);
  std::ofstream(run.dir + "/config/tarvel/viewer.ini") << "[view]\nfit=true\n";
  setenv("GDK_SCALE", "2", 1);
  setenv("XDG_CONFIG_HOME", (run.dir + "/config").c_str(), 1);
  run.start({"--input", dir_ + "/pattern.jpg", "--chunk", "65536"});
  unsetenv("GDK_SCALE");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(run.wait_event("exit ").rfind("exit 0", 0), 0u);
  ASSERT_TRUE(run.find_window());
  Picture shot;
  ASSERT_TRUE(run.wait_for_still_shot(&shot));
  const Box box = expect_fitted(shot, 2, 30);
  EXPECT_GT(box.width, 800);  // device pixels: the logical size twice over

  // Fit chose a zoom below 1/2 here; steps up to 1/2 make device pixel for picture pixel.
  ASSERT_LT(box.width, kWidth);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(look_after_keys(run, "plus", &shot));
    const Box area = picture_box(shot);
    int px, py;
    if (locate(shot, want_, area.x + area.width / 2, area.y + area.height / 2, &px, &py)) {
      EXPECT_NEAR(px, kWidth / 2, 2);
      EXPECT_NEAR(py, kHeight / 2, 2);
      return;
    }
  }
  ADD_FAILURE() << "no zoom step showed the picture device pixel for picture pixel";
}

// ---- The first look: fitted in a large window, turned, full screen ----

// Keys go to the viewer's window, made active first; what they do is waited for.
void send_keys(ViewerRun& run, const std::string& keys) {
  shell("xdotool windowactivate --sync " + run.window + " key --clearmodifiers " + keys);
}

// The picture turned by quarters clockwise.
Picture turned(const Picture& p, int quarters) {
  Picture out = p;
  for (int q = 0; q < quarters; ++q) {
    const Picture in = out;
    out.width = in.height;
    out.height = in.width;
    for (int y = 0; y < in.height; ++y)
      for (int x = 0; x < in.width; ++x)
        for (int c = 0; c < 3; ++c)
          out.rgb[(size_t(x) * out.width + (out.width - 1 - y)) * 3 + c] =
              in.rgb[(size_t(y) * in.width + x) * 3 + c];
  }
  return out;
}

// The screen's work area, as the window manager tells it.
bool work_area(int* width, int* height) {
  std::string out;
  if (shell("xprop -root _NET_WORKAREA", &out) != 0) return false;
  int x, y;
  return std::sscanf(out.c_str(), "_NET_WORKAREA(CARDINAL) = %d, %d, %d, %d", &x, &y, width,
                     height) == 4;
}

// The size a picture of w x h gets fitted into an area of aw x ah, never enlarged.
Box fitted_size(int w, int h, int aw, int ah) {
  const double zoom = std::min({double(aw) / w, double(ah) / h, 1.0});
  return {0, 0, int(std::lround(w * zoom)), int(std::lround(h * zoom))};
}

// A photo far larger than the window comes up whole, fitted into a window whose image
// area is three quarters of the screen's work area; a progressive one is whole from
// its early scans and is refined as the rest arrives.
TEST_F(ViewE2E, LargePhotoComesUpWholeAndFittedInALargeWindowAndIsRefined) {
  constexpr int kW = 4000, kH = 3000;
  const std::string photo = dir_ + "/photo.jpg";
  make_pattern(dir_ + "/photo.ppm", kW, kH);
  ASSERT_EQ(shell("convert '" + dir_ + "/photo.ppm' -quality 90 -interlace JPEG '" + photo + "'"),
            0);
  ASSERT_EQ(shell("'" + decode_tool_path() + "' --chunk 0 '" + photo + "' '" + dir_ +
                  "/photo-expected.ppm'"),
            0);
  Picture want;
  ASSERT_TRUE(read_ppm(dir_ + "/photo-expected.ppm", &want));
  int work_w, work_h;
  ASSERT_TRUE(work_area(&work_w, &work_h));
  const Box fitted = fitted_size(kW, kH, work_w * 3 / 4, work_h * 3 / 4);
  ASSERT_LT(fitted.width, kW);

  const size_t size = read_file(photo).size();
  ViewerRun run("photo.jpg");
  run.start({"--input", photo, "--chunk", "65536", "--split", std::to_string(size / 4), "--resume",
             run.dir + "/resume"});
  ASSERT_TRUE(run.find_window());
  // A quarter in: the whole picture is there, at the fitted size, coarse: no row of it
  // is black (the picture starts black), and it is not the final one yet.
  Picture early;
  const auto whole = [&](const Picture& shot) {
    const Box box = picture_box(shot);
    if (box.width != fitted.width || box.height != fitted.height) return false;
    for (int y = 0; y < box.height; ++y) {
      bool black = true;
      for (int x = 0; x < box.width && black; x += 3) black = shot.at(box.x + x, box.y + y) == 0;
      if (black) return false;
    }
    return true;
  };
  ASSERT_TRUE(run.wait_for_shot(&early, whole))
      << picture_box(early).width << "x" << picture_box(early).height;
  const double early_psnr = fitted_psnr(early, picture_box(early), want);
  EXPECT_GE(early_psnr, 20);
  EXPECT_FALSE(run.has_event("exit"));

  std::ofstream(run.dir + "/resume").put('\n');
  EXPECT_EQ(run.wait_event("exit ").rfind("exit 0 ", 0), 0u);
  Picture done;
  EXPECT_TRUE(run.wait_for_shot(&done,
                                [&](const Picture& shot) {
                                  return whole(shot) && fitted_psnr(shot, picture_box(shot), want) >
                                                            early_psnr + 1;
                                }))
      << "not refined: " << fitted_psnr(done, picture_box(done), want) << " dB, " << early_psnr
      << " dB early";
  expect_fitted(done, 1, 30, want);
  EXPECT_EQ(read_file(run.target), read_file(photo));
}

// A small picture is shown 1:1 in the window it always had: the one, and the screen,
// that the 1:1 start of the user's key file (fit=false) gives.
TEST_F(ViewE2E, SmallPictureIsShownOneToOneInTheSameWindowAsTheOneToOneStart) {
  const std::string small = dir_ + "/small.png";
  ASSERT_EQ(
      shell("convert '" + dir_ + "/pattern.ppm' -crop 400x300+100+50 +repage '" + small + "'"), 0);
  Picture want;
  ASSERT_EQ(shell("convert '" + small + "' -depth 8 '" + dir_ + "/small.ppm'"), 0);
  ASSERT_TRUE(read_ppm(dir_ + "/small.ppm", &want));
  int width[2], height[2];
  Picture shots[2];
  for (int one_to_one : {0, 1}) {
    SCOPED_TRACE(one_to_one ? "fit=false" : "the default");
    ViewerRun run("small.png");
    if (one_to_one) run.view_settings("[view]\nfit=false\n");
    run.start({"--input", small});
    EXPECT_EQ(run.wait_event("exit ").rfind("exit 0 ", 0), 0u);
    ASSERT_TRUE(run.find_window());
    int ox, oy;
    ASSERT_TRUE(run.wait_for_shot(&shots[one_to_one], [&](const Picture& shot) {
      return find_picture(shot, want, want.height, &ox, &oy);
    })) << "the picture is not shown whole at 1:1";
    ASSERT_TRUE(run.geometry(&width[one_to_one], &height[one_to_one]));
  }
  EXPECT_EQ(width[0], width[1]);
  EXPECT_EQ(height[0], height[1]);
  EXPECT_TRUE(shots[0].rgb == shots[1].rgb);
}

// r turns the view a quarter clockwise, Shift+R counter-clockwise: the whole picture
// fitted again, turned; rows that arrive meanwhile land in place in the turned view;
// the saved file is the stream as it came.
TEST_F(ViewE2E, TurnKeysTurnTheViewAndArrivingRowsLandInPlace) {
  const std::string jpeg = dir_ + "/pattern.jpg";
  const size_t size = read_file(jpeg).size();
  int work_w, work_h;
  ASSERT_TRUE(work_area(&work_w, &work_h));
  const int area_w = work_w * 3 / 4, area_h = work_h * 3 / 4;
  ViewerRun run("turn.jpg");
  run.start({"--input", jpeg, "--chunk", "4096", "--split", std::to_string(size / 2), "--resume",
             run.dir + "/resume"});
  ASSERT_TRUE(run.find_window());
  const Box upright = fitted_size(kWidth, kHeight, area_w, area_h);
  const Box sideways = fitted_size(kHeight, kWidth, area_w, area_h);
  const auto sized = [](const Box& want) {
    return [want](const Picture& shot) {
      const Box box = picture_box(shot);
      return box.width == want.width && box.height == want.height;
    };
  };
  // Half the rows in: the top half of the picture, which a quarter turn puts on the
  // right; the left is still black.
  Picture shot;
  ASSERT_TRUE(run.wait_for_shot(&shot, sized(upright)));
  send_keys(run, "r");
  ASSERT_TRUE(run.wait_for_shot(&shot, [&](const Picture& s) {
    const Box box = picture_box(s);
    return sized(sideways)(s) && s.at(box.x + box.width - 3, box.y + box.height / 2) != 0;
  }));
  const Box half = picture_box(shot);
  EXPECT_EQ(shot.at(half.x + 2, half.y + half.height / 2), 0) << "the left is not black";

  std::ofstream(run.dir + "/resume").put('\n');
  EXPECT_EQ(run.wait_event("exit ").rfind("exit 0 ", 0), 0u);
  const struct {
    const char* keys;
    int quarters;  // of the view, after the keys
  } turns[] = {{"", 1}, {"shift+r", 0}, {"shift+r", 3}, {"r r", 1}, {"r", 2}, {"r r", 0}};
  for (const auto& t : turns) {
    SCOPED_TRACE(testing::Message() << "after '" << t.keys << "': " << t.quarters);
    if (*t.keys) send_keys(run, t.keys);
    const Picture want = turned(want_, t.quarters);
    EXPECT_TRUE(run.wait_for_shot(&shot,
                                  [&](const Picture& s) {
                                    return sized(t.quarters % 2 ? sideways : upright)(s) &&
                                           fitted_psnr(s, picture_box(s), want) >= 30;
                                  }))
        << picture_box(shot).width << "x" << picture_box(shot).height << ", "
        << fitted_psnr(shot, picture_box(shot), want) << " dB";
  }
  EXPECT_EQ(read_file(run.target), read_file(jpeg));
}

// F11 makes the window full screen and back; Escape leaves full screen before it
// quits. Rows arriving while full screen land in place, fitted to the larger area.
TEST_F(ViewE2E, FullScreenByF11AndEscapeLeavesItBeforeQuitting) {
  const std::string jpeg = dir_ + "/pattern.jpg";
  const size_t size = read_file(jpeg).size();
  int screen_w, screen_h;
  {
    std::string out;
    ASSERT_EQ(shell("xdotool getdisplaygeometry", &out), 0);
    ASSERT_EQ(std::sscanf(out.c_str(), "%d %d", &screen_w, &screen_h), 2);
  }
  ViewerRun run("full.jpg");
  run.start({"--input", jpeg, "--chunk", "4096", "--split", std::to_string(size / 2), "--resume",
             run.dir + "/resume"});
  ASSERT_TRUE(run.find_window());
  int w0, h0;
  ASSERT_TRUE(wait_until([&] { return run.geometry(&w0, &h0) && w0 < screen_w; }));
  const std::function<bool()> full = [&] {
    int w, h;
    return run.geometry(&w, &h) && w == screen_w && h == screen_h;
  };
  const std::function<bool()> windowed = [&] {
    int w, h;
    return run.geometry(&w, &h) && w < screen_w && h < screen_h;
  };
  for (const char* key : {"F11", "F11", "F11"}) {
    const bool was_full = full();
    send_keys(run, key);
    EXPECT_TRUE(wait_until(was_full ? windowed : full)) << key << (was_full ? " back" : "");
  }
  ASSERT_TRUE(full());

  // The rest arrives while full screen: the whole picture, fitted into the screen's
  // width.
  std::ofstream(run.dir + "/resume").put('\n');
  EXPECT_EQ(run.wait_event("exit ").rfind("exit 0 ", 0), 0u);
  Picture shot;
  EXPECT_TRUE(run.wait_for_shot(&shot, [&](const Picture& s) {
    const Box box = picture_box(s);
    return box.width == screen_w && fitted_psnr(s, box, want_) >= 30;
  })) << picture_box(shot).width;

  // Escape: out of full screen, still there; again: quit.
  auto pids = run.viewer_pids();
  ASSERT_EQ(pids.size(), 1u);
  send_keys(run, "Escape");
  EXPECT_TRUE(wait_until(windowed));
  EXPECT_TRUE(run.window_visible());
  EXPECT_EQ(run.viewer_pids().size(), 1u);
  send_keys(run, "Escape");
  EXPECT_EQ(run.wait_detached(pids[0]), 0);
}

}  // namespace

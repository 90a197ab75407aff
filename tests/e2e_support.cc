/*
 * Helpers for end-to-end viewer tests: fixture images made with ImageMagick, shell commands with
 * captured output, PPM reading, and searching a screenshot for an expected picture. ViewerRun owns
 * one temporary directory per run. view_settings must come before start, which reads config_home.
 * start spawns the fake parent with the viewer, target and events paths, and the wait_* methods
 * poll for progress. find_window must succeed before geometry, click or screenshot, which all use
 * its window id. The destructor kills and reaps everything, checks the run's stderr file for
 * toolkit criticals, and removes the directory.
 */
#include "e2e_support.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

void sleep_ms(int ms) {
  usleep(useconds_t(ms) * 1000);
}

std::string viewer_path() {
  return TARVEL_VIEWER_PATH;
}
std::string fake_parent_path() {
  return TARVEL_FAKE_PARENT_PATH;
}
std::string decode_tool_path() {
  return TARVEL_DECODE_PATH;
}

// Fixed seeds make the same pictures on every run. Any failed command returns "", just like a
// failed mkdtemp.
std::string make_fixtures() {
  char tmpl[] = "/tmp/tarvel-fixtures-XXXXXX";
  if (!mkdtemp(tmpl)) return "";
  std::string dir = tmpl;
  if (shell("convert -seed 3 -size 200x150 plasma:fractal -colors 256 +interlace '" + dir +
            "/pic.gif'") != 0 ||
      shell("convert -seed 5 -size 220x160 plasma:fractal -quality 90 '" + dir + "/pic.jpg'") !=
          0 ||
      shell("convert -seed 7 -size 240x180 plasma:fractal -blur 0x2 -colors 256 -interlace GIF '" +
            dir + "/interlaced.gif'") != 0 ||
      shell("convert -seed 9 -size 240x180 plasma:fractal -blur 0x2 -quality 90 -interlace JPEG '" +
            dir + "/progressive.jpg'") != 0 ||
      shell("convert -seed 11 -size 240x180 plasma:fractal -blur 0x2 -depth 8 -interlace PNG '" +
            dir + "/interlaced.png'") != 0 ||
      // Alpha falling from 255 at the left edge to 0 at the right.
      shell("convert -seed 13 -size 200x150 plasma:fractal -depth 8 \\( -size 150x200 "
            "gradient:black-white -rotate 90 \\) -alpha off -compose copy_opacity -composite "
            "PNG32:'" +
            dir + "/alpha.png'") != 0)
    return "";
  return dir;
}

void become_subreaper() {
  // Orphaned descendants are reparented to this process, so wait_detached and the destructor's
  // reaping loop can waitpid processes the fake parent left behind.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
}

int shell(const std::string& command, std::string* out) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int status = pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool read_ppm(const std::string& path, Picture* picture) {
  std::string data = read_file(path);
  std::istringstream in(data);
  std::string magic;
  int maxval;
  if (!(in >> magic >> picture->width >> picture->height >> maxval) || magic != "P6") return false;
  // Skips the single whitespace byte after maxval, so tellg is where the pixels begin. Three bytes
  // per pixel are assumed whatever maxval says.
  in.get();
  size_t n = size_t(picture->width) * picture->height * 3;
  size_t offset = size_t(in.tellg());
  // For example, 200x150 needs 90000 bytes after the header; fewer makes the read fail.
  if (data.size() < offset + n) return false;
  picture->rgb.assign(data.begin() + long(offset), data.begin() + long(offset + n));
  return true;
}

bool find_picture(const Picture& shot, const Picture& want, int rows, int* ox, int* oy) {
  // Only positions where the whole of want fits are tried, but only its first `rows` rows are
  // compared. The first match in row-major order wins.
  for (int y0 = 0; y0 + want.height <= shot.height; ++y0)
    for (int x0 = 0; x0 + want.width <= shot.width; ++x0) {
      bool same = true;
      for (int y = 0; y < rows && same; ++y)
        for (int x = 0; x < want.width && same; ++x)
          same = shot.at(x0 + x, y0 + y) == want.at(x, y);
      if (same) {
        *ox = x0;
        *oy = y0;
        return true;
      }
    }
  return false;
}

ViewerRun::ViewerRun(const std::string& target_name) {
  char tmpl[] = "/tmp/tarvel-e2e-XXXXXX";
  dir = mkdtemp(tmpl);
  target = dir + "/" + target_name;
  events = dir + "/events";
}

ViewerRun::~ViewerRun() {
  // Viewers are found by command line and killed first, then the parent is killed and waited for.
  for (pid_t pid : viewer_pids()) kill(pid, SIGKILL);
  if (parent > 0) {
    kill(parent, SIGKILL);
    waitpid(parent, nullptr, 0);
  }
  // Collect anything reparented to us.
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  // A toolkit CRITICAL is a programming error even when the window looked right.
  const std::string errors = read_file(dir + "/stderr");
  EXPECT_EQ(errors.find("-CRITICAL **"), std::string::npos) << "the viewer said:\n" << errors;
  shell("rm -rf '" + dir + "'");
}

void ViewerRun::view_settings(const std::string& key_file) {
  config_home = dir + "/config";
  shell("mkdir -p '" + config_home + "/tarvel'");
  std::ofstream(config_home + "/tarvel/viewer.ini") << key_file;
}

void ViewerRun::start(const std::vector<std::string>& options) {
  std::vector<std::string> args = {fake_parent_path(), viewer_path(), target, events, "--log", dir};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string setting = "XDG_CONFIG_HOME=" + config_home;
  std::vector<char*> env;
  for (char** e = environ; *e; ++e)
    if (config_home.empty() || std::string(*e).rfind("XDG_CONFIG_HOME=", 0) != 0) env.push_back(*e);
  if (!config_home.empty()) env.push_back(setting.data());
  env.push_back(nullptr);
  // argv[0] is the fake parent; the viewer path, target, events file, log option and extra options
  // follow as its arguments.
  posix_spawn(&parent, argv[0], nullptr, nullptr, argv.data(), env.data());
}

bool ViewerRun::has_event(const std::string& prefix) {
  std::istringstream in(read_file(events));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return true;
  return false;
}

std::string ViewerRun::wait_event(const std::string& prefix, int timeout_ms) {
  // The whole events file is reread every 20 ms, and the first matching line is returned. A 100 ms
  // timeout gives six reads; "" means it timed out.
  for (int t = 0; t <= timeout_ms; t += 20) {
    std::istringstream in(read_file(events));
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(prefix, 0) == 0) return line;
    sleep_ms(20);
  }
  return "";
}

bool ViewerRun::wait_parent(int timeout_ms) {
  for (int t = 0; t <= timeout_ms; t += 20) {
    int status;
    if (waitpid(parent, &status, WNOHANG) == parent) {
      // Clearing parent keeps the destructor from killing or waiting on a pid already reaped.
      parent = -1;
      return true;
    }
    sleep_ms(20);
  }
  return false;
}

bool ViewerRun::find_window(int timeout_ms) {
  // The title is the file name exactly as given.
  std::string name = target;
  for (int t = 0; t <= timeout_ms; t += 50) {
    std::string out;
    if (shell("xdotool search --onlyvisible --name '^" + name + "$' 2>/dev/null", &out) == 0 &&
        !out.empty()) {
      window = out.substr(0, out.find('\n'));
      return true;
    }
    sleep_ms(50);
  }
  return false;
}

bool ViewerRun::window_visible() {
  std::string out;
  return shell("xdotool search --onlyvisible --name '^" + target + "$' 2>/dev/null", &out) == 0 &&
         !out.empty();
}

bool ViewerRun::geometry(int* width, int* height) {
  std::string out;
  if (shell("xwininfo -id " + window + " 2>/dev/null", &out) != 0) return false;
  auto field = [&](const char* key) {
    size_t p = out.find(key);
    // A missing key gives -1, so geometry reports failure.
    return p == std::string::npos ? -1 : std::atoi(out.c_str() + p + std::string(key).size());
  };
  *width = field("Width:");
  *height = field("Height:");
  return *width > 0 && *height > 0;
}

void ViewerRun::click(int x, int y) {
  shell("xdotool mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) +
        " click 1");
}

void ViewerRun::click_button(int index, int count) {
  int w, h;
  if (!geometry(&w, &h)) return;
  const int spacing = 5;
  // Buttons are taken as equal slots across the width with 5 px gaps. For example, w=300 and
  // count=3 give slot=(300-10)/3=96, and index 1 is clicked at x=101+48=149, 12 px above the
  // bottom.
  const int slot = (w - spacing * (count - 1)) / count;
  click(index * (slot + spacing) + slot / 2, h - 12);
}

bool ViewerRun::screenshot(Picture* picture, const std::string& name) {
  std::string png = dir + "/" + name + ".png", ppm = dir + "/" + name + ".ppm";
  if (shell("import -window " + window + " '" + png + "' 2>/dev/null") != 0) return false;
  if (shell("convert '" + png + "' -depth 8 '" + ppm + "' 2>/dev/null") != 0) return false;
  return read_ppm(ppm, picture);
}

bool ViewerRun::wait_for_still_shot(Picture* shot, int timeout_ms) {
  // Unchanged over two shots a fifth of a second apart, the idle repaint included.
  Picture last;
  for (int t = 0; t <= timeout_ms; t += 200) {
    if (screenshot(shot, "still")) {
      // last starts empty, so at least two successful shots are needed. A 1000 ms timeout allows
      // six tries.
      if (shot->width == last.width && shot->rgb == last.rgb) return true;
      last = *shot;
    }
    sleep_ms(200);
  }
  return false;
}

std::vector<pid_t> ViewerRun::viewer_pids() {
  std::vector<pid_t> pids;
  DIR* d = opendir("/proc");
  if (!d) return pids;
  while (dirent* e = readdir(d)) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0 || pid == parent) continue;
    std::string cmdline = read_file("/proc/" + std::string(e->d_name) + "/cmdline");
    std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
    // The state letter follows the closing parenthesis of the command name; Z marks a zombie.
    if (stat.find(") Z ") != std::string::npos) continue;  // already ended, not yet reaped
    // The command line must start with the viewer path then the target, NUL-separated.
    if (cmdline.rfind(viewer_path() + '\0' + target + '\0', 0) == 0) pids.push_back(pid);
  }
  closedir(d);
  return pids;
}

int ViewerRun::wait_detached(pid_t pid, int timeout_ms) {
  for (int t = 0; t <= timeout_ms; t += 20) {
    int status;
    pid_t r = waitpid(pid, &status, WNOHANG);
    // Gives the exit status, or 128 plus the signal number when the process was killed, and -1 on
    // timeout.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    sleep_ms(20);
  }
  return -1;
}

// Drives the real viewer from a real parent process under the X server that
// tools/with-x.sh provides: start, wait for events, find and click the window,
// take screenshots, and collect the detached child.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct Picture {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;  // width * height * 3
  int at(int x, int y) const {
    const unsigned char* p = &rgb[(size_t(y) * width + x) * 3];
    return p[0] << 16 | p[1] << 8 | p[2];
  }
};

// Runs a shell command; returns its exit status and fills out with its stdout.
int shell(const std::string& command, std::string* out = nullptr);
bool read_ppm(const std::string& path, Picture* picture);
// Where the first `rows` rows of want sit in a screenshot, or false when they are not
// there exactly.
bool find_picture(const Picture& shot, const Picture& want, int rows, int* ox, int* oy);
std::string read_file(const std::string& path);

struct ViewerRun {
  std::string dir;     // private folder of this run
  std::string target;  // the file name given to the viewer
  std::string events;  // the fake parent's event log
  pid_t parent = -1;   // the fake parent
  std::string window;  // X window id, once found

  // target_name is a plain file name created inside the run's folder.
  explicit ViewerRun(const std::string& target_name);
  ~ViewerRun();  // kills whatever of this run is still alive

  // The user's view settings for this run: a key file in a configuration folder of the
  // run's own, which start() gives the viewer as XDG_CONFIG_HOME.
  void view_settings(const std::string& key_file);
  std::string config_home;  // empty: the caller's environment stands

  // Starts the fake parent with these options (see fake_parent.cc).
  void start(const std::vector<std::string>& options);
  // Waits until an event line starting with prefix is logged; returns it or "".
  std::string wait_event(const std::string& prefix, int timeout_ms = 20000);
  bool has_event(const std::string& prefix);
  // Waits for the fake parent to end (it ends right after the viewer's foreground does).
  bool wait_parent(int timeout_ms = 20000);

  // Finds the viewer's visible window, titled with the target name.
  bool find_window(int timeout_ms = 20000);
  bool window_visible();
  bool geometry(int* width, int* height);
  // Clicks at a point of the window's client area.
  void click(int x, int y);
  // Clicks the centre of button `index` of `count` in the button row (homogeneous
  // slots across the window's width, at the bottom).
  void click_button(int index, int count);
  bool screenshot(Picture* picture, const std::string& name = "shot");
  // Takes screenshots until one satisfies done, or the time is up (false); the last
  // one is left in shot.
  template <typename Done>
  bool wait_for_shot(Picture* shot, Done done, int timeout_ms = 20000);
  // Takes screenshots until two in a row are the same: the viewer has
  // drawn what it was given. For waits where nothing tells what the picture will be.
  bool wait_for_still_shot(Picture* shot, int timeout_ms = 20000);

  // The viewer processes of this run still alive (the detached child, mostly).
  std::vector<pid_t> viewer_pids();
  // Waits for a process that was reparented to us (we are a subreaper) to end;
  // returns its exit status, or -1 on timeout.
  int wait_detached(pid_t pid, int timeout_ms = 20000);
};

void sleep_ms(int ms);

template <typename Done>
bool wait_until(Done done, int timeout_ms = 20000) {
  for (int t = 0; t <= timeout_ms; t += 50) {
    if (done()) return true;
    sleep_ms(50);
  }
  return false;
}

template <typename Done>
bool ViewerRun::wait_for_shot(Picture* shot, Done done, int timeout_ms) {
  for (int t = 0; t <= timeout_ms; t += 100) {
    if (screenshot(shot, "waited") && done(*shot)) return true;
    sleep_ms(100);
  }
  return false;
}

// Makes a folder with the end-to-end fixtures, made here so that nothing binary lives
// in the repository: pic.gif (200 x 150, non-interlaced), pic.jpg (220 x 160,
// baseline), interlaced.gif and progressive.jpg (240 x 180), small enough to show
// whole; interlaced.png (240 x 180, Adam7) and alpha.png (200 x 150, RGBA, alpha
// falling from 255 at the left edge to 0 at the right). Returns the folder, or "" on
// failure.
std::string make_fixtures();

// Makes this process the reaper of orphaned descendants, so that a detached viewer
// becomes our child and its exit status can be read.
void become_subreaper();

std::string viewer_path();
std::string fake_parent_path();
std::string decode_tool_path();

// Times a program's start to its window being mapped: starts COMMAND in a process
// group of its own, prints the milliseconds from just before the fork to the
// MapNotify of a window whose WM_NAME is TITLE, then kills that group (the command
// and whatever it started) and reaps it. The event comes from the X server itself:
// nothing polls, so the measurement takes no processor time from the program it
// measures.
//
//   map_timer [--term] TITLE COMMAND [ARGS...]
//     --term   end the group with SIGTERM first and wait for the command to exit, so
//              that a program run under a profiler can write its profile
//   exit 1 when no such window is mapped in 120 s
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

double now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

bool named(Display* display, Window window, const char* title) {
  char* name = nullptr;
  if (!XFetchName(display, window, &name) || !name) return false;
  const bool same = std::strcmp(name, title) == 0;
  XFree(name);
  return same;
}

// A window can be gone by the time we look at it; that is not an error here.
int ignore_errors(Display*, XErrorEvent*) {
  return 0;
}

bool gentle = false;  // --term

int finish(pid_t child, int status) {
  if (gentle) {
    kill(-child, SIGTERM);
    for (int i = 0; i < 3000 && waitpid(child, nullptr, WNOHANG) == 0; ++i) usleep(10000);
  }
  kill(-child, SIGKILL);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--term") == 0) {
    gentle = true;
    ++argv;
    --argc;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: map_timer [--term] TITLE COMMAND [ARGS...]\n");
    return 2;
  }
  const char* title = argv[1];
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "map_timer: cannot open the display\n");
    return 2;
  }
  XSetErrorHandler(ignore_errors);
  // Every new top-level window is announced on the root; its own map is then asked
  // for on the window itself, which reports it wherever a window manager reparents it.
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, False);

  const double start = now_ms();
  const pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    setpgid(0, 0);
    close(ConnectionNumber(display));
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  setpgid(child, child);  // as the child does: the group exists whichever runs first

  const double deadline = start + 120000;  // generous: a profiled start is slow
  while (now_ms() < deadline) {
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == CreateNotify) {
        Window w = event.xcreatewindow.window;
        XSelectInput(display, w, StructureNotifyMask);
        // Mapped before we started listening: count it as mapped now.
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, w, &attributes) && attributes.map_state != IsUnmapped &&
            named(display, w, title)) {
          std::printf("%.1f\n", now_ms() - start);
          return finish(child, 0);
        }
      } else if (event.type == MapNotify && event.xmap.event == event.xmap.window &&
                 named(display, event.xmap.window, title)) {
        std::printf("%.1f\n", now_ms() - start);
        return finish(child, 0);
      }
    }
    int status;
    if (waitpid(child, &status, WNOHANG) == child) {
      std::fprintf(stderr, "map_timer: %s ended before its window was mapped\n", argv[2]);
      kill(-child, SIGKILL);  // whatever it left behind
      return 1;
    }
    pollfd fd = {ConnectionNumber(display), POLLIN, 0};
    poll(&fd, 1, 50);
  }
  std::fprintf(stderr, "map_timer: no window named %s was mapped\n", title);
  return finish(child, 1);
}

// Stands in for the downloader that starts the viewer: pipes a file into the
// viewer's standard input at a chosen pace, records SIGTERM, and reports how and
// when the viewer's process ended. Events go to a file, one per line:
//   started <pid>            the viewer was started
//   sent <bytes>             all input was written (before the pipe is closed)
//   sigterm                  SIGTERM arrived
//   closed                   the pipe was closed
//   exit <status> <ms>       the viewer ended with this status, ms after the pipe closed
//                            ("open" when it ended with the pipe still open)
//   signal <n> <ms>          the viewer was killed by signal n
//   maxrss <kB>              the viewer's peak resident set (its foreground process)
//   cpu <ms>                 the processor time its foreground process used
//
// fake_parent VIEWER TARGET EVENTS [options] [-- extra viewer args]
//   --input FILE      bytes to send (default: none)
//   --chunk N         bytes per write (default 256)
//   --pause-ms MS     pause after each write (default 0)
//   --split N         after N bytes, log "split N" and wait until the file named by
//                     --resume exists
//   --resume PATH
//   --hold PATH       after sending, keep the pipe open until PATH exists
//   --close-on-term   stop sending and close the pipe when SIGTERM arrives
//   --stdin-null      give the viewer /dev/null instead of a pipe
//   --stdin-closed    start the viewer with its standard input closed
//   --subreaper       adopt orphaned descendants (the detached viewer comes back to us)
//   --linger PATH     after the viewer ends, stay (reaping adopted descendants, logged as
//                     "reaped <status>") until PATH exists
//   --log DIR         the viewer's stdout and stderr go to DIR/stdout, DIR/stderr
//   --output-pipe     the viewer's stdout and stderr go to one pipe that this process
//                     reads: after the viewer's end it logs "output-eof" when the pipe
//                     ends within 5 s (nobody holds it any more), else "output-held";
//                     what was read goes to DIR/stderr when --log is given
//   --stdin-file PATH give the viewer this file as its standard input
//   --stdin-tty       give the viewer a new pseudo-terminal as its standard input; the
//                     bytes of --input are typed into it (logged as "typed <bytes>"), and
//                     it stays open until the viewer's foreground ends
//   --modes-hold      when run as root, start the viewer without the capabilities that
//                     pass over file modes, so that a file's modes bind it as they bind
//                     any user (it stays root, and reaches the build wherever it is)
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int events_fd = -1;
int output_fd = -1;  // read end of --output-pipe
std::string output_copy;
volatile sig_atomic_t got_term = 0;
pid_t viewer_pid = -1;
long long closed_at = -1;
std::string linger;

void event(const std::string& line) {
  std::string text = line + "\n";
  (void)!write(events_fd, text.data(), text.size());
}

void on_term(int) {
  got_term = 1;
  const char text[] = "sigterm\n";
  (void)!write(events_fd, text, sizeof text - 1);
}

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

bool exists(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

// Records how the viewer ended and ends this process too.
[[noreturn]] void report_end(int status, const struct rusage& usage) {
  std::string ms = closed_at < 0 ? "open" : std::to_string(now_ms() - closed_at);
  if (WIFEXITED(status))
    event("exit " + std::to_string(WEXITSTATUS(status)) + " " + ms);
  else if (WIFSIGNALED(status))
    event("signal " + std::to_string(WTERMSIG(status)) + " " + ms);
  event("maxrss " + std::to_string(usage.ru_maxrss));
  const long long cpu_us = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL +
                           usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
  event("cpu " + std::to_string(cpu_us / 1000));
  if (output_fd >= 0) {
    // The foreground has ended: the pipe ends now unless a descendant still holds it.
    const long long deadline = now_ms() + 5000;
    std::string text;
    bool ended = false;
    while (!ended && now_ms() < deadline) {
      pollfd p = {output_fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(output_fd, buf, sizeof buf);
      if (n > 0) text.append(buf, size_t(n));
      ended = n == 0;
    }
    if (!output_copy.empty()) {
      const int f = open(output_copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      (void)!write(f, text.data(), text.size());
      close(f);
    }
    event(ended ? "output-eof" : "output-held");
  }
  while (!linger.empty() && !exists(linger)) {
    int adopted;
    if (waitpid(-1, &adopted, WNOHANG) > 0)
      event("reaped " +
            std::to_string(WIFEXITED(adopted) ? WEXITSTATUS(adopted) : 128 + WTERMSIG(adopted)));
    usleep(10000);
  }
  std::exit(0);
}

// Waits for a file to appear; SIGTERM ends the wait when the pipe is to close on it.
// The viewer may end meanwhile (with the pipe still open): that is reported at once.
void wait_for(const std::string& path, bool close_on_term) {
  while (!exists(path) && !(close_on_term && got_term)) {
    int status;
    struct rusage usage;
    if (wait4(viewer_pid, &status, WNOHANG, &usage) == viewer_pid) report_end(status, usage);
    usleep(10000);
  }
}

// Drops CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH for good: from the bounding set,
// from which root's permitted set is made anew at exec, and from the inheritable
// and ambient sets, which would also carry them over.
bool drop_mode_capabilities() {
  const int caps[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH};
  for (int cap : caps)
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return false;
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) return false;
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (int cap : caps) data[cap / 32].inheritable &= ~(1u << (cap % 32));
  return syscall(SYS_capset, &header, data) == 0;
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: fake_parent VIEWER TARGET EVENTS [options]\n");
    return 2;
  }
  std::string viewer = argv[1], target = argv[2];
  events_fd = open(argv[3], O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::string input, resume, hold, log_dir, stdin_file;
  bool output_pipe = false, modes_hold = false;
  size_t chunk = 256, split = 0;
  int pause_ms = 0;
  bool close_on_term = false, stdin_null = false, stdin_closed = false, stdin_tty = false;
  std::vector<std::string> extra;
  for (int i = 4; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] { return std::string(i + 1 < argc ? argv[++i] : ""); };
    if (a == "--input")
      input = next();
    else if (a == "--chunk")
      chunk = std::strtoul(next().c_str(), nullptr, 10);
    else if (a == "--pause-ms")
      pause_ms = std::atoi(next().c_str());
    else if (a == "--split")
      split = std::strtoul(next().c_str(), nullptr, 10);
    else if (a == "--resume")
      resume = next();
    else if (a == "--hold")
      hold = next();
    else if (a == "--close-on-term")
      close_on_term = true;
    else if (a == "--stdin-null")
      stdin_null = true;
    else if (a == "--stdin-closed")
      stdin_null = stdin_closed = true;
    else if (a == "--subreaper")
      prctl(PR_SET_CHILD_SUBREAPER, 1);
    else if (a == "--linger")
      linger = next();
    else if (a == "--log")
      log_dir = next();
    else if (a == "--output-pipe")
      output_pipe = true;
    else if (a == "--stdin-file")
      stdin_file = next();
    else if (a == "--modes-hold")
      modes_hold = true;
    else if (a == "--stdin-tty")
      stdin_tty = true;
    else if (a == "--") {
      for (++i; i < argc; ++i) extra.push_back(argv[i]);
    } else {
      std::fprintf(stderr, "fake_parent: unknown option %s\n", a.c_str());
      return 2;
    }
  }

  struct sigaction sa = {};
  sa.sa_handler = on_term;
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (!stdin_file.empty()) stdin_null = true;  // no pipe: the file is the input
  int terminal = -1, terminal_side = -1;       // the pseudo-terminal's master and slave
  if (stdin_tty) {
    stdin_null = true;  // no pipe either
    if (openpty(&terminal, &terminal_side, nullptr, nullptr, nullptr) != 0) return 2;
  }
  int fds[2] = {-1, -1};
  if (!stdin_null && pipe(fds) != 0) return 2;
  int out_fds[2] = {-1, -1};
  if (output_pipe && pipe(out_fds) != 0) return 2;
  pid_t pid = fork();
  if (pid == 0) {
    if (stdin_closed) {
      close(0);
    } else {
      int in = stdin_tty             ? terminal_side
               : !stdin_file.empty() ? open(stdin_file.c_str(), O_RDONLY)
               : stdin_null          ? open("/dev/null", O_RDONLY)
                                     : fds[0];
      dup2(in, 0);
    }
    if (output_pipe) {
      dup2(out_fds[1], 1);
      dup2(out_fds[1], 2);
    } else if (!log_dir.empty()) {
      int out = open((log_dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open((log_dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(err, 2);
    }
    if (modes_hold && getuid() == 0 && !drop_mode_capabilities()) _exit(126);
    // The viewer's descendants must not keep the events file or the pipe's write end.
    for (int fd = 3; fd < 256; ++fd) close(fd);
    std::vector<char*> args = {const_cast<char*>(viewer.c_str()),
                               const_cast<char*>(target.c_str())};
    for (auto& e : extra) args.push_back(const_cast<char*>(e.c_str()));
    args.push_back(nullptr);
    execv(viewer.c_str(), args.data());
    _exit(127);
  }
  viewer_pid = pid;
  event("started " + std::to_string(pid));
  if (output_pipe) {
    close(out_fds[1]);
    output_fd = out_fds[0];
    if (!log_dir.empty()) output_copy = log_dir + "/stderr";
  }
  if (!stdin_null) close(fds[0]);

  std::vector<char> bytes;
  if (!input.empty()) {
    FILE* f = std::fopen(input.c_str(), "rb");
    if (f) {
      char buf[65536];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
      std::fclose(f);
    }
  }
  if (stdin_tty) {
    // Typed as a user would, at once; the terminal stays open (in `terminal`) until
    // this process ends.
    close(terminal_side);
    event("typed " +
          std::to_string(write_all(terminal, bytes.data(), bytes.size()) ? bytes.size() : 0));
  }

  if (!stdin_null) {
    size_t off = 0;
    while (off < bytes.size() && !(close_on_term && got_term)) {
      if (split > 0 && off == split) {
        event("split " + std::to_string(off));
        wait_for(resume, close_on_term);
      }
      size_t n = std::min(chunk, bytes.size() - off);
      if (split > off) n = std::min(n, split - off);
      if (!write_all(fds[1], bytes.data() + off, n)) break;
      off += n;
      if (pause_ms > 0) usleep(useconds_t(pause_ms) * 1000);
    }
    event("sent " + std::to_string(off));
    if (!hold.empty()) wait_for(hold, close_on_term);
    close(fds[1]);
    event("closed");
  }
  closed_at = now_ms();

  int status = 0;
  struct rusage usage = {};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  report_end(status, usage);
}

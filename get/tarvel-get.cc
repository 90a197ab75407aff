// tarvel-get: downloads a URL and pipes it into a tarvel-viewer it starts as its own
// child, so that the viewer's stop button (SIGTERM to its parent) ends the download
// and its end-of-input detach lets this process finish.
//
// One thread, one transfer through a curl multi handle. SIGTERM only sets a flag
// and writes to a self-pipe; every wait here (curl's poll, the pipe to the viewer,
// the pace of --rate) also watches that pipe, so a stop is never missed while
// blocked.
#include <curl/curl.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "get_core.h"
#include "tarveldescriptors.h"
#include "tarvelrefptr.h"

extern char** environ;

namespace {

volatile sig_atomic_t stop_requested = 0;
int wake_read_fd = -1, wake_write_fd = -1;

void on_terminate(int) noexcept {
  const int saved = errno;
  stop_requested = 1;
  (void)!write(wake_write_fd, "", 1);
  errno = saved;
}

void message(const std::string& text) {
  std::string line = "tarvel-get: " + text + "\n";
  (void)!write(2, line.data(), line.size());
}

bool install_signals() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  wake_read_fd = fds[0];
  wake_write_fd = fds[1];
  struct sigaction term = {};
  term.sa_handler = on_terminate;
  sigemptyset(&term.sa_mask);
  term.sa_flags = 0;  // no SA_RESTART: a blocked write or sleep returns EINTR
  sigaction(SIGTERM, &term, nullptr);
  // A viewer that went away shows as EPIPE on the pipe, not as a fatal signal.
  signal(SIGPIPE, SIG_IGN);
  return true;
}

double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Waits for fd to become ready for events, for a stop, or for timeout_ms (-1:
// forever). True when fd is ready.
bool wait_ready(int fd, short events, int timeout_ms) {
  pollfd fds[2] = {{wake_read_fd, POLLIN, 0}, {fd, events, 0}};
  const int count = fd >= 0 ? 2 : 1;
  if (stop_requested) return false;
  int n = poll(fds, nfds_t(count), timeout_ms);
  return n > 0 && count == 2 && fds[1].revents != 0;
}

bool is_executable_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The viewer to start: --viewer (searched in PATH when it has no slash), else the one
// installed beside this program, else tarvel-viewer from PATH.
std::string find_viewer(const std::string& requested) {
  auto from_path = [](const std::string& name) -> std::string {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      std::string dir = dirs.substr(start, end - start);
      std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
      if (is_executable_file(candidate)) return candidate;
      start = end + 1;
    }
    return "";
  };
  if (!requested.empty()) {
    if (requested.find('/') != std::string::npos)
      return is_executable_file(requested) ? requested : "";
    return from_path(requested);
  }
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string beside(self, size_t(n));
    beside = beside.substr(0, beside.rfind('/') + 1) + "tarvel-viewer";
    if (is_executable_file(beside)) return beside;
  }
  return from_path("tarvel-viewer");
}

// The viewer child and the pipe into its standard input.
class Viewer {
 public:
  enum class Write { kOk, kStopped, kGone };

  Viewer(std::string program, std::string file) : program_(program), file_(file) {}
  // FILE, when the response named it.
  void name(const std::string& file) { file_ = file; }
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;
  ~Viewer() {
    if (fd_ >= 0) close(fd_);
  }

  bool started() const { return pid_ > 0; }

  bool start(std::string* why) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      *why = std::string("cannot make a pipe: ") + std::strerror(errno);
      return false;
    }
    // A name that starts with '-' would be taken for a toolkit option.
    std::string name = file_[0] == '-' ? "./" + file_ : file_;
    char* argv[] = {program_.data(), name.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    // Nothing of ours, curl's sockets least of all, may outlive us in the viewer's
    // detached child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);  // ignored here, but an ignored signal survives exec
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    int rc = posix_spawn(&pid_, program_.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(fds[0]);
    if (rc != 0) {
      close(fds[1]);
      pid_ = -1;
      *why = "cannot start the viewer " + program_ + ": " + std::strerror(rc);
      return false;
    }
    fd_ = fds[1];
    // Writes wait in poll, where a stop is seen even when it came just before.
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    return true;
  }

  Write write_all(const char* data, size_t size) {
    while (size > 0) {
      if (stop_requested) return Write::kStopped;
      ssize_t n = ::write(fd_, data, size);
      if (n > 0) {
        data += n;
        size -= size_t(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        wait_ready(fd_, POLLOUT, -1);
      } else {
        return Write::kGone;
      }
    }
    return Write::kOk;
  }

  // Ends the viewer's input and waits for its foreground process: it ends at once
  // at end of input, leaving the window to its detached child. Returns the wait
  // status, or -1 when no viewer was started.
  int finish() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (pid_ <= 0) return -1;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) return -1;
    }
    pid_ = -1;
    return status;
  }

 private:
  std::string program_, file_;
  pid_t pid_ = -1;
  int fd_ = -1;
};

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// The progress line on a terminal, redrawn a few times a second.
class Progress {
 public:
  Progress() : on_(isatty(2) == 1), start_(now_seconds()) {}

  void update(long long bytes, long long total, bool final = false) {
    if (!on_) return;
    const double now = now_seconds();
    if (!final && now - drawn_at_ < 0.2) return;
    drawn_at_ = now;
    std::string line = "\r" + format_progress(bytes, total, now - start_);
    // Blanks over what is left of a longer line before.
    const size_t length = line.size();
    if (length < width_) line.append(width_ - length, ' ');
    width_ = length;
    if (final) line += "\n";
    (void)!write(2, line.data(), line.size());
    drawn_ = true;
  }
  // Ends the line so that messages after it start on their own.
  void close_line() {
    if (on_ && drawn_ && width_ > 0) (void)!write(2, "\n", 1);
    width_ = 0;
  }
  bool on() const { return on_; }

 private:
  bool on_;
  double start_;
  double drawn_at_ = -1;
  size_t width_ = 0;
  bool drawn_ = false;
};

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
};

class Download {
 public:
  enum class End { kDone, kFailed, kStopped, kViewerGone, kViewerFailed, kNotSaved, kRefused };

  Download(const GetOptions& options, const std::string& file, const std::string& viewer)
      : options_(options), file_(file), viewer_(viewer, file) {}

  End run() {
    tarvel::CurlMulti multi(curl_multi_init());
    tarvel::CurlEasy easy(curl_easy_init());
    if (!multi || !easy) {
      failure_ = "cannot set up the transfer";
      return End::kFailed;
    }
    easy_ = easy.get();
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, options_.url.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // An error status is a failed transfer: its body is not the image.
    curl_easy_setopt(e, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    // Stalls are timed here (see the loop): curl's own low-speed check averages over
    // several seconds and so gives up well after the time asked for.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, long(options_.timeout));
    curl_easy_setopt(e, CURLOPT_USERAGENT,
                     "tarvel-get/"
                     "0.1");
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Download::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Download::on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
      failure_ = "cannot set up the transfer";
      return End::kFailed;
    }

    CURLcode result = CURLE_OK;
    bool finished = false;
    active_at_ = now_seconds();
    while (!finished && !stop_requested && !viewer_gone_ && !local_failure_) {
      int running = 0;
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
      int queued;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          finished = true;
        }
      }
      // A transfer that brought no body names FILE here, while its headers are at hand.
      if (finished && result == CURLE_OK && file_.empty()) name_file();
      if (finished || running == 0) break;
      const double quiet = now_seconds() - active_at_;
      if (quiet >= options_.timeout) {
        timed_out_ = true;
        break;
      }
      curl_waitfd wake = {wake_read_fd, CURL_WAIT_POLLIN, 0};
      const int wait_ms = int(std::min(1.0, options_.timeout - quiet) * 1000) + 1;
      curl_multi_poll(multi.get(), &wake, 1, wait_ms, nullptr);
    }
    curl_multi_remove_handle(multi.get(), e);
    easy_ = nullptr;

    if (refused_) {
      progress_.close_line();
      return End::kRefused;
    }
    // Whatever ended the transfer, the viewer sees end of input and keeps what it has.
    if (stop_requested) {
      progress_.close_line();
      viewer_.finish();
      return End::kStopped;
    }
    if (viewer_gone_) {
      progress_.close_line();
      const int status = viewer_.finish();
      failure_ = "the viewer went away (" + describe_status(status) + ") after " +
                 std::to_string(written_) + " bytes; nothing more can be saved";
      return End::kViewerGone;
    }
    if (local_failure_) {
      progress_.close_line();
      viewer_.finish();
      return End::kFailed;
    }
    if (timed_out_) {
      progress_.close_line();
      viewer_.finish();
      failure_ = options_.url + ": timed out: nothing arrived for " +
                 std::to_string(options_.timeout) + " seconds";
      return End::kFailed;
    }
    if (!finished || result != CURLE_OK) {
      progress_.close_line();
      viewer_.finish();
      failure_ = options_.url + ": " + describe_curl(finished ? result : CURLE_FAILED_INIT);
      return End::kFailed;
    }
    // An empty file is a download too: the viewer still saves and shows it.
    if (!viewer_.started() && !start_viewer()) return End::kFailed;
    progress_.update(written_, total(), true);
    const int status = viewer_.finish();
    if (stop_requested) return End::kStopped;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      failure_ = "the viewer failed (" + describe_status(status) + ")";
      return End::kViewerFailed;
    }
    // The viewer exits 0 also when it could not open or write FILE (it only warns),
    // and it has closed FILE before exiting: what is there now is all there will be.
    std::string why;
    if (!file_holds(file_, written_, sent_.value(), &why)) {
      failure_ = file_ + ": " + why;
      return End::kNotSaved;
    }
    return End::kDone;
  }

  const std::string& failure() const { return failure_; }
  long long written() const { return written_; }

 private:
  static size_t on_body(char* data, size_t size, size_t count, void* self) noexcept {
    const size_t bytes = size * count;
    return static_cast<Download*>(self)->deliver(data, bytes) ? bytes : 0;
  }

  static int on_progress(void* self, curl_off_t, curl_off_t received, curl_off_t,
                         curl_off_t) noexcept {
    auto* download = static_cast<Download*>(self);
    if (received != download->received_) {
      download->received_ = received;
      download->active_at_ = now_seconds();
    }
    download->progress_.update(download->written_, download->total());
    return stop_requested ? 1 : 0;
  }

  long long total() {
    curl_off_t length = -1;
    if (easy_) curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) known_total_ = length;
    return known_total_;
  }

  std::string describe_curl(CURLcode code) {
    std::string text = error_[0] ? error_ : curl_easy_strerror(code);
    if (code == CURLE_OPERATION_TIMEDOUT)
      return "timed out: no connection within " + std::to_string(options_.timeout) + " seconds (" +
             text + ")";
    return text;
  }

  // FILE left to the response is named when its body begins (or, without one, when
  // the transfer ends): the headers are those of the final response then, curl
  // keeping each request's and passing on no redirect's body. A name refused ends the
  // transfer before the viewer starts or anything is written.
  bool name_file() {
    std::string disposition;
    curl_header* header = nullptr;
    if (curl_easy_header(easy_, "Content-Disposition", 0, CURLH_HEADER, -1, &header) == CURLHE_OK)
      disposition = header->value;
    char* type = nullptr;
    if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_TYPE, &type) != CURLE_OK) type = nullptr;
    std::string why;
    std::string file = file_name_from_response(options_.url, disposition, type ? type : "", &why);
    if (file.empty()) {
      failure_ = options_.url + ": " + why + "; give FILE after the URL";
    } else if (!check_target(file, options_.force, &why)) {
      failure_ = why;
    } else {
      file_ = file;
      viewer_.name(file);
      return true;
    }
    refused_ = true;
    return false;
  }

  bool start_viewer() {
    // The old file goes only now that a good response has started arriving: a
    // download that fails before that leaves it alone.
    if (options_.force && unlink(file_.c_str()) != 0 && errno != ENOENT) {
      failure_ = "cannot delete " + file_ + ": " + std::strerror(errno);
      local_failure_ = true;
      return false;
    }
    if (!viewer_.start(&failure_)) {
      local_failure_ = true;
      return false;
    }
    return true;
  }

  // Hands the bytes to the viewer, at the --rate pace when one is set.
  bool deliver(const char* data, size_t size) {
    if (stop_requested) return false;
    active_at_ = now_seconds();
    if (size == 0) return true;
    if (file_.empty() && !name_file()) return false;
    if (!viewer_.started() && !start_viewer()) return false;
    const bool paced = options_.rate > 0;
    // About twenty writes a second, so a slow transfer still moves smoothly.
    const size_t piece = paced ? size_t(std::clamp(options_.rate / 20, 1LL, 65536LL)) : size;
    if (paced && pace_start_ < 0) pace_start_ = now_seconds();
    while (size > 0) {
      if (paced) {
        for (;;) {
          const double due = pace_start_ + double(written_) / double(options_.rate);
          const double wait = due - now_seconds();
          if (wait <= 0) break;
          wait_ready(-1, 0, int(wait * 1000) + 1);
          if (stop_requested) return false;
        }
      }
      const size_t n = std::min(piece, size);
      switch (viewer_.write_all(data, n)) {
        case Viewer::Write::kOk:
          break;
        case Viewer::Write::kStopped:
          return false;
        case Viewer::Write::kGone:
          viewer_gone_ = true;
          return false;
      }
      sent_.add(data, n);
      data += n;
      size -= n;
      written_ += (long long)n;
      progress_.update(written_, total());
    }
    // Time spent waiting for the pace or for the viewer is not the server's stall.
    active_at_ = now_seconds();
    return true;
  }

  const GetOptions& options_;
  std::string file_;
  Viewer viewer_;
  Progress progress_;
  CURL* easy_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {};
  std::string failure_;
  long long written_ = 0;
  ByteChecksum sent_;  // of the written_ bytes
  long long known_total_ = -1;
  double pace_start_ = -1;
  double active_at_ = 0;  // when bytes last arrived, or the transfer began
  curl_off_t received_ = 0;
  bool timed_out_ = false;
  bool viewer_gone_ = false;
  bool local_failure_ = false;
  bool refused_ = false;  // the name the response gave is refused
};

int refuse(const std::string& text) {
  message(text);
  return kGetExitRefused;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard descriptor would be reused by the pipe, which then could not
  // become the viewer's standard input cleanly.
  tarvel_fill_standard_descriptors();
  if (!install_signals()) {
    message(std::string("cannot set up: ") + std::strerror(errno));
    return kGetExitTransfer;
  }

  GetOptions options;
  std::string error;
  if (!parse_get_options(argc, argv, &options, &error)) {
    message(error);
    std::fputs(kGetUsage, stderr);
    return kGetExitRefused;
  }
  if (options.help) {
    std::fputs(kGetUsage, stdout);
    return kGetExitOk;
  }

  CurlGlobal curl;
  if (!check_url(options.url, &error)) return refuse(options.url + ": " + error);
  // FILE stays empty when the response is to name it.
  std::string file = options.file;
  if (file.empty() && !file_name_waits_for_response(options.url)) {
    file = file_name_from_url(options.url, &error);
    if (file.empty()) return refuse(options.url + ": " + error + "; give FILE after the URL");
  }
  if (!file.empty() && !check_target(file, options.force, &error)) return refuse(error);
  const std::string viewer = find_viewer(options.viewer);
  if (viewer.empty())
    return refuse(options.viewer.empty()
                      ? "tarvel-viewer is neither beside tarvel-get nor in PATH; name it with"
                        " --viewer"
                      : options.viewer + ": no such program");
  if (stop_requested) return kGetExitStopped;

  Download download(options, file, viewer);
  switch (download.run()) {
    case Download::End::kDone:
      return kGetExitOk;
    case Download::End::kStopped:
      if (isatty(2) == 1) message("stopped after " + std::to_string(download.written()) + " bytes");
      return kGetExitStopped;
    case Download::End::kRefused:
      return refuse(download.failure());
    case Download::End::kFailed:
    case Download::End::kViewerGone:
    case Download::End::kViewerFailed:
    case Download::End::kNotSaved:
      message(download.failure());
      return kGetExitTransfer;
  }
  return kGetExitTransfer;
}

// tarvel-get from end to end: the real program downloads from a server the test
// runs on loopback and starts the real viewer under the X server of
// tools/with-x.sh; the tests look at exit statuses, messages, the saved file, the
// server's side of the connection and the window.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "e2e_support.h"
#include "get_http_server.h"

extern char** environ;

namespace {

constexpr int kStopped = 143;

std::string get_path() {
  return TARVEL_GET_PATH;
}

bool exists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Starts tarvel-get with its standard output and error in files of dir (a pipe
// would be held open by the viewer's detached child), or error into error_fd.
pid_t spawn_get(const std::vector<std::string>& args, const std::string& dir,
                const std::string& cwd = "", int error_fd = -1) {
  std::vector<std::string> all = {get_path()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (dir + "/stdout").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (error_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, error_fd, 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, (dir + "/stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The exit status (128 + signal when killed), or -1 when still running at the deadline.
int wait_exit(pid_t pid, int timeout_ms = 30000) {
  for (int t = 0; t <= timeout_ms; t += 20) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    usleep(20000);
  }
  return -1;
}

class GetE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    become_subreaper();
    umask(022);
    // A proxy from the environment must not carry the loopback server's traffic.
    setenv("no_proxy", "127.0.0.1", 1);
    setenv("NO_PROXY", "127.0.0.1", 1);
    fixtures_ = make_fixtures();
    ASSERT_NE(fixtures_, "") << "could not make the fixtures (ImageMagick's convert)";
  }
  static void TearDownTestSuite() { shell("rm -rf '" + fixtures_ + "'"); }

  static std::string fixture(const std::string& name) { return fixtures_ + "/" + name; }

  // Runs tarvel-get to its end; run.parent covers it should the test fail first.
  static int run_get(ViewerRun& run, const std::vector<std::string>& args,
                     const std::string& cwd = "") {
    run.parent = spawn_get(args, run.dir, cwd);
    int status = wait_exit(run.parent);
    if (status >= 0) run.parent = -1;
    return status;
  }

  static std::string fixtures_;
  TestHttpServer server_;
};
std::string GetE2E::fixtures_;

TEST_F(GetE2E, SavesExactlyWhatWasServedAndLeavesTheWindow) {
  const std::string gif = read_file(fixture("pic.gif")), jpg = read_file(fixture("pic.jpg"));
  server_.serve("/pic.gif", {200, gif});
  server_.serve("/slow.jpg", {200, jpg, {}, false, 1500, 10});
  for (int hop = 1; hop <= 3; ++hop)
    server_.serve(
        "/hop" + std::to_string(hop) + ".gif",
        {302,
         "",
         {{"Location", hop == 1 ? "/pic.gif" : "/hop" + std::to_string(hop - 1) + ".gif"}}});
  server_.serve("/my%20photo.GIF", {200, gif, {}, true, 4096, 5});

  struct Case {
    const char* what;
    std::string url;
    std::string source;                     // what the saved file must hold
    std::string name;                       // FILE as given, or as the URL names it
    bool from_url = false;                  // FILE left to the URL, run in the run's folder
    std::vector<std::string> options = {};  // before the URL
    const char* old_content = nullptr;
  };
  const std::vector<Case> cases = {
      {"all at once, with a length", server_.url("/pic.gif"), gif, "whole.gif"},
      {"slowly, ended by the connection", server_.url("/slow.jpg"), jpg, "slow.jpg"},
      {"three redirects", server_.url("/hop3.gif"), gif, "hops.gif"},
      {"--force over an old file",
       server_.url("/pic.gif"),
       gif,
       "old.gif",
       false,
       {"--force"},
       "an older, longer file that must not be appended to"},
      {"name from the URL, decoded", server_.url("/my%20photo.GIF"), gif, "my photo.GIF", true},
      {"file URL at a capped rate",
       "file://" + fixture("pic.jpg"),
       jpg,
       "capped.jpg",
       false,
       {"--rate", "20000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ViewerRun run(c.name);
    const std::string saved = run.dir + "/" + c.name;
    if (c.old_content) write_file(saved, c.old_content);
    std::vector<std::string> args = {"--viewer", viewer_path()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(c.url);
    if (c.from_url)
      run.target = c.name;  // the viewer's title and command line hold the name as given
    else
      args.push_back(saved);

    EXPECT_EQ(run_get(run, args, c.from_url ? run.dir : ""), 0);
    EXPECT_EQ(read_file(run.dir + "/stderr"), "");  // quiet when not on a terminal
    EXPECT_EQ(read_file(run.dir + "/stdout"), "");
    EXPECT_TRUE(read_file(saved) == c.source) << "saved file differs from the served one";
    // The foreground viewer has ended; its detached child keeps the window.
    EXPECT_TRUE(run.find_window()) << "no window";
    EXPECT_EQ(run.viewer_pids().size(), 1u);
  }
  EXPECT_EQ(server_.requests("/hop1.gif"), 1);
}

TEST_F(GetE2E, StopButtonEndsTheTransferAndTheWindowStays) {
  const std::string gif = read_file(fixture("pic.gif"));
  const size_t half = gif.size() / 2;
  TestReply held{200, gif};
  held.hold_after = half;
  server_.serve("/held.gif", held);

  struct Case {
    const char* what;
    std::vector<std::string> source_args;
    bool held;
  };
  const std::vector<Case> cases = {
      {"server holding the rest back", {server_.url("/held.gif")}, true},
      {"file URL at a slow rate", {"--rate", "2000", "file://" + fixture("pic.gif")}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ViewerRun run("stopped.gif");
    std::vector<std::string> args = {"--viewer", viewer_path()};
    args.insert(args.end(), c.source_args.begin(), c.source_args.end());
    args.push_back(run.target);
    run.parent = spawn_get(args, run.dir);
    ASSERT_TRUE(run.find_window());
    if (c.held) {
      // Everything sent so far has reached the file before the stop.
      for (int i = 0; i < 500 && read_file(run.target).size() < half; ++i) usleep(20000);
      ASSERT_EQ(read_file(run.target).size(), half);
    }

    run.click_button(0, 1);  // "전송 중단"
    const int status = wait_exit(run.parent);
    EXPECT_EQ(status, kStopped);
    if (status >= 0) run.parent = -1;
    const std::string saved = read_file(run.target);
    if (c.held) {
      // The connection is closed although the detached viewer lives on: it holds
      // none of the downloader's sockets.
      EXPECT_TRUE(server_.wait_client_gone("/held.gif", 10000));
      EXPECT_TRUE(saved == gif.substr(0, half));
    } else {
      EXPECT_GT(saved.size(), 0u);
      EXPECT_LT(saved.size(), gif.size()) << "the transfer went on to the end";
      EXPECT_TRUE(gif.compare(0, saved.size(), saved) == 0) << "saved bytes are not a prefix";
    }
    EXPECT_EQ(read_file(run.dir + "/stderr"), "");
    usleep(300000);
    EXPECT_TRUE(run.window_visible());
    EXPECT_EQ(run.viewer_pids().size(), 1u);
  }
}

TEST_F(GetE2E, FailedTransfersExitOneAndShowNothing) {
  server_.serve("/broken.gif", {500, "<html>server error page</html>"});
  for (int hop = 1; hop <= 11; ++hop)
    server_.serve("/loop" + std::to_string(hop) + ".gif",
                  {302, "", {{"Location", "/loop" + std::to_string(hop + 1) + ".gif"}}});
  TestReply silent{200, read_file(fixture("pic.gif"))};
  silent.hold_after = 0;
  server_.serve("/silent.gif", silent);
  // A port nobody listens on: taken from a server that is gone.
  std::string unreachable;
  {
    TestHttpServer gone;
    unreachable = gone.url("/x.gif");
  }

  struct Case {
    const char* what;
    std::string url;
    std::string says;  // part of the message
    std::vector<std::string> options = {};
    const char* old_content = nullptr;
  };
  const std::vector<Case> cases = {
      {"404", server_.url("/missing.gif"), "404"},
      {"500 with a body", server_.url("/broken.gif"), "500"},
      {"more than ten redirects", server_.url("/loop1.gif"), "redirect"},
      {"nobody listening", unreachable, "connect"},
      {"stalled before the body",
       server_.url("/silent.gif"),
       "nothing arrived for 1 seconds",
       {"--timeout", "1"}},
      {"404 leaves an old file alone even with --force",
       server_.url("/missing.gif"),
       "404",
       {"--force"},
       "old content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ViewerRun run("failed.gif");
    if (c.old_content) write_file(run.target, c.old_content);
    std::vector<std::string> args = {"--viewer", viewer_path()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(c.url);
    args.push_back(run.target);
    EXPECT_EQ(run_get(run, args), 1);
    const std::string err = read_file(run.dir + "/stderr");
    EXPECT_EQ(err.rfind("tarvel-get: " + c.url + ": ", 0), 0u) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(err.find("server error page"), std::string::npos) << "an error body leaked";
    // No viewer was ever started: no window, no file made.
    if (c.old_content)
      EXPECT_EQ(read_file(run.target), c.old_content);
    else
      EXPECT_FALSE(exists(run.target));
    EXPECT_TRUE(run.viewer_pids().empty());
    EXPECT_FALSE(run.window_visible());
  }
  EXPECT_EQ(server_.requests("/loop11.gif"), 1);
  EXPECT_EQ(server_.requests("/loop12.gif"), 0);
}

TEST_F(GetE2E, StallMidwayTimesOutAndKeepsWhatArrived) {
  const std::string gif = read_file(fixture("pic.gif"));
  TestReply stalling{200, gif};
  stalling.hold_after = gif.size() / 3;
  server_.serve("/stalling.gif", stalling);
  ViewerRun run("stalled.gif");
  EXPECT_EQ(run_get(run, {"--viewer", viewer_path(), "--timeout", "1", server_.url("/stalling.gif"),
                          run.target}),
            1);
  EXPECT_NE(read_file(run.dir + "/stderr").find("nothing arrived for 1 seconds"),
            std::string::npos);
  EXPECT_TRUE(read_file(run.target) == gif.substr(0, gif.size() / 3));
  EXPECT_TRUE(server_.wait_client_gone("/stalling.gif", 10000));
  // The viewer saw end of input and detached with what it had.
  EXPECT_TRUE(run.find_window());
  EXPECT_EQ(run.viewer_pids().size(), 1u);
}

TEST_F(GetE2E, UnwritableTargetTheTransferFinishesAndExitsOne) {
  server_.serve("/pic.gif", {200, read_file(fixture("pic.gif")), {}, true, 2000, 2});
  ViewerRun run("x.gif");
  run.target = run.dir + "/missing-dir/x.gif";
  EXPECT_EQ(run_get(run, {"--viewer", viewer_path(), server_.url("/pic.gif"), run.target}), 1);
  // The viewer's warning, then ours: the viewer exits 0 all the same.
  EXPECT_EQ(read_file(run.dir + "/stderr"), "\n** WARNING **: fail to open for writing " +
                                                run.target + "\n\ntarvel-get: " + run.target +
                                                ": not saved: No such file or directory\n");
  EXPECT_EQ(server_.requests("/pic.gif"), 1);
  EXPECT_FALSE(server_.wait_client_gone("/pic.gif", 0)) << "the transfer was cut short";
  // The picture is still shown.
  EXPECT_TRUE(run.find_window());
}

TEST_F(GetE2E, ViewerGoneEarlyStopsTheTransfer) {
  // More than a pipe holds, so that the viewer's leaving is seen while sending.
  TestReply big{200, std::string(1 << 20, 'x'), {}, true, 4096, 2};
  server_.serve("/big.gif", big);
  ViewerRun run("big.gif");
  EXPECT_EQ(run_get(run, {"--viewer", "/bin/false", server_.url("/big.gif"), run.target}), 1);
  const std::string err = read_file(run.dir + "/stderr");
  EXPECT_NE(err.find("the viewer went away (exit status 1)"), std::string::npos) << err;
  EXPECT_TRUE(server_.wait_client_gone("/big.gif", 10000));
}

TEST_F(GetE2E, ProgressOnATerminal) {
  const std::string jpg = read_file(fixture("pic.jpg"));
  server_.serve("/progress.jpg", {200, jpg, {}, true, 2000, 20});
  ViewerRun run("progress.jpg");
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  run.parent = spawn_get({"--viewer", viewer_path(), server_.url("/progress.jpg"), run.target},
                         run.dir, "", slave);
  close(slave);
  // The detached viewer keeps the terminal open: read what there is, without waiting
  // for its end.
  fcntl(master, F_SETFL, O_NONBLOCK);
  std::string shown;
  auto drain = [&] {
    char buffer[4096];
    ssize_t n;
    while ((n = read(master, buffer, sizeof buffer)) > 0) shown.append(buffer, size_t(n));
  };
  int status = -1;
  for (int t = 0; t < 30000 && status < 0; t += 20) {
    drain();
    status = wait_exit(run.parent, 0);
    if (status < 0) usleep(20000);
  }
  drain();
  if (status >= 0) run.parent = -1;
  close(master);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(read_file(run.target) == jpg);
  const std::string total = " of " + std::to_string(jpg.size() / 1024) + ".";
  EXPECT_NE(shown.find(total), std::string::npos) << shown;
  EXPECT_NE(shown.find("(100%)"), std::string::npos) << shown;
  EXPECT_NE(shown.find("/s"), std::string::npos) << shown;
}

TEST_F(GetE2E, RefusedBeforeAnythingIsDownloaded) {
  server_.serve("/pic.gif", {200, read_file(fixture("pic.gif"))});
  struct Case {
    const char* what;
    std::vector<std::string> args;  // "T" stands for the target path, "U" for /pic.gif's URL
    std::string says;
  };
  const std::vector<Case> cases = {
      {"FILE not a viewer's", {"U", "T.bmp"}, "*.gif"},
      {"extension in mixed case", {"U", "T.Gif"}, "*.gif"},
      {"encoded slash in the name", {server_.url("/a%2Fb.gif")}, "holds a slash"},
      {"FILE exists", {"U", "T"}, "already exists"},
      {"no such viewer", {"--viewer", "/nonexistent/viewer", "U", "T"}, "no such program"},
      {"no URL", {}, "no URL"},
      {"rate not a number", {"--rate", "fast", "U", "T"}, "--rate"},
      {"unknown scheme", {"nosuch://host/x.gif", "T"}, "not a usable URL"},
      {"newline in the name from the URL",
       {server_.url("/nl%0aname.gif")},
       "file name holds the control character U+000A"},
      {"newline in FILE", {"U", "T\n.gif"}, "FILE holds the control character U+000A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ViewerRun run("refused.gif");
    if (c.what == std::string("FILE exists")) write_file(run.target, "old");
    std::vector<std::string> args = {"--viewer", viewer_path()};
    for (const std::string& a : c.args)
      args.push_back(a == "U"      ? server_.url("/pic.gif")
                     : a[0] == 'T' ? run.target + a.substr(1)
                                   : a);
    EXPECT_EQ(run_get(run, args, run.dir), 2);
    const std::string err = read_file(run.dir + "/stderr");
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    std::string listing;
    shell("cd '" + run.dir + "' && ls -A | grep -v -x -e stdout -e stderr", &listing);
    EXPECT_EQ(listing, c.what == std::string("FILE exists") ? "refused.gif\n" : "");
    if (c.what == std::string("FILE exists")) {
      EXPECT_EQ(read_file(run.target), "old");
    }
  }
  for (const char* path : {"/pic.gif", "/a%2Fb.gif", "/nl%0aname.gif"})
    EXPECT_EQ(server_.requests(path), 0) << path;
}

// A URL whose last segment names no picture file: the final response's headers name
// FILE, in the current folder whatever they say, before the viewer starts.
TEST_F(GetE2E, TheResponseNamesTheFileWhenTheUrlDoesNot) {
  const std::string gif = read_file(fixture("pic.gif")), jpg = read_file(fixture("pic.jpg"));
  ASSERT_EQ(shell("convert '" + fixture("pic.gif") + "' '" + fixtures_ + "/pic.png'"), 0);
  const std::string png = read_file(fixtures_ + "/pic.png");
  server_.serve("/img/12345", {200, png, {{"Content-Type", "image/png"}}});
  server_.serve("/download?id=7",
                {200, jpg, {{"Content-Disposition", "attachment; filename=\"cat photo.jpg\""}}});
  server_.serve("/dl/8", {200,
                          gif,
                          {{"Content-Type", "image/gif; charset=binary"},
                           {"Content-Disposition",
                            "inline; filename=\"plain.gif\"; filename*=UTF-8''caf%C3%A9.gif"}}});
  server_.serve("/dl/9", {200, gif, {{"Content-Disposition", "attachment; filename=../../x.gif"}}});
  server_.serve("/dl/10", {200, gif, {{"Content-Disposition", "filename=\"..\\\\y.gif\""}}});
  // The redirect's own headers name nothing: those of the response that brings the
  // body do.
  server_.serve("/go", {302,
                        "",
                        {{"Location", "/files/42"},
                         {"Content-Disposition", "attachment; filename=wrong.gif"}}});
  server_.serve("/files/42", {200, jpg, {{"Content-Type", "IMAGE/JPEG"}}});
  // No body: named when the transfer ends, and handed to the viewer all the same.
  static const std::string nothing;
  server_.serve("/empty", {200, nothing, {{"Content-Type", "image/gif"}}});

  const struct {
    const char* path;
    const char* name;
    const std::string& body;
  } cases[] = {
      {"/img/12345", "12345.png", png}, {"/download?id=7", "cat photo.jpg", jpg},
      {"/dl/8", "caf\u00e9.gif", gif},  {"/dl/9", "x.gif", gif},
      {"/dl/10", "y.gif", gif},         {"/go", "go.jpg", jpg},
      {"/empty", "empty.gif", nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ViewerRun run(c.name);
    // Two folders deep, so that a name climbing out would land where it can be seen.
    const std::string cwd = run.dir + "/a/b";
    ASSERT_EQ(shell("mkdir -p '" + cwd + "'"), 0);
    run.target = c.name;  // the viewer's title and command line hold the name as made
    EXPECT_EQ(run_get(run, {"--viewer", viewer_path(), server_.url(c.path)}, cwd), 0);
    EXPECT_EQ(read_file(run.dir + "/stderr"), "");
    EXPECT_TRUE(read_file(cwd + "/" + c.name) == c.body) << "not saved as " << c.name;
    std::string listing;
    shell("cd '" + run.dir + "' && find . -type f | grep -v -x -e ./stdout -e ./stderr -e ./events",
          &listing);
    EXPECT_EQ(listing, "./a/b/" + std::string(c.name) + "\n") << "written elsewhere too";
    EXPECT_TRUE(run.find_window()) << "no window";
    EXPECT_EQ(run.viewer_pids().size(), 1u);
  }
  EXPECT_EQ(server_.requests("/files/42"), 1);
}

// What the response names is refused as a FILE given would be, and more: exit 2,
// nothing written, no viewer started.
TEST_F(GetE2E, ANameTheResponseGivesCanBeRefused) {
  const std::string gif = read_file(fixture("pic.gif"));
  // A viewer that leaves a mark when it starts.
  const std::string viewer = fixtures_ + "/marking-viewer";
  const std::string mark = fixtures_ + "/viewer-started";
  std::ofstream(viewer) << "#!/bin/sh\ntouch '" << mark << "'\nexec '" << viewer_path()
                        << "' \"$@\"\n";
  ASSERT_EQ(chmod(viewer.c_str(), 0755), 0);
  const struct {
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* says;
  } cases[] = {
      {"/page", {{"Content-Type", "text/html"}}, "nor the response names a picture file"},
      {"/nothing", {}, "nor the response names a picture file"},
      {"/images/", {{"Content-Type", "image/gif"}}, "without a file name, and the response gives"},
      {"/report", {{"Content-Disposition", "attachment; filename=report.pdf"}}, "*.gif"},
      {"/escape",
       {{"Content-Disposition", "attachment; filename=\"a\x1b[2J.gif\""}},
       "file name holds the control character U+001B"},
      {"/newline",
       {{"Content-Disposition", "attachment; filename*=UTF-8''a%0Ab.gif"}},
       "file name holds the control character U+000A"},
      {"/climbing-to-nothing", {{"Content-Disposition", "attachment; filename=\"x/..\""}}, "'..'"},
      {"/dash", {{"Content-Disposition", "attachment; filename=-rf.gif"}}, "starts with '-'"},
      {"/hidden", {{"Content-Disposition", "attachment; filename=.x.gif"}}, "starts with '.'"},
      {"/exists", {{"Content-Type", "image/gif"}}, "exists.gif already exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    server_.serve(c.path, {200, gif, c.headers});
    ViewerRun run("refused.gif");
    const bool existing = std::string(c.path) == "/exists";
    if (existing) write_file(run.dir + "/exists.gif", "old");
    std::remove(mark.c_str());
    EXPECT_EQ(run_get(run, {"--viewer", viewer, server_.url(c.path)}, run.dir), 2);
    const std::string err = read_file(run.dir + "/stderr");
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << "a control character was printed";
    std::string listing;
    shell("cd '" + run.dir + "' && ls -A | grep -v -x -e stdout -e stderr", &listing);
    EXPECT_EQ(listing, existing ? "exists.gif\n" : "");
    if (existing) {
      EXPECT_EQ(read_file(run.dir + "/exists.gif"), "old");
    }
    EXPECT_FALSE(exists(mark)) << "the viewer was started";
    EXPECT_EQ(server_.requests(c.path), 1);
  }
}

}  // namespace

/*
 * Runs a loopback HTTP server for tests. The constructor binds an ephemeral port and starts an
 * acceptor thread, which spawns one handler thread per connection. Each handler reads the request
 * head, counts the path, looks up the reply registered with serve, and sends status, headers and
 * body at that reply's pace. The three path maps are shared under mutex_, and changed_ wakes
 * wait_client_gone whenever a handler records a reply the client did not fully get. One byte
 * written to stop_pipe_ by the destructor wakes every poll, so all threads return before the
 * sockets are closed.
 */
#include "get_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>

namespace {

// Only a few codes get their usual phrase; any other status still gets some reason text, so a test
// can answer with any number.
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Whatever";
  }
}

}  // namespace

TestHttpServer::TestHttpServer() {
  // Every poll also watches this pipe's read end. Nothing ever reads from it, so the single stop
  // byte keeps it readable for every thread and every later poll.
  if (pipe(stop_pipe_) != 0) throw std::runtime_error("pipe");
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one it chose.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  port_ = ntohs(address.sin_port);
  // Started last, so the thread only runs once every field is set.
  acceptor_ = std::thread([this] { accept_loop(); });
}

TestHttpServer::~TestHttpServer() {
  (void)!write(stop_pipe_[1], "x", 1);
  acceptor_.join();
  // Handlers are joined only after the acceptor, because the acceptor is the only thread that
  // appends to handlers_.
  for (auto& t : handlers_) t.join();
  close(listen_fd_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
}

void TestHttpServer::serve(const std::string& path, TestReply reply) {
  std::lock_guard lock(mutex_);
  replies_[path] = std::move(reply);
}

std::string TestHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int TestHttpServer::requests(const std::string& path) {
  std::lock_guard lock(mutex_);
  return requests_[path];
}

// The gone_ counts are never reset, so a client that left before this call returns true at once.
bool TestHttpServer::wait_client_gone(const std::string& path, int timeout_ms) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return gone_[path] > 0; });
}

void TestHttpServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // With timeout -1 this waits for a connection or the stop byte; a failed poll, such as one
    // interrupted by a signal, simply retries.
    if (poll(fds, 2, -1) < 0) continue;
    // Stop wins even when a connection is pending at the same time.
    if (fds[1].revents) return;
    int socket = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) continue;
    handlers_.emplace_back([this, socket] {
      handle(socket);
      close(socket);
    });
  }
}

// Polls the stop pipe alone. poll returns 0 only when the timeout expires, so a stop byte ends the
// pause early and gives false.
bool TestHttpServer::pause(int ms) {
  pollfd stop = {stop_pipe_[0], POLLIN, 0};
  return poll(&stop, 1, ms) == 0;
}

bool TestHttpServer::send_all(int socket, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL makes a vanished client fail the send instead of raising SIGPIPE; the caller
    // treats false as the client gone.
    ssize_t n = send(socket, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

void TestHttpServer::handle(int socket) {
  // The request head; its body, if any, is of no interest.
  std::string head;
  char buffer[4096];
  // Reads until the blank line that ends the head. It gives up after 10 s of silence, on stop, or
  // when the client closes.
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd fds[2] = {{socket, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, 10000) <= 0 || fds[1].revents) return;
    ssize_t n = recv(socket, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    head.append(buffer, size_t(n));
  }
  std::istringstream line(head.substr(0, head.find("\r\n")));
  std::string method, path;
  // Only the path from the first line matters. A line with no path leaves it empty, and it is
  // counted and answered like any other path.
  line >> method >> path;

  TestReply reply;
  {
    std::lock_guard lock(mutex_);
    ++requests_[path];
    auto it = replies_.find(path);
    if (it != replies_.end())
      reply = it->second;
    else
      reply = TestReply{404, "no such thing here\n"};
  }

  std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                         "\r\nConnection: close\r\n";
  // Without Content-Length the body ends only when the socket closes, which happens after handle
  // returns.
  if (reply.content_length)
    response += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  for (auto& [name, value] : reply.headers) response += name + ": " + value + "\r\n";
  response += "\r\n";
  bool complete = send_all(socket, response.data(), response.size());

  // With the default npos the whole body is sent. For example, a 1000-byte body with hold_after
  // 300 and chunk 128 sends 128, 128 and 44 bytes, then holds.
  const size_t limit = std::min(reply.hold_after, reply.body.size());
  const size_t chunk = reply.chunk ? reply.chunk : reply.body.size();
  for (size_t sent = 0; complete && sent < limit;) {
    const size_t n = std::min(chunk, limit - sent);
    complete = send_all(socket, reply.body.data() + sent, n);
    sent += n;
    if (complete && reply.pause_ms > 0) complete = pause(reply.pause_ms);
  }
  // The only reads here are discards; they end when recv reports the client closed or failed.
  if (complete && limit < reply.body.size()) {
    // Holding: only the client's leaving (or the server's end) ends this.
    for (;;) {
      pollfd fds[2] = {{socket, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      if (recv(socket, buffer, sizeof buffer, 0) <= 0) break;
    }
    complete = false;
  }
  // A send failure, a stop during a pause, or a client leaving while held all count as the client
  // gone.
  if (!complete) {
    std::lock_guard lock(mutex_);
    ++gone_[path];
    changed_.notify_all();
  }
}

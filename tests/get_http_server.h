// A small HTTP/1.1 server on 127.0.0.1 and an ephemeral port, run by the test
// itself in threads: it serves given bodies at a chosen pace, can stop sending
// halfway and wait for the client to go, and answers any status on purpose.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct TestReply {
  int status = 200;
  std::string body = {};
  std::vector<std::pair<std::string, std::string>> headers = {};  // extra ones, e.g. Location
  bool content_length = true;  // else the body ends when the connection closes
  size_t chunk = 0;            // bytes per send; 0: all at once
  int pause_ms = 0;            // after each chunk
  // Stop after this many body bytes and keep the connection open until the client
  // closes it (or the server ends).
  size_t hold_after = std::string::npos;
};

class TestHttpServer {
 public:
  TestHttpServer();  // listening once constructed
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  // Unknown paths get 404.
  void serve(const std::string& path, TestReply reply);
  std::string url(const std::string& path) const;
  int port() const { return port_; }

  // How many requests for path arrived.
  int requests(const std::string& path);
  // Waits until a client of path closed its connection before the whole reply was
  // sent. False after timeout_ms.
  bool wait_client_gone(const std::string& path, int timeout_ms);

 private:
  void accept_loop();
  void handle(int socket);
  bool send_all(int socket, const char* data, size_t size);
  bool pause(int ms);  // false when the server is ending

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> handlers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, TestReply> replies_;
  std::map<std::string, int> requests_;
  std::map<std::string, int> gone_;
};

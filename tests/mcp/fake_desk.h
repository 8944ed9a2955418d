/*
 * Runs one background thread that takes connections one after another, reads a whole HTTP request
 * from each, stores it, answers and closes. The socket is listening before the constructor
 * returns, so port() can be used at once. The request list is the state shared between that thread
 * and the test, and both sides reach it under the mutex.
 */
#pragma once
// A stand-in desk server for the registry and bridge tests: it listens on a free port of 127.0.0.1,
// answers /api/ping with a given answer and /mcp through a handler, and records every request it
// received so a test can check what the bridge sent.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"

namespace montra::test {

struct FakeRequest {
  std::string method, target, head, body;
};

struct FakeAnswer {
  int status = 200;
  std::string body;
};

// The handler runs on the server thread, so whatever it shares with the test needs its own
// protection. While it runs, no other connection is served.
class FakeDesk {
 public:
  using McpHandler = std::function<FakeAnswer(const std::string& body)>;

  explicit FakeDesk(Json ping, McpHandler mcp = nullptr) : ping_(std::move(ping)), mcp_(std::move(mcp)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname then reads the choice back into addr.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("fake desk cannot listen");
    port_ = ntohs(addr.sin_port);
    // Started in the body, when all members exist: thread_ is declared before the mutex and the
    // list that serve() uses.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeDesk() {
    // Set before the socket is shut down, so that serve() takes the failing accept as the end and
    // not as an error to retry.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

  int port() const { return port_; }
  std::vector<FakeRequest> requests() {
    std::lock_guard l(m_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      handle(c);
      ::close(c);
    }
  }

  void handle(int c) {
    std::string data;
    char buf[8192];
    size_t end;
    // TCP may split the head anywhere, so reading goes on until the blank line; bytes after it
    // already belong to the body.
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
    }
    FakeRequest r;
    r.head = data.substr(0, end);
    std::string body = data.substr(end + 4);
    size_t length = 0;
    for (const char* key : {"\r\nContent-Length: ", "\r\ncontent-length: "})
      if (auto p = r.head.find(key); p != std::string::npos)
        length = std::stoul(r.head.substr(p + std::strlen(key)));
    while (body.size() < length) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      body.append(buf, static_cast<size_t>(n));
    }
    r.body = body;
    r.method = r.head.substr(0, r.head.find(' '));
    // For "POST /mcp HTTP/1.1" t is 5 and the next space is at 9, which gives "/mcp".
    auto t = r.head.find(' ') + 1;
    r.target = r.head.substr(t, r.head.find(' ', t) - t);
    {
      // Stored before the answer is sent, so a client that has its answer can rely on finding the
      // request in the list.
      std::lock_guard l(m_);
      requests_.push_back(r);
    }
    FakeAnswer a{404, "{}"};
    if (r.target == "/api/ping") a = {200, dump_compact(ping_)};
    if (r.target == "/mcp" && mcp_) a = mcp_(r.body);
    std::string out =
        "HTTP/1.1 " + std::to_string(a.status) +
        " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(a.body.size()) +
        "\r\nConnection: close\r\n\r\n" + a.body;
    ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
  }

  Json ping_;
  McpHandler mcp_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<FakeRequest> requests_;
};

}  // namespace montra::test

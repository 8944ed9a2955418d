#pragma once
// The desk's HTTP/1.1 server: listens on 127.0.0.1 only and serves each connection on its own detached
// thread, so a slow client never holds up another and open connections never keep the process alive.
// Connections are persistent. It writes no access log. When the serving function throws, the client
// gets no answer, its connection is closed, the error goes to the error output and the server goes on.
//
// A connection that sends nothing, or sends its request head too slowly, is closed after a while, and
// the number of open connections is capped: at the cap the connection that has waited longest for its
// next request is dropped to make room, so clients that hold sockets open cannot lock the page out.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace montra {

class Request;

struct HttpLimits {
  // Between two requests on a kept-alive connection.
  std::chrono::milliseconds idle_timeout{60'000};
  // From the first byte of a request to the end of its head.
  std::chrono::milliseconds header_timeout{15'000};
  // The longest pause while a request body arrives.
  std::chrono::milliseconds body_timeout{30'000};
  // The whole body: this long, plus a second for every 64 KiB it announces.
  std::chrono::milliseconds body_time{60'000};
  // The longest a client may leave an answer untaken before its connection is closed; a connection
  // stuck this way for a while may also be dropped to make room when the server is full.
  std::chrono::milliseconds write_timeout{60'000};
  // How long a write must have waited before its connection may be dropped to make room.
  std::chrono::milliseconds stuck_write{5'000};
  // Open connections at most; 0 takes a share of the process's descriptor limit.
  size_t max_connections = 0;
};

class HttpServer {
 public:
  // Called on the connection's thread for every request; it answers through the Request.
  using ServeFn = std::function<void(Request&)>;

  explicit HttpServer(ServeFn serve, HttpLimits limits = {});
  // Stops the server (see stop()).
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds 127.0.0.1:{port} and listens; port 0 takes any free port. False (with the reason in
  // `error` when given) when the port cannot be bound, so the caller can try the next one. Call
  // before serve(), from one thread.
  bool bind(int port, std::string* error = nullptr);
  // The bound port; 0 before a successful bind().
  int port() const;

  // Accepts connections until stop(). Runs on the caller's thread. When the process runs out of
  // descriptors it drops the longest-waiting connection and backs off instead of spinning.
  void serve();

  // Ends the accept loop, shuts down every open connection and waits until their threads are done
  // with the server. Any thread; idempotent.
  void stop();

  // Open connections now. Any thread.
  size_t connections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace montra

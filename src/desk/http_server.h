#pragma once
// The desk's HTTP/1.1 server: listens on 127.0.0.1 only and serves each connection on its own detached
// thread, so a slow client never holds up another and open connections never keep the process alive.
// Connections are persistent. It writes no access log. When the serving function throws, the client
// gets no answer, its connection is closed, the error goes to the error output and the server goes on.

#include <functional>
#include <memory>
#include <string>

namespace montra {

class Request;

class HttpServer {
 public:
  // Called on the connection's thread for every request; it answers through the Request.
  using ServeFn = std::function<void(Request&)>;

  explicit HttpServer(ServeFn serve);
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

  // Accepts connections until stop(). Runs on the caller's thread.
  void serve();

  // Ends the accept loop, shuts down every open connection and waits until their threads are done
  // with the server. Any thread; idempotent.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace montra

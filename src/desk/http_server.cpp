#include "desk/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "desk/http_conn.h"
#include "desk/request.h"

namespace montra {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// A body left unread by its route is skipped up to this size so the connection can go on; a larger
// one is cheaper to refuse by closing.
constexpr uint64_t DRAIN_LIMIT = 4 << 20;

std::string endpoint_text(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// The error report of a failed request goes to the error output in one piece, so that reports of
// concurrent connections do not interleave.
void report(const std::string& text) {
  std::string block =
      "----------------------------------------\n" + text + "\n----------------------------------------\n";
  std::fwrite(block.data(), 1, block.size(), stderr);
  std::fflush(stderr);
}

bool is_parse_error(const beast::error_code& ec) {
  static const auto& category = http::make_error_code(http::error::bad_target).category();
  return ec.category() == category && ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Answers a request that could not even be parsed; the connection closes after it.
void refuse_unparsable(HttpConnection& conn, const beast::error_code& ec) {
  int status = 400;
  std::string reason = "Bad Request";
  if (ec == http::error::header_limit) {
    status = 431, reason = "Request Header Fields Too Large";
  } else if (ec == http::error::body_limit) {
    status = 413, reason = "Payload Too Large";
  }
  std::string body = R"({"error":"bad request"})";
  std::string text =
      "HTTP/1.1 " + std::to_string(status) + " " + reason +
      "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  beast::error_code wec;
  asio::write(conn.stream, asio::buffer(text), wec);
}

// Consumes what the route left of the body, so the next request starts at its first byte.
bool drain_body(HttpConnection& conn, Request& req) {
  auto& p = *conn.parser;
  if (p.is_done()) return true;
  // A client that waits for "100 Continue" and got a final answer instead may never send the body.
  if (!conn.continue_sent && beast::iequals(p.get()[http::field::expect], "100-continue")) return false;
  auto left = p.content_length_remaining();
  if (!left || *left > DRAIN_LIMIT) return false;
  try {
    req.discard_body();
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace

struct HttpServer::Impl {
  explicit Impl(ServeFn fn) : serve_fn(std::move(fn)) {}

  ServeFn serve_fn;
  int listen_fd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};

  std::mutex mutex;
  std::condition_variable changed;
  std::set<int> live;  // sockets of open connections, so stop() can end them
  bool serving = false;

  void run_connection(int fd, const std::string& peer);
};

void HttpServer::Impl::run_connection(int fd, const std::string& peer) {
  {
    HttpConnection conn(fd);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0)
      conn.local_port = ntohs(local.sin_port);

    while (true) {
      conn.start_request();
      beast::error_code ec;
      http::read_header(conn.stream, conn.buffer, *conn.parser, ec);
      if (ec) {
        if (is_parse_error(ec)) refuse_unparsable(conn, ec);
        break;  // otherwise the client closed the connection or it broke
      }
      Request req(conn);
      try {
        serve_fn(req);
      } catch (const std::exception& e) {
        report("Exception while serving " + std::string(req.method()) + " " + std::string(req.target()) +
               " from " + peer + "\n" + e.what());
        break;
      } catch (...) {
        report("Exception while serving " + std::string(req.method()) + " " + std::string(req.target()) +
               " from " + peer + "\n(not a standard exception)");
        break;
      }
      if (!conn.answered) {
        report("No answer to " + std::string(req.method()) + " " + std::string(req.target()) + " from " +
               peer);
        break;
      }
      if (conn.broken || !drain_body(conn, req) || !conn.parser->get().keep_alive()) break;
    }

    // Leave the registry before the descriptor is closed, so stop() never shuts down a reused number.
    std::lock_guard lock(mutex);
    live.erase(fd);
    conn.stream.close();
  }
  changed.notify_all();
}

HttpServer::HttpServer(ServeFn serve) : impl_(std::make_shared<Impl>(std::move(serve))) {}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::bind(int port, std::string* error) {
  auto fail = [&](int fd, const char* what) {
    int err = errno;
    if (error) *error = std::string(what) + ": " + std::strerror(err);
    if (fd >= 0) ::close(fd);
    return false;
  };
  if (impl_->listen_fd >= 0) {
    ::close(impl_->listen_fd);
    impl_->listen_fd = -1;
    impl_->port = 0;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(-1, "socket");
  // A restarted server must get its port back while connections of its predecessor linger.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(fd, "bind");
  if (::listen(fd, SOMAXCONN) != 0) return fail(fd, "listen");
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(fd, "getsockname");
  impl_->listen_fd = fd;
  impl_->port = ntohs(addr.sin_port);
  return true;
}

int HttpServer::port() const { return impl_->port; }

void HttpServer::serve() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopping || s.listen_fd < 0) return;
    s.serving = true;
  }
  while (!s.stopping) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(s.listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (s.stopping || err == EINVAL || err == EBADF) break;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory: give the open connections a moment to end instead of spinning.
        report(std::string("accept: ") + std::strerror(err));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
      std::lock_guard lock(s.mutex);
      if (s.stopping) {
        ::close(fd);
        break;
      }
      s.live.insert(fd);
    }
    try {
      std::thread([impl = impl_, fd, who = endpoint_text(peer)] { impl->run_connection(fd, who); }).detach();
    } catch (const std::system_error& e) {
      {
        std::lock_guard lock(s.mutex);
        s.live.erase(fd);
        ::close(fd);
      }
      report(std::string("Could not start a connection thread: ") + e.what());
    }
  }
  {
    std::lock_guard lock(s.mutex);
    s.serving = false;
  }
  s.changed.notify_all();
}

void HttpServer::stop() {
  Impl& s = *impl_;
  s.stopping = true;
  std::unique_lock lock(s.mutex);
  if (s.listen_fd >= 0) ::shutdown(s.listen_fd, SHUT_RDWR);  // wakes a blocked accept
  for (int fd : s.live) ::shutdown(fd, SHUT_RDWR);
  s.changed.wait(lock, [&] { return s.live.empty() && !s.serving; });
  if (s.listen_fd >= 0) {
    ::close(s.listen_fd);
    s.listen_fd = -1;
  }
}

}  // namespace montra

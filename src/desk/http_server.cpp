#include "desk/http_server.h"

#include <arpa/inet.h>
#include <malloc.h>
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
#include <map>
#include <sys/resource.h>
#include <thread>

#include "core/log.h"
#include "desk/http_conn.h"
#include "desk/peer.h"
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
  std::string block = "----------------------------------------\n" + terminal_safe(text) +
                      "\n----------------------------------------\n";
  std::fwrite(block.data(), 1, block.size(), stderr);
  std::fflush(stderr);
}

// A share of the descriptor limit for connections; the rest stays for the files being sent, the
// previews' ffmpeg pipes and the project's own files.
size_t default_max_connections() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 4096;
  const auto n = static_cast<size_t>(rl.rlim_cur);
  return std::clamp<size_t>(n > 256 ? (n - 256) / 2 : 16, 16, 10000);
}

// Refuses a connection the server has no room for with a short answer, without waiting for it.
void refuse_full(int fd) {
  static const std::string body = R"({"error":"server busy"})";
  static const std::string text = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json; charset=utf-8\r\n"
                                  "Content-Length: " + std::to_string(body.size()) +
                                  "\r\nConnection: close\r\n\r\n" + body;
  [[maybe_unused]] auto n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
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
  Impl(ServeFn fn, HttpLimits l) : serve_fn(std::move(fn)), limits(l) {
    if (limits.max_connections == 0) limits.max_connections = default_max_connections();
  }

  ServeFn serve_fn;
  HttpLimits limits;
  int listen_fd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};

  // An open connection: its place in accept order and, once its thread runs, its state.
  struct Live {
    uint64_t seq = 0;
    HttpConnection* conn = nullptr;
    bool dropped = false;  // shut down to make room; its thread has not closed it yet
  };

  std::mutex mutex;
  std::condition_variable changed;
  std::map<int, Live> live;  // by socket; guarded by `mutex`, so stop() can end them
  uint64_t accepted = 0;
  size_t dropped = 0;  // entries of `live` with `dropped` set
  bool serving = false;

  void run_connection(int fd, const std::string& peer);
  // Shuts down the connection that has waited longest for a request, or else the one whose client has
  // left its answer untaken longest; false when every open one is busy serving. Call with `mutex` held.
  bool drop_oldest_waiting();
  // Reads the next request head under the idle and head time limits; false when the connection ends.
  bool read_request_head(HttpConnection& conn);
};

bool HttpServer::Impl::drop_oldest_waiting() {
  Live* oldest = nullptr;
  int oldest_fd = -1;
  // Next in line: the connection whose client has left an answer untaken longest, past a grace time.
  Live* stuck = nullptr;
  int stuck_fd = -1;
  FdStream::Clock::rep stuck_since = 0;
  const auto stuck_before = (FdStream::Clock::now() - limits.stuck_write).time_since_epoch().count();
  for (auto& [fd, l] : live) {
    // Already on its way out: shutting it down again would make no room.
    if (l.dropped) continue;
    // A connection whose thread has not started yet has not read anything: it counts as waiting.
    bool waiting = !l.conn || l.conn->waiting.load(std::memory_order_relaxed);
    if (waiting && (!oldest || l.seq < oldest->seq)) {
      oldest = &l;
      oldest_fd = fd;
    }
    if (!waiting) {
      const auto since = l.conn->stream.write_blocked_since.load(std::memory_order_relaxed);
      if (since != 0 && since < stuck_before && (!stuck || since < stuck_since)) {
        stuck = &l;
        stuck_fd = fd;
        stuck_since = since;
      }
    }
  }
  if (!oldest) {
    oldest = stuck;
    oldest_fd = stuck_fd;
  }
  if (!oldest) return false;
  oldest->dropped = true;
  ++dropped;
  ::shutdown(oldest_fd, SHUT_RDWR);  // its thread wakes, sees the end and closes it
  return true;
}

bool HttpServer::Impl::read_request_head(HttpConnection& conn) {
  auto& stream = conn.stream;
  stream.read_timeout = {};
  stream.deadline.reset();
  // Nothing of the next request yet: wait for its first byte at most the idle time.
  if (conn.buffer.size() == 0 && !stream.wait_readable(limits.idle_timeout)) return false;
  stream.deadline = FdStream::Clock::now() + limits.header_timeout;
  beast::error_code ec;
  http::read_header(conn.stream, conn.buffer, *conn.parser, ec);
  stream.deadline.reset();
  stream.read_timeout = limits.body_timeout;
  if (ec) {
    if (is_parse_error(ec)) refuse_unparsable(conn, ec);
    return false;  // otherwise the client closed the connection, it broke or it was too slow
  }
  return true;
}

void HttpServer::Impl::run_connection(int fd, const std::string& peer) {
  {
    HttpConnection conn(fd);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0)
      conn.local_port = ntohs(local.sin_port);
    conn.peer_uid = loopback_peer_uid(fd);
    conn.body_time = limits.body_time;
    conn.stream.write_timeout = limits.write_timeout;
    {
      std::lock_guard lock(mutex);
      if (auto it = live.find(fd); it != live.end()) it->second.conn = &conn;
    }

    while (true) {
      conn.start_request();
      conn.waiting.store(true, std::memory_order_relaxed);
      if (conn.large) {
        conn.large = false;
        ::malloc_trim(0);
      }
      if (!read_request_head(conn)) break;
      conn.waiting.store(false, std::memory_order_relaxed);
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
    if (conn.large) ::malloc_trim(0);

    // Leave the registry before the descriptor is closed, so stop() never shuts down a reused number.
    std::lock_guard lock(mutex);
    if (auto it = live.find(fd); it != live.end()) {
      if (it->second.dropped) --dropped;
      live.erase(it);
    }
    conn.stream.close();
  }
  changed.notify_all();
}

HttpServer::HttpServer(ServeFn serve, HttpLimits limits)
    : impl_(std::make_shared<Impl>(std::move(serve), limits)) {}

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
  auto backoff = std::chrono::milliseconds(0);
  while (!s.stopping) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(s.listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (s.stopping || err == EINVAL || err == EBADF) break;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory: make room by dropping the longest-waiting connection, and wait
        // a little longer each time instead of spinning on a queue that cannot be served. Said once
        // per shortage, not once per attempt.
        if (backoff.count() == 0) report(std::string("accept: ") + std::strerror(err) + "; dropping idle connections");
        {
          std::lock_guard lock(s.mutex);
          s.drop_oldest_waiting();
        }
        backoff = std::clamp(backoff * 2, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(backoff);
      }
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
      std::lock_guard lock(s.mutex);
      if (s.stopping) {
        ::close(fd);
        break;
      }
      if (s.live.size() - s.dropped >= s.limits.max_connections && !s.drop_oldest_waiting()) {
        refuse_full(fd);
        continue;
      }
      s.live[fd] = Impl::Live{++s.accepted, nullptr};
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
  for (const auto& [fd, l] : s.live) ::shutdown(fd, SHUT_RDWR);
  s.changed.wait(lock, [&] { return s.live.empty() && !s.serving; });
  if (s.listen_fd >= 0) {
    ::close(s.listen_fd);
    s.listen_fd = -1;
  }
}

size_t HttpServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->live.size();
}

}  // namespace montra

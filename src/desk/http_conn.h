#pragma once
// The socket side of one desk connection, shared by the server's connection loop and `Request`.
// Private to the HTTP frame: routes see only `Request`.

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/system_error.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>

namespace montra {

// The largest body any request may carry; a larger announced length is answered 413 before anything
// is read. Routes then take less (the handler sets each route's own cap before it runs).
inline constexpr uint64_t BODY_LIMIT = uint64_t{64} << 20;
// An answer or a body above this size leaves the heap with pages the allocator keeps for itself; they
// are handed back once the request is done, so that one big request does not hold memory for good.
inline constexpr size_t TRIM_AFTER = size_t{8} << 20;
// The slowest average rate a request body may arrive at, past the connection's body time.
inline constexpr uint64_t BODY_MIN_RATE = 64 * 1024;
// Browsers send a few KiB at most; cookies of other local programs may add some.
inline constexpr uint32_t HEADER_LIMIT = 64 * 1024;

// A blocking stream over a connected socket, as Beast's synchronous reads and Asio's write want it.
// Each connection has its own thread, so there is nothing to multiplex: plain readv/sendmsg keep the
// socket out of any event loop. Writes use MSG_NOSIGNAL, so a client that went away gives EPIPE
// instead of killing the process.
class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;
  ~FdStream() { close(); }

  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  using Clock = std::chrono::steady_clock;
  // Reads fail with `timed_out` once this moment has passed (none: no limit on the whole read)…
  std::optional<Clock::time_point> deadline;
  // …or when no byte arrives for this long (zero: no limit).
  std::chrono::milliseconds read_timeout{0};

  // Waits until the socket has something to read (data, end of stream or an error); false when the
  // time ran out or the wait failed.
  bool wait_readable(std::chrono::milliseconds limit) const {
    pollfd p{fd_, POLLIN, 0};
    while (true) {
      int r = ::poll(&p, 1, static_cast<int>(limit.count()));
      if (r > 0) return true;
      if (r == 0) return false;
      if (errno != EINTR) return false;
    }
  }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    std::array<iovec, 8> iov{};
    int n = fill(iov, buffers);
    ec = {};
    if (n == 0) return 0;
    if (deadline || read_timeout.count() > 0) {
      auto limit = read_timeout.count() > 0 ? read_timeout : std::chrono::milliseconds::max();
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
        limit = std::min(limit, std::max(left, std::chrono::milliseconds(0)));
      }
      limit = std::min(limit, std::chrono::milliseconds(INT32_MAX));
      if (!wait_readable(limit)) {
        ec = boost::asio::error::timed_out;
        return 0;
      }
    }
    while (true) {
      ssize_t r = ::readv(fd_, iov.data(), n);
      if (r > 0) return static_cast<size_t>(r);
      if (r == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Writes fail with `timed_out` when the client takes nothing for this long (zero: no limit).
  std::chrono::milliseconds write_timeout{0};
  // Since when a write has waited for the client to take more; 0 while none waits. Read by the
  // accepting thread, which may drop a connection stuck this way to make room for others.
  std::atomic<Clock::rep> write_blocked_since{0};

  template <class Buffers>
  size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    std::array<iovec, 8> iov{};
    int n = fill(iov, buffers);
    ec = {};
    if (n == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = static_cast<size_t>(n);
    while (true) {
      ssize_t r = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The client is not reading: wait for room, but not for ever.
        pollfd p{fd_, POLLOUT, 0};
        write_blocked_since.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        const int limit = write_timeout.count() > 0
                              ? static_cast<int>(std::min<int64_t>(write_timeout.count(), INT32_MAX))
                              : -1;
        int w;
        do {
          w = ::poll(&p, 1, limit);
        } while (w < 0 && errno == EINTR);
        write_blocked_since.store(0, std::memory_order_relaxed);
        if (w == 0) {
          ec = boost::asio::error::timed_out;
          return 0;
        }
        if (w < 0) {
          ec.assign(errno, boost::system::system_category());
          return 0;
        }
        continue;  // room, or an error the next send reports
      }
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  template <class Buffers>
  static int fill(std::array<iovec, 8>& iov, const Buffers& buffers) {
    int n = 0;
    auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end && n < 8; ++it) {
      auto size = boost::asio::buffer_size(*it);
      if (size == 0) continue;
      iov[static_cast<size_t>(n)].iov_base = const_cast<void*>(static_cast<const void*>((*it).data()));
      iov[static_cast<size_t>(n)].iov_len = size;
      ++n;
    }
    return n;
  }

  int fd_;
};

struct HttpConnection {
  explicit HttpConnection(int fd) : stream(fd) {}

  FdStream stream;
  boost::beast::flat_buffer buffer;
  // The request being served; the body is read on demand in pieces.
  std::optional<boost::beast::http::request_parser<boost::beast::http::buffer_body>> parser;
  int local_port = 0;
  // A request body must arrive within this time plus a second for every BODY_MIN_RATE bytes it
  // announces, however it is paced: a body trickled a byte at a time cannot hold the connection.
  std::chrono::milliseconds body_time{60'000};
  // The account that owns the client's socket, looked up once when the connection is accepted;
  // nothing when it could not be told.
  std::optional<uid_t> peer_uid;
  // Waiting for a request (idle between requests, or its head still arriving) rather than serving one:
  // such a connection is the first to be dropped when the server runs out of room. Written by the
  // connection's thread, read by the accepting one.
  std::atomic<bool> waiting{true};
  // This request or its answer was large: memory is handed back to the system after it.
  bool large = false;

  // Per request.
  uint64_t body_cap = BODY_LIMIT;  // the most this request's body may hold
  bool answered = false;
  bool continue_sent = false;  // "100 Continue" went out
  // The connection cannot carry another request: a read or write failed, or a file ended before its
  // announced length. Nothing more is written to it.
  bool broken = false;

  void start_request() {
    parser.emplace();
    parser->header_limit(HEADER_LIMIT);
    parser->body_limit(BODY_LIMIT);
    body_cap = BODY_LIMIT;
    answered = false;
    continue_sent = false;
  }
};

}  // namespace montra

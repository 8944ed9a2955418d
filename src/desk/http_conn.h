#pragma once
// The socket side of one desk connection, shared by the server's connection loop and `Request`.
// Private to the HTTP frame: routes see only `Request`.

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdint>
#include <optional>

namespace montra {

// Uploads arrive through the same body reader; anything larger is refused.
inline constexpr uint64_t BODY_LIMIT = uint64_t{2} << 30;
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

  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    std::array<iovec, 8> iov{};
    int n = fill(iov, buffers);
    ec = {};
    if (n == 0) return 0;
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
      ssize_t r = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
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

  // Per request.
  bool answered = false;
  bool continue_sent = false;  // "100 Continue" went out
  // The connection cannot carry another request: a read or write failed, or a file ended before its
  // announced length. Nothing more is written to it.
  bool broken = false;

  void start_request() {
    parser.emplace();
    parser->header_limit(HEADER_LIMIT);
    parser->body_limit(BODY_LIMIT);
    answered = false;
    continue_sent = false;
  }
};

}  // namespace montra

// Request heads and bodies as they arrive on a desk connection: Beast's request parser set up as the
// server sets it up (the bytes come through a socket pair into the server's own stream class), read
// like the connection loop reads them — the head, the body in pieces, then the next request on the same
// connection — and the head's target and headers handed to the frame's own readers.

#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <optional>

#include "desk/http_conn.h"
#include "desk/http_parse.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;

// The client's bytes on the reading end of a socket pair, read through the server's own stream class;
// the writing end is shut after them, so the reader meets the end of the stream as from a client that
// hung up. Inputs stay far below a socket buffer, so writing them never blocks.
struct Connection {
  explicit Connection(std::string_view bytes) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    stream.emplace(fds[0]);
    bytes = bytes.substr(0, 64 * 1024);
    while (!bytes.empty()) {
      ssize_t n = ::write(fds[1], bytes.data(), bytes.size());
      if (n <= 0) std::abort();
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fds[1]);
  }
  std::optional<montra::FdStream> stream;
};

std::optional<std::string_view> header(const http::request_parser<http::buffer_body>& p, http::field f) {
  auto it = p.get().find(f);
  if (it == p.get().end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace montra;
  Connection conn(fuzz::as_text(data, size));
  FdStream& stream = *conn.stream;
  beast::flat_buffer buffer;
  static std::vector<char> body(64 * 1024);

  // A connection carries requests until one cannot be read; a handful is enough to reach the states
  // between them.
  for (int request = 0; request < 8; ++request) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(HEADER_LIMIT);
    parser.body_limit(BODY_LIMIT);
    beast::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec) break;

    const auto& req = parser.get();
    std::string_view target(req.target().data(), req.target().size());
    route_path_get(target);
    route_path_raw(target);
    parse_query(split_target(target).query);
    parse_range(header(parser, http::field::range), 1 << 20);
    if (auto host = header(parser, http::field::host)) host_allowed(*host, 8765);
    if (auto origin = header(parser, http::field::origin)) origin_allowed(*origin, 8765);
    (void)req.method_string();
    (void)req.keep_alive();
    (void)parser.content_length();

    // The body in the pieces Request::read_body takes it in.
    while (!parser.is_done()) {
      parser.get().body().data = body.data();
      parser.get().body().size = body.size();
      http::read(stream, buffer, parser, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) break;
    }
    if (ec || !parser.get().keep_alive()) break;
  }
  return 0;
}

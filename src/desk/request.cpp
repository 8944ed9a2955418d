#include "desk/request.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <stdexcept>
#include <vector>

#include "core/fs.h"
#include "desk/http_conn.h"

namespace montra {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

std::string reason_of(int status) {
  auto s = http::int_to_status(static_cast<unsigned>(status));
  if (s == http::status::unknown) return "Unknown";
  return std::string(sv(http::obsolete_reason(s)));
}

// Closes the descriptor on every way out.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// Whether the file open at `fd` lies inside `folder`. The kernel names the file that was really
// opened, whatever links led to it and whatever has been swapped in since.
bool opened_within(int fd, const std::filesystem::path& folder) {
  std::error_code ec;
  const auto opened = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec || opened.empty()) return false;
  return path_within(opened, folder);
}

}  // namespace

Request::Request(HttpConnection& conn) : conn_(conn) {}

std::string_view Request::method() const { return sv(conn_.parser->get().method_string()); }

std::string_view Request::target() const { return sv(conn_.parser->get().target()); }

std::optional<std::string_view> Request::header(std::string_view name) const {
  const auto& h = conn_.parser->get();
  auto it = h.find(beast::string_view(name.data(), name.size()));
  if (it == h.end()) return std::nullopt;
  return sv(it->value());
}

Query Request::query() const { return parse_query(split_target(target()).query); }

std::string Request::query_value(std::string_view name) const {
  Query q = query();
  auto it = q.find(name);
  return it == q.end() ? std::string() : it->second;
}

int Request::local_port() const { return conn_.local_port; }

std::optional<uid_t> Request::peer_uid() const { return conn_.peer_uid; }

bool Request::answered() const { return conn_.answered; }

bool Request::from_desk_page() const {
  return same_origin_fetch(header("Origin"), header("Sec-Fetch-Site"), local_port());
}

bool Request::client_gone() const {
  if (conn_.broken) return true;
  pollfd p{conn_.stream.fd(), POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR | POLLRDHUP)) return true;
  if (p.revents & POLLIN) {
    char c;
    return ::recv(conn_.stream.fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }
  return false;
}

void Request::limit_body(uint64_t bytes) {
  conn_.parser->body_limit(bytes);
  conn_.body_cap = bytes;
}

uint64_t Request::announced_body() const {
  // A chunked body has no announced length; the body limit stops it while it is read.
  return conn_.parser->content_length().value_or(0);
}

void Request::read_body(const std::function<void(std::string_view)>& sink) {
  auto& p = *conn_.parser;
  if (p.is_done()) return;
  // A client that waits for "100 Continue" (curl does so for large uploads) sends nothing until it
  // gets one; after a final answer it must not get one any more.
  if (!conn_.continue_sent && !conn_.answered &&
      beast::iequals(p.get()[http::field::expect], "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    beast::error_code ec;
    asio::write(conn_.stream, asio::buffer(kContinue.data(), kContinue.size()), ec);
    conn_.continue_sent = true;
    if (ec) {
      conn_.broken = true;
      throw std::runtime_error("reading the request body: " + ec.message());
    }
  }
  std::vector<char> buf(64 * 1024);
  // The whole body has a time limit, besides the one on each pause. A chunked body announces nothing
  // and is held to the most it may carry.
  if (!conn_.stream.deadline) {
    const uint64_t size = p.content_length().value_or(conn_.body_cap);
    conn_.stream.deadline = FdStream::Clock::now() + conn_.body_time +
                            std::chrono::seconds(static_cast<int64_t>(size / BODY_MIN_RATE));
  }
  while (!p.is_done()) {
    p.get().body().data = buf.data();
    p.get().body().size = buf.size();
    beast::error_code ec;
    http::read(conn_.stream, conn_.buffer, p, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      conn_.broken = true;
      throw std::runtime_error("reading the request body: " + ec.message());
    }
    size_t got = buf.size() - p.get().body().size;
    if (got > 0) sink(std::string_view(buf.data(), got));
  }
}

Json Request::json_body() {
  const std::string& text = body();
  try {
    return parse_json(text.empty() ? std::string_view("{}") : std::string_view(text));
  } catch (const JsonError& e) {
    throw BadRequest(std::string("the body is not JSON: ") + e.what());
  }
}

const std::string& Request::body() {
  if (!body_) {
    std::string text;
    // The announced length is only a claim until the bytes arrive.
    if (auto n = conn_.parser->content_length())
      text.reserve(static_cast<size_t>(std::min<uint64_t>(*n, 64 << 20)));
    read_body([&](std::string_view piece) { text.append(piece); });
    if (text.size() > TRIM_AFTER) conn_.large = true;
    body_ = std::move(text);
  }
  return *body_;
}

void Request::discard_body() {
  read_body([](std::string_view) {});
}

namespace {

// The status line and headers of an answer. HTTP/1.0 clients keep the connection only when told so.
std::string head_text(int status, const Headers& headers, bool http10_keep_alive) {
  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason_of(status);
  out += "\r\n";
  for (const auto& [name, value] : headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (http10_keep_alive) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  return out;
}

}  // namespace

namespace {

void mark_answered(HttpConnection& conn) {
  if (conn.answered) throw std::logic_error("a route answered twice");
  conn.answered = true;
}

// Writes the head and, when given, the first part of the body in one go (one TCP segment for small
// answers). A failed write means the client went away: the connection ends, quietly.
bool write_answer(HttpConnection& conn, int status, const Headers& headers, std::string_view body) {
  if (conn.broken) return false;
  const auto& req = conn.parser->get();
  std::string head = head_text(status, headers, req.version() == 10 && req.keep_alive());
  std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body.data(), body.size())};
  beast::error_code ec;
  asio::write(conn.stream, bufs, ec);
  if (ec) {
    conn.broken = true;
    return false;
  }
  return true;
}

bool write_more(HttpConnection& conn, std::string_view data) {
  beast::error_code ec;
  asio::write(conn.stream, asio::buffer(data.data(), data.size()), ec);
  if (ec) {
    conn.broken = true;
    return false;
  }
  return true;
}

}  // namespace

void Request::send_bytes(std::string_view data, std::string_view content_type, int status,
                         const Headers& extra) {
  mark_answered(conn_);
  Headers headers{{"Content-Type", std::string(content_type)},
                  {"Content-Length", std::to_string(data.size())},
                  {"Cache-Control", "no-store"}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  if (data.size() > TRIM_AFTER) conn_.large = true;
  write_answer(conn_, status, headers, is_head() ? std::string_view() : data);
}

void Request::send_json(const Json& obj, int status) { send_bytes(dump_compact(obj), JSON_TYPE, status); }

void Request::send_empty(int status, const Headers& headers) {
  mark_answered(conn_);
  Headers all = headers;
  bool has_length = false;
  for (const auto& h : all)
    if (beast::iequals(h.first, "Content-Length")) has_length = true;
  if (!has_length) all.emplace_back("Content-Length", "0");
  write_answer(conn_, status, all, {});
}

void Request::send_file(const std::filesystem::path& path, std::string_view content_type, bool cacheable,
                        const std::filesystem::path& within, const Headers& extra) {
  // O_NONBLOCK keeps a named pipe from blocking the open; only regular files are served.
  FdGuard f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  struct stat st {};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      (!within.empty() && !opened_within(f.fd, within))) {
    send_json(Json{{"error", "not found"}}, 404);
    return;
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  ByteRange r = parse_range(header("Range"), size);
  if (r.status == 416) {
    send_empty(416, {{"Content-Range", "bytes */" + std::to_string(size)}, {"Content-Length", "0"}});
    return;
  }
  mark_answered(conn_);
  Headers headers{{"Content-Type", std::string(content_type)},
                  {"Accept-Ranges", "bytes"},
                  {"Content-Length", std::to_string(r.length)}};
  if (r.status == 206)
    headers.emplace_back("Content-Range", "bytes " + std::to_string(r.start) + "-" +
                                              std::to_string(r.start + r.length - 1) + "/" +
                                              std::to_string(size));
  headers.emplace_back("Cache-Control", cacheable ? "max-age=3600" : "no-cache");
  // A browser keeps one cache for every port of 127.0.0.1: without this, another local page would be
  // handed from the cache what the desk refuses to send it.
  if (cacheable) headers.emplace_back("Vary", "Sec-Fetch-Site");
  headers.insert(headers.end(), extra.begin(), extra.end());
  if (is_head() || r.length == 0) {
    write_answer(conn_, r.status, headers, {});
    return;
  }

  std::vector<char> buf(static_cast<size_t>(std::min<uint64_t>(FILE_PIECE, r.length)));
  uint64_t offset = r.start;
  uint64_t left = r.length;
  bool first = true;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), left));
    ssize_t got = ::pread(f.fd, buf.data(), want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // The file shrank (or failed) under us; the announced length can no longer be kept, so the
      // connection cannot carry another request.
      if (first) write_answer(conn_, r.status, headers, {});
      conn_.broken = true;
      return;
    }
    std::string_view piece(buf.data(), static_cast<size_t>(got));
    bool ok = first ? write_answer(conn_, r.status, headers, piece) : write_more(conn_, piece);
    if (!ok) return;  // the client went away (a player seeking elsewhere, a closed tab)
    first = false;
    offset += static_cast<uint64_t>(got);
    left -= static_cast<uint64_t>(got);
  }
}

}  // namespace montra

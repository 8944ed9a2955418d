#pragma once
// A small HTTP/1.1 client over a raw socket for tests of the desk server. It writes requests byte for
// byte as given and reads answers strictly by Content-Length, so framing faults of the server (a body
// sent for HEAD, a wrong length) show up as garbage on the next request of the same connection.
// Header-only; every wait has a time limit so a broken server fails a test instead of hanging it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace montra::test {

inline bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  HeaderList headers;  // in the order received
  std::string body;

  // The first header of that name (case-insensitive), or nothing.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (iequal(n, name)) return v;
    return std::nullopt;
  }
  size_t count(std::string_view name) const {
    size_t n = 0;
    for (const auto& h : headers) n += iequal(h.first, name) ? 1 : 0;
    return n;
  }
};

// One connection to 127.0.0.1:{port}. Requests on it are sent one after another (keep-alive).
class HttpClient {
 public:
  explicit HttpClient(int port, std::chrono::milliseconds timeout = std::chrono::seconds(30))
      : port_(port), timeout_(timeout) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      int err = errno;
      ::close(fd_);
      throw std::runtime_error("connect: " + std::string(std::strerror(err)));
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~HttpClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The Host header every request gets unless `headers` name their own.
  std::string default_host() const { return "127.0.0.1:" + std::to_string(port_); }

  // Sends a request and reads its answer. `Host` is added unless given; Content-Length is added when
  // there is a body or the method is POST or PUT. Throws when the server closes the connection
  // without a complete answer.
  HttpResponse request(std::string_view method, std::string_view target, const HeaderList& headers = {},
                       std::string_view body = {}) {
    send_request(method, target, headers, body);
    auto r = read_response(method == "HEAD");
    if (!r) throw std::runtime_error("the server closed the connection without an answer");
    return *r;
  }

  void send_request(std::string_view method, std::string_view target, const HeaderList& headers = {},
                    std::string_view body = {}) {
    std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    bool has_host = false, has_length = false;
    for (const auto& [n, v] : headers) {
      has_host = has_host || iequal(n, "Host");
      has_length = has_length || iequal(n, "Content-Length");
      text += n + ": " + v + "\r\n";
    }
    if (!has_host) text += "Host: " + default_host() + "\r\n";
    if (!has_length && (!body.empty() || method == "POST" || method == "PUT"))
      text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n";
    text += body;
    send_raw(text);
  }

  // Writes bytes exactly as given (for partial or malformed requests).
  void send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error("send: " + std::string(std::strerror(errno)));
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads one answer. Nothing when the connection was closed before its first byte. `head` answers
  // have no body whatever their Content-Length says.
  std::optional<HttpResponse> read_response(bool head = false) {
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) {
        if (buffer_.empty()) return std::nullopt;
        throw std::runtime_error("connection closed inside an answer's head");
      }
    }
    HttpResponse r;
    std::string head_text = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    size_t line_end = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, line_end);
    if (status_line.rfind("HTTP/1.", 0) != 0 || status_line.size() < 12)
      throw std::runtime_error("not an HTTP status line: " + status_line);
    r.status = std::stoi(status_line.substr(9, 3));
    size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
    while (pos < head_text.size()) {
      size_t e = head_text.find("\r\n", pos);
      if (e == std::string::npos) e = head_text.size();
      std::string line = head_text.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon == std::string::npos) throw std::runtime_error("bad header line: " + line);
      size_t v = line.find_first_not_of(' ', colon + 1);
      r.headers.emplace_back(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
      pos = e + 2;
    }
    if (head || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) return r;
    if (auto len = r.header("Content-Length")) {
      size_t n = std::stoull(*len);
      while (buffer_.size() < n)
        if (!fill()) throw std::runtime_error("connection closed inside an answer's body");
      r.body = buffer_.substr(0, n);
      buffer_.erase(0, n);
    } else {
      while (fill()) {
      }
      r.body = std::move(buffer_);
      buffer_.clear();
    }
    return r;
  }

  // True when the server closes the connection without sending anything more; false when bytes
  // arrive instead. Throws after the time limit.
  bool closed_by_server() {
    if (!buffer_.empty()) return false;
    return !fill();
  }

 private:
  // Appends what arrives; false at the end of the stream. Throws after the time limit.
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(timeout_.count()));
    if (ready == 0) throw std::runtime_error("timed out waiting for the server");
    char buf[65536];
    while (true) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == ECONNRESET) return false;
      if (n < 0) throw std::runtime_error("recv: " + std::string(std::strerror(errno)));
      if (n == 0) return false;
      buffer_.append(buf, static_cast<size_t>(n));
      return true;
    }
  }

  int port_;
  std::chrono::milliseconds timeout_;
  int fd_ = -1;
  std::string buffer_;
};

// One request on a fresh connection.
inline HttpResponse http_request(int port, std::string_view method, std::string_view target,
                                 const HeaderList& headers = {}, std::string_view body = {}) {
  HttpClient c(port);
  return c.request(method, target, headers, body);
}

}  // namespace montra::test

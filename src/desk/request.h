#pragma once
// One HTTP request on a desk connection and the only ways to answer it. A route reads what it needs
// (headers, query, body) and answers exactly once with one of the send functions; HEAD requests go
// through the same routes and the send functions leave the body out while keeping every header,
// Content-Length included. Every answer carries Content-Length, so connections stay open between
// requests. Used only on its connection's thread.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "desk/http_parse.h"

namespace montra {

// Response headers in the order they are sent.
using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view JSON_TYPE = "application/json; charset=utf-8";
// Files are streamed in pieces of this size at most, never read whole.
inline constexpr size_t FILE_PIECE = 262144;

struct HttpConnection;  // the socket side; private to the server

// A request a route cannot use as sent (a body that is not JSON, a header that is not a number). The
// dispatcher answers it 400 with this reason, so a route may throw it from anywhere before it answers.
class BadRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Request {
 public:
  explicit Request(HttpConnection& conn);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // The method as sent ("GET", "HEAD", "POST", …).
  std::string_view method() const;
  bool is_head() const { return method() == "HEAD"; }
  // The raw request target (path and query, not decoded).
  std::string_view target() const;
  // The first header of that name (case-insensitive), or nothing.
  std::optional<std::string_view> header(std::string_view name) const;
  // The form-decoded query of the target.
  Query query() const;
  // One query parameter, "" when absent.
  std::string query_value(std::string_view name) const;
  // The port this connection was accepted on.
  int local_port() const;
  // The local account that opened this connection; nothing when it could not be told.
  std::optional<uid_t> peer_uid() const;
  // True when the request comes from the desk's own page or from a client that is no browser page
  // (see same_origin_fetch); the dispatcher serves only those.
  bool from_desk_page() const;
  // True once the client has closed its side or the connection broke: work done for it can stop. Data
  // already sent (a pipelined next request) does not count. Any thread, while the route runs.
  bool client_gone() const;

  // The most the body may hold; reading more throws. Call before the body is read.
  void limit_body(uint64_t bytes);
  // The length the request announced for its body in Content-Length; 0 when none (a chunked body
  // announces nothing and is stopped by the limit while it is read).
  uint64_t announced_body() const;

  // The body: exactly the bytes the request announced (a missing or zero Content-Length gives "").
  // Reads it on the first call; later calls give the same text. Throws when the client goes away or
  // the body is larger than the server accepts.
  const std::string& body();
  // The body as a JSON document, an empty body as {}. A body that is not JSON throws BadRequest.
  Json json_body();
  // The body in pieces as it arrives, for uploads that go straight to a file. Throws like body().
  void read_body(const std::function<void(std::string_view)>& sink);
  // Reads the body and forgets it (answers that ignore the body still have to consume it).
  void discard_body();

  // Status line, Content-Type, Content-Length, Cache-Control: no-store, the extra headers in order,
  // then the data (not for HEAD).
  void send_bytes(std::string_view data, std::string_view content_type = JSON_TYPE, int status = 200,
                  const Headers& extra = {});
  // The object as compact JSON with non-ASCII text written as UTF-8.
  void send_json(const Json& obj, int status = 200);
  // A file with byte ranges, streamed from disk: 404 {"error": "not found"} when it cannot be opened,
  // 416 for a range past the end, 206 for a satisfiable "bytes=A-B", 200 otherwise. `cacheable`
  // chooses max-age=3600 over no-cache. A client that goes away ends the transfer quietly.
  // With `within`, the file actually opened (links resolved at the moment of opening) must lie inside
  // that folder, or the answer is 404: a link swapped in after the file was listed cannot lead out.
  // `extra` headers follow the others.
  void send_file(const std::filesystem::path& path, std::string_view content_type, bool cacheable = false,
                 const std::filesystem::path& within = {}, const Headers& extra = {});
  // A status with exactly these headers and no body (Content-Length: 0 is added when absent).
  void send_empty(int status, const Headers& headers = {});

  // True once an answer has been sent (or tried: the client may have gone away meanwhile).
  bool answered() const;

 private:
  HttpConnection& conn_;
  std::optional<std::string> body_;
};

}  // namespace montra

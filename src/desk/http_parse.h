#pragma once
// The text side of the HTTP frame: splitting request targets into path segments and queries,
// percent- and form-decoding, byte ranges, and the Host/Origin checks that keep other web sites
// away from the desk. Pure functions, so every edge case can be tested without a socket.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace montra {

// The target up to the first "?" or "#" (the path) and what follows "?" up to "#" (the query).
struct TargetParts {
  std::string_view path;
  std::string_view query;
};
TargetParts split_target(std::string_view target);

// Percent-decoding as a browser's URL parser undoes it: "%XX" becomes that byte, a "%" that is not
// followed by two hex digits stays as it is, and bytes that do not form valid UTF-8 become U+FFFD.
// `plus_is_space` turns "+" into a blank first, as forms encode it.
std::string percent_decode(std::string_view s, bool plus_is_space = false);

// Strips "/" at both ends and splits at "/"; the root gives one empty segment. With `decode` each
// segment is percent-decoded after the split, so an encoded "%2F" stays inside its segment.
std::vector<std::string> split_path(std::string_view path, bool decode);

// The request path as the routes see it.
struct RoutePath {
  std::vector<std::string> segments;  // at least one
  std::string head;                   // the first segment ("" for the root)
  std::string key;                    // the second segment up to its first ".", "" when absent
  // Segment i, or "" when the path is shorter.
  const std::string& at(size_t i) const;
};
// GET and HEAD decode the segments of the path without its query; POST keeps the raw target, so a
// query stays attached to the last segment.
RoutePath route_path_get(std::string_view target);
RoutePath route_path_raw(std::string_view target);

// Form-decoded query parameters. A parameter without "=" or with an empty value counts as absent; of a
// repeated parameter the first non-empty value counts.
using Query = std::map<std::string, std::string, std::less<>>;
Query parse_query(std::string_view query);

// What a file answer sends, given the Range header (or none) and the file's size.
struct ByteRange {
  int status = 200;     // 200 whole file, 206 a part, 416 not satisfiable
  uint64_t start = 0;   // first byte sent
  uint64_t length = 0;  // bytes sent (0 for 416)
};
// Only the first range of a "bytes=A-B" header counts; any other form means the whole file. A range
// whose end lies before its start cannot be satisfied (416), like one that starts past the end.
ByteRange parse_range(std::optional<std::string_view> header, uint64_t size);

// The Host header must name this server exactly, "127.0.0.1:{port}" or "localhost:{port}": a page of
// another site that rebinds its DNS name to 127.0.0.1 still sends its own name and is refused.
bool host_allowed(std::string_view host, int port);
// A request that carries an Origin must come from the desk's own page: "http://127.0.0.1:{port}" or
// "http://localhost:{port}" (the host in any letter case), nothing more.
bool origin_allowed(std::string_view origin, int port);
// For GET routes with effects (work started, state marked): a browser request counts only when it comes
// from the desk's own page — its Origin, when sent, is the desk's, and its Sec-Fetch-Site, when sent, is
// "same-origin" or "none". Clients that send neither header (command-line tools) pass.
bool same_origin_fetch(std::optional<std::string_view> origin, std::optional<std::string_view> fetch_site,
                       int port);

}  // namespace montra

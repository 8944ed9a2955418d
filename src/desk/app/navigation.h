#pragma once
// Where an address the native window is asked to open may go. The window shows the desk and nothing
// else: a page from anywhere else would run with the desk's storage and its local routes in reach, so
// only the desk's own origin stays, web addresses go to the system browser and the rest is refused.

#include <optional>
#include <string>
#include <string_view>

namespace montra {

// The origin part of an absolute URL with an authority: scheme and host in lower case, the port
// written or the scheme's default (80, 443; 0 for other schemes). Nothing when the text is not such a
// URL: no scheme, no "//", user info, an empty or malformed host, a port outside 1..65535, spaces or
// control characters anywhere.
struct UrlOrigin {
  std::string scheme;
  std::string host;
  int port = 0;
};
std::optional<UrlOrigin> url_origin(std::string_view url);

enum class Navigation {
  Stay,     // the desk's own page: opened in the window
  Outside,  // an http(s) address elsewhere: handed to the system browser
  Refuse,   // anything else (file:, javascript:, data:, malformed): opened nowhere
};
// The decision for `url` in the window of the desk served at http://127.0.0.1:{desk_port}. Only that
// exact origin stays (not "localhost", not another port), with the blobs its page makes; a desk_port of 0
// (no desk) keeps nothing.
Navigation navigation_for(std::string_view url, int desk_port);

}  // namespace montra

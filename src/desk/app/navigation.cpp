#include "desk/app/navigation.h"

#include <cctype>

#include "core/text.h"

namespace montra {

namespace {

bool scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Host names and IPv4 literals only: a bracketed IPv6 literal or a percent-encoded name is never the
// desk's host, and the system browser can have it as a web address all the same.
bool host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '[' ||
         c == ']' || c == ':';
}

}  // namespace

std::optional<UrlOrigin> url_origin(std::string_view url) {
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    // A browser drops or re-encodes these; an address that needs it is not taken as it stands.
    if (u <= 0x20 || u == 0x7f || c == '\\') return std::nullopt;
  }
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return std::nullopt;
  UrlOrigin out;
  for (char c : url.substr(0, colon)) {
    if (!scheme_char(c)) return std::nullopt;
    out.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view rest = url.substr(colon + 1);
  if (!starts_with(rest, "//")) return std::nullopt;
  rest.remove_prefix(2);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host = authority;
  std::string_view port_text;
  bool has_port = false;
  if (starts_with(authority, "[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      has_port = true;
      port_text = after.substr(1);
    }
  } else if (const auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    has_port = true;
    port_text = authority.substr(c + 1);
  }
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    if (!host_char(c)) return std::nullopt;
    out.host += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // Brackets and colons belong to an IPv6 literal and nowhere else.
  const bool bracketed = out.host.front() == '[';
  if (!bracketed && out.host.find_first_of("[]:") != std::string::npos) return std::nullopt;
  if (bracketed && out.host.find_first_of("[]", 1) != out.host.size() - 1) return std::nullopt;

  if (has_port) {
    if (port_text.empty() || port_text.size() > 5) return std::nullopt;
    int port = 0;
    for (char c : port_text) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
    out.port = port;
  } else if (out.scheme == "http") {
    out.port = 80;
  } else if (out.scheme == "https") {
    out.port = 443;
  }
  return out;
}

Navigation navigation_for(std::string_view url, int desk_port) {
  const auto is_desk = [desk_port](const std::optional<UrlOrigin>& o) {
    return desk_port > 0 && o && o->scheme == "http" && o->host == "127.0.0.1" && o->port == desk_port;
  };
  // A blob belongs to the origin that made it: a file the desk's page builds to be saved stays, any
  // other blob is refused.
  if (url.size() > 5 && to_lower_ascii(url.substr(0, 5)) == "blob:")
    return is_desk(url_origin(url.substr(5))) ? Navigation::Stay : Navigation::Refuse;
  const auto origin = url_origin(url);
  if (!origin) return Navigation::Refuse;
  if (is_desk(origin)) return Navigation::Stay;
  if (origin->scheme == "http" || origin->scheme == "https") return Navigation::Outside;
  return Navigation::Refuse;
}

}  // namespace montra

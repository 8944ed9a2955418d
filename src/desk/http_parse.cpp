#include "desk/http_parse.h"

#include <limits>

#include "core/text.h"

namespace montra {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Replaces every maximal invalid UTF-8 subsequence with U+FFFD, the way browsers and most URL
// decoders do, so that a decoded path is always valid text for the JSON answers and file names.
std::string utf8_repaired(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c == 0xE0) {
      len = 3, lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      len = 3;
    } else if (c == 0xED) {
      len = 3, hi = 0x9F;
    } else if (c == 0xF0) {
      len = 4, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      len = 4;
    } else if (c == 0xF4) {
      len = 4, hi = 0x8F;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t good = 1;  // bytes of the sequence that are valid so far
    while (good < len && i + good < n) {
      auto b = static_cast<unsigned char>(s[i + good]);
      bool ok = good == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
      ++good;
    }
    if (good == len) {
      out.append(s.substr(i, len));
    } else {
      out += kReplacement;
    }
    i += good;
  }
  return out;
}

// Digits as a number that saturates instead of overflowing: a range start beyond any file size
// must still compare as "past the end".
uint64_t saturating_number(std::string_view digits) {
  uint64_t v = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (char c : digits) {
    auto d = static_cast<uint64_t>(c - '0');
    if (v > (kMax - d) / 10) return kMax;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

TargetParts split_target(std::string_view target) {
  size_t hash = target.find('#');
  if (hash != std::string_view::npos) target = target.substr(0, hash);
  size_t q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string raw;
  raw.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      raw += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      raw += ' ';
    } else {
      raw += c;
    }
  }
  // Raw bytes of the target are repaired too: a client may send them unencoded.
  return utf8_repaired(raw);
}

std::vector<std::string> split_path(std::string_view path, bool decode) {
  size_t b = path.find_first_not_of('/');
  if (b == std::string_view::npos) return {std::string()};
  size_t e = path.find_last_not_of('/');
  path = path.substr(b, e - b + 1);
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    out.push_back(decode ? percent_decode(seg) : std::string(seg));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

const std::string& RoutePath::at(size_t i) const {
  static const std::string kEmpty;
  return i < segments.size() ? segments[i] : kEmpty;
}

namespace {
RoutePath make_route_path(std::vector<std::string> segments) {
  RoutePath p;
  p.segments = std::move(segments);
  p.head = p.segments.at(0);
  if (p.segments.size() > 1) p.key = p.segments[1].substr(0, p.segments[1].find('.'));
  return p;
}
}  // namespace

RoutePath route_path_get(std::string_view target) {
  return make_route_path(split_path(split_target(target).path, true));
}

RoutePath route_path_raw(std::string_view target) { return make_route_path(split_path(target, false)); }

Query parse_query(std::string_view query) {
  Query out;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view pair = query.substr(start, amp == std::string_view::npos ? query.npos : amp - start);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && eq + 1 < pair.size()) {
      std::string name = percent_decode(pair.substr(0, eq), true);
      std::string value = percent_decode(pair.substr(eq + 1), true);
      out.emplace(std::move(name), std::move(value));  // keeps the first value
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

ByteRange parse_range(std::optional<std::string_view> header, uint64_t size) {
  ByteRange whole{200, 0, size};
  if (!header) return whole;
  std::string_view h = *header;
  constexpr std::string_view kPrefix = "bytes=";
  if (!starts_with(h, kPrefix)) return whole;
  size_t i = kPrefix.size();
  size_t a_begin = i;
  while (i < h.size() && is_digit(h[i])) ++i;
  std::string_view a = h.substr(a_begin, i - a_begin);
  if (i >= h.size() || h[i] != '-') return whole;
  size_t b_begin = ++i;
  while (i < h.size() && is_digit(h[i])) ++i;
  std::string_view b = h.substr(b_begin, i - b_begin);
  // Whatever follows (", 200-299" of a multi-range request) is ignored: only the first range is sent.

  uint64_t start = 0;
  uint64_t end = size == 0 ? 0 : size - 1;  // inclusive; meaningless for an empty file (start ≥ size)
  if (!a.empty()) {
    start = saturating_number(a);
    if (!b.empty()) end = std::min(saturating_number(b), end);
  } else if (!b.empty()) {
    uint64_t last = saturating_number(b);
    start = last >= size ? 0 : size - last;
  }
  if (start >= size || end < start) return {416, 0, 0};
  return {206, start, end - start + 1};
}

bool host_allowed(std::string_view host, int port) {
  size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string digits = std::to_string(port);
  if (host.substr(colon + 1) != digits) return false;
  std::string name = to_lower_ascii(host.substr(0, colon));
  return name == "127.0.0.1" || name == "localhost";
}

bool origin_allowed(std::string_view origin, int port) {
  // Exactly the desk's own page: another local web app (a dev server on another port) is another
  // origin and must not drive the desk; https never serves this desk.
  const std::string digits = ":" + std::to_string(port);
  for (std::string_view name : {std::string_view("http://127.0.0.1"), std::string_view("http://localhost")}) {
    if (origin.size() == name.size() + digits.size() && to_lower_ascii(origin.substr(0, name.size())) == name &&
        origin.substr(name.size()) == digits)
      return true;
  }
  return false;
}

bool same_origin_fetch(std::optional<std::string_view> origin, std::optional<std::string_view> fetch_site,
                       int port) {
  if (origin && !origin_allowed(*origin, port)) return false;
  // Browsers name the relation of the requesting page to the desk; "none" is the user's own address
  // bar or bookmark. Another port of 127.0.0.1 is "same-site", and that is not the desk either.
  if (fetch_site && *fetch_site != "same-origin" && *fetch_site != "none") return false;
  return true;
}

}  // namespace montra

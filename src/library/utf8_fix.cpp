#include "library/utf8_fix.h"

#include <cstdint>

#include "core/regex.h"
#include "core/text.h"

namespace montra {

namespace {

// Length of the well-formed sequence starting at `i`, or 0 when there is none (RFC 3629 table).
size_t sequence_length(std::string_view s, size_t i) {
  auto at = [&](size_t k) -> int { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : -1; };
  auto in = [](int c, int lo, int hi) { return c >= lo && c <= hi; };
  const int c0 = at(0);
  if (c0 < 0x80) return 1;
  if (in(c0, 0xC2, 0xDF)) return in(at(1), 0x80, 0xBF) ? 2 : 0;
  if (in(c0, 0xE0, 0xEF)) {
    const int lo = c0 == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    const int hi = c0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    return in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) ? 3 : 0;
  }
  if (in(c0, 0xF0, 0xF4)) {
    const int lo = c0 == 0xF0 ? 0x90 : 0x80;
    const int hi = c0 == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    return in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

}  // namespace

namespace {

// The bytes with every byte that starts no well-formed sequence written by `put_invalid`.
template <class PutInvalid>
std::string rewrite_invalid(std::string_view bytes, PutInvalid put_invalid) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const size_t n = sequence_length(bytes, i);
    if (n == 0) {
      put_invalid(out, static_cast<unsigned char>(bytes[i]));
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace

std::string utf8_replace_invalid(std::string_view bytes) {
  return rewrite_invalid(bytes, [](std::string& out, unsigned char) { out += "\xEF\xBF\xBD"; });
}

std::string utf8_escape_invalid(std::string_view bytes) {
  return rewrite_invalid(bytes, [](std::string& out, unsigned char b) {
    // U+EF00 + b for b in 0x80–0xFF: EE BE/BF 80–BF in UTF-8.
    out += '\xEE';
    out += static_cast<char>(0xBC | (b >> 6));
    out += static_cast<char>(0x80 | (b & 0x3F));
  });
}

std::string clean_file_name(std::string_view text, std::string_view fallback) {
  static const Regex unsafe(R"([^\w.\- ()]+)");
  std::string clean = trim(unsafe.replace_all(utf8_replace_invalid(text), "_"));
  return clean.empty() ? std::string(fallback) : clean;
}

}  // namespace montra

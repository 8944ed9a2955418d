/*
 * Picks the interface language, formats numbers and handles UTF-8 text and shell quoting. A
 * language lookup takes the thread's own value first and falls back to the process-wide flag, the
 * only state that threads share here. The UTF-8 functions step through text with one length
 * helper, so counting, cutting and lower-casing agree on where a character ends, even in malformed
 * input. The number functions turn a double into text, and rounding goes through text and back.
 */
#include "core/text.h"

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <locale.h>

namespace montra {

namespace {
// Atomic because threads outside a LangScope read it while another thread may be in set_lang.
std::atomic<bool> g_ru{false};
// The language of the request this thread is answering: -1 none, 0 English, 1 Russian.
thread_local int t_lang = -1;

size_t utf8_seq_len(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 1;
}

// Byte length of the code point at s[i], or 1 for an invalid or truncated sequence.
size_t char_len_at(std::string_view s, size_t i) {
  size_t n = utf8_seq_len(static_cast<unsigned char>(s[i]));
  // The length is checked before the continuation bytes are read, so a sequence cut off at the end
  // never reads past the view. The result is at least 1, which keeps the callers' loops moving.
  if (n == 1 || i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}
}  // namespace

void set_lang(std::string_view l) {
  if (l == "ru")
    g_ru = true;
  else if (l == "en")
    g_ru = false;
}
bool lang_is_ru() { return t_lang >= 0 ? t_lang == 1 : g_ru.load(); }
std::string_view lang() { return lang_is_ru() ? "ru" : "en"; }
std::optional<std::string_view> scoped_lang() {
  if (t_lang < 0) return std::nullopt;
  return t_lang == 1 ? std::string_view("ru") : std::string_view("en");
}
std::string tl(std::string_view ru, std::string_view en) { return std::string(lang_is_ru() ? ru : en); }

// An unknown language leaves the enclosing scope's value in force. The destructor restores the
// saved value, so scopes must end in reverse order on the thread that opened them.
LangScope::LangScope(std::string_view l) : saved_(t_lang) {
  if (l == "ru")
    t_lang = 1;
  else if (l == "en")
    t_lang = 0;
}
LangScope::~LangScope() { t_lang = saved_; }

double round_half_even(double x, int digits) {
  if (!std::isfinite(x)) return x;
  // Negative digits round left of the point: 1250 with -2 becomes 12.5, then 12, then 1200.
  if (digits < 0) {
    double p = std::pow(10.0, -digits);
    return round_half_even(x / p, 0) * p;
  }
  // printf converts the exact binary value and breaks exact ties to even, as Python's round() does.
  char buf[512];
  // The buffer holds the largest double, 309 digits, with sign, point, terminator and up to 200
  // decimals.
  std::snprintf(buf, sizeof buf, "%.*f", digits, x);
  return std::strtod(buf, nullptr);
}

std::string fmt_g(double x) {
  if (x == 0) return "0";
  // The bound keeps the cast within long long. Negative zero has already returned as "0".
  if (std::isfinite(x) && std::fabs(x) < 1e16 && x == std::trunc(x))
    return fmt::format("{}", static_cast<long long>(x));
  return fmt::format("{}", x);
}

std::string py_float(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  if (std::fabs(x) >= 1e16 || (x != 0 && std::fabs(x) < 1e-4)) {
    // Python switches to exponent form here: 1e+16, 1.5e-05.
    std::string s = fmt::format("{:e}", x);
    std::string shortest = fmt::format("{}", x);
    if (shortest.find('e') != std::string::npos) {
      auto e = shortest.find('e');
      // For 1.5e-05 this gives mantissa 1.5, sign - and digits 05. An exponent of one digit is
      // padded to two, as Python writes it.
      std::string mant = shortest.substr(0, e), ex = shortest.substr(e + 1);
      char sign = '+';
      if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) {
        sign = ex[0];
        ex = ex.substr(1);
      }
      if (ex.size() < 2) ex = "0" + ex;
      return mant + "e" + sign + ex;
    }
    (void)s;
    return shortest;
  }
  std::string s = fmt::format("{}", x);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string fmt_fixed(double x, int decimals) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  return buf;
}

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string to_lower_ascii(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

std::string to_lower(std::string_view s) {
  // The C.UTF-8 locale gives the full Unicode case mapping without touching the process's own locale.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
  std::string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      r += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      ++i;
      continue;
    }
    size_t n = char_len_at(s, i);
    // Without the locale, non-ASCII characters are copied whole and only ASCII is lowered.
    if (n == 1 || !utf8) {
      r += s.substr(i, n);
      i += n;
      continue;
    }
    // The mask strips the length bits from the lead byte. For Ж (D0 96) it leaves 0x10, and the
    // next byte makes 0x416; its lower case 0x436 is written as D0 B6.
    char32_t cp = c & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    auto lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
    // The size is chosen from the lowered character, which may need fewer or more bytes than the
    // original, while i advances by the original n.
    if (lower < 0x80) {
      r += static_cast<char>(lower);
    } else if (lower < 0x800) {
      r += static_cast<char>(0xC0 | (lower >> 6));
      r += static_cast<char>(0x80 | (lower & 0x3F));
    } else if (lower < 0x10000) {
      r += static_cast<char>(0xE0 | (lower >> 12));
      r += static_cast<char>(0x80 | ((lower >> 6) & 0x3F));
      r += static_cast<char>(0x80 | (lower & 0x3F));
    } else {
      r += static_cast<char>(0xF0 | (lower >> 18));
      r += static_cast<char>(0x80 | ((lower >> 12) & 0x3F));
      r += static_cast<char>(0x80 | ((lower >> 6) & 0x3F));
      r += static_cast<char>(0x80 | (lower & 0x3F));
    }
    i += n;
  }
  return r;
}

bool starts_with(std::string_view s, std::string_view p) { return s.starts_with(p); }
bool ends_with(std::string_view s, std::string_view p) { return s.ends_with(p); }

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      // The tail is always added, so empty text gives one empty field and "a," gives "a" and "".
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

size_t utf8_length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += char_len_at(s, i)) ++n;
  return n;
}

std::string utf8_prefix(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) i += char_len_at(s, i);
  return std::string(s.substr(0, i));
}

std::string short_text(std::string_view s, size_t n) {
  size_t len = utf8_length(s);
  if (len <= n) return std::string(s);
  // Both numbers count characters: six with n = 4 give the first four and "… (+2)", so the result
  // can exceed n.
  return utf8_prefix(s, n) + "… (+" + std::to_string(len - n) + ")";
}

std::string shell_quote(std::string_view arg) {
  // Unquoted, an empty argument would vanish from the command line.
  if (arg.empty()) return "''";
  bool safe = true;
  for (unsigned char c : arg) {
    if (!(std::isalnum(c) ||
          std::string_view("@%+=:,./-_").find(static_cast<char>(c)) != std::string_view::npos)) {
      safe = false;
      break;
    }
  }
  if (safe) return std::string(arg);
  std::string r = "'";
  // Single quotes cannot hold a single quote, so each one closes the string, adds a double-quoted
  // quote and reopens it: it's becomes 'it'"'"'s'.
  for (char c : arg) {
    if (c == '\'')
      r += "'\"'\"'";
    else
      r += c;
  }
  r += "'";
  return r;
}

std::string shell_join(const std::vector<std::string>& argv) {
  std::string r;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) r += ' ';
    r += shell_quote(argv[i]);
  }
  return r;
}

}  // namespace montra

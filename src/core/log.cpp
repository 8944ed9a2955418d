/*
 * Each line is put together in full, with stamp, escaped message and line break, before the lock
 * is taken, so the mutex covers only the write and the flush. The log template in the header joins
 * its parts through log_text and hands them to log_line, where the escaping happens for all of
 * them at once.
 */
#include "core/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "core/text.h"

namespace montra {

namespace {
std::mutex g_log_mutex;
}

std::string log_stamp(std::time_t t) {
  std::tm tm{};
  // The reentrant form fills our own tm, since threads make their stamps before log_line takes the
  // lock.
  localtime_r(&t, &tm);
  char buf[16];
  std::snprintf(buf, sizeof buf, "[%02d:%02d:%02d]", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string terminal_safe(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto escape = [&](unsigned char c) {
    out += "\\x";
    out += HEX[c >> 4];
    out += HEX[c & 15];
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x80 up otherwise pass, which keeps UTF-8 readable. ESC (0x1b) becomes "\x1b";
    // the pair c2 9b becomes "\x9b", its lead byte dropped.
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
      escape(c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080…U+009F: the eight-bit forms of the terminal's control sequences (CSI among them).
      escape(static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void log_line(std::string_view message) {
  std::string line = log_stamp(std::time(nullptr));
  line += ' ';
  line += terminal_safe(message);
  line += '\n';
  std::lock_guard lock(g_log_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string log_text(std::string_view s) { return std::string(s); }
std::string log_text(const std::filesystem::path& p) { return p.string(); }
std::string log_text(double v) { return py_float(v); }
std::string log_text(bool v) { return v ? "True" : "False"; }

}  // namespace montra

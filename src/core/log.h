#pragma once
// One log line per event: "[HH:MM:SS] message", written to standard output and flushed at once.

#include <concepts>
#include <filesystem>
#include <string>
#include <string_view>

namespace montra {

// Writes "[HH:MM:SS] {message}\n" (local time) to standard output. Safe from any thread. Control
// characters other than line breaks and tabs are written as \xNN (see terminal_safe).
void log_line(std::string_view message);

// The text with every control character but the line break and the tab written as "\xNN": file names
// and other outside text can hold escape sequences that would drive the terminal showing the log.
std::string terminal_safe(std::string_view text);

// Text form of one log part: strings as they are, numbers as Python would print them.
std::string log_text(std::string_view s);
std::string log_text(const std::filesystem::path& p);
std::string log_text(double v);
std::string log_text(bool v);
template <std::integral I>
requires(!std::same_as<I, bool>) std::string log_text(I v) { return std::to_string(v); }

// log(a, b, c) writes one line with the parts separated by single blanks.
template <class... Parts>
void log(const Parts&... parts) {
  std::string line;
  bool first = true;
  auto add = [&](const auto& part) {
    if (!first) line += ' ';
    first = false;
    if constexpr (std::is_convertible_v<decltype(part), std::string_view>)
      line += log_text(std::string_view(part));
    else
      line += log_text(part);
  };
  (add(parts), ...);
  log_line(line);
}

// "[HH:MM:SS]" of the given time in local time; exposed for tests.
std::string log_stamp(std::time_t t);

}  // namespace montra

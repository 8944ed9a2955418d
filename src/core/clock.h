#pragma once
// Wall-clock time in the form the project's files and records store it.

#include <chrono>
#include <ctime>
#include <string>

namespace montra {

// Seconds since the epoch, with the fraction. Any thread.
inline double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Local time of `epoch` in a strftime format; the records' stamps use "YYYY-MM-DD HH:MM:SS". Any thread.
inline std::string local_stamp(double epoch, const char* format = "%Y-%m-%d %H:%M:%S") {
  std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  return std::string(buf, std::strftime(buf, sizeof buf, format, &tm));
}
inline std::string now_iso() { return local_stamp(now_seconds()); }

}  // namespace montra

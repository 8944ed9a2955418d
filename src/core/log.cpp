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
  localtime_r(&t, &tm);
  char buf[16];
  std::snprintf(buf, sizeof buf, "[%02d:%02d:%02d]", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void log_line(std::string_view message) {
  std::string line = log_stamp(std::time(nullptr));
  line += ' ';
  line += message;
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

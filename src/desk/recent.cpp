/*
 * Keeps the recent projects list in recent.json: add_recent reads it through load_recent, which
 * drops malformed entries, and writes it back whole with the opened folder in front.
 */
#include "desk/recent.h"

#include <ctime>

#include "core/fs.h"
#include "core/paths.h"
#include "core/text.h"

namespace montra {

namespace {

std::string local_time_text(const char* format) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

}  // namespace

Json load_recent() {
  Json out = Json::array();
  auto j = try_read_json_file(config_dir() / "recent.json");
  if (!j || !j->is_array()) return out;
  for (auto& e : *j) {
    if (!e.is_object()) continue;
    auto r = e.find("root");
    if (r == e.end() || !r->is_string()) continue;
    out.push_back(e);
  }
  return out;
}

void add_recent(const fs::path& root) {
  Json list = Json::array();
  list.push_back(Json{{"root", root.string()}, {"last", local_time_text("%Y-%m-%d %H:%M")}});
  for (auto& e : load_recent()) {
    // An older entry for the same folder is skipped before the limit is checked, so reopening
    // moves it to the front. Roots are compared as exact text; the new entry leaves room for 19
    // others.
    if (text_of(get_or_null(e, "root")) == root.string()) continue;
    if (list.size() >= 20) break;
    list.push_back(e);
  }
  try {
    atomic_write(config_dir() / "recent.json", dump_indent1(list));
  } catch (...) {
    // The recent list is a convenience; failing to write it never stops the project from opening.
  }
}

}  // namespace montra

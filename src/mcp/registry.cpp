#include "mcp/registry.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "core/fs.h"
#include "core/paths.h"
#include "core/process.h"
#include "mcp/local_http.h"

namespace montra {

namespace {

constexpr std::chrono::milliseconds PING_LIMIT{1500};

// One registry file turned into a running server, or nothing when it is unreadable, its process is
// gone or its server does not answer.
std::optional<RunningServer> check_entry(const fs::path& file) {
  auto text = read_file(file);
  if (!text) return std::nullopt;
  auto s = registry_entry(*text);
  if (!s || !process_alive(static_cast<pid_t>(s->pid))) return std::nullopt;
  // A registry file of a process that exited may name a port another program now holds; the pid test
  // above passes such entries over before any request goes out.
  auto answer = local_http_get(s->port, "/api/ping", PING_LIMIT);
  if (!answer.ok || answer.status != 200 || !take_ping_answer(*s, answer.body)) return std::nullopt;
  return s;
}

}  // namespace

std::optional<RunningServer> registry_entry(std::string_view text) {
  auto j = try_parse_json(text);
  if (!j || !j->is_object()) return std::nullopt;
  auto port = integer_or_null<int>(get_or_null(*j, "port"));
  auto pid = integer_or_null<pid_t>(get_or_null(*j, "pid"));
  if (!port || *port <= 0 || *port > 65535 || !pid) return std::nullopt;
  RunningServer s;
  s.port = *port;
  s.pid = *pid;
  s.root = text_of(get_or_null(*j, "root"));
  s.title = text_of(get_or_null(*j, "title"));
  s.boot = number_or_null(get_or_null(*j, "boot")).value_or(0);
  return s;
}

bool take_ping_answer(RunningServer& s, std::string_view body) {
  auto ping = try_parse_json(body);
  if (!ping || !ping->is_object()) return false;
  if (auto r = text_of(get_or_null(*ping, "root")); !r.empty()) s.root = r;
  if (auto t = text_of(get_or_null(*ping, "title")); !t.empty()) s.title = t;
  const Json& ready = get_or_null(*ping, "ready");
  s.ready = ready.is_boolean() && ready.get<bool>();
  return true;
}

fs::path registry_dir() { return config_dir() / "servers"; }

void register_server(int port, const fs::path& root, const std::string& title, long pid, double boot) {
  Json entry{{"port", port}, {"root", root.string()}, {"title", title}, {"pid", pid}, {"boot", boot}};
  try {
    atomic_write(registry_dir() / (std::to_string(port) + ".json"), dump_compact(entry));
  } catch (...) {
  }
}

std::vector<RunningServer> running_servers() {
  std::vector<RunningServer> out;
  try {
    std::error_code ec;
    fs::directory_iterator it(registry_dir(), ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const auto& p = it->path();
      if (p.extension() != ".json") continue;
      if (auto s = check_entry(p)) out.push_back(std::move(*s));
    }
  } catch (...) {
    // An unreadable registry means no servers.
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.boot > b.boot; });
  return out;
}

}  // namespace montra

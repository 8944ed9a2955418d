#pragma once
// The per-user registry of running desk servers: one file `servers/{port}.json` in the configuration
// folder per server. Files are never removed; readers judge each entry by whether its process is alive
// and its server answers, so a crashed server simply drops out.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace montra {

// A live entry of the registry, with `root` and `title` as the server itself reports them.
struct RunningServer {
  int port = 0;
  std::string root;
  std::string title;
  long pid = 0;
  double boot = 0;
  bool ready = false;
};

// The registry folder: `servers` in the per-user configuration folder.
std::filesystem::path registry_dir();

// Writes this server's entry {port, root, title, pid, boot} atomically, replacing the file of an
// earlier server on the same port. File-system errors are ignored: the registry only helps the
// bridge find the desk. Any thread.
void register_server(int port, const std::filesystem::path& root, const std::string& title, long pid,
                     double boot);

// The text of one registry file as an entry: an object with an integer port (1–65535) and pid, and root,
// title and boot when they have the right types. Nothing for anything else. Whether the process lives
// and its server answers is not looked at here. Pure.
std::optional<RunningServer> registry_entry(std::string_view text);
// Takes root and title (when not empty) and the ready flag from a server's /api/ping answer into `s`;
// false when the answer is no JSON object, which disqualifies the entry. Pure.
bool take_ping_answer(RunningServer& s, std::string_view body);

// The entries whose process is alive and whose server answers /api/ping within 1.5 s, newest `boot`
// first. An unreadable folder or file means no entry; this never throws. Any thread; it blocks for up
// to 1.5 s per entry whose server does not answer.
std::vector<RunningServer> running_servers();

}  // namespace montra

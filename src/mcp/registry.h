#pragma once
// The per-user registry of running desk servers: one file `servers/{port}.json` in the configuration
// folder per server. Files are never removed; readers judge each entry by whether its process is alive
// and its server answers, so a crashed server simply drops out.

#include <sys/types.h>

#include <filesystem>
#include <string>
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

// The entries whose process is alive and whose server answers /api/ping within 1.5 s, newest `boot`
// first. An unreadable folder or file means no entry; this never throws. Any thread; it blocks for up
// to 1.5 s per entry whose server does not answer.
std::vector<RunningServer> running_servers();

}  // namespace montra

#pragma once
// The desk server's command line, as parsed.

#include <optional>
#include <string>
#include <vector>

namespace montra {

struct DeskArgs {
  std::optional<std::string> folder;
  int port = 8765;
  std::optional<std::string> work;
  double tz = 0.0;
  int jobs = 1;
  int proxy_height = 540;
  bool no_proxy = false;
  std::vector<std::string> exclude;
  bool no_browser = false;
  std::optional<std::string> claude;
  bool allow_api_key = false;
};

// Parses argv. On --help prints the usage and exits 0; on a bad command line prints the error and
// exits with CLI11's status.
DeskArgs parse_desk_args(int argc, char** argv);

}  // namespace montra

// The folders of this process and its executable, the Linux way. Another system adds its own file with
// these three functions (see docs/platforms.md); the rules they apply stay in paths.cpp.

#include <system_error>

#include "core/fs.h"
#include "core/paths.h"

namespace montra {

fs::path config_dir() { return config_dir_for(Platform::Linux, process_env(), home_dir(), false); }
fs::path data_dir() { return data_dir_for(Platform::Linux, process_env(), home_dir()); }

fs::path executable_path() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

}  // namespace montra

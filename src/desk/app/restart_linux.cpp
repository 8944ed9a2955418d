// The in-place restart's last step, the POSIX way: the process image is replaced and the process id
// stays, so an app-mode browser started earlier stays this process's child. Another system adds its own
// file with `replace_image` (see docs/platforms.md).

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/fs.h"
#include "desk/app/shell.h"

namespace montra {

namespace {

// Only the standard streams cross into the new image: everything else (the listening socket, open
// connections, pipes to children) would stay open there unowned, and the port could not be bound again.
void close_on_exec_all() {
  std::error_code ec;
  std::vector<int> fds;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    char* stop = nullptr;
    const long fd = std::strtol(name.c_str(), &stop, 10);
    if (stop && *stop == '\0' && fd > 2) fds.push_back(static_cast<int>(fd));
  }
  for (int fd : fds) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

std::vector<char*> c_argv(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (auto& a : args) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string replace_image(std::vector<std::string> argv, std::vector<std::string> env) {
  auto args = c_argv(argv);
  auto envp = c_argv(env);
  close_on_exec_all();
  ::execve(args[0], args.data(), envp.data());
  return std::strerror(errno);
}

}  // namespace montra

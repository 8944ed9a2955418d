/*
 * Replaces files through a temporary file, reads them back whole, and resolves and compares paths.
 * Both atomic_write forms end in atomic_write_via, whose order of write, flush, close and rename
 * means the target's name never points at half-written content. Failed writes throw with the errno
 * of the failed call, while read_file answers nothing and leaves it to read_file_or_throw to turn
 * that into an exception.
 */
#include "core/fs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>

namespace montra {

namespace {
[[noreturn]] void throw_errno(const std::string& what, const fs::path& p) {
  throw std::system_error(errno, std::generic_category(), what + " " + p.string());
}

// write() may take fewer bytes than offered: if 60 of 100 are taken, the next round offers the
// remaining 40. A call interrupted by a signal before writing anything is simply repeated.
void write_all(int fd, std::string_view text, const fs::path& p) {
  const char* d = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, d, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("write", p);
    }
    d += n;
    left -= static_cast<size_t>(n);
  }
}
}  // namespace

// `tmp` must lie on the same file system as `path`, since rename cannot cross from one to another.
// An error creating the folders is dropped here because the open below then fails and reports it.
void atomic_write_via(const fs::path& path, const fs::path& tmp, std::string_view text, bool private_mode) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
  }
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, private_mode ? 0600 : 0644);
  if (fd < 0) throw_errno("open", tmp);
  try {
    // The mode given to open counts only for a newly created file, so a leftover temporary file is
    // narrowed here before any byte is written.
    if (private_mode) ::fchmod(fd, 0600);
    write_all(fd, text, tmp);
    if (::fsync(fd) != 0) throw_errno("fsync", tmp);
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    // unlink may overwrite errno, so the code of the failed close is kept for the exception.
    int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    throw_errno("close", tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    throw_errno("rename", path);
  }
}

void atomic_write(const fs::path& path, std::string_view text) {
  atomic_write_via(path, fs::path(path.string() + ".tmp"), text, false);
}

void atomic_write_private(const fs::path& path, std::string_view text) {
  atomic_write_via(path, fs::path(path.string() + ".tmp"), text, true);
}

std::string unique_suffix() {
  static std::atomic<uint64_t> counter{0};
  return std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

std::optional<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  struct stat st {};
  // Opening a folder read-only succeeds, so it has to be ruled out separately.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  // The size only reserves memory; the loop reads to the end even if the file reports 0 or grows
  // meanwhile.
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string read_file_or_throw(const fs::path& path) {
  auto r = read_file(path);
  if (!r) {
    std::error_code ec(errno ? errno : ENOENT, std::generic_category());
    throw std::runtime_error(path.string() + ": " + ec.message());
  }
  return std::move(*r);
}

fs::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (auto* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

fs::path expand_user(std::string_view path) {
  if (path == "~") return home_dir();
  if (path.starts_with("~/")) return home_dir() / std::string(path.substr(2));
  return fs::path(std::string(path));
}

std::optional<double> mtime_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

fs::path resolved(const fs::path& path) {
  std::error_code ec;
  auto r = fs::weakly_canonical(path, ec);
  if (ec) return fs::absolute(path, ec).lexically_normal();
  return r;
}

bool path_within(const fs::path& path, const fs::path& folder) {
  auto p = resolved(path);
  auto f = resolved(folder);
  // Compares whole path components: "/a/bc" against "/a/b" gives "../bc" and is refused, although
  // the text begins alike. The folder itself gives "." and passes.
  auto rel = p.lexically_relative(f);
  if (rel.empty()) return false;
  auto first = *rel.begin();
  return first != ".." && !rel.is_absolute();
}

}  // namespace montra

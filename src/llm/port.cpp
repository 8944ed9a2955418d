/*
 * Decides who holds the model port by joining two views of the kernel: socket tables, which give
 * each listener's owner and inode, and the links in one process's descriptor folder, which name
 * the inodes it has open. `port_holder` reads both tables, `loopback_listeners` picks the matching
 * lines with the strict line parser, and the inode is the key of the join. Doubt falls on the
 * cautious side: once a listener is found, a descriptor that cannot be read leads to `Other`, not
 * to `Process`.
 */
#include "llm/port.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>

#include "core/fs.h"

namespace montra {

namespace {

// The views point into `line`, so they are valid only as long as its text is. Runs of blanks count
// as one separator.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    const size_t from = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
    // Trailing blanks leave `from` at the end of the line, and no empty field is added for them.
    if (at > from) out.push_back(line.substr(from, at - from));
  }
  return out;
}

// A whole field of digits in `base`, nothing when anything else is in it.
template <typename T>
std::optional<T> number_of(std::string_view s, int base) {
  if (s.empty()) return std::nullopt;
  for (const char ch : s)
    if (base == 16 ? !std::isxdigit(static_cast<unsigned char>(ch)) : !std::isdigit(static_cast<unsigned char>(ch)))
      return std::nullopt;
  T value{};
  // A value too large for `T` is reported in `ec` and gives nothing instead of a wrapped number.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// The bytes of an address the kernel printed as 32-bit words in this machine's byte order.
std::optional<std::string> address_of(std::string_view hex) {
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::array<unsigned char, 16> bytes{};
  for (size_t w = 0; w < hex.size() / 8; ++w) {
    const auto word = number_of<uint32_t>(hex.substr(w * 8, 8), 16);
    if (!word) return std::nullopt;
    // Copying the word's memory undoes the kernel's printing: on a little-endian machine
    // "0100007F" becomes the bytes 7F 00 00 01, which is 127.0.0.1.
    std::memcpy(bytes.data() + w * 4, &*word, 4);
  }
  char text[INET6_ADDRSTRLEN] = {0};
  if (!::inet_ntop(hex.size() == 8 ? AF_INET : AF_INET6, bytes.data(), text, sizeof text)) return std::nullopt;
  return std::string(text);
}

std::string read_or_empty(const char* path) { return read_file(path).value_or(""); }

}  // namespace

std::optional<TcpSocketLine> parse_proc_net_tcp_line(std::string_view line) {
  // sl local rem st tx:rx tr:when retrnsmt uid timeout inode …
  const std::vector<std::string_view> f = fields_of(line);
  // The inode is the tenth field, hence the minimum of ten. The heading fails here because its
  // first field does not end in a colon.
  if (f.size() < 10 || f[0].size() < 2 || f[0].back() != ':' || !number_of<unsigned>(f[0].substr(0, f[0].size() - 1), 10))
    return std::nullopt;
  const size_t colon = f[1].find(':');
  // The port is exactly four hex digits: "2258" is 8792.
  if (colon == std::string_view::npos || f[1].size() - colon - 1 != 4) return std::nullopt;
  const auto local = address_of(f[1].substr(0, colon));
  const auto port = number_of<unsigned>(f[1].substr(colon + 1), 16);
  const auto state = f[3].size() == 2 ? number_of<unsigned>(f[3], 16) : std::nullopt;
  const auto uid = number_of<uint32_t>(f[7], 10);
  const auto inode = number_of<uint64_t>(f[9], 10);
  if (!local || !port || !state || !uid || !inode) return std::nullopt;
  return TcpSocketLine{*local, static_cast<int>(*port), static_cast<int>(*state), *uid, *inode};
}

std::vector<TcpSocketLine> loopback_listeners(std::string_view table, int port) {
  static const std::set<std::string, std::less<>> reachable = {"127.0.0.1", "0.0.0.0", "::", "::ffff:127.0.0.1",
                                                               "::ffff:0.0.0.0"};
  std::vector<TcpSocketLine> out;
  size_t from = 0;
  while (from < table.size()) {
    size_t end = table.find('\n', from);
    // A last line without a newline is still read; `from` then passes the end and the loop stops.
    if (end == std::string_view::npos) end = table.size();
    if (auto s = parse_proc_net_tcp_line(table.substr(from, end - from));
        s && s->port == port && s->state == TCP_LISTEN_STATE && reachable.count(s->local))
      out.push_back(std::move(*s));
    from = end + 1;
  }
  return out;
}

PortHolder port_holder(int port, int pid) {
  std::vector<TcpSocketLine> listeners = loopback_listeners(read_or_empty("/proc/net/tcp"), port);
  for (TcpSocketLine& s : loopback_listeners(read_or_empty("/proc/net/tcp6"), port)) listeners.push_back(std::move(s));
  // Tested before the pid, so a free port is `Nobody` even when no process is recorded.
  if (listeners.empty()) return PortHolder::Nobody;
  if (pid <= 0) return PortHolder::Other;
  // The sockets among the process's descriptors: readable only for a process of this account.
  std::set<uint64_t> sockets;
  // Errors go to `ec` instead of being thrown. A folder that cannot be opened leaves `sockets`
  // empty, and the listeners then count as `Other`.
  std::error_code ec;
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (auto it = fs::directory_iterator(fds, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(it->path(), link_ec).string();
    if (link_ec || target.rfind("socket:[", 0) != 0 || target.back() != ']') continue;
    // For "socket:[12345]", 14 characters long, this takes 5 characters from position 8: "12345".
    if (const auto inode = number_of<uint64_t>(std::string_view(target).substr(8, target.size() - 9), 10))
      sockets.insert(*inode);
  }
  const uid_t me = ::geteuid();
  // One listener that fails either test decides for `Other`, even when the process holds another
  // socket on the same port.
  for (const TcpSocketLine& s : listeners)
    if (s.uid != me || !sockets.count(s.inode)) return PortHolder::Other;
  return PortHolder::Process;
}

}  // namespace montra

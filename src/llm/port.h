#pragma once
// Who listens on the model port. Any account on the computer may bind 127.0.0.1:<port> while our
// server is not running there, and a client that took any answer there for our server would hand that
// account the access key and the user's words. So the port counts as our server's only while every
// socket listening there is one of the recorded process's own descriptors and belongs to this account.
// Linux tells this through /proc/net/tcp{,6} and /proc/<pid>/fd; elsewhere nothing is ours.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace montra {

// One socket line of /proc/net/tcp or /proc/net/tcp6.
struct TcpSocketLine {
  std::string local;  // the local address as text: "127.0.0.1", "0.0.0.0", "::", "::ffff:127.0.0.1"
  int port = 0;
  int state = 0;  // the kernel's TCP state; TCP_LISTEN_STATE while listening
  uint32_t uid = 0;
  uint64_t inode = 0;
};
constexpr int TCP_LISTEN_STATE = 0x0A;

// The socket of one table line ("  0: 0100007F:2248 00000000:0000 0A … uid timeout inode …"), read
// strictly: nothing for the heading, a short line or any malformed field. The kernel prints addresses
// as words in this machine's byte order, so the same text means another address on another machine.
std::optional<TcpSocketLine> parse_proc_net_tcp_line(std::string_view line);

// The sockets of a table listening where a connection to 127.0.0.1:`port` can land: on 127.0.0.1, on
// every IPv4 address, or on an IPv6 address that takes IPv4 connections too (::, ::ffff:127.0.0.1,
// ::ffff:0.0.0.0).
std::vector<TcpSocketLine> loopback_listeners(std::string_view table, int port);

enum class PortHolder {
  Nobody,   // nothing listens there
  Process,  // every listener is a descriptor of the process and this account's
  Other,    // someone else listens (or it cannot be told)
};

// Who listens on 127.0.0.1:`port`, told against process `pid` (0: no process of ours). Reads /proc.
PortHolder port_holder(int port, int pid);

}  // namespace montra

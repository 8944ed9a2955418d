#pragma once
// Who is at the other end of a loopback connection. The desk listens on 127.0.0.1, which every account
// of the machine can reach; only the account that runs the desk may drive it, so each connection is
// matched to the account that owns the client's socket before any request on it is served.
//
// Linux asks the kernel's socket table (sock_diag) for the client side of the connection. Another
// system plugs its own form in behind the same function (see docs/platforms.md).

#include <sys/types.h>

#include <optional>

namespace montra {

// The user id owning the client's socket of the accepted TCP connection `fd`; nothing when the client
// is not on this machine's loopback, its socket is gone or is a closing remnant without an owner, or
// the table cannot be read. Callers refuse the connection then.
std::optional<uid_t> loopback_peer_uid(int fd);

}  // namespace montra

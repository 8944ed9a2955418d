#pragma once
// Plain HTTP to a desk server on this computer (127.0.0.1), for the registry's liveness check and the
// stdio bridge. Proxies from the environment are never used: the peer is always local.

#include <chrono>
#include <string>
#include <vector>

namespace montra {

struct LocalHttpAnswer {
  bool ok = false;  // a complete HTTP answer arrived (whatever its status)
  long status = 0;  // the HTTP status when `ok`
  std::string body;
  std::string error;  // why no answer arrived, when not `ok`
};

// GET http://127.0.0.1:{port}{path}. Any thread.
LocalHttpAnswer local_http_get(int port, const std::string& path, std::chrono::milliseconds limit);

// POST http://127.0.0.1:{port}{path} with the given body and extra "Name: value" headers. The Host is
// "127.0.0.1:{port}" and no Origin is sent, which is what the desk's request guard expects from a
// command-line client. Any thread.
LocalHttpAnswer local_http_post(int port, const std::string& path, const std::string& body,
                                const std::vector<std::string>& headers, std::chrono::milliseconds limit);

}  // namespace montra

#pragma once
// HTTP requests with libcurl for the program's own clients: the desk's peers on this computer, a local
// model server, an outside API. One handle per thread is kept and reset between requests, so repeated
// requests to one server reuse its connection.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace montra {

struct HttpRequest {
  std::string method = "GET";  // GET or POST
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;   // sent with POST
  std::chrono::milliseconds timeout{30000};
  // Proxies from the environment; off for peers on this computer, which a proxy cannot reach.
  bool use_proxy = true;
};

struct HttpAnswer {
  enum class Failure {
    None,     // a complete answer arrived, whatever its status
    Connect,  // nobody answered at that address (refused, unknown host, or no connection in time)
    Timeout,  // connected, but the answer did not arrive in time
    Other,    // any other transfer error
  };
  Failure failure = Failure::Other;
  long status = 0;  // the HTTP status when an answer arrived
  std::string body;
  std::string error;  // libcurl's description of the failure
  bool ok() const { return failure == Failure::None; }
};

// Performs the request on the calling thread. Never throws for network failures.
HttpAnswer http_request(const HttpRequest& request);

}  // namespace montra

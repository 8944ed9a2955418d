/*
 * Sends GET and POST requests to a local port through one helper, which fills in the core HTTP
 * request and copies its outcome into the smaller answer type.
 */
#include "mcp/local_http.h"

#include "core/http.h"

namespace montra {

namespace {

LocalHttpAnswer perform(int port, const std::string& path, const std::string* body,
                        const std::vector<std::string>& headers, std::chrono::milliseconds limit) {
  HttpRequest r;
  // The pointer, not the text, selects the method, so a POST with an empty body is still a POST.
  r.method = body ? "POST" : "GET";
  r.url = "http://127.0.0.1:" + std::to_string(port) + path;
  r.headers = headers;
  if (body) r.body = *body;
  r.timeout = limit;
  r.use_proxy = false;
  HttpAnswer h = http_request(r);
  LocalHttpAnswer a;
  a.ok = h.ok();
  a.status = h.status;
  a.body = std::move(h.body);
  a.error = std::move(h.error);
  return a;
}

}  // namespace

LocalHttpAnswer local_http_get(int port, const std::string& path, std::chrono::milliseconds limit) {
  return perform(port, path, nullptr, {}, limit);
}

LocalHttpAnswer local_http_post(int port, const std::string& path, const std::string& body,
                                const std::vector<std::string>& headers, std::chrono::milliseconds limit) {
  return perform(port, path, &body, headers, limit);
}

}  // namespace montra

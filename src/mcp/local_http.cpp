#include "mcp/local_http.h"

#include <curl/curl.h>

#include <mutex>

#include "core/download.h"

namespace montra {

namespace {

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One handle per thread, reset before each request: its connection cache keeps the connection to a
// desk open between requests, so the bridge's liveness check and forwarded call do not each pay for a
// new connection (and the desk for a new thread).
struct ThreadHandle {
  CURL* c = nullptr;
  ~ThreadHandle() {
    if (c) curl_easy_cleanup(c);
  }
};

CURL* thread_handle() {
  thread_local ThreadHandle h;
  if (!h.c) {
    curl_ready();
    h.c = curl_easy_init();
  } else {
    curl_easy_reset(h.c);
  }
  return h.c;
}

LocalHttpAnswer perform(int port, const std::string& path, const std::string* body,
                        const std::vector<std::string>& headers, std::chrono::milliseconds limit) {
  LocalHttpAnswer a;
  CURL* c = thread_handle();
  if (!c) {
    a.error = "cannot start an HTTP request";
    return a;
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  // libcurl adds "Expect: 100-continue" to larger POST bodies; the desk answers directly instead.
  if (body) list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  if (body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) {
    a.ok = true;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  } else {
    a.error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  }
  curl_slist_free_all(list);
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

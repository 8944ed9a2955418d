/*
 * Performs one blocking HTTP request on a libcurl handle that belongs to the calling thread.
 * http_request takes the handle with its options cleared, sets them from the request, lets collect
 * gather the body, and has failure_of sort the result code. Threads share no handle, so requests
 * on different threads need no lock here.
 */
#include "core/http.h"

#include <curl/curl.h>

#include "core/download.h"

namespace montra {

namespace {

// libcurl may deliver the body in several pieces, so each is appended; returning any other count
// than was received would abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct ThreadHandle {
  CURL* c = nullptr;
  ~ThreadHandle() {
    if (c) curl_easy_cleanup(c);
  }
};

// A reset clears the options of the previous request but keeps open connections, which is what
// allows their reuse.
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

HttpAnswer::Failure failure_of(CURLcode rc, long connect_time_us) {
  switch (rc) {
    case CURLE_OK:
      return HttpAnswer::Failure::None;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpAnswer::Failure::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      // Timed out before the connection was made: nobody there to answer.
      return connect_time_us > 0 ? HttpAnswer::Failure::Timeout : HttpAnswer::Failure::Connect;
    default:
      return HttpAnswer::Failure::Other;
  }
}

}  // namespace

HttpAnswer http_request(const HttpRequest& request) {
  HttpAnswer a;
  CURL* c = thread_handle();
  if (!c) {
    a.error = "cannot start an HTTP request";
    return a;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* list = nullptr;
  for (const auto& h : request.headers) list = curl_slist_append(list, h.c_str());
  const bool post = request.method == "POST";
  // libcurl adds "Expect: 100-continue" to larger POST bodies; the servers here answer directly.
  if (post) list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  // Keeps libcurl from using signals for timeouts, which would be unsound with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (!request.use_proxy) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  if (post) {
    static const std::string none;
    const std::string& body = request.body ? *request.body : none;
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so the body must outlive the transfer. The
    // explicit size lets it contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  const CURLcode rc = curl_easy_perform(c);
  curl_off_t connected = 0;
  curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected);
  a.failure = failure_of(rc, static_cast<long>(connected));
  // A 404 also ends in CURLE_OK, so it sets the status and no error; after a failed transfer the
  // status stays 0.
  if (rc == CURLE_OK)
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  else
    a.error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  curl_slist_free_all(list);
  return a;
}

}  // namespace montra

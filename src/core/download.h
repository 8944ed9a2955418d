#pragma once
// Fetching a file over HTTP(S). The file is written beside its target as "<target>.part" and renamed
// into place only when it arrived whole with status 200, so a half-fetched file never carries the real
// name. Proxies from the environment are honoured (this talks to the internet, unlike local_http).

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace montra {

// libcurl's process-wide set-up, done once whoever asks first (curl_global_init is not thread-safe).
void curl_ready();

struct DownloadOptions {
  std::string url;
  std::filesystem::path target;
  std::vector<std::string> headers;  // "Name: value"
  std::chrono::seconds timeout{60};
};

struct DownloadResult {
  bool ok = false;
  long status = 0;    // the HTTP status, when an answer arrived
  std::string error;  // why not `ok`: the transfer's error, "HTTP 404", or a file error
};

DownloadResult download_file(const DownloadOptions& options);

// A path for a URL: every byte but the unreserved characters and "/" percent-encoded, so "[", "]" and
// "," of a file name travel safely.
std::string url_path_encode(std::string_view path);

}  // namespace montra

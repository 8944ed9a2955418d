#pragma once
// Fetching a file over HTTP(S). The file is written beside its target as "<target>.part" and renamed
// into place only when it arrived whole, so a half-fetched file never carries the real name: either in
// one go (status 200), or resumably for files of gigabytes. Proxies from the environment are honoured (this
// talks to the internet, unlike local_http).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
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

// Where a resumable download stands, told after each chunk written.
struct DownloadProgress {
  uint64_t done = 0;              // bytes of the file on disk, resumed ones included
  std::optional<uint64_t> total;  // the size the server announced (held + Content-Length)
};

struct ResumableDownloadOptions {
  std::string url;
  std::filesystem::path target;
  std::vector<std::string> headers;  // "Name: value"
  // How long connecting, or a transfer with no byte arriving, may take: files of gigabytes take as long
  // as they take, a stalled one does not.
  std::chrono::seconds timeout{60};
  // The size to expect when the server announces none: the file must then come within 5 % of it.
  std::optional<uint64_t> size_hint;
  size_t chunk = size_t{1} << 20;  // bytes written between progress calls
  // Called once when the answer starts and after every chunk; answering false cancels the download
  // before the next chunk is written.
  std::function<bool(const DownloadProgress&)> on_progress;
};

struct ResumableDownloadResult {
  enum class End {
    Done,        // the file is in place under its name
    Cancelled,   // on_progress said stop; "<target>.part" keeps what arrived
    Incomplete,  // the transfer ended short of the announced (or expected) size; the part is kept
    Failed,      // a transfer, status or file error; see error
  };
  End end = End::Failed;
  long status = 0;
  uint64_t size = 0;  // bytes of the finished file
  std::string error;
  bool ok() const { return end == End::Done; }
};

// Downloads `target` through "<target>.part", continuing a part left by an earlier attempt with
// "Range: bytes={held}-": 206 appends, 200 starts the part over, 416 to a resumed request means the part
// is already whole, anything else writes nothing. A failed or cancelled download keeps its part for the
// next attempt, except a part that grew beyond the announced size, which can never become right.
ResumableDownloadResult download_resumable(const ResumableDownloadOptions& options);

// A path for a URL: every byte but the unreserved characters and "/" percent-encoded, so "[", "]" and
// "," of a file name travel safely.
std::string url_path_encode(std::string_view path);

}  // namespace montra

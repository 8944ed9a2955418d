#pragma once
// Fetching a file over HTTP(S). The file is written beside its target as "<target>.part" and renamed
// into place only when it arrived whole and is what the caller expects of it, so a half-fetched or
// foreign file never carries the real name: either in one go (status 200), or resumably for files of
// gigabytes. The part is always a regular file of the download's own making, never a link followed. Proxies from the environment are honoured (this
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
  // A body larger than this fails as soon as it passes it (0: no limit).
  uint64_t max_bytes = 0;
  // Called on the whole part before it takes the name; an error text refuses it and nothing is kept.
  std::function<std::optional<std::string>(const std::filesystem::path& part)> check{};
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
  // The file's exact size when it is known beforehand (published beside it): an answer announcing
  // another size writes nothing, and the file takes its name at exactly this size or not at all.
  std::optional<uint64_t> size;
  // The size to expect when neither `size` nor the server says: the file must then come within 5 % of it.
  std::optional<uint64_t> size_hint;
  size_t chunk = size_t{1} << 20;  // bytes written between progress calls
  // Called once when the answer starts and after every chunk; answering false cancels the download
  // before the next chunk is written.
  std::function<bool(const DownloadProgress&)> on_progress;
  // Called on the whole part before it takes the name (a digest, say); an error text refuses it.
  std::function<std::optional<std::string>(const std::filesystem::path& part)> check{};
};

struct ResumableDownloadResult {
  enum class End {
    Done,        // the file is in place under its name
    Cancelled,   // on_progress said stop; "<target>.part" keeps what arrived
    Incomplete,  // the transfer ended short of the announced (or expected) size; the part is kept
    Failed,      // a transfer, status or file error; see error
    Rejected,    // the file arrived whole but is not the one expected (size or `check`); nothing is kept
  };
  End end = End::Failed;
  long status = 0;
  uint64_t size = 0;  // bytes of the finished file
  std::string error;
  bool ok() const { return end == End::Done; }
};

// Downloads `target` through "<target>.part", continuing a part left by an earlier attempt with
// "Range: bytes={held}-": a 206 whose Content-Range starts exactly at the bytes held (and whose total is
// the expected size, when one is known) appends; a 206 of any other range throws the part away and asks
// once more for the whole file; 200 starts the part over; 416 to a resumed request means the part is
// already whole (when its Content-Range total, if any, is the part's size); anything else writes
// nothing. The part is opened without following links, and a part that is no regular file is replaced.
// A failed or cancelled download keeps its part for the next attempt, except a part that grew beyond the
// announced size, which can never become right. Whatever way the part became whole, it takes the name
// only after the size and `check` agree.
ResumableDownloadResult download_resumable(const ResumableDownloadOptions& options);

// A Content-Range header's value: "bytes FIRST-LAST/TOTAL", "bytes FIRST-LAST/*" or, for an answer that
// could not serve the range, "bytes */TOTAL". Nothing for anything else, including a LAST before FIRST or
// a TOTAL not beyond LAST.
struct ContentRange {
  std::optional<uint64_t> first, last;  // both or neither
  std::optional<uint64_t> total;
};
std::optional<ContentRange> parse_content_range(std::string_view value);

// Every byte of `text` but the unreserved characters (letters, digits, "-", ".", "_", "~") and those in
// `keep` percent-encoded with capital hexadecimal digits: a part of a URL, a query value or the body of
// a data: URL.
std::string percent_encode(std::string_view text, std::string_view keep = {});

// A path for a URL: every byte but the unreserved characters and "/" percent-encoded, so "[", "]" and
// "," of a file name travel safely.
std::string url_path_encode(std::string_view path);

}  // namespace montra

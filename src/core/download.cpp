#include "core/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>
#include <system_error>

namespace montra {

namespace fs = std::filesystem;

void curl_ready() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

std::string errno_text(const fs::path& path) {
  return std::error_code(errno, std::generic_category()).message() + ": " + path.string();
}

// A descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() { close(); }
  bool close() {
    const bool ok = fd < 0 || ::close(fd) == 0;
    fd = -1;
    return ok;
  }
};

bool write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// A part file is only ever written through a descriptor of our own making: an entry of another kind
// under its name (a link, say, which would carry the bytes wherever it points) is removed first, and
// the file is created afresh without following links.
bool clear_entry(const fs::path& path, std::string& error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    error = errno_text(path);
    return false;
  }
  if ((S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) != 0 && errno != ENOENT) {
    error = errno_text(path) + " (not a regular file)";
    return false;
  }
  return true;
}

int create_part(const fs::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

struct Plain {
  const DownloadOptions* o = nullptr;
  int fd = -1;
  uint64_t written = 0;
  bool too_large = false;
  bool write_failed = false;
};

size_t write_plain(char* data, size_t size, size_t n, void* self) {
  Plain& p = *static_cast<Plain*>(self);
  const size_t bytes = size * n;
  if (p.o->max_bytes > 0 && p.written + bytes > p.o->max_bytes) {
    p.too_large = true;
    return 0;
  }
  if (!write_all(p.fd, data, bytes)) {
    p.write_failed = true;
    return 0;
  }
  p.written += bytes;
  return bytes;
}

}  // namespace

DownloadResult download_file(const DownloadOptions& o) {
  curl_ready();
  DownloadResult r;
  const fs::path part = fs::path(o.target.string() + ".part");
  if (!clear_entry(part, r.error)) return r;
  Fd file(create_part(part));
  if (file.fd < 0) {
    r.error = errno_text(part);
    return r;
  }
  Plain plain{&o, file.fd};
  std::unique_ptr<CURL, void (*)(CURL*)> c(curl_easy_init(), &curl_easy_cleanup);
  curl_slist* list = nullptr;
  for (const std::string& h : o.headers) list = curl_slist_append(list, h.c_str());
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c.get(), CURLOPT_URL, o.url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c.get(), CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT, static_cast<long>(o.timeout.count()));
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, write_plain);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &plain);
  if (list) curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, list);
  const CURLcode code = curl_easy_perform(c.get());
  curl_slist_free_all(list);
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &r.status);
  const bool written = file.close() && !plain.write_failed;
  std::error_code ec;
  if (plain.too_large)
    r.error = "more than " + std::to_string(o.max_bytes) + " bytes";
  else if (code != CURLE_OK)
    r.error = errbuf[0] ? errbuf : curl_easy_strerror(code);
  else if (r.status != 200)
    r.error = "HTTP " + std::to_string(r.status);
  else if (!written)
    r.error = "could not write " + part.string();
  else if (const auto refused = o.check ? o.check(part) : std::nullopt)
    r.error = *refused;
  else {
    fs::rename(part, o.target, ec);
    if (ec) r.error = ec.message() + ": " + o.target.string();
  }
  r.ok = r.error.empty();
  if (!r.ok) fs::remove(part, ec);
  return r;
}

std::string percent_encode(std::string_view text, std::string_view keep) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : text) {
    const bool plain = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                       ch == '-' || ch == '.' || ch == '_' || ch == '~' ||
                       keep.find(static_cast<char>(ch)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

std::string url_path_encode(std::string_view path) { return percent_encode(path, "/"); }

namespace {

std::optional<uint64_t> count_of(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (const char ch : s)
    if (ch < '0' || ch > '9') return std::nullopt;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
    v.remove_suffix(1);
  if (v.size() < 6) return std::nullopt;
  for (size_t i = 0; i < 5; ++i)
    if (std::tolower(static_cast<unsigned char>(v[i])) != "bytes"[i]) return std::nullopt;
  if (v[5] != ' ') return std::nullopt;
  v.remove_prefix(6);
  const size_t slash = v.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view span = v.substr(0, slash), size = v.substr(slash + 1);
  ContentRange r;
  if (size != "*") {
    r.total = count_of(size);
    if (!r.total) return std::nullopt;
  }
  if (span == "*") return r.total ? std::optional(r) : std::nullopt;
  const size_t dash = span.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  r.first = count_of(span.substr(0, dash));
  r.last = count_of(span.substr(dash + 1));
  if (!r.first || !r.last || *r.last < *r.first || (r.total && *r.total <= *r.last)) return std::nullopt;
  return r;
}

namespace {

// One request of a resumable download, and what its answer did to the part.
struct Resume {
  const ResumableDownloadOptions* o = nullptr;
  CURL* curl = nullptr;
  fs::path part;
  Fd* file = nullptr;  // the part, open when one is held
  uint64_t held = 0;   // bytes in the part before this request
  std::string content_range;
  bool started = false;
  bool writing = false;  // the answer's body belongs in the part
  bool cancelled = false;
  bool write_failed = false;
  bool misplaced = false;    // a 206 of bytes that do not continue the part
  bool oversized = false;    // more bytes than the file can have
  std::string refused;       // an answer announcing a size other than the expected one
  std::string buffer;
  uint64_t done = 0;
  std::optional<uint64_t> total;

  bool flush() {
    if (buffer.empty() || file->fd < 0) return true;
    const bool ok = write_all(file->fd, buffer.data(), buffer.size());
    done += buffer.size();
    buffer.clear();
    if (!ok) write_failed = true;
    return ok;
  }
  bool progress() {
    if (o->on_progress && !o->on_progress(DownloadProgress{done, total})) cancelled = true;
    return !cancelled;
  }
  // Starts the part over: emptied when held, else created.
  bool restart() {
    if (file->fd >= 0) return ::ftruncate(file->fd, 0) == 0 && ::lseek(file->fd, 0, SEEK_SET) == 0;
    *file = Fd(create_part(part));
    return file->fd >= 0;
  }
  // The first bytes of the answer decide what happens to the part.
  bool begin() {
    started = true;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (status != 200 && status != 206) return true;  // the body is an error page: nothing is written
    uint64_t from = 0;
    std::optional<uint64_t> whole;  // the file's size as this answer tells it
    std::optional<uint64_t> end;    // where this answer's bytes end
    if (status == 206) {
      // Bytes are appended only where they belong: right after the ones held, of a file of the size
      // expected. Anything else would splice another file's (or another place's) bytes into this one.
      const auto range = parse_content_range(content_range);
      const bool continues = range && range->first && *range->first == held &&
                             (length < 0 || static_cast<uint64_t>(length) == *range->last - *range->first + 1) &&
                             (!range->total || *range->total == *range->last + 1);
      if (!continues) {
        misplaced = true;
        return false;
      }
      from = held;
      whole = range->total;
      end = *range->last + 1;
    } else if (length >= 0) {
      whole = static_cast<uint64_t>(length);
    }
    if (o->size && whole && *whole != *o->size) {
      refused = "the server announced " + std::to_string(*whole) + " bytes, expected " + std::to_string(*o->size);
      return false;
    }
    if (from == 0 ? !restart() : ::lseek(file->fd, 0, SEEK_END) != static_cast<off_t>(held)) {
      write_failed = true;
      return false;
    }
    writing = true;
    done = from;
    total = whole ? whole : o->size ? o->size : end;
    return progress();
  }
};

size_t resume_write(char* data, size_t size, size_t n, void* self) {
  Resume& r = *static_cast<Resume*>(self);
  const size_t bytes = size * n;
  if (!r.started && !r.begin()) return 0;
  if (!r.writing) return bytes;
  if (r.total && r.done + r.buffer.size() + bytes > *r.total) {
    r.oversized = true;
    return 0;
  }
  r.buffer.append(data, bytes);
  while (r.buffer.size() >= r.o->chunk) {
    std::string rest = r.buffer.substr(r.o->chunk);
    r.buffer.resize(r.o->chunk);
    if (!r.flush()) return 0;
    r.buffer = std::move(rest);
    if (!r.progress()) return 0;
  }
  return bytes;
}

size_t resume_header(char* data, size_t size, size_t n, void* self) {
  Resume& r = *static_cast<Resume*>(self);
  const std::string_view line(data, size * n);
  // Each answer of a redirect chain starts with its status line; only the last one's headers count.
  if (line.rfind("HTTP/", 0) == 0) r.content_range.clear();
  constexpr std::string_view name = "content-range:";
  if (line.size() > name.size()) {
    bool match = true;
    for (size_t i = 0; i < name.size() && match; ++i)
      match = std::tolower(static_cast<unsigned char>(line[i])) == name[i];
    if (match) {
      std::string_view value = line.substr(name.size());
      while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front()))) value.remove_prefix(1);
      while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
      r.content_range = std::string(value);
    }
  }
  return size * n;
}

// Opens the part an earlier attempt left, without following a link; anything but a regular file under
// its name is removed. {descriptor or -1, bytes held}, or an error.
std::optional<std::string> open_held(const fs::path& part, Fd& file, uint64_t& held) {
  held = 0;
  struct stat st {};
  if (::lstat(part.c_str(), &st) != 0) return errno == ENOENT ? std::nullopt : std::optional(errno_text(part));
  if (!S_ISREG(st.st_mode)) {
    std::string error;
    if (!clear_entry(part, error)) return error;
    return std::nullopt;
  }
  file = Fd(::open(part.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0) return errno_text(part);
  if (!S_ISREG(st.st_mode)) return part.string() + " is not a regular file";
  held = static_cast<uint64_t>(st.st_size);
  return std::nullopt;
}

}  // namespace

ResumableDownloadResult download_resumable(const ResumableDownloadOptions& o) {
  using End = ResumableDownloadResult::End;
  curl_ready();
  ResumableDownloadResult result;
  const fs::path part = fs::path(o.target.string() + ".part");
  std::error_code ec;
  Fd file;
  uint64_t held = 0;
  if (const auto error = open_held(part, file, held)) {
    result.error = *error;
    return result;
  }
  // A part longer than the file can never become it.
  if (o.size && held > *o.size) {
    if (::ftruncate(file.fd, 0) != 0) {
      result.error = errno_text(part);
      return result;
    }
    held = 0;
  }

  // Throws the part away: it is not the start of this file (or not this file at all).
  const auto drop_part = [&] {
    file.close();
    fs::remove(part, ec);
  };
  // The part holds the whole file; it takes the name only when it is the file expected.
  const auto finish = [&](uint64_t size) {
    file.close();
    std::optional<std::string> refused;
    if (o.size && size != *o.size)
      refused = "got " + std::to_string(size) + " bytes, expected " + std::to_string(*o.size);
    else if (o.check)
      refused = o.check(part);
    if (refused) {
      fs::remove(part, ec);
      result.end = End::Rejected;
      result.error = *refused;
      return result;
    }
    fs::rename(part, o.target, ec);
    if (ec) {
      result.error = ec.message() + ": " + o.target.string();
      return result;
    }
    result.end = End::Done;
    result.size = size;
    return result;
  };
  // The size a download without `size` or an announced total must come near.
  const auto near_hint = [&](uint64_t size) {
    return !o.size_hint || std::abs(static_cast<double>(size) - static_cast<double>(*o.size_hint)) <=
                               0.05 * static_cast<double>(*o.size_hint);
  };

  // A second request only when the first answered with misplaced bytes: then for the whole file.
  for (int attempt = 0;; ++attempt) {
    Resume r;
    r.o = &o;
    r.part = part;
    r.file = &file;
    r.held = held;
    std::unique_ptr<CURL, void (*)(CURL*)> c(curl_easy_init(), &curl_easy_cleanup);
    r.curl = c.get();
    curl_slist* list = nullptr;
    for (const std::string& h : o.headers) list = curl_slist_append(list, h.c_str());
    if (held > 0) list = curl_slist_append(list, ("Range: bytes=" + std::to_string(held) + "-").c_str());
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c.get(), CURLOPT_URL, o.url.c_str());
    curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c.get(), CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT, static_cast<long>(o.timeout.count()));
    curl_easy_setopt(c.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c.get(), CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.timeout.count()));
    curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c.get(), CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, resume_write);
    curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &r);
    curl_easy_setopt(c.get(), CURLOPT_HEADERFUNCTION, resume_header);
    curl_easy_setopt(c.get(), CURLOPT_HEADERDATA, &r);
    if (list) curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, list);
    const CURLcode code = curl_easy_perform(c.get());
    curl_slist_free_all(list);
    result.status = 0;
    curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &result.status);
    if (code == CURLE_OK && !r.started) r.begin();  // an empty body still says what to do
    // What arrived before a failure is kept for the next attempt; a cancel writes nothing more.
    if (r.cancelled) r.buffer.clear();
    r.flush();

    if (r.misplaced) {
      if (attempt == 0) {
        drop_part();
        held = 0;
        continue;
      }
      result.error = "the server sent bytes of another place (Content-Range: " + r.content_range + ")";
      return result;
    }
    if (!r.refused.empty()) {
      result.error = r.refused;
      return result;
    }
    if (r.cancelled) {
      result.end = End::Cancelled;
      return result;
    }
    if (r.write_failed) {
      result.error = "could not write " + part.string();
      return result;
    }
    if (r.oversized) {
      drop_part();
      result.error = "more bytes than the " + std::to_string(*r.total) + " announced";
      return result;
    }
    if (result.status == 416 && held > 0 && (code == CURLE_OK || code == CURLE_WRITE_ERROR)) {
      // The server has nothing past the part: whole, if the part is as long as the file.
      const auto range = parse_content_range(r.content_range);
      const std::optional<uint64_t> total = o.size ? o.size : range && range->total ? range->total : std::nullopt;
      if (total ? held == *total : near_hint(held)) return finish(held);
      if (attempt == 0) {
        drop_part();
        held = 0;
        continue;
      }
      result.error = "HTTP 416";
      return result;
    }
    if (code != CURLE_OK) {
      result.error = errbuf[0] ? errbuf : curl_easy_strerror(code);
      return result;
    }
    if (!r.writing) {
      result.error = "HTTP " + std::to_string(result.status);
      return result;
    }
    const uint64_t size = r.done;
    if (r.total ? size != *r.total : !near_hint(size)) {
      result.end = End::Incomplete;
      result.size = size;
      result.error = "got " + std::to_string(size) + " bytes";
      return result;
    }
    return finish(size);
  }
}

}  // namespace montra

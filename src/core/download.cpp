#include "core/download.h"

#include <curl/curl.h>

#include <cmath>
#include <cstdio>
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

size_t write_to(char* data, size_t size, size_t n, void* file) {
  return std::fwrite(data, size, n, static_cast<std::FILE*>(file)) * size;
}

}  // namespace

DownloadResult download_file(const DownloadOptions& o) {
  curl_ready();
  DownloadResult r;
  const fs::path part = fs::path(o.target.string() + ".part");
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(part.c_str(), "wb"), &std::fclose);
  if (!file) {
    r.error = std::error_code(errno, std::generic_category()).message() + ": " + part.string();
    return r;
  }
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
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, write_to);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, file.get());
  if (list) curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, list);
  const CURLcode code = curl_easy_perform(c.get());
  curl_slist_free_all(list);
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &r.status);
  const bool written = std::fflush(file.get()) == 0 && !std::ferror(file.get());
  file.reset();
  std::error_code ec;
  if (code != CURLE_OK)
    r.error = errbuf[0] ? errbuf : curl_easy_strerror(code);
  else if (r.status != 200)
    r.error = "HTTP " + std::to_string(r.status);
  else if (!written)
    r.error = "could not write " + part.string();
  else {
    fs::rename(part, o.target, ec);
    if (ec) r.error = ec.message() + ": " + o.target.string();
  }
  r.ok = r.error.empty();
  if (!r.ok) fs::remove(part, ec);
  return r;
}

std::string url_path_encode(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : path) {
    const bool keep = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                      ch == '-' || ch == '.' || ch == '_' || ch == '~' || ch == '/';
    if (keep) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

}  // namespace montra

namespace montra {

namespace {

struct Resume {
  const ResumableDownloadOptions* o = nullptr;
  CURL* curl = nullptr;
  fs::path part;
  uint64_t held = 0;  // bytes in the part before this request
  bool started = false;
  bool writing = false;  // the answer's body belongs in the part
  bool cancelled = false;
  bool write_failed = false;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file{nullptr, &std::fclose};
  std::string buffer;
  uint64_t done = 0;
  std::optional<uint64_t> total;

  bool flush() {
    if (buffer.empty() || !file) return true;
    const bool ok = std::fwrite(buffer.data(), 1, buffer.size(), file.get()) == buffer.size();
    done += buffer.size();
    buffer.clear();
    if (!ok) write_failed = true;
    return ok;
  }
  bool progress() {
    if (o->on_progress && !o->on_progress(DownloadProgress{done, total})) cancelled = true;
    return !cancelled;
  }
  // The first bytes of the answer decide what happens to the part.
  bool begin() {
    started = true;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (status != 200 && status != 206) return true;  // the body is an error page: nothing is written
    const bool append = status == 206 && held > 0;
    file.reset(std::fopen(part.c_str(), append ? "ab" : "wb"));
    if (!file) {
      write_failed = true;
      return false;
    }
    writing = true;
    done = append ? held : 0;
    if (length >= 0) total = done + static_cast<uint64_t>(length);
    return progress();
  }
};

size_t resume_write(char* data, size_t size, size_t n, void* self) {
  Resume& r = *static_cast<Resume*>(self);
  const size_t bytes = size * n;
  if (!r.started && !r.begin()) return 0;
  if (!r.writing) return bytes;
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

}  // namespace

ResumableDownloadResult download_resumable(const ResumableDownloadOptions& o) {
  using End = ResumableDownloadResult::End;
  curl_ready();
  ResumableDownloadResult result;
  Resume r;
  r.o = &o;
  r.part = fs::path(o.target.string() + ".part");
  std::error_code ec;
  if (fs::is_regular_file(r.part, ec)) r.held = fs::file_size(r.part, ec);
  if (ec) r.held = 0;

  std::unique_ptr<CURL, void (*)(CURL*)> c(curl_easy_init(), &curl_easy_cleanup);
  r.curl = c.get();
  curl_slist* list = nullptr;
  for (const std::string& h : o.headers) list = curl_slist_append(list, h.c_str());
  if (r.held > 0) list = curl_slist_append(list, ("Range: bytes=" + std::to_string(r.held) + "-").c_str());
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
  if (list) curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, list);
  const CURLcode code = curl_easy_perform(c.get());
  curl_slist_free_all(list);
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &result.status);
  if (code == CURLE_OK && !r.started) r.begin();  // an empty body still says what to do
  // What arrived before a failure is kept for the next attempt; a cancel writes nothing more.
  if (r.cancelled) r.buffer.clear();
  r.flush();
  const bool closed = !r.file || std::fclose(r.file.release()) == 0;
  if (!closed) r.write_failed = true;

  const auto finish = [&](uint64_t size) {
    fs::rename(r.part, o.target, ec);
    if (ec) {
      result.error = ec.message() + ": " + o.target.string();
      return result;
    }
    result.end = End::Done;
    result.size = size;
    return result;
  };
  if (r.cancelled) {
    result.end = End::Cancelled;
    return result;
  }
  if (r.write_failed) {
    result.error = "could not write " + r.part.string();
    return result;
  }
  if (result.status == 416 && r.held > 0 && (code == CURLE_OK || code == CURLE_WRITE_ERROR))
    return finish(r.held);
  if (code != CURLE_OK) {
    result.error = errbuf[0] ? errbuf : curl_easy_strerror(code);
    if (r.writing && r.total && r.done > *r.total) fs::remove(r.part, ec);
    return result;
  }
  if (!r.writing) {
    result.error = "HTTP " + std::to_string(result.status);
    return result;
  }
  const uint64_t size = r.done;
  const bool whole = r.total ? size == *r.total
                     : o.size_hint
                         ? std::abs(static_cast<double>(size) - static_cast<double>(*o.size_hint)) <=
                               0.05 * static_cast<double>(*o.size_hint)
                         : true;
  if (!whole) {
    result.end = End::Incomplete;
    result.size = size;
    result.error = "got " + std::to_string(size) + " bytes";
    if (r.total && size > *r.total) fs::remove(r.part, ec);
    return result;
  }
  return finish(size);
}

}  // namespace montra

#include "core/download.h"

#include <curl/curl.h>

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

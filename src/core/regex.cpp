// Compiles a pattern once with PCRE2 in the constructor, then reuses that code for every later
// call. Searching, anchored matching and collecting all matches go through one private routine,
// which turns PCRE2's offset table into a Match owning its strings; replacement hands the whole
// subject to PCRE2 instead. Match data is allocated per call, so the const methods leave the
// object unchanged. A moved-from object has no compiled code and must not be matched with until it
// is assigned again.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/regex.h"

#include <pcre2.h>

#include <stdexcept>

namespace montra {

struct Regex::Impl {
  pcre2_code* code = nullptr;
  ~Impl() {
    // The code is still null when compilation failed and the constructor threw.
    if (code) pcre2_code_free(code);
  }
};

Regex::Regex(std::string_view pattern) : Regex(pattern, Options{}) {}

Regex::Regex(std::string_view pattern, Options options) : pattern_(pattern), impl_(std::make_unique<Impl>()) {
  uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (options.caseless) flags |= PCRE2_CASELESS;
  if (options.multiline) flags |= PCRE2_MULTILINE;
  if (options.dotall) flags |= PCRE2_DOTALL;
  int err = 0;
  PCRE2_SIZE off = 0;
  impl_->code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &err, &off, nullptr);
  if (!impl_->code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    throw std::invalid_argument(std::string(pattern) + ": " + reinterpret_cast<char*>(buf) + " at " +
                                std::to_string(off));
  }
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when unavailable
}

// Defaulted here rather than in the header because unique_ptr needs the complete Impl to delete
// it.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<Regex::Match> Regex::run(std::string_view subject, size_t start, bool anchored) const {
  // A start equal to the size is allowed, so that an empty match at the very end can be found.
  if (start > subject.size()) return std::nullopt;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
  if (!md) throw std::bad_alloc();
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                       anchored ? PCRE2_ANCHORED : 0, md, nullptr);
  if (rc < 0) {
    pcre2_match_data_free(md);
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    return std::nullopt;  // matching limits and the like count as no match
  }
  uint32_t count = pcre2_get_ovector_count(md);
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  uint32_t groups = 0;
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &groups);
  Match m;
  for (uint32_t i = 0; i <= groups; ++i) {
    // Absent groups keep their slot, so indexes follow the pattern: (a)|(b) on "b" gives nothing
    // for group 1 and "b" with span 0, 1 for group 2.
    if (i < count && ov[2 * i] != PCRE2_UNSET) {
      m.groups.emplace_back(std::string(subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i])));
      m.spans.emplace_back(ov[2 * i], ov[2 * i + 1]);
    } else {
      m.groups.emplace_back(std::nullopt);
      m.spans.emplace_back(std::string_view::npos, std::string_view::npos);
    }
  }
  pcre2_match_data_free(md);
  return m;
}

std::optional<Regex::Match> Regex::search(std::string_view subject, size_t start) const {
  return run(subject, start, false);
}

std::optional<Regex::Match> Regex::match_at(std::string_view subject, size_t start) const {
  return run(subject, start, true);
}

std::vector<Regex::Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> out;
  size_t pos = 0;
  while (pos <= subject.size()) {
    auto m = run(subject, pos, false);
    if (!m) break;
    auto [b, e] = m->spans[0];
    out.push_back(std::move(*m));
    if (e == b) {
      // Step over one whole character after an empty match.
      if (e >= subject.size()) break;
      size_t step = 1;
      // Bytes of the form 10xxxxxx continue a UTF-8 character. Without the step the same empty
      // match would repeat forever; a* on "baa" yields spans 0-0, 1-3 and 3-3.
      while (e + step < subject.size() && (static_cast<unsigned char>(subject[e + step]) & 0xC0) == 0x80)
        ++step;
      pos = e + step;
    } else {
      pos = e;
    }
  }
  return out;
}

std::string Regex::replace_all(std::string_view subject, std::string_view with) const {
  std::string out(subject.size() + 64, '\0');
  // If the first guess at the size is too small, PCRE2 reports the needed length, including the
  // terminating zero, and the second attempt uses it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE len = out.size();
    int rc = pcre2_substitute(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                              PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, nullptr,
                              reinterpret_cast<PCRE2_SPTR>(with.data()), with.size(),
                              reinterpret_cast<PCRE2_UCHAR*>(out.data()), &len);
    if (rc == PCRE2_ERROR_NOMEMORY) {
      out.resize(len);
      continue;
    }
    if (rc < 0) throw std::invalid_argument("replacement failed for " + pattern_);
    // On success the length excludes the terminating zero, so this trims the spare space.
    out.resize(len);
    return out;
  }
  throw std::invalid_argument("replacement failed for " + pattern_);
}

}  // namespace montra

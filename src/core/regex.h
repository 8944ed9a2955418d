#pragma once
// Regular expressions on PCRE2 with UTF and Unicode properties: \w, \d and \b know Cyrillic letters,
// and subjects with invalid UTF-8 are searched rather than refused.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace montra {

class Regex {
 public:
  struct Options {
    bool caseless = false;
    bool multiline = false;
    bool dotall = false;
  };
  struct Match {
    // Group 0 is the whole match; a group that did not take part is nothing.
    std::vector<std::optional<std::string>> groups;
    std::vector<std::pair<size_t, size_t>> spans;  // byte offsets [begin, end); npos for absent groups
    const std::optional<std::string>& operator[](size_t i) const { return groups.at(i); }
    std::string str(size_t i) const { return groups.at(i).value_or(""); }
  };

  // Throws std::invalid_argument "{pattern}: {reason} at {offset}" for a bad pattern.
  explicit Regex(std::string_view pattern);
  Regex(std::string_view pattern, Options options);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // First match anywhere at or after `start` (a search, not a whole match).
  std::optional<Match> search(std::string_view subject, size_t start = 0) const;
  bool found_in(std::string_view subject) const { return search(subject).has_value(); }
  // Match anchored at `start`.
  std::optional<Match> match_at(std::string_view subject, size_t start = 0) const;
  // Every non-overlapping match from the start.
  std::vector<Match> find_all(std::string_view subject) const;
  // Replaces every match by `with`, where $1…$9 name groups (PCRE2 extended substitution syntax).
  std::string replace_all(std::string_view subject, std::string_view with) const;

  const std::string& pattern() const { return pattern_; }

 private:
  struct Impl;
  std::string pattern_;
  std::unique_ptr<Impl> impl_;
  std::optional<Match> run(std::string_view subject, size_t start, bool anchored) const;
};

}  // namespace montra

// The colour grade check on filter texts an assistant or the page may send. Apart from crashes and
// hangs, one rule of ffmpeg's own can be checked without a filter parser of our own: in the filter
// graphs of newer ffmpeg command-line tools, an option whose name starts with "/" takes its value from
// the file the value names ("eq=/contrast=/home/u/.ssh/id_rsa"), so a grade the check allows must have
// no such option. The rule is checked on texts without quotes and escapes, where ffmpeg's reading is a
// plain split.

#include <algorithm>
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "render/filters.h"

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split(std::string_view s, char at) {
  std::vector<std::string_view> out;
  size_t from = 0;
  while (true) {
    size_t to = s.find(at, from);
    out.push_back(s.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from));
    if (to == std::string_view::npos) return out;
    from = to + 1;
  }
}

// The characters ffmpeg reads an option name from; anything else makes the item a positional value.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '/' || c == '.';
}

// An option of one of the filters that reads its value from a file, in a text without quotes and
// escapes: filters split at ",", a filter's options follow its first "=" and split at ":", and an
// option is "name=value" only when its name is made of name characters.
bool has_file_valued_option(std::string_view filters) {
  for (std::string_view filter : split(filters, ',')) {
    size_t eq = filter.find('=');
    if (eq == std::string_view::npos) continue;
    for (std::string_view option : split(filter.substr(eq + 1), ':')) {
      size_t name_end = option.find('=');
      if (name_end == std::string_view::npos) continue;
      std::string_view name = trimmed(option.substr(0, name_end));
      if (name.starts_with('/') && std::all_of(name.begin(), name.end(), is_name_char)) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view filters = montra::fuzz::as_text(data, size);
  const bool allowed = !montra::grade_filter_error(filters).has_value();
  if (allowed && filters.find_first_of("'\\") == std::string_view::npos && has_file_valued_option(filters)) {
    std::fprintf(stderr, "a grade that reads an option from a file is allowed: %.*s\n",
                 static_cast<int>(filters.size()), filters.data());
    std::abort();
  }
  return 0;
}

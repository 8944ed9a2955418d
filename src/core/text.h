#pragma once
// Small text and number helpers shared by every module: the interface language, Python-compatible
// number forms, trimming, shortening and shell quoting for log lines.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace montra {

// The interface language: "en" or "ru". Each thread reads the language of the request it is answering
// or of the request that started its work (a LangScope it holds), and otherwise the process-wide one,
// "en" unless a command-line tool or a test sets it. Requests never set it. Values other than
// "ru"/"en" are ignored.
void set_lang(std::string_view lang);
std::string_view lang();
bool lang_is_ru();
// The language of the LangScope this thread is in; nothing outside one (a request that named no
// language, work that started without one). For choices that have a better fallback than the
// process-wide value, such as the project's own language.
std::optional<std::string_view> scoped_lang();

// While it lives, this thread speaks `lang` whatever the process-wide language is; a request's answer is
// made under one, so two pages in different languages each read their own. Scopes nest.
class LangScope {
 public:
  explicit LangScope(std::string_view lang);
  ~LangScope();
  LangScope(const LangScope&) = delete;
  LangScope& operator=(const LangScope&) = delete;

 private:
  int saved_;
};

// The text in the interface language.
std::string tl(std::string_view ru, std::string_view en);

// Rounds to `digits` decimals with halves going to the even neighbour, on the exact binary value
// (the same result as Python's round()).
double round_half_even(double x, int digits = 0);

// Shortest general number form: 12.0 → "12", 2.5 → "2.5", -5.0 → "-5", 0.1 → "0.1".
std::string fmt_g(double x);
// Python's repr of a float: 12.0 → "12.0", 2.5 → "2.5", 1e16 → "1e+16".
std::string py_float(double x);
// Fixed decimals as printf("%.Nf") would write them.
std::string fmt_fixed(double x, int decimals);

std::string trim(std::string_view s);
std::string to_lower_ascii(std::string_view s);
// Lower case by Unicode rules (Cyrillic, accented Latin, Greek…); invalid bytes pass through unchanged.
std::string to_lower(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
std::vector<std::string> split(std::string_view s, char sep);

// Number of Unicode characters (code points) in UTF-8 text; invalid bytes count as one each.
size_t utf8_length(std::string_view s);
// The first n characters of UTF-8 text.
std::string utf8_prefix(std::string_view s, size_t n);
// `s` when it has at most n characters, else its first n characters and "… (+{cut})".
std::string short_text(std::string_view s, size_t n);

// Quotes one argument for a POSIX shell (as Python's shlex.quote does) and joins a whole command.
std::string shell_quote(std::string_view arg);
std::string shell_join(const std::vector<std::string>& argv);

}  // namespace montra

#pragma once
// The JSON toolkit: nlohmann's ordered_json keeps key order as written, and the dumps keep UTF-8 text
// as it is (invalid bytes are replaced, never thrown on).

#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace montra {

using Json = nlohmann::ordered_json;

// A JSON text that could not be read; the message says where and why.
class JsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How deep arrays and objects may nest in a parsed text. Every parse below refuses deeper texts, so
// that no tree the program holds is too deep to copy, compare or write out again.
inline constexpr size_t JSON_MAX_DEPTH = 512;

// How deep a tree nests: 0 for a scalar, 1 for a flat array or object.
size_t json_depth(const Json& j);

// Compact form without blanks: {"a":1,"b":[1,2]}.
std::string dump_compact(const Json& j);
// One blank of indentation per level, "key": value, the same as Python's json.dumps(indent=1).
std::string dump_indent1(const Json& j);

// Parses text; throws JsonError with the parser's position and reason (also for nesting deeper than
// JSON_MAX_DEPTH).
Json parse_json(std::string_view text);
// Parses text; nothing when it is not JSON.
std::optional<Json> try_parse_json(std::string_view text);
// Reads and parses a file; throws JsonError "{path}: {reason}" when it is missing or not JSON.
Json read_json_file(const std::filesystem::path& path);
// Reads and parses a file; nothing when it is missing or not JSON.
std::optional<Json> try_read_json_file(const std::filesystem::path& path);

// ---- Lenient readers ----
// Records from files, the page and assistants are read leniently: a value of the wrong type counts as
// absent instead of failing the whole record. These are the program's only rules for that.

// Truth as the page's script and the stored files mean it: null, false, 0, "" and empty arrays and
// objects are false; everything else is true.
bool truthy(const Json& v);
// The member `key` of an object; null when it is missing or `obj` is no object.
const Json& get_or_null(const Json& obj, std::string_view key);
// `v` when it is an object (an array), else an empty one.
const Json& object_or_empty(const Json& v);
const Json& array_or_empty(const Json& v);

// Which values take a reader's default besides a missing member, null and a value of another type.
enum class Missing {
  Null,   // no others: 0 and "" are read as they are
  Falsy,  // also the false ones (0, ""): the `value or default` of records the page's script wrote
};
// A string value, or `fallback`.
std::string text_or(const Json& v, std::string_view fallback, Missing when = Missing::Null);
// A string value, or "".
std::string text_of(const Json& v);
// A string value, or nothing.
std::optional<std::string> text_or_null(const Json& v);
// Whether a member holds anything: not null (nor missing) and not an empty text, which is how tools
// such as ffprobe write "not known". 0 and false hold something.
bool filled(const Json& v);
// A JSON number (booleans are not numbers here), or `fallback`.
double number_or(const Json& v, double fallback, Missing when = Missing::Null);
// A finite JSON number, or nothing.
std::optional<double> number_or_null(const Json& v);
// The number a text holds, by the program's one rule for numbers written as text (tool output, form
// fields, side files, environment values): blanks around it, one optional sign ("+" or "-"), decimal
// digits with an optional fraction and exponent ("12", "-0.5", "+3", ".5", "5.", "1e3"), read the same in
// every locale. Nothing for anything else: hexadecimal forms, infinity, NaN, a decimal comma, a second
// sign, words after the number, and magnitudes beyond a double's range (either way).
std::optional<double> decimal_text(std::string_view text);
// A JSON integer (written without fraction or exponent; booleans are not numbers here) that `T` holds,
// or nothing.
template <class T>
std::optional<T> integer_or_null(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<unsigned long long>();
    if (u > static_cast<unsigned long long>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(u);
  }
  if (!v.is_number_integer()) return std::nullopt;
  const auto i = v.get<long long>();
  if (i < static_cast<long long>(std::numeric_limits<T>::min()) ||
      (i > 0 &&
       static_cast<unsigned long long>(i) > static_cast<unsigned long long>(std::numeric_limits<T>::max())))
    return std::nullopt;
  return static_cast<T>(i);
}
// A finite JSON number or a decimal text (form fields, ffprobe and some clients send numbers as text);
// nothing otherwise.
std::optional<double> loose_number(const Json& v);
// A value as a number the way the page's requests are read: booleans as 1 and 0, numbers, decimal texts.
// Anything else throws JsonError with the message the user sees, e.g. "could not convert string to
// float: 'abc'".
double to_number(const Json& v);
// to_number(v), or `fallback` when `v` takes the default; with Missing::Falsy a value that converts to 0
// (such as "0") gives the fallback too.
double to_number_or(const Json& v, double fallback, Missing when = Missing::Null);

// The other way, for records the program writes: the value, or null for nothing.
template <class T>
Json json_or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json();
}

}  // namespace montra

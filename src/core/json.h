#pragma once
// The JSON toolkit: nlohmann's ordered_json keeps key order as written, and the dumps keep UTF-8 text
// as it is (invalid bytes are replaced, never thrown on).

#include <filesystem>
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

// Lenient accessors for records read from files and requests.
std::string json_str(const Json& obj, std::string_view key, std::string_view fallback = "");
std::optional<double> json_num(const Json& obj, std::string_view key);

}  // namespace montra

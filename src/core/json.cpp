#include "core/json.h"

#include "core/fs.h"

namespace montra {

std::string dump_compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_indent1(const Json& j) { return j.dump(1, ' ', false, Json::error_handler_t::replace); }

Json parse_json(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    throw JsonError(e.what());
  }
}

std::optional<Json> try_parse_json(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

Json read_json_file(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) throw JsonError(path.string() + ": cannot be read");
  try {
    return Json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    throw JsonError(path.string() + ": " + e.what());
  }
}

std::optional<Json> try_read_json_file(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  return try_parse_json(*text);
}

std::string json_str(const Json& obj, std::string_view key, std::string_view fallback) {
  if (!obj.is_object()) return std::string(fallback);
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::string(fallback);
  return it->get<std::string>();
}

std::optional<double> json_num(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace montra

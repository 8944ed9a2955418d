/*
 * Turns loosely typed JSON tool arguments into C++ values and throws ToolError when a type does
 * not fit. The optional readers share one lookup that treats null as absent. The required ones
 * test presence first and then call the optional reader, so its result can be dereferenced without
 * another check.
 */
#include "project/tools/args.h"

#include <cmath>

#include "project/tools/tool_table.h"

namespace montra {

namespace {
const Json* arg(const Json& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}
[[noreturn]] void wrong(std::string_view key, std::string_view what) {
  throw ToolError(std::string(key) + " must be " + std::string(what));
}
}  // namespace

std::optional<std::string> arg_str(const Json& args, std::string_view key) {
  const Json* v = arg(args, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) wrong(key, "a string");
  return v->get<std::string>();
}

// A finite fraction is cut towards zero, so 2.7 gives 2, while a text is taken only when its value
// is whole: "2.7" is refused.
std::optional<long long> arg_int(const Json& args, std::string_view key) {
  const Json* v = arg(args, key);
  if (!v) return std::nullopt;
  if (v->is_number_integer() || v->is_number_unsigned()) return v->get<long long>();
  if (v->is_number_float() && std::isfinite(v->get<double>()))
    return static_cast<long long>(v->get<double>());
  if (v->is_string())
    if (auto d = decimal_text(v->get<std::string>()); d && *d == std::floor(*d))
      return static_cast<long long>(*d);
  wrong(key, "an integer");
}

std::optional<double> arg_num(const Json& args, std::string_view key) {
  const Json* v = arg(args, key);
  if (!v) return std::nullopt;
  if (v->is_number()) return v->get<double>();
  if (v->is_string())
    if (auto d = decimal_text(v->get<std::string>())) return d;
  wrong(key, "a number");
}

std::optional<bool> arg_bool(const Json& args, std::string_view key) {
  const Json* v = arg(args, key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) wrong(key, "true or false");
  return v->get<bool>();
}

// The result refers into args and must not outlive it.
const Json& required(const Json& args, std::string_view key) {
  const Json& v = get_or_null(args, key);
  if (v.is_null()) throw ToolError(std::string(key) + " is required");
  return v;
}
std::string required_str(const Json& args, std::string_view key) {
  required(args, key);
  return *arg_str(args, key);
}
double required_num(const Json& args, std::string_view key) {
  required(args, key);
  return *arg_num(args, key);
}
// Returns a copy. An empty list passes, because only an absent or null value is refused.
Json required_list(const Json& args, std::string_view key) {
  const Json& v = required(args, key);
  return v.is_array() ? v : Json::array({v});
}

}  // namespace montra

#pragma once
// The argument readers every tool shares. The schemas in tools/list are advertised, not enforced, so a
// tool reads what it needs and a wrong type becomes its error.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace montra {

// Argument readers: nothing when the key is absent or null; ToolError "{key} must be …" for a value of
// the wrong type. Integers and numbers may also come as numeric texts, as some clients send them.
std::optional<std::string> arg_str(const Json& args, std::string_view key);
std::optional<long long> arg_int(const Json& args, std::string_view key);
std::optional<double> arg_num(const Json& args, std::string_view key);
std::optional<bool> arg_bool(const Json& args, std::string_view key);
// Required arguments: ToolError "{key} is required" when absent or null.
const Json& required(const Json& args, std::string_view key);
std::string required_str(const Json& args, std::string_view key);
double required_num(const Json& args, std::string_view key);
// A list argument; a single value counts as a list of one, as some clients send it.
Json required_list(const Json& args, std::string_view key);

}  // namespace montra

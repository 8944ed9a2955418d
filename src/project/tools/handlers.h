#pragma once
// What each tool does, by name; the table in tool_specs.cpp joins it with the tool's words and schema.
// Also the argument readers every tool shares: the schemas are advertised, not enforced, so a tool
// reads what it needs and a wrong type becomes its error.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "project/tools/tool_table.h"

namespace montra {

// The tool's function, or null while it is not built.
ToolFn tool_handler(std::string_view name);

using HandlerList = std::vector<std::pair<std::string_view, ToolFn>>;

// The read-only tools and the help (read_tools.cpp).
const HandlerList& read_tool_handlers();
// Marks, fragments and storyboard cards (edit_tools.cpp).
const HandlerList& edit_tool_handlers();
// Notes, wishes, look, descriptions, audio tracks and window commands (project_tools.cpp).
const HandlerList& project_tool_handlers();
// The rough-cut builder (roughcut.cpp).
const HandlerList& roughcut_tool_handlers();
// The cut checker and the sound tools (sound_tools.cpp).
const HandlerList& sound_tool_handlers();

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

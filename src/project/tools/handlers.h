#pragma once
// What each tool does, by name: each tool family's file lists its handlers, and `tool_handler` finds
// one among them for the table in tool_specs.cpp, which joins it with the tool's words and schema.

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

}  // namespace montra

/*
 * Searches the five family lists in a fixed order and returns the first exact name match, or null
 * otherwise.
 */
#include "project/tools/handlers.h"

namespace montra {

ToolFn tool_handler(std::string_view name) {
  for (const HandlerList* list : {&read_tool_handlers(), &edit_tool_handlers(), &project_tool_handlers(),
                                  &roughcut_tool_handlers(), &sound_tool_handlers()})
    for (const auto& [n, fn] : *list)
      if (n == name) return fn;
  return nullptr;
}

}  // namespace montra

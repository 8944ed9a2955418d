// Marks, fragments and storyboard cards: the tools that change what the user edits by hand.

#include "project/tools/handlers.h"

namespace montra {

const HandlerList& edit_tool_handlers() {
  static const HandlerList handlers = {};
  return handlers;
}

}  // namespace montra

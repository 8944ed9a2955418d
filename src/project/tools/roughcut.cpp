// The rough-cut builder: a deterministic first storyboard from the marks, fragments and analysis.

#include "project/tools/handlers.h"

namespace montra {

const HandlerList& roughcut_tool_handlers() {
  static const HandlerList handlers = {};
  return handlers;
}

}  // namespace montra

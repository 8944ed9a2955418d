// Notes, wishes, look, shot descriptions, audio tracks and the commands for the open window.

#include "project/tools/handlers.h"

namespace montra {

const HandlerList& project_tool_handlers() {
  static const HandlerList handlers = {};
  return handlers;
}

}  // namespace montra

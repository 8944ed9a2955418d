#pragma once
// What the tools may ask of the open desk page: whether it is polling, and a command for it to carry
// out (select and seek, build the film in the built-in chat, start a render). The window command queue
// implements it; tests use their own.

#include <string>

#include "core/json.h"

namespace montra {

class WindowView {
 public:
  virtual ~WindowView() = default;
  // True while the page keeps polling. Any thread.
  virtual bool window_open() const = 0;
  // Queues a command for the page; `args` exactly as the assistant sent them. Any thread.
  virtual void command(const std::string& cmd, const Json& args) = 0;
};

}  // namespace montra

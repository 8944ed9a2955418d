#pragma once
// The optional parts of the desk that the tools may reach, as small interfaces: the assistant studio,
// the built-in renderer, the footage analysis and the open desk page. Each is implemented by its own
// module (studio, render, the analysis, the window command queue) and plugged into a tool context by
// the desk; tests use fakes. None of them is required: a context holds null for a part that is absent.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace montra {

struct Item;

// The assistant studio: runs, finished renders and their progress.
class StudioView {
 public:
  virtual ~StudioView() = default;
  virtual bool run() const = 0;  // an assistant run is going on
  // Finished renders, newest first: {path, size, mtime, time}.
  virtual Json list_renders() const = 0;
  // The file of a render by its path below the renders folder, when it exists there.
  virtual std::optional<std::filesystem::path> render_path(std::string_view rel) const = 0;
  virtual Json render_progress() const = 0;
};

// The built-in renderer.
class RendererView {
 public:
  virtual ~RendererView() = default;
  virtual bool busy() const = 0;
  virtual bool has_job() const = 0;
  virtual Json status() const = 0;
};

// The footage analysis.
class IndexView {
 public:
  virtual ~IndexView() = default;
  // The short analysis of an item; an empty object when there is none.
  virtual Json short_of(const Item& item) const = 0;
  // {basic, speech, vision, total, videos}.
  virtual Json counts() const = 0;
  // Stores an assistant's shot description of an item ("claude" or "chatgpt" in `by`) with its tags (an
  // array of texts), keeping a local model's earlier description aside. An analysis that cannot take
  // descriptions refuses with ToolError "footage analysis is not available".
  virtual void set_desc(const Item& item, const std::string& desc, const Json& tags, const std::string& by);
  // Whether a topic search would miss what the item shows: no current description, or, for a video, only
  // a local one made from fewer than two frames.
  virtual bool needs_description(const Item&) const { return false; }
  // Whether the vision model answered its last check.
  virtual bool vision_ready() { return false; }
  // Describes these items now, on the caller's thread, until `deadline` (seconds since the epoch), from at
  // most `max_frames` frames each; how many were described. `progress(done, total)` every few items.
  virtual int describe_now(const std::vector<const Item*>& /*items*/, int /*max_frames*/, double /*deadline*/,
                           const std::function<void(int, int)>& /*progress*/ = {}) {
    return 0;
  }
};

// What the tools may ask of the open desk page: whether it is polling, and a command for it to carry
// out (select and seek, build the film in the built-in chat, start a render). The window command queue
// implements it; tests use their own.
class WindowView {
 public:
  virtual ~WindowView() = default;
  // True while the page keeps polling. Any thread.
  virtual bool window_open() const = 0;
  // Queues a command for the page; `args` exactly as the assistant sent them. Any thread.
  virtual void command(const std::string& cmd, const Json& args) = 0;
};

}  // namespace montra

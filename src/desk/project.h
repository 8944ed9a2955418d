#pragma once
// Which folder is the project, where its service folder lies, who owns it, and opening it.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/json.h"
#include "project/tools/tool_table.h"
// What the opening wires in and the routes read beside it, each in its own file.
#include "desk/code_stamp.h"
#include "desk/media_index.h"
#include "desk/recent.h"

namespace montra {

struct RenderJob;
class Studio;
struct ServerState;

// The project folder meant by any path the user picked: "~" expanded, made absolute, a file gives its
// folder, and everything from the last `_montra` (else `_editbay`) component on is cut off.
std::filesystem::path resolve_project(std::string_view path);

// (is a project, title): a project when its service folder holds state.json; the title is the state's
// settings.title as text, or "" (also when the file does not parse).
std::pair<bool, std::string> project_title(const std::filesystem::path& root);
// The name the project goes by: its title, else the project folder's name.
std::string project_name(const std::filesystem::path& root);

// `{root}/_montra`, or `{root}/_editbay` when only that exists as a real folder.
std::filesystem::path work_dir(const std::filesystem::path& root);
// Renames an `_editbay` service folder to `_montra`, leaves a relative link behind and carries the
// Claude Code conversations over. Returns the service folder to use.
std::filesystem::path migrate_work(const std::filesystem::path& root);

struct OwnerMark {
  int port = 0;
  long pid = 0;
  double boot = 0;
};
// The mark of another live server that has this folder open, or nothing.
std::optional<OwnerMark> project_owner(const std::filesystem::path& work, const std::filesystem::path& root,
                                       int own_port);

// Opens the project on the calling thread (runs on its own thread); never throws.
void load_project(ServerState& state);

// Records a finished built-in render in the ffmpeg log and in the version it was started for.
void builtin_done(Studio& studio, const RenderJob& job);

// A fresh tool context per call over the open project, as MCP calls and the local assistant get them.
// `caller_gone` tells long tools that whoever asked has gone away (may be empty).
CtxFactory tool_context(ServerState& state, std::function<bool()> caller_gone = {});

}  // namespace montra

#pragma once

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace montra {

struct ServerState;

// What the process shell around the desk plugs in. Every hook is optional: without them the desk serves
// on its own and cannot restart.
struct DeskHooks {
  // Called on the starting thread once the port is bound and the start fields are set, before the
  // project opens.
  std::function<void(ServerState&)> started;
  // Replaces the process with a fresh one on the same port that opens `root` (the current project or
  // another). Called on a thread of its own after the request that asked for it was answered.
  std::function<void(ServerState&, const std::filesystem::path& root)> restart;
  // Ends the process after an interrupt ("Bye!" is logged first). Default: end the preview runs and
  // leave with status 0.
  std::function<void(ServerState&)> quit;
};

// A start that cannot go on (tools missing, no folder, no port): the message the user is shown. The
// caller prints it and leaves with status 1, or shows it in the window.
struct DeskExit : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The desk server's entry: parses the command line, binds a port, opens the project on a thread and
// serves until interrupted. Throws DeskExit when it cannot start. The calling thread must have SIGINT
// and SIGTERM blocked or leave them to this function, which blocks them in the calling thread and takes
// them with sigwait.
int desk_main(int argc, char** argv, const DeskHooks& hooks = {});

}  // namespace montra

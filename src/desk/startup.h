#pragma once

namespace montra {

// The desk server's entry: parses the command line, binds a port, opens the project on a thread and
// serves until interrupted. Exits with status 1 and a message on the error output when it cannot start.
int desk_main(int argc, char** argv);

}  // namespace montra

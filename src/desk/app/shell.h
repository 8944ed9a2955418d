#pragma once
// The process shell around the desk: the environment the tools it drives need, the log file when there
// is no terminal, the application window (a native window with a web view where WebKitGTK loads, else a
// Chromium-family browser in app mode with a profile of its own), the in-place restart that replaces the
// process image on the same port, and the end of everything when the window closes.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/paths.h"
#include "desk/args.h"

namespace montra {

struct ServerState;

// The program's entry for everything but `--mcp`: prepares the environment and the log, opens the
// default folder on a first start, runs the desk server and shows it in a window; or, with
// EDITBAY_SERVE_ONLY=1, with `--no-browser` given on the first start, or without a display, runs the
// server alone on this thread. `--help` and `--version` only print. Main thread only.
int app_main(int argc, char** argv);

// ---- Environment ----

// The folders put in front of PATH: `bin` in the program folder, ~/.local/bin and ~/.claude/local,
// those that exist as folders and are not on `path` yet, in that order. Reads the disk only.
std::vector<std::filesystem::path> extra_path_dirs(const std::filesystem::path& program_dir,
                                                   const std::filesystem::path& home,
                                                   const std::string& path);
// Extends PATH, puts the speech analysis's Python into UTF-8 mode, and in a packaged build keeps the
// package's private library path from the child processes. Main thread, before other threads start.
void setup_env();
// When standard output is no terminal, sends standard output and error, line by line, to editbay.log in
// the per-user configuration folder. Failures leave the output where it was.
void setup_log();

// What a standard stream is connected to: a terminal, a pipe or socket that a parent reads, or anything
// else (/dev/null, a file).
enum class Output { Terminal, Pipe, Other };
Output output_kind(int fd);
// Whether the log goes to editbay.log. Never on a terminal. With the window, on anything else: nobody
// reads the output of a program started from the desktop. The server alone keeps a pipe or socket, whose
// reader (a script, a supervisor, a test, the session's journal) takes the server's address from it; on
// /dev/null or a file the log file is where its user looks.
bool logs_to_file(bool serve_only, Output out);

// True when the command line only asks for the help or the version: nothing is set up for it.
bool asks_only(const std::vector<std::string>& args);
// True when the default folder goes in front of the server's arguments: no argument names a folder and
// no project of the recent list (entries with "root") still exists as a folder.
bool opens_default_folder(const std::vector<std::string>& args, const Json& recent);

// The folder a first start opens: `Montra` in the first existing of ~/Movies and ~/Videos (else in the
// home folder), created when missing.
std::filesystem::path default_folder(const std::filesystem::path& home);
// The command line without the arguments macOS adds when the Finder opens the program ("-psn_…").
std::vector<std::string> user_args(int argc, char** argv);
// True when an argument names a folder (one without a leading "-").
bool names_folder(const std::vector<std::string>& args);

// ---- Window ----

// The Chromium-family browsers tried, in order.
const std::vector<std::string>& browser_names();
// The profile folder of the app-mode browser for the server on `port`: a confined (snap) browser may
// write only below ~/snap/chromium/common, every other one gets `browser/{port}` in the configuration
// folder.
std::filesystem::path browser_profile(const std::filesystem::path& browser, int port,
                                      const std::filesystem::path& home, const std::filesystem::path& config);
// Sets browser.custom_chrome_frame to false in the profile's Default/Preferences, so that the window
// gets the desktop's own title bar. Failures are ignored.
void prefer_system_frame(const std::filesystem::path& profile);
// The argument vector that starts `browser` as the app window on `url`.
std::vector<std::string> browser_argv(const std::filesystem::path& browser, const std::string& url,
                                      const std::filesystem::path& profile);
// Shows the desk served on `port` until the window is closed, or, with port 0, the failure. Returns when
// the window is gone. Main thread.
void browser_window(int port, const std::string& failure);
// The small page that says the program could not start, with `failure` shown as text.
std::string failure_page(const std::string& failure);

// The native window (WebKitGTK), from the module montra-window.so that the program loads at run time.
// Where the module may lie, in the order tried: beside the executable, then the library folder of an
// installed program (lib/<arch>/montra or lib/montra beside `exe_dir`'s parent).
std::vector<std::filesystem::path> window_module_paths(const std::filesystem::path& exe_dir);
// Loads the module and opens the display; false, with the reason in the log, when the module or
// WebKitGTK cannot be loaded, there is no display, or EDITBAY_WINDOW=browser asks for the browser. Once
// it succeeds, the server's folder picker is the window's own dialog. Main thread, before the server.
bool open_native_window_system();
// Shows the desk served on `port` (or, with port 0, the failure) in the native window; returns once it
// is closed. Links to other sites go to the system browser. Main thread, after
// open_native_window_system succeeded.
void native_window(int port, const std::string& failure);
// The app-mode browser that shows this process's window, 0 when none; a restarted image adopts it.
pid_t window_browser();
// Waits until the process ends: as its parent when it is a child of ours, else by looking once a second.
void wait_for_process(pid_t pid);

// ---- Restart and end ----

// The command line (after the executable) of a server that opens `root` in place of the one running
// with `args` on `port` for `current`: the port and options kept; the time zone taken from the other
// project's settings.tz when it has one; --work only for the same project.
std::vector<std::string> child_argv(const DeskArgs& args, int port, const std::filesystem::path& current,
                                    const std::filesystem::path& root);
// Stops the project's background work and replaces the process image with a server on the same port
// that opens `root`. Returns only when the exec failed. Any thread (a request's helper thread).
void restart_self(ServerState& state, const std::filesystem::path& root);
// Replaces this process with `argv` (argv[0] a full path) in the environment `env`; only the standard
// streams cross over, so the listening socket and the children's pipes do not outlive it. Returns only
// when that failed, with the reason. The platform's own file (restart_linux.cpp).
std::string replace_image(std::vector<std::string> argv, std::vector<std::string> env);
// Ends the preview runs, the render and the analysis, and the process at once with status 0.
[[noreturn]] void shutdown(ServerState* state);

}  // namespace montra

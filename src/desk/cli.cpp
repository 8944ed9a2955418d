// The command line lives in its own file: CLI11 is slow to compile.
#include <CLI/CLI.hpp>

#include "desk/args.h"

#ifndef MONTRA_VERSION
// Must be a string literal, as --version joins it to "montra " at compile time.
#define MONTRA_VERSION "unknown"
#endif

namespace montra {

// Options with a plain default are bound straight to the fields of `a`, so whatever the user
// leaves out keeps the value from DeskArgs. The optional texts go through local strings and are
// copied after parsing.
DeskArgs parse_desk_args(int argc, char** argv) {
  DeskArgs a;
  CLI::App app{"Montra — an editing desk you share with an AI assistant", "montra"};
  app.set_version_flag("--version", "montra " MONTRA_VERSION);
  std::string folder;
  app.add_option("folder", folder,
                 "folder with videos and photos (or any project file, e.g. _montra/state.json); without an "
                 "argument — the last opened project");
  // capture_default_str takes the field's present value for the help text, so the help follows a
  // changed default in DeskArgs.
  app.add_option("--port", a.port)->capture_default_str();
  std::string work;
  app.add_option("--work", work, "where to put service files (default <folder>/_montra)");
  app.add_option("--tz", a.tz,
                 "shooting time zone relative to UTC for UTC-stamped files (PXL_…), e.g. -5 for Peru")
      ->capture_default_str();
  app.add_option("--jobs", a.jobs, "parallel ffmpeg jobs (default 1)");
  app.add_option("--proxy-height", a.proxy_height, "proxy height (default 540)");
  app.add_flag("--no-proxy", a.no_proxy, "no proxies, play the originals");
  // One pattern per --exclude; without this the option would swallow the folder argument.
  app.add_option("--exclude", a.exclude, "regex of paths to skip (repeatable)")->allow_extra_args(false);
  app.add_flag("--no-browser", a.no_browser);
  std::string claude;
  app.add_option("--claude", claude, "path to the Claude Code CLI if it is not in PATH");
  app.add_flag(
      "--allow-api-key", a.allow_api_key,
      "always pass ANTHROPIC_API_KEY / OPENAI_API_KEY to the assistants (overrides the billing choice "
      "in settings)");
  // CLI11 reports --help and --version as exceptions too; exit() prints the right text and returns
  // 0 for those, so both cases end the process here.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    std::exit(app.exit(e));
  }
  // An empty value counts as not given: --work "" leaves the field unset.
  if (!folder.empty()) a.folder = folder;
  if (!work.empty()) a.work = work;
  if (!claude.empty()) a.claude = claude;
  return a;
}

}  // namespace montra

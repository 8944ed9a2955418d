#pragma once
// Where the program keeps per-user files and where its data files (ui.html, docs, skills) live.
// The per-platform rules are pure functions so that all of them can be tested on Linux.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace montra {

enum class Platform { Linux, MacOS, Windows };

// Reads an environment variable; nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
EnvLookup process_env();

// Per-user configuration folder (recent.json, billing.json, the server registry, editbay.log):
// macOS (packaged app) "~/Library/Application Support/Editbay"; Windows "%APPDATA%/Editbay" (home when
// APPDATA is unset); elsewhere, and on macOS when not packaged, "$XDG_CONFIG_HOME/editbay" or
// "~/.config/editbay".
std::filesystem::path config_dir_for(Platform platform, const EnvLookup& env,
                                     const std::filesystem::path& home, bool packaged_app);
// Per-user data folder (the local model runtime): macOS "~/Library/Application Support/Editbay";
// Windows "%LOCALAPPDATA%/Montra" (home when unset); elsewhere "$XDG_DATA_HOME/montra" or
// "~/.local/share/montra".
std::filesystem::path data_dir_for(Platform platform, const EnvLookup& env,
                                   const std::filesystem::path& home);

// The folders of this process (Linux rules, the environment as it is now).
std::filesystem::path config_dir();
std::filesystem::path data_dir();

// The running executable's path.
std::filesystem::path executable_path();
// The program folder that holds ui.html, docs/tutorials, agent_skills: $MONTRA_DATA_DIR when set, else
// `share/montra` beside the executable when it exists, else the source tree's data folder.
std::filesystem::path program_dir();
// The source checkout the program was built from ("" for a packaged build without one).
std::filesystem::path source_dir();
// True when the program runs from an installed package (program folder is share/montra).
bool packaged_build();

}  // namespace montra

#pragma once
// Which folders of a project folder are the program's own, and which no walk over the footage enters.
// One rule for the library's scan, the renderer's walk over a folder, the folder browser and the
// assistants' permissions, so a folder the scan skips is skipped everywhere.

#include <string_view>

namespace montra {

// The service folder inside a project folder, and the name older versions gave it (an old one is moved
// to the new name when the project opens, leaving a link behind).
inline constexpr std::string_view SERVICE_FOLDER = "_montra";
inline constexpr std::string_view OLD_SERVICE_FOLDER = "_editbay";

// A service folder, under either name.
inline bool is_service_folder(std::string_view name) {
  return name == SERVICE_FOLDER || name == OLD_SERVICE_FOLDER;
}

// A folder no walk over the footage enters: a service folder or a hidden one (its name starts with a
// dot, which also covers "." and ".."). An empty name is no folder to enter either.
inline bool is_skipped_folder(std::string_view name) {
  return name.empty() || name[0] == '.' || is_service_folder(name);
}

}  // namespace montra

#pragma once
// The recent projects list in the per-user configuration folder (recent.json), newest first, at most 20.

#include <filesystem>

#include "core/json.h"

namespace montra {

// The recent projects list (newest first): its entries that name a root, others left out.
Json load_recent();
// Puts a folder at the list's front with the local time it was opened; a list that cannot be written is
// left as it was.
void add_recent(const std::filesystem::path& root);

}  // namespace montra

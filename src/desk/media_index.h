#pragma once
// What the desk tells the components about the footage: media_index.json for the assistants and the
// subtitle lines the built-in renderer burns in.

#include <optional>
#include <string>

#include "core/json.h"

namespace montra {

class Indexer;
class Library;

// The subtitle lines of a clip for the built-in renderer: its transcript for "" and "orig", else the
// stored translation transcripts/{stem}.{lang}.json; nothing when that translation is missing.
std::optional<Json> subs_for(const Library& lib, const std::string& clip_id, const std::string& lang);
// What media_index.json tells the assistants: root, the notes on times and on the analysis, and per item
// in library order id, kind, dur, w, h, t_utc, t_local, proxy (relative to the footage folder, only when
// the file exists), transcript (a video with a non-empty transcript) and, from the analysis where it has
// them, desc, desc_by, tags, issues, best. `index` may be null (no analysis).
Json media_index(const Library& lib, const Indexer* index);

}  // namespace montra

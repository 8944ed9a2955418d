/*
 * Turns library items into JSON: the timed phrases of one clip in a chosen language, and a listing
 * of the whole library. Both functions rely on the same transcript loader to tell whether a clip
 * has phrases at all. The phrase lookup keeps two outcomes apart: an empty array means there is
 * nothing to show, while nullopt means the requested language cannot be delivered.
 */
#include "desk/media_index.h"

#include <filesystem>

#include "analysis/indexer.h"
#include "core/fs.h"
#include "library/library.h"
#include "library/transcripts.h"

namespace montra {

namespace fs = std::filesystem;

std::optional<Json> subs_for(const Library& lib, const std::string& clip_id, const std::string& lang) {
  const Item* item = lib.find_by_id(clip_id);
  if (!item || !item->is_video()) return Json::array();
  if (lang.empty() || lang == "orig") return phrases_json(load_transcript(lib, *item));
  // The language is a file-name part; one that could step out of the transcripts folder finds nothing.
  if (lang.find('/') != std::string::npos || lang.find('\\') != std::string::npos ||
      lang.find("..") != std::string::npos)
    return std::nullopt;
  // For "trip.mp4" and "de" the file name is "trip.de.json".
  const fs::path file = lib.work() / "transcripts" / (fs::path(item->name).stem().string() + "." + lang + ".json");
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    // A missing language file is a failure only if the clip has an original transcript.
    if (load_transcript(lib, *item).empty()) return Json::array();
    return std::nullopt;
  }
  auto doc = try_read_json_file(file);
  if (!doc || !doc->is_array()) return std::nullopt;
  Json out = Json::array();
  for (const Json& seg : *doc) {
    // One malformed segment rejects the whole file, so the caller never gets a list with silent
    // gaps.
    if (!seg.is_object() || !seg.contains("start") || !seg.contains("end")) return std::nullopt;
    const Json& s = seg["start"];
    const Json& e = seg["end"];
    if (!s.is_number() || !e.is_number()) return std::nullopt;
    // Unlike the times, the text is optional: a missing or non-string one becomes "" and the
    // segment stays.
    const Json text = seg.value("text", Json(""));
    out.push_back({{"s", s}, {"e", e}, {"t", text.is_string() ? text : Json("")}});
  }
  return out;
}

Json media_index(const Library& lib, const Indexer* index) {
  Json items = Json::array();
  for (const std::string& key : lib.order()) {
    const Item* item = lib.find(key);
    if (!item) continue;
    // Tests presence, not value: a stored 0 stays 0.
    auto opt = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
    Json e = {{"id", item->id},        {"kind", item->kind},       {"dur", opt(item->dur)},
              {"w", opt(item->w)},     {"h", opt(item->h)},        {"t_utc", opt(item->t_utc)},
              {"t_local", opt(item->t_local)}};
    std::error_code ec;
    const fs::path proxy = lib.proxy(item->key);
    // A failed file check counts as no proxy and leaves the key out instead of throwing. With root
    // /m, /m/work/a.mp4 becomes work/a.mp4.
    if (fs::is_regular_file(proxy, ec)) e["proxy"] = proxy.lexically_relative(lib.root()).generic_string();
    e["transcript"] = item->is_video() && !load_transcript(lib, *item).empty();
    // Without an indexer these keys are absent, not null.
    if (index) {
      const Json s = index->short_of(*item);
      for (const char* k : {"desc", "desc_by", "tags", "issues", "best"})
        if (s.contains(k)) e[k] = s[k];
    }
    items.push_back(std::move(e));
  }
  return {{"root", lib.root().string()},
          {"tz_note", "t_utc — UTC epoch, t_local — the camera's local time"},
          {"analysis_note",
           "desc/tags: what a clip shows, in English, with noun tags; desc_by says who wrote it: \"local\" is the "
           "small local vision model (often wrong, use it only to narrow a search), \"claude\"/\"chatgpt\" an "
           "assistant that looked at the frames. issues: defects the picture analysis found (dark, blown out, "
           "blurry, shaky), for a video each {kind, a, b} with its span in seconds. best: the strongest pieces "
           "of a video, each {a, b, score} in seconds."},
          {"items", std::move(items)}};
}

}  // namespace montra

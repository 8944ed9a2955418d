/*
 * Finds a clip's transcript and turns it into a list of phrases. load_transcript walks the
 * candidate paths in order, repairs the bytes to valid UTF-8 and chooses a reader by extension:
 * phrases_from_json for JSON, parse_subtitles for .srt and .vtt, and a single phrase for .txt. The
 * JSON reader can refuse a document, which sends the search on to the next candidate, while the
 * subtitle reader takes any text and skips what holds no cue.
 */
#include "library/transcripts.h"

#include <cmath>

#include "core/fs.h"
#include "core/regex.h"
#include "core/text.h"
#include "library/library.h"
#include "library/utf8_fix.h"

namespace montra {

namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";
constexpr const char* TRANSCRIPT_EXTS[] = {".json", ".srt", ".vtt", ".txt"};

// A segment's time: a number or a numeric text (core's one rule: no infinities or NaN, since a time must
// be a real point on the clip); 0 when the member is missing, nothing when it is unreadable.
std::optional<double> json_seconds(const Json& seg, const char* key) {
  if (!seg.contains(key)) return 0.0;
  return loose_number(get_or_null(seg, key));
}

std::string_view without_bom(std::string_view text) {
  if (text.starts_with(BOM)) text.remove_prefix(BOM.size());
  return text;
}

std::string file_stem(std::string_view name) {
  // The extension starts at the last dot, unless that dot starts the name.
  auto dot = name.rfind('.');
  // "a.b.mp4" gives "a.b", while "clip" and ".srt" stay whole.
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

}  // namespace

Json phrase_json(const Phrase& p) { return Json{{"s", p.s}, {"e", p.e}, {"t", p.t}}; }

Json phrases_json(const std::vector<Phrase>& phrases) {
  Json out = Json::array();
  for (const auto& p : phrases) out.push_back(phrase_json(p));
  return out;
}

double parse_ts(std::string_view text) {
  std::string s = trim(text);
  for (char& c : s)
    if (c == ',') c = '.';
  auto parts = split(s, ':');
  if (parts.empty() || parts.size() > 3) return 0.0;
  double total = 0;
  for (const auto& part : parts) {
    auto x = decimal_text(part);
    if (!x) return 0.0;
    // Each further part moves the earlier ones up by a factor of 60: "00:01:02.5" runs through 0,
    // 1 and 62.5.
    total = total * 60 + *x;
  }
  return total;
}

std::vector<Phrase> parse_subtitles(std::string_view raw) {
  std::string text;
  text.reserve(raw.size());
  for (char c : without_bom(raw))
    if (c != '\r') text += c;

  static const Regex blank_line(R"(\n\s*\n)");
  // The blocks are views into `text`, so it must stay unchanged until the loop below has copied
  // their lines.
  std::vector<std::string_view> blocks;
  size_t from = 0;
  for (const auto& m : blank_line.find_all(text)) {
    blocks.push_back(std::string_view(text).substr(from, m.spans[0].first - from));
    from = m.spans[0].second;
  }
  // What follows the last blank line, or the whole text when there is none. It may be empty, and
  // is then skipped for having no time line.
  blocks.push_back(std::string_view(text).substr(from));

  std::vector<Phrase> out;
  for (auto block : blocks) {
    std::vector<std::string> lines;
    for (auto& line : split(block, '\n')) {
      std::string t = trim(line);
      if (!t.empty()) lines.push_back(std::move(t));
    }
    // Lines before the arrow, such as a cue's number, are passed over and do not reach the text.
    size_t at = 0;
    while (at < lines.size() && lines[at].find("-->") == std::string::npos) ++at;
    if (at == lines.size()) continue;
    const std::string& timing = lines[at];
    const size_t arrow = timing.find("-->");
    std::string after = trim(std::string_view(timing).substr(arrow + 3));
    // The first word is the end time: "00:05.000 align:start" gives "00:05.000". Without a blank
    // the search returns npos and the whole rest is taken.
    std::string end_word = after.substr(0, after.find_first_of(" \t\f\v"));
    Phrase p;
    p.s = parse_ts(std::string_view(timing).substr(0, arrow));
    p.e = parse_ts(end_word);
    for (size_t i = at + 1; i < lines.size(); ++i) {
      if (!p.t.empty()) p.t += ' ';
      p.t += lines[i];
    }
    p.t = trim(p.t);
    out.push_back(std::move(p));
  }
  return out;
}

std::optional<std::vector<Phrase>> phrases_from_json(const Json& doc) {
  const Json* segments = &doc;
  if (doc.is_object()) {
    auto it = doc.find("segments");
    if (it == doc.end()) return std::nullopt;
    segments = &*it;
  }
  if (!segments->is_array()) return std::nullopt;
  std::vector<Phrase> out;
  out.reserve(segments->size());
  for (const auto& seg : *segments) {
    // One segment of the wrong shape refuses the whole document, so a caller never gets a partly
    // read transcript.
    if (!seg.is_object()) return std::nullopt;
    auto s = json_seconds(seg, "start");
    auto e = json_seconds(seg, "end");
    if (!s || !e) return std::nullopt;
    std::string t;
    if (auto it = seg.find("text"); it != seg.end() && !it->is_null()) {
      if (!it->is_string()) return std::nullopt;
      t = trim(it->get_ref<const std::string&>());
    }
    out.push_back(Phrase{*s, *e, std::move(t)});
  }
  return out;
}

std::vector<std::filesystem::path> transcript_candidates(const Library& lib, const Item& item) {
  const std::string stem = file_stem(item.name);
  const std::filesystem::path own = std::filesystem::path(item.full).parent_path();
  std::vector<std::filesystem::path> out;
  for (const char* ext : TRANSCRIPT_EXTS) out.push_back(lib.work() / "transcripts" / (stem + ext));
  for (const char* ext : TRANSCRIPT_EXTS) out.push_back(own / (stem + ext));
  return out;
}

std::vector<Phrase> load_transcript(const Library& lib, const Item& item) {
  // A file that cannot be read, or JSON that does not parse or fit, moves on to the next
  // candidate. Any other readable file ends the search, even when it yields no phrases.
  for (const auto& path : transcript_candidates(lib, item)) {
    auto bytes = read_file(path);
    if (!bytes) continue;
    const std::string text = utf8_replace_invalid(without_bom(*bytes));
    const std::string ext = path.extension().string();
    if (ext == ".json") {
      auto doc = try_parse_json(text);
      if (!doc) continue;
      auto phrases = phrases_from_json(*doc);
      if (!phrases) continue;
      return std::move(*phrases);
    }
    // With an unknown duration the phrase runs from 0 to 0 but keeps its text.
    if (ext == ".txt") return {Phrase{0.0, item.dur.value_or(0.0), trim(text)}};
    return parse_subtitles(text);
  }
  return {};
}

}  // namespace montra

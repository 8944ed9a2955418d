// The transcript readers on arbitrary file contents: SRT and WebVTT cues, the speech analysis's JSON,
// and the subtitle times inside them. The bytes go in both as they are and as load_transcript cleans
// them (without a byte order mark, invalid UTF-8 replaced).

#include "core/json.h"
#include "fuzz/fuzz_support.h"
#include "library/transcripts.h"
#include "library/utf8_fix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace montra;
  std::string_view raw = fuzz::as_text(data, size);
  std::string_view body = raw.starts_with("\xEF\xBB\xBF") ? raw.substr(3) : raw;
  const std::string text = utf8_replace_invalid(body);

  // SRT and VTT: the cues go to the page as JSON.
  dump_compact(phrases_json(parse_subtitles(text)));
  parse_subtitles(raw);

  // JSON: a list of segments or {"segments": [...]}.
  if (auto doc = try_parse_json(text))
    if (auto phrases = phrases_from_json(*doc)) dump_compact(phrases_json(*phrases));

  // The time forms of a cue line, one line at a time.
  for (std::string_view line : fuzz::lines_of(raw)) {
    parse_ts(line);
    if (auto arrow = line.find("-->"); arrow != std::string_view::npos) {
      parse_ts(line.substr(0, arrow));
      parse_ts(line.substr(arrow + 3));
    }
  }
  return 0;
}

#pragma once
// Transcripts of what is said in a clip: the speech analysis's JSON, or subtitle and text files the user
// brought. They are looked up first in the service folder's transcripts/ and then beside the clip, so a
// transcript the program made wins over one that came with the footage. Every function here may be
// called from any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace montra {

class Library;
struct Item;

// One phrase of a transcript: start and end in seconds, and its text.
struct Phrase {
  double s = 0;
  double e = 0;
  std::string t;
  bool operator==(const Phrase&) const = default;
};

// {"s": …, "e": …, "t": …} — the form stored and handed to the page and the assistants.
Json phrase_json(const Phrase& p);
Json phrases_json(const std::vector<Phrase>& phrases);

// A subtitle time in seconds: "00:01:02,500", "01:02.5" and "62.5" all give 62.5. Hours and minutes are
// optional, "," and "." both mark the fraction; any part that is no number (or more than three parts)
// gives 0.0.
double parse_ts(std::string_view text);

// The cues of SRT or WebVTT text in file order. Blocks are separated by blank lines; a block's first
// line holding "-->" gives the times (cue settings after the end time are ignored) and the lines after
// it, joined by single blanks, the text. Blocks without a time line (the WEBVTT header, NOTE and STYLE
// blocks without one) are skipped. A byte order mark at the start is ignored.
std::vector<Phrase> parse_subtitles(std::string_view text);

// The phrases of a JSON transcript: a list of segments or an object whose "segments" is one; each
// segment an object with "start" and "end" (numbers or numeric texts, default 0) and "text" (default "",
// trimmed). Nothing when the shape does not fit, so the caller can try the next file.
std::optional<std::vector<Phrase>> phrases_from_json(const Json& doc);

// The transcript files of a clip in the order they are tried: transcripts/{stem}.json, .srt, .vtt and
// .txt in the service folder, then {stem}.json, .srt, .vtt and .txt in the clip's own folder.
std::vector<std::filesystem::path> transcript_candidates(const Library& lib, const Item& item);

// The clip's transcript from the first candidate that exists, can be read and (for JSON) parses; an
// empty list when there is none. A .txt file is one phrase over the clip's whole duration.
std::vector<Phrase> load_transcript(const Library& lib, const Item& item);

}  // namespace montra

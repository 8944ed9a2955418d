#pragma once
// The storyboard as a timeline for other editors: the render request the page would render, resolved
// to the original files and read with the renderer's own rules, written as an MLT XML project (what
// Shotcut and Kdenlive open and `melt` renders) and as a CMX 3600 EDL. Both are timed by the built-in
// renderer's plan, so a piece starts and ends in them where it does in the film the desk renders.
//
// What the two formats carry: the pieces with their source ranges, speeds and the dissolves between
// them, each piece's own sound level, and (MLT only) the sound tracks with their level and fades.
// On-screen texts, colour grades, motion, envelopes and ducking stay with the built-in renderer.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "library/assets.h"
#include "render/request.h"

namespace montra {

class Library;

// One piece of the film.
struct TimelinePiece {
  std::filesystem::path path;  // the original file: a clip's library file (never its proxy) or an asset
  bool photo = false;          // a still shown for out − in seconds
  double in = 0, out = 0;      // source seconds as the request gives them
  double speed = 1;            // within 0.25…8; always 1 for photos
  double vol = 1;              // the piece's own sound as a multiplier (0 and below: silent)
  std::string tr_type;         // the transition into the piece as the request names it; "" for none
  double tr_dur = 0.8;         // its length as asked; the renderer's plan shortens it where needed
};

// One sound track under the film, already cut to the film's end.
struct TimelineSound {
  std::filesystem::path path;
  double start = 0;                   // film seconds
  double in = 0;                      // seconds into the file
  double len = 0;                     // seconds it plays
  double vol = 1;                     // within 0…3
  double fade_in = 0, fade_out = 0;   // seconds, each at most half of len
  std::optional<double> loop_length;  // the file's length when the track repeats to fill len
};

struct Timeline {
  int fps = 30;
  int width = 1280, height = 720;
  std::vector<TimelinePiece> pieces;
  std::vector<TimelineSound> sounds;
};

// Why no timeline could be made. `number` is the 1-based piece (NoFile, BadPiece) or sound track
// (BadTrack; 1 for the music); `detail` says what is wrong where there is more to say, as a code with
// its English (`"in" is missing`, "a number beyond reach", "frame rate 0"); a failed write carries the
// system's own words.
struct TimelineError {
  enum class Kind { NotObject, Empty, BadSettings, NoFile, BadPiece, BadTrack, WriteFailed };
  Kind kind = Kind::Empty;
  size_t number = 0;
  Said detail;
};

struct TimelineOptions {
  // Assets and sound files, found inside the project only (library/assets.h).
  std::function<std::optional<ResolvedFile>(const Library&, std::string_view)> asset = resolve_asset;
  std::function<std::optional<ResolvedFile>(const Library&, std::string_view)> sound = resolve_audio;
  // The length of a sound file that repeats; nothing when unknown (the track then plays once).
  std::function<std::optional<double>(const std::filesystem::path&)> sound_length;  // empty = ffprobe
};

struct TimelineBuild {
  Timeline timeline;
  std::optional<TimelineError> error;
  bool ok() const { return !error; }
};

// Makes the timeline of a render request read by read_render_request (render/request.h). A clip id
// resolves to its library item's file, an asset through `asset`; a piece whose file does not resolve
// is NoFile. Sound tracks come from
// "audio", or from "music" when there are none, as the renderer takes them: a track whose file does not
// resolve or that would play under 0.05 s is left out. Frame rates outside 1…240, frames outside
// 16…16384 and numbers of seconds beyond a million are refused, so the writers never meet them.
TimelineBuild build_timeline(const RenderRequest& request, const Library& lib, const TimelineOptions& options = {});
// The same from the request as it came: NotObject, Empty, or what the reading refuses (BadSettings,
// BadPiece, BadTrack) before the above.
TimelineBuild build_timeline(const Json& request, const Library& lib, const TimelineOptions& options = {});

// Where each piece sits in film frames. `start` and `end` are the renderer's start and end rounded to
// frames; `head` is where the piece is first seen, which is later than `start` only where the
// renderer would mix three pieces at once (a piece shorter than the dissolves into and out of it):
// there the dissolve into it starts once the one before has ended, and the frames every format shows
// stay where the film has them. `overlap` is the dissolve into the piece (0 for a cut) and ends at the
// previous piece's end. `first` is the piece's source frame at `head` in its producer's frames (for a
// changed speed, frames of the sped-up source).
struct PlacedPiece {
  int64_t start = 0, head = 0, end = 0, overlap = 0, first = 0;
};
struct TimelinePlan {
  double length = 0;   // film seconds, the renderer's own
  int64_t frames = 0;  // film frames
  std::vector<PlacedPiece> pieces;
};
TimelinePlan place_timeline(const Timeline& timeline);

// The MLT XML project: a profile of the timeline's frame and rate, one video track whose dissolves
// are small two-track tractors with a luma and a mix transition, and one track per sound. Paths and
// texts are XML-escaped. Pure.
std::string mlt_xml(const Timeline& timeline);
// The CMX 3600 EDL: non-drop timecodes at the film's rate from 00:00:00:00, one event per piece
// (dissolves as a zero-length cut on the outgoing reel and a D event with the duration in frames),
// M2 lines for changed speeds, reel names of at most eight letters and digits, clip names and source
// files as comments on one line each. The sound tracks are not in it. Pure.
std::string cmx3600_edl(const Timeline& timeline, std::string_view title);

struct TimelineExportOptions {
  std::filesystem::path dir;  // the export folder (Studio::exports)
  std::string name;           // the project's name; made safe for a file name
  std::time_t when = 0;       // the moment in the file names; 0 = now
  TimelineOptions read;
};
struct TimelineExport {
  std::optional<TimelineError> error;
  std::filesystem::path mlt, edl;  // full paths of the files written
  double length = 0;               // film seconds
  bool ok() const { return !error; }
};
// Builds the timeline and writes `{name}-{YYYYmmdd-HHMMSS}.mlt` and `.edl` into `dir`, each replaced in
// one step (a second export in the same second gets "-2", "-3", …). WriteFailed carries the reason.
TimelineExport export_timeline(const Json& request, const Library& lib, const TimelineExportOptions& options);

}  // namespace montra

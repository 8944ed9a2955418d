#pragma once
// The pure functions that turn parts of the render request (render/request.h) into ffmpeg filter text: volume envelopes, easing curves,
// transitions, the fixed filter chains, and the two small probes of the installed ffmpeg.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/said.h"
#include "render/request.h"

namespace montra {

// How one sound track of the request plays under a film of `film_length` seconds: where it starts, how
// long it plays (cut at the film's end) and its fades, each at most half of what plays and left out (0)
// at a hundredth of a second or less. A track that runs past the film's end fades out with the film:
// its own fade-out length (TRACK_END_FADE when it has none) ends on the film's last frame, so the music
// never stops at full level. One that ends before the film keeps its own fade-out where it ends.
// A track without a length of its own (the music) plays as long as the film. Nothing when less than
// 0.05 s of it plays.
inline constexpr double TRACK_END_FADE = 3.0;
struct TrackPlay {
  double start = 0, len = 0, fade_in = 0, fade_out = 0;
  bool cut = false;  // the film ends before the track
};
std::optional<TrackPlay> track_play(const SoundTrack& track, double film_length);

// ---- Fixed tables ----

// Transition type → ffmpeg's built-in xfade transition.
const std::map<std::string, std::string, std::less<>>& XFADE();
// Easing family → its "in" form over the progress text "{q}".
const std::map<std::string, std::string, std::less<>>& EASE_IN();
inline constexpr std::string_view DENOISE = "highpass=f=100,afftdn=nr=14:nf=-35:tn=1";
inline constexpr std::string_view TONEMAP =
    "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=hable:desat=0,"
    "zscale=t=bt709:m=bt709:r=tv,format=yuv420p";

// ---- Expressions ----

// A volume envelope [[time, multiplier], …] → an expression in t for volume=…:eval=frame; nothing when
// the envelope is missing, empty, malformed or flat (every multiplier within 0.001 of 1).
std::optional<std::string> env_expr(const Json& points);
// An easing curve's name and a progress text → an expression running from 0 to 1.
std::string ease_expr(std::string_view key, std::string_view q);
// A transition whose type is in XFADE → the "transition=…" option of the xfade filter; throws
// std::invalid_argument for any other type.
std::string xfade_args(const PieceTransition& tr);
// The same from the transition object as the request writes it.
std::string xfade_args(const Json& tr);

// ---- Colour grades ----

// Why a colour grade's filter text may not reach ffmpeg (a `grade_…` code), or nothing when it may. A grade is a plain
// chain of colour, tone, sharpness, blur, grain and vignette filters (eq, curves, colorbalance,
// colorchannelmixer, hue, vibrance, lut expressions, colortemperature, unsharp, vignette, gblur, …):
// no stream labels or second chains, which would rewire the segment's graph, and no option that names a
// file or takes its value from one ("/name=path" in newer ffmpeg), which would let a render read or
// write files anywhere. The text is read the way ffmpeg reads
// it, quoting and escaping included, so nothing can hide an option inside a quoted value. Pure.
std::optional<Said> grade_filter_error(std::string_view filters);

// ---- The installed ffmpeg ----

// The major version in `ffmpeg -version` output; 6 when it cannot be read.
int parse_ffmpeg_major(std::string_view version_output);
// The major version of the ffmpeg on the search path, measured once per process.
int ffmpeg_major();
// The two command-line words that make ffmpeg `major` read a filter graph from the file `name`.
std::vector<std::string> graph_file_args(const std::string& name, int major);
std::vector<std::string> graph_file_args(const std::string& name);
// True when the file has at least one audio stream; any failure answers false. Both probes run
// through run_ffmpeg, unlisted in the ffmpeg log.
bool has_audio_stream(const std::filesystem::path& path);

// ---- Small number forms used throughout the filter texts ----

// Fixed three decimals ("%.3f").
std::string f3(double x);

}  // namespace montra

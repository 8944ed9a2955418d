#pragma once
// Sound for the film: music and voice tracks imported into the service folder's audio/ so that the
// project stays self-contained, with their duration, loudness and a waveform for the page. All
// measuring is done by ffmpeg/ffprobe runs through the run service (ffmpeg_run.h). Every function here
// may be called from any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "library/ffmpeg_run.h"

namespace montra {

class Library;

// The content type a sound file is served with: the type of its row in the media type table when that
// row is marked SOUND (.mp3 audio/mpeg, .m4a audio/mp4, .aac audio/aac, .wav audio/wav, .flac
// audio/flac, .ogg/.opus audio/ogg, .mp4/.m4v video/mp4, .mov video/quicktime, .webm video/webm, .mkv
// video/x-matroska); nothing for any other extension.
std::optional<std::string_view> audio_content_type(std::string_view path);

// The duration ffprobe reports for the container, rounded to three decimals; nothing when ffprobe
// fails, reports no number or runs longer than 30 s (listed as "probe").
std::optional<double> audio_duration(const std::filesystem::path& full, const RunPlace& place = {});

// The file name an import is stored under: the base name of `name` ("audio.mp3" when there is none),
// with every run of characters other than letters and digits of any script, "_", ".", "-", blank, "("
// and ")" turned into "_", then trimmed ("audio.mp3" when nothing is left). "Песня №1?.mp3" becomes
// "Песня _1_.mp3".
std::string clean_audio_name(std::string_view name);

// Brings a sound file into the project. Exactly one of `source` (a path on this computer, "~" allowed)
// and `data` (uploaded bytes, stored under `name`) is given; with a source the name is the source's own
// and `name` is not used. A source already inside the project or service folder is used where it lies.
// Otherwise the file goes to audio/{clean name}; when that name is taken, a source of the same size is
// taken for the earlier import of the same file, anything else gets "name (2).ext", "name (3).ext", ….
// Answers {"path": path below the service folder or canonical path, "name": base name, "dur": seconds}
// or {"error": text in the interface language}. The source is never changed or moved.
Json audio_import(const Library& lib, std::optional<std::string_view> source, std::string_view name,
                  std::optional<std::string_view> data);

// ---- Loudness ----
// One ffmpeg command and one reader of its report measure EBU R128 loudness for the whole program: the
// integrated loudness of an imported track, and the storyboard's profiles of pieces over time.

struct LoudnessProfile {
  std::optional<double> integrated;                  // LUFS; nothing for silence or no sound
  std::vector<std::pair<double, double>> momentary;  // (seconds from the piece's start, LUFS), every 0.1 s
  std::optional<double> peak;                        // true peak, dBTP; nothing when not measured
};

// What a measurement prints: the summary alone, or also the momentary loudness of every 0.1 s and the
// true peak (slower: the peak is measured on an oversampled signal).
enum class LoudnessDetail { Summary, Profile };

// The ffmpeg command that measures a file from `start` (at least 0) for `duration` seconds (to the end
// when nothing or 0).
std::vector<std::string> loudness_command(const std::filesystem::path& full, double start,
                                          std::optional<double> duration,
                                          LoudnessDetail detail = LoudnessDetail::Summary);
// What ffmpeg's error output of that command says: the integrated loudness of the last summary ("I: …
// LUFS" on a line of its own; nothing for "-inf", for values below −60 (silence) and when there is
// none), the momentary values of the frame lines, and the summary's true peak (only beside an
// integrated loudness, and at most 30 dBTP). Any thread.
LoudnessProfile loudness_profile_from_log(std::string_view err);
// The integrated loudness of that reading.
std::optional<double> loudness_from_log(std::string_view err);
// Measures a piece with every detail (at most 240 s of ffmpeg, listed as "sound"); a failure to run
// gives an empty profile.
LoudnessProfile loudness_profile(const std::filesystem::path& full, double start = 0,
                                 std::optional<double> duration = std::nullopt, const RunPlace& place = {});
// Integrated loudness in LUFS of a piece of a file (the summary alone, at most 180 s of ffmpeg, listed as
// "sound"); nothing for silence, a file without sound and any failure to run.
std::optional<double> loudness(const std::filesystem::path& full, double start = 0,
                               std::optional<double> duration = std::nullopt, const RunPlace& place = {});

// The waveform values of mono signed 16-bit little-endian samples at 4000 per second: the largest
// absolute sample of each step of 4000 ÷ rate samples, divided by the largest of them and rounded to
// two decimals. An odd trailing byte is dropped.
std::vector<double> peaks_from_samples(std::string_view s16le, int rate);
// {"rate": rate, "peaks": [0…1]} of a sound file, cached in audio/peaks/ per file state and rate
// (`rate` is kept within 1…4000; the decode is listed as "sound"). Throws std::runtime_error when no sound
// could be decoded.
Json audio_peaks(const Library& lib, const std::filesystem::path& full, int rate = 10,
                 const RunPlace& place = {});

}  // namespace montra

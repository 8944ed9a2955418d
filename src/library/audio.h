#pragma once
// Sound for the film: music and voice tracks imported into the service folder's audio/ so that the
// project stays self-contained, with their duration, loudness and a waveform for the page. All
// measuring is done by ffmpeg/ffprobe child processes. Every function here may be called from any
// thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace montra {

class Library;

// The content type a sound file is served with: the type of its row in the media type table when that
// row is marked SOUND (.mp3 audio/mpeg, .m4a audio/mp4, .aac audio/aac, .wav audio/wav, .flac
// audio/flac, .ogg/.opus audio/ogg, .mp4/.m4v video/mp4, .mov video/quicktime, .webm video/webm, .mkv
// video/x-matroska); nothing for any other extension.
std::optional<std::string_view> audio_content_type(std::string_view path);

// The duration ffprobe reports for the container, rounded to three decimals; nothing when ffprobe
// fails, reports no number or runs longer than 30 s.
std::optional<double> audio_duration(const std::filesystem::path& full);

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

// The ffmpeg command that measures EBU R128 loudness from `start` (at least 0) for `duration` seconds
// (to the end when nothing or 0).
std::vector<std::string> loudness_command(const std::filesystem::path& full, double start,
                                          std::optional<double> duration);
// The integrated loudness from ffmpeg's error output: the last "I: … LUFS" (the summary); nothing for
// "-inf", for values below −60 (silence) and when there is none.
std::optional<double> loudness_from_log(std::string_view err);
// Integrated loudness in LUFS of a piece of a file (at most 180 s of ffmpeg); nothing for silence, a
// file without sound and any failure to run.
std::optional<double> loudness(const std::filesystem::path& full, double start = 0,
                               std::optional<double> duration = std::nullopt);

// The waveform values of mono signed 16-bit little-endian samples at 4000 per second: the largest
// absolute sample of each step of 4000 ÷ rate samples, divided by the largest of them and rounded to
// two decimals. An odd trailing byte is dropped.
std::vector<double> peaks_from_samples(std::string_view s16le, int rate);
// {"rate": rate, "peaks": [0…1]} of a sound file, cached in audio/peaks/ per file state and rate
// (`rate` is kept within 1…4000). Throws std::runtime_error when no sound could be decoded.
Json audio_peaks(const Library& lib, const std::filesystem::path& full, int rate = 10);

}  // namespace montra

#pragma once
// The low-resolution copy an action camera or a drone writes beside every clip (GoPro's GL010001.LRV
// for GX010001.MP4, DJI's DJI_0042.LRF for DJI_0042.MP4): which file belongs to which clip, what it
// holds, and whether it can serve as the clip's proxy as it is, or as a light input for the proxy
// encode instead of a 4K original. Everything here but `probe_companion` is pure; any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "library/ffmpeg_run.h"

namespace montra {

// The companion extensions, with their dot, in lower case.
inline constexpr std::string_view COMPANION_EXTS[] = {".lrv", ".lrf"};
// Camera side files that are never footage (GoPro's thumbnails); the scan passes over them.
inline constexpr std::string_view CAMERA_SIDE_EXTS[] = {".thm"};

// The file name ends in a companion extension (any letter case).
bool is_companion_name(std::string_view name);

// How well a companion's name fits a clip's name, both base names in the same folder: 2 for the same
// stem (DJI_0042.MP4 / DJI_0042.lrf), 1 for GoPro's pairing of a GH/GX clip with its GL copy of the same
// chapter and number (GX010001.MP4 / GL010001.LRV, the letters in any case), 0 for no pair.
int companion_fit(std::string_view clip_name, std::string_view companion_name);

// What a bounded read of the companion says.
struct CompanionProbe {
  std::optional<double> dur;       // seconds, from the container (else the video stream)
  std::string vcodec, pix;         // of the first video stream ("" when there is none)
  int64_t w = 0, h = 0;
  int64_t has_b_frames = 0;        // the decoder's reorder depth; 0 = shown in decode order
  bool audio = false;              // has an audio stream
  std::string acodec;              // of the first audio stream
  int64_t channels = 0;
  // The longest distance between key frames of the first video stream within the read, counting the
  // stretch after the last key frame up to the last packet read; nothing when no key frame was seen.
  std::optional<double> max_key_gap;
  double read_span = 0;  // seconds of video packets read
};

// Builds the probe from ffprobe's JSON answer of `companion_probe_command` (any shape: unknown or
// damaged members leave their field empty). Pure.
CompanionProbe companion_from_json(const Json& ffprobe);

// The ffprobe command: streams and container, and the packets of the first `seconds` of the file.
std::vector<std::string> companion_probe_command(const std::filesystem::path& file, double seconds);
// Runs it (60 s limit, listed as "probe"); an empty probe when ffprobe fails. Any thread.
CompanionProbe probe_companion(const std::filesystem::path& file, const RunPlace& place = {});

// What the proxy job does with a companion.
enum class CompanionUse {
  Ignore,  // does not belong to the clip (or cannot be read): the original is used
  Input,   // the same clip, but not fit for the page as it is: the proxy encode reads it
  Proxy,   // becomes the proxy as it is (remuxed, no new encode)
};
struct CompanionVerdict {
  CompanionUse use = CompanionUse::Ignore;
  std::string why;  // for the log: what made it Ignore or Input; "" for Proxy
};

// Within this much of the original's duration the companion counts as the same clip.
inline constexpr double COMPANION_DUR_TOLERANCE = 0.1;
// The page seeks quickly when a key frame comes at least this often.
inline constexpr double COMPANION_MAX_KEY_GAP = 1.0;
// The packets read to find the key-frame distance (a bounded read: the file may be long).
inline constexpr double COMPANION_READ_SECONDS = 5.0;

// The rules: a companion whose duration is unknown or differs from the original's by more than
// COMPANION_DUR_TOLERANCE, or that has no video, is ignored. It becomes the proxy as it is when the
// browser plays it well and seeks it quickly: H.264 in 8-bit 4:2:0, at most 1920 on its long side, no
// frame reordering (has_b_frames 0, so every frame the page asks for is decoded in order), and a key frame
// at least every COMPANION_MAX_KEY_GAP seconds. Otherwise it is the input of the usual encode.
CompanionVerdict judge_companion(const CompanionProbe& probe, std::optional<double> original_dur);

// The audio the proxy keeps as it is: AAC in at most two channels. Other audio is converted.
bool companion_audio_fits(const CompanionProbe& probe);

}  // namespace montra

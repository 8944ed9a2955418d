#pragma once
// The ffmpeg command lines of the three preview makers (thumbnail, proxy, hover-scrub sprite), the
// percent of a proxy's progress, and the frame grabber the storyboard tools look at footage with.
// Everything here except `ffmpeg_frame` is pure; any thread may call it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/ffmpeg_run.h"

namespace montra {

struct Item;

// Every thumbnail fits into this box.
inline constexpr std::string_view THUMB_SCALE = "scale=360:360:force_original_aspect_ratio=decrease";

// The input arguments ("-i" and what it needs) for a footage or asset file. A photo is read as one
// picture: ffmpeg would otherwise take a "%" in its name for a numbered-sequence pattern and read
// another file ("img%03d.jpg" as "img001.jpg"). The path is made absolute.
std::vector<std::string> input_args(const std::filesystem::path& source);

// The filter prefix that turns a photo upright for its EXIF orientation: its `upright_filters`
// followed by ",", or "" for 1 and for anything unknown. ffmpeg is told not to rotate on its own, so
// this is the only turn applied.
std::string rotation_prefix(std::optional<int> orient);

// ffmpeg arguments (between the common head and the output) of an item's thumbnail. A video's frame may
// be read from `source` instead of the file, a copy of the same clip (the camera's low-resolution copy).
std::vector<std::string> thumb_args(const Item& item);
std::vector<std::string> thumb_args(const Item& item, const std::filesystem::path& source);

// The side of the square box a proxy is fitted into: proxy_h × 16 ÷ 9, rounded down to an even number,
// so that 16:9 footage gets proxy_h as its short side in either orientation.
int proxy_box(int proxy_h);
// The proxy frame rate as written into the filter: the footage's rate as a decimal ("25.0", "29.97"),
// or "30" when it is unknown or above 31 (so 50 and 60 fps footage is halved, near enough).
std::string proxy_rate(std::optional<double> fps);
std::vector<std::string> proxy_args(const Item& item, int proxy_h);
// The same encode reading the picture from `source`, a copy of the same clip; the sound comes from
// `source` too, or with `sound_from_original` from the item's file (a copy without sound).
std::vector<std::string> proxy_args(const Item& item, int proxy_h, const std::filesystem::path& source,
                                    bool sound_from_original);
// The proxy as `source` itself: its first video stream copied, its sound copied when `copy_sound` (AAC
// as the proxy has it) or converted to the proxy's, taken from the item's file with
// `sound_from_original`; the index at the front.
std::vector<std::string> remux_proxy_args(const Item& item, const std::filesystem::path& source,
                                          bool copy_sound, bool sound_from_original);

// The sprite: ten frames spread evenly over the clip, each fitted into 180×180, in one row.
// `dur` is the clip's duration (nothing when unknown).
std::string sprite_filter(std::optional<double> dur);
// With `key_frames_only` the decoder skips everything but key frames (used on proxies, which have one
// every 15 frames).
std::vector<std::string> sprite_args(const std::filesystem::path& source, std::optional<double> dur,
                                     bool key_frames_only);

// The full command of a preview job: `ffmpeg -nostdin -y -v error [-progress pipe:1] {args} {output}`.
std::vector<std::string> preview_command(const std::vector<std::string>& args,
                                         const std::filesystem::path& output, bool with_progress);

// The temporary output ffmpeg writes before it is moved into place: "{output}.part{extension}", so
// that ffmpeg still picks the format from the last extension.
std::filesystem::path part_path(const std::filesystem::path& output);

// The percent (0–99) that `seconds` of output (from the `-progress` report, see ffmpeg_run.h) make of a
// clip of `dur` seconds; nothing when the duration is unknown.
std::optional<int> progress_percent(double seconds, std::optional<double> dur);

// One JPEG frame of a video (or a photo as a whole) at `seconds` (nothing: the first frame), scaled to
// `width` pixels wide; nothing when ffmpeg fails, gives no output or runs longer than 60 s. The run is
// listed as "frame". Any thread.
std::optional<std::string> ffmpeg_frame(const std::filesystem::path& source, std::optional<double> seconds,
                                        int width = 640, const RunPlace& place = {});
// Its command line (exposed so that tests can see the exact arguments).
std::vector<std::string> ffmpeg_frame_command(const std::filesystem::path& source,
                                              std::optional<double> seconds, int width = 640);

}  // namespace montra

#pragma once
// Facts about one footage file: the video probe record (from ffprobe), the photo EXIF record (from our
// own minimal JPEG reader) and the shooting time decided from those, the file name and the file time.
// All functions here are pure or run one child process; any thread may call them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "library/ffmpeg_run.h"

namespace montra {

// Runs the command (argument vector, never a shell; an ffprobe that writes JSON) through the run service
// with a 60 s limit, listed as "probe" under the name of its last argument (the file), and parses its
// standard output as JSON whatever its exit status. Empty output counts as {}. Any failure (program
// missing, time-out, cancelled, output that is not JSON) gives {}. Never throws.
Json run_json(const std::vector<std::string>& argv, const RunPlace& place = {});

// "N/D" → N ÷ D (0.0 when D is 0), a plain number → that number, anything unreadable (or not finite)
// → 0.0.
double parse_rate(std::string_view text);

// The video probe record, with exactly these members in this order:
//   dur (number|null), w, h (integer|null, as displayed after rotation), fps (number|null, 3 decimals),
//   vcodec, pix (text|null), audio (bool), rot (integer), hdr (bool), creation (text|null).
// It is stored in index.json as it is, so readers find the members by these names.
Json empty_probe();
// Builds the record from ffprobe's `-show_format -show_streams` JSON output (any shape; unknown or
// damaged members simply leave their field at its empty value).
Json probe_from_json(const Json& ffprobe);
// Runs ffprobe on the file and builds the record; an empty record when ffprobe fails.
Json probe_video(const std::filesystem::path& path, const RunPlace& place = {});

// The photo EXIF record: {orient, w?, h?, dto?, offset?} (orient 1 when absent; w/h as displayed after
// orientation, absent without a JPEG frame header; dto "YYYY:MM:DD HH:MM:SS"; offset "+HH:MM").
// Reads at most the first 256 KiB of the file; PNG/WebP and unreadable files give {"orient": 1}.
Json read_exif(const std::filesystem::path& path);
// The same on bytes already read (the reader of `read_exif`; bounds-checked against hostile input).
Json read_exif_bytes(std::string_view data);

// EXIF orientation → the ffmpeg filters that turn the picture upright. Orientation 1 (already upright)
// has no row.
struct Orientation {
  int orient;
  std::string_view filters;
};
inline constexpr Orientation ORIENTATIONS[] = {
    {2, "hflip"},       {3, "hflip,vflip"}, {4, "vflip"},       {5, "transpose=0"},
    {6, "transpose=1"}, {7, "transpose=3"}, {8, "transpose=2"},
};
// The filters of an orientation's row; "" for 1, for nothing and for anything outside 2–8.
std::string_view upright_filters(std::optional<int> orient);

// Where an item's shooting time came from, and the time itself. At least one of the two times is set.
struct ShootingTime {
  std::optional<double> t_utc;         // seconds since the epoch
  std::optional<std::string> t_local;  // camera clock "YYYY-MM-DDTHH:MM:SS"
  std::string tsrc;                    // "exif", "name-utc", "name-local", "meta-utc" or "mtime"
  bool operator==(const ShootingTime&) const = default;
};

// The first rule that applies wins: EXIF time, a "PXL_" (UTC) file name, a dated (local) file name,
// the container's creation time (1970 ignored), the file time. `exif`/`probe` may be empty or null.
// A date that is no valid calendar date, in a rule that needs the instant, falls through to the next
// rule. `kind` does not change the result.
ShootingTime times_for(std::string_view name, std::string_view kind, const Json& exif, const Json& probe,
                       double mtime);
// The same rules on the three texts they read from the records (nothing = the member is absent).
ShootingTime times_for_texts(std::string_view name, const std::optional<std::string>& dto,
                             const std::optional<std::string>& offset,
                             const std::optional<std::string>& creation, double mtime);

// Seconds since the epoch of a proleptic Gregorian UTC date and time; nothing when it is no valid
// calendar date and time (year 1–9999, seconds 0–59).
std::optional<double> utc_seconds(int year, int month, int day, int hour, int minute, int second);

}  // namespace montra

#pragma once
// Sound for the storyboard: EBU R128 loudness of a piece over time, dips in a card's volume line under
// sudden loud spots, the beat analysis of a music track, and the cut checker that reviews a storyboard
// before it is shown. Everything that measures runs ffmpeg through the run service; the rest is arithmetic.
// Every function here may be called from any thread.

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "library/audio.h"

namespace montra {

class Ctx;
class Library;

// The loudness measurements themselves (LoudnessProfile, loudness_profile) are the library's
// (library/audio.h), shared with the imported tracks.

// Points of a card's volume line ([card seconds, level] pairs, four per spot) that lower the spots more
// than `over` LU above the piece's reference loudness down to `keep` LU above it. `speed` turns source
// seconds into card seconds.
Json loud_dips(std::optional<double> integrated, const std::vector<std::pair<double, double>>& momentary,
               double speed = 1, double over = 6, double keep = 3);

// The beat analysis of mono signed 16-bit little-endian samples at 8000 per second, or
// {"error": "too short or no sound"}.
Json beats_from_samples(std::string_view s16le);
// The beat analysis of a sound file, cached per file version in `cache_dir`. Throws std::runtime_error
// when the decode runs out of time.
Json music_beats(const std::filesystem::path& full, const std::filesystem::path& cache_dir);

// Runs fn(0) … fn(count − 1) on up to `threads` worker threads and returns when all are done; for the
// measurements, whose cost is one ffmpeg run each. `fn` must not throw. When `stop` is given and
// answers true, no further index is started (the running ones finish) and the answer is false.
bool run_on_workers(size_t count, const std::function<void(size_t)>& fn, size_t threads = 4,
                    const std::function<bool()>& stop = {});

// The most measurements one request or tool call may ask for: a long film has a few hundred pieces,
// and every measurement is an ffmpeg run of up to minutes.
inline constexpr size_t MAX_MEASUREMENTS = 2000;

// The measurement was asked for more than MAX_MEASUREMENTS pieces, or its caller went away.
class MeasureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The page's Level measurement: for `items` ({clip, in, out, speed}) the integrated loudness, the true peak
// and the loud dips of each piece, for `files` ({path, in, len}) the integrated loudness and true peak of
// each sound file, all measured four at a time: {"items": [LUFS or null], "peaks": [dBTP or null],
// "dips": [points], "files": [LUFS or null], "filePeaks": [dBTP or null]}, each in the order of the
// request. Throws MeasureError for more than MAX_MEASUREMENTS entries, and when `stop`
// answers true before the work is done.
Json measure_loudness(const Library& lib, const Json& request, const std::function<bool()>& stop = {});

// The cut checker's report on `doc` (the context's current document or an assistant's draft).
Json check_cut(Ctx& ctx, const Json& doc);

}  // namespace montra

#pragma once
// The pure half of the basic analysis: reading the metadata files ffmpeg's filters write, the ffmpeg
// arguments of one measuring pass, and the rules that turn measurements into bins, problem spots, best
// pieces, scene changes and key-frame times. No file or process is touched here; any thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace montra {

// The version of the basic analysis; a record written by another version counts as stale.
inline constexpr int ANALYSIS_VERSION = 1;
// Width of one measurement bin of a video, in seconds.
inline constexpr double BIN = 0.5;

// The defect words stored in the records (and shown to the user and assistants as they are).
inline constexpr std::string_view DARK = "темно";
inline constexpr std::string_view BLOWN = "пересвет";
inline constexpr std::string_view BLURRY = "размыто";
inline constexpr std::string_view SHAKY = "резкое движение";

// One frame's (or one sound chunk's) measurements from a metadata file: its time and the values by
// the last part of their names (lavfi.signalstats.YAVG → "YAVG", lavfi.blur → "blur").
struct MetaRow {
  double t = 0;
  std::map<std::string, double, std::less<>> values;
  std::optional<double> get(std::string_view name) const;
};

// Reads the text that metadata=print / ametadata=print write: a "frame:" line starts a row whose time is
// the number after "pts_time:" (0 when missing); each later "name=value" line adds its value when the
// value is a decimal number. Lines before the first row and values that are no number are skipped.
std::vector<MetaRow> parse_metadata(std::string_view text);

// ---- The measuring pass ----

// The picture graph of a video: 4 frames a second at 320 pixels wide through signalstats, blurdetect and
// scdet, printed to `file` (a name relative to ffmpeg's working folder, so that no path needs quoting).
std::string video_graph(std::string_view file);
// The sound chain added to the graph: RMS and peak per chunk of 24000 samples, printed to `file`.
std::string audio_graph(std::string_view file);
// ffmpeg's arguments after "ffmpeg -nostdin -v error": one decoding pass for picture and, with `audio`,
// sound, each printed by its own output.
std::vector<std::string> video_measure_args(const std::string& source, bool audio, std::string_view vfile,
                                            std::string_view afile);
// The same for a photo, fitted into 640×640 after the filters that turn it upright.
std::vector<std::string> photo_measure_args(const std::string& source, std::optional<int> orient,
                                            std::string_view vfile);

// ---- Rules ----

// n = max(1, duration / BIN rounded to the nearest whole number).
int bin_count(double duration);
// The bin of a measurement at time t: min(n − 1, t / BIN cut to a whole number), never below 0.
int bin_of(double t, int n);

// The per-bin curves of a video, each value one decimal (0 for a bin without frames); `audio` in dB
// (−90 for silence or no sound).
struct Curves {
  std::vector<double> luma, sat, blur, motion, audio;
};

struct Issue {
  std::string kind;
  double a = 0, b = 0;  // seconds, one decimal
  bool operator==(const Issue&) const = default;
};
struct BestPiece {
  double a = 0, b = 0;  // seconds, one decimal
  double score = 0;     // two decimals
  bool operator==(const BestPiece&) const = default;
};

// The defect of each bin, at most one, tested in the order dark, blown out, blurry, shaky; "" for none.
// A bin of luma 0 has no frames and is not called dark.
std::vector<std::string> bin_defects(const Curves& c);
// Runs of neighbouring bins with the same defect lasting at least 1 s (two bins).
std::vector<Issue> issues_of(const std::vector<std::string>& defects);
// Suggested best pieces of a clip of `duration` seconds in time order (none under 4 s).
std::vector<BestPiece> best_pieces(const Curves& c, const std::vector<bool>& bad, double duration);
// Times of the key frames: the middles between 0, the scene changes and the end, or 0.2/0.5/0.8 of a
// long clip with few scenes, at most 6, at least one.
std::vector<double> key_frame_times(const std::vector<double>& scenes, double duration);

// What one measuring pass of a video gives.
struct VideoMeasure {
  Curves curves;
  std::vector<double> scenes;  // seconds, two decimals
  double duration = 0;         // the one the bins were made for
};
// Bins the rows of the picture and sound files. `dur` is the item's duration (nothing or 0: the time of
// the last picture row); `sound` says whether the item has sound.
VideoMeasure measure_video(const std::vector<MetaRow>& picture, const std::vector<MetaRow>& sound,
                           std::optional<double> dur);

// The `basic` object of a video record: bin, the curves, scenes, issues, bad, best, speechy.
Json video_basic(const VideoMeasure& m, bool sound);
// The `basic` object of a photo from its one row: luma, sat, blur and the issue words.
Json photo_basic(const MetaRow& row);

}  // namespace montra

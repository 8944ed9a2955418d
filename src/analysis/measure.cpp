/*
 * Builds the ffmpeg arguments that measure a clip or photo, and turns the numbers ffmpeg prints
 * into the JSON of a record. The printed text becomes rows in parse_metadata, measure_video
 * gathers them into half-second bins, and video_basic derives defects, issues and best pieces from
 * those bins. A photo skips the binning and goes from one row straight to photo_basic. The
 * functions share no state, but the bin count that measure_video takes from the duration sets the
 * length of the curves the later steps index.
 */
#include "analysis/measure.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/text.h"
#include "library/previews.h"

namespace montra {

namespace {

double r1(double x) { return round_half_even(x, 1); }
double r2(double x) { return round_half_even(x, 2); }

// The number after `key` up to the next blank; nothing when absent or no number.
std::optional<double> number_after(std::string_view line, std::string_view key) {
  const size_t at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + key.size());
  const size_t end = rest.find_first_of(" \t\r");
  return decimal_text(rest.substr(0, end));
}

constexpr std::string_view BLUR_DETECT = "blurdetect=block_width=32:block_height=32:planes=1";

}  // namespace

std::optional<double> MetaRow::get(std::string_view name) const {
  auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::vector<MetaRow> parse_metadata(std::string_view text) {
  std::vector<MetaRow> rows;
  size_t from = 0;
  while (from < text.size()) {
    size_t nl = text.find('\n', from);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(from, nl - from);
    from = nl + 1;
    if (line.starts_with("frame:")) {
      rows.push_back(MetaRow{number_after(line, "pts_time:").value_or(0), {}});
      continue;
    }
    if (rows.empty()) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    auto value = decimal_text(line.substr(eq + 1));
    if (!value) continue;
    std::string_view name = line.substr(0, eq);
    // Rows are looked up by the short name, so lavfi.astats.Overall.RMS_level is stored as
    // RMS_level. When two names of one frame end alike, the later line wins.
    if (const size_t dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
    if (name.empty()) continue;
    rows.back().values.insert_or_assign(std::string(name), *value);
  }
  return rows;
}

// fps comes first so that the filters after it see four frames a second. The -2 lets scale choose
// an even height that keeps the aspect ratio. Scenes are not chosen by scdet's threshold:
// measure_video applies its own limit of 14 to the printed score.
std::string video_graph(std::string_view file) {
  return "[0:v]fps=4,scale=320:-2,signalstats," + std::string(BLUR_DETECT) +
         ",scdet=threshold=100,metadata=print:file='" + std::string(file) + "'[vo]";
}

// reset=1 restarts astats for each chunk, so a level describes that chunk and not the sound so
// far. At 48 kHz a chunk lasts 0.5 s, the width of one bin.
std::string audio_graph(std::string_view file) {
  return "[0:a]asetnsamples=n=24000,astats=metadata=1:reset=1:measure_overall=RMS_level+Peak_level:"
         "measure_perchannel=none,ametadata=print:file='" +
         std::string(file) + "'[ao]";
}

std::vector<std::string> video_measure_args(const std::string& source, bool audio, std::string_view vfile,
                                            std::string_view afile) {
  std::string graph = video_graph(vfile);
  if (audio) graph += ";" + audio_graph(afile);
  std::vector<std::string> args = input_args(source);
  for (const char* a : {"-filter_complex"}) args.emplace_back(a);
  args.push_back(std::move(graph));
  for (const char* a : {"-map", "[vo]", "-f", "null", "-"}) args.emplace_back(a);
  if (audio)
    for (const char* a : {"-map", "[ao]", "-f", "null", "-"}) args.emplace_back(a);
  return args;
}

std::vector<std::string> photo_measure_args(const std::string& source, std::optional<int> orient,
                                            std::string_view vfile) {
  // An input option, so it has to stand before the input. Without it ffmpeg could turn the picture
  // by its metadata and rotation_prefix would turn it a second time.
  std::vector<std::string> args{"-noautorotate"};
  for (std::string& a : input_args(source)) args.push_back(std::move(a));
  for (const char* a : {"-frames:v", "1", "-vf"}) args.emplace_back(a);
  args.push_back(rotation_prefix(orient) + "scale=640:640:force_original_aspect_ratio=decrease,signalstats," +
                 std::string(BLUR_DETECT) + ",metadata=print:file='" + std::string(vfile) + "'");
  for (const char* a : {"-f", "null", "-"}) args.emplace_back(a);
  return args;
}

int bin_count(double duration) {
  if (!std::isfinite(duration) || duration <= 0) return 1;
  const double bins = round_half_even(duration / BIN);
  // A duration no clip has (a damaged probe) must not become an allocation of that size.
  return static_cast<int>(std::clamp(bins, 1.0, 1e7));
}

// n must be at least 1. The comparison is made in double, before the cast, so a time far past the
// end cannot overflow int: with n = 4, both 1.9 s and 500 s give bin 3.
int bin_of(double t, int n) {
  if (!std::isfinite(t) || t <= 0) return 0;
  const double b = std::floor(t / BIN);
  return b >= n - 1 ? n - 1 : static_cast<int>(b);
}

std::vector<std::string> bin_defects(const Curves& c) {
  const size_t n = c.luma.size();
  std::vector<std::string> out(n);
  for (size_t i = 0; i < n; ++i) {
    const double luma = c.luma[i];
    const double blur = i < c.blur.size() ? c.blur[i] : 0;
    const double motion = i < c.motion.size() ? c.motion[i] : 0;
    if (luma != 0 && luma < 40)
      out[i] = DARK;
    else if (luma > 210)
      out[i] = BLOWN;
    else if (blur > 8)
      out[i] = BLURRY;
    else if (motion > 35)
      out[i] = SHAKY;
  }
  return out;
}

std::vector<Issue> issues_of(const std::vector<std::string>& defects) {
  std::vector<Issue> out;
  size_t i = 0;
  while (i < defects.size()) {
    size_t j = i;
    while (j + 1 < defects.size() && defects[j + 1] == defects[i]) ++j;
    // i to j is a closed run and its end time is the far edge of bin j: the same defect in bins 4
    // to 6 gives 2.0 to 3.5 s.
    if (!defects[i].empty() && j - i + 1 >= 2)
      out.push_back({defects[i], r1(static_cast<double>(i) * BIN), r1(static_cast<double>(j + 1) * BIN)});
    i = j + 1;
  }
  return out;
}

// Scores each bin, slides a window of w bins over the clip and keeps the best windows that do not
// overlap. blur, motion and sat must be as long as luma, since they are indexed without a check;
// bad may be shorter.
std::vector<BestPiece> best_pieces(const Curves& c, const std::vector<bool>& bad, double duration) {
  if (duration < 4) return {};
  const int n = static_cast<int>(c.luma.size());
  std::vector<double> score(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const size_t k = static_cast<size_t>(i);
    const double luma = c.luma[k];
    // Luma 50, blur 7, motion 20 and sat 40 in a bin that is not bad give 1 − 0.2 − 0.1 − 0.2 +
    // 0.15 = 0.65. The sat bonus stops growing at sat 30.
    double s = 1.0;
    s -= 0.1 * std::max(0.0, c.blur[k] - 5);
    s -= 0.02 * std::max(0.0, c.motion[k] - 15);
    if (luma < 40 || luma > 210)
      s -= 0.6;
    else if (luma < 60 || luma > 195)
      s -= 0.2;
    s += std::min(0.15, c.sat[k] / 200);
    if (k < bad.size() && bad[k]) s -= 0.8;
    score[k] = s;
  }
  // A third of the clip, held between 3 and 6 s, in bins: 10 s gives 3.33 s and, cut to a whole
  // number, w = 6; from 18 s on w is 12.
  const int w = static_cast<int>(std::min(6.0, std::max(3.0, duration / 3)) / BIN);

  struct Candidate {
    int start;
    double score;
  };
  std::vector<Candidate> cands;
  // These bounds keep the first and the last bin out of the pieces: n = 20 and w = 6 try the
  // starts 1 to 13, and the last window ends with bin 18.
  for (int i = 1; i <= std::max(1, n - 1 - w); ++i) {
    if (i + w > n) continue;
    double sum = 0;
    for (int k = i; k < i + w; ++k) sum += score[static_cast<size_t>(k)];
    cands.push_back({i, sum / w});
  }
  // Of equally good windows the later one comes first. The picking below relies on this order, as
  // it stops at the first score under 0.55.
  std::stable_sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.start > b.start;
  });
  const size_t limit = duration > 30 ? 3 : duration > 12 ? 2 : 1;
  std::vector<int> taken;
  for (const Candidate& cand : cands) {
    if (cand.score < 0.55 || taken.size() >= limit) break;
    bool near = false;
    // Starts less than w bins apart overlap; windows that just touch may both be taken.
    for (int t : taken) near = near || std::abs(cand.start - t) < w;
    if (near) continue;
    taken.push_back(cand.start);
  }
  std::sort(taken.begin(), taken.end());
  std::vector<BestPiece> out;
  for (int start : taken) {
    double sum = 0;
    for (int k = start; k < start + w; ++k) sum += score[static_cast<size_t>(k)];
    out.push_back({r1(start * BIN), r1(std::min(duration, (start + w) * BIN)), r2(sum / w)});
  }
  return out;
}

std::vector<double> key_frame_times(const std::vector<double>& scenes, double duration) {
  // scenes must ascend. For scenes at 2, 2.4 and 10 in a 12 s clip, the 0.4 s gap is passed over
  // and the middles are 1, 6.2 and 11.
  std::vector<double> marks{0};
  marks.insert(marks.end(), scenes.begin(), scenes.end());
  marks.push_back(duration);
  std::vector<double> mids;
  for (size_t i = 0; i + 1 < marks.size(); ++i)
    if (marks[i + 1] - marks[i] > 0.6) mids.push_back((marks[i] + marks[i + 1]) / 2);
  if (mids.size() < 3 && duration > 12) mids = {0.2 * duration, 0.5 * duration, 0.8 * duration};
  if (mids.size() > 6) {
    std::vector<double> spread;
    // Whole-number division spreads the six picks: of nine middles it keeps those at 0, 1, 3, 4, 6
    // and 7.
    for (size_t k = 0; k < 6; ++k) spread.push_back(mids[k * mids.size() / 6]);
    mids = std::move(spread);
  }
  if (mids.empty()) mids.push_back(std::min(1.0, duration / 2));
  return mids;
}

VideoMeasure measure_video(const std::vector<MetaRow>& picture, const std::vector<MetaRow>& sound,
                           std::optional<double> dur) {
  VideoMeasure m;
  m.duration = dur.value_or(0);
  if (!std::isfinite(m.duration) || m.duration == 0) m.duration = picture.empty() ? 0 : picture.back().t;
  const int n = bin_count(m.duration);
  const size_t N = static_cast<size_t>(n);

  struct Sum {
    double total = 0;
    int count = 0;
  };
  std::vector<Sum> luma(N), sat(N), blur(N), motion(N);
  auto add = [](std::vector<Sum>& to, size_t bin, std::optional<double> v) {
    if (!v) return;
    to[bin].total += *v;
    ++to[bin].count;
  };
  double last_scene = -std::numeric_limits<double>::infinity();
  for (const MetaRow& row : picture) {
    const size_t bin = static_cast<size_t>(bin_of(row.t, n));
    add(luma, bin, row.get("YAVG"));
    add(sat, bin, row.get("SATAVG"));
    add(blur, bin, row.get("blur"));
    // At four frames a second the rows at 0 and 0.25 s are left out, so the first bin's motion
    // stays 0.
    if (row.t > 0.3) add(motion, bin, row.get("YDIF"));
    const auto score = row.get("score");
    // The distance counts from the last scene kept, not the last hit: of hits at 3, 4 and 4.75 s,
    // 4 is dropped and 4.75 kept.
    if (score && *score > 14 && row.t > 0.5 && row.t - last_scene > 1.5) {
      m.scenes.push_back(r2(row.t));
      last_scene = row.t;
    }
  }
  auto curve = [](const std::vector<Sum>& sums) {
    std::vector<double> out;
    out.reserve(sums.size());
    for (const Sum& s : sums) out.push_back(s.count ? r1(s.total / s.count) : 0.0);
    return out;
  };
  m.curves.luma = curve(luma);
  m.curves.sat = curve(sat);
  m.curves.blur = curve(blur);
  m.curves.motion = curve(motion);
  m.curves.audio.assign(N, -90.0);
  for (const MetaRow& row : sound) {
    const double level = row.get("RMS_level").value_or(-90.0);
    // Levels are not averaged: when several chunks fall in one bin, the last one stands. A chunk
    // without a readable level counts as −90.
    m.curves.audio[static_cast<size_t>(bin_of(row.t, n))] = r1(std::max(-90.0, level));
  }
  return m;
}

Json video_basic(const VideoMeasure& m, bool sound) {
  const Curves& c = m.curves;
  const std::vector<std::string> defects = bin_defects(c);
  std::vector<bool> bad;
  Json bad_json = Json::array();
  for (const std::string& d : defects) {
    bad.push_back(!d.empty());
    bad_json.push_back(!d.empty());
  }
  Json issues = Json::array();
  for (const Issue& i : issues_of(defects)) issues.push_back({{"kind", i.kind}, {"a", i.a}, {"b", i.b}});
  Json best = Json::array();
  for (const BestPiece& p : best_pieces(c, bad, m.duration))
    best.push_back({{"a", p.a}, {"b", p.b}, {"score", p.score}});
  // Three bins above −38 dB are enough, 1.5 s in all, and they need not be neighbours.
  const auto loud = std::count_if(c.audio.begin(), c.audio.end(), [](double db) { return db > -38; });
  return Json{{"bin", BIN},
              {"luma", c.luma},
              {"sat", c.sat},
              {"blur", c.blur},
              {"motion", c.motion},
              {"audio", c.audio},
              {"scenes", m.scenes},
              {"issues", std::move(issues)},
              {"bad", std::move(bad_json)},
              {"best", std::move(best)},
              {"speechy", sound && loud >= 3}};
}

Json photo_basic(const MetaRow& row) {
  const double luma = r1(row.get("YAVG").value_or(0));
  const double sat = r1(row.get("SATAVG").value_or(0));
  const double blur = r2(row.get("blur").value_or(0));
  Json issues = Json::array();
  // Unlike a video bin, a photo can carry several words, and luma 0 counts as dark here.
  if (luma < 40) issues.push_back(DARK);
  if (luma > 210) issues.push_back(BLOWN);
  if (blur > 8) issues.push_back(BLURRY);
  return Json{{"luma", luma}, {"sat", sat}, {"blur", blur}, {"issues", std::move(issues)}};
}

}  // namespace montra

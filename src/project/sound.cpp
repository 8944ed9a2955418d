// Loud-spot dips, the Level measurement and the beat analysis.

#include "project/sound.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <thread>

#include "core/text.h"
#include "library/assets.h"
#include "library/audio.h"
#include "library/ffmpeg_run.h"
#include "library/library.h"
#include "library/stamp_cache.h"

namespace fs = std::filesystem;

namespace montra {

namespace {

// Turns loudness measurements and decoded samples into editing data: volume points that duck loud
// spots, levels for pieces and sound files, and a track's tempo, beats, accents and sections. A
// level request is first resolved into one job per entry on the calling thread, then a small pool
// measures the jobs, and the answer is assembled in request order once all workers have joined.
// The beat path decodes to mono samples, reduces them to an envelope of 100 frames a second and
// derives every result from that envelope.
constexpr int BEAT_RATE = 8000;
// The 100 frames a second are also written into the arithmetic below (6000 / lag for the tempo, f
// / 100.0 for times, the lag limits), so this and BEAT_RATE can't change alone.
constexpr int FRAME = 80;  // samples per envelope frame: 100 frames a second

double r2(double x) { return round_half_even(x, 2); }

}  // namespace

// ---- Dips under loud spots ----

Json loud_dips(std::optional<double> integrated, const std::vector<std::pair<double, double>>& momentary,
               double speed, double over, double keep) {
  Json points = Json::array();
  if (!integrated) return points;

  // A few loud spots pull the integrated loudness up, while the median of the audible readings
  // hardly moves, so the lower of the two is used. With -16 integrated and a median of -22, spots
  // count as loud from above -16 instead of -10.
  double reference = *integrated;
  std::vector<double> audible;
  for (const auto& [t, v] : momentary)
    if (v > -60) audible.push_back(v);
  if (!audible.empty()) {
    std::sort(audible.begin(), audible.end());
    reference = std::min(reference, audible[audible.size() / 2]);
  }

  struct Region {
    double start, end, top;
  };
  std::vector<std::pair<double, double>> ordered = momentary;
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Region> regions;
  bool open = false;
  for (const auto& [t, v] : ordered) {
    // The fixed -40 floor keeps faint noises in a very quiet piece from being treated as loud. A
    // region ends at its last loud reading, so a single reading gives a region of zero length.
    if (v > reference + over && v > -40) {
      if (open) {
        regions.back().end = t;
        regions.back().top = std::max(regions.back().top, v);
      } else {
        regions.push_back({t, t, v});
        open = true;
      }
    } else {
      open = false;
    }
  }

  std::vector<Region> merged;
  for (Region r : regions) {
    // Momentary loudness covers a 400 ms window, so the sound may start before the reading that
    // shows it. After this shift, loud readings less than 1 s apart merge: an end at 5.0 and a
    // start at 5.9 become 5.5 < 5.6.
    r.start = std::max(0.0, r.start - 0.4);
    if (!merged.empty() && r.start < merged.back().end + 0.6) {
      merged.back().end = std::max(merged.back().end, r.end);
      merged.back().top = std::max(merged.back().top, r.top);
    } else {
      merged.push_back(r);
    }
  }

  const double factor = std::max(0.05, speed == 0 ? 1.0 : speed);
  for (const Region& r : merged) {
    // The gain that brings the top down to `keep` above the reference: reference -22, keep 3 and
    // top -10 give -9 dB, a level of 0.35. The lower clamp limits a dip to about 12 dB.
    const double level = std::clamp(std::pow(10.0, (reference + keep - r.top) / 20.0), 0.25, 1.0);
    if (level > 0.9) continue;
    const double a = r.start / factor, b = r.end / factor;
    // Ramp down, hold, ramp up, in card seconds. A region from 4.4 to 5.0 at speed 2 is held from
    // 2.2 to 2.5, with ramps starting at 2.05 and ending at 2.75.
    points.push_back(Json::array({r2(std::max(0.0, a - 0.15)), 1.0}));
    points.push_back(Json::array({r2(a), r2(level)}));
    points.push_back(Json::array({r2(b), r2(level)}));
    points.push_back(Json::array({r2(b + 0.25), 1.0}));
  }
  return points;
}

bool run_on_workers(size_t count, const std::function<void(size_t)>& fn, size_t threads,
                    const std::function<bool()>& stop) {
  std::atomic<size_t> next{0};
  std::atomic<bool> stopped{false};
  auto work = [&] {
    // The atomic increment gives each index to one thread only. `stop` is asked before an index
    // starts, possibly by several workers at once, so it must tolerate concurrent calls.
    for (size_t i = next++; i < count; i = next++) {
      if (stopped || (stop && stop())) {
        stopped = true;
        return;
      }
      fn(i);
    }
  };
  std::vector<std::thread> pool;
  // The calling thread works too, so one thread fewer is started; with a count or `threads` of 0
  // or 1 everything runs in the caller.
  const size_t extra = std::min(threads, count);
  for (size_t t = 1; t < extra; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  return !stopped;
}

Json measure_loudness(const Library& lib, const Json& request, const std::function<bool()>& stop) {
  struct Job {
    bool given = false;
    fs::path file;
    double start = 0, dur = 0, speed = 1;
    LoudnessProfile result;
  };
  const Json& items = array_or_empty(get_or_null(request, "items"));
  const Json& files = array_or_empty(get_or_null(request, "files"));
  if (items.size() + files.size() > MAX_MEASUREMENTS)
    throw MeasureError(tl("слишком много измерений за раз: ", "too many measurements at once: ") +
                       std::to_string(items.size() + files.size()) + tl(" (не больше ", " (at most ") +
                       std::to_string(MAX_MEASUREMENTS) + ")");
  // One slot per entry, items first and files after them, including entries that can't be
  // measured: those keep an empty result and become null, so answers stay aligned with the
  // request. The vector must not grow while workers hold references into it.
  std::vector<Job> jobs(items.size() + files.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const Json& e = items[i];
    Job& j = jobs[i];
    j.speed = number_or(get_or_null(e, "speed"), 1);
    const Json& clip = get_or_null(e, "clip");
    const Item* it = clip.is_string() ? lib.find_by_id(clip.get<std::string>()) : nullptr;
    if (!it || it->audio == false || it->full.empty()) continue;
    j.given = true;
    j.file = it->full;
    j.start = number_or(get_or_null(e, "in"), 0);
    // A missing, reversed or very short range is still measured over 0.2 s.
    j.dur = std::max(0.2, number_or(get_or_null(e, "out"), 0) - j.start);
  }
  for (size_t i = 0; i < files.size(); ++i) {
    const Json& e = files[i];
    Job& j = jobs[items.size() + i];
    const Json& path = get_or_null(e, "path");
    if (!path.is_string()) continue;
    auto found = resolve_audio(lib, path.get<std::string>());
    if (!found) continue;
    j.given = true;
    j.file = found->full;
    j.start = number_or(get_or_null(e, "in"), 0);
    j.dur = std::min(180.0, number_or(get_or_null(e, "len"), 180));
  }

  const bool done = run_on_workers(
      jobs.size(),
      [&](size_t i) {
        Job& j = jobs[i];
        if (!j.given) return;
        // An exception leaving a worker thread would end the process, so a failed measurement
        // becomes an empty result and the other jobs go on.
        try {
          j.result = loudness_profile(j.file, j.start, j.dur);
        } catch (const std::exception&) {
          j.result = {};
        }
      },
      4, stop);
  if (!done) throw MeasureError("the measurement was stopped: its caller went away");

  Json out{{"items", Json::array()}, {"peaks", Json::array()}, {"dips", Json::array()},
           {"files", Json::array()}, {"filePeaks", Json::array()}};
  for (size_t i = 0; i < items.size(); ++i) {
    const Job& j = jobs[i];
    out["items"].push_back(json_or_null(j.result.integrated));
    out["peaks"].push_back(json_or_null(j.result.peak));
    out["dips"].push_back(loud_dips(j.result.integrated, j.result.momentary, j.speed));
  }
  for (size_t i = 0; i < files.size(); ++i) {
    out["files"].push_back(json_or_null(jobs[items.size() + i].result.integrated));
    out["filePeaks"].push_back(json_or_null(jobs[items.size() + i].result.peak));
  }
  return out;
}

// ---- Beats ----

Json beats_from_samples(std::string_view s16le) {
  // An odd last byte is ignored. At least 2 s of sound, 16000 samples, is required.
  const size_t n = s16le.size() / 2;
  if (n < 2 * static_cast<size_t>(BEAT_RATE)) return Json{{"error", "too short or no sound"}};
  auto sample = [&](size_t i) {
    const auto lo = static_cast<uint8_t>(s16le[2 * i]);
    const auto hi = static_cast<uint8_t>(s16le[2 * i + 1]);
    return static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
  };

  // Envelope: log of the mean level of every 10 ms.
  std::vector<double> env;
  env.reserve(n / FRAME);
  for (size_t start = 0; start + FRAME < n; start += FRAME) {
    double sum = 0;
    for (size_t k = start; k < start + FRAME; ++k) sum += std::abs(static_cast<int>(sample(k)));
    // On a log scale a doubling of the level is nearly the same rise in loud and quiet passages,
    // about 0.69; log1p keeps digital silence at 0.
    env.push_back(std::log1p(sum / FRAME));
  }
  const size_t count = env.size();

  std::vector<double> onset(count, 0.0);
  // Only rises count as attacks. The rise into frame i is stored at i - 1, and the last entry
  // stays 0.
  for (size_t i = 1; i < count; ++i) onset[i - 1] = std::max(0.0, env[i] - env[i - 1]);
  double mean = count ? std::accumulate(onset.begin(), onset.end(), 0.0) / static_cast<double>(count) : 0;
  // A level that never rises is silence (or a constant hum): there is nothing to find a beat in.
  if (mean == 0) return Json{{"error", "too short or no sound"}};
  for (double& o : onset) o /= mean;

  // Tempo: the lag whose onsets line up best with themselves. Every frame counts: a score over every
  // second frame misses sharp attacks whose period is an odd number of frames.
  size_t best_lag = 50;
  double best = 0, score_sum = 0;
  int scores = 0;
  // Lags 33 to 100 span about 182 down to 60 BPM.
  for (size_t lag = 33; lag <= 100; ++lag) {
    if (lag >= count) break;
    double s = 0;
    for (size_t i = 0; i + lag < count; ++i) s += onset[i] * onset[i + lag];
    // Dividing by the number of pairs keeps long lags, which have fewer of them, comparable with
    // short ones.
    s /= static_cast<double>(count - lag);
    const double bpm = 6000.0 / static_cast<double>(lag);
    // A mild preference for tempos near 110 BPM helps choose between a beat and its multiples: lag
    // 50 (120 BPM) is scaled by about 1.14, lag 100 (60 BPM) by about 1.03.
    s *= 1 + 0.15 * std::exp(-std::pow((bpm - 110) / 40, 2));
    score_sum += s;
    ++scores;
    if (s > best) {
      best = s;
      best_lag = lag;
    }
  }
  const double mean_score = scores ? score_sum / scores : 0;
  // How far the winning lag stands above the average one; a value near 1 means that no lag stands
  // out.
  const double confidence = mean_score > 0 ? best / mean_score : 0;

  // Accents: the strongest attacks, at least 0.8 s apart.
  double mu = 0, sigma = 0;
  for (double o : onset) mu += o;
  mu /= static_cast<double>(std::max<size_t>(1, count));
  for (double o : onset) sigma += (o - mu) * (o - mu);
  sigma = std::sqrt(sigma / static_cast<double>(std::max<size_t>(1, count)));
  std::vector<size_t> order(count);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return onset[a] > onset[b]; });
  std::vector<size_t> accents;
  for (size_t f : order) {
    // Frames come strongest first, so the first one under the threshold ends the search, and a
    // strong attack claims its neighbourhood before weaker ones are tried.
    if (onset[f] < mu + 2.5 * sigma || accents.size() >= 80) break;
    bool apart =
        std::all_of(accents.begin(), accents.end(), [&](size_t a) { return (f > a ? f - a : a - f) > 80; });
    if (apart) accents.push_back(f);
  }
  std::sort(accents.begin(), accents.end());

  // Beat phase.
  size_t phase = 0;
  double phase_best = -1;
  for (size_t p = 0; p < best_lag; ++p) {
    double s = 0;
    for (size_t f = p; f < count; f += best_lag) s += onset[f];
    if (s > phase_best) {
      phase_best = s;
      phase = p;
    }
  }
  std::vector<double> beats;
  // The beats form an even grid from the phase, so a changing tempo is not followed: phase 12 with
  // lag 50 gives 0.12, 0.62, 1.12 and so on.
  for (size_t f = phase; f < count; f += best_lag) beats.push_back(round_half_even(f / 100.0, 3));

  // Downbeats: the one of four beat offsets with the strongest attacks.
  size_t down = 0;
  double down_best = -1;
  for (size_t k = 0; k < 4; ++k) {
    double s = 0;
    for (size_t b = k; b < beats.size(); b += 4) {
      auto f = static_cast<size_t>(beats[b] * 100);
      if (f < count) s += onset[f];
    }
    if (s > down_best) {
      down_best = s;
      down = k;
    }
  }

  // Sections: where the smoothed energy of the next second differs from that of the previous one.
  std::vector<double> prefix(count + 1, 0.0);
  // Prefix sums give the mean of any window by one subtraction, whatever its length.
  for (size_t i = 0; i < count; ++i) prefix[i + 1] = prefix[i] + env[i];
  std::vector<double> smooth;
  for (size_t f = 0; f < count; f += 25) {
    size_t a = f >= 150 ? f - 150 : 0, b = std::min(count, f + 150);
    smooth.push_back((prefix[b] - prefix[a]) / static_cast<double>(b - a));
  }
  Json sections = Json::array();
  std::optional<double> last;
  for (size_t k = 4; k + 5 <= smooth.size() && sections.size() < 20; ++k) {
    double later = smooth[k] + smooth[k + 1] + smooth[k + 2] + smooth[k + 3];
    double earlier = smooth[k - 4] + smooth[k - 3] + smooth[k - 2] + smooth[k - 1];
    double jump = std::abs(later - earlier) / 4;
    double at = static_cast<double>(k) * 0.25;
    // The envelope is logarithmic, so 0.35 is a change of about 1.4 times in level. The first
    // position over the limit is taken, and the next 8 s are skipped so that one transition isn't
    // listed repeatedly.
    if (jump > 0.35 && (!last || at - *last > 8)) {
      sections.push_back(round_half_even(at, 1));
      last = at;
    }
  }

  Json out = Json::object();
  out["bpm"] = round_half_even(6000.0 / static_cast<double>(best_lag), 1);
  out["beat_seconds"] = round_half_even(static_cast<double>(best_lag) / 100.0, 3);
  out["beat_confidence"] = r2(confidence);
  Json jb = Json::array();
  // The lists are capped while the duration is not: at 120 BPM, 400 beats reach only about 200 s
  // into a longer track.
  for (size_t i = 0; i < beats.size() && i < 400; ++i) jb.push_back(beats[i]);
  out["beats"] = std::move(jb);
  Json jd = Json::array();
  for (size_t b = down; b < beats.size() && jd.size() < 120; b += 4) jd.push_back(beats[b]);
  out["downbeats"] = std::move(jd);
  Json ja = Json::array();
  for (size_t f : accents) ja.push_back(r2(f / 100.0));
  out["accents"] = std::move(ja);
  out["sections"] = std::move(sections);
  out["duration"] = r2(static_cast<double>(n) / BEAT_RATE);
  if (confidence < 1.25)
    out["note"] = "almost no steady beat (ambient/no drums) — cut on accents and sections, not on beats";
  return out;
}

Json music_beats(const fs::path& full, const fs::path& cache_dir) {
  const StampCache cache(cache_dir, full);
  if (auto cached = cache.get()) return std::move(*cached);

  // The sample rate and format must match what beats_from_samples expects. Decoding stops after
  // the first 600 s, which also bounds the captured output and the reported duration.
  FfmpegRunOptions o = run_options({"ffmpeg", "-nostdin", "-v", "error", "-i", full.string(), "-vn", "-ac",
                                    "1", "-ar", "8000", "-t", "600", "-f", "s16le", "-"},
                                   "sound", full.filename().string(), std::chrono::seconds(300));
  o.capture_stdout = true;
  const FfmpegRunResult r = run_ffmpeg(o);
  if (r.end == FfmpegRunResult::End::TimedOut)
    throw std::runtime_error("ffmpeg ran out of time (300 s) decoding " + full.filename().string());

  Json out = beats_from_samples(r.out);
  // An error record is returned without being cached, so the next call decodes the file again.
  if (out.contains("error")) return out;
  cache.put(out, "the beat analysis");
  return out;
}

}  // namespace montra

#include "library/audio.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "core/fs.h"
#include "core/log.h"
#include "core/regex.h"
#include "core/text.h"
#include "library/assets.h"
#include "library/library.h"
#include "library/stamp_cache.h"
#include "library/utf8_fix.h"

namespace montra {

namespace fs = std::filesystem;

namespace {

constexpr int SAMPLE_RATE = 4000;

Json import_error(std::string_view ru, std::string_view en) { return Json{{"error", tl(ru, en)}}; }

// Stores the file at `target` through `{target}.{unique}.part`, so that a half-copied file never carries
// the final name. Throws std::filesystem::filesystem_error or std::system_error.
void place_file(const fs::path& target, const std::optional<fs::path>& source, std::string_view data) {
  const fs::path part = target.string() + "." + unique_suffix() + ".part";
  if (!source) {
    atomic_write_via(target, part, data);
    return;
  }
  try {
    fs::copy_file(*source, part, fs::copy_options::overwrite_existing);
    fs::rename(part, target);
  } catch (...) {
    std::error_code ec;
    fs::remove(part, ec);
    throw;
  }
}

}  // namespace

std::optional<std::string_view> audio_content_type(std::string_view path) { return content_type(path, SOUND); }

std::optional<double> audio_duration(const fs::path& full, const RunPlace& place) {
  FfmpegRunOptions o = run_options(
      {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", full.string()},
      "probe", full.filename().string(), std::chrono::seconds(30), place);
  o.capture_stdout = true;
  const FfmpegRunResult r = run_ffmpeg(o);
  // ffprobe's answer counts whenever it exited on its own: "N/A" or nothing is no number anyway.
  if (r.exit_code < 0) return std::nullopt;
  auto x = decimal_text(r.out);
  if (!x) return std::nullopt;
  return round_half_even(*x, 3);
}

std::string clean_audio_name(std::string_view name) {
  std::string_view base = name;
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  return clean_file_name(base, "audio.mp3");
}

Json audio_import(const Library& lib, std::optional<std::string_view> source, std::string_view name,
                  std::optional<std::string_view> data) {
  const fs::path audio_dir = lib.work() / "audio";
  std::error_code ec;
  fs::create_directories(audio_dir, ec);

  std::optional<fs::path> src;
  std::string raw_name(name);
  if (source) {
    src = resolved(expand_user(*source));
    if (!fs::is_regular_file(*src, ec))
      return Json{{"error", tl("Нет файла: ", "No file: ") + std::string(*source)}};
    if (auto inside = resolve_audio(lib, src->string())) {
      auto dur = audio_duration(inside->full);
      return Json{{"path", inside->canonical},
                  {"name", inside->full.filename().string()},
                  {"dur", dur ? Json(*dur) : Json()}};
    }
    raw_name = src->filename().string();
  }

  const std::string clean = clean_audio_name(raw_name);
  if (!is_sound_type(clean))
    return import_error("Это не звуковой файл (mp3, m4a, wav, flac, ogg) и не видео",
                        "Not an audio file (mp3, m4a, wav, flac, ogg) or a video");

  const fs::path clean_path(clean);
  const std::string stem = clean_path.stem().string();
  const std::string ext = clean_path.extension().string();
  // Only an import from a file can match an earlier copy by size; uploaded bytes always get a new name.
  const bool by_size = src.has_value();
  const uintmax_t src_size = by_size ? fs::file_size(*src, ec) : 0;
  fs::path target = audio_dir / clean;
  bool reuse = false;
  for (int k = 2; fs::exists(fs::symlink_status(target, ec)); ++k) {
    if (by_size && fs::is_regular_file(target, ec) && fs::file_size(target, ec) == src_size) {
      reuse = true;
      break;
    }
    target = audio_dir / (stem + " (" + std::to_string(k) + ")" + ext);
  }

  if (!reuse) {
    try {
      place_file(target, src, data.value_or(std::string_view()));
    } catch (const std::exception& e) {
      return Json{{"error", tl("Не удалось сохранить файл: ", "Could not save the file: ") + e.what()}};
    }
  }

  auto dur = audio_duration(target);
  if (!dur) {
    // A copy that is not sound is not kept: refused uploads would otherwise pile up in the project.
    if (!reuse) fs::remove(target, ec);
    return import_error("ffmpeg не смог прочитать звук из файла",
                        "ffmpeg could not read audio from the file");
  }
  return Json{
      {"path", "audio/" + target.filename().string()}, {"name", target.filename().string()}, {"dur", *dur}};
}

std::vector<std::string> loudness_command(const fs::path& full, double start, std::optional<double> duration,
                                          LoudnessDetail detail) {
  const bool profile = detail == LoudnessDetail::Profile;
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-nostats", "-v", profile ? "verbose" : "info"};
  argv.push_back("-ss");
  argv.push_back(fmt_fixed(std::max(0.0, start), 3));
  if (duration && *duration != 0) {
    argv.push_back("-t");
    argv.push_back(fmt_fixed(*duration, 3));
  }
  argv.push_back("-i");
  argv.push_back(full.string());
  // The summary alone: frame lines go to the verbose level, below what "-v info" shows. (ffmpeg 5 knows
  // no "framelog=quiet": the filter would fail and still print a summary of 0.0 LUFS.) The profile reads
  // the frame lines at the verbose level, with the true peak.
  for (const char* a :
       {"-vn", "-af", profile ? "ebur128=peak=true" : "ebur128=framelog=verbose", "-f", "null", "-"})
    argv.push_back(a);
  return argv;
}

LoudnessProfile loudness_profile_from_log(std::string_view err) {
  static const Regex momentary(R"(t:\s*([\d.]+)\s+TARGET:\S+ LUFS\s+M:\s*(-?[\d.]+))");
  // The summary's lines stand alone; frame lines carry an "I:" of their own after their prefix.
  static const Regex integrated(R"((?m)^\s*I:\s*(-?[\d.]+|-inf) LUFS)");
  // The summary's "True peak:" section; the frame lines carry theirs as "TPK:", which this does not match.
  static const Regex peak(R"((?m)^\s*Peak:\s*(-?[\d.]+|-inf) dBFS)");
  LoudnessProfile p;
  for (const auto& m : momentary.find_all(err)) {
    auto t = decimal_text(m.str(1));
    auto v = decimal_text(m.str(2));
    if (t && v) p.momentary.emplace_back(*t, *v);
  }
  auto all = integrated.find_all(err);
  if (!all.empty())
    if (auto x = decimal_text(all.back().str(1)); x && *x >= -60) p.integrated = x;
  auto peaks = peak.find_all(err);
  if (!peaks.empty() && p.integrated)
    if (auto x = decimal_text(peaks.back().str(1)); x && *x <= 30) p.peak = x;
  return p;
}

std::optional<double> loudness_from_log(std::string_view err) {
  return loudness_profile_from_log(err).integrated;
}

namespace {

// One measurement: a run that failed may still have printed an empty summary, so only a clean run has
// measured anything.
LoudnessProfile measure(const fs::path& full, double start, std::optional<double> duration,
                        LoudnessDetail detail, std::chrono::seconds limit, const RunPlace& place) {
  const FfmpegRunResult r = run_ffmpeg(run_options(loudness_command(full, start, duration, detail), "sound",
                                                   full.filename().string(), limit, place));
  if (!r.ok()) return {};
  return loudness_profile_from_log(r.err);
}

}  // namespace

LoudnessProfile loudness_profile(const fs::path& full, double start, std::optional<double> duration,
                                 const RunPlace& place) {
  return measure(full, start, duration, LoudnessDetail::Profile, std::chrono::seconds(240), place);
}

std::optional<double> loudness(const fs::path& full, double start, std::optional<double> duration,
                               const RunPlace& place) {
  return measure(full, start, duration, LoudnessDetail::Summary, std::chrono::seconds(180), place).integrated;
}

std::vector<double> peaks_from_samples(std::string_view s16le, int rate) {
  const size_t count = s16le.size() / 2;
  const size_t step = static_cast<size_t>(std::max(1, SAMPLE_RATE / std::clamp(rate, 1, SAMPLE_RATE)));
  std::vector<int> raw;
  raw.reserve(count / step + 1);
  for (size_t i = 0; i < count; i += step) {
    int top = 0;
    for (size_t k = i; k < std::min(count, i + step); ++k) {
      const auto lo = static_cast<uint8_t>(s16le[2 * k]);
      const auto hi = static_cast<uint8_t>(s16le[2 * k + 1]);
      const auto sample = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
      top = std::max(top, std::abs(static_cast<int>(sample)));
    }
    raw.push_back(top);
  }
  int largest = raw.empty() ? 0 : *std::max_element(raw.begin(), raw.end());
  const double scale = largest == 0 ? 1.0 : static_cast<double>(largest);
  std::vector<double> out;
  out.reserve(raw.size());
  for (int v : raw) out.push_back(round_half_even(v / scale, 2));
  return out;
}

Json audio_peaks(const Library& lib, const fs::path& full, int rate, const RunPlace& place) {
  rate = std::clamp(rate, 1, SAMPLE_RATE);
  const StampCache cache(lib.p("audio", "peaks"), full, std::to_string(rate));
  // A damaged cache file is measured again rather than handed to the page.
  if (auto cached = cache.get()) return std::move(*cached);

  FfmpegRunOptions o = run_options({"ffmpeg", "-nostdin", "-v", "error", "-i", full.string(), "-vn", "-ac",
                                    "1", "-ar", "4000", "-f", "s16le", "-"},
                                   "sound", full.filename().string(), std::chrono::seconds(300), place);
  o.capture_stdout = true;
  const FfmpegRunResult r = run_ffmpeg(o);
  if (r.out.size() < 2)
    throw std::runtime_error("no sound could be decoded from " + full.string() +
                             (r.err.empty() ? std::string() : ": " + trim(r.err)));

  Json out{{"rate", rate}, {"peaks", peaks_from_samples(r.out, rate)}};
  cache.put(out, "the waveform");
  return out;
}

}  // namespace montra

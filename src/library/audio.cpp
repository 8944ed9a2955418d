#include "library/audio.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/process.h"
#include "core/regex.h"
#include "core/text.h"
#include "library/assets.h"
#include "library/library.h"
#include "library/utf8_fix.h"

namespace montra {

namespace fs = std::filesystem;

namespace {

constexpr int SAMPLE_RATE = 4000;

std::optional<double> strict_number(std::string_view text) {
  std::string s = trim(text);
  if (s.empty()) return std::nullopt;
  double x = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), x, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(x)) return std::nullopt;
  return x;
}

// A name for a temporary file that no other thread or process of ours picks at the same moment.
std::string unique_suffix() {
  static std::atomic<uint64_t> counter{0};
  return std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

Json import_error(std::string_view ru, std::string_view en) { return Json{{"error", tl(ru, en)}}; }

// Stores the file at `target` through `{target}.{pid}.part`, so that a half-copied file never carries
// the final name. Throws std::filesystem::filesystem_error or std::system_error.
void place_file(const fs::path& target, const std::optional<fs::path>& source, std::string_view data) {
  const fs::path part = target.string() + "." + std::to_string(::getpid()) + ".part";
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

std::optional<double> audio_duration(const fs::path& full) {
  ProcessOptions o;
  o.argv = {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", full.string()};
  o.stderr_mode = ProcessOptions::Out::Discard;
  o.timeout = std::chrono::seconds(30);
  ProcessResult r = run_process(o);
  if (r.end != ProcessResult::End::Exited) return std::nullopt;
  auto x = strict_number(r.out);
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

std::vector<std::string> loudness_command(const fs::path& full, double start,
                                          std::optional<double> duration) {
  std::vector<std::string> argv{
      "ffmpeg", "-nostdin", "-nostats", "-v", "info", "-ss", fmt_fixed(std::max(0.0, start), 3)};
  if (duration && *duration != 0) {
    argv.push_back("-t");
    argv.push_back(fmt_fixed(*duration, 3));
  }
  argv.push_back("-i");
  argv.push_back(full.string());
  // Frame lines go to the verbose level, below what "-v info" shows, so only the summary is printed.
  // (ffmpeg 5 knows no "framelog=quiet": the filter would fail and still print a summary of 0.0 LUFS.)
  for (const char* a : {"-vn", "-af", "ebur128=framelog=verbose", "-f", "null", "-"}) argv.push_back(a);
  return argv;
}

std::optional<double> loudness_from_log(std::string_view err) {
  static const Regex integrated(R"(I:\s+(-?[\d.]+|-inf) LUFS)");
  auto all = integrated.find_all(err);
  if (all.empty()) return std::nullopt;
  const std::string value = all.back().str(1);
  if (value == "-inf") return std::nullopt;
  auto x = strict_number(value);
  if (!x || *x < -60) return std::nullopt;
  return x;
}

std::optional<double> loudness(const fs::path& full, double start, std::optional<double> duration) {
  ProcessOptions o;
  o.argv = loudness_command(full, start, duration);
  o.stdout_mode = ProcessOptions::Out::Discard;
  o.timeout = std::chrono::seconds(180);
  ProcessResult r = run_process(o);
  // A run that failed may still have printed an empty summary; only a clean run has measured anything.
  if (!r.ok()) return std::nullopt;
  return loudness_from_log(r.err);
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

Json audio_peaks(const Library& lib, const fs::path& full, int rate) {
  rate = std::clamp(rate, 1, SAMPLE_RATE);
  struct stat st {};
  int64_t size = 0, mtime = 0;
  if (::stat(full.c_str(), &st) == 0) {
    size = st.st_size;
    mtime = st.st_mtim.tv_sec;
  }
  const std::string key = sha1_hex(full.string() + "|" + std::to_string(size) + "|" + std::to_string(mtime) +
                                   "|" + std::to_string(rate))
                              .substr(0, 16);
  const fs::path cache = lib.p("audio", "peaks", key + ".json");
  // A damaged cache file is measured again rather than handed to the page.
  if (auto cached = try_read_json_file(cache); cached && cached->is_object()) return std::move(*cached);

  ProcessOptions o;
  o.argv = {"ffmpeg", "-nostdin", "-v",  "error", "-i", full.string(), "-vn",
            "-ac",    "1",        "-ar", "4000",  "-f", "s16le",       "-"};
  o.timeout = std::chrono::seconds(300);
  ProcessResult r = run_process(o);
  if (r.out.size() < 2)
    throw std::runtime_error("no sound could be decoded from " + full.string() +
                             (r.err.empty() ? std::string() : ": " + trim(r.err)));

  Json out{{"rate", rate}, {"peaks", peaks_from_samples(r.out, rate)}};
  try {
    fs::create_directories(cache.parent_path());
    atomic_write_via(cache, cache.string() + "." + unique_suffix() + ".tmp", dump_compact(out));
  } catch (const std::exception& e) {
    log("Could not cache the waveform:", e.what());
  }
  return out;
}

}  // namespace montra

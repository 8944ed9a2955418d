#include "library/previews.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "core/text.h"
#include "library/library.h"
#include "library/metadata.h"

namespace montra {

namespace fs = std::filesystem;

namespace {

// Input paths are handed over absolute, so that a file name can never be read by ffmpeg as an option
// or as a protocol ("concat:", "http:") instead of a file.
std::string input_path(const fs::path& p) {
  std::error_code ec;
  fs::path a = p.is_absolute() ? p : fs::absolute(p, ec);
  return (ec ? p : a).string();
}

// A duration that says something: missing and zero both mean "unknown".
std::optional<double> known(std::optional<double> dur) {
  if (dur && *dur != 0 && std::isfinite(*dur)) return dur;
  return std::nullopt;
}

}  // namespace

std::vector<std::string> input_args(const fs::path& source) {
  if (media_kind(source.filename().string()) == "photo")
    return {"-f", "image2", "-pattern_type", "none", "-i", input_path(source)};
  return {"-i", input_path(source)};
}

std::string rotation_prefix(std::optional<int> orient) {
  const std::string_view filters = upright_filters(orient);
  return filters.empty() ? std::string() : std::string(filters) + ",";
}

std::vector<std::string> thumb_args(const Item& item) { return thumb_args(item, item.full); }

std::vector<std::string> thumb_args(const Item& item, const fs::path& source) {
  if (item.is_video()) {
    // A second in, or a third of a short clip: past fades from black, still inside the clip.
    double seek = std::min(1.0, known(item.dur).value_or(0.0) / 3);
    return {"-ss",       fmt_fixed(seek, 2),
            "-i",        input_path(source),
            "-frames:v", "1",
            "-vf",       std::string(THUMB_SCALE),
            "-q:v",      "4"};
  }
  std::vector<std::string> args{"-noautorotate"};
  for (std::string& a : input_args(item.full)) args.push_back(std::move(a));
  for (std::string a : {std::string("-frames:v"), std::string("1"), std::string("-vf"),
                        rotation_prefix(item.orient) + std::string(THUMB_SCALE), std::string("-q:v"),
                        std::string("4")})
    args.push_back(std::move(a));
  return args;
}

int proxy_box(int proxy_h) {
  long box = static_cast<long>(proxy_h) * 16 / 9;
  return static_cast<int>(box / 2 * 2);
}

std::string proxy_rate(std::optional<double> fps) {
  auto rate = known(fps);
  if (!rate || *rate > 31) return "30";
  return py_float(*rate);
}

std::vector<std::string> proxy_args(const Item& item, int proxy_h) {
  return proxy_args(item, proxy_h, item.full, false);
}

namespace {

// The proxy's sound: stereo AAC at 96 kbit/s.
const std::vector<std::string> PROXY_SOUND = {"-c:a", "aac", "-b:a", "96k", "-ac", "2"};

// The inputs and stream maps of a proxy whose picture is `source`'s; the sound is the second input's
// (the item's file) with `sound_from_original`.
std::vector<std::string> proxy_inputs(const Item& item, const fs::path& source, bool sound_from_original) {
  std::vector<std::string> args = {"-i", input_path(source)};
  if (sound_from_original) {
    args.insert(args.end(), {"-i", input_path(item.full), "-map", "0:v:0", "-map", "1:a:0?"});
  } else {
    args.insert(args.end(), {"-map", "0:v:0", "-map", "0:a:0?"});
  }
  return args;
}

}  // namespace

std::vector<std::string> proxy_args(const Item& item, int proxy_h, const fs::path& source,
                                    bool sound_from_original) {
  std::string box = std::to_string(proxy_box(proxy_h));
  std::string filter =
      "scale=" + box + ":" + box +
      ":force_original_aspect_ratio=decrease:force_divisible_by=2,fps=" + proxy_rate(item.fps) +
      ",format=yuv420p";
  // A key frame every 15 frames and no B-frames keep seeking in the page quick; the index goes to the
  // front so that playback starts before the whole file has arrived.
  std::vector<std::string> args = proxy_inputs(item, source, sound_from_original);
  args.insert(args.end(), {"-vf", filter, "-c:v", "libx264", "-preset", "veryfast", "-crf", "28", "-g", "15",
                           "-bf", "0"});
  args.insert(args.end(), PROXY_SOUND.begin(), PROXY_SOUND.end());
  args.insert(args.end(), {"-movflags", "+faststart"});
  return args;
}

std::vector<std::string> remux_proxy_args(const Item& item, const fs::path& source, bool copy_sound,
                                          bool sound_from_original) {
  std::vector<std::string> args = proxy_inputs(item, source, sound_from_original);
  args.insert(args.end(), {"-c:v", "copy"});
  if (copy_sound && !sound_from_original)
    args.insert(args.end(), {"-c:a", "copy"});
  else
    args.insert(args.end(), PROXY_SOUND.begin(), PROXY_SOUND.end());
  // The maps leave out the time-code and sensor data streams of camera files.
  args.insert(args.end(), {"-movflags", "+faststart"});
  return args;
}

std::string sprite_filter(std::optional<double> dur) {
  double d = std::max(0.2, known(dur).value_or(1.0));
  return "fps=10/" + fmt_fixed(d, 3) + ",scale=180:180:force_original_aspect_ratio=decrease,tile=10x1";
}

std::vector<std::string> sprite_args(const fs::path& source, std::optional<double> dur,
                                     bool key_frames_only) {
  std::vector<std::string> args;
  if (key_frames_only) args = {"-skip_frame", "nokey"};
  for (std::string a : {std::string("-i"), input_path(source), std::string("-an"), std::string("-sn"),
                        std::string("-vf"), sprite_filter(dur), std::string("-frames:v"), std::string("1"),
                        std::string("-q:v"), std::string("5")})
    args.push_back(std::move(a));
  return args;
}

std::vector<std::string> preview_command(const std::vector<std::string>& args, const fs::path& output,
                                         bool with_progress) {
  std::vector<std::string> cmd = {"ffmpeg", "-nostdin", "-y", "-v", "error"};
  if (with_progress) {
    cmd.push_back("-progress");
    cmd.push_back("pipe:1");
  }
  cmd.insert(cmd.end(), args.begin(), args.end());
  cmd.push_back(output.string());
  return cmd;
}

fs::path part_path(const fs::path& output) {
  fs::path p = output;
  p += ".part" + output.extension().string();
  return p;
}

std::optional<int> progress_percent(double seconds, std::optional<double> dur) {
  auto d = known(dur);
  if (!d) return std::nullopt;
  const double pct = seconds / *d * 100.0;
  // The page wants 0–99: ffmpeg runs a little past the probed duration.
  return static_cast<int>(std::clamp(std::trunc(pct), 0.0, 99.0));
}

std::vector<std::string> ffmpeg_frame_command(const fs::path& source, std::optional<double> seconds,
                                              int width) {
  std::vector<std::string> cmd = {"ffmpeg", "-nostdin", "-v", "error"};
  if (seconds) {
    cmd.push_back("-ss");
    cmd.push_back(fmt_fixed(*seconds, 2));
  }
  for (std::string& a : input_args(source)) cmd.push_back(std::move(a));
  for (std::string a :
       {std::string("-frames:v"), std::string("1"), std::string("-vf"),
        "scale=" + std::to_string(width) + ":-2", std::string("-q:v"), std::string("5"), std::string("-f"),
        std::string("image2pipe"), std::string("-vcodec"), std::string("mjpeg"), std::string("-")})
    cmd.push_back(std::move(a));
  return cmd;
}

std::optional<std::string> ffmpeg_frame(const fs::path& source, std::optional<double> seconds, int width,
                                        const RunPlace& place) {
  FfmpegRunOptions o = run_options(ffmpeg_frame_command(source, seconds, width), "frame",
                                   source.filename().string(), std::chrono::seconds(60), place);
  o.capture_stdout = true;
  FfmpegRunResult r = run_ffmpeg(o);
  if (!r.ok() || r.out.empty()) return std::nullopt;
  return std::move(r.out);
}

}  // namespace montra

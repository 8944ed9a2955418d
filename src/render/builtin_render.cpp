#include "render/builtin_render.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <set>
#include <stdexcept>

#include "core/clock.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/regex.h"
#include "core/text.h"
#include "library/folders.h"
#include "library/library.h"
#include "library/media_types.h"
#include "library/previews.h"
#include "project/film_plan.h"
#include "render/filters.h"

namespace montra {

namespace {

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string str(int v) { return std::to_string(v); }

// Replaces the "[base]" that ends a chain by another label.
std::string relabel_end(const std::string& chain, std::string_view label) {
  static constexpr std::string_view tail = "[base]";
  if (!ends_with(chain, tail)) return chain;
  return chain.substr(0, chain.size() - tail.size()) + std::string(label);
}

std::string four_digits(size_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "s%04zu.mp4", i);
  return buf;
}

// The name of a segment's files without their endings ("s0003").
std::string segment_stem(size_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "s%04zu", i);
  return buf;
}

// The dissolve into piece i ("xs0004.mp4").
std::string dissolve_name(size_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "xs%04zu.mp4", i);
  return buf;
}

std::string part_name(const std::string& name) { return "." + name.substr(0, name.size() - 4) + ".part.mp4"; }

// A plain file name ending in .mp4 that names something inside the renders folder.
bool safe_output_name(const std::string& name) {
  if (name.size() <= 4 || !ends_with(name, ".mp4")) return false;
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) return false;
  const std::string stem = name.substr(0, name.size() - 4);
  return stem != "." && stem != "..";
}

}  // namespace

// ---- Pure parts ----

double planned_duration(const RenderPiece& piece) {
  return planned_duration(piece.out - piece.in, piece.photo(), piece.photo() ? 1.0 : piece.speed);
}

double planned_duration(double span, bool photo, double speed) {
  return std::max(0.2, photo ? span : span / speed);
}

TimingPlan plan_timing(const std::vector<RenderPiece>& pieces) {
  std::vector<PieceTiming> timing(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    timing[i].duration = planned_duration(pieces[i]);
    if (i == 0 || !pieces[i].tr) continue;
    timing[i].overlaps = XFADE().count(pieces[i].tr->type) > 0;
    if (timing[i].overlaps) timing[i].tr_dur = pieces[i].tr->dur;
  }
  return plan_piece_timing(timing);
}

TimingPlan plan_piece_timing(const std::vector<PieceTiming>& pieces) {
  TimingPlan p;
  const size_t n = pieces.size();
  p.d.resize(n);
  p.o.assign(n, 0.0);
  p.s.resize(n);
  for (size_t i = 0; i < n; ++i) p.d[i] = pieces[i].duration;
  for (size_t i = 1; i < n; ++i) {
    if (!pieces[i].overlaps) continue;
    const double x = std::min({pieces[i].tr_dur, p.d[i - 1] - 0.1, p.d[i] - 0.1});
    p.o[i] = x >= 0.1 ? x : 0.0;
  }
  double L = 0, sum = 0;
  for (size_t i = 0; i < n; ++i) {
    L -= p.o[i];
    p.s[i] = L;
    L += p.d[i];
    sum += p.d[i];
  }
  p.length = L;
  p.total_work = sum + L;
  return p;
}

JoinedSegments join_segments(const std::vector<RenderPiece>& pieces, const TimingPlan& plan) {
  JoinedSegments j;
  j.v = "0:v";
  j.a = "0:a";
  double acc = plan.d.empty() ? 0.0 : plan.d[0];
  // A picture join puts its output in the microsecond time base, while the segments keep their files'
  // own; xfade refuses inputs of different time bases, so after a join the next segment is brought over.
  bool joined_picture = false;
  for (size_t i = 1; i < pieces.size(); ++i) {
    const std::string si = std::to_string(i);
    const double o = plan.o[i];
    if (o > 0) {
      std::string next = si + ":v";
      if (joined_picture) {
        j.chains.push_back("[" + next + "]settb=AVTB[vs" + si + "]");
        next = "vs" + si;
      }
      j.chains.push_back("[" + j.v + "][" + next + "]xfade=" + xfade_args(*pieces[i].tr) + ":duration=" + f3(o) +
                         ":offset=" + f3(acc - o) + "[v" + si + "]");
      j.chains.push_back("[" + j.a + "][" + si + ":a]acrossfade=d=" + f3(o) + ":c1=tri:c2=tri[a" + si + "]");
      acc += plan.d[i] - o;
    } else {
      j.chains.push_back("[" + j.v + "][" + si + ":v]concat=n=2:v=1:a=0[v" + si + "]");
      joined_picture = true;
      j.chains.push_back("[" + j.a + "][" + si + ":a]concat=n=2:v=0:a=1[a" + si + "]");
      acc += plan.d[i];
    }
    j.v = "v" + si;
    j.a = "a" + si;
  }
  j.length = acc;
  return j;
}

std::optional<std::vector<PieceFrames>> piece_frames(const TimingPlan& plan, int fps) {
  const size_t n = plan.d.size();
  std::vector<PieceFrames> out(n);
  auto frames = [&](double secs) { return static_cast<int>(std::lround(secs * fps)); };
  for (size_t i = 0; i < n; ++i) {
    // A segment keeps the frames that start before its end.
    out[i].total = std::max(1, static_cast<int>(std::ceil(plan.d[i] * fps - 1e-6)));
    if (plan.o[i] > 0) out[i].head = frames(plan.o[i]);
    if (i + 1 < n && plan.o[i + 1] > 0) out[i].tail = frames(plan.o[i + 1]);
    if (out[i].head + out[i].tail >= out[i].total) return std::nullopt;
  }
  for (size_t i = 1; i < n; ++i)
    if (plan.o[i] > 0 && (out[i].head < 1 || out[i - 1].tail != out[i].head)) return std::nullopt;
  return out;
}

bool covers_frame(std::optional<int64_t> w, std::optional<int64_t> h, int W, int H) {
  if (!w || !h || *w <= 0 || *h <= 0 || W <= 0 || H <= 0) return false;
  return *w * H == *h * W;
}

std::string atempo_chain(double speed) {
  std::vector<std::string> steps;
  double k = speed;
  while (k < 0.5) {
    steps.push_back("atempo=0.5");
    k *= 2;
  }
  while (k > 2) {
    steps.push_back("atempo=2.0");
    k /= 2;
  }
  steps.push_back("atempo=" + fmt_fixed(k, 4));
  return join(steps, ",");
}

double segment_memory(int W, int H, std::string_view preset, bool h265, int threads) {
  // Frames kept per preset: look-ahead, B-frames and references (the encoders' own preset tables).
  struct Kept {
    int lookahead, bframes, refs;
  };
  Kept k = h265 ? Kept{20, 4, 3} : Kept{40, 3, 3};  // medium, and anything not listed
  if (preset == "veryfast") k = h265 ? Kept{15, 4, 2} : Kept{10, 3, 1};
  if (preset == "slow") k = h265 ? Kept{25, 4, 4} : Kept{50, 3, 5};
  // Measured: the peak resident size of segment runs at 720p and 1080p, presets "veryfast" to "slow", one
  // to three threads, within 5 %: 40 MB for ffmpeg itself and, per pixel of the frame, 3 bytes for each
  // frame the preset keeps, 92 for the decoder, the filters, the raw dissolve parts and the encoder's own
  // buffers, and 11.5 for each encoder thread. x265 holds about a quarter more.
  const double pixels = static_cast<double>(std::max(0, W)) * std::max(0, H);
  const double per_pixel = 3.0 * (k.lookahead + k.bframes + k.refs) + 92 + 11.5 * std::max(1, threads);
  return 40.0 * 1024 * 1024 + pixels * per_pixel * (h265 ? 1.25 : 1.0);
}

LanePlan lane_plan(size_t pieces, unsigned cores, int W, int H, std::string_view preset, bool h265,
                   double budget) {
  const int all = static_cast<int>(std::max(1u, cores));
  const size_t most = std::min({std::max<size_t>(pieces, 1), static_cast<size_t>(all), size_t{2}});
  // Each of several lanes may use every core: the others leave them idle between runs and at the end.
  for (size_t lanes = most; lanes > 1; --lanes)
    if (static_cast<double>(lanes) * segment_memory(W, H, preset, h265, all) <= budget) return {lanes, all};
  return {1, 0};
}

std::pair<std::string, int> quality_args(std::string_view quality, bool h265) {
  if (quality == "draft") return {"veryfast", h265 ? 31 : 26};
  if (quality == "high") return {"slow", h265 ? 21 : 16};
  return {"medium", h265 ? 25 : 20};
}

void check_grade_filters(std::string_view filters) {
  if (auto why = grade_filter_error(filters)) {
    Json args{{"filters", filters}};
    put_said(args, "why", *why);
    throw RenderFailure(
        {"render_grade", std::move(args), "unusable colour grade filter: " + std::string(filters) + " (" + why->en + ")"});
  }
}

Json find_audio(const std::vector<std::filesystem::path>& dirs, size_t limit) {
  Json out = Json::array();
  std::set<std::string> seen;
  for (const auto& dir : dirs) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) continue;
    // Top-down, each folder's files before its subfolders, names in order.
    std::vector<std::pair<std::filesystem::path, int>> stack{{dir, 0}};
    while (!stack.empty()) {
      auto [folder, depth] = stack.back();
      stack.pop_back();
      std::vector<std::filesystem::path> files, subdirs;
      for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code e2;
        if (it->is_directory(e2)) {
          if (is_skipped_folder(name)) continue;
          subdirs.push_back(it->path());
        } else {
          files.push_back(it->path());
        }
      }
      ec.clear();
      std::sort(files.begin(), files.end());
      std::sort(subdirs.begin(), subdirs.end());
      for (const auto& f : files) {
        if (media_kind_of(f.filename().string()) != MediaKind::Audio) continue;
        if (!seen.insert(f.string()).second) continue;
        out.push_back({{"path", f.string()}, {"name", f.filename().string()}, {"dir", folder.string()}});
        if (out.size() >= limit) return out;
      }
      if (depth > 3) continue;
      for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stack.emplace_back(*it, depth + 1);
    }
  }
  return out;
}

// ---- The renderer ----

BuiltinRender::BuiltinRender(const Library& lib, std::filesystem::path renders_dir)
    : BuiltinRender(lib, std::move(renders_dir), Options{}) {}

BuiltinRender::BuiltinRender(const Library& lib, std::filesystem::path renders_dir, Options options)
    : lib_(lib),
      renders_dir_(std::move(renders_dir)),
      opts_(std::move(options)),
      tmp_root_(lib.work() / "render_tmp") {
  std::error_code ec;
  std::filesystem::remove_all(tmp_root_, ec);
  for (std::filesystem::directory_iterator it(renders_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    if (ends_with(it->path().filename().string(), ".part.mp4")) {
      std::error_code e2;
      std::filesystem::remove(it->path(), e2);
    }
  }
}

BuiltinRender::~BuiltinRender() {
  stop();
  std::lock_guard lock(start_mu_);
  if (thread_.joinable()) thread_.join();
  if (finished_thread_.joinable()) finished_thread_.join();
}

void BuiltinRender::say(const std::string& message) const {
  if (opts_.log)
    opts_.log(message);
  else
    log(message);
}

void BuiltinRender::edit_job(const std::function<void(RenderJob&)>& fn) {
  job_.with([&](std::optional<RenderJob>& job) {
    if (job) fn(*job);
  });
}

void BuiltinRender::warn_unreadable(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    const std::string file = std::filesystem::path(p).filename().string();
    warn(Json{{"code", "sound_missing"}, {"file", file}}, "No sound file “" + file + "” — the track is left out");
  }
}

void BuiltinRender::warn(Json coded, std::string text) {
  edit_job([&](RenderJob& job) {
    job.warnings.push_back(std::move(text));
    job.warning_codes.push_back(std::move(coded));
  });
}

RenderJob BuiltinRender::job() const {
  return job_.with([](const std::optional<RenderJob>& job) { return job.value_or(RenderJob{}); });
}

bool BuiltinRender::busy() const {
  return job_.with([](const std::optional<RenderJob>& job) { return job && job->active; });
}

bool BuiltinRender::has_job() const {
  return job_.with([](const std::optional<RenderJob>& job) { return job.has_value(); });
}

Json BuiltinRender::status_of(const RenderJob& job) {
  auto text_or_null = [](const std::optional<std::string>& t) { return t ? Json(*t) : Json(); };
  Json warnings = Json::array();
  for (const std::string& w : job.warnings) warnings.push_back(w);
  Json codes = Json::array();
  for (const Json& w : job.warning_codes) codes.push_back(w);
  Json out{{"active", job.active}, {"kind", job.kind}, {"file", job.file}};
  put_said(out, "stage", job.stage);
  out["done"] = job.done;
  out["total"] = job.total;
  out["pct"] = job.pct;
  if (job.error)
    put_said(out, "error", *job.error);
  else
    out["error"] = nullptr;
  out["ok"] = job.ok;
  out["started"] = job.started;
  out["finished"] = job.finished ? Json(*job.finished) : Json();
  out["warnings"] = std::move(warnings);
  out["warning_codes"] = std::move(codes);
  out["vid"] = text_or_null(job.vid);
  out["builtin"] = true;
  return out;
}

Json BuiltinRender::status() const {
  auto job = job_.get();
  if (!job) return Json{{"active", false}};
  return status_of(*job);
}

Json BuiltinRender::Started::json() const {
  if (file) return Json{{"ok", true}, {"file", *file}};
  return said_error(error.value_or(Said{"render_error", Json::object(), "the render did not start"}));
}

Json BuiltinRender::start(const Json& spec, std::string name, std::optional<std::string> vid) {
  return start_job(spec, std::move(name), std::move(vid)).json();
}

BuiltinRender::Started BuiltinRender::start_job(const Json& spec, std::string name, std::optional<std::string> vid) {
  auto refused = [](Said why, bool busy = false) {
    Started s;
    s.error = std::move(why);
    s.busy = busy;
    return s;
  };
  std::lock_guard lock(start_mu_);
  if (busy()) return refused({"render_busy", Json::object(), "A render is already running"}, true);
  RenderRequest request;
  try {
    request = read_render_request(spec);
  } catch (const RenderRequestError& e) {
    return refused(e.problem().said());
  }
  if (request.pieces.empty())
    return refused({"render_empty", Json::object(), "The storyboard is empty — nothing to render"});
  const std::string kind = request.settings.kind;
  if (name.empty()) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "film_%Y%m%d-%H%M", &tm);
    name = std::string(buf) + "_" + kind + ".mp4";
  }
  // The name becomes a file in the renders folder and a folder in the temporary root.
  if (!safe_output_name(name))
    return refused({"render_bad_name", Json{{"name", name}}, "Unusable file name: " + name});
  // The previous job has ended and its thread is finishing. A start from its own finish callback
  // cannot wait for itself: that thread is parked (never detached, so the destructor can still join
  // it) and joined by a later start from another thread or by the destructor.
  const auto self = std::this_thread::get_id();
  if (thread_.joinable() && thread_.get_id() == self) {
    if (finished_thread_.joinable()) finished_thread_.join();  // an older one, past its callback
    finished_thread_ = std::move(thread_);
  }
  if (thread_.joinable()) thread_.join();
  if (finished_thread_.joinable() && finished_thread_.get_id() != self) finished_thread_.join();
  RenderJob job;
  job.active = true;
  job.kind = kind;
  job.file = name;
  job.stage = {"render_preparing", Json::object(), "preparing"};
  job.total = static_cast<int>(request.pieces.size()) + 1;
  job.started = now_seconds();
  job.vid = std::move(vid);
  // The request's own warnings: its sentences, and its coded form when it sends one (the page does);
  // else each sentence stands as a "request" code.
  job.warnings = request.warnings;
  if (request.warning_codes) {
    job.warning_codes = *request.warning_codes;
  } else {
    for (const std::string& w : job.warnings) job.warning_codes.push_back(Json{{"code", "request"}, {"text", w}});
  }
  job_.with([&](std::optional<RenderJob>& current) { current = std::move(job); });
  stopped_ = false;
  runs_.reset();
  thread_ = std::thread(&BuiltinRender::run, this, std::move(request), name);
  Started started;
  started.file = name;
  return started;
}

bool BuiltinRender::stop() {
  if (!busy()) return false;
  stopped_ = true;
  edit_job([](RenderJob& job) { job.stopped = true; });
  runs_.cancel();
  return true;
}

BuiltinRender::Source BuiltinRender::source_of(const RenderPiece& piece, const std::string& kind) const {
  if (piece.asset) {
    const std::string& asset = *piece.asset;
    auto found = opts_.resolver ? opts_.resolver(lib_, asset) : std::nullopt;
    if (!found) throw RenderFailure({"render_no_asset", Json{{"asset", asset}}, "no animation file " + asset});
    return {found->full, nullptr};
  }
  const std::string& clip = piece.clip;
  const Item* item = lib_.find_by_id(clip);
  if (!item) throw RenderFailure({"render_no_clip", Json{{"clip", clip}}, "no clip " + clip});
  if (kind == "preview" && item->is_video()) {
    std::filesystem::path proxy = lib_.proxy(item->key);
    std::error_code ec;
    if (std::filesystem::is_regular_file(proxy, ec)) return {proxy, item};
  }
  return {item->full, item};
}

std::string BuiltinRender::fit_chain(int W, int H, const std::string& fit, const std::string& tag) {
  const std::string w = str(W), h = str(H);
  if (fit == "fill") return "scale=" + w + ":" + h + ":force_original_aspect_ratio=increase,crop=" + w + ":" + h +
                            ",setsar=1[base]";
  if (fit == "blur") {
    const std::string w4 = str(W / 4), h4 = str(H / 4);
    return "split[" + tag + "a][" + tag + "b];[" + tag + "a]scale=" + w4 + ":" + h4 +
           ":force_original_aspect_ratio=increase,crop=" + w4 + ":" + h4 + ",boxblur=10:2,scale=" + w + ":" + h +
           ",setsar=1[" + tag + "bg];[" + tag + "b]scale=" + w + ":" + h +
           ":force_original_aspect_ratio=decrease,setsar=1[" + tag + "fg];[" + tag + "bg][" + tag +
           "fg]overlay=(W-w)/2:(H-h)/2[base]";
  }
  return "scale=" + w + ":" + h + ":force_original_aspect_ratio=decrease,pad=" + w + ":" + h +
         ":(ow-iw)/2:(oh-ih)/2:black,setsar=1[base]";
}

BuiltinRender::SegmentGraph BuiltinRender::segment_graph(const RenderPiece& piece, const std::string& kind,
                                                         int W, int H, int fps, const std::string& fit_asked,
                                                         bool skip_covered, bool with_sound) const {
  const double speed = piece.speed;
  const double in = piece.in;
  const double src_span = std::max(0.2, piece.out - in);
  const bool photo = piece.photo();
  const double dur = photo ? src_span : std::max(0.2, src_span / speed);
  const std::string& motion = piece.motion;
  const std::string& filters = piece.filters;
  if (!filters.empty()) check_grade_filters(filters);
  const Source source = source_of(piece, kind);
  const std::string path = source.path.string();
  const Item* item = source.item;
  const bool final = kind == "final";
  // Under a picture that fills the frame the blurred background never shows: fitting alone gives the
  // same pixels for a third less work.
  const std::string fit =
      skip_covered && fit_asked == "blur" && item && covers_frame(item->w, item->h, W, H) ? "fit" : fit_asked;

  const std::string prefix = item ? rotation_prefix(item->orient) : std::string();

  std::vector<std::string> inputs;
  std::vector<std::string> chains;
  bool own_sound = false;
  const double vol = piece.vol;
  const std::string W2 = str(2 * W), H2 = str(2 * H), sfps = str(fps);
  const std::string size = str(W) + "x" + str(H);

  if (photo) {
    if (motion == "zoomin" || motion == "zoomout" || motion == "pan") {
      const std::string n = fmt_g(round_half_even(dur * fps));
      inputs = {"-noautorotate"};
      for (std::string& a : input_args(path)) inputs.push_back(std::move(a));
      const std::string z = motion == "zoomin" ? "1+0.15*on/" + n : motion == "zoomout" ? "1.15-0.15*on/" + n : "1.15";
      const std::string x = motion == "pan" ? "(iw-iw/zoom)*on/" + n : "iw/2-(iw/zoom/2)";
      chains.push_back("[0:v]" + prefix + "scale=" + W2 + ":" + H2 + ":force_original_aspect_ratio=increase,crop=" +
                       W2 + ":" + H2 + ",zoompan=z='" + z + "':x='" + x + "':y='ih/2-(ih/zoom/2)':d=" + n +
                       ":s=" + size + ":fps=" + sfps + ",setsar=1[base]");
    } else {
      inputs = {"-noautorotate", "-loop", "1", "-framerate", sfps, "-t", f3(dur)};
      for (std::string& a : input_args(path)) inputs.push_back(std::move(a));
      chains.push_back("[0:v]" + prefix + fit_chain(W, H, fit, "pv"));
    }
  } else {
    inputs = {"-ss", f3(in), "-t", f3(src_span), "-i", path};
    std::string pre = "[0:v]";
    if (std::abs(speed - 1) > 0.001) pre += "setpts=(PTS-STARTPTS)/" + fmt_fixed(speed, 4) + ",";
    if (final && item && item->hdr.value_or(false)) pre += std::string(TONEMAP) + ",";
    const bool smooth = speed < 0.999 && piece.smooth;
    std::string fitted = fit_chain(W, H, fit, "v");
    if (smooth) fitted = relabel_end(fitted, "[baseS]");
    chains.push_back(pre + fitted);
    if (smooth)
      chains.push_back("[baseS]minterpolate=fps=" + sfps + ":mi_mode=" + (final ? "mci" : "blend") + "[base]");
    if (motion == "zoomin" || motion == "zoomout" || motion == "panleft" || motion == "panright") {
      const double amt = piece.motion_amount;
      const std::string n = fmt_g(std::max(1.0, round_half_even(dur * fps)));
      const std::string a = fmt_g(amt), a1 = fmt_g(1 + amt);
      const std::string z = motion == "zoomin" ? "1+" + a + "*on/" + n : motion == "zoomout" ? a1 + "-" + a + "*on/" + n : a1;
      const std::string x = motion == "panleft"    ? "(iw-iw/zoom)*(1-on/" + n + ")"
                            : motion == "panright" ? "(iw-iw/zoom)*on/" + n
                                                   : "iw/2-(iw/zoom/2)";
      chains.back() = relabel_end(chains.back(), "[base0]");
      chains.push_back("[base0]scale=" + W2 + ":" + H2 + ",zoompan=z='" + z + "':x='" + x +
                       "':y='ih/2-(ih/zoom/2)':d=1:s=" + size + ":fps=" + sfps + ",setsar=1[base]");
    }
    const bool has_sound = item ? item->audio.value_or(false) : has_audio_stream(source.path);
    own_sound = has_sound && vol > 0;
  }

  // The picture is held on its last frame up to the full duration before it is cut: a blurred
  // background's overlay loses the last frame under the frame-rate change, and a range that runs past
  // the file's end is shorter than its sound. Either would put picture and sound apart after the joins.
  chains.push_back("[base]tpad=stop_mode=clone:stop_duration=" + f3(dur) + ",fps=" + sfps + ",format=yuv420p" + (filters.empty() ? "" : "," + filters) +
                   ",trim=duration=" + f3(dur) + ",setpts=PTS-STARTPTS[v]");

  // The sound comes from the piece's own file or from silence of its length.
  std::vector<std::string> sound_inputs = {"-f", "lavfi", "-t", f3(dur), "-i", "anullsrc=r=48000:cl=stereo"};
  if (own_sound) sound_inputs = {"-ss", f3(in), "-t", f3(src_span), "-i", path};
  std::string achain = "aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo,";
  if (own_sound && piece.denoise) achain += std::string(DENOISE) + ",";
  if (own_sound && std::abs(speed - 1) > 0.001) achain += atempo_chain(speed) + ",";
  achain += "volume=" + f3(std::max(0.0, vol)) + ",";
  if (own_sound) {
    if (piece.env) achain += "asetpts=PTS-STARTPTS,volume='" + *piece.env + "':eval=frame,";
  }
  achain += "apad,atrim=0:" + f3(dur) + ",asetpts=PTS-STARTPTS";
  if (with_sound) {
    if (!own_sound) inputs.insert(inputs.end(), sound_inputs.begin(), sound_inputs.end());
    chains.push_back((own_sound ? "[0:a]" : "[1:a]") + achain + "[a]");
  }
  return {std::move(inputs), std::move(chains), dur, std::move(sound_inputs), std::move(achain)};
}

std::pair<std::vector<std::string>, double> BuiltinRender::segment_args(const RenderPiece& piece,
                                                                        const std::string& kind, int W, int H,
                                                                        int fps, const std::string& fit,
                                                                        const std::string& out) const {
  SegmentGraph g = segment_graph(piece, kind, W, H, fps, fit, false);
  const bool fast = kind != "final";
  std::vector<std::string> args = std::move(g.inputs);
  args.insert(args.end(), {"-filter_complex", join(g.chains, ";"), "-map", "[v]", "-map", "[a]", "-c:v", "libx264",
                           "-preset", fast ? "veryfast" : "medium", "-crf", fast ? "20" : "14", "-pix_fmt",
                           "yuv420p", "-r", str(fps), "-c:a", "aac", "-b:a", "192k", "-ar", "48000", "-t", f3(g.dur),
                           out});
  return {args, g.dur};
}

void BuiltinRender::run_ff(const std::vector<std::string>& args, double total, double base, double span,
                           const std::filesystem::path& cwd, const std::function<void(double)>& on_progress,
                           const std::string& log_stage) {
  std::vector<std::string> cmd = {"ffmpeg", "-nostdin", "-y", "-v", "error", "-progress", "pipe:1", "-nostats"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  FfmpegRunOptions o;
  o.argv = std::move(cmd);
  o.cwd = cwd;
  o.owner = lib_.work();
  o.cancel = &runs_;
  // A pass never works through more than the whole film; one that hangs must not hold the render forever.
  o.timeout = media_run_limit(std::max(total, span));
  o.log_kind = "render";
  // Only the name and stage are wanted, not a copy of the whole job with its warnings.
  o.log_label = job_.with([&](const std::optional<RenderJob>& job) {
    return (job ? job->file : std::string()) + ": " + (!log_stage.empty() ? log_stage : job ? job->stage.en : std::string());
  });
  o.on_progress = [&](double secs) {
    if (span <= 0) return;
    if (on_progress)
      on_progress(std::min(span, secs));
    else
      edit_job([&](RenderJob& job) { job.pct = std::min(0.999, (base + std::min(span, secs)) / total); });
  };
  const FfmpegRunResult r = run_ffmpeg(o);
  if (r.end == FfmpegRunResult::End::FailedToStart)
    throw RenderFailure({"render_ffmpeg", Json{{"detail", r.error}}, r.error});
  if (stopped_) throw StopSignal{};
  if (r.end == FfmpegRunResult::End::TimedOut)
    throw RenderFailure({"render_ffmpeg_timed_out", Json::object(), "ffmpeg ran past its time limit"});
  if (!r.ok()) {
    // ffmpeg's own words are what tells the user most; they are shown as they are.
    const std::string last = utf8_prefix(r.last_error_line(), 400);
    if (last.empty())
      throw RenderFailure({"render_ffmpeg_code", Json{{"code", r.exit_code}},
                           "ffmpeg exit code " + std::to_string(r.exit_code)});
    throw RenderFailure({"render_ffmpeg", Json{{"detail", last}}, last});
  }
}

void BuiltinRender::run(RenderRequest request, std::string name) {
  std::filesystem::path tmp;
  bool ok = false;
  auto fail = [this](Said error, Said stage) {
    edit_job([&](RenderJob& job) {
      job.error = std::move(error);
      job.stage = std::move(stage);
    });
  };
  const Said failed{"render_failed", Json::object(), "failed"};
  try {
    const RenderSettings& st = request.settings;
    const std::vector<RenderPiece>& pieces = request.pieces;
    tmp = tmp_root_ / name.substr(0, name.size() - 4);
    std::filesystem::create_directories(tmp);
    const TimingPlan plan = plan_timing(pieces);
    const size_t n = pieces.size();
    std::optional<std::vector<PieceFrames>> parts;
    if (!opts_.reference_path && st.fps >= 1) parts = piece_frames(plan, st.fps);
    // The quick path burns the texts into the pieces that carry them, so they are written first; its
    // sound is made beside the pieces' pictures.
    std::vector<std::pair<double, double>> spans;
    std::string fonts;
    std::vector<std::string> sound, unreadable;
    if (parts) {
      spans = write_texts(request, plan, tmp, fonts).spans;
      sound = film_sound_args(request, plan, tmp, &unreadable);
      warn_unreadable(unreadable);
    }
    segment_pass(request, tmp, plan, parts ? &*parts : nullptr, spans, fonts, sound);
    edit_job([&](RenderJob& job) {
      job.stage = {"render_assembling", Json::object(), "assembling the film"};
      job.done = static_cast<int>(n);
    });
    if (parts)
      assemble_joined(request, name, tmp, plan);
    else
      assemble(request, name, tmp, plan);
    // Which card plays when, so that a note left on this film later finds its card however the storyboard
    // moves. Saved before the job reads as done; a film without it only loses that.
    try {
      FilmPlan film;
      film.length = plan.length;
      for (size_t i = 0; i < n; ++i) film.pieces.push_back({pieces[i].uid, plan.s[i], plan.s[i] + plan.d[i]});
      write_film_plan(lib_.work(), name, film);
    } catch (const std::exception& e) {
      say(std::string("Built-in render: the film's plan was not saved — ") + e.what());
    }
    ok = true;
    const std::filesystem::path out = renders_dir_ / name;
    edit_job([](RenderJob& job) {
      job.ok = true;
      job.pct = 1.0;
      job.stage = {"render_done", Json::object(), "done"};
      job.done = job.total;
    });
    say("Built-in render done: " + out.string());
  } catch (const StopSignal&) {
    const Said stopped{"render_stopped", Json::object(), "stopped"};
    fail(stopped, stopped);
  } catch (const RenderFailure& e) {
    fail(e.said(), failed);
    say("Built-in render: error — " + e.said().en);
  } catch (const std::exception& e) {
    // Not one of the job's own failures (a file that could not be written, …): its message as it is.
    fail({"render_error", Json{{"detail", e.what()}}, e.what()}, failed);
    say(std::string("Built-in render: error — ") + e.what());
  } catch (...) {
    fail({"render_unknown", Json::object(), "unknown error"}, failed);
    say("Built-in render: error — unknown error");
  }
  // Clean up before the job reads as ended: whoever sees it ended (the page, a test, the next start) must
  // find no half-made pieces left behind.
  std::error_code ec;
  if (!tmp.empty()) std::filesystem::remove_all(tmp, ec);
  if (!ok) std::filesystem::remove(renders_dir_ / part_name(name), ec);
  std::filesystem::remove(tmp_root_, ec);  // only when empty
  edit_job([](RenderJob& job) {
    job.active = false;
    job.finished = now_seconds();
  });
  if (opts_.on_done) {
    try {
      opts_.on_done(job());
    } catch (...) {
    }
  }
}

// The segment pass: its lanes share the state below under `mu`. A lane takes the next task — a dissolve
// whose two pieces are written, else the next piece — runs it, and records its end; the first failure
// ends every lane.
struct BuiltinRender::SegmentPass {
  BuiltinRender& r;
  const RenderRequest& request;
  const RenderSettings& st;
  const std::filesystem::path& tmp;
  const TimingPlan& plan;
  const std::vector<PieceFrames>* parts;
  const std::vector<std::pair<double, double>>& text_spans;
  const std::string& fonts;
  const size_t n;
  LanePlan lanes;
  std::string encoder_threads;
  // The quick path's encoder arguments, shared by the pieces' own frames and the dissolves.
  std::vector<std::string> film_args;
  // The quick path's dissolves: each is encoded from the previous piece's tail and this piece's head as
  // soon as both are written, by whichever lane is free, so that they overlap the pieces still to come.
  std::vector<size_t> dissolves;

  std::mutex mu;                 // guards everything below
  std::condition_variable wake;  // a task has ended, or a lane has given up
  size_t next = 0, started = 0, dissolves_taken = 0;
  std::vector<bool> finished, dissolve_taken;
  std::vector<double> running;
  double finished_secs = 0, pct = 0;
  std::exception_ptr failure;

  struct Task {
    size_t i = 0;
    bool dissolve = false;
    std::string stage;  // the piece's stage in English, for the ffmpeg log
  };

  SegmentPass(BuiltinRender& render, const RenderRequest& req, const std::filesystem::path& folder,
              const TimingPlan& timing, const std::vector<PieceFrames>* quick_parts,
              const std::vector<std::pair<double, double>>& spans, const std::string& fonts_dir)
      : r(render),
        request(req),
        st(req.settings),
        tmp(folder),
        plan(timing),
        parts(quick_parts),
        text_spans(spans),
        fonts(fonts_dir),
        n(req.pieces.size()),
        finished(n, false),
        dissolve_taken(n, false),
        running(n, 0.0) {
    // The segments are independent, and part of a segment's work (decoding, fitting, blurring) runs on
    // one core: where memory allows, two encoded side by side use the machine better than one after
    // another (see lane_plan).
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const bool h265 = parts && st.h265 && st.kind == "final";
    // The segments' encoder: the film's own on the quick path, the intermediates' on the reference path.
    std::string preset = st.kind != "final" ? "veryfast" : "medium";
    if (parts) preset = quality_args(st.quality, h265).first;
    lanes = lane_plan(n, cores, st.width, st.height, preset, h265);
    encoder_threads = std::to_string(lanes.threads);
    film_args = film_video_args(st);
    if (parts)
      for (size_t i = 1; i < n; ++i)
        if (plan.o[i] > 0) dissolves.push_back(i);
  }

  void with_threads(std::vector<std::string>& args, std::vector<std::string>::iterator at) const {
    if (lanes.threads > 0) args.insert(at, {"-threads", encoder_threads});
  }

  // Under `mu`. pct counts finished segments and the progress of the running ones, and never goes back;
  // done is the number of segments before the first unfinished one.
  void report() {
    double secs = finished_secs;
    for (size_t i = 0; i < n; ++i)
      if (!finished[i]) secs += running[i];
    pct = std::max(pct, std::min(0.999, secs / plan.total_work));
    size_t done = 0;
    while (done < n && finished[done]) ++done;
    r.edit_job([&](RenderJob& job) {
      job.pct = pct;
      job.done = static_cast<int>(std::min(done, started == 0 ? 0 : started - 1));
    });
  }

  // The quick path: the picture encoded once with the film's own settings, cut into the frames that go
  // into the dissolves and the frames in between (see piece_frames); the texts burned into the pieces
  // they lie over, at their film time. The sound is made apart (film_sound_args).
  std::pair<std::vector<std::string>, double> quick_segment(size_t i) const {
    SegmentGraph g = r.segment_graph(request.pieces[i], st.kind, st.width, st.height, st.fps, st.fit, true, false);
    const PieceFrames& pf = (*parts)[i];
    const std::string stem = (tmp / segment_stem(i)).string();
    const double start = plan.s[i], end = start + g.dur;
    std::string v = "v";
    const bool texts = std::any_of(text_spans.begin(), text_spans.end(),
                                   [&](const auto& span) { return span.first < end && span.second > start; });
    if (texts) {
      g.chains.push_back("[v]setpts=PTS+" + f3(start) + "/TB,subtitles=film.ass:fontsdir='" + fonts +
                         "',setpts=PTS-STARTPTS[vt]");
      v = "vt";
    }
    struct Out {
      std::string trim, file;
      bool blend = false;  // a head or tail, read again only by a dissolve
    };
    std::vector<Out> outs;
    const int body_end = pf.total - pf.tail;
    if (pf.head > 0) outs.push_back({"trim=end_frame=" + str(pf.head), stem + "_h.nut", true});
    if (pf.head > 0 || pf.tail > 0)
      outs.push_back({"trim=start_frame=" + str(pf.head) + ":end_frame=" + str(body_end), stem + "_b.mp4"});
    else
      outs.push_back({"", stem + "_b.mp4"});
    if (pf.tail > 0) outs.push_back({"trim=start_frame=" + str(body_end), stem + "_t.nut", true});
    std::vector<std::string> labels;
    if (outs.size() == 1) {
      labels.push_back("[" + v + "]");
    } else {
      std::string split = "[" + v + "]split=" + str(static_cast<int>(outs.size()));
      for (size_t k = 0; k < outs.size(); ++k) split += "[p" + std::to_string(k) + "]";
      g.chains.push_back(split);
      for (size_t k = 0; k < outs.size(); ++k) {
        g.chains.push_back("[p" + std::to_string(k) + "]" + outs[k].trim + ",setpts=PTS-STARTPTS[q" +
                           std::to_string(k) + "]");
        labels.push_back("[q" + std::to_string(k) + "]");
      }
    }
    std::vector<std::string> args = std::move(g.inputs);
    args.insert(args.end(), {"-filter_complex", join(g.chains, ";")});
    for (size_t k = 0; k < outs.size(); ++k) {
      args.insert(args.end(), {"-map", labels[k]});
      if (outs[k].blend) {
        // Only the dissolve reads these again, a few frames: kept as raw pictures, so the dissolve loses
        // nothing, neither side spends time on a lossless codec and the segment holds a single encoder.
        args.insert(args.end(), {"-c:v", "rawvideo", "-pix_fmt", "yuv420p", "-r", str(st.fps)});
      } else {
        args.insert(args.end(), film_args.begin(), film_args.end());
        with_threads(args, args.end());
      }
      args.push_back(outs[k].file);
    }
    return {args, g.dur};
  }

  // The reference path: the piece as an intermediate segment with its sound.
  std::pair<std::vector<std::string>, double> reference_segment(size_t i) const {
    auto made = r.segment_args(request.pieces[i], st.kind, st.width, st.height, st.fps, st.fit,
                               (tmp / four_digits(i)).string());
    with_threads(made.first, made.first.end() - 1);
    return made;
  }

  // A dissolve from the tail of piece i − 1 into the head of piece i, read from the job's folder.
  std::vector<std::string> dissolve_args(size_t i) const {
    const double o = static_cast<double>((*parts)[i].head) / st.fps;
    const std::string graph =
        "[0:v][1:v]xfade=" + xfade_args(*request.pieces[i].tr) + ":duration=" + f3(o) + ":offset=0[v]";
    std::vector<std::string> args = {"-i", segment_stem(i - 1) + "_t.nut", "-i", segment_stem(i) + "_h.nut"};
    args.insert(args.end(), {"-filter_complex", graph, "-map", "[v]"});
    args.insert(args.end(), film_args.begin(), film_args.end());
    with_threads(args, args.end());
    args.push_back(dissolve_name(i));
    return args;
  }

  // Under `mu`: a dissolve both of whose pieces are written and that no lane has taken.
  std::optional<size_t> ready_dissolve() const {
    for (size_t i : dissolves)
      if (!dissolve_taken[i] && finished[i - 1] && finished[i]) return i;
    return std::nullopt;
  }

  // The lane's next task; nothing when the pass has failed, was stopped or has nothing left for it. With
  // no piece left to start, a lane waits for a dissolve that a running piece will make ready.
  std::optional<Task> take() {
    std::unique_lock lock(mu);
    std::optional<size_t> d;
    wake.wait(lock, [&] {
      d = ready_dissolve();
      return failure || r.stopped_ || d || next < n || dissolves_taken == dissolves.size();
    });
    if (failure || r.stopped_) return std::nullopt;
    if (d) {
      dissolve_taken[*d] = true;
      ++dissolves_taken;
      return Task{*d, true, {}};
    }
    if (next >= n) return std::nullopt;
    Task t{next++, false, {}};
    started = t.i + 1;
    const Said stage{"render_piece", Json{{"i", t.i + 1}, {"n", n}},
                     "piece " + std::to_string(t.i + 1) + " of " + std::to_string(n)};
    t.stage = stage.en;
    r.edit_job([&](RenderJob& job) { job.stage = stage; });
    report();
    return t;
  }

  // A dissolve adds no seconds of its own to the progress and leaves the stage as it is.
  void make_dissolve(size_t i) {
    r.run_ff(dissolve_args(i), plan.total_work, 0, 0, tmp, {},
             "dissolve into piece " + std::to_string(i + 1) + " of " + std::to_string(n));
    // Raw pictures are large (some 3 MB a frame at 1080p): gone as soon as they are used.
    std::error_code ec;
    std::filesystem::remove(tmp / (segment_stem(i - 1) + "_t.nut"), ec);
    std::filesystem::remove(tmp / (segment_stem(i) + "_h.nut"), ec);
    std::lock_guard lock(mu);
    wake.notify_all();
  }

  void make_piece(const Task& t) {
    const size_t i = t.i;
    auto [args, dur] = parts ? quick_segment(i) : reference_segment(i);
    r.run_ff(args, plan.total_work, 0, dur, tmp,
             [&, i](double secs) {
               std::lock_guard lock(mu);
               running[i] = secs;
               report();
             },
             t.stage);
    std::lock_guard lock(mu);
    finished[i] = true;
    finished_secs += dur;
    report();
    wake.notify_all();
  }

  // The first failure is the pass's; the other lanes' runs are ended rather than waited for, and their
  // own errors are not the job's.
  void fail(std::exception_ptr e) {
    {
      std::lock_guard lock(mu);
      if (!failure) failure = std::move(e);
      wake.notify_all();
    }
    r.runs_.cancel();
  }

  void lane() {
    while (auto task = take()) {
      try {
        if (task->dissolve)
          make_dissolve(task->i);
        else
          make_piece(*task);
      } catch (...) {
        fail(std::current_exception());
        return;
      }
    }
    // A lane that stops looking lets the waiting ones see why.
    std::lock_guard lock(mu);
    wake.notify_all();
  }

  void run_beside(const std::vector<std::string>& args) {
    try {
      r.run_ff(args, plan.total_work, 0, 0, tmp, {}, "film sound");
    } catch (...) {
      fail(std::current_exception());
    }
  }
};

void BuiltinRender::segment_pass(const RenderRequest& request, const std::filesystem::path& tmp,
                                 const TimingPlan& plan, const std::vector<PieceFrames>* parts,
                                 const std::vector<std::pair<double, double>>& text_spans,
                                 const std::string& fonts, const std::vector<std::string>& beside) {
  SegmentPass pass(*this, request, tmp, plan, parts, text_spans, fonts);
  std::vector<std::thread> others;
  if (!beside.empty()) others.emplace_back([&] { pass.run_beside(beside); });
  for (size_t k = 1; k < pass.lanes.lanes; ++k) others.emplace_back([&] { pass.lane(); });
  pass.lane();
  for (auto& t : others) t.join();
  if (stopped_) throw StopSignal{};
  if (pass.failure) std::rethrow_exception(pass.failure);
}

AssResult BuiltinRender::write_texts(const RenderRequest& request, const TimingPlan& plan,
                                     const std::filesystem::path& tmp, std::string& fonts) {
  const RenderSettings& st = request.settings;
  const AssResult texts = write_ass(request, plan.s, st.width, st.height, tmp / "film.ass", opts_.subs_loader);
  if (texts.missing_subs > 0) {
    edit_job([&](RenderJob& job) { job.missing_subs = texts.missing_subs; });
    warn(Json{{"code", "subs_missing"}, {"n", texts.missing_subs}},
         std::to_string(texts.missing_subs) + " pieces have no subtitles in the chosen language — they are left without");
  }
  std::error_code ec;
  const std::filesystem::path& own = opts_.fonts_dir;
  // libass draws a family it cannot find with another one without a word; the user should hear of it.
  for (const FontFallback& f : missing_fonts(texts.fonts, own))
    warn(Json{{"code", "font_missing"}, {"font", f.font}, {"used", f.used}},
         "The font “" + f.font + "” is not installed — the texts are set in “" + f.used + "”");
  std::filesystem::path folder = !own.empty() && std::filesystem::is_directory(own, ec) ? own : system_fonts_dir();
  // The folder sits inside quotes in the graph text; one that would end them is not used.
  if (folder.string().find_first_of("'\\") != std::string::npos) folder = system_fonts_dir();
  fonts = folder.string();
  return texts;
}

std::string BuiltinRender::mix_tracks(const RenderRequest& request, double length, std::string a,
                                      size_t input_count, std::vector<std::string>& inputs,
                                      std::vector<std::string>& chains, std::vector<std::string>* unreadable) const {
  if (request.clip_env) {
    chains.push_back("[" + a + "]volume='" + *request.clip_env + "':eval=frame[aenv]");
    a = "aenv";
  }

  std::vector<std::string> ducked, plain;
  for (size_t n = 0; n < request.tracks.size(); ++n) {
    const SoundTrack& t = request.tracks[n];
    // Only sound files inside the project or its service folder are read.
    auto file = resolve_audio(lib_, t.path);
    if (!file) {
      if (unreadable) unreadable->push_back(t.path);
      continue;
    }
    const std::optional<TrackPlay> play = track_play(t, length);
    if (!play) continue;
    const double start = play->start, len = play->len;
    const size_t index = input_count++;
    if (t.loop) {
      inputs.push_back("-stream_loop");
      inputs.push_back("-1");
    }
    inputs.push_back("-i");
    inputs.push_back(file->full.string());
    std::string c = "[" + std::to_string(index) + ":a]atrim=start=" + f3(t.in) + ":duration=" + f3(len) +
                    ",asetpts=PTS-STARTPTS,aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo,volume=" +
                    f3(t.vol);
    if (t.env) c += ",volume='" + *t.env + "':eval=frame";
    const double fi = play->fade_in, fo = play->fade_out;
    // The film's own end fades a track it cuts short on the quadratic curve unless the track names one: the
    // straight line leaves its last second only about 14 dB down, which still sounds like a cut.
    const std::string out_curve = play->cut && !t.curve_given ? std::string("qua") : t.curve;
    if (fi > 0) c += ",afade=t=in:d=" + f3(fi) + ":curve=" + t.curve;
    if (fo > 0) c += ",afade=t=out:st=" + f3(len - fo) + ":d=" + f3(fo) + ":curve=" + out_curve;
    if (start > 0.001) c += ",adelay=delays=" + std::to_string(static_cast<long long>(start * 1000)) + ":all=1";
    const std::string label = "[t" + std::to_string(n) + "]";
    chains.push_back(c + label);
    (t.duck ? ducked : plain).push_back(label);
  }
  if (!ducked.empty() || !plain.empty()) {
    std::vector<std::string> parts;
    if (!ducked.empty()) {
      std::string music = ducked[0];
      if (ducked.size() > 1) {
        chains.push_back(join(ducked, "") + "amix=inputs=" + std::to_string(ducked.size()) +
                         ":duration=longest:normalize=0[dmx]");
        music = "[dmx]";
      }
      chains.push_back("[" + a + "]asplit=2[a_mix][a_sc]");
      chains.push_back(music + "[a_sc]sidechaincompress=threshold=0.04:ratio=6:attack=40:release=600:makeup=1[musd]");
      parts = {"[a_mix]", "[musd]"};
    } else {
      parts = {"[" + a + "]"};
    }
    parts.insert(parts.end(), plain.begin(), plain.end());
    chains.push_back(join(parts, "") + "amix=inputs=" + std::to_string(parts.size()) +
                     ":duration=first:normalize=0[am]");
    a = "am";
  }
  return a;
}

std::vector<std::string> BuiltinRender::film_video_args(const RenderSettings& st) {
  const bool h265 = st.h265 && st.kind == "final";
  auto [preset, crf] = quality_args(st.quality, h265);
  std::vector<std::string> args;
  if (h265)
    args = {"-c:v", "libx265", "-tag:v", "hvc1", "-x265-params", "log-level=error"};
  else
    args = {"-c:v", "libx264"};
  args.insert(args.end(), {"-pix_fmt", "yuv420p", "-r", std::to_string(st.fps), "-preset", preset, "-crf",
                           std::to_string(crf)});
  return args;
}

std::vector<std::string> BuiltinRender::film_sound_args(const RenderRequest& request, const TimingPlan& plan,
                                                        const std::filesystem::path& tmp,
                                                        std::vector<std::string>* unreadable) const {
  const RenderSettings& st = request.settings;
  // Each piece's sound as its segment would carry it, from the piece's own file (only its sound stream
  // is decoded) or silence, then joined and mixed as in one graph.
  const size_t n = request.pieces.size();
  std::vector<std::string> inputs, chains;
  for (size_t i = 0; i < n; ++i) {
    SegmentGraph g = segment_graph(request.pieces[i], st.kind, st.width, st.height, st.fps, st.fit, true, false);
    inputs.insert(inputs.end(), g.sound_inputs.begin(), g.sound_inputs.end());
    chains.push_back("[" + std::to_string(i) + ":a]" + g.sound_chain + "[s" + std::to_string(i) + "]");
  }
  std::string a = "s0";
  for (size_t i = 1; i < n; ++i) {
    const std::string in = "[s" + std::to_string(i) + "]", out = "a" + std::to_string(i);
    if (plan.o[i] > 0)
      chains.push_back("[" + a + "]" + in + "acrossfade=d=" + f3(plan.o[i]) + ":c1=tri:c2=tri[" + out + "]");
    else
      chains.push_back("[" + a + "]" + in + "concat=n=2:v=0:a=1[" + out + "]");
    a = out;
  }
  a = mix_tracks(request, plan.length, a, n, inputs, chains, unreadable);
  atomic_write(tmp / "sound.txt", join(chains, ";\n"));
  std::vector<std::string> args = std::move(inputs);
  for (const auto& w : graph_file_args("sound.txt")) args.push_back(w);
  args.insert(args.end(),
              {"-map", "[" + a + "]", "-c:a", "aac", "-b:a", std::to_string(st.abr) + "k", "sound.m4a"});
  return args;
}

void BuiltinRender::assemble_joined(const RenderRequest& request, const std::string& name,
                                    const std::filesystem::path& tmp, const TimingPlan& plan) {
  const size_t n = request.pieces.size();
  double seg_sum = 0;
  for (double d : plan.d) seg_sum += d;

  // The pieces' own frames with the dissolves the segment pass made between them, and the film's sound.
  std::string list;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && plan.o[i] > 0) list += "file '" + dissolve_name(i) + "'\n";
    list += "file '" + segment_stem(i) + "_b.mp4'\n";
  }
  atomic_write(tmp / "film.txt", list);
  std::filesystem::create_directories(renders_dir_);
  const std::filesystem::path part = renders_dir_ / part_name(name);
  run_ff({"-f", "concat", "-i", "film.txt", "-i", "sound.m4a", "-map", "0:v", "-map", "1:a", "-c", "copy",
       "-movflags", "+faststart", part.string()},
      plan.total_work, seg_sum, plan.length, tmp);
  std::filesystem::rename(part, renders_dir_ / name);
}

void BuiltinRender::assemble(const RenderRequest& request, const std::string& name,
                             const std::filesystem::path& tmp, const TimingPlan& plan) {
  const RenderSettings& st = request.settings;
  const int fps = st.fps;
  const bool h265 = st.h265 && st.kind == "final";
  std::vector<std::string> inputs;
  for (size_t i = 0; i < request.pieces.size(); ++i) {
    inputs.push_back("-i");
    inputs.push_back(four_digits(i));
  }
  JoinedSegments joined = join_segments(request.pieces, plan);
  std::vector<std::string> chains = joined.chains;
  std::string v = joined.v, a = joined.a;
  const double length = joined.length;

  std::string fonts;
  const AssResult texts = write_texts(request, plan, tmp, fonts);
  if (texts.events > 0) {
    chains.push_back("[" + v + "]subtitles=film.ass:fontsdir='" + fonts + "'[vt]");
    v = "vt";
  }

  std::vector<std::string> unreadable;
  a = mix_tracks(request, length, a, request.pieces.size(), inputs, chains, &unreadable);
  warn_unreadable(unreadable);
  if (chains.empty()) {
    chains.push_back("[0:v]null[vx]");
    v = "vx";
  }
  atomic_write(tmp / "graph.txt", join(chains, ";\n"));

  auto [preset, crf] = quality_args(st.quality, h265);
  std::filesystem::create_directories(renders_dir_);
  const std::filesystem::path part = renders_dir_ / part_name(name);
  std::vector<std::string> args = inputs;
  for (const auto& w : graph_file_args("graph.txt")) args.push_back(w);
  auto map_label = [](const std::string& l) { return l.find(':') != std::string::npos ? l : "[" + l + "]"; };
  args.insert(args.end(), {"-map", map_label(v), "-map", map_label(a)});
  if (h265)
    args.insert(args.end(), {"-c:v", "libx265", "-tag:v", "hvc1", "-x265-params", "log-level=error"});
  else
    args.insert(args.end(), {"-c:v", "libx264"});
  args.insert(args.end(), {"-pix_fmt", "yuv420p", "-r", std::to_string(fps), "-c:a", "aac", "-movflags",
                           "+faststart", "-preset", preset, "-crf", std::to_string(crf), "-b:a",
                           std::to_string(st.abr) + "k", part.string()});
  double seg_sum = 0;
  for (double d : plan.d) seg_sum += d;
  run_ff(args, plan.total_work, seg_sum, plan.length, tmp);
  std::filesystem::rename(part, renders_dir_ / name);
}

}  // namespace montra

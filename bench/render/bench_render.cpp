// Drives the built-in renderer for bench/render/run.
//   bench_render proxies <footage folder> <work folder>
//       makes the proxies the preview jobs would make for every clip (proxies/<key>.mp4);
//   bench_render render <footage folder> <work folder> <preview|final>
//       renders a 20-piece storyboard of 3-second pieces, then runs one plain ffmpeg command that reads
//       the same files and ranges and encodes them once with the film's settings. Prints, in seconds:
//       "<render total> <segment pass> <assembly> <plain ffmpeg> <render peak MB> <plain peak MB>", the
//       peak memory being the largest sum of the resident sizes of this process and every process below
//       it, sampled every 50 ms. BENCH_REFERENCE=1 renders with the renderer's reference path.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <atomic>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/process.h"
#include "library/ffmpeg_log.h"
#include "library/library.h"
#include "library/previews.h"
#include "render/builtin_render.h"

namespace fs = std::filesystem;
using namespace montra;

namespace {

constexpr int PIECES = 20;
constexpr double PIECE_LEN = 3.0;
constexpr double CLIP_LEN = 12.0;  // the run script makes clips at least this long

using Clock = std::chrono::steady_clock;
double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::vector<Item> clips(const fs::path& footage) {
  std::vector<Item> items;
  for (const auto& e : fs::directory_iterator(footage)) {
    if (e.path().extension() != ".mp4") continue;
    Item it;
    it.id = e.path().filename().string();
    it.name = it.id;
    it.kind = "video";
    it.full = e.path().string();
    it.dur = CLIP_LEN;
    it.fps = 30;
    it.w = 1920;
    it.h = 1080;
    it.audio = true;
    items.push_back(it);
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.id < b.id; });
  return items;
}

// The resident memory of this process and all its descendants, in bytes.
long long tree_rss() {
  std::map<int, int> parent;
  std::map<int, long long> rss;
  const long page = sysconf(_SC_PAGESIZE);
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      const size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      std::string state;
      int ppid = 0;
      rest >> state >> ppid;
      parent[pid] = ppid;
      std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
      long long size = 0, resident = 0;
      statm >> size >> resident;
      rss[pid] = resident * page;
    }
    closedir(d);
  }
  const int self = getpid();
  long long sum = 0;
  for (const auto& [pid, bytes] : rss) {
    for (int p = pid, hops = 0; p > 0 && hops < 64; ++hops) {
      if (p == self) {
        sum += bytes;
        break;
      }
      auto it = parent.find(p);
      if (it == parent.end()) break;
      p = it->second;
    }
  }
  return sum;
}

// Samples tree_rss() every 50 ms while it lives; peak() is the largest sample.
class PeakMemory {
 public:
  PeakMemory() : thread_([this] {
    while (!stop_) {
      peak_ = std::max(peak_.load(), tree_rss());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }) {}
  ~PeakMemory() { finish(); }
  long long finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long long> peak_{0};
  std::thread thread_;
};

bool run_ok(const std::vector<std::string>& argv) {
  ProcessOptions o;
  o.argv = argv;
  o.timeout = std::chrono::minutes(30);
  ProcessResult r = run_process(o);
  if (!r.ok()) std::fprintf(stderr, "%s\n", r.err.c_str());
  return r.ok();
}

int make_proxies(const Library& lib, const std::vector<Item>& items) {
  for (const Item& clip : items) {
    const Item* it = lib.find_by_id(clip.id);
    const fs::path out = lib.proxy(it->key);
    fs::create_directories(out.parent_path());
    if (!run_ok(preview_command(proxy_args(*it, 540), out, false))) return 1;
  }
  return 0;
}

// Twenty pieces walking through the clips, every third joined by a plain dissolve (an eased one is a
// per-pixel expression, several times slower), a title on the first.
Json storyboard(const std::vector<Item>& items, const std::string& kind) {
  Json pieces = Json::array();
  for (int i = 0; i < PIECES; ++i) {
    const Item& it = items[static_cast<size_t>(i) % items.size()];
    const double in = std::fmod(i * 1.7, CLIP_LEN - PIECE_LEN - 0.5);
    Json p{{"src", {{"clip", it.id}}}, {"kind", "video"}, {"in", std::round(in * 100) / 100},
           {"out", std::round((in + PIECE_LEN) * 100) / 100}};
    if (i % 3 == 1) p["tr"] = {{"type", "dissolve"}, {"dur", 0.6}};
    if (i == 0) p["texts"] = Json::parse(R"([{"text":"Перевал\nДень 2","style":"title","dur":2.5}])");
    pieces.push_back(p);
  }
  return Json{{"kind", kind}, {"items", pieces}};
}

// One ffmpeg run over the same files and ranges, encoded once like the film.
std::vector<std::string> plain_command(const BuiltinRender& r, const Json& spec, const std::string& kind,
                                       const fs::path& out) {
  const bool final = kind == "final";
  const std::string W = final ? "1920" : "1280", H = final ? "1080" : "720";
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-y", "-v", "error"};
  std::string graph, joined;
  int i = 0;
  for (const Json& p : spec["items"]) {
    const double in = p["in"].get<double>(), len = p["out"].get<double>() - in;
    char a[32], b[32];
    std::snprintf(a, sizeof a, "%.3f", in);
    std::snprintf(b, sizeof b, "%.3f", len);
    argv.insert(argv.end(), {"-ss", a, "-t", b, "-i", r.source_of(read_piece(p, i + 1), kind).path.string()});
    const std::string n = std::to_string(i++);
    graph += "[" + n + ":v]scale=" + W + ":" + H + ",setsar=1,fps=30,format=yuv420p[v" + n + "];[" + n +
             ":a]aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo[a" + n + "];";
    joined += "[v" + n + "][a" + n + "]";
  }
  graph += joined + "concat=n=" + std::to_string(i) + ":v=1:a=1[v][a]";
  const auto [preset, crf] = quality_args(final ? "standard" : "draft", false);
  argv.insert(argv.end(), {"-filter_complex", graph, "-map", "[v]", "-map", "[a]", "-c:v", "libx264", "-pix_fmt",
                           "yuv420p", "-r", "30", "-c:a", "aac", "-movflags", "+faststart", "-preset", preset, "-crf",
                           std::to_string(crf), "-b:a", final ? "192k" : "128k", out.string()});
  return argv;
}

int render(const Library& lib, const std::vector<Item>& items, const fs::path& work, const std::string& kind) {
  const Json spec = storyboard(items, kind);
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  Json job;
  BuiltinRender::Options options;
  options.log = [](const std::string&) {};
  options.reference_path = std::getenv("BENCH_REFERENCE") != nullptr;
  options.on_done = [&](const RenderJob& j) {
    std::lock_guard lock(mu);
    job = BuiltinRender::status_of(j);
    ended = true;
    cv.notify_all();
  };
  BuiltinRender r(lib, work / "renders", std::move(options));
  std::optional<PeakMemory> memory(std::in_place);
  const auto t0 = Clock::now();
  if (Json s = r.start(spec, "bench_" + kind + ".mp4"); s.contains("error")) {
    std::fprintf(stderr, "%s\n", s.dump().c_str());
    return 1;
  }
  // The stage is read a few times a second, as the desk page does; that costs the job nothing.
  std::optional<Clock::time_point> assembly;
  std::unique_lock lock(mu);
  while (!cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return ended; })) {
    if (!assembly && r.status().value("stage_code", "") == "render_assembling") assembly = Clock::now();
  }
  const auto t1 = Clock::now();
  const long long render_peak = memory->finish();
  lock.unlock();
  if (job.value("ok", false) != true || !assembly) {
    std::fprintf(stderr, "render failed: %s\n", job.dump().c_str());
    // The failed run's command and its whole error output.
    const Json log = fflog().since(0);
    for (const Json& e : log["entries"])
      if (e.value("rc", Json(0)) != Json(0)) std::fprintf(stderr, "%s\n", e.dump(1).c_str());
    return 1;
  }
  // BENCH_SHOW_COMMANDS=1 lists every ffmpeg run with its time, for looking into where the time goes.
  if (std::getenv("BENCH_SHOW_COMMANDS")) {
    const Json log = fflog().since(0);
    for (const Json& e : log["entries"]) std::fprintf(stderr, "%s\n", e.dump().c_str());
  }
  memory.emplace();
  const auto p0 = Clock::now();
  if (!run_ok(plain_command(r, spec, kind, work / ("plain_" + kind + ".mp4")))) return 1;
  const auto p1 = Clock::now();
  const long long plain_peak = memory->finish();
  std::printf("%.3f %.3f %.3f %.3f %.0f %.0f\n", seconds(t0, t1), seconds(t0, *assembly), seconds(*assembly, t1),
              seconds(p0, p1), render_peak / 1048576.0, plain_peak / 1048576.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_render proxies|render <footage> <work> [preview|final]\n");
    return 2;
  }
  const std::string mode = argv[1];
  const fs::path footage = fs::absolute(argv[2]), work = fs::absolute(argv[3]);
  Library lib(footage, work / "_montra");
  const std::vector<Item> items = clips(footage);
  if (items.empty()) {
    std::fprintf(stderr, "no clips in %s\n", footage.c_str());
    return 1;
  }
  lib.adopt(items);
  if (mode == "proxies") return make_proxies(lib, items);
  if (mode == "render" && argc >= 5) return render(lib, items, work, argv[4]);
  std::fprintf(stderr, "unknown mode\n");
  return 2;
}

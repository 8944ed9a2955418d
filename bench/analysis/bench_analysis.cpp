// Drives the basic analysis for bench/analysis/run.
//   bench_analysis clip <file> <work folder>
//       analyses one clip through the Indexer, then decodes it once with ffmpeg at the same frame rate
//       and size (picture and sound, no filters beyond those). Prints, in seconds:
//       "<analysis> <measuring pass> <key frames> <bare decode>".
//   bench_analysis folder <footage folder> <work folder>
//       scans the folder and runs the basic stage over every clip as the desk would. Prints
//       "<clips> <seconds> <errors>".

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "analysis/indexer.h"
#include "core/json.h"
#include "core/process.h"
#include "library/ffmpeg_log.h"
#include "library/library.h"
#include "library/metadata.h"

namespace fs = std::filesystem;
using namespace montra;

namespace {

using Clock = std::chrono::steady_clock;
double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

int usage() {
  std::fprintf(stderr, "usage: bench_analysis clip <file> <work> | folder <footage> <work>\n");
  return 2;
}

IndexerOptions quiet(FfmpegLog& log) {
  IndexerOptions o;
  o.fflog = &log;
  o.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  return o;
}

int one_clip(const fs::path& file, const fs::path& work) {
  const Json probe = probe_video(file);
  Item item;
  item.id = file.filename().string();
  item.name = item.id;
  item.kind = "video";
  item.full = fs::absolute(file).string();
  item.dur = number_or_null(probe["dur"]);
  item.audio = probe.value("audio", false);
  Library lib(file.parent_path(), work);
  lib.adopt({item});
  FfmpegLog log;
  Indexer ix(lib, quiet(log));
  const auto t0 = Clock::now();
  ix.basic_stage(*lib.find_by_id(item.id));
  const auto t1 = Clock::now();
  // The first run is the measuring pass; the others made the key frames.
  double pass = 0, frames = 0;
  const Json entries = log.since(0)["entries"];
  for (size_t i = 0; i < entries.size(); ++i) (i == 0 ? pass : frames) += number_or(entries[i]["dur"], 0);

  ProcessOptions o;
  o.argv = {"ffmpeg", "-nostdin",           "-v", "error", "-i", item.full,
            "-vf",    "fps=4,scale=320:-2", "-f", "null",  "-"};
  if (*item.audio)
    for (const char* a : {"-map", "0:a", "-f", "null", "-"}) o.argv.emplace_back(a);
  o.argv.insert(o.argv.begin() + 6, {"-map", "0:v"});
  const auto t2 = Clock::now();
  const ProcessResult r = run_process(o);
  const auto t3 = Clock::now();
  if (!r.ok()) {
    std::fprintf(stderr, "decode failed: %s\n", r.err.c_str());
    return 1;
  }
  std::printf("%.2f %.2f %.2f %.2f\n", seconds(t0, t1), pass, frames, seconds(t2, t3));
  return 0;
}

int folder(const fs::path& footage, const fs::path& work) {
  Library lib(footage, work);
  lib.scan();
  FfmpegLog log;
  Indexer ix(lib, quiet(log));
  const auto t0 = Clock::now();
  const Json started = ix.start(std::nullopt, std::nullopt);
  if (started.contains("error")) {
    std::fprintf(stderr, "%s\n", started.dump().c_str());
    return 1;
  }
  while (ix.run().active) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto t1 = Clock::now();
  const AnalysisRun run = ix.run();
  std::printf("%zu %.2f %d\n", lib.order().size(), seconds(t0, t1), run.errors);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return usage();
  const std::string mode = argv[1];
  if (mode == "clip") return one_clip(argv[2], argv[3]);
  if (mode == "folder") return folder(argv[2], argv[3]);
  return usage();
}

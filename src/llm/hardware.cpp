/*
 * Probes the machine, then works out how each catalogue model would run on it and which one to
 * recommend. system_info reads /proc and /sys and runs up to two commands, passes the texts to
 * small parsers and fills one SystemInfo; a fact that cannot be read gets a default instead of
 * stopping the probe. backend, estimate and recommend work from that struct and the catalogue,
 * with no further look at the machine. recommend calls estimate for each catalogue row and
 * compares the results, so changing a factor in estimate can move the recommendation.
 */
#include "llm/hardware.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>

#include "core/fs.h"
#include "core/process.h"
#include "core/regex.h"
#include "core/text.h"

namespace montra {

namespace fs = std::filesystem;

// Order matters: recommend falls back to the first entry that fits, so the smallest model stands
// first. The four numbers are size_mb, mmproj_mb, params and active. active equals params except
// in the last entry, where 3 of 30 makes estimate count a tenth of the weights per token.
const std::array<CatalogEntry, 4> CATALOG{{
    {"qwen3-vl-2b", "Qwen3-VL 2B", "Qwen/Qwen3-VL-2B-Instruct-GGUF", "Qwen3VL-2B-Instruct-Q4_K_M.gguf",
     "mmproj-Qwen3VL-2B-Instruct-Q8_0.gguf", 1107, 445, 2, 2,
     "Recognises the main things in the frame (mountains, a lake, people, a tent) but gets details wrong. "
     "For weak computers."},
    {"qwen3-vl-4b", "Qwen3-VL 4B", "Qwen/Qwen3-VL-4B-Instruct-GGUF", "Qwen3VL-4B-Instruct-Q4_K_M.gguf",
     "mmproj-Qwen3VL-4B-Instruct-Q8_0.gguf", 2497, 454, 4, 4,
     "Good descriptions and tags, understands the scene. The best balance of speed and quality for footage "
     "analysis."},
    {"qwen3-vl-8b", "Qwen3-VL 8B", "Qwen/Qwen3-VL-8B-Instruct-GGUF", "Qwen3VL-8B-Instruct-Q4_K_M.gguf",
     "mmproj-Qwen3VL-8B-Instruct-Q8_0.gguf", 5028, 752, 8, 8,
     "Noticeably more accurate: details, writing, action. Also fit as an editing assistant."},
    {"qwen3-vl-30b-a3b", "Qwen3-VL 30B-A3B", "Qwen/Qwen3-VL-30B-A3B-Instruct-GGUF",
     "Qwen3VL-30B-A3B-Instruct-Q4_K_M.gguf", "mmproj-Qwen3VL-30B-A3B-Instruct-Q8_0.gguf", 18557, 712, 30, 3,
     "The smartest local one: descriptions close to the cloud ones, the best assistant. Needs 24 GB+ of "
     "memory; fast because only 3B are active."},
}};

// The pointer leads into CATALOG itself, so it needs no freeing; an unknown id gives null, which
// the caller must check.
const CatalogEntry* catalog_entry(std::string_view id) {
  for (const CatalogEntry& m : CATALOG)
    if (m.id == id) return &m;
  return nullptr;
}

namespace {

double r1(double x) { return round_half_even(x, 1); }

}  // namespace

Json to_json(const CatalogEntry& m) {
  return Json{{"id", m.id},          {"name", m.name},     {"repo", m.repo},
              {"file", m.file},      {"mmproj", m.mmproj}, {"size", Json::array({m.size_mb, m.mmproj_mb})},
              {"params", m.params},  {"active", m.active}, {"license", "Apache 2.0"},
              {"quality", m.quality}};
}

Json to_json(const SystemInfo& si) {
  Json gpus = Json::array();
  for (const Gpu& g : si.gpus)
    gpus.push_back(Json{
        {"vendor", g.vendor}, {"name", g.name}, {"vram", g.vram}, {"used", g.used}, {"unified", g.unified}});
  return Json{{"os", si.os},       {"arch", si.arch},     {"cpu", si.cpu},
              {"cores", si.cores}, {"ram", si.ram},       {"ram_free", si.ram_free},
              {"gpus", gpus},      {"vulkan", si.vulkan}, {"disk_free", si.disk_free},
              {"dir", si.dir}};
}

// frame_exact is left out because it serves the comparisons in recommend, and project_min is
// absent, not null, when no frame count was given.
Json to_json(const Estimate& e) {
  Json j{{"mode", e.mode}, {"tg", e.tg},           {"words", e.words},     {"frame", e.frame},
         {"fits", e.fits}, {"disk_ok", e.disk_ok}, {"need_gb", e.need_gb}, {"download_gb", e.download_gb}};
  if (e.project_min) j["project_min"] = *e.project_min;
  return j;
}

// ---- The probe ----

CommandRunner system_commands() {
  return [](const std::vector<std::string>& argv) -> std::string {
    if (argv.empty() || !find_executable(argv[0])) return "";
    ProcessOptions o;
    o.argv = argv;
    o.stderr_mode = ProcessOptions::Out::Discard;
    o.timeout = std::chrono::seconds(5);
    // Output of a command that failed or timed out is dropped, so the parsers do not work on half
    // a listing.
    const ProcessResult r = run_process(o);
    return r.ok() ? r.out : "";
  };
}

namespace {

// The number after "key:" on the line that starts with `key`.
std::optional<double> field_number(std::string_view text, std::string_view key) {
  for (const std::string& line : split(text, '\n')) {
    if (!starts_with(line, key)) continue;
    const size_t colon = line.find(':');
    // Only blanks may stand between key and colon, so "MemTotal" does not match a line "MemTotalX:
    // 5". The keys used here hold no colon, which keeps the subtraction from going below zero.
    if (colon == std::string::npos || trim(line.substr(key.size(), colon - key.size())) != "") continue;
    const std::string rest = trim(line.substr(colon + 1));
    // Cuts the unit off: "16311420 kB" leaves "16311420".
    std::string digits = rest.substr(0, rest.find_first_not_of("0123456789."));
    while (!digits.empty() && digits.back() == '.') digits.pop_back();  // vm_stat ends counts with "."
    // A matching line without a readable number does not end the search; later lines still get a
    // chance.
    if (auto v = decimal_text(digits)) return v;
  }
  return std::nullopt;
}

}  // namespace

// The file counts in units of 1024 bytes, hence 1048576 to reach GiB: 16311420 gives 15.6. Without
// MemAvailable the total also stands in for the available memory.
std::optional<std::pair<double, double>> ram_from_meminfo(std::string_view meminfo) {
  const auto total = field_number(meminfo, "MemTotal");
  if (!total) return std::nullopt;
  const double avail = field_number(meminfo, "MemAvailable").value_or(*total);
  return std::pair{r1(*total / 1048576.0), r1(avail / 1048576.0)};
}

std::optional<std::pair<double, double>> ram_from_macos(std::string_view memsize, std::string_view vm_stat) {
  const auto bytes = decimal_text(trim(memsize));
  if (!bytes || *bytes <= 0) return std::nullopt;
  const double total = *bytes / 1073741824.0;
  // Page size used when the vm_stat text does not state one.
  double page = 16384;
  static const Regex page_size(R"(page size of (\d+))");
  if (auto m = page_size.search(vm_stat)) page = decimal_text(m->str(1)).value_or(page);
  double pages = 0;
  for (const char* kind : {"Pages free", "Pages inactive", "Pages speculative"})
    pages += field_number(vm_stat, kind).value_or(0);
  double avail = pages * page / 1073741824.0;
  // No page counts at all, as with empty vm_stat output, would read as a full memory; half of the
  // total is assumed instead.
  if (avail == 0) avail = total / 2;
  return std::pair{r1(total), r1(avail)};
}

std::string cpu_from_cpuinfo(std::string_view cpuinfo) {
  for (const std::string& line : split(cpuinfo, '\n')) {
    if (!starts_with(line, "model name")) continue;
    const size_t colon = line.find(':');
    if (colon != std::string::npos) return trim(line.substr(colon + 1));
  }
  return "";
}

std::vector<Gpu> gpus_from_nvidia_smi(std::string_view csv) {
  std::vector<Gpu> out;
  for (const std::string& line : split(csv, '\n')) {
    const std::vector<std::string> f = split(line, ',');
    // Also drops the empty piece after the last line break.
    if (f.size() != 3) continue;
    const auto total = decimal_text(trim(f[1]));
    if (!total || *total < 0) continue;
    // An unreadable or negative used figure counts as 0, while an unreadable total drops the whole
    // line above. "RTX 3060, 12288, 1024" becomes 12.0 GiB with 1.0 used.
    const double used = std::max(0.0, decimal_text(trim(f[2])).value_or(0));
    out.push_back(Gpu{"nvidia", trim(f[0]), r1(*total / 1024), r1(used / 1024), false});
  }
  return out;
}

std::vector<Gpu> amd_gpus_in(const fs::path& drm) {
  // The end anchor keeps out connector folders such as card0-DP-1, which sit beside the cards.
  static const Regex card(R"(^card\d+$)");
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code a missing folder gives an empty walk instead of an exception.
  for (const auto& e : fs::directory_iterator(drm, ec))
    if (card.search(e.path().filename().string())) names.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting makes the result repeatable, which counts because
  // estimate keeps the earlier of two equal processors.
  std::sort(names.begin(), names.end());
  std::vector<Gpu> out;
  for (const std::string& name : names) {
    const fs::path dev = drm / name / "device";
    const auto total_text = read_file(dev / "mem_info_vram_total");
    if (!total_text) continue;
    const std::string vendor = trim(read_file(dev / "vendor").value_or(""));
    const double total = decimal_text(trim(*total_text)).value_or(0) / 1073741824.0;
    const double used =
        decimal_text(trim(read_file(dev / "mem_info_vram_used").value_or("0"))).value_or(0) / 1073741824.0;
    // 0x1002 is AMD's PCI vendor id. These files count in bytes, unlike the MiB of nvidia-smi.
    if (vendor == "0x1002" && total > 1.5)
      out.push_back(Gpu{"amd", "AMD Radeon", r1(total), r1(used), false});
  }
  return out;
}

bool vulkan_linux(std::string_view ldconfig, const std::function<bool(const std::string&)>& exists) {
  if (ldconfig.find("libvulkan.so.1") != std::string_view::npos) return true;
  for (const char* p :
       {"/usr/lib/x86_64-linux-gnu/libvulkan.so.1", "/usr/lib64/libvulkan.so.1", "/usr/lib/libvulkan.so.1"})
    if (exists(p)) return true;
  return false;
}

std::string vulkan_windows_dll(const std::optional<std::string>& system_root) {
  const std::string root = system_root && !system_root->empty() ? *system_root : "C:\\Windows";
  return root + "\\System32\\vulkan-1.dll";
}

SystemInfo system_info(const fs::path& dir, const CommandRunner& run) {
  SystemInfo si;
  si.os = "linux";
  utsname u{};
  if (::uname(&u) == 0) si.arch = to_lower_ascii(u.machine);
  const unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown.
  si.cores = n > 0 ? static_cast<int>(n) : 4;
  if (auto ram = ram_from_meminfo(read_file("/proc/meminfo").value_or(""))) {
    std::tie(si.ram, si.ram_free) = *ram;
  } else {
    si.ram = 8;
    si.ram_free = 4;
  }
  si.cpu = cpu_from_cpuinfo(read_file("/proc/cpuinfo").value_or(""));
  // Needs si.arch, so it must come after the uname call.
  if (si.cpu.empty()) si.cpu = si.arch.empty() ? "CPU" : si.arch;
  if (find_executable("nvidia-smi"))
    si.gpus = gpus_from_nvidia_smi(
        run({"nvidia-smi", "--query-gpu=name,memory.total,memory.used", "--format=csv,noheader,nounits"}));
  for (Gpu& g : amd_gpus_in("/sys/class/drm")) si.gpus.push_back(std::move(g));
  si.vulkan = vulkan_linux(run({"/sbin/ldconfig", "-p"}), [](const std::string& p) {
    std::error_code ec;
    return fs::exists(p, ec);
  });
  struct statvfs st {};
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize; doubles keep the
  // product from overflowing. If statvfs fails, for example because dir does not exist, disk_free
  // stays 0 and estimate reports disk_ok as false.
  if (::statvfs(dir.c_str(), &st) == 0)
    si.disk_free = r1(static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize) / 1073741824.0);
  si.dir = dir.string();
  return si;
}

// ---- The choice ----

Backend backend(const SystemInfo& si) {
  // Every other machine name, an empty one included, counts as x64. Linux on x86_64 with an NVIDIA
  // card and Vulkan ends as "ubuntu-vulkan-x64".
  const std::string arch = si.arch == "arm64" || si.arch == "aarch64" ? "arm64" : "x64";
  const bool discrete = std::any_of(si.gpus.begin(), si.gpus.end(),
                                    [](const Gpu& g) { return g.vendor == "nvidia" || g.vendor == "amd"; });
  if (si.os == "darwin") return {"macos-" + arch, arch == "arm64" ? "Metal" : "CPU"};
  if (si.os == "win32")
    return discrete && si.vulkan ? Backend{"win-vulkan-" + arch, "Vulkan"}
                                 : Backend{"win-cpu-" + arch, "CPU"};
  return discrete && si.vulkan ? Backend{"ubuntu-vulkan-" + arch, "Vulkan"}
                               : Backend{"ubuntu-" + arch, "CPU"};
}

double bandwidth(const Gpu& g) {
  const std::string name = to_lower_ascii(g.name);
  const auto has = [&](std::string_view key) { return name.find(key) != std::string::npos; };
  // A plain chip name without a tier word gets 100.
  if (g.vendor == "apple") return has("ultra") ? 800 : has("max") ? 400 : has("pro") ? 200 : 100;
  if (g.vendor != "nvidia") return 400;
  // Longer keys before the shorter ones they contain: "4070 ti" before "4070".
  static const std::pair<std::string_view, double> NVIDIA[] = {
      {"5090", 1790}, {"4090", 1000},   {"5080", 960}, {"4080", 720}, {"3090", 930}, {"3080", 760},
      {"5070", 670},  {"4070 ti", 500}, {"4070", 500}, {"3070", 450}, {"5060", 450}, {"4060 ti", 290},
      {"4060", 270},  {"3060", 360},    {"2080", 450}, {"2070", 450}, {"2060", 340}};
  double value = 350;
  for (const auto& [key, gbs] : NVIDIA)
    if (has(key)) {
      value = gbs;
      break;
    }
  // Mobile parts are capped first and then reduced: a "4090 Laptop" goes from 1000 to 300 to 255,
  // a "4060 Laptop" from 270 to 229.5.
  if (has("laptop") || has("mobile") || has("max-q")) value = std::min(value, 300.0) * 0.85;
  return value;
}

// Speed is modelled as memory bandwidth divided by the gigabytes of weights read per token. The
// mode is chosen first (whole model on the graphics processor, split, or processor only), and each
// mode sets three figures, tg, pp and enc, from which the time per frame follows.
Estimate estimate(const CatalogEntry& m, const SystemInfo& si, std::optional<long long> frames) {
  const double w = m.size_mb / 1000;
  // Both files plus a fixed 1.6: the 4B entry needs 2.497 + 0.454 + 1.6 = 4.551.
  const double need = w + m.mmproj_mb / 1000 + 1.2 + 0.4;
  // Weights touched per token: all 2.497 for the 4B entry, but 18.557 * 3 / 30 = 1.86 for the 30B
  // one, which is why it can outrun the 8B.
  const double act = w * m.active / m.params;
  const double tg_cpu = (si.os == "darwin" ? 60.0 : 40.0) * 0.6 / act;
  const double pp_cpu = si.cores * 12.0 / m.active;

  const Gpu* g = nullptr;
  // Picks the processor with the most free memory; memory of several is not added up.
  for (const Gpu& c : si.gpus)
    if (!g || c.vram - c.used > g->vram - g->used) g = &c;
  // Shared memory is also needed by the rest of the system, so only 65% counts. A card of 12 with
  // 1 in use offers 10.5.
  const double gfree = !g ? 0 : g->unified ? g->vram * 0.65 : g->vram - g->used - 0.5;
  const bool usable = g && (g->unified || si.vulkan || si.os == "win32");

  Estimate e;
  double tg, pp, enc;
  if (usable && need <= gfree) {
    e.mode = "gpu";
    // The 4B entry at bandwidth 360 gives 360 * 0.55 / 2.497 = 79.3 tokens per second, and a frame
    // then takes 0.3 + 0.43 + 1.13, about 1.9 seconds.
    tg = bandwidth(*g) * 0.55 / act;
    pp = tg * 25;
    enc = 0.3;
  } else if (usable && gfree > 1.5 && need <= gfree + si.ram - 3) {
    e.mode = "partial";
    // Share of the model on the graphics processor. The 8B entry needs 7.38; with 5.5 free that is
    // 4.7 / 7.38 = 0.64.
    const double f = std::clamp((gfree - 0.8) / need, 0.0, 1.0);
    const double tg_g = bandwidth(*g) * 0.55 / act;
    // The times per token of the two parts add up, not their speeds, so the slow part dominates:
    // with shares 0.64 and 0.36, 39.4 and 4.8 tokens per second combine to about 10.8.
    tg = 1 / (f / tg_g + (1 - f) / tg_cpu);
    pp = std::max(pp_cpu * 3, tg * 10);
    enc = 0.5;
  } else {
    e.mode = "cpu";
    tg = tg_cpu;
    pp = pp_cpu;
    enc = 2.5 + m.params * 0.3;
  }
  // Main memory must hold the model with 2 to spare, unless it lies wholly in a card's own memory.
  // g is not null in "gpu" mode, since usable requires it.
  e.fits = need <= si.ram - 2 || (e.mode == "gpu" && !g->unified);
  const double sec = enc + 850 / pp + 90 / tg;
  const double download = (m.size_mb + m.mmproj_mb) / 1000;
  e.tg = r1(tg);
  e.words = round_half_even(tg / 2.2);
  e.frame = r1(sec);
  // Kept unrounded for the limits in recommend: 4.04 would show as 4.0 and wrongly pass the
  // 4-second test.
  e.frame_exact = sec;
  e.disk_ok = si.disk_free >= download + 0.5;
  e.need_gb = r1(need);
  e.download_gb = r1(download);
  // Minutes for the whole project, at least 1: 1000 frames at 1.86 seconds give 31.
  if (frames) e.project_min = std::max(1.0, round_half_even(static_cast<double>(*frames) * sec / 60));
  return e;
}

std::vector<Recommendation> recommend(const SystemInfo& si, std::optional<long long> frames) {
  std::vector<Recommendation> rows;
  // rows must be complete before best points into it, since a later push_back could move the
  // elements.
  for (const CatalogEntry& m : CATALOG) rows.push_back({&m, estimate(m, si, frames), ""});
  // A mixture of experts counts as three times its active parameters: the 30B entry weighs 9, just
  // above the 8B's 8, not 30.
  const auto weight = [](const CatalogEntry& m) { return m.active < m.params ? m.active * 3 : m.params; };
  const Recommendation* best = nullptr;
  // Three passes, each run only if the one before found nothing: the heaviest model wholly on the
  // graphics processor within 4 seconds a frame, then the largest within 20 seconds in any mode,
  // then the first that fits at all.
  for (const auto& r : rows)
    if (r.est.fits && r.est.mode == "gpu" && r.est.frame_exact <= 4 &&
        (!best || weight(*r.model) > weight(*best->model)))
      best = &r;
  if (!best)
    for (const auto& r : rows)
      if (r.est.fits && r.est.frame_exact <= 20 && (!best || r.model->params > best->model->params))
        best = &r;
  if (!best)
    for (const auto& r : rows)
      if (r.est.fits) {
        best = &r;
        break;
      }
  // "best" is tested first, so the last-resort choice keeps that mark even when it is slow. If
  // nothing fits, best is null and every row gets "no".
  for (auto& r : rows) {
    if (&r == best)
      r.fit = "best";
    else if (!r.est.fits)
      r.fit = "no";
    else if (r.est.frame_exact > 20 || (r.est.mode == "cpu" && r.model->params > 4))
      r.fit = "slow";
    else
      r.fit = "ok";
  }
  return rows;
}

}  // namespace montra

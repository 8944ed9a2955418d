#pragma once
// What the local model needs to know about this computer: the hardware probe, the llama.cpp build that
// suits it, the model catalogue, how fast each model would run and which one to recommend. Everything
// but `system_info` itself is pure computation, and the macOS and Windows probe rules are pure
// functions over the facts those systems report, so all of them can be tested here.

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace montra {

struct Gpu {
  std::string vendor;  // "nvidia", "amd" or "apple"
  std::string name;
  double vram = 0;       // GiB, one decimal
  double used = 0;       // GiB, one decimal
  bool unified = false;  // Apple silicon: the graphics share the main memory
};

struct SystemInfo {
  std::string os = "linux";  // "darwin", "linux" or "win32"
  std::string arch;          // the machine name in lower case
  std::string cpu;
  int cores = 4;
  double ram = 8;  // GiB, one decimal
  double ram_free = 4;
  std::vector<Gpu> gpus;
  bool vulkan = false;
  double disk_free = 0;  // GiB on the disk of `dir`, one decimal
  std::string dir;       // the llm folder
};
Json to_json(const SystemInfo& si);

// One model of the catalogue. Sizes in MB (10^6 bytes); parameters in billions.
struct CatalogEntry {
  std::string_view id;
  std::string_view name;
  std::string_view repo;  // the model hub repository
  std::string_view file;
  std::string_view mmproj;  // the vision projector
  double size_mb;
  double mmproj_mb;
  double params;
  double active;  // parameters active per token, lower than `params` for a mixture of experts
  std::string_view quality;
};
extern const std::array<CatalogEntry, 4> CATALOG;
const CatalogEntry* catalog_entry(std::string_view id);
// The catalogue entry as the page shows it (without an estimate).
Json to_json(const CatalogEntry& m);

// ---- The probe ----

// The probe's system commands: the command's output, "" when it fails or is missing (5-second limit).
using CommandRunner = std::function<std::string(const std::vector<std::string>& argv)>;
CommandRunner system_commands();

// Memory (total, available) in GiB from /proc/meminfo; nothing when MemTotal is missing.
std::optional<std::pair<double, double>> ram_from_meminfo(std::string_view meminfo);
// Memory on macOS from "sysctl -n hw.memsize" and "vm_stat"; nothing when the total is unreadable.
std::optional<std::pair<double, double>> ram_from_macos(std::string_view memsize, std::string_view vm_stat);
// The "model name" line of /proc/cpuinfo, "" without one.
std::string cpu_from_cpuinfo(std::string_view cpuinfo);
// The NVIDIA graphics processors in the CSV lines of nvidia-smi (name, total MiB, used MiB).
std::vector<Gpu> gpus_from_nvidia_smi(std::string_view csv);
// AMD processors with more than 1.5 GiB of their own memory under a /sys/class/drm folder.
std::vector<Gpu> amd_gpus_in(const std::filesystem::path& drm);
// Vulkan on Linux: ldconfig's listing names libvulkan.so.1, or one of the usual library files exists.
bool vulkan_linux(std::string_view ldconfig, const std::function<bool(const std::string&)>& exists);
// Vulkan on Windows: vulkan-1.dll in System32 of the SystemRoot folder ("C:\Windows" when unset).
std::string vulkan_windows_dll(const std::optional<std::string>& system_root);

// The probe of this machine (Linux rules); `dir` is the llm folder whose disk is measured.
SystemInfo system_info(const std::filesystem::path& dir, const CommandRunner& run = system_commands());

// ---- The choice ----

struct Backend {
  std::string pattern;  // the release asset's platform part, such as "ubuntu-vulkan-x64"
  std::string name;     // "Metal", "Vulkan" or "CPU"
};
Backend backend(const SystemInfo& si);

// Memory bandwidth of a graphics processor in GB/s.
double bandwidth(const Gpu& g);

struct Estimate {
  std::string mode;  // "gpu", "partial" or "cpu"
  double tg = 0;     // generated tokens per second, one decimal
  double words = 0;  // words per second
  double frame = 0;  // seconds per described frame, one decimal
  double frame_exact = 0;
  bool fits = false;
  bool disk_ok = false;
  double need_gb = 0;
  double download_gb = 0;
  std::optional<double> project_min;  // only when a frame count was given
};
Json to_json(const Estimate& e);
Estimate estimate(const CatalogEntry& m, const SystemInfo& si, std::optional<long long> frames = {});

struct Recommendation {
  const CatalogEntry* model;
  Estimate est;
  std::string fit;  // "best", "ok", "slow" or "no"
};
// One row per catalogue entry, in catalogue order; at most one is "best".
std::vector<Recommendation> recommend(const SystemInfo& si, std::optional<long long> frames = {});

}  // namespace montra

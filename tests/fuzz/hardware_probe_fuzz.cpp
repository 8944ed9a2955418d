// What the system reports to the hardware probe (/proc/meminfo, /proc/cpuinfo, vm_stat and sysctl,
// nvidia-smi's CSV): whatever the text, the readings are plain non-negative numbers.

#include <cmath>

#include "fuzz/fuzz_support.h"
#include "llm/hardware.h"

// Each reader gets the same bytes in turn, and one that returns nothing passes: only values it
// does return are checked.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace montra;
  const std::string_view text = fuzz::as_text(data, size);
  const auto sane = [&](double v, const char* what) {
    // NaN compares false with everything, so the sign test alone would let it through.
    if (!std::isfinite(v) || v < 0) fuzz::fail(what, text);
  };
  if (const auto ram = ram_from_meminfo(text)) {
    sane(ram->first, "a strange total from meminfo");
    sane(ram->second, "a strange available memory from meminfo");
  }
  // The first line plays sysctl's answer and the rest vm_stat's: "8\nfree" splits into "8" and
  // "free".
  const size_t nl = text.find('\n');
  const std::string_view first = text.substr(0, nl);
  // Without a newline, npos + 1 would wrap to 0 and hand the whole text over a second time.
  const std::string_view rest = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  if (const auto mac = ram_from_macos(first, rest)) {
    sane(mac->first, "a strange total from sysctl");
    sane(mac->second, "a strange available memory from vm_stat");
  }
  const std::string cpu = cpu_from_cpuinfo(text);
  if (cpu.find('\n') != std::string::npos) fuzz::fail("a processor name over lines", text);
  for (const Gpu& g : gpus_from_nvidia_smi(text)) {
    if (g.vendor != "nvidia") fuzz::fail("another vendor", text);
    sane(g.vram, "a strange graphics memory");
    sane(g.used, "a strange used graphics memory");
    // Worked out from the parsed card, so odd field values are carried through this calculation
    // too.
    sane(bandwidth(g), "a strange bandwidth");
  }
  return 0;
}

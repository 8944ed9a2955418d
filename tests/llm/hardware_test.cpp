// The machine as the model page sees it: the probe's readings, the build choice, the speed model and
// the recommendation, on machines described by their facts.

#include "llm/hardware.h"

#include <gtest/gtest.h>

#include <fstream>

#include "fixtures/temp_dir.h"

namespace montra::test {
namespace {

namespace fs = std::filesystem;

// Fills in what a test does not care about with fixed values: 12 cores, half of the memory free,
// 100 GB of disk. Since the facts are made up, the results do not depend on the machine that runs
// the tests.
SystemInfo machine(std::string os, std::string arch, double ram, std::vector<Gpu> gpus, bool vulkan) {
  SystemInfo si;
  si.os = std::move(os);
  si.arch = std::move(arch);
  si.cpu = "test";
  si.cores = 12;
  si.ram = ram;
  si.ram_free = ram / 2;
  si.gpus = std::move(gpus);
  si.vulkan = vulkan;
  si.disk_free = 100;
  return si;
}

// The last field marks graphics memory shared with the main memory, which is why both are 32.
const SystemInfo M2_PRO = machine("darwin", "arm64", 32, {{"apple", "Apple M2 Pro", 32, 0, true}}, false);

// Reports an unknown id by name. ASSERT cannot be used here, as it needs a function that returns
// nothing.
const CatalogEntry& model(std::string_view id) {
  const CatalogEntry* m = catalog_entry(id);
  EXPECT_NE(m, nullptr) << id;
  return *m;
}

TEST(Hardware, TheCatalogueHoldsTheFourModels) {
  // Tests further down rely on this number and on the order of the models, since they compare
  // recommendations by position.
  ASSERT_EQ(CATALOG.size(), 4u);
  EXPECT_EQ(model("qwen3-vl-8b").file, "Qwen3VL-8B-Instruct-Q4_K_M.gguf");
  EXPECT_EQ(model("qwen3-vl-8b").mmproj, "mmproj-Qwen3VL-8B-Instruct-Q8_0.gguf");
  EXPECT_EQ(model("qwen3-vl-30b-a3b").size_mb, 18557);
  EXPECT_EQ(model("qwen3-vl-30b-a3b").active, 3);
  EXPECT_EQ(catalog_entry("../../etc"), nullptr);
  EXPECT_EQ(to_json(model("qwen3-vl-2b"))["license"], "Apache 2.0");
}

TEST(Hardware, TheBuildSuitsTheSystemAndItsGraphics) {
  // 24 GB of its own memory, 1 GB of it in use, not shared.
  const Gpu nvidia{"nvidia", "NVIDIA GeForce RTX 4090", 24, 1, false};
  struct Case {
    SystemInfo si;
    std::string pattern, name;
  };
  // A graphics card is not enough on Linux and Windows: without Vulkan the choice falls back to
  // the processor build. On 64-bit ARM Linux it is the processor build even with Vulkan. On a Mac
  // the architecture decides.
  const Case cases[] = {
      {M2_PRO, "macos-arm64", "Metal"},
      {machine("darwin", "x86_64", 16, {}, false), "macos-x64", "CPU"},
      {machine("linux", "x86_64", 32, {nvidia}, true), "ubuntu-vulkan-x64", "Vulkan"},
      {machine("linux", "x86_64", 32, {nvidia}, false), "ubuntu-x64", "CPU"},
      {machine("linux", "aarch64", 32, {}, true), "ubuntu-arm64", "CPU"},
      {machine("win32", "amd64", 32, {nvidia}, true), "win-vulkan-x64", "Vulkan"},
      {machine("win32", "amd64", 32, {nvidia}, false), "win-cpu-x64", "CPU"},
  };
  for (const Case& c : cases) {
    const Backend b = backend(c.si);
    EXPECT_EQ(b.pattern, c.pattern);
    EXPECT_EQ(b.name, c.name);
  }
}

TEST(Hardware, BandwidthByName) {
  struct Case {
    Gpu g;
    double gbs;
  };
  // A longer model name has to win over a shorter one it contains: "RTX 4060 Ti" is 290 and must
  // not stop at the 270 of "RTX 4060". Laptop and Max-Q cards get 0.85 of the desktop figure, so a
  // mobile RTX 4060 gives 229.5.
  const Case cases[] = {
      {{"apple", "Apple M2 Pro"}, 200},
      {{"apple", "Apple M1 Ultra"}, 800},
      {{"apple", "Apple M3 Max"}, 400},
      {{"apple", "Apple M1"}, 100},
      {{"nvidia", "NVIDIA GeForce RTX 4070 Ti SUPER Laptop GPU"}, 255},
      {{"nvidia", "NVIDIA GeForce RTX 4060 Ti"}, 290},
      {{"nvidia", "NVIDIA GeForce RTX 4060"}, 270},
      {{"nvidia", "NVIDIA GeForce RTX 5090"}, 1790},
      {{"nvidia", "NVIDIA GeForce RTX 3080 Max-Q"}, 255},
      {{"nvidia", "NVIDIA GeForce RTX 4060 Laptop GPU"}, 270 * 0.85},
      {{"nvidia", "NVIDIA GeForce GTX 1080"}, 350},
      {{"amd", "AMD Radeon"}, 400},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(bandwidth(c.g), c.gbs) << c.g.name;
}

TEST(Hardware, AnM2ProRunsTheEightBillionModelOnItsGraphics) {
  const Estimate e = estimate(model("qwen3-vl-8b"), M2_PRO);
  EXPECT_EQ(e.mode, "gpu");
  // The quotient is 21.88; one decimal is kept for show, while the frame time below is worked out
  // with the finer value.
  EXPECT_DOUBLE_EQ(e.tg, 21.9);  // 200 × 0.55 / 5.028
  EXPECT_DOUBLE_EQ(e.need_gb, 7.4);
  EXPECT_DOUBLE_EQ(e.download_gb, 5.8);
  EXPECT_DOUBLE_EQ(e.words, 10);
  EXPECT_DOUBLE_EQ(e.frame, 6.0);  // 0.3 + 850 / (21.88 × 25) + 90 / 21.88
  EXPECT_TRUE(e.fits);
  EXPECT_TRUE(e.disk_ok);
  // Without a number of frames there is no project to time, so the field stays empty instead of
  // being 0.
  EXPECT_FALSE(e.project_min);
  // 597 seconds are 9.95 minutes, rounded to 10.
  EXPECT_DOUBLE_EQ(*estimate(model("qwen3-vl-8b"), M2_PRO, 100).project_min, 10);  // 100 × 5.97 s

  // 20.869 GB does not fit in 20.8 GB of shared graphics memory: mostly on the graphics processor.
  const Estimate moe = estimate(model("qwen3-vl-30b-a3b"), M2_PRO);
  // The 20.8 GB are 65% of the 32 GB. The model still fits, because what the graphics share cannot
  // hold goes into the rest of the main memory.
  EXPECT_EQ(moe.mode, "partial");
  EXPECT_TRUE(moe.fits);

  std::vector<std::string> fits;
  // The entries come in the order of the catalogue, so the second one is the 4B model.
  for (const Recommendation& r : recommend(M2_PRO)) fits.push_back(r.fit);
  // The fast ones (under 4 s a frame on the graphics) are 2B and 4B; the heavier one wins.
  EXPECT_EQ(fits, (std::vector<std::string>{"ok", "best", "ok", "ok"}));
}

TEST(Hardware, WithoutVulkanLinuxGraphicsAreNotUsedButWindowsOnesAre) {
  const Gpu nvidia{"nvidia", "NVIDIA GeForce RTX 4090", 24, 1, false};
  // The card has room for the models, so it is the missing Vulkan alone that sends them to the
  // processor.
  for (const CatalogEntry& m : CATALOG)
    EXPECT_EQ(estimate(m, machine("linux", "x86_64", 32, {nvidia}, false)).mode, "cpu") << m.id;
  EXPECT_EQ(estimate(model("qwen3-vl-8b"), machine("win32", "amd64", 32, {nvidia}, false)).mode, "gpu");
  // On its own graphics memory a model fits even when the main memory is small.
  EXPECT_TRUE(estimate(model("qwen3-vl-8b"), machine("win32", "amd64", 4, {nvidia}, false)).fits);
}

TEST(Hardware, AMixtureOfExpertsReadsOnlyItsActiveWeights) {
  const Estimate e = estimate(model("qwen3-vl-30b-a3b"), machine("linux", "x86_64", 64, {}, false));
  EXPECT_EQ(e.mode, "cpu");
  // The 18.557 GB file has 3 of its 30 billion weights active per token, so 18.557 × 3 / 30 =
  // 1.8557 GB are read. That makes it faster here than the 8B model below, although it is far
  // bigger.
  EXPECT_DOUBLE_EQ(e.tg, 12.9);  // 40 × 0.6 / 1.8557
  const Estimate dense = estimate(model("qwen3-vl-8b"), machine("linux", "x86_64", 64, {}, false));
  EXPECT_DOUBLE_EQ(dense.tg, 4.8);  // 40 × 0.6 / 5.028
}

TEST(Hardware, AMachineWhereNothingFitsGetsNoRecommendation) {
  SystemInfo small = machine("linux", "x86_64", 3, {}, false);
  // Every model still gets an entry, marked "no", so the list keeps its length.
  for (const Recommendation& r : recommend(small)) EXPECT_EQ(r.fit, "no") << r.model->id;
  // A slow processor-only machine still gets the biggest model under 20 s a frame, or the first fit.
  SystemInfo cpu = machine("linux", "x86_64", 16, {}, false);
  cpu.cores = 4;
  std::vector<std::string> fits;
  for (const Recommendation& r : recommend(cpu)) fits.push_back(r.fit);
  // Which model wins is left open here; the rule is that exactly one does.
  EXPECT_EQ(std::count(fits.begin(), fits.end(), "best"), 1);
  EXPECT_EQ(fits.back(), "no");  // 30B needs 20.9 GB
}

TEST(Hardware, TheProbeReadsWhatTheSystemsReport) {
  const auto linux_ram =
      ram_from_meminfo("MemTotal:       32768000 kB\nMemFree: 1 kB\nMemAvailable:   16384000 kB\n");
  ASSERT_TRUE(linux_ram);
  // 32768000 kB are exactly 31.25 GiB, shown as 31.2, so rounding halves upwards would break this
  // test. The 15.625 below becomes 15.6.
  EXPECT_DOUBLE_EQ(linux_ram->first, 31.2);
  EXPECT_DOUBLE_EQ(linux_ram->second, 15.6);
  const auto old_kernel = ram_from_meminfo("MemTotal: 2097152 kB\n");
  // Without a MemAvailable line the total also stands for the free memory; the MemFree value is
  // not used for it.
  EXPECT_EQ(old_kernel, (std::pair{2.0, 2.0}));
  EXPECT_FALSE(ram_from_meminfo("garbage"));

  const auto mac = ram_from_macos("34359738368\n",
                                  "Mach Virtual Memory Statistics: (page size of 16384 bytes)\n"
                                  "Pages free:                               65536.\n"
                                  "Pages active:                             9.\n"
                                  "Pages inactive:                           131072.\n"
                                  "Pages speculative:                        65536.\n");
  // Free, inactive and speculative pages count as available, active ones do not: (65536 + 131072 +
  // 65536) × 16384 bytes are 4 GiB. The page size is read from the heading.
  EXPECT_EQ(mac, (std::pair{32.0, 4.0}));
  // When the page counts cannot be read, half of the total is taken as free.
  EXPECT_EQ(ram_from_macos("17179869184", "nothing"), (std::pair{16.0, 8.0}));

  EXPECT_EQ(cpu_from_cpuinfo("processor\t: 0\nmodel name\t: AMD Ryzen 7 7840U\nflags : x\n"),
            "AMD Ryzen 7 7840U");

  // The columns are name, total and used memory in MiB: 12282 / 1024 rounds to 12.0 and 512 / 1024
  // is 0.5. A line with too few fields, a total that is no number or a negative one is skipped
  // without spoiling the others.
  const std::vector<Gpu> gpus = gpus_from_nvidia_smi(
      "NVIDIA GeForce RTX 4070 Ti SUPER Laptop GPU, 12282, 512\nbroken line\nX, n/a, 1\nY, -5, 1\n");
  ASSERT_EQ(gpus.size(), 1u);
  EXPECT_EQ(gpus[0].name, "NVIDIA GeForce RTX 4070 Ti SUPER Laptop GPU");
  EXPECT_DOUBLE_EQ(gpus[0].vram, 12.0);
  EXPECT_DOUBLE_EQ(gpus[0].used, 0.5);

  EXPECT_TRUE(
      vulkan_linux("\tlibvulkan.so.1 (libc6,x86-64) => /lib/libvulkan.so.1\n", [](auto&) { return false; }));
  // With nothing in the library list the known places are tried through the given function, so the
  // answer does not depend on what this machine has installed.
  EXPECT_TRUE(vulkan_linux("", [](const std::string& p) { return p == "/usr/lib64/libvulkan.so.1"; }));
  EXPECT_FALSE(vulkan_linux("libc.so.6", [](auto&) { return false; }));
  // Without a Windows folder from the system the usual one is assumed.
  EXPECT_EQ(vulkan_windows_dll(std::nullopt), "C:\\Windows\\System32\\vulkan-1.dll");
  EXPECT_EQ(vulkan_windows_dll("D:\\Win"), "D:\\Win\\System32\\vulkan-1.dll");
}

TEST(Hardware, AmdCardsAreFoundInTheDriverFolder) {
  TempDir dir;
  // Builds one entry as the driver shows it: a vendor id and two sizes in bytes, each in a file of
  // its own. The cast to an integer matters, because a stream would print a large double as
  // 1.71799e+10.
  const auto card = [&](const std::string& name, const std::string& vendor, double gib) {
    fs::create_directories(dir / name / "device");
    std::ofstream(dir / name / "device" / "vendor") << vendor << "\n";
    std::ofstream(dir / name / "device" / "mem_info_vram_total")
        << static_cast<long long>(gib * 1073741824) << "\n";
    std::ofstream(dir / name / "device" / "mem_info_vram_used") << 1073741824 << "\n";
  };
  card("card1", "0x1002", 16);
  card("card0", "0x1002", 0.5);  // an integrated one with little memory of its own
  card("card2", "0x8086", 8);
  card("renderD128", "0x1002", 16);
  const std::vector<Gpu> gpus = amd_gpus_in(dir.path());
  // One of four remains: card0 has too little memory, card2 another vendor, and renderD128 is no
  // card entry though its contents would fit.
  ASSERT_EQ(gpus.size(), 1u);
  EXPECT_EQ(gpus[0].vendor, "amd");
  EXPECT_DOUBLE_EQ(gpus[0].vram, 16);
  EXPECT_DOUBLE_EQ(gpus[0].used, 1);
}

TEST(Hardware, ThisMachineIsProbed) {
  TempDir dir;
  // The command runner answers with nothing, as if no tool were installed, and the probe must
  // still fill in the basic facts. This is the one test here that looks at the real machine, and
  // it expects Linux.
  const SystemInfo si =
      system_info(dir.path(), [](const std::vector<std::string>&) { return std::string(); });
  EXPECT_EQ(si.os, "linux");
  EXPECT_GT(si.ram, 0);
  EXPECT_GE(si.cores, 1);
  EXPECT_GT(si.disk_free, 0);
  EXPECT_EQ(si.dir, dir.path().string());
  EXPECT_EQ(to_json(si)["gpus"].is_array(), true);
}

}  // namespace
}  // namespace montra::test

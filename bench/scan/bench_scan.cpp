// bench_scan <footage folder> <service folder>: one library scan, timed in process. The library's own
// log goes to standard output; the figures go to standard error as one line.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "library/library.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <footage folder> <service folder>\n", argv[0]);
    return 2;
  }
  try {
    auto t0 = std::chrono::steady_clock::now();
    auto lib = std::make_unique<montra::Library>(argv[1], argv[2]);
    lib->scan();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::fprintf(stderr, "files=%zu probed=%zu seconds=%.4f\n", lib->order().size(), lib->probed(), s);
    std::fflush(nullptr);
    // The desk keeps its library until the process ends and never frees it; neither does this driver.
    std::_Exit(0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}

// bench_proxies <footage folder> <service folder> <workers>: scans the folder and runs the preview jobs
// as the desk does (thumbnails first, then proxies) until every proxy the library needs exists. The
// library's own log goes to standard output; the figures go to standard error as one line.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>

#include "library/ffmpeg_log.h"
#include "library/jobs.h"
#include "library/library.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <footage folder> <service folder> <workers>\n", argv[0]);
    return 2;
  }
  try {
    auto t0 = std::chrono::steady_clock::now();
    montra::Library lib(argv[1], argv[2]);
    lib.scan();
    montra::FfmpegLog log;
    montra::Jobs::Options o;
    o.log = &log;
    montra::Jobs jobs(lib, std::atoi(argv[3]), 540, false, o);
    jobs.enqueue_all();
    montra::Jobs::Counts c;
    for (;;) {
      c = jobs.counts();
      if (c.proxies == c.need_proxy) break;
      // A failed proxy would never arrive: stop once every proxy job has ended.
      bool ended = true;
      for (const auto& key : lib.order()) {
        const std::string st = jobs.state(montra::JobKind::Proxy, key);
        ended = ended && (st == "done" || st == "error" || !jobs.needs_proxy(*lib.find(key)));
      }
      if (ended) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    jobs.stop();
    std::fprintf(stderr, "proxies=%lld of=%lld seconds=%.3f\n", static_cast<long long>(c.proxies),
                 static_cast<long long>(c.need_proxy), s);
    return c.proxies == c.need_proxy ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}

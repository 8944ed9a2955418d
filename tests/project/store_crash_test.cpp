// A saver killed at random moments must never leave a state.json that is damaged or older than what
// it acknowledged. The test binary re-runs itself as the saver (StoreCrashChild.Hammer) and kills it
// with SIGKILL again and again.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "core/fs.h"
#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "fixtures/temp_dir.h"
#include "project/store.h"

namespace montra {
namespace {

namespace fs = std::filesystem;

constexpr const char* HAMMER_ENV = "MONTRA_STORE_HAMMER";

// Version `seq` of the document, the same whichever way it was saved; the padding makes the versions
// differ in length so that a torn write could not go unseen.
Json version(long seq) {
  Json doc = default_document();
  for (int i = 0; i < 5; ++i) doc["board"].push_back({{"uid", "c" + std::to_string(i)}, {"type", "chapter"}});
  doc["seq"] = seq;
  doc["pad"] = std::string(static_cast<size_t>((seq * 7919) % 60000), static_cast<char>('a' + seq % 26));
  return doc;
}

// The saver: writes the next versions as fast as it can, alternately as a page save with its own text
// and as a tool's change, and acknowledges each one on standard output once the store returned.
TEST(StoreCrashChild, Hammer) {
  const char* dir = std::getenv(HAMMER_ENV);
  if (!dir) GTEST_SKIP() << "runs only as the saver of StoreCrash";
  std::fflush(stdout);
  Store store{fs::path(dir)};
  long seq = store.read()->at("seq").get<long>();
  for (;;) {
    ++seq;
    if (seq % 2) {
      const Json doc = version(seq);
      const std::string raw = dump_indent1(doc);
      store.write(doc, "ui:hammer", {.base = store.rev(), .raw = raw});
    } else {
      const Json next = version(seq);
      store.mutate([&](Json& doc) {
        doc["seq"] = next["seq"];
        doc["pad"] = next["pad"];
      });
    }
    const std::string ack = "ACK " + std::to_string(seq) + "\n";
    if (::write(1, ack.data(), ack.size()) != static_cast<ssize_t>(ack.size())) std::abort();
  }
}

TEST(StoreCrash, AKilledSaverLeavesTheAcknowledgedVersionOrTheOneInFlight) {
  test::TempDir dir;
  Store(dir.path()).write(version(0), "setup");
  const fs::path self = fs::read_symlink("/proc/self/exe");
  std::mt19937 rng(std::random_device{}());
  long acked = 0;
  int leftovers = 0;

  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ProcessOptions o;
    o.argv = {self.string(), "--gtest_filter=StoreCrashChild.Hammer"};
    o.env_set[HAMMER_ENV] = dir.path().string();
    o.timeout = std::chrono::seconds(60);
    Process saver = Process::start(o);
    ASSERT_TRUE(saver.started()) << saver.start_error();

    auto take_ack = [&](const std::string& line) {
      if (!starts_with(line, "ACK ")) return false;
      const long seq = std::stol(line.substr(4));
      EXPECT_EQ(seq, acked + 1) << "the saver skipped or repeated a version";
      acked = seq;
      return true;
    };
    // After a random number of acknowledgements, wait a random part of one save's time and kill: the
    // kill lands anywhere in a save, not only at its start.
    const int want = static_cast<int>(rng() % 8) + 2;
    int got = 0;
    std::string line;
    auto first = std::chrono::steady_clock::now();
    while (got < want && saver.read_line(line))
      if (take_ack(line) && ++got == 1) first = std::chrono::steady_clock::now();
    ASSERT_EQ(got, want) << "the saver ended early: " << saver.wait().err;
    const auto per_save = (std::chrono::steady_clock::now() - first) / (want - 1);
    std::this_thread::sleep_for(per_save * std::uniform_real_distribution<double>(0, 1)(rng));
    saver.kill();
    for (const auto& rest : split(saver.read_all(), '\n')) take_ack(rest);
    saver.wait();

    const auto text = read_file(dir / "state.json");
    ASSERT_TRUE(text);
    const auto doc = try_parse_json(*text);
    ASSERT_TRUE(doc) << "state.json is damaged";
    const long seq = doc->at("seq").get<long>();
    ASSERT_TRUE(seq == acked || seq == acked + 1)
        << "state.json holds version " << seq << ", acknowledged " << acked;
    EXPECT_EQ(*doc, version(seq));

    const auto bak = try_read_json_file(dir / "state.bak.json");
    ASSERT_TRUE(bak) << "state.bak.json is damaged";
    const long bak_seq = bak->at("seq").get<long>();
    EXPECT_TRUE(bak_seq == seq || bak_seq == seq - 1) << "state.bak.json holds version " << bak_seq;

    if (fs::exists(dir / "state.json.tmp")) ++leftovers;
    EXPECT_EQ(Store(dir.path()).read(), doc) << "a fresh store read something else than state.json";
    acked = seq;  // the version in flight reached the disk: the next saver continues after it
  }
  RecordProperty("leftover_temporary_files", leftovers);
}

}  // namespace
}  // namespace montra

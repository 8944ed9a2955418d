// The in-memory ffmpeg log the page polls.

#include "library/ffmpeg_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace montra {
namespace {

// Drives the log the way a polling page does: start opens an entry, end closes it, note adds one
// already finished, and since(rev) answers with the entries changed after rev plus the current
// revision. Starts and ends that touch a kept entry raise one shared revision, and the entry
// carries its latest as "u". Each test builds its own log, so ids and revisions begin at 1. The
// last test covers the character-wise suffix cutter on its own.
std::vector<int64_t> ids_of(const Json& answer) {
  std::vector<int64_t> ids;
  for (const auto& e : answer["entries"]) ids.push_back(e["id"].get<int64_t>());
  return ids;
}

TEST(FfmpegLog, RunningEntryThenItsEnd) {
  FfmpegLog log;
  int64_t id = log.start({"ffmpeg", "-i", "/f/Day 1/it's.mp4", "-vf", "", "out.mp4"}, "proxy", "it's.mp4");
  EXPECT_EQ(id, 1);
  Json e = log.since(0)["entries"][0];
  std::vector<std::string> keys;
  for (auto& [k, v] : e.items()) keys.push_back(k);
  // Compared in order, so Json has to keep insertion order; sorted keys would put "cmd" first.
  EXPECT_THAT(keys, ::testing::ElementsAre("id", "u", "t", "kind", "label", "cmd", "rc", "dur", "err"));
  // A quote inside an argument closes the single quotes, stands in double quotes and reopens them;
  // the empty argument shows as '' so it isn't lost.
  EXPECT_EQ(e["cmd"], "ffmpeg -i '/f/Day 1/it'\"'\"'s.mp4' -vf '' out.mp4");
  EXPECT_EQ(e["kind"], "proxy");
  EXPECT_EQ(e["label"], "it's.mp4");
  EXPECT_TRUE(e["rc"].is_null());
  EXPECT_TRUE(e["dur"].is_null());
  EXPECT_EQ(e["err"], "");
  EXPECT_EQ(e["u"], 1);
  // 1.7e9 seconds after the epoch falls in November 2023, so a clock counted from boot fails here.
  EXPECT_GT(e["t"].get<double>(), 1.7e9);

  log.end(id, 0, "some warning that is no error");
  // Fetched again because an answer is a copy; the old e would still show the run as open.
  e = log.since(0)["entries"][0];
  EXPECT_EQ(e["rc"], 0);
  EXPECT_EQ(e["u"], 2);
  ASSERT_TRUE(e["dur"].is_number());
  EXPECT_GE(e["dur"].get<double>(), 0.0);
  EXPECT_EQ(e["err"], "");  // a run that succeeded keeps no error text
}

TEST(FfmpegLog, FailedRunKeepsTheTailOfItsTrimmedErrorOutput) {
  const struct {
    std::string err;
    std::string kept;
  } cases[] = {
      {"  \nInvalid data found when processing input\n\n", "Invalid data found when processing input"},
      {"", ""},
      {"   \n", ""},
      {std::string(1000, 'a') + "END\n", std::string(597, 'a') + "END"},
      // Characters, not bytes: a Cyrillic tail is cut between letters.
      {std::string(700, 'x') +
           [] {
             std::string s;
             // 700 + 599 = 1299 characters, of which the last 600 are one x and 599 two-byte
             // letters, 1199 bytes in all.
             for (int i = 0; i < 599; ++i) s += "ж";
             return s;
           }(),
       "x" +
           [] {
             std::string s;
             for (int i = 0; i < 599; ++i) s += "ж";
             return s;
           }()},
  };
  for (const auto& c : cases) {
    FfmpegLog log;
    log.end(log.start({"ffmpeg"}, "render", "a.mp4: segment 1"), 1, c.err);
    Json e = log.since(0)["entries"][0];
    EXPECT_EQ(e["rc"], 1);
    EXPECT_EQ(e["err"], c.kept) << c.err.substr(0, 40);
  }
}

TEST(FfmpegLog, KeepsTheNewest400) {
  FfmpegLog log;
  for (int i = 0; i < 450; ++i) log.start({"ffmpeg", std::to_string(i)}, "analysis", "clip.mp4");
  Json all = log.since(0);
  ASSERT_EQ(all["entries"].size(), 400u);
  // Ids 1 to 50 were dropped to hold 400, while the revision still counts all 450 starts.
  EXPECT_EQ(all["entries"][0]["id"], 51);
  EXPECT_EQ(all["entries"][399]["id"], 450);
  EXPECT_EQ(all["rev"], 450);

  // The end of an entry that dropped out changes nothing.
  log.end(3, 1, "gone");
  EXPECT_EQ(log.since(0)["rev"], 450);
  EXPECT_EQ(log.since(450)["entries"].size(), 0u);
}

TEST(FfmpegLog, SinceGivesOnlyWhatChangedAfterTheRevision) {
  FfmpegLog log;
  int64_t a = log.start({"ffmpeg", "a"}, "proxy", "a.mp4");
  int64_t b = log.start({"ffmpeg", "b"}, "proxy", "b.mp4");
  Json seen = log.since(0);
  EXPECT_THAT(ids_of(seen), ::testing::ElementsAre(a, b));
  int64_t rev = seen["rev"].get<int64_t>();
  EXPECT_EQ(log.since(rev)["entries"].size(), 0u);

  // With rev at 2, this end takes 3 and the next start 4; b stays at 2 and is left out.
  log.end(a, 0, "");
  int64_t c = log.start({"ffmpeg", "c"}, "render", "film.mp4: assembly");
  Json next = log.since(rev);
  // The ended entry comes again, with its new state; still oldest first.
  EXPECT_THAT(ids_of(next), ::testing::ElementsAre(a, c));
  EXPECT_EQ(next["entries"][0]["rc"], 0);
  EXPECT_EQ(next["rev"], rev + 2);

  // Copies: changing the answer leaves the log alone.
  next["entries"][0]["label"] = "changed";
  EXPECT_EQ(log.since(0)["entries"][0]["label"], "a.mp4");
}

TEST(FfmpegLog, NoteCarriesItsWritersMembers) {
  FfmpegLog log;
  int64_t id = log.note(
      "ready", "/s/renders/v3_final.mp4",
      Json{{"file", "/s/renders/v3_final.mp4"}, {"render_kind", "final"}, {"ok", true}, {"error", nullptr}});
  Json e = log.since(0)["entries"][0];
  EXPECT_EQ(e["id"], id);
  EXPECT_EQ(e["cmd"], "");
  // A note counts as finished at once, so rc is 0 rather than the null of a running entry.
  EXPECT_EQ(e["rc"], 0);
  EXPECT_TRUE(e["dur"].is_null());
  EXPECT_EQ(e["err"], "");
  EXPECT_EQ(e["kind"], "ready");
  EXPECT_EQ(e["file"], "/s/renders/v3_final.mp4");
  EXPECT_EQ(e["render_kind"], "final");
  EXPECT_EQ(e["ok"], true);
  EXPECT_TRUE(e["error"].is_null());
}

TEST(Utf8Suffix, CountsCharacters) {
  EXPECT_EQ(utf8_suffix("abc", 5), "abc");
  EXPECT_EQ(utf8_suffix("abcdef", 2), "ef");
  // These letters take two bytes each, so three characters are six bytes.
  EXPECT_EQ(utf8_suffix("приветик", 3), "тик");
  EXPECT_EQ(utf8_suffix("ab", 0), "");
}

}  // namespace
}  // namespace montra

// The studio workspace: snapshot numbering and records, requests naming snapshot files, the render
// listing, render files by path (links leading out refused) and the progress read from files.

#include "studio/studio.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/fs.h"
#include "core/json.h"
#include "fixtures/temp_dir.h"

namespace montra {
namespace {

namespace fs = std::filesystem;
using test::write_text;

// Sets a file's modification time `ago` seconds into the past.
void age(const fs::path& p, std::chrono::seconds ago) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - ago);
}

// Member order matters: root and work are built from tmp, and st from both. Destruction runs
// backwards, so the Studio goes before the temporary folder. Each test gets a new fixture, so
// numbering starts at v001.
class StudioTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  fs::path root = tmp / "footage";
  fs::path work = tmp / "footage" / "_montra";
  Studio st{root, work};
};

TEST_F(StudioTest, CreatesItsFolders) {
  for (const auto& dir : {st.chat_dir, st.ver_dir, st.studio, st.renders})
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
  EXPECT_EQ(st.renders, work / "studio" / "renders");
}

// The board length is counted from state.json, where two items give 2. A message of 400 characters
// is kept to 300 plus "… (+100)". Both snapshots see the same work folder, so the arguments decide
// about the cut file: the send with a brief leaves it out and the manual one copies it.
TEST_F(StudioTest, SnapshotRecordsStateBriefAndCut) {
  write_text(work / "state.json", R"({"board":[{"id":"a"},{"id":"b"}],"clips":{}})");
  write_text(work / "claude_cut.json", R"({"items":[]})");

  const std::string v1 = st.snapshot("send", "", "c1", std::string(400, 'x'), "# brief", Json{{"ё", 1}});
  EXPECT_EQ(v1, "v001");
  const Json m1 = read_json_file(st.ver_dir / "v001" / "meta.json");
  EXPECT_EQ(m1["id"], "v001");
  EXPECT_EQ(m1["kind"], "send");
  EXPECT_EQ(m1["conv"], "c1");
  EXPECT_EQ(m1["board_len"], 2);
  EXPECT_EQ(m1["brief"], true);
  EXPECT_EQ(m1["cut"], false);
  EXPECT_EQ(m1["renders"], Json::array());
  EXPECT_TRUE(m1["result"].is_null());
  // The key is absent, not false, when no cut was copied, so a reader must allow for its absence.
  EXPECT_FALSE(m1.contains("cut_snapshot"));
  EXPECT_EQ(m1["msg"], std::string(300, 'x') + "… (+100)");
  EXPECT_EQ(read_file(st.ver_dir / "v001" / "brief.md"), "# brief");
  EXPECT_FALSE(fs::exists(st.ver_dir / "v001" / "claude_cut.json"));

  EXPECT_EQ(st.snapshot("manual", "mine"), "v002");
  const Json m2 = read_json_file(st.ver_dir / "v002" / "meta.json");
  EXPECT_TRUE(m2["conv"].is_null());
  EXPECT_EQ(m2["brief"], false);
  EXPECT_EQ(m2["cut_snapshot"], true);
  EXPECT_EQ(read_file(st.ver_dir / "v002" / "claude_cut.json"), R"({"items":[]})");
}

// The next number is the highest one plus one, so gaps stay unfilled: v007 and v999 lead to v1000.
// vX12 does not count because its name holds no plain number.
TEST_F(StudioTest, NumberingContinuesPastTheHighestAndPastV999) {
  fs::create_directories(st.ver_dir / "v007");
  fs::create_directories(st.ver_dir / "v999");
  fs::create_directories(st.ver_dir / "vX12");
  EXPECT_EQ(st.snapshot("render", "Preview · built-in"), "v1000");
  EXPECT_EQ(st.snapshot("render"), "v1001");
  st.snapshot("manual");  // v1002
  // A snapshot folder counts for numbering even without a meta.json, but the list needs a record
  // that parses, so v007 is missing from it below.
  write_text(st.ver_dir / "v999" / "meta.json", R"({"id":"v999"})");
  write_text(st.ver_dir / "v007" / "meta.json", "not json");

  const Json list = st.versions();
  std::vector<std::string> ids;
  for (const auto& r : list) ids.push_back(r["id"]);
  // The order is by number: compared as text, v999 would come before v1002.
  EXPECT_EQ(ids, (std::vector<std::string>{"v1002", "v1001", "v1000", "v999"}));
  EXPECT_EQ(list[0]["files"], Json::array({"meta.json"}));
}

TEST_F(StudioTest, UpdateMetaMergesAndIgnoresBadIds) {
  const std::string v = st.snapshot("render");
  st.update_meta(v, {{"renders", {"v001_preview.mp4"}}, {"result", {{"ok", true}}}});
  const Json m = read_json_file(st.ver_dir / v / "meta.json");
  EXPECT_EQ(m["renders"], Json::array({"v001_preview.mp4"}));
  EXPECT_EQ(m["result"]["ok"], true);
  EXPECT_EQ(m["kind"], "render");

  // A record reached through a crafted id is never rewritten.
  write_text(work / "meta.json", R"({"id":"outside"})");
  for (const char* bad : {"v001/..", "..", "v/../..", "x001", ""}) {
    st.update_meta(bad, {{"hacked", true}});
  }
  EXPECT_FALSE(read_json_file(work / "meta.json").contains("hacked"));
  // A well-formed id without a folder is ignored too, and no folder is made for it.
  st.update_meta("v404", {{"x", 1}});
  EXPECT_FALSE(fs::exists(st.ver_dir / "v404"));
}

TEST_F(StudioTest, VersionFileRefusesAnythingButPlainNames) {
  const std::string v = st.snapshot("manual");
  write_text(work / "secret.txt", "s");
  // The link has a plain name and a target that exists, so its refusal below cannot be put down to
  // a missing file or a malformed name.
  fs::create_symlink(work / "secret.txt", st.ver_dir / v / "link.txt");
  EXPECT_EQ(st.version_file(v, "meta.json"), st.ver_dir / v / "meta.json");
  struct Case {
    const char* vid;
    const char* name;
  } cases[] = {
      {"v001", "../../secret.txt"}, {"v001/..", "secret.txt"}, {"..", "secret.txt"}, {"v001", "missing.json"},
      {"x001", "meta.json"},        {"v001\\..", "meta.json"}, {"v001", "link.txt"}, {"v001", ""},
      {"v001", "a/meta.json"}};
  for (const auto& c : cases) EXPECT_FALSE(st.version_file(c.vid, c.name)) << c.vid << " " << c.name;
}

TEST_F(StudioTest, ListsRenderKindsNewestFirst) {
  // Extensions match whatever their case and subfolders are searched, while hidden files and other
  // types stay out, so these six files give three entries.
  write_text(st.renders / "v001_preview.mp4", "12345");
  write_text(st.renders / "sub" / "Clip.WEBM", "1");
  write_text(st.renders / "v002_final.mp4", "22");
  write_text(st.renders / ".hidden.mp4", "1");
  write_text(st.renders / "progress.json", "{}");
  write_text(st.renders / "notes.txt", "1");
  // The files are written almost at once, so their times are set apart by hand: 100, 200 and 300
  // seconds ago give the order v002_final, sub/Clip, v001_preview.
  age(st.renders / "v001_preview.mp4", std::chrono::seconds(300));
  age(st.renders / "sub" / "Clip.WEBM", std::chrono::seconds(200));
  age(st.renders / "v002_final.mp4", std::chrono::seconds(100));

  const Json list = st.list_renders();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["path"], "v002_final.mp4");
  EXPECT_EQ(list[1]["path"], "sub/Clip.WEBM");
  EXPECT_EQ(list[2]["path"], "v001_preview.mp4");
  EXPECT_EQ(list[2]["size"], 5);
  EXPECT_EQ(list[2]["time"].get<std::string>().size(), 16u);  // YYYY-MM-DD HH:MM
  EXPECT_GT(list[0]["mtime"].get<double>(), list[1]["mtime"].get<double>());
}

TEST_F(StudioTest, RenderPathStaysStrictlyInsideTheRendersFolder) {
  write_text(st.renders / "v001_preview.mp4", "x");
  write_text(st.renders / "sub" / "a.mp4", "x");
  write_text(work / "state.json", "{}");
  // out.mp4 and up lead outside the renders folder and in.mp4 stays inside: a link is judged by
  // where it resolves to, and the answer is the resolved target.
  fs::create_symlink(work / "state.json", st.renders / "out.mp4");
  fs::create_symlink(work, st.renders / "up");
  fs::create_symlink(st.renders / "sub" / "a.mp4", st.renders / "in.mp4");

  EXPECT_EQ(st.render_path("v001_preview.mp4"), fs::canonical(st.renders / "v001_preview.mp4"));
  EXPECT_EQ(st.render_path("sub/a.mp4"), fs::canonical(st.renders / "sub" / "a.mp4"));
  EXPECT_EQ(st.render_path("in.mp4"), fs::canonical(st.renders / "sub" / "a.mp4"));
  const std::string abs = (work / "state.json").string();
  // The renders folder lies two levels below work, so "../../state.json" and
  // "sub/../../../state.json" both name a file that exists; they are refused for their place.
  // Folders are refused as well, even inside renders.
  for (const std::string bad : {"../../state.json", "out.mp4", "up/state.json", abs.c_str(), ".", "", "sub",
                                "missing.mp4", "sub/../../../state.json"})
    EXPECT_FALSE(st.render_path(bad)) << bad;
}

TEST_F(StudioTest, ProgressFromTheFiles) {
  bool running = false;
  StudioOptions options;
  // The check captures running by reference and is asked again on later calls, so flipping the
  // flag changes the answer without a new Studio. running is declared before st because it must
  // outlive it.
  options.run_check = [&] { return running; };
  Studio st{root, work, options};
  Json p = st.render_progress();
  EXPECT_EQ(p["active"], false);
  EXPECT_TRUE(p["pct"].is_null());

  write_text(
      st.renders / "progress.json",
      R"({"kind":"preview","file":"v001_preview.mp4","stage":"pieces","done":1,"total":4,"step_seconds":10,"other":1})");
  // The last value of a repeated key counts, so the time is 5000000 µs = 5 s, not 1 s, and
  // progress=continue means ffmpeg has not ended.
  write_text(st.renders / "progress.ffmpeg",
             "out_time_us=1000000\nprogress=continue\nout_time_us=5000000\nspeed=2.1x\n");

  p = st.render_progress();
  EXPECT_EQ(p["active"], false) << "no run, never active";
  EXPECT_EQ(p["stage"], "pieces");
  EXPECT_FALSE(p.contains("other"));

  running = true;
  p = st.render_progress();
  EXPECT_EQ(p["active"], true);
  EXPECT_EQ(p["running"], true);
  EXPECT_DOUBLE_EQ(p["ff"]["t"].get<double>(), 5.0);
  EXPECT_EQ(p["ff"]["speed"], "2.1x");
  EXPECT_EQ(p["ff"]["end"], false);
  // One piece is done and the current one is 5 s into its 10 s: (1 + 5/10) / 4 = 0.375.
  EXPECT_DOUBLE_EQ(p["pct"].get<double>(), (1 + 0.5) / 4);
  EXPECT_TRUE(p.contains("updated"));

  // The ffmpeg file still says 5 s, which would give (4 + 0.5) / 4 = 1.125, so the fraction has to
  // stop at 1.
  write_text(st.renders / "progress.json", R"({"done":4,"total":4,"step_seconds":10})");
  EXPECT_DOUBLE_EQ(st.render_progress()["pct"].get<double>(), 1.0);

  // A stale ffmpeg file no longer counts; a percentage is read as a fraction.
  age(st.renders / "progress.ffmpeg", std::chrono::seconds(31));
  write_text(st.renders / "progress.json", R"({"pct":40})");
  p = st.render_progress();
  EXPECT_FALSE(p.contains("ff"));
  EXPECT_DOUBLE_EQ(p["pct"].get<double>(), 0.4);

  // Half-written JSON reads as no data, so a poll that lands during a write gets an answer without
  // a stage or percentage instead of a failure.
  write_text(st.renders / "progress.json", "{\"done\":");  // mid-write
  p = st.render_progress();
  EXPECT_FALSE(p.contains("stage"));
  EXPECT_TRUE(p["pct"].is_null());

  st.clear_progress();
  EXPECT_FALSE(fs::exists(st.renders / "progress.json"));
  EXPECT_FALSE(fs::exists(st.renders / "progress.ffmpeg"));
  st.clear_progress();  // nothing left to remove
}

}  // namespace
}  // namespace montra

// What media_index.json tells the assistants about the footage: every item in library order with its
// times and sizes, the proxy only when the file is there, whether a video has speech written down, and
// the analysis's description, tags, problems and best pieces where there is a current record.

#include <gtest/gtest.h>

#include "analysis/indexer.h"
#include "core/fs.h"
#include "core/json.h"
#include "desk/project.h"
#include "fixtures/temp_dir.h"
#include "library/library.h"

namespace montra {
namespace {

namespace fs = std::filesystem;

TEST(MediaIndex, ItemsWithProxiesTranscriptsAndAnalysis) {
  test::TempDir tmp;
  const fs::path root = tmp.path() / "trip";
  const fs::path work = root / "_montra";
  fs::create_directories(work);
  Library lib(root, work);
  auto item = [&](const char* name, const char* kind) {
    Item it;
    it.id = it.name = name;
    it.kind = kind;
    it.full = (root / name).string();
    atomic_write(it.full, "bytes");
    return it;
  };
  Item talk = item("talk.mp4", "video");
  talk.dur = 12.5;
  talk.w = 1920;
  talk.h = 1080;
  talk.t_utc = 1.7e9;
  talk.t_local = "2024-07-01 10:00:00";
  Item quiet = item("quiet.mp4", "video");
  Item pic = item("pic.jpg", "photo");
  lib.adopt({talk, quiet, pic});
  atomic_write(work / "transcripts" / "talk.json", R"([{"start":1,"end":2,"text":"look at that"}])");
  atomic_write(work / "transcripts" / "quiet.json", "[]");
  atomic_write(lib.proxy(lib.find_by_id("talk.mp4")->key), "proxy");

  // Without an analysis: times, sizes, proxy and transcript only.
  Json idx = media_index(lib, nullptr);
  EXPECT_EQ(idx["root"], root.string());
  EXPECT_EQ(idx["tz_note"], "t_utc — UTC epoch, t_local — the camera's local time");
  EXPECT_NE(text_of(idx["analysis_note"]).find("desc_by"), std::string::npos);
  ASSERT_EQ(idx["items"].size(), 3u);
  // In library order.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(idx["items"][i]["id"], lib.find(lib.order()[i])->id);
  auto by_id = [&](const char* id) {
    for (const Json& e : idx["items"])
      if (e["id"] == id) return e;
    return Json();
  };
  const Json t = by_id("talk.mp4");
  EXPECT_EQ(t["id"], "talk.mp4");
  EXPECT_EQ(t["kind"], "video");
  EXPECT_EQ(t["dur"], 12.5);
  EXPECT_EQ(t["w"], 1920);
  EXPECT_EQ(t["t_local"], "2024-07-01 10:00:00");
  EXPECT_EQ(t["proxy"], "_montra/proxies/" + lib.find_by_id("talk.mp4")->key + ".mp4");
  EXPECT_EQ(t["transcript"], true);
  const Json q = by_id("quiet.mp4");
  EXPECT_FALSE(q.contains("proxy"));
  EXPECT_EQ(q["transcript"], false);
  EXPECT_TRUE(q["dur"].is_null());
  EXPECT_EQ(by_id("pic.jpg")["transcript"], false);
  EXPECT_FALSE(t.contains("desc"));

  // With a current analysis record: what it found joins the item.
  IndexerOptions options;
  options.config_dir = tmp.path() / "config";
  Indexer index(lib, options);
  const Item& stored = *lib.find_by_id("quiet.mp4");
  Json record = parse_json(R"({"basic": {"issues": [{"kind": "shaky", "a": 1.0, "b": 2.0}],
                                         "best": [{"a": 3.0, "b": 6.0, "score": 0.8}]},
                               "vision": {"desc": "A lake under clouds.", "by": "claude", "tags": ["lake"]}})");
  record["sig"] = Indexer::signature(stored);
  index.put(stored.key, record);
  idx = media_index(lib, &index);
  const Json a = by_id("quiet.mp4");
  EXPECT_EQ(a["desc"], "A lake under clouds.");
  EXPECT_EQ(a["desc_by"], "claude");
  EXPECT_EQ(a["tags"], Json({"lake"}));
  EXPECT_EQ(a["issues"][0]["kind"], "shaky");
  EXPECT_EQ(a["best"][0]["score"], 0.8);
  EXPECT_FALSE(by_id("talk.mp4").contains("issues"));
}

}  // namespace
}  // namespace montra

// The footage analysis through the desk: a run started for the storyboard's clips, followed through the
// status the page polls, its records, summaries and key frames, the stop, and the refusals.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/json.h"
#include "e2e/desk_process.h"

namespace montra::test {
namespace {

class DeskAnalysis : public DeskTest {
 protected:
  void SetUp() override {
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4"})
      ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=5", "-f", "lavfi", "-i",
              "sine=frequency=440:sample_rate=48000:duration=5", "-c:v", "libx264", "-preset", "ultrafast",
              "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", (trip / name).string()});
    // a.mp4 on the storyboard, b.mp4 marked must-have, c.mp4 neither.
    write_text(
        trip / "_montra" / "state.json",
        R"({"settings":{},"board":[{"uid":"aaaaaaa","clip":"a.mp4"},{"uid":"bbbbbbb","kind":"chapter"}],)"
        R"("clips":{"b.mp4":{"status":"must"},"c.mp4":{"status":"none","segs":[]}},"notes":[]})");
    open({"--no-proxy"});
  }

  HttpResponse post(const std::string& target, const std::string& body) {
    return http_request(port, "POST", target, {{"Content-Type", "application/json"}}, body);
  }
  Json get(const std::string& target, int status = 200) {
    auto r = http_request(port, "GET", target);
    EXPECT_EQ(r.status, status) << target << " " << r.body;
    return Json::parse(r.body);
  }
  Json wait_idle() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    Json st = get("/api/analysis_status");
    while (st["active"] == true && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      st = get("/api/analysis_status");
    }
    return st;
  }
  std::string key_of(const std::string& id) {
    const Json library = get("/api/library");
    for (const Json& item : library["items"])
      if (item["id"] == id) return item["key"];
    return "";
  }
};

TEST_F(DeskAnalysis, ScopeMarkedAnalysesTheStoryboardAndMustHaveClips) {
  Json st = get("/api/analysis_status");
  EXPECT_EQ(st["active"], false);
  EXPECT_EQ(st["counts"], Json::parse(R"({"basic":0,"speech":0,"vision":0,"total":3,"videos":3})"));
  EXPECT_EQ(st["engines"]["basic"]["ok"], true);
  EXPECT_EQ(Json::parse(post("/api/analysis/stop", "").body), Json({{"ok", false}}));

  auto started = post("/api/analysis/start", R"({"scope":"marked"})");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(Json::parse(started.body), Json({{"ok", true}}));
  auto again = post("/api/analysis/start", R"({"scope":"marked"})");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(Json::parse(again.body), Json({{"error", "анализ уже идёт"}}));

  st = wait_idle();
  EXPECT_EQ(st["active"], false) << st.dump();
  EXPECT_EQ(st["n"], 2);
  EXPECT_EQ(st["i"], 2);
  EXPECT_EQ(st["errors"], 0);
  EXPECT_EQ(st["stages"], Json{"basic"});
  EXPECT_EQ(st["counts"]["basic"], 2);

  // The records: analysed clips carry their measurements, the other one only the added members.
  const Json a = get("/api/analysis/" + key_of("a.mp4"));
  EXPECT_EQ(a["id"], "a.mp4");
  EXPECT_EQ(a["fresh"], true);
  EXPECT_EQ(a["transcript"], Json::array());
  EXPECT_EQ(a["basic"]["luma"].size(), 10u);
  EXPECT_EQ(get("/api/analysis/" + key_of("c.mp4")), Json::parse(R"({"transcript":[],"fresh":false})"));
  get("/api/analysis/0000000000000000", 404);

  // The summary has the two analysed clips (a tone is voice).
  const Json summary = get("/api/analysis");
  EXPECT_EQ(summary.size(), 2u) << summary.dump();
  EXPECT_EQ(summary["b.mp4"]["voice"], true);

  // Key frames are served by name, and only from their folder.
  const std::string frame = a["frames"][0]["file"];
  auto r = http_request(port, "GET", "/analysis_frame/" + frame);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(http_request(port, "GET", "/analysis_frame/nothing.jpg").status, 404);
  EXPECT_EQ(http_request(port, "GET", "/analysis_frame/..%2F" + key_of("a.mp4") + ".json").status, 404);

  // Each measurement is in the ffmpeg log the page reads.
  bool listed = false;
  const Json log = get("/api/fflog");
  for (const Json& e : log["entries"]) listed = listed || (e["kind"] == "analysis" && e["label"] == "a.mp4");
  EXPECT_TRUE(listed);
}

TEST_F(DeskAnalysis, RefusalsAnswer400AndScopeBoardTakesTheStoryboard) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"ids":[]})", "нет файлов для анализа"},
      {R"({"ids":["nothing.mp4"]})", "нет файлов для анализа"},
      {R"({"stages":["speech"]})", "Распознавание речи не установлено"},
      {R"({"ids":["a.mp4"],"stages":["vision"]})", "Описание кадров: модель недоступна"},
  };
  for (const Case& c : cases) {
    auto r = post("/api/analysis/start", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(Json::parse(r.body), Json({{"error", c.error}})) << c.body;
  }
  EXPECT_EQ(get("/api/analysis_status")["active"], false);

  // The storyboard alone: the one clip on a card.
  ASSERT_EQ(post("/api/analysis/start", R"({"scope":"board","stages":["basic"]})").status, 200);
  const Json st = wait_idle();
  EXPECT_EQ(st["n"], 1);
  EXPECT_EQ(st["counts"]["basic"], 1);
  EXPECT_EQ(get("/api/analysis/" + key_of("a.mp4"))["fresh"], true);
}

TEST_F(DeskAnalysis, StopEndsARunWithoutAnError) {
  ASSERT_EQ(post("/api/analysis/start", R"({"ids":["a.mp4","b.mp4","c.mp4"]})").status, 200);
  EXPECT_EQ(Json::parse(post("/api/analysis/stop", "").body), Json({{"ok", true}}));
  const Json st = wait_idle();
  EXPECT_EQ(st["active"], false);
  EXPECT_TRUE(st["error"].is_null());
  EXPECT_LT(st["counts"]["basic"].get<int>(), 3);
}

}  // namespace
}  // namespace montra::test

// The footage analysis through the desk: a run started for the storyboard's clips, followed through the
// status the page polls, its records, summaries and key frames, the stop, and the refusals.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/json.h"
#include "e2e/desk_process.h"
#include "fixtures/vision_standin.h"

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
  EXPECT_EQ(Json::parse(again.body),
            Json({{"error", "an analysis is already running"}, {"code", "analysis_busy"}, {"args", Json::object()}}));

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
    const char* code;
  } cases[] = {
      {R"({"ids":[]})", "no files to analyse", "analysis_no_files"},
      {R"({"ids":["nothing.mp4"]})", "no files to analyse", "analysis_no_files"},
      {R"({"stages":["speech"]})", "speech recognition is not installed", "analysis_speech_missing"},
      {R"({"ids":["a.mp4"],"stages":["vision"]})", "Shot descriptions: the model server does not answer",
       "analysis_vision_unavailable"},
  };
  for (const Case& c : cases) {
    auto r = post("/api/analysis/start", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(Json::parse(r.body)["error"], c.error) << c.body;
    EXPECT_EQ(Json::parse(r.body)["code"], c.code) << c.body;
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

namespace montra::test {
namespace {

// Shot descriptions come from the vision model set through the panel's settings, land in the record
// and the summary, are found by the assistants' search, and an assistant's own description keeps the
// local one aside.
TEST_F(DeskAnalysis, ShotDescriptionsComeFromTheConfiguredModel) {
  VisionStandin model(
      {.dir = tmp.path(),
       .models = {"qwen2.5vl:latest"},
       .answers =
           {"Here you go:\n{\"desc\": \"Colour bars on a test card.\", \"tags\": \"Bars, Test card\"}"},
       .key = ""});
  Json configured =
      Json::parse(post("/api/analysis/config",
                       Json{{"vision", {{"url", model.url()}, {"model", "qwen2.5vl:latest"}}}}.dump())
                      .body);
  EXPECT_EQ(configured["engines"]["vision"]["ok"], true) << configured.dump();
  EXPECT_EQ(configured["engines"]["vision"]["url"], model.url());

  ASSERT_EQ(post("/api/analysis/start", R"({"ids":["a.mp4"],"stages":["basic","vision"]})").status, 200);
  const Json st = wait_idle();
  EXPECT_EQ(st["errors"], 0) << st.dump() << desk->output();
  EXPECT_EQ(st["counts"]["vision"], 1) << st.dump();
  const Json rec = get("/api/analysis/" + key_of("a.mp4"));
  EXPECT_EQ(rec["vision"]["desc"], "Colour bars on a test card.");
  EXPECT_EQ(rec["vision"]["tags"], Json::parse(R"(["bars","test card"])"));
  EXPECT_EQ(rec["vision"]["by"], "local");
  EXPECT_EQ(rec["vision"]["model"], "qwen2.5vl:latest");
  EXPECT_EQ(rec["vision"]["pv"], 3);
  // Each key frame went as a picture with the prompt, up to four.
  std::vector<Json> chats;
  for (const Json& r : model.requests())
    if (r["path"] == "/v1/chat/completions") chats.push_back(r);
  ASSERT_FALSE(chats.empty());
  EXPECT_LE(chats.size(), 4u);
  EXPECT_EQ(chats[0]["images"].size(), 1u);
  EXPECT_GT(chats[0]["images"][0].get<int>(), 1000);
  EXPECT_EQ(chats[0]["texts"][0].get<std::string>().substr(0, 42),
            "This is a frame from an amateur travel or ");
  EXPECT_EQ(get("/api/analysis")["a.mp4"]["desc"], "Colour bars on a test card.");

  auto tool = [&](const std::string& name, const Json& args) {
    Json call{{"jsonrpc", "2.0"},
              {"id", 1},
              {"method", "tools/call"},
              {"params", {{"name", name}, {"arguments", args}}}};
    return Json::parse(post("/mcp", call.dump()).body)["result"];
  };
  const Json found = tool("search_footage", {{"query", "colour bars"}});
  EXPECT_NE(found.dump().find("a.mp4"), std::string::npos) << found.dump().substr(0, 400);
  const Json saved =
      tool("set_descriptions",
           {{"by", "claude"},
            {"items", {{{"clip", "a.mp4"}, {"desc", "A test pattern."}, {"tags", {"Pattern"}}}}}});
  EXPECT_FALSE(saved.value("isError", false)) << saved.dump();
  const Json after = get("/api/analysis/" + key_of("a.mp4"))["vision"];
  EXPECT_EQ(after["by"], "claude");
  EXPECT_EQ(after["tags"], Json::parse(R"(["pattern"])"));
  EXPECT_EQ(after["local"]["desc"], "Colour bars on a test card.");
}

}  // namespace
}  // namespace montra::test

namespace montra::test {
namespace {

// The speech engine through the desk: the panel's install builds the recogniser's environment (the
// stand-in recogniser, served to pip from a local folder), and a speech run writes each clip's transcript
// and the record's speech part.
class DeskSpeech : public DeskAnalysis {
 protected:
  void SetUp() override {
    const fs::path wheels = tmp / "wheels";
    ProcessOptions w;
    w.argv = {"python3", MONTRA_TEST_SOURCE_DIR "/tools/faster-whisper-standin/build_wheel.py",
              wheels.string()};
    w.timeout = std::chrono::minutes(2);
    const ProcessResult built = run_process(w);
    ASSERT_TRUE(built.ok()) << built.err;
    // The desk and its pip inherit these: pip looks in that folder only.
    ::setenv("PIP_NO_INDEX", "1", 1);
    ::setenv("PIP_FIND_LINKS", wheels.c_str(), 1);
    ::setenv("PIP_DISABLE_PIP_VERSION_CHECK", "1", 1);
    DeskAnalysis::SetUp();
  }
};

TEST_F(DeskSpeech, TheInstalledRecogniserTranscribesTheClips) {
  EXPECT_EQ(get("/api/analysis_status")["engines"]["speech"]["ok"], false);
  EXPECT_EQ(
      Json::parse(post("/api/analysis/start", R"({"ids":["a.mp4"],"stages":["speech"]})").body)["error"],
      "speech recognition is not installed");
  ASSERT_EQ(Json::parse(post("/api/analysis/install_speech", "").body), Json({{"ok", true}}));
  Json engines;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(4);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    engines = get("/api/analysis_status?refresh=1")["engines"]["speech"];
  } while (engines["install"]["active"] == true && std::chrono::steady_clock::now() < until);
  ASSERT_EQ(engines["ok"], true) << engines.dump() << desk->output();
  EXPECT_EQ(engines["install"]["tail"], "done");

  ASSERT_EQ(post("/api/analysis/start", R"({"ids":["a.mp4"],"stages":["basic","speech"]})").status, 200);
  const Json st = wait_idle();
  EXPECT_EQ(st["errors"], 0) << st.dump() << desk->output();
  const Json rec = get("/api/analysis/" + key_of("a.mp4"));
  EXPECT_EQ(rec["speech"]["lang"], "en") << rec.dump();
  EXPECT_EQ(rec["speech"]["segments"], 1);
  EXPECT_EQ(rec["speech"]["none"], false);
  // The transcript the recogniser wrote is the clip's transcript now.
  ASSERT_EQ(rec["transcript"].size(), 1u) << rec.dump();
  EXPECT_EQ(rec["transcript"][0]["t"], "speech 1 at 0.0 s");
}

}  // namespace
}  // namespace montra::test

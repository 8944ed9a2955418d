// The built-in render through the desk: the start answer with the version's file name, the refusal
// while a render runs, the progress the page polls until the film is ready, and where the result is
// recorded (the render list and the version record).

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/json.h"
#include "core/process.h"
#include "e2e/desk_process.h"
#include "fixtures/tool_text.h"

namespace montra::test {
namespace {

class DeskRender : public DeskTest {
 protected:
  void SetUp() override {
    for (auto [name, colour] : {std::pair{"a.mp4", "red"}, std::pair{"b.mp4", "blue"}}) {
      ffmpeg({"-f", "lavfi", "-i", std::string("color=c=") + colour + ":size=320x180:rate=30:duration=3",
              "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=3", "-c:v", "libx264",
              "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
              (trip / name).string()});
    }
    // A still that a long final piece turns into minutes of encoding: the segment pass stays busy.
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x180", "-frames:v", "1", (trip / "still.jpg").string()});
    open();
  }

  HttpResponse post(const std::string& target, const std::string& body) {
    return http_request(port, "POST", target, {{"Content-Type", "application/json"}}, body);
  }
  Json tool(const std::string& name, const Json& args) {
    Json call{{"jsonrpc", "2.0"},
              {"id", 1},
              {"method", "tools/call"},
              {"params", {{"name", name}, {"arguments", args}}}};
    auto r = post("/mcp", call.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body)["result"];
  }
  Json get(const std::string& target) {
    auto r = http_request(port, "GET", target);
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    return Json::parse(r.body);
  }
  // Polls like the page does until `done` holds for the answer, or the time is up.
  Json poll(const std::string& target, const std::function<bool(const Json&)>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    Json last;
    while (std::chrono::steady_clock::now() < until) {
      last = get(target);
      if (done(last)) return last;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << target << " never got there: " << last.dump();
    return last;
  }
};

TEST_F(DeskRender, VersionsAreSavedByHandAndLabelled) {
  auto saved = post("/api/versions/snapshot", R"({"label":"before the music","brief":{"md":"# Brief","json":{"x":1}}})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(Json::parse(saved.body), Json({{"id", "v001"}}));
  Json versions = get("/api/versions");
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0]["kind"], "manual");
  EXPECT_EQ(versions[0]["label"], "before the music");
  EXPECT_EQ(http_request(port, "GET", "/api/versions/v001/brief.md").body, "# Brief");

  EXPECT_EQ(Json::parse(post("/api/versions/v001/label", R"({"label":"first cut"})").body), Json({{"ok", true}}));
  EXPECT_EQ(get("/api/versions")[0]["label"], "first cut");
  EXPECT_EQ(Json::parse(post("/api/versions/v001/label", "{}").body), Json({{"ok", true}}));
  EXPECT_EQ(get("/api/versions")[0]["label"], "");
  EXPECT_EQ(post("/api/versions/v001/other", "{}").status, 404);

}

constexpr const char* SPEC = R"({"kind":"preview","width":320,"height":180,"items":[
  {"src":{"clip":"a.mp4"},"kind":"video","in":0,"out":3},
  {"src":{"clip":"b.mp4"},"kind":"video","in":0,"out":3}]})";

TEST_F(DeskRender, StartsOnceRefusesWhileBusyAndRecordsTheFilm) {
  auto first = post("/api/render_builtin", SPEC);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(Json::parse(first.body), Json::parse(R"({"ok":true,"file":"v001_preview.mp4"})"));

  auto second = post("/api/render_builtin", SPEC);
  EXPECT_EQ(second.status, 409) << second.body;
  EXPECT_EQ(Json::parse(second.body)["error"], "A render is already running");
  EXPECT_EQ(Json::parse(second.body)["code"], "render_busy");

  Json progress =
      poll("/api/render_progress", [](const Json& p) { return p.value("active", false) == false; });
  EXPECT_EQ(progress["builtin"], true);
  EXPECT_EQ(progress["ok"], true) << progress.dump();
  EXPECT_EQ(progress["file"], "v001_preview.mp4");

  // The render's ffmpeg runs are in the log the page reads, with the film's own entry, which the job's
  // end adds just after the progress turns inactive; a poll with its revision gets nothing new.
  const Json log = poll("/api/fflog", [](const Json& l) {
    for (const Json& e : l["entries"])
      if (e.value("kind", "") == "ready") return true;
    return false;
  });
  ASSERT_FALSE(log["entries"].empty()) << log.dump();
  EXPECT_EQ(get("/api/fflog?since=" + std::to_string(log["rev"].get<long>()))["entries"], Json::array());
  EXPECT_EQ(get("/api/fflog?since=0")["entries"].size(), log["entries"].size());

  Json renders = get("/api/renders");
  ASSERT_EQ(renders.size(), 1u) << renders.dump();
  EXPECT_EQ(renders[0]["path"], "v001_preview.mp4");
  EXPECT_GT(renders[0]["size"].get<long>(), 0);

  // The finish is recorded in the version just after the renderer reports it.
  Json versions =
      poll("/api/versions", [](const Json& v) { return v.size() == 1 && !v[0]["result"].is_null(); });
  EXPECT_EQ(versions[0]["id"], "v001");
  EXPECT_EQ(versions[0]["kind"], "render");
  EXPECT_EQ(versions[0]["label"], "Preview · built-in");
  EXPECT_EQ(versions[0]["renders"], Json::array({"v001_preview.mp4"}));
  EXPECT_EQ(versions[0]["result"], Json::parse(R"({"ok":true,"stopped":false,"error":null})"));

  // Assistants see the film through their tools.
  Json status = tool("render_status", Json::object());
  ASSERT_FALSE(status.contains("isError")) << status.dump();
  Json seen = Json::parse(result_text(status));
  ASSERT_EQ(seen["renders"].size(), 1u) << seen.dump();
  EXPECT_EQ(seen["renders"][0]["file"], "v001_preview.mp4");
  EXPECT_EQ(seen["progress"]["ok"], true);
  Json frames = tool("view_frames", {{"render", "v001_preview.mp4"}, {"n", 2}});
  ASSERT_FALSE(frames.contains("isError")) << frames.dump().substr(0, 500);
  bool image = false;
  for (const Json& block : frames["content"]) image = image || block["type"] == "image";
  EXPECT_TRUE(image);
  EXPECT_TRUE(tool("view_frames", {{"render", "../state.json"}}).value("isError", false));

  // The page plays the film with byte ranges; nothing outside the renders folder is served.
  auto head = http_request(port, "GET", "/render/v001_preview.mp4", {{"Range", "bytes=0-99"}});
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.body.size(), 100u);
  EXPECT_EQ(head.header("Content-Type"), "video/mp4");
  EXPECT_EQ(head.body.substr(4, 4), "ftyp");
  EXPECT_EQ(http_request(port, "GET", "/render/../state.json").status, 404);
  EXPECT_EQ(http_request(port, "GET", "/render/v009_final.mp4").status, 404);

  EXPECT_EQ(http_request(port, "GET", "/api/versions/v001/meta.json").status, 200);
  EXPECT_EQ(http_request(port, "GET", "/api/versions/x001/meta.json").status, 404);
  EXPECT_EQ(Json::parse(post("/api/render_builtin/stop", "").body)["ok"], false);
}

// Some cameras and exports start a clip's timestamps at the time of day: a 2-second clip whose first
// frame is at 10 h is listed, used and rendered as 2 seconds, not as the 36,002 its container counts.
TEST_F(DeskRender, AClipWhoseTimestampsStartLateIsItsPlayableLength) {
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x180:rate=25", "-t", "2", "-c:v", "prores_ks",
          "-output_ts_offset", "36000", (trip / "late.mov").string()});
  desk.reset();  // opened before the clip was there: a new start scans it
  open();
  Json late;
  const Json lib = get("/api/library");
  for (const Json& i : lib["items"])
    if (i["name"] == "late.mov") late = i;
  ASSERT_TRUE(late.is_object());
  EXPECT_NEAR(late["dur"].get<double>(), 2.0, 0.05) << late.dump();

  const Json spec = Json::parse(R"({"kind":"preview","width":320,"height":180,"items":[
      {"src":{"clip":"late.mov"},"kind":"video","in":0.5,"out":1.5}]})");
  ASSERT_EQ(post("/api/render_builtin", spec.dump()).status, 200);
  const Json done = poll("/api/render_progress", [](const Json& p) { return p.value("active", false) == false; });
  ASSERT_EQ(done["ok"], true) << done.dump();
  ProcessOptions o;
  o.argv = {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
            (trip / "_montra" / "studio" / "renders" / done["file"].get<std::string>()).string()};
  const ProcessResult probe = run_process(o);
  EXPECT_NEAR(std::stod(probe.out), 1.0, 0.1) << probe.out;
}

TEST_F(DeskRender, StopDuringTheSegmentPassCleansUpAndANewStartReplacesTheJob) {
  constexpr const char* LONG = R"({"kind":"final","width":320,"height":180,"items":[
    {"src":{"clip":"still.jpg"},"kind":"photo","in":0,"out":900},
    {"src":{"clip":"a.mp4"},"kind":"video","in":0,"out":3}]})";
  auto started = post("/api/render_builtin", LONG);
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(Json::parse(started.body)["file"], "v001_final.mp4");
  Json running = poll("/api/render_progress", [](const Json& p) {
    return p.value("stage_code", Json("")) == Json("render_piece") || p.value("active", true) == false;
  });
  ASSERT_EQ(running["active"], true) << running.dump();

  // A refused start takes no version snapshot.
  EXPECT_EQ(post("/api/render_builtin", SPEC).status, 409);
  EXPECT_EQ(get("/api/versions").size(), 1u);

  EXPECT_EQ(Json::parse(post("/api/render_builtin/stop", "").body)["ok"], true);
  Json stopped = poll("/api/render_progress", [](const Json& p) { return p.value("active", true) == false; });
  EXPECT_EQ(stopped["error"], "stopped") << stopped.dump();
  EXPECT_EQ(stopped["error_code"], "render_stopped");
  EXPECT_EQ(stopped["stage"], "stopped");
  EXPECT_EQ(stopped["stage_code"], "render_stopped");
  EXPECT_EQ(stopped["ok"], false);
  EXPECT_EQ(stopped["file"], "v001_final.mp4");
  const fs::path work = trip / "_montra";
  EXPECT_FALSE(fs::exists(work / "render_tmp"));
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(work / "studio" / "renders", ec))
    ADD_FAILURE() << "left in the renders folder: " << e.path().filename();
  Json versions =
      poll("/api/versions", [](const Json& v) { return v.size() == 1 && !v[0]["result"].is_null(); });
  EXPECT_EQ(versions[0]["result"]["stopped"], true) << versions.dump();
  EXPECT_EQ(versions[0]["result"]["ok"], false);

  // The next start is accepted at once and its job is the one the page sees.
  auto next = post("/api/render_builtin", SPEC);
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(Json::parse(next.body)["file"], "v002_preview.mp4");
  Json now = get("/api/render_progress");
  EXPECT_EQ(now["file"], "v002_preview.mp4");
  EXPECT_EQ(now["error"], nullptr);
  Json done = poll("/api/render_progress", [](const Json& p) { return p.value("active", true) == false; });
  EXPECT_EQ(done["file"], "v002_preview.mp4");
  EXPECT_EQ(done["ok"], true) << done.dump();
  EXPECT_EQ(done["stage"], "done");
  EXPECT_EQ(done["stage_code"], "render_done");
  EXPECT_TRUE(fs::is_regular_file(work / "studio" / "renders" / "v002_preview.mp4"));
  EXPECT_FALSE(fs::exists(work / "studio" / "renders" / "v001_final.mp4"));
}

TEST_F(DeskRender, EmptyStoryboardIsRefusedButItsSnapshotStays) {
  auto r = post("/api/render_builtin", R"({"items":[]})");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_TRUE(Json::parse(r.body).contains("error"));
  auto music = post("/api/render_builtin", R"({"items":[],"music":{"path":"/no/such/song.mp3"}})");
  EXPECT_EQ(music.status, 400);
  EXPECT_EQ(Json::parse(music.body)["error"], "No music file: /no/such/song.mp3");
  Json versions = get("/api/versions");
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0]["kind"], "render");
}

}  // namespace
}  // namespace montra::test

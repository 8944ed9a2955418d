// The chat's local engine through the desk: a simulated local model (the stand-in model server, scripted
// per test through its rules) started from the model routes, and messages sent with engine "local". The
// assistant's edits go to a draft and land as the end of each message decides; what it says arrives as
// chat entries.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/fs.h"
#include "core/json.h"
#include "core/process.h"
#include "e2e/desk_process.h"
#include "fixtures/file_server.h"

namespace montra::test {
namespace {

class DeskLocalAgent : public DeskTest {
 protected:
  int llm_port = [] {
    const auto [fd, port] = listen_loopback();
    ::close(fd);
    return port;
  }();

  void SetUp() override {
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4", "d.mp4", "e.mp4"})
      ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=6", "-c:v", "libx264", "-preset",
              "ultrafast", "-pix_fmt", "yuv420p", (trip / name).string()});
    env = {{"MONTRA_LLM_SIMULATE", "1"}, {"MONTRA_LLM_PORT", std::to_string(llm_port)}};
    open({"--no-proxy"});
    ASSERT_EQ(post("/api/llm/download", R"({"id":"qwen3-vl-2b"})").status, 200);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < until) {
      // Ready, and taken into use by the desk (its shot descriptions point at it once it says so).
      const Json st = get("/api/llm");
      if (st["running"].is_object() && st["running"]["ready"] == true &&
          get_or_null(get_or_null(st, "task"), "log").dump().find("Done: the model is running") !=
              std::string::npos)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    FAIL() << "the simulated model did not start\n" << desk->output();
  }
  void TearDown() override {
    const Json st = try_read_json_file(home / ".local/share/montra/llm/llm.json").value_or(Json::object());
    if (st.contains("pid") && st["pid"].is_number_integer()) {
      const int pid = st["pid"].get<int>();
      if (pid > 0 && process_alive(pid)) ::kill(-pid, SIGTERM);
    }
  }
  HttpResponse post(const std::string& target, const std::string& body = "{}",
                    const std::string& lang = "en") {
    return http_request(port, "POST", target, {{"Content-Type", "application/json"}, {"X-Lang", lang}}, body);
  }
  Json get(const std::string& target) { return Json::parse(http_request(port, "GET", target).body); }
  // The model's answers for this test, first match wins.
  void rules(const Json& list) {
    const std::string key = text_of(get_or_null(
        try_read_json_file(home / ".local/share/montra/llm/llm.json").value_or(Json::object()), "api_key"));
    auto r =
        http_request(llm_port, "POST", "/admin/rules",
                     {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + key}}, list.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // The storyboard alone; `clips` keeps the document from reading as an empty project.
  void board(const std::string& cards, const std::string& clips = "{}") {
    auto r = http_request(port, "PUT", "/api/state", {{"Content-Type", "application/json"}},
                          R"({"settings":{},"clips":)" + clips + R"(,"notes":[],"board":)" + cards + "}");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Sends a message to the local engine and waits for its run to end; the new entries.
  Json say(const std::string& text, const std::string& lang = "en", const Json& extra = Json::object()) {
    Json body = {{"text", text}, {"engine", "local"}, {"lang", lang}};
    if (!conv.empty()) body["conv"] = conv;
    for (auto& [k, v] : extra.items()) body[k] = v;
    auto sent = post("/api/claude/send", body.dump(), lang);
    EXPECT_EQ(sent.status, 200) << sent.body;
    conv = Json::parse(sent.body).value("conv", "");
    const size_t from = seen;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    Json log;
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      try {
        log = get("/api/claude/log?conv=" + conv);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what() << "\n" << desk->output();
        return Json::array();
      }
    } while ((log["running"] == true || log["entries"].size() <= from) &&
             std::chrono::steady_clock::now() < until);
    seen = log["entries"].size();
    Json fresh = Json::array();
    for (size_t i = from; i < log["entries"].size(); ++i) fresh.push_back(log["entries"][i]);
    return fresh;
  }
  static std::string texts(const Json& entries, const std::string& kind) {
    std::string out;
    for (const auto& e : entries)
      if (e["k"] == kind) out += e.value("text", "") + "\n";
    return out;
  }
  // Calls one of the storyboard tools the way an outside assistant does.
  Json tool(const std::string& name, const Json& args) {
    const Json call{{"jsonrpc", "2.0"},
                    {"id", 1},
                    {"method", "tools/call"},
                    {"params", {{"name", name}, {"arguments", args}}}};
    return Json::parse(post("/mcp", call.dump()).body)["result"];
  }
  // The next message starts a conversation of its own.
  void new_conversation() {
    conv.clear();
    seen = 0;
  }
  std::string conv;
  size_t seen = 0;
};

// A brief as the page sends it: the Markdown for the assistant and its JSON form, which is what a run reads.
Json page_brief(const std::vector<std::string>& comments, const std::vector<std::string>& edits = {}) {
  std::string md = "# Brief\n";
  if (!comments.empty()) md += "\n## Comments for AI\n";
  for (const auto& c : comments) md += "- " + c + "\n";
  if (!edits.empty()) md += "\n## ✋ What I changed myself\n";
  for (const auto& e : edits) md += "- " + e + "\n";
  Json json{{"comments", comments}};
  if (!edits.empty()) json["my_edits"] = edits;
  return {{"md", md}, {"json", json}};
}

TEST_F(DeskLocalAgent, TheToolLoopReportsWhatTheModelDidAndStopsWhatItShouldNot) {
  // A model that claims an edit without calling a tool changes nothing, and the user is told.
  board(R"([{"uid":"c1","type":"clip","clip":"a.mp4"}])");
  rules(Json::parse(R"([{"tools":true,"content":"Done — I removed the dark shot."}])"));
  Json e = say("please tidy up the film a bit");
  EXPECT_NE(texts(e, "sys").find("Local model · qwen3-vl-2b"), std::string::npos) << e.dump(1);
  EXPECT_NE(texts(e, "claude").find("I removed the dark shot"), std::string::npos);
  EXPECT_NE(texts(e, "error").find("without calling any tool"), std::string::npos) << e.dump(1);
  EXPECT_EQ(e.back()["k"], "result");
  EXPECT_EQ(e.back()["ok"], true);
  EXPECT_EQ(get("/api/state")["board"].size(), 1u);
  // The history is kept for the next message.
  const Json history = read_json_file(trip / "_montra" / "chat" / (conv + ".local.json"));
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1]["content"], "Done — I removed the dark shot.");

  // The fifth search of one message is refused with the stop text.
  new_conversation();
  rules(Json::parse(
      R"([{"tools":true,"tool_calls":[{"name":"search_footage","arguments":{"query":"lake"}}]}])"));
  Json e1 = say("find me the lake");
  std::vector<std::string> results1;
  for (const auto& x : e1)
    if (x["k"] == "toolres") results1.push_back(x["text"]);
  ASSERT_GE(results1.size(), 5u) << e1.dump(1);
  EXPECT_EQ(results1[4],
            "Error: search_footage was called 4 times already — stop searching: use what you found, or "
            "auto_storyboard");
  // A model that never stops is cut off after its steps, and the message fails with the reason.
  EXPECT_EQ(e1.back()["k"], "result");
  EXPECT_EQ(e1.back()["ok"], false);
  EXPECT_NE(e1.back()["text"].get<std::string>().find("did not finish the task in 14 steps"),
            std::string::npos);
}

TEST_F(DeskLocalAgent, ShortcutsDoTheEditingThemselves) {
  // "This card shorter" with the page's context naming card 4 resizes card 4 by 0.7, offered over a busy
  // storyboard.
  board(R"([{"uid":"c1","type":"clip","clip":"a.mp4"},{"uid":"c2","type":"clip","clip":"b.mp4"},
            {"uid":"c3","type":"clip","clip":"c.mp4"},{"uid":"c4","type":"clip","clip":"d.mp4"}])");
  Json e = say("make this card shorter", "en", {{"context", "storyboard card #4 (d.mp4)"}});
  EXPECT_NE(texts(e, "claude").find("Prepared an edit: card #4 — 6.0 s → 4.2 s, the others are untouched."),
            std::string::npos)
      << e.dump(1);
  // A busy storyboard gets a proposal, not a change.
  Json now = get("/api/state");
  EXPECT_EQ(now["board"].size(), 4u);
  Json cut = get("/api/claude_cut");
  ASSERT_TRUE(cut["items"].is_array()) << cut.dump();
  ASSERT_EQ(cut["items"].size(), 4u);
  auto length = [](const Json& item) { return item.value("out", 0.0) - item.value("in", 0.0); };
  EXPECT_NEAR(length(cut["items"][3]), 4.2, 0.05) << cut.dump();
  EXPECT_FALSE(cut["items"][0].contains("out")) << "the other cards keep their whole clips: " << cut.dump();

  // A Russian request for white transitions of 2 s sets the film's default and clears the cards' own.
  new_conversation();
  board(R"([{"uid":"c1","type":"clip","clip":"a.mp4","tr":{"type":"dissolve","dur":0.5,"ease":"linear"}},
            {"uid":"c2","type":"clip","clip":"b.mp4"}])");
  rules(Json::parse(
      R"([{"schema":true,"json":{"action":"edit","all_days":false,"days":[],"seconds":null,"topic":[],
      "remove_cards":[],"piece_seconds":null,"transition":"white","transition_seconds":2}}])"));
  Json e1 = say("сделай переходы через белый по 2 секунды", "ru");
  EXPECT_NE(texts(e1, "claude").find("переходы — фейд через белый 2 с"), std::string::npos) << e1.dump(1);
  Json cut1 = get("/api/claude_cut");
  // The film's default now, and no card keeps a transition of its own.
  Json settings1 = get("/api/state")["settings"];
  EXPECT_EQ(get_or_null(get_or_null(settings1, "transition"), "type"), "white")
      << settings1.dump() << e1.dump(1);
  EXPECT_EQ(get_or_null(get_or_null(settings1, "transition"), "dur"), 2);
  bool own = false;
  for (const auto& item : array_or_empty(get_or_null(cut1, "items")))
    own = own || item.contains("transition");
  EXPECT_FALSE(own) << cut1.dump();

  // A Russian help question is answered from the Russian tutorial.
  new_conversation();
  rules(Json::parse(R"([{"match":"Как добавить","content":"Нажми «+ Звук» под сторибордом."}])"));
  Json e2 = say("Как добавить музыку в фильм?", "ru");
  const std::string said2 = texts(e2, "claude");
  EXPECT_NE(said2.find("Нажми «+ Звук»"), std::string::npos) << e2.dump(1);
  EXPECT_NE(said2.find("](help:ru/"), std::string::npos) << said2;

  // Several sections of one chapter answer the question: the chapter is still linked once.
  new_conversation();
  rules(Json::parse(R"([{"match":"How do I add","content":"Press “+ Sound” under the storyboard."}])"));
  const std::string said3 = texts(say("How do I add music?", "en"), "claude");
  const std::string link = "](help:05-sound.md)";
  const size_t first = said3.find(link);
  EXPECT_NE(first, std::string::npos) << said3;
  EXPECT_EQ(said3.find(link, first + 1), std::string::npos) << said3;

  // "ok" after a build request builds; an empty storyboard is filled at once.
  new_conversation();
  board("[]");
  rules(Json::parse(R"([
      {"schema":true,"match":"Topic:","json":{"remove_cards":[],"why":""}},
      {"schema":true,"match":"everything\nok","json":{"action":"build","all_days":true,"days":[],"seconds":20,
        "topic":[],"remove_cards":[],"piece_seconds":null,"transition":"none","transition_seconds":null}},
      {"schema":true,"json":{"action":"other","all_days":false,"days":[],"seconds":null,"topic":[],
        "remove_cards":[],"piece_seconds":null,"transition":"none","transition_seconds":null}},
      {"content":"Shall I build a film of about twenty seconds?"}])"));
  Json first3 = say("could you build a short film from everything");
  EXPECT_NE(texts(first3, "claude").find("Shall I build"), std::string::npos) << first3.dump(1);
  EXPECT_EQ(get("/api/state")["board"].size(), 0u);
  Json e3 = say("ok");
  EXPECT_NE(texts(e3, "claude").find("Built a rough cut: "), std::string::npos) << e3.dump(1);
  bool built = false;
  for (const auto& x : e3) built = built || (x["k"] == "result" && x["ok"] == true);
  EXPECT_TRUE(built) << e3.dump(1);
  EXPECT_NE(e3.back()["k"], "artifacts") << "the empty storyboard was filled, nothing was offered";
  EXPECT_NE(texts(e3, "sys").find("the storyboard was empty, so it loaded right away"), std::string::npos);
  EXPECT_GT(get("/api/state")["board"].size(), 0u);
}

TEST_F(DeskLocalAgent, CommentsFillGapsFromTheFootageAndNeverRemoveAChapter) {
  // What the footage shows, as an assistant described it.
  const Json saved = tool("set_descriptions", Json::parse(R"({"by":"claude","items":[
      {"clip":"d.mp4","desc":"A golden beach at sunset with waves rolling in.","tags":["beach","sunset"]},
      {"clip":"b.mp4","desc":"A forest trail in the morning.","tags":["forest"]}]})"));
  ASSERT_FALSE(saved.value("isError", false)) << saved.dump();
  board(R"([{"uid":"h1","type":"chapter","title":"Day 1"},{"uid":"c1","type":"clip","clip":"a.mp4"},
            {"uid":"g1","type":"gap","note":"sunset over the beach","dur":3},
            {"uid":"c2","type":"clip","clip":"c.mp4"}])");
  const Json brief = page_brief({"#1: remove this", "#3: sunset over the beach"});
  Json e = say("do the comments", "en", {{"brief", brief}});
  const std::string said = texts(e, "claude");
  EXPECT_NE(
      said.find("Filled AI fragments from your footage: #3 «sunset over the beach» → d.mp4 (A golden beach "
                "at sunset with waves rolling in.…)."),
      std::string::npos)
      << e.dump(1);
  EXPECT_EQ(said.find("Removed per the comments"), std::string::npos)
      << "a chapter is never removed: " << said;
  // Offered over the busy storyboard: the chapter stays, the gap became a 3 s piece of the beach clip.
  const Json cut = get("/api/claude_cut");
  ASSERT_EQ(cut["items"].size(), 4u) << cut.dump();
  EXPECT_EQ(cut["items"][0]["type"], "chapter");
  EXPECT_EQ(cut["items"][2]["file"], "d.mp4") << cut.dump();
  EXPECT_NEAR(cut["items"][2].value("out", 0.0) - cut["items"][2].value("in", 0.0), 3.0, 0.05) << cut.dump();
  EXPECT_EQ(get("/api/state")["board"].size(), 4u);

  // A gap nothing in the footage matches is left for an outside assistant, and said so.
  new_conversation();
  board(
      R"([{"uid":"c1","type":"clip","clip":"a.mp4"},{"uid":"g1","type":"gap","note":"an animated map of the route"}])");
  const Json brief2 = page_brief({"#2: an animated map of the route"});
  Json e2 = say("do the comments", "en", {{"brief", brief2}});
  EXPECT_NE(texts(e2, "claude")
                .find("Nothing in the footage for «an animated map of the route» — Claude or ChatGPT"),
            std::string::npos)
      << e2.dump(1);

  // What no edit can do becomes a render task on its card, once however often the comment comes.
  new_conversation();
  board(R"([{"uid":"c1","type":"clip","clip":"a.mp4","note":"add a drone flyover effect"}])");
  const Json brief3 = page_brief({"#1: add a drone flyover effect"});
  Json e5 = say("do the comments", "en", {{"brief", brief3}});
  EXPECT_NE(texts(e5, "claude").find("moved to render tasks: #1 «add a drone flyover effect»"), std::string::npos)
      << e5.dump(1);
  const std::string with_task = "add a drone flyover effect\n[render] add a drone flyover effect";
  EXPECT_EQ(get("/api/claude_cut")["items"][0]["note"], with_task);
  // Accepted; the page sends the same comment with the next message.
  board(Json::array({{{"uid", "c1"}, {"type", "clip"}, {"clip", "a.mp4"}, {"note", with_task}}}).dump());
  Json e6 = say("do the comments", "en", {{"brief", brief3}});
  EXPECT_NE(texts(e6, "claude").find("moved to render tasks: #1"), std::string::npos) << e6.dump(1);
  EXPECT_EQ(texts(e6, "tool").find("+[render]"), std::string::npos) << e6.dump(1);
  EXPECT_EQ(get("/api/state")["board"][0]["note"], with_task);

  // The page's list of the user's own edits comes with every message: on its own it changes nothing, and
  // a message that asks for something is still carried out.
  new_conversation();
  board(R"([{"uid":"c1","type":"clip","clip":"a.mp4"},{"uid":"c2","type":"clip","clip":"b.mp4"}])");
  const Json edits = page_brief({}, {"moved card 2"});
  Json e3 = say("ok", "en", {{"brief", edits}});
  EXPECT_NE(texts(e3, "claude").find("nothing to change"), std::string::npos) << e3.dump(1);
  Json e4 = say("make this card shorter", "en", {{"brief", edits}, {"context", "storyboard card #2 (b.mp4)"}});
  EXPECT_NE(texts(e4, "sys").find("Your manual edits are already in the storyboard"), std::string::npos);
  EXPECT_NE(texts(e4, "claude").find("Prepared an edit: card #2 — 6.0 s → 4.2 s"), std::string::npos) << e4.dump(1);
}

TEST_F(DeskLocalAgent, TheReviewOfARoughCutRemovesAFewCardsButNeverMuchOfTheFilm) {
  const Json build = Json::parse(R"({"action":"build","all_days":true,"days":[],"seconds":30,"topic":[],
      "remove_cards":[],"piece_seconds":null,"transition":"none","transition_seconds":null})");
  struct Case {
    const char* review;
    bool changes;
  };
  // Every card is far more than the 40 % a review may take away.
  for (const Case& c : {Case{R"({"remove_cards":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20],
                                 "why":"all of these look alike"})",
                             false},
                        Case{R"({"remove_cards":[2],"why":"a near copy of the first"})", true}}) {
    SCOPED_TRACE(c.review);
    new_conversation();
    board("[]", R"({"e.mp4":{"note":"the last one"}})");
    rules(Json::array({{{"schema", true}, {"match", "Topic:"}, {"json", Json::parse(c.review)}},
                       {{"schema", true}, {"json", build}}}));
    Json e = say("build a film from everything");
    const std::string said = texts(e, "claude");
    ASSERT_NE(said.find("Built a rough cut: "), std::string::npos) << e.dump(1);
    // The builder's count before the review, and the storyboard after it: the empty storyboard is filled
    // at once, with the review's removals in the same change.
    size_t built = 0;
    for (const auto& x : e)
      if (x["k"] == "toolres" && x.value("text", "").find(" pieces, ") != std::string::npos)
        built = std::stoul(x["text"].get<std::string>());
    ASSERT_GE(built, 3u) << e.dump(1);
    EXPECT_EQ(get("/api/state")["board"].size(), built - (c.changes ? 1 : 0)) << said;
    if (c.changes) {
      EXPECT_NE(said.find("Checked the result: removed 1 cards (a near copy of the first)."),
                std::string::npos)
          << said;
    } else {
      EXPECT_EQ(said.find("Checked the result"), std::string::npos) << said;
    }
  }

  // A topic is found through the shot descriptions: clips the model has not looked at are described first.
  new_conversation();
  board("[]", R"({"e.mp4":{"note":"the last one"}})");
  Json topical = build;
  topical["topic"] = {"beach"};
  rules(Json::array(
      {{{"schema", true}, {"match", "Topic:"}, {"json", {{"remove_cards", Json::array()}, {"why", ""}}}},
       {{"schema", true}, {"json", topical}}}));
  Json e = say("build a film about the beach");
  const std::string sys = texts(e, "sys");
  EXPECT_NE(sys.find("Looking at frames: describing 5 clips, 3 frames each, to find “beach” (≈1 min)…"),
            std::string::npos)
      << e.dump(1);
  EXPECT_NE(sys.find("Frames described: 5"), std::string::npos) << sys;
  EXPECT_TRUE(get("/api/analysis")["a.mp4"].contains("desc")) << get("/api/analysis").dump();
}

TEST_F(DeskLocalAgent, AStopInTheMiddleOfTheToolLoopLeavesTheProjectAsItWas) {
  board(R"([{"uid":"c1","type":"clip","clip":"a.mp4"},{"uid":"c2","type":"clip","clip":"b.mp4"},
            {"uid":"c3","type":"clip","clip":"c.mp4"}])");
  // A model that keeps removing the first card, slowly.
  rules(Json::parse(
      R"([{"tools":true,"delay":1,"tool_calls":[{"name":"storyboard_remove","arguments":{"cards":[1]}}]}])"));
  auto sent =
      post("/api/claude/send", Json{{"text", "tidy the film"}, {"engine", "local"}, {"lang", "en"}}.dump());
  ASSERT_EQ(sent.status, 200) << sent.body;
  conv = Json::parse(sent.body).value("conv", "");
  auto log = [&] { return get("/api/claude/log?conv=" + conv); };
  auto has = [](const Json& l, const std::string& kind) {
    for (const auto& x : l["entries"])
      if (x["k"] == kind) return true;
    return false;
  };
  // The first removal has been made in the message's draft.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!has(log(), "toolres") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(has(log(), "toolres")) << log().dump(1);
  ASSERT_EQ(post("/api/claude/stop").status, 200);
  Json l = log();
  const auto until2 = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (l["running"] == true && std::chrono::steady_clock::now() < until2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    l = log();
  }
  ASSERT_NE(l["running"], true);
  EXPECT_TRUE(has(l, "stopped")) << l.dump(1);
  // Nothing of the draft reached the project: no card gone, no layout offered.
  EXPECT_EQ(get("/api/state")["board"].size(), 3u);
  EXPECT_FALSE(fs::exists(trip / "_montra" / "claude_cut.json"));
}

}  // namespace
}  // namespace montra::test

// The project tools through tool_call: notes and what they are tied to, wishes, the film's look,
// shot descriptions, audio tracks (file search, containment, lengths) and the window commands with
// their preconditions.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "core/fs.h"
#include "core/regex.h"
#include "fixtures/tool_text.h"
#include "project/cards.h"
#include "project/components.h"
#include "project/context.h"
#include "project/project_fixture.h"
#include "project/tools/tool_table.h"

namespace montra::test {
namespace {

namespace fs = std::filesystem;

// A page that last polled `since_poll` seconds ago; the queue counts it open for 6 seconds.
class FakeWindow : public WindowView {
 public:
  // The limit is strict: a poll 5.9 s ago still counts as open, 6 s does not.
  bool window_open() const override { return since_poll < 6; }
  // Commands are kept and not delivered, so a test can compare exactly what a tool queued.
  void command(const std::string& cmd, const Json& args) override { cmds.push_back({cmd, args}); }
  double since_poll = 1;
  std::vector<std::pair<std::string, Json>> cmds;
};

// Stands for the built-in assistant: `running` is what makes it busy. The renders listed here are
// the ones show_in_montra may name.
class FakeStudio : public StudioView {
 public:
  bool run() const override { return running; }
  Json list_renders() const override { return renders; }
  std::optional<fs::path> render_path(std::string_view) const override { return std::nullopt; }
  Json render_progress() const override { return Json::object(); }
  bool running = false;
  Json renders = Json::array({{{"path", "v002_preview.mp4"}}});
};

// Both questions are answered from one flag, so in these tests the renderer is either fully idle
// or busy with a job.
class FakeRenderer : public RendererView {
 public:
  bool busy() const override { return rendering; }
  bool has_job() const override { return rendering; }
  Json status() const override { return Json::object(); }
  bool rendering = false;
};

class FakeIndex : public IndexView {
 public:
  Json short_of(const Item&) const override { return Json::object(); }
  Json counts() const override { return Json::object(); }
  // Records the arguments as they arrive, so the tests see what the tool passes on after its own
  // filtering of tags and author.
  void set_desc(const Item& item, const std::string& desc, const Json& tags, const std::string& by) override {
    stored.push_back(Json{{"clip", item.id}, {"desc", desc}, {"tags", tags}, {"by", by}});
  }
  Json stored = Json::array();
};

// A 120-second film: a chapter, the short clip whole (30 s), then 90 s of the long one.
class ProjectTools : public ::testing::Test {
 protected:
  Project p{{video("short.mp4", 30), video("long.mp4", 300)}};
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  std::shared_ptr<FakeStudio> studio = std::make_shared<FakeStudio>();
  std::shared_ptr<FakeRenderer> renderer = std::make_shared<FakeRenderer>();
  // Left null on purpose: a project without analysis is the starting state, and a test that needs
  // the index sets it.
  std::shared_ptr<FakeIndex> index;
  // Lengths come from here and not from the files, so the audio files can hold any few bytes. A
  // file named broken.mp3 plays the part of one that cannot be read, and other files last 200 s.
  Ctx::Prober probe = [](const fs::path& file) -> std::optional<double> {
    if (file.filename() == "broken.mp3") return std::nullopt;
    return 200;
  };
  // The members are read when the factory runs, not when it is made, so a test can swap the
  // window, the index or the probe between two calls.
  CtxFactory f = [this] {
    auto c = p.ctx();
    c->ui = window;
    c->studio = studio;
    c->builtin = renderer;
    c->index = index;
    c->probe = probe;
    return c;
  };

  // The fragment from 10 to 100 is the 90 s part of the film. The chapter takes no time, so the
  // third card starts at 30 s and the film ends at 120 s, which the audio tests count on.
  void SetUp() override {
    p.save(Json::parse(R"({
      "clips": {"long.mp4": {"status": null, "note": "", "tags": [], "audio": "", "place": "",
                             "segs": [{"id": "f1", "in": 10, "out": 100, "label": "", "mode": "loose", "audio": "", "src": "ui"}]}},
      "board": [
        {"uid": "c1", "type": "chapter", "title": "Day 1"},
        {"uid": "k1", "type": "clip", "clip": "short.mp4", "seg": null},
        {"uid": "k2", "type": "clip", "clip": "long.mp4", "seg": "f1"}
      ]
    })"));
  }

  fs::path work() { return p.store().work(); }
  Json doc() { return *p.store().read(); }
  std::string state_bytes() { return read_file(p.store().path()).value_or(""); }
  ToolResult call(const std::string& name, const Json& args) { return tool_call(f, name, args); }
  void expect_refused(const std::string& name, const Json& args, const std::string& message) {
    test::expect_refused(p, f, name, args, message);
  }
};

TEST_F(ProjectTools, NoteTakesTheFirstTargetGiven) {
  struct Case {
    Json args;
    // Compared as a whole object, so a field left over from a target that was passed over would
    // show.
    Json expected;  // the note less id and creation time
  };
  // A card goes before a render and a render before a clip. An empty card counts as not given,
  // which lets the render win in the second case. Without `at` the card's offset is 0. The clip is
  // found regardless of case and stored under its real id.
  const std::vector<Case> cases = {
      {{{"card", 3}, {"clip", "short.mp4"}}, Json::parse(R"({"kind": "board", "uid": "k2", "inCard": 0})")},
      {{{"card", ""}, {"render", "v001_preview.mp4"}, {"clip", "short.mp4"}, {"at", 3}},
       Json::parse(R"({"kind": "render", "path": "v001_preview.mp4", "t": 3})")},
      {{{"clip", "SHORT.MP4"}, {"at", 4.5}},
       Json::parse(R"({"kind": "clip", "clip": "short.mp4", "t": 4.5})")},
  };
  // Creation times are whole seconds in UTC, marked by the closing Z.
  static const Regex iso(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)");
  for (const Case& c : cases) {
    Json args = c.args;
    args["text"] = "too long";
    ToolResult r = call("add_note", args);
    ASSERT_FALSE(r.is_error) << result_text(r);
    Json note = doc()["notes"].back();
    EXPECT_EQ(result_text(r), "OK: note " + note["id"].get<std::string>());
    EXPECT_TRUE(iso.found_in(note["at"].get<std::string>())) << note["at"];
    EXPECT_EQ(note["by"], "assistant");
    EXPECT_EQ(note["text"], "too long");
    // The id and the creation time differ from run to run, and the text and author were checked
    // above. What remains is the target alone.
    for (const char* drop : {"id", "text", "at", "by"}) note.erase(drop);
    EXPECT_EQ(note, c.expected) << args.dump();
  }
  EXPECT_EQ(p.store().rev_info().what, "note");
  expect_refused("add_note", {{"text", "x"}}, "give card, clip or render");
  expect_refused("add_note", {{"text", "x"}, {"card", 9}}, "no card 9 (the storyboard has 3)");
  // A valid card does not make up for the missing text.
  expect_refused("add_note", {{"card", 1}}, "text is required");

  std::string id = doc()["notes"][0]["id"];
  EXPECT_EQ(result_text(call("delete_note", {{"id", id}})), "OK");
  // The three cases left one note apiece and the refused calls none, so two remain after one is
  // deleted.
  EXPECT_EQ(doc()["notes"].size(), 2u);
  EXPECT_EQ(p.store().rev_info().what, "note deleted");
  expect_refused("delete_note", {{"id", id}}, "no such note");
}

TEST_F(ProjectTools, WishesAreStoredAsGivenAndAlwaysWritten) {
  // An unknown key, "colour", is left out. An empty style is stored as such, not treated as
  // missing, and the minutes stay the text "3,5" without being turned into a number.
  call("set_wishes", {{"title", "Alps"}, {"target_minutes", "3,5"}, {"style", ""}, {"colour", "red"}});
  Json s = doc()["settings"];
  EXPECT_EQ(s, Json::parse(R"({"title": "Alps", "style": "", "targetMin": "3,5"})"));
  long rev = p.store().rev();
  EXPECT_EQ(result_text(call("set_wishes", Json::object())), "OK");
  // A call with nothing to change is still written and raises the revision by one.
  EXPECT_EQ(p.store().rev(), rev + 1);
  EXPECT_EQ(p.store().rev_info().what, "film wishes");
}

TEST_F(ProjectTools, LookTransitionPrecedence) {
  struct Case {
    Json args;
    Json stored;
  };
  // The mode is looked at first. "auto" stores null and "claude" stores a marker, and both pass
  // over the transition sent with them: even the unknown type "fade" is not refused in the second
  // case. With "set", or with no mode, the transition itself is read and completed.
  const std::vector<Case> cases = {
      {{{"transition_mode", "auto"}, {"transition", {{"type", "dissolve"}}}}, nullptr},
      {{{"transition_mode", "claude"}, {"transition", {{"type", "fade"}}}},
       Json::parse(R"({"type": "claude", "dur": 0, "ease": "linear"})")},
      {{{"transition", {{"type", "dissolve"}}}},
       Json::parse(R"({"type": "dissolve", "dur": 0.8, "ease": "inOutCubic"})")},
      {{{"transition_mode", "set"}, {"transition", {{"type", "zoom"}, {"dur", 0.5}, {"ease", "inQuad"}}}},
       Json::parse(R"({"type": "zoom", "dur": 0.5, "ease": "inQuad"})")},
  };
  for (const Case& c : cases) {
    SetUp();
    ASSERT_FALSE(call("set_look", c.args).is_error) << c.args.dump();
    Json s = doc()["settings"];
    // "auto" is stored as a null value. Asking for the key first tells that apart from a key that
    // was not written at all.
    ASSERT_TRUE(s.contains("transition")) << c.args.dump();
    EXPECT_EQ(s["transition"], c.stored) << c.args.dump();
    EXPECT_FALSE(s.contains("grade"));
  }
  EXPECT_EQ(p.store().rev_info().what, "transitions / color");
  // "set" promises a transition, so it is refused without one. The word "default", which
  // storyboard_update accepts for a card, is refused for the film because there is nothing above
  // it to fall back to.
  expect_refused("set_look", {{"transition_mode", "set"}}, "transition: give type/dur/ease");
  expect_refused("set_look", {{"transition", "default"}}, "transition: give type/dur/ease");
  expect_refused(
      "set_look", {{"transition", {{"type", "fade"}}}},
      "transition: type one of ['cut', 'dissolve', 'black', 'white', 'wipe', 'slide', 'zoom'], dur (s), "
      "ease (linear | in/out/inOut + Sine/Quad/Cubic/Expo/Back)");
}

TEST_F(ProjectTools, LookGradeRules) {
  struct Case {
    Json before;  // settings.grade before, null for none
    Json args;
    Json grade;
  };
  // What a film without a grade gets as soon as one grade setting is given; the expected values
  // below are this plus a patch.
  const Json fresh = Json::parse(
      R"({"on": false, "preset": "natural", "strength": 1, "adj": {}, "match": 0.6, "hdr": true, "note": ""})");
  // Works on a copy, so one case cannot change the defaults used by the next.
  auto with = [&](Json patch) {
    Json g = fresh;
    g.update(patch);
    return g;
  };
  // Strength is held between 0 and 1. "off" is not stored as a mode: it leaves `on` false with the
  // mode "set", and an explicit grade_on beats it. "ai" switches grading on, and so does choosing
  // a preset with no mode. A grade that already exists keeps its strength of 0.4 and is not filled
  // up with the defaults.
  const std::vector<Case> cases = {
      {nullptr, {{"grade_strength", 2}}, fresh},
      {nullptr, {{"grade_strength", -1}}, with({{"strength", 0}})},
      {nullptr,
       {{"grade_preset", "warm"}, {"grade_mode", "off"}},
       with({{"preset", "warm"}, {"mode", "set"}})},
      {nullptr, {{"grade_on", true}, {"grade_mode", "off"}}, with({{"on", true}, {"mode", "set"}})},
      {nullptr, {{"grade_mode", "ai"}}, with({{"on", true}, {"mode", "ai"}})},
      {Json{{"on", false}, {"preset", "bw"}, {"strength", 0.4}},
       {{"grade_preset", "cine"}},
       Json::parse(R"({"on": true, "preset": "cine", "strength": 0.4, "mode": "set"})")},
  };
  for (const Case& c : cases) {
    Json state = doc();
    if (!c.before.is_null()) state["settings"]["grade"] = c.before;
    p.save(state);
    ASSERT_FALSE(call("set_look", c.args).is_error) << c.args.dump();
    Json s = doc()["settings"];
    EXPECT_EQ(s["grade"], c.grade) << c.args.dump();
    EXPECT_FALSE(s.contains("transition")) << c.args.dump();
    // Saving the copy taken before the call, less its grade, undoes the call and the case's own
    // setup, so the next case starts with no grade.
    state["settings"].erase("grade");
    p.save(state);
  }
}

TEST_F(ProjectTools, DescriptionsGoToTheAnalysis) {
  // Refused even with an empty list: the analysis is looked for before the items matter.
  expect_refused("set_descriptions", {{"by", "claude"}, {"items", Json::array()}},
                 "footage analysis is not available");
  index = std::make_shared<FakeIndex>();
  std::string before = state_bytes();
  // One good item with a tag that is not text, one blank description, and six unknown clips, one
  // more than the answer will list.
  Json items = Json::parse(R"([
    {"clip": "short.mp4", "desc": "A lake at dawn", "tags": ["lake", 3]},
    {"clip": "long.mp4", "desc": "   "},
    {"clip": "a.mp4", "desc": "x"}, {"clip": "b.mp4", "desc": "x"}, {"clip": "c.mp4", "desc": "x"},
    {"clip": "d.mp4", "desc": "x"}, {"clip": "e.mp4", "desc": "x"}, {"clip": "f.mp4", "desc": "x"}
  ])");
  ToolResult r = call("set_descriptions", {{"by", "gemini"}, {"items", items}});
  // The blank description is neither saved nor reported. Unknown clips do not fail the call, and
  // the list stops after five names, so f.mp4 is missing from it.
  EXPECT_EQ(result_text(r), "OK: 1 descriptions saved; unknown clips: a.mp4, b.mp4, c.mp4, d.mp4, e.mp4");
  // The numeric tag 3 is gone, and the author "gemini" has been stored as "claude", whereas
  // "chatgpt" is kept as given further down.
  EXPECT_EQ(
      index->stored,
      Json::parse(R"([{"clip": "short.mp4", "desc": "A lake at dawn", "tags": ["lake"], "by": "claude"}])"));
  // Descriptions belong to the analysis, so the project's own state must not change.
  EXPECT_EQ(state_bytes(), before);

  call("set_descriptions",
       {{"by", "chatgpt"}, {"items", Json::parse(R"([{"clip": "long.mp4", "desc": "Ridge"}])")}});
  EXPECT_EQ(index->stored[1]["by"], "chatgpt");
  EXPECT_EQ(index->stored[1]["tags"], Json::array());
}

class AudioTracks : public ProjectTools {
 protected:
  void SetUp() override {
    ProjectTools::SetUp();
    write_text(work() / "audio" / "song.mp3", "id3");
    write_text(work() / "audio" / "broken.mp3", "??");
    write_text(work() / "audio" / "notes.txt", "lyrics");
    write_text(p.root() / "music" / "river.wav", "RIFF");
    write_text(outside.path() / "stolen.mp3", "id3");
    // The link itself lies in the audio folder but its target does not, so checking the written
    // path alone would let it through.
    fs::create_symlink(outside.path() / "stolen.mp3", work() / "audio" / "link.mp3");
  }
  TempDir outside;
};

TEST_F(AudioTracks, LengthFollowsTheFilmAndTheFile) {
  struct Case {
    Json args;
    bool empty_board;
    double start, len, in;
  };
  // With no length given, a track runs to the end of the film or of the file, whichever is sooner:
  // from 50 it gets 120 − 50 = 70, and from 195 into the file only 200 − 195 = 5 are left. With an
  // empty board, or a start past the film's end, the file alone decides. A file_start beyond the
  // file still leaves 1 s, and a negative start becomes 0.
  const std::vector<Case> cases = {
      {{{"start", 50}}, false, 50, 70, 0},       {Json::object(), true, 0, 200, 0},
      {{{"start", 150}}, false, 150, 200, 0},    {{{"seconds", 12}, {"file_start", 5}}, false, 0, 12, 5},
      {{{"file_start", 195}}, false, 0, 5, 195}, {{{"file_start", 250}, {"start", -3}}, false, 0, 1, 250},
  };
  for (const Case& c : cases) {
    // An empty board needs an empty document. Otherwise the base SetUp is called, not this class's
    // own, because creating the link a second time would throw.
    if (c.empty_board)
      p.save(Json::object());
    else
      ProjectTools::SetUp();
    Json args = c.args;
    args["file"] = "audio/song.mp3";
    ToolResult r = call("add_audio_track", args);
    ASSERT_FALSE(r.is_error) << result_text(r);
    Json t = doc()["audio"].back();
    EXPECT_EQ(t["start"], c.start) << args.dump();
    EXPECT_EQ(t["len"], c.len) << args.dump();
    EXPECT_EQ(t["in"], c.in) << args.dump();
    EXPECT_EQ(t["dur"], 200);
    // A track is tied to a card only when the call names one.
    EXPECT_FALSE(t.contains("anchor"));
  }
  EXPECT_EQ(p.store().rev_info().what, "audio track");
}

TEST_F(AudioTracks, StartsAtACardAndKeepsItsDefaults) {
  // Card 3 begins after the 30 s clip, so the track starts at 30 and gets the 90 s left of the
  // film, although the file lasts 200.
  ToolResult r = call("add_audio_track", {{"file", "audio/song.mp3"}, {"card", "#3"}, {"volume", 0.8}});
  Json t = doc()["audio"].back();
  EXPECT_EQ(result_text(r),
            "OK: track " + t["id"].get<std::string>() + " “song” from 30.0 s, 90.0 s, volume 80%");
  t.erase("id");
  // The anchor holds the card's uid and not its number, so it still names the same card after the
  // board is reordered.
  EXPECT_EQ(t, Json::parse(
                   R"({"path": "audio/song.mp3", "name": "song", "dur": 200, "in": 0, "len": 90, "start": 30,
                               "vol": 0.8, "fadeIn": 1.5, "fadeOut": 3, "duck": true, "loop": false, "env": [],
                               "anchor": {"uid": "k2", "off": 0}})"));
  call("add_audio_track",
       {{"file", "audio/song.mp3"}, {"volume", 7}, {"duck", false}, {"loop", true}, {"title", "Theme"}});
  t = doc()["audio"].back();
  // The volume is cut to its upper limit, 7 becoming 1.5.
  EXPECT_EQ(t["vol"], 1.5);
  EXPECT_EQ(t["duck"], false);
  EXPECT_EQ(t["loop"], true);
  EXPECT_EQ(t["name"], "Theme");
}

TEST_F(AudioTracks, FindsFilesInsideTheProjectOnly) {
  // Resolved the same way as the expected path, because the temporary folder may itself be reached
  // through a link.
  const std::string footage_file = fs::canonical(p.root() / "music" / "river.wav").string();
  // A file in the service folder is stored relative to it, however it was named. A file from the
  // footage folder is stored by its full path.
  const std::vector<std::pair<std::string, std::string>> found = {
      {"audio/song.mp3", "audio/song.mp3"},
      {"_montra/audio/song.mp3", "audio/song.mp3"},
      {(work() / "audio" / "song.mp3").string(), "audio/song.mp3"},
      {"music/river.wav", footage_file},
  };
  for (const auto& [file, stored] : found) {
    ToolResult r = call("add_audio_track", {{"file", file}});
    ASSERT_FALSE(r.is_error) << file << ": " << result_text(r);
    EXPECT_EQ(doc()["audio"].back()["path"], stored) << file;
  }
  const std::string not_inside =
      "file not found inside the project — download it to _montra/audio/ and pass the path audio/name.mp3";
  // This file really exists, so the refusal is about where it lies and not about a missing file.
  // HOME must be set for the test to run.
  write_text(fs::path(std::getenv("HOME")) / "song.mp3", "id3");
  // The path with dots climbs from audio through _montra, the project and its temporary folder,
  // and reaches the outside file if both temporary folders share a parent. A folder is refused
  // like a missing file. The type is judged by extension before the probe is asked, so notes.txt
  // gets its own message.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {(fs::path(std::getenv("HOME")) / "song.mp3").string(), not_inside},
      {(outside.path() / "stolen.mp3").string(), not_inside},
      {"audio/link.mp3", not_inside},
      {"audio/../../../../" + outside.path().filename().string() + "/stolen.mp3", not_inside},
      {"audio/missing.mp3", not_inside},
      {"audio", not_inside},
      {"audio/notes.txt", "not an audio file"},
      {"audio/broken.mp3", "ffmpeg cannot read audio from this file"},
  };
  for (const auto& [file, message] : refused) expect_refused("add_audio_track", {{"file", file}}, message);

  // Having no probe at all ends in the same message as a file the probe cannot read.
  probe = nullptr;
  expect_refused("add_audio_track", {{"file", "audio/song.mp3"}}, "ffmpeg cannot read audio from this file");
}

TEST_F(AudioTracks, ProbesOutsideTheStoreLock) {
  // Starts as false, so the test also fails if the probe is never called.
  bool lock_was_free = false;
  std::future<long> other;  // outlives the call: while the lock is held it can only end after the tool
  probe = [&](const fs::path&) -> std::optional<double> {
    // Another thread gets through the store (which takes its lock) only when this call does not hold
    // it. The wait only runs out when the fault is there.
    other = std::async(std::launch::async, [&] { return p.store().rev(); });
    lock_was_free = other.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    return 10;
  };
  ASSERT_FALSE(call("add_audio_track", {{"file", "audio/song.mp3"}}).is_error);
  EXPECT_TRUE(lock_was_free);
}

TEST_F(AudioTracks, RemoveById) {
  call("add_audio_track", {{"file", "audio/song.mp3"}});
  std::string id = doc()["audio"][0]["id"];
  expect_refused("remove_audio_track", {{"id", "nope"}}, "no such track");
  EXPECT_EQ(result_text(call("remove_audio_track", {{"id", id}})), "OK");
  // The last removal leaves an empty list in place.
  EXPECT_EQ(doc()["audio"], Json::array());
}

TEST_F(ProjectTools, WindowCommandsNeedTheWindowAndAnIdleWorker) {
  const std::string closed = "the Montra window is not open — open the project in Montra";
  const std::string rendering = "a render is already running (render_status)";
  const std::string assistant_busy = "the built-in assistant is busy — wait for its answer (render_status)";
  struct Case {
    std::string tool;
    Json args;
    double since_poll;
    bool renderer_busy, studio_busy;
    // The message without its "Error: " prefix.
    std::string error;  // "" = queued
  };
  const Json preview{{"kind", "preview"}};
  // The engine decides who does the work: this request goes to the assistant, so a busy renderer
  // does not block it.
  const Json by_assistant{{"kind", "final"}, {"engine", "assistant"}, {"comment", "add a map"}};
  // A closed window refuses these tools first. Showing something works even when both workers are
  // busy, building needs the assistant free, and a render needs just the worker it will use: a
  // preview waits for the renderer and ignores the assistant, and an assistant's render does the
  // opposite.
  const std::vector<Case> cases = {
      {"show_in_montra", {{"card", 3}, {"at", 1.5}}, 7, false, false, closed},
      {"build_film", Json::object(), 7, false, false, closed},
      {"render", preview, 7, false, false, closed},
      {"show_in_montra", {{"clip", "short.mp4"}}, 5.9, true, true, ""},
      {"build_film", {{"instructions", "shorter"}}, 1, true, false, ""},
      {"build_film", Json::object(), 1, false, true, assistant_busy},
      {"render", preview, 1, true, false, rendering},
      {"render", preview, 1, false, true, ""},
      {"render", by_assistant, 1, true, false, ""},
      {"render", by_assistant, 1, false, true, assistant_busy},
      // What is to be shown must exist, named as the other tools name it.
      {"show_in_montra", {{"card", "#3"}}, 1, false, false, ""},
      {"show_in_montra", {{"card", "2"}, {"at", 0.5}}, 1, false, false, ""},
      {"show_in_montra", {{"card", 9}}, 1, false, false, "no card 9 (the storyboard has 3)"},
      {"show_in_montra", {{"card", "k9"}}, 1, false, false, "no card k9 (the storyboard has 3)"},
      {"show_in_montra", {{"clip", "nope.mp4"}}, 1, false, false, "no clip “nope.mp4”"},
      {"show_in_montra", {{"render", "v002_preview.mp4"}, {"at", 3}}, 1, false, false, ""},
      {"show_in_montra", {{"render", "v009.mp4"}}, 1, false, false, "no render “v009.mp4” (render_status lists them)"},
  };
  for (const Case& c : cases) {
    // The fakes are shared by the whole loop, so the commands of the previous case must go before
    // they are counted again.
    window->cmds.clear();
    window->since_poll = c.since_poll;
    renderer->rendering = c.renderer_busy;
    studio->running = c.studio_busy;
    ToolResult r = call(c.tool, c.args);
    std::string label = c.tool + " " + c.args.dump();
    if (c.error.empty()) {
      EXPECT_FALSE(r.is_error) << label << ": " << result_text(r);
      ASSERT_EQ(window->cmds.size(), 1u) << label;
      EXPECT_EQ(window->cmds[0].first, c.tool);
      // The window gets the arguments exactly as sent: "#3" is checked against the board but not
      // rewritten.
      EXPECT_EQ(window->cmds[0].second, c.args);
    } else {
      EXPECT_EQ(result_text(r), "Error: " + c.error) << label;
      // A refused call must leave nothing queued that the page could pick up later.
      EXPECT_TRUE(window->cmds.empty()) << label;
    }
  }
  window->since_poll = 0;
  renderer->rendering = studio->running = false;
  EXPECT_EQ(result_text(call("render", preview)), "OK: render requested — follow render_status");
  // With nothing named there is nothing to check, and the call still goes through to the window.
  EXPECT_EQ(result_text(call("show_in_montra", Json::object())), "OK: shown in the Montra window");
  // A context with no window at all answers like one whose page has stopped polling.
  window = nullptr;
  EXPECT_EQ(result_text(call("show_in_montra", Json::object())), "Error: " + closed);
}

}  // namespace
}  // namespace montra::test

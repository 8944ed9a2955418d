// The reading tools through tool_call on a small project: lookups and their errors, listings and
// their filters, search ranking, frames from real footage, notes, the storyboard and the tutorial.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "core/json.h"
#include "fixtures/footage.h"
#include "fixtures/tool_text.h"
#include "library/previews.h"
#include "project/components.h"
#include "project/film_plan.h"
#include "project/project_fixture.h"
#include "project/tools/tool_table.h"

namespace montra::test {
namespace {

namespace fs = std::filesystem;

// The JSON of a tool's single text block; fails the test on an error result.
Json call_json(const CtxFactory& f, const std::string& name, Json args = Json::object()) {
  ToolResult r = tool_call(f, name, args);
  EXPECT_FALSE(r.is_error) << name << ": " << r.content.dump();
  // An error text is not JSON, so a null comes back instead of a parse exception; the caller's own
  // comparisons then fail as well and the test runs on.
  if (r.is_error || r.content.size() != 1) return nullptr;
  return Json::parse(result_text(r));
}

// The text comes back even when the call unexpectedly succeeded, so the caller's comparison shows
// what the tool answered instead.
std::string call_error(const CtxFactory& f, const std::string& name, Json args) {
  ToolResult r = tool_call(f, name, args);
  EXPECT_TRUE(r.is_error) << name << " " << args.dump();
  return result_text(r);
}

// Keeps the order of the rows, so comparing the result checks sorting and ranking as well as
// membership.
std::vector<std::string> clip_ids(const Json& rows) {
  std::vector<std::string> ids;
  for (const Json& r : rows) ids.push_back(r["clip"]);
  return ids;
}

// Stands in for the app window. Commands are swallowed, and the public flag is what the overview
// reports as the window being open.
class FakeWindow : public WindowView {
 public:
  bool window_open() const override { return open; }
  void command(const std::string&, const Json&) override {}
  bool open = true;
};

class FakeIndex : public IndexView {
 public:
  // A clip without a brief gives an empty object, not null, so the tools see it as a clip with
  // nothing described.
  Json short_of(const Item& it) const override { return briefs.value(it.id, Json::object()); }
  Json counts() const override {
    // Has one key more than the search passes on: "videos" is missing from the "analysed" block
    // expected below.
    return Json{{"basic", 1}, {"speech", 0}, {"vision", 1}, {"total", 3}, {"videos", 3}};
  }
  Json briefs = Json::object();
};

// A trip from July 3rd; one clip shot the day before.
class ReadTools : public ::testing::Test {
 protected:
  // With the trip starting on July 3rd, before.mp4 falls on day 0. lake_small.mp4 has the time and
  // length of lake.mp4: the listing tests expect it to be left out, while the overview counts it
  // among the videos.
  Project p{
      {video("day0/before.mp4", 10, "2024-07-02T18:00:00"), video("day1/lake.mp4", 30, "2024-07-03T09:00:00"),
       video("day1/llama.mp4", 12.34, "2024-07-03T11:00:00"), photo("day1/summit.jpg", "2024-07-03T12:00:00"),
       video("day1/lake_small.mp4", 30, "2024-07-03T09:00:00", 10),
       video("a/same.mp4", 5, "2024-07-04T10:00:00"), video("b/same.mp4", 6, "2024-07-04T10:05:00")}};
  // Declared after the project because it is built from it: members are initialised in this order
  // and destroyed in reverse.
  CtxFactory f = p.factory();

  void SetUp() override {
    // Cards are numbered from 1 over the whole board, chapters and gaps included: ch1 is 1, k1 is
    // 2, k2 is 3, g1 is 4 and k3 is 5. The numbers in the tests below follow from this order, so
    // inserting a card here shifts them. Note n2 points at a uid that no card has.
    p.save(Json::parse(R"({
      "settings": {"trip": {"start": "2024-07-03"}, "title": "Alps", "style": "calm"},
      "clips": {
        "day1/lake.mp4": {"status": "must", "note": "Blue water", "tags": ["lake"],
                          "segs": [{"id": "f1", "in": 2, "out": 5, "label": "swan", "mode": "exact"}]},
        "day1/llama.mp4": {"status": "out"},
        "day0/before.mp4": {"status": null, "note": ""}
      },
      "board": [
        {"uid": "ch1", "type": "chapter", "title": "Day 1"},
        {"uid": "k1", "type": "clip", "clip": "day1/lake.mp4", "seg": "f1"},
        {"uid": "k2", "type": "clip", "clip": "day1/summit.jpg", "seg": null},
        {"uid": "g1", "type": "gap", "note": "map", "dur": 4},
        {"uid": "k3", "type": "clip", "clip": "day1/lake.mp4", "seg": null}
      ],
      "notes": [
        {"id": "n1", "text": "shorter", "kind": "board", "uid": "k3", "inCard": 1.5, "dur": 2},
        {"id": "n2", "text": "gone", "kind": "board", "uid": "removed"},
        {"id": "n3", "text": "great", "kind": "clip", "clip": "day1/lake.mp4", "t": 3},
        {"id": "n4", "text": "too dark", "kind": "render", "path": "v001_preview.mp4", "t": 12}
      ],
      "audio": [{"id": "t1", "path": "audio/song.mp3", "name": "Song", "start": 0, "len": 40, "vol": 0.5,
                 "fadeIn": 1.5, "fadeOut": 3, "duck": true, "env": []}]
    })"));
  }
};

TEST_F(ReadTools, ClipLookupByPathNameAndSuffix) {
  // A bare file name is enough when one clip ends with it, and the answer gives the full id. The
  // next line shows that letter case does not matter.
  EXPECT_EQ(call_json(f, "get_clip", {{"clip", "llama.mp4"}})["clip"], "day1/llama.mp4");
  EXPECT_EQ(call_json(f, "get_clip", {{"clip", "DAY1/LLAMA.MP4"}})["clip"], "day1/llama.mp4");
  // Both a/same.mp4 and b/same.mp4 end with this name, so the lookup refuses to pick one and
  // reports how many are similar. With no candidate, the bracketed count is dropped.
  EXPECT_EQ(call_error(f, "get_clip", {{"clip", "same.mp4"}}), "Error: no clip “same.mp4” (similar: 2)");
  EXPECT_EQ(call_error(f, "get_clip", {{"clip", "nowhere.mp4"}}), "Error: no clip “nowhere.mp4”");
  EXPECT_EQ(call_error(f, "list_clips", {{"day", "first"}}), "Error: day must be an integer");
}

TEST_F(ReadTools, GetClipGathersFragmentsCardsAndNotes) {
  Json c = call_json(f, "get_clip", {{"clip", "day1/lake.mp4"}});
  EXPECT_EQ(c["day"], 1);
  EXPECT_EQ(c["time"], "09:00");
  EXPECT_EQ(c["status"], "must");
  // The saved names change on the way out: "in" and "out" become "start" and "end", and the mode
  // "exact" becomes a true flag.
  EXPECT_EQ(c["fragments"], Json::parse(R"([{"id":"f1","start":2,"end":5,"label":"swan","exact":true}])"));
  ASSERT_EQ(c["storyboard_cards"].size(), 2u);
  // k1 is the second card because the chapter before it counts too. k3 has a null seg, which is
  // reported as the whole clip.
  EXPECT_EQ(c["storyboard_cards"][0]["n"], 2);
  EXPECT_EQ(c["storyboard_cards"][1]["whole_clip"], true);
  std::vector<std::string> notes;
  for (const Json& n : c["notes"]) notes.push_back(n["id"]);
  // n3 names the clip itself, while n1 gets here through card k3, which shows this clip. n2 and n4
  // belong to neither and stay out.
  EXPECT_EQ(notes, (std::vector<std::string>{"n1", "n3"}));
  // A clip without speech has an empty list, but a clip without analysis lacks that key
  // altogether, so readers must test for it.
  EXPECT_EQ(c["transcript"], Json::array());
  EXPECT_FALSE(c.contains("analysis"));
  EXPECT_EQ(call_json(f, "get_clip", {{"clip", "llama.mp4"}})["status"], "out");
}

TEST_F(ReadTools, ListClipsFilters) {
  struct Case {
    Json args;
    std::vector<std::string> clips;
  };
  // The status "none" covers both a saved null, as in before.mp4, and clips with no saved entry,
  // such as summit.jpg. Clips marked "out" are still listed by default. "SWAN" is found in a
  // fragment's label, whatever the case.
  const std::vector<Case> cases = {
      {Json::object(),
       {"day0/before.mp4", "day1/lake.mp4", "day1/llama.mp4", "day1/summit.jpg", "a/same.mp4", "b/same.mp4"}},
      {{{"day", 0}}, {"day0/before.mp4"}},
      {{{"day", 2}}, {"a/same.mp4", "b/same.mp4"}},
      {{{"status", "none"}}, {"day0/before.mp4", "day1/summit.jpg", "a/same.mp4", "b/same.mp4"}},
      {{{"status", "must"}}, {"day1/lake.mp4"}},
      {{{"kind", "photo"}}, {"day1/summit.jpg"}},
      {{{"in_storyboard", true}}, {"day1/lake.mp4", "day1/summit.jpg"}},
      {{{"with_fragments", true}}, {"day1/lake.mp4"}},
      {{{"query", "SWAN"}}, {"day1/lake.mp4"}},
      {{{"query", "same"}, {"limit", 1}, {"offset", 1}}, {"b/same.mp4"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(clip_ids(call_json(f, "list_clips", c.args)["clips"]), c.clips) << c.args.dump();

  Json all = call_json(f, "list_clips");
  EXPECT_EQ(all["total"], 6);
  // In a listing row "fragments" is a count, and "storyboard" holds the card numbers where the
  // clip is used, here k1 and k3.
  EXPECT_EQ(all["clips"][1], Json::parse(R"({"clip":"day1/lake.mp4","day":1,"time":"09:00","kind":"video",
      "seconds":30.0,"status":"must","note":"Blue water","fragments":1,"storyboard":[2,5]})"));
  // Lengths are rounded to a tenth: 12.34 becomes 12.3.
  EXPECT_EQ(all["clips"][2]["seconds"], 12.3);
  // The total is taken before paging: two clips match although limit and offset leave one row.
  EXPECT_EQ(call_json(f, "list_clips", {{"query", "same"}, {"limit", 1}, {"offset", 1}})["total"], 2);
}

TEST_F(ReadTools, SearchRanksBothWordsOverOne) {
  auto index = std::make_shared<FakeIndex>();
  // This description holds both query words. The lake clip has just "lake", in its tags, so it
  // must come second although it is earlier in the project.
  index->briefs["day1/llama.mp4"] = {
      {"desc", "A llama by the lake"}, {"tags", {"animal"}}, {"issues", Json::array()}};
  // Makes a new context per call but shares one index, so the test can keep hold of the object the
  // tool reads.
  auto with_index = [&] {
    auto c = p.ctx();
    c->index = index;
    return c;
  };
  Json r = call_json(with_index, "search_footage", {{"query", "Lake, llama"}});
  EXPECT_EQ(clip_ids(r["clips"]), (std::vector<std::string>{"day1/llama.mp4", "day1/lake.mp4"}));
  // The path also contains "llama", yet the description is the one field named, so a file name
  // does not count as a match here.
  EXPECT_EQ(r["clips"][0]["matched"], Json::array({"desc"}));
  EXPECT_EQ(r["clips"][0]["status"], "out");
  // An empty list of issues is dropped from the row.
  EXPECT_FALSE(r["clips"][0].contains("issues"));
  // The note's own text is "Blue water"; the word comes from the tag "lake", which is reported
  // under "note".
  EXPECT_EQ(r["clips"][1]["matched"], Json::array({"note"}));
  EXPECT_EQ(r["analysed"], Json::parse(R"({"basic":1,"vision":1,"speech":0,"total":3})"));
  // Separators alone leave no words, which is an error and not a search with zero results.
  EXPECT_EQ(call_error(with_index, "search_footage", {{"query", " ,; "}}), "Error: empty query");

  Json none = call_json(f, "search_footage", {{"query", "volcano"}});
  EXPECT_EQ(none["total"], 0);
  // Without an index there are no counts to give, so the key is present but null.
  EXPECT_EQ(none["analysed"], nullptr);
  EXPECT_EQ(
      none["hint"],
      "Nothing found. Shot descriptions were never made (footage analysis without a local vision model), so "
      "search only sees speech and notes. Don't repeat the search with other words — use list_clips(day=N) "
      "to "
      "see clips of a day, or auto_storyboard to build a rough cut.");
  // This index reports one described file, so an empty result must not be blamed on descriptions
  // that were never made.
  EXPECT_EQ(call_json(with_index, "search_footage", {{"query", "volcano"}})["hint"].get<std::string>().find(
                "never"),
            std::string::npos);
}

TEST_F(ReadTools, NotesStoryboardOverviewAndRenders) {
  Json notes = call_json(f, "list_notes")["notes"];
  ASSERT_EQ(notes.size(), 4u);
  // k3 is the fifth card, and "inCard" and "dur" come out as seconds into the card and the length
  // of the range.
  EXPECT_EQ(notes[0]["card"], 5);
  EXPECT_EQ(notes[0]["seconds_into_card"], 1.5);
  EXPECT_EQ(notes[0]["range_seconds"], 2);
  EXPECT_EQ(notes[0]["card_info"]["id"], "k3");
  // A note whose card was removed keeps its text and says so, instead of vanishing from the list.
  EXPECT_EQ(notes[1], Json::parse(R"({"id":"n2","text":"gone","card":"deleted"})"));
  EXPECT_EQ(notes[2], Json::parse(R"({"id":"n3","text":"great","clip":"day1/lake.mp4","at":3})"));
  // No plan of that film was kept (not a built-in render, or gone): the note says it is not placed.
  EXPECT_EQ(notes[3], Json::parse(R"j({"id":"n4","text":"too dark","render":"v001_preview.mp4","at":12,
    "not_placed":"which card played in this film is unknown (the film is gone or was not made by the built-in render)"})j"));
  // With the plan the built-in render keeps, the note is on the card that played at 12 s.
  write_film_plan(p.lib().work(), "v001_preview.mp4",
                  FilmPlan{{{"k1", 0, 3}, {"k2", 3, 7}, {"k3", 7, 37}}, 37});
  notes = call_json(f, "list_notes")["notes"];
  // The plan has k3 playing from 7 to 37, so the note at 12 s lies 12 - 7 = 5 s into it. The card
  // number still counts the whole board, not the three entries of the plan.
  EXPECT_EQ(notes[3]["card"], 5);
  EXPECT_EQ(notes[3]["seconds_into_card"], 5);
  EXPECT_EQ(notes[3]["card_info"]["id"], "k3");
  EXPECT_FALSE(notes[3].contains("not_placed"));

  Json board = call_json(f, "get_storyboard");
  EXPECT_EQ(board["mode"], "anchors");
  EXPECT_EQ(board["approx_seconds"], 41.0);  // 3 + 4 (photo) + 4 (gap) + 30
  EXPECT_EQ(board["cards"].size(), 5u);
  // An empty "env" means no volume line was drawn and is reported as null.
  EXPECT_EQ(board["audio_tracks"],
            Json::parse(R"([{"id":"t1","file":"audio/song.mp3","title":"Song","start":0,
      "seconds":40,"volume":0.5,"fade_in":1.5,"fade_out":3,"duck":true,"volume_line":null}])"));
  EXPECT_FALSE(board.contains("clip_sound_volume_line"));

  auto window = std::make_shared<FakeWindow>();
  Json o = call_json(
      [&] {
        auto c = p.ctx();
        c->ui = window;
        return c;
      },
      "project_overview");
  EXPECT_EQ(o["project"], "Alps");
  // Six videos here against six clips in the listing: this count includes lake_small.mp4, while
  // the listing's six includes the photo.
  EXPECT_EQ(o["footage"]["videos"], 6);
  EXPECT_EQ(o["footage"]["photos"], 1);
  EXPECT_EQ(o["footage"]["days"], Json::parse(R"(["outside the main shooting days = 2024-07-02",
      "Day 1 = 2024-07-03", "Day 2 = 2024-07-04"])"));
  // 10 + 30 + 12.34 + 30 + 5 + 6 = 93.34 s, or 1.556 minutes, rounded to 1.6.
  EXPECT_EQ(o["footage"]["video_minutes"], 1.6);
  // Clips with a null status or no entry are not counted under any mark.
  EXPECT_EQ(o["marks"], Json::parse(R"({"must":1,"out":1})"));
  EXPECT_EQ(o["storyboard"]["approx_seconds"], 41.0);
  // Wishes that were not filled in are given as empty strings, so the set of keys stays the same.
  EXPECT_EQ(o["wishes"],
            Json::parse(R"({"targetMin":"","style":"calm","music":"","language":"","general":""})"));
  EXPECT_EQ(o["default_transition"], (Json{{"type", "auto (by film wishes)"}}));
  // The note on the deleted card still counts as open.
  EXPECT_EQ(o["open_notes"], 4);
  EXPECT_EQ(o["montra_window_open"], true);
  EXPECT_EQ(o["built_in_claude_busy"], false);

  // The film plan written above does not make v001_preview.mp4 a render: the list stays empty.
  EXPECT_EQ(call_json(f, "render_status"), Json::parse(R"({"running":false,"progress":{},"renders":[]})"));
}

class Frames : public ::testing::Test {
 protected:
  void SetUp() override {
    Item v = video("clip.mp4", 2);
    // The id stays clip.mp4 while the path leads to real footage, so ffmpeg has something to
    // decode. The photo gets no file, which PhotosAndRenders relies on.
    v.full = (fixture_footage() / "plain.mp4").string();
    ASSERT_TRUE(fs::exists(v.full)) << v.full;
    project = std::make_unique<Project>(std::vector<Item>{v, photo("pic.jpg")});
    factory = [this] {
      auto c = project->ctx();
      // Wraps the real frame grabber to count calls and record which file was opened; the pictures
      // themselves are still genuine.
      c->ffmpeg_frame = [this](const fs::path& source, std::optional<double> t) {
        ++grabs;
        sources.push_back(source);
        return ffmpeg_frame(source, t, 160);
      };
      return c;
    };
  }
  std::unique_ptr<Project> project;
  CtxFactory factory;
  // Reset before each case below, since one fixture serves the whole table.
  std::atomic<int> grabs{0};
  std::vector<fs::path> sources;
};

TEST_F(Frames, AtMostSixRealJpegs) {
  struct Case {
    Json args;
    size_t frames;
    std::string head;
  };
  // Nine times are cut to the first six. A count of 0 gives four frames at the middles of equal
  // parts of the 2 s clip: 0.25, 0.75, 1.25 and 1.75, shown with one decimal. A time past the end
  // is kept as asked, 99 s reading 1:39.0, and still yields a picture.
  const std::vector<Case> cases = {
      {{{"clip", "clip.mp4"}, {"times", {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9}}},
       6,
       "clip.mp4 · 0:02.0 · frames at 0:00.1, 0:00.2, 0:00.3, 0:00.4, 0:00.5, 0:00.6"},
      {{{"clip", "clip.mp4"}, {"count", 0}},
       4,
       "clip.mp4 · 0:02.0 · frames at 0:00.2, 0:00.8, 0:01.2, 0:01.8"},
      {{{"clip", "clip.mp4"}, {"count", 10}}, 6, ""},
      {{{"clip", "clip.mp4"}, {"times", {99}}}, 1, "clip.mp4 · 0:02.0 · frames at 1:39.0"},
  };
  for (const Case& c : cases) {
    grabs = 0;
    ToolResult r = tool_call(factory, "view_frames", c.args);
    ASSERT_FALSE(r.is_error) << r.content.dump();
    EXPECT_EQ(grabs, static_cast<int>(c.frames)) << c.args.dump();
    // One heading, then a caption and an image per frame: six frames make 13 blocks. The loop
    // below finds caption i at 1 + 2i and its image at 2 + 2i.
    ASSERT_EQ(r.content.size(), 1 + 2 * c.frames) << c.args.dump();
    if (!c.head.empty()) {
      EXPECT_EQ(result_text(r), c.head);
    }
    for (size_t i = 0; i < c.frames; ++i) {
      EXPECT_EQ(r.content[1 + 2 * i]["text"].get<std::string>().substr(0, 2), "@ ");
      const Json& image = r.content[2 + 2 * i];
      EXPECT_EQ(image["mimeType"], "image/jpeg");
      EXPECT_EQ(image["data"].get<std::string>().substr(0, 4), "/9j/");  // FF D8 FF
    }
  }
  EXPECT_EQ(sources.front(), fixture_footage() / "plain.mp4");  // no proxy made yet: the original

  std::error_code ec;
  // Putting a file at the proxy's path is enough for the tool to switch to it, so the choice is
  // made at the time of the call. The error code turns a failed copy into a readable assertion.
  fs::copy_file(fixture_footage() / "silent.mp4", project->lib().proxy(item_key("clip.mp4")), ec);
  ASSERT_FALSE(ec) << ec.message();
  // Drops the paths from the table above so that the comparison covers this one call.
  sources.clear();
  ASSERT_FALSE(tool_call(factory, "view_frames", {{"clip", "clip.mp4"}, {"count", 1}}).is_error);
  EXPECT_EQ(sources, std::vector<fs::path>{project->lib().proxy(item_key("clip.mp4"))});
}

TEST_F(Frames, PhotosAndRenders) {
  ToolResult r = tool_call(factory, "view_frames", {{"clip", "pic.jpg"}});
  ASSERT_FALSE(r.is_error);
  EXPECT_EQ(result_text(r), "pic.jpg (photo)");
  EXPECT_EQ(r.content.size(), 1u);  // the file does not exist, so there is no picture
  // A missing render is an error, unlike the missing photo above, which still gets its heading.
  EXPECT_EQ(call_error(factory, "view_frames", {{"render", "v009_final.mp4"}}),
            "Error: no render v009_final.mp4");
}

class Help : public ::testing::Test {
 protected:
  TempDir data;
  void SetUp() override {
    ::setenv("MONTRA_DATA_DIR", data.path().c_str(), 1);
    // The sections are chosen to differ: Music should be found, Keys should not, and the image
    // link shows how paths are rewritten.
    write_text(
        data / "docs/tutorials/01-start.md",
        "# Start\nOpen a folder.\n\n## Music\nDrag a song under the storyboard.\n![Tracks](img/tracks.png)\n"
        "\n## Keys\nSpace plays.\n");
    write_text(data / "docs/tutorials/02-sound.md",
               "# Sound\n## Levels\nThe Level button evens the music out.\n");
    write_text(data / "docs/tutorials/ru/01-start.md",
               "# Начало\n## Музыка\nПеретащите песню под раскадровку.\n");
  }
  // The variable belongs to the whole process, so leaving it set would point later tests at a
  // deleted folder.
  void TearDown() override { ::unsetenv("MONTRA_DATA_DIR"); }
  std::string ask(const std::string& q) {
    // Help needs no footage, so an empty project is enough to get a context.
    Project p({});
    ToolResult r = tool_call(p.factory(), "montra_help", {{"query", q}});
    EXPECT_FALSE(r.is_error);
    return result_text(r);
  }
};

TEST_F(Help, SectionsByStemsInBothLanguages) {
  // Levels is included because its body mentions music, though its heading does not. Sections are
  // joined by a rule, and the relative image path gains the "help:" prefix.
  EXPECT_EQ(
      ask("How do I add music?"),
      "[01-start.md]\n## Music\nDrag a song under the storyboard.\n![Tracks](help:img/tracks.png)\n\n---\n\n"
      "[02-sound.md]\n## Levels\nThe Level button evens the music out.");
  // A Russian question is answered from the ru folder, though the label shows the bare file name.
  // "музыку" and "Музыка" differ in ending and case, so they meet by their stem.
  EXPECT_EQ(ask("как добавить музыку"), "[01-start.md]\n## Музыка\nПеретащите песню под раскадровку.");
  // With no match the answer lists the tutorial files and is still not an error, as ask() checks.
  EXPECT_EQ(ask("xyz"), "Not found in the tutorial. Topics: 01-start.md, 02-sound.md");
}

}  // namespace
}  // namespace montra::test

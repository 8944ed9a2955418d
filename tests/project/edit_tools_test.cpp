// The editing tools through tool_call on a small project: fragments and their bounds, marks, card
// insertion, removal, moves and changes, whole layouts and offers, and that a failing call writes
// nothing.

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/text.h"
#include "fixtures/tool_text.h"
#include "project/project_fixture.h"
#include "project/tools/tool_table.h"

namespace montra::test {
namespace {

namespace fs = std::filesystem;

// Five cards: a chapter, two cards sharing fragment f1 of the lake, the river whole, a photo.
class EditTools : public ::testing::Test {
 protected:
  // The clip lengths are the numbers the tests clamp against: 30 s for the lake, 20 s for the
  // river, while the photo has none. The ids sit under day1/, and the tools are mostly given the
  // bare file name, so the name lookup is exercised as well.
  Project p{{video("day1/lake.mp4", 30), video("day1/river.mp4", 20), photo("day1/summit.jpg")}};
  // Must be declared after p, because members are initialised in order and the factory captures
  // that project. It builds a new context whenever it is called.
  CtxFactory f = p.factory();

  // Also called by hand inside table tests to put the board back between cases. Project::save adds
  // the missing top-level keys before it writes, so the document here holds just what the tests
  // care about.
  void SetUp() override {
    p.save(Json::parse(R"({
      "clips": {"day1/lake.mp4": {"status": "must", "note": "", "tags": ["lake"], "audio": "", "place": "",
                                  "segs": [{"id": "f1", "in": 12.02, "out": 15, "label": "swan", "mode": "exact",
                                            "audio": "", "src": "ui"}]}},
      "board": [
        {"uid": "c1", "type": "chapter", "title": "Day 1"},
        {"uid": "k1", "type": "clip", "clip": "day1/lake.mp4", "seg": "f1"},
        {"uid": "k2", "type": "clip", "clip": "day1/lake.mp4", "seg": "f1", "tr": {"type": "black", "dur": 1, "ease": "linear"}},
        {"uid": "k3", "type": "clip", "clip": "day1/river.mp4", "seg": null},
        {"uid": "k4", "type": "clip", "clip": "day1/summit.jpg", "seg": null}
      ]
    })"));
  }

  // Reads a new copy from the store, so a document fetched before a tool call does not show what
  // the call changed and has to be read again.
  Json doc() { return *p.store().read(); }
  // An unreadable file counts as empty text, which lets a before-and-after comparison work without
  // a special case.
  std::string state_bytes() { return read_file(p.store().path()).value_or(""); }
  std::vector<std::string> uids() {
    std::vector<std::string> out;
    // The document needs a name here: looping over doc()["board"] directly would leave the loop
    // walking inside a temporary that is already destroyed.
    Json d = doc();
    for (const Json& c : d["board"]) out.push_back(c["uid"]);
    return out;
  }
  ToolResult call(const std::string& name, const Json& args) { return tool_call(f, name, args); }
  Json call_json(const std::string& name, const Json& args) {
    // A failed call is recorded as a test failure but does not stop the test. The caller then gets
    // JSON null, and its own comparisons fail too instead of parsing an error message as JSON.
    ToolResult r = call(name, args);
    EXPECT_FALSE(r.is_error) << name << ": " << r.content.dump();
    return r.is_error ? Json() : Json::parse(result_text(r));
  }
  // The call must fail with `message`, and state.json and the revision must stay as they were.
  void expect_refused(const std::string& name, const Json& args, const std::string& message) {
    // The test:: prefix is needed: this member hides the free function of the same name, so a
    // plain call would find the member and not match its parameters.
    test::expect_refused(p, f, name, args, message);
  }
  // Returns a pointer into `d`, so the document must outlive it. With seg(doc(), ...) the result
  // can be used within that one expression but must not be stored. The clip must already have a
  // record, since `d` is const and none can be created; an id that is not found gives null.
  const Json* seg(const Json& d, const std::string& clip, const std::string& id) {
    for (const Json& s : d["clips"][clip]["segs"])
      if (s["id"] == id) return &s;
    return nullptr;
  }
};

// The refusals come first so that the later count of two fragments also proves they left nothing
// behind.
TEST_F(EditTools, AddFragmentReusesClampsAndRefusesShortPieces) {
  expect_refused("add_fragment", {{"clip", "lake.mp4"}, {"start", 12.0}, {"end", 12.1}},
                 "the piece is shorter than 0.2 s");
  // Here the end is mandatory, unlike in a storyboard_add item, where a start alone runs to the
  // end of the clip.
  expect_refused("add_fragment", {{"clip", "lake.mp4"}, {"start", 1}}, "end is required");

  // The asked times miss f1 by 0.02 s at the start and 0.03 s at the end. That is close enough to
  // be the same piece, so the answer is f1 with its own stored times.
  Json same =
      call_json("add_fragment", {{"clip", "lake.mp4"}, {"start", 12.00}, {"end", 15.03}, {"label", "new"}});
  EXPECT_EQ(same, Json::parse(R"({"fragment_id": "f1", "start": 12.02, "end": 15})"));
  // Reuse does not edit: the label "new" sent with the call is dropped and the old one stays.
  EXPECT_EQ((*seg(doc(), "day1/lake.mp4", "f1"))["label"], "swan");

  // The start is rounded to hundredths, 2.004 to 2.0, and the end is cut from 99 to the clip's 30
  // s.
  Json tail =
      call_json("add_fragment", {{"clip", "day1/lake.mp4"}, {"start", 2.004}, {"end", 99}, {"exact", true}});
  EXPECT_EQ(tail["start"], 2.0);
  EXPECT_EQ(tail["end"], 30.0);
  Json d = doc();
  // Two means f1 plus this one, so the reused call above added nothing. It is an ASSERT because
  // the next line indexes the list.
  ASSERT_EQ(d["clips"]["day1/lake.mp4"]["segs"].size(), 2u);
  const Json& made = d["clips"]["day1/lake.mp4"]["segs"][0];  // sorted by start
  EXPECT_EQ(made["id"], tail["fragment_id"]);
  EXPECT_EQ(made["mode"], "exact");
  EXPECT_EQ(made["src"], "mcp");
  // The description is written from the times as asked: 99 s prints as 1:39.0 although the stored
  // end is 30.
  EXPECT_EQ(p.store().rev_info().what, "fragment lake.mp4 0:02.0–1:39.0");

  // Exactly 0.2 s is enough, although 20.2 − 20.0 is a hair below 0.2 in binary.
  EXPECT_EQ(call_json("add_fragment", {{"clip", "lake.mp4"}, {"start", 20.0}, {"end", 20.2}})["end"], 20.2);
  // A blank name is no clip, even in a library where every id ends with it.
  expect_refused("add_fragment", {{"clip", " "}, {"start", 1}, {"end", 3}}, "no clip “ ”");
}

// The steps build on one another: f1 is first widened and then deleted, and the last call depends
// on it being gone.
TEST_F(EditTools, UpdateAndDeleteFragment) {
  expect_refused("update_fragment", {{"clip", "lake.mp4"}, {"fragment_id", "nope"}, {"label", "x"}},
                 "no such fragment");
  // Only the end is given, so it is measured against the stored start: 12.1 − 12.02 leaves 0.08 s.
  expect_refused("update_fragment", {{"clip", "lake.mp4"}, {"fragment_id", "f1"}, {"end", 12.1}},
                 "the piece is shorter than 0.2 s");
  // A negative start becomes 0 and the end is rounded to hundredths. The end is not cut to the
  // clip's 30 s, which differs from add_fragment.
  Json u = call_json(
      "update_fragment",
      {{"clip", "lake.mp4"}, {"fragment_id", "f1"}, {"start", -3}, {"end", 44.444}, {"exact", false}});
  EXPECT_EQ(u, Json::parse(R"({"fragment_id": "f1", "start": 0, "end": 44.44})"));
  // The boolean `exact` is stored as a word: false becomes "loose", true becomes "exact".
  EXPECT_EQ((*seg(doc(), "day1/lake.mp4", "f1"))["mode"], "loose");

  // Deleting a fragment takes the cards that play it along. Both k1 and k2 point at f1, hence two
  // cards in the answer and neither left on the board.
  ToolResult r = call("delete_fragment", {{"clip", "lake.mp4"}, {"fragment_id", "f1"}});
  EXPECT_EQ(result_text(r), "OK: fragment deleted, 2 storyboard card(s) removed");
  EXPECT_EQ(uids(), (std::vector<std::string>{"c1", "k3", "k4"}));
  EXPECT_EQ(seg(doc(), "day1/lake.mp4", "f1"), nullptr);
  EXPECT_EQ(p.store().rev_info().what, "fragment removed lake.mp4");
  expect_refused("delete_fragment", {{"clip", "lake.mp4"}, {"fragment_id", "f1"}}, "no such fragment");
}

TEST_F(EditTools, MarkClips) {
  // The lake already carries the tag "lake" and "blue" is sent twice, so this covers both kinds of
  // duplicate: against the stored tags and within the request.
  ToolResult r =
      call("mark_clips",
           {{"clips", {"lake.mp4", "river.mp4"}}, {"tags_add", {"lake", "blue", "blue"}}, {"note", "keep"}});
  EXPECT_EQ(result_text(r), "OK: 2 clip(s) updated");
  EXPECT_EQ(p.store().rev_info().what, "marks: 2 clip(s)");
  Json d = doc();
  EXPECT_EQ(d["clips"]["day1/lake.mp4"]["tags"], Json({"lake", "blue"}));
  EXPECT_EQ(d["clips"]["day1/lake.mp4"]["status"], "must");  // no status given: the mark stays
  // The river had no record before. The first mark creates a complete one, with the fields that
  // were not given at their empty values and a null status.
  EXPECT_EQ(
      d["clips"]["day1/river.mp4"],
      Json::parse(
          R"({"status": null, "note": "keep", "tags": ["lake", "blue"], "segs": [], "audio": "", "place": ""})"));

  // The tag "lake" is both added and removed in one call, and removal wins. The status "none" is a
  // request to clear the mark.
  call("mark_clips",
       {{"clips", {"lake.mp4"}}, {"status", "none"}, {"tags_remove", {"lake"}}, {"tags_add", {"lake"}}});
  d = doc();
  // Clearing stores JSON null.
  EXPECT_EQ(d["clips"]["day1/lake.mp4"]["status"], nullptr);
  EXPECT_EQ(d["clips"]["day1/lake.mp4"]["tags"], Json({"blue"}));

  // One unknown clip fails the whole call; the first clip is not marked either.
  expect_refused("mark_clips", {{"clips", {"river.mp4", "nowhere.mp4"}}, {"status", "out"}},
                 "no clip “nowhere.mp4”");
}

TEST_F(EditTools, AddAtPositions) {
  struct Case {
    // Null means the argument is left out of the call.
    Json position;
    // Zero-based place of the new card on the resulting six-card board, while positions in calls
    // and answers count from 1.
    size_t index;
    std::string answer;
  };
  // Position 1 is the front. 999 is cut to the place after the fifth card, #6. Zero acts like no
  // position and appends, whereas a negative number goes to the front, so 0 and −4 end up at
  // opposite ends.
  const std::vector<Case> cases = {
      {1, 0, "OK: added 1 card(s) at #1"},       {999, 5, "OK: added 1 card(s) at #6"},
      {nullptr, 5, "OK: added 1 card(s) at #6"}, {0, 5, "OK: added 1 card(s) at #6"},
      {-4, 0, "OK: added 1 card(s) at #1"},
  };
  for (const Case& c : cases) {
    // Puts the five-card board back; otherwise the cards of earlier cases would pile up and the
    // expected indexes would shift.
    SetUp();
    Json args{{"items", Json::array({{{"type", "gap"}, {"note", "map of the pass"}}})}};
    if (!c.position.is_null()) args["position"] = c.position;
    EXPECT_EQ(result_text(call("storyboard_add", args)), c.answer) << c.position;
    Json board = doc()["board"];
    ASSERT_EQ(board.size(), 6u);
    const Json& gap = board[c.index];
    EXPECT_EQ(gap["type"], "gap") << c.position;
    // No length was given, so this is the default for a gap.
    EXPECT_EQ(gap["dur"], 5);
    EXPECT_EQ(gap["by"], "ai");
    // The author of the note is recorded apart from the author of the card, and both are the
    // assistant here.
    EXPECT_EQ(gap["noteBy"], "ai");
  }
  EXPECT_EQ(p.store().rev_info().what, "storyboard: +1 cards");
}

TEST_F(EditTools, AddMakesEveryKindOfCardOrNothing) {
  // The items vary in how much they spell out: a capitalised type, cards whose type follows from
  // having a clip, a start without an end, and a file extension in capitals.
  Json items = Json::parse(R"([
    {"type": "Chapter", "title": "Pass"},
    {"clip": "river.mp4", "start": 3, "label": "rapids", "note": "slow"},
    {"clip": "lake.mp4", "fragment_id": "f1"},
    {"clip": "summit.jpg", "seconds": 2.5},
    {"type": "asset", "file": "anim/map.WEBP", "title": "Map"}
  ])");
  // Five cards inserted at #2 take indexes 1 to 5. The old chapter stays at 0.
  EXPECT_EQ(result_text(call("storyboard_add", {{"items", items}, {"position", 2}})),
            "OK: added 5 card(s) at #2");
  Json d = doc();
  const Json& b = d["board"];
  EXPECT_EQ(b[1]["type"], "chapter");
  EXPECT_EQ(b[1]["title"], "Pass");
  // A start on an item cuts a new fragment, and the card refers to it by id. The ASSERT guards the
  // dereferences that follow.
  const Json* rapids = seg(d, "day1/river.mp4", b[2]["seg"]);
  ASSERT_NE(rapids, nullptr);
  EXPECT_EQ((*rapids)["in"], 3);
  // No end was given, so the piece runs to the end of the river at 20 s.
  EXPECT_EQ((*rapids)["out"], 20);
  EXPECT_EQ((*rapids)["label"], "rapids");
  EXPECT_EQ(b[2]["noteBy"], "ai");
  // Naming an existing fragment links to it and cuts no copy, so f1 is now shared by three cards.
  EXPECT_EQ(b[3]["seg"], "f1");
  EXPECT_EQ(b[4]["dur"], 2.5);
  // The kind is worked out from the extension without regard to case, while the stored path keeps
  // its spelling.
  EXPECT_EQ(b[5]["kind"], "image");
  EXPECT_EQ(b[5]["path"], "anim/map.WEBP");

  // A bad item anywhere fails the call: the fragment cut for the first item is not kept.
  const std::vector<std::pair<Json, std::string>> bad = {
      {Json::parse(R"([{"clip": "lake.mp4", "start": 20, "end": 25}, {"clip": "nowhere.mp4"}])"),
       "no clip “nowhere.mp4”"},
      {Json::parse(
           R"([{"clip": "lake.mp4", "start": 20, "end": 25}, {"clip": "lake.mp4", "fragment_id": "zz"}])"),
       "the clip has no fragment zz"},
      {Json::parse(
           R"([{"clip": "lake.mp4", "start": 20, "end": 25}, {"type": "asset", "file": "../../outside.mp4"}])"),
       "asset file must be inside _montra: ../../outside.mp4"},
      {Json::parse(R"([{"type": "gap"}, {"type": "clip"}])"), "no clip “”"},
  };
  // The first item is valid in each list, so an unchanged state.json shows that its work was
  // thrown away with the failing one. The last list has a clip card without a name, which is
  // looked up as an empty name.
  for (const auto& [its, message] : bad) expect_refused("storyboard_add", {{"items", its}}, message);
}

TEST_F(EditTools, RemoveCountsDistinctCards) {
  // Three spellings of one card: its number, its number with a hash sign, and its uid.
  ToolResult r = call("storyboard_remove", {{"cards", Json::array({3, "#3", "k2"})}});
  EXPECT_EQ(result_text(r), "OK: removed 1 card(s)");
  EXPECT_EQ(uids(), (std::vector<std::string>{"c1", "k1", "k3", "k4"}));
  // The answer counts the cards that really went, one, while the description counts the names
  // passed, three.
  EXPECT_EQ(p.store().rev_info().what, "storyboard: −3 cards");
  // Card 1 exists, but the bad number 9 refuses the whole request. The message counts four cards
  // because the earlier removal has already happened.
  expect_refused("storyboard_remove", {{"cards", Json::array({1, 9})}}, "no card 9 (the storyboard has 4)");
}

TEST_F(EditTools, MoveAnswersRealPositions) {
  // A target past the end is cut to the last place, and the answer gives the place the card really
  // reached.
  EXPECT_EQ(result_text(call("storyboard_move", {{"card", 2}, {"to", 10}})), "OK: moved #2 → #5");
  EXPECT_EQ(uids(), (std::vector<std::string>{"c1", "k2", "k3", "k4", "k1"}));
  // The description keeps the target as it was asked for, 10, not the #5 from the answer.
  EXPECT_EQ(p.store().rev_info().what, "storyboard: card #2 → #10");
  // After the first move k4 stands fourth, which is the number the answer shows. A target of 0
  // means the front here, while storyboard_add appends for 0.
  EXPECT_EQ(result_text(call("storyboard_move", {{"card", "k4"}, {"to", 0}})), "OK: moved #4 → #1");
  EXPECT_EQ(uids(), (std::vector<std::string>{"k4", "c1", "k2", "k3", "k1"}));
}

TEST_F(EditTools, UpdateSplitsOffASharedFragment) {
  // Card 2 is k1, which shares f1 with k2. Editing f1 itself would change k2 as well, so k1 must
  // get a fragment of its own, with the label carried over.
  Json view = call_json("storyboard_update", {{"card", 2}, {"start", 13}, {"end", 18}});
  EXPECT_EQ(view["id"], "k1");
  EXPECT_EQ(view["start"], 13);
  EXPECT_EQ(view["end"], 18);
  EXPECT_EQ(view["label"], "swan");
  Json d = doc();
  std::string fresh = d["board"][1]["seg"];
  EXPECT_NE(fresh, "f1");
  // New times make the piece "loose" although f1, from which it was split, is "exact".
  EXPECT_EQ((*seg(d, "day1/lake.mp4", fresh))["mode"], "loose");
  // The other card keeps its piece.
  EXPECT_EQ(d["board"][2]["seg"], "f1");
  EXPECT_EQ((*seg(d, "day1/lake.mp4", "f1"))["in"], 12.02);
  EXPECT_EQ((*seg(d, "day1/lake.mp4", "f1"))["out"], 15);

  // Now f1 belongs to card 3 alone and changes in place.
  call_json("storyboard_update", {{"card", "k2"}, {"end", 16.444}});
  // The document is a copy, so it must be read again to see the last call.
  d = doc();
  EXPECT_EQ(d["board"][2]["seg"], "f1");
  EXPECT_EQ((*seg(d, "day1/lake.mp4", "f1"))["out"], 16.44);
  // The description puts a hash sign before whatever named the card, so a uid gives "#k2".
  EXPECT_EQ(p.store().rev_info().what, "storyboard: card #k2");

  // The river card has no fragment: it gets one.
  Json river = call_json("storyboard_update", {{"card", 4}, {"start", 5}});
  // Only the start was given; the end comes from the river's length of 20 s.
  EXPECT_EQ(river["start"], 5);
  EXPECT_EQ(river["end"], 20);
  EXPECT_TRUE(river.contains("fragment_id"));

  // Card 5 is a photo and card 1 a chapter. Neither has a running time to cut, and both get the
  // same refusal.
  expect_refused("storyboard_update", {{"card", 5}, {"start", 1}}, "start/end — only for video pieces");
  expect_refused("storyboard_update", {{"card", 1}, {"end", 3}}, "start/end — only for video pieces");
  // An end before the start counts as a piece that is too short, so there is no separate message
  // for swapped times.
  expect_refused("storyboard_update", {{"card", "k2"}, {"start", 16}, {"end", 12}},
                 "the piece is shorter than 0.2 s");
}

TEST_F(EditTools, UpdateSpeedMotionNoteAndTexts) {
  struct Case {
    Json args;
    std::string key;
    Json stored;  // null: the key is absent afterwards
  };
  // The order matters, because the cases share one card with no reset between them. Speed 1.0004
  // rounds to 1.0 and must remove the 0.5 stored just before; 0 must remove 2.346; the empty
  // motion, note and text list clear what the previous case wrote. Normal speed is kept as the
  // absence of the key.
  const std::vector<Case> cases = {
      {{{"speed", 0.5}}, "speed", 0.5},
      {{{"speed", 1.0004}}, "speed", nullptr},
      {{{"speed", 2.34567}}, "speed", 2.346},
      {{{"speed", 0}}, "speed", nullptr},
      {{{"motion", "zoomin"}}, "motion", "zoomin"},
      {{{"motion", ""}}, "motion", nullptr},
      {{{"note", "tighter"}}, "noteBy", "ai"},
      {{{"note", ""}}, "noteBy", nullptr},
      {{{"texts", Json::parse(R"([{"text": " Lake ", "style": "title", "start": -1, "x": 0.2}])")}},
       "texts",
       "Lake"},
      {{{"texts", Json::array()}}, "texts", nullptr},
  };
  for (const Case& c : cases) {
    Json args = c.args;
    // The card is added here, so the table holds nothing but the change under test.
    args["card"] = "k1";
    ASSERT_FALSE(call("storyboard_update", args).is_error) << args.dump();
    Json card = doc()["board"][1];
    // An absent key is checked with contains(), since the tools are expected to drop the key and
    // not to store null in it.
    if (c.stored.is_null())
      EXPECT_FALSE(card.contains(c.key)) << args.dump();
    else if (c.key == "texts")
      EXPECT_EQ(card["texts"][0]["text"], c.stored) << args.dump();
    else
      EXPECT_EQ(card[c.key], c.stored) << args.dump();
  }
  // The range is checked after all for a real value, so 9 is refused, although 0, which also lies
  // outside 0.25–8, was accepted above as a way to clear the speed.
  expect_refused("storyboard_update", {{"card", "k1"}, {"speed", 9}},
                 "speed: 0.25–8 (0.5 = half speed, 2 = double speed)");
  expect_refused("storyboard_update", {{"card", "k1"}, {"motion", "spin"}},
                 "motion: none | zoomin | zoomout | panleft | panright");
}

TEST_F(EditTools, UpdateTransitions) {
  struct Case {
    Json transition;
    Json stored;  // null: no `tr`
  };
  // Missing parts are filled in: a dissolve gets 0.8 s and inOutCubic. A cut has no duration, so
  // its 2 s and its easing are overridden with 0 and "linear". Other durations are held between
  // 0.1 and 5 s: 9 becomes 5 and 0.01 becomes 0.1. Both "default" and null take the card's own
  // transition away.
  const std::vector<Case> cases = {
      {"default", nullptr},
      {Json{{"type", "dissolve"}}, Json::parse(R"({"type": "dissolve", "dur": 0.8, "ease": "inOutCubic"})")},
      {Json{{"type", "cut"}, {"dur", 2}, {"ease", "inSine"}},
       Json::parse(R"({"type": "cut", "dur": 0, "ease": "linear"})")},
      {Json{{"type", "wipe"}, {"dur", 9}, {"ease", "outBack"}},
       Json::parse(R"({"type": "wipe", "dur": 5, "ease": "outBack"})")},
      {Json{{"type", "slide"}, {"dur", 0.01}},
       Json::parse(R"({"type": "slide", "dur": 0.1, "ease": "inOutCubic"})")},
      {nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // Card 3 starts out with a black transition. Restoring it before each case makes an absent
    // `tr` proof that the call removed it.
    SetUp();
    ASSERT_FALSE(call("storyboard_update", {{"card", 3}, {"transition", c.transition}}).is_error)
        << c.transition;
    Json card = doc()["board"][2];
    if (c.stored.is_null())
      EXPECT_FALSE(card.contains("tr")) << c.transition;
    else
      EXPECT_EQ(card["tr"], c.stored) << c.transition;
  }
  expect_refused(
      "storyboard_update", {{"card", 3}, {"transition", Json{{"type", "fade"}}}},
      "transition: type one of ['cut', 'dissolve', 'black', 'white', 'wipe', 'slide', 'zoom'], dur (s), "
      "ease (linear | in/out/inOut + Sine/Quad/Cubic/Expo/Back)");
}

TEST_F(EditTools, ReplaceOffersInsteadOfOverwritingABusyBoard) {
  // The offer is a file beside the state, not a part of it, so making one needs no new revision.
  const fs::path offer = p.store().work() / "claude_cut.json";
  Json items =
      Json::parse(R"([{"type": "chapter", "title": "Top"}, {"clip": "river.mp4", "start": 1, "end": 4}])");
  // Taken before the call, because the point is that a board with clips on it stays byte for byte
  // the same.
  std::string before = state_bytes();
  long rev = p.store().rev();
  ToolResult r = call("storyboard_replace", {{"items", items}, {"mode", "strict"}});
  EXPECT_EQ(
      result_text(r),
      "OK: the storyboard was not empty, so the new layout is offered to the user — Montra shows an “Accept "
      "layout” button; it is applied when they press it. Tell the user so.");
  EXPECT_EQ(state_bytes(), before);
  EXPECT_EQ(p.store().rev(), rev);
  // A missing offer is parsed as JSON null, so the checks below fail with a readable message
  // instead of a parse error.
  Json offered = Json::parse(read_file(offer).value_or("null"));
  EXPECT_EQ(offered["title"], "New layout");
  // Offered clips carry the file with plain in and out times. No fragment is cut for them, which
  // is why the state can stay untouched.
  EXPECT_EQ(offered["items"], Json::parse(R"([{"type": "chapter", "title": "Top", "note": ""},
                                               {"type": "clip", "file": "day1/river.mp4", "in": 1, "out": 4}])"));
  // A failing item offers nothing.
  fs::remove(offer);
  expect_refused("storyboard_replace", {{"items", Json::parse(R"([{"clip": "nowhere.mp4"}])")}},
                 "no clip “nowhere.mp4”");
  // The earlier offer was deleted first, so a file found here could only come from the refused
  // call.
  EXPECT_FALSE(fs::exists(offer));
}

TEST_F(EditTools, ReplaceWritesAChaptersOnlyBoardDirectly) {
  // This save replaces the whole document, so the lake's record and its fragment f1 are gone for
  // the rest of the test.
  p.save(Json::parse(R"({"board": [{"uid": "c1", "type": "chapter", "title": "Day 1"}]})"));
  Json items = Json::parse(
      R"([{"type": "gap", "seconds": 7, "note": "drone"}, {"clip": "lake.mp4", "fragment_id": "f1"}])");
  // The gap before the failing item is valid, yet the old chapter board must survive.
  expect_refused("storyboard_replace", {{"items", items}}, "the clip has no fragment f1");
  ToolResult r = call("storyboard_replace", {{"items", Json::array({items[0]})}, {"mode", "loose"}});
  EXPECT_EQ(result_text(r),
            "OK: storyboard replaced with 1 cards (the previous one is restorable via “Restore previous”)");
  Json d = doc();
  // The replaced board is kept whole, uids included, which is what a later restore relies on.
  EXPECT_EQ(d["prevBoard"], Json::parse(R"([{"uid": "c1", "type": "chapter", "title": "Day 1"}])"));
  ASSERT_EQ(d["board"].size(), 1u);
  EXPECT_EQ(d["board"][0]["dur"], 7);
  EXPECT_EQ(d["boardMode"], "loose");
  EXPECT_EQ(p.store().rev_info().what, "new storyboard layout: 1 cards");
  // A board of nothing but chapters is not treated as busy, so the layout is written at once and
  // no offer appears.
  EXPECT_FALSE(fs::exists(p.store().work() / "claude_cut.json"));
}

TEST_F(EditTools, DescriptionsFollowTheInterfaceLanguage) {
  // The language is shared by the whole process, so it has to go back to "en" before the test
  // ends, or later tests would see Russian descriptions.
  set_lang("ru");
  call("storyboard_move", {{"card", "#2"}, {"to", 3}});
  // Copied at once, because the next write replaces the description.
  std::string ru = p.store().rev_info().what;
  call("storyboard_add", {{"items", Json::array({{{"type", "chapter"}}})}});
  std::string ru_add = p.store().rev_info().what;
  set_lang("en");
  // The card was named "#2" and the description adds its own hash sign, hence two of them.
  EXPECT_EQ(ru, "сториборд: карточка ##2 → #3");
  EXPECT_EQ(ru_add, "сториборд: +1 карт.");
}

}  // namespace
}  // namespace montra::test

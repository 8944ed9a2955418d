// How tools see a project: shooting days, hidden files, cards, layout signatures, exports, change
// summaries and the local assistant's drafts.

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/text.h"
#include "project/cards.h"
#include "project/context.h"
#include "project/cut_export.h"
#include "project/days.h"
#include "project/project_fixture.h"
#include "project/tools/tool_table.h"

namespace montra::test {
namespace {

// Checks how a stored project document is turned into what tools show and how edits travel back
// into it. Each test builds a Project from made-up clips and photos, takes a context from it, and
// passes that with a JSON document to the function under test. The first tests cover days, hidden
// files and card views; the board and layout tests follow cards into signatures, change summaries
// and cut items. The Drafts tests use a second kind of context whose store takes edits apart from
// the live project until finish_draft decides what becomes of them.
std::vector<std::string> keys_of(const Json& o) {
  std::vector<std::string> k;
  for (auto& [key, v] : o.items()) k.push_back(key);
  return k;
}

TEST(Days, TripNumbersAndTitles) {
  Project p({video("a.mp4", 5, "2024-07-02T09:00:00"), video("b.mp4", 5, "2024-07-03T09:00:00"),
             video("c.mp4", 5, "2024-07-05T23:59:00"), video("d.mp4", 5, "2024-07-09T08:00:00")});
  struct Case {
    Json settings;
    std::vector<int> numbers;
    std::vector<std::string> titles;
  };
  // With a trip the number counts calendar days from its start, so 5 July is day 3 although
  // nothing was shot on the 4th; a date before the start gives 0 and one after the end gives -1.
  // With dayStart only days that have clips are counted, upwards from that value, so the same clip
  // is day 3 or day 7.
  const std::vector<Case> cases = {
      {Json{{"trip", {{"start", "2024-07-03"}, {"end", "2024-07-08"}}}},
       {0, 1, 3, -1},
       {"02.07", "Day 1", "Day 3", "09.07"}},
      {Json{{"dayStart", 1}}, {1, 2, 3, 4}, {"Day 1", "Day 2", "Day 3", "Day 4"}},
      {Json{{"dayStart", 5}}, {5, 6, 7, 8}, {"Day 5", "Day 6", "Day 7", "Day 8"}},
  };
  for (const Case& c : cases) {
    auto ctx = p.ctx();
    Days days = shooting_days(*ctx, Json{{"settings", c.settings}});
    std::vector<int> got;
    std::vector<std::string> titles;
    for (const char* id : {"a.mp4", "b.mp4", "c.mp4", "d.mp4"}) {
      const ShotDay& d = days.by_clip.at(id);
      got.push_back(d.n);
      // The calls that pass true read in English and those that pass false in Russian. A day
      // outside the trip has no number to show, so its title is the date as day and month; with an
      // empty date it is a general phrase.
      titles.push_back(day_title(d.n, d.date, true));
    }
    EXPECT_EQ(got, c.numbers) << c.settings.dump();
    EXPECT_EQ(titles, c.titles) << c.settings.dump();
  }
  EXPECT_EQ(day_title(0, "", false), "Вне основных дней");
  EXPECT_EQ(day_title(2, "2024-07-04", false), "День 2");
}

TEST(Days, ShootingTimeAndTheOverviewLabel) {
  Item utc = video("u.mp4", 1);
  utc.t_utc = 86400.0 * 2 + 3600;
  // With the local time cleared, shot_time must use t_utc and add the second argument in hours:
  // 01:00 plus 3 is 04:00 on the same day. A local time is taken as it stands, so the 5 passed for
  // l.mp4 changes nothing.
  utc.t_local.reset();
  Item broken = video("x.mp4", 1, "not a time");
  EXPECT_DOUBLE_EQ(shot_time(utc, 3), 86400.0 * 2 + 4 * 3600);
  EXPECT_DOUBLE_EQ(shot_time(video("l.mp4", 1, "1970-01-02T01:00:00"), 5), 86400.0 + 3600);
  EXPECT_DOUBLE_EQ(shot_time(broken, 0), 0);

  // The unreadable time counts as zero, so x.mp4 gets a day of its own, 1970-01-01 at 00:00,
  // instead of being dropped.
  Project p(
      {video("early.mp4", 1, "2024-07-01T12:00:00"), video("main.mp4", 1, "2024-07-03T12:00:00"), broken});
  auto ctx = p.ctx();
  // A trip may have a start and no end.
  Days days = shooting_days(*ctx, Json{{"settings", {{"trip", {{"start", "2024-07-03"}}}}}});
  // The dates come out oldest first, not in the order of the clips, which put the broken one last.
  EXPECT_EQ(days.dates, (std::vector<std::string>{"1970-01-01", "2024-07-01", "2024-07-03"}));
  EXPECT_EQ(days.by_clip.at("x.mp4").time, "00:00");
  EXPECT_EQ(day_title_en(days, "2024-07-03"), "Day 1");
  EXPECT_EQ(day_title_en(days, "2024-07-01"), "outside the main shooting days");
}

TEST(Hidden, DerivedCopiesLongClipsAndSmallerDuplicates) {
  // walk_small.mp4 has the same shooting time as walk.mp4, nearly the same length (20.4 against
  // 20) and a smaller last number, so it is the one to hide. The two same.mp4 files tie in
  // everything but folder, and exactly one of them must stay. The five-second files differ in name
  // only: v2_start.mp4 stays visible because its v2 opens the name, while _v2 and _v12 after a
  // stem mark a derived copy.
  Project p({video("trip/walk.mp4", 20, "2024-07-03T10:00:00", 9000),
             video("trip/walk_small.mp4", 20.4, "2024-07-03T10:00:00", 900), video("trip/cut_v2.mp4", 5),
             video("trip/cut_v12_b.mp4", 5), video("trip/movie_FINAL.mov", 5), video("trip/long.mp4", 720),
             video("trip/Card_1.mp4", 5), video("trip/myproxy.mp4", 5), video("trip/v2_start.mp4", 5),
             video("a/same.mp4", 8, "2024-07-03T10:00:00", 100),
             video("b/same.mp4", 8, "2024-07-03T10:00:00", 100), photo("trip/walk.jpg")});
  auto ctx = p.ctx();
  const auto& hidden = ctx->hidden();
  const std::set<std::string> expected = {"trip/walk_small.mp4",  "trip/cut_v2.mp4", "trip/cut_v12_b.mp4",
                                          "trip/movie_FINAL.mov", "trip/long.mp4",   "trip/Card_1.mp4",
                                          "trip/myproxy.mp4",     "b/same.mp4"};
  // Copying into a std::set makes the comparison independent of the order in which hidden() keeps
  // its entries.
  EXPECT_EQ(std::set<std::string>(hidden.begin(), hidden.end()), expected);
}

TEST(Cards, ViewsRangesAndKeyOrder) {
  Project p({video("v.mp4", 12.5), photo("p.jpg")});
  Json doc{
      {"settings", {{"photoDur", 3}}},
      {"clips",
       {{"v.mp4",
         {{"status", "must"},
          {"segs",
           Json::array({{{"id", "f1"}, {"in", 1.25}, {"out", 4}, {"label", "wave"}, {"mode", "exact"}}})}}}}},
      {"board", Json::array()}};
  auto ctx = p.ctx();
  // The card mixes values worth showing with ones that say nothing: denoise false and an empty
  // motion must vanish from the view, but vol 0 must stay, because silence differs from no volume
  // set.
  Json frag = clip_card("c1", "v.mp4", "f1");
  frag["speed"] = 2;
  frag["vol"] = 0;
  frag["denoise"] = false;
  frag["motion"] = "";
  frag["note"] = "keep";
  frag["tr"] = {{"type", "cut"}};
  frag["texts"] = Json::array({{{"id", "t"}, {"text", "Hi"}, {"style", "title"}, {"pos", ""}, {"x", 0.5}}});
  Json v = card_summary(*ctx, doc, frag, 0);
  // The label comes from the fragment and must from the clip's status, not from the card. The
  // number is the index passed in plus one.
  EXPECT_EQ(keys_of(v), (std::vector<std::string>{"n", "id", "type", "clip", "start", "end", "seconds",
                                                  "fragment_id", "label", "must", "speed", "volume", "note",
                                                  "transition_before", "texts"}));
  // The length is out minus in, 4 - 1.25, and is not divided by the speed of 2.
  EXPECT_EQ(v["seconds"], 2.75);
  EXPECT_EQ(v["volume"], 0);
  EXPECT_EQ(v["texts"], Json::array({{{"text", "Hi"}, {"style", "title"}}}));

  // A deleted fragment falls back to the whole clip.
  Json whole = card_summary(*ctx, doc, clip_card("c2", "v.mp4", "gone"), 1);
  EXPECT_EQ(whole["end"], 12.5);
  EXPECT_EQ(whole["whole_clip"], true);

  // A photo has no start or end; without a dur on the card its seconds come from the photoDur
  // setting.
  EXPECT_EQ(
      card_summary(*ctx, doc, clip_card("c3", "p.jpg"), 2),
      Json({{"n", 3}, {"id", "c3"}, {"type", "clip"}, {"clip", "p.jpg"}, {"kind", "photo"}, {"seconds", 3}}));
  // A clip that the library does not know still gets an entry, flagged and without times, so the
  // card numbers keep matching the board.
  EXPECT_EQ(card_summary(*ctx, doc, clip_card("c4", "lost.mp4"), 3),
            Json({{"n", 4}, {"id", "c4"}, {"type", "clip"}, {"clip", "lost.mp4"}, {"missing_file", true}}));

  struct RangeCase {
    Json card;
    std::pair<double, double> range;
  };
  // An asset without any length gets 5 seconds. srcDur is added to in, so 2 and 7 end at 9, while
  // an explicit out wins over dur: the third case ends at 3, not 11. Gaps and chapters play no
  // source, so their range is empty even when a gap has a duration.
  const std::vector<RangeCase> ranges = {
      {{{"type", "asset"}, {"path", "a.png"}}, {0, 5}},
      {{{"type", "asset"}, {"in", 2}, {"srcDur", 7}}, {2, 9}},
      {{{"type", "asset"}, {"in", 2}, {"out", 3}, {"dur", 9}}, {2, 3}},
      {{{"type", "clip"}, {"clip", "p.jpg"}, {"dur", 6}}, {0, 6}},
      {{{"type", "gap"}, {"dur", 4}}, {0, 0}},
      {{{"type", "chapter"}}, {0, 0}},
  };
  for (const RangeCase& c : ranges) EXPECT_EQ(card_range(*ctx, doc, c.card), c.range) << c.card.dump();
}

TEST(Board, ChaptersOnlyIsNotBusyAndDraftsNeverAre) {
  Project p({video("v.mp4", 3)});
  auto ctx = p.ctx();
  // Chapters are only headings, so a board made of them holds no work that a new layout could
  // destroy; a single clip card is enough to make it busy.
  Json chapters{{"board", Json::array({chapter_card("a", "Day 1"), chapter_card("b", "Day 2")})}};
  EXPECT_FALSE(board_busy(chapters, *ctx));
  Json pieces = chapters;
  pieces["board"].push_back(clip_card("c", "v.mp4"));
  EXPECT_TRUE(board_busy(pieces, *ctx));
  // The same board stops being busy once the context is a draft, since edits there do not touch
  // the live storyboard.
  ctx->draft = true;
  EXPECT_FALSE(board_busy(pieces, *ctx));
}

TEST(Board, SignatureIgnoresIdsSpeedAndSoundButSeesFragmentBounds) {
  Json doc{{"clips", {{"v.mp4", {{"segs", Json::array({{{"id", "f"}, {"in", 1}, {"out", 2}}})}}}}},
           {"board", Json::array({clip_card("x", "v.mp4", "f"), chapter_card("y", "T")})}};
  // Because speed is left out of the signature, a draft that only alters speed does not count as a
  // new layout; the Drafts tests build on this.
  const std::string sig = board_sig(doc);
  Json same = doc;
  same["board"][0]["uid"] = "other";
  same["board"][0]["speed"] = 2;
  same["board"][0]["vol"] = 0.5;
  EXPECT_EQ(board_sig(same), sig);
  Json moved = doc;
  // The card itself is unchanged here. The signature has to look up the fragment in clips and take
  // in its bounds, or a trimmed fragment would pass for the same layout.
  moved["clips"]["v.mp4"]["segs"][0]["out"] = 3;
  EXPECT_NE(board_sig(moved), sig);
  Json titled = doc;
  titled["board"][1]["title"] = "U";
  EXPECT_NE(board_sig(titled), sig);
}

TEST(Board, ExportDefaults) {
  Project p({video("v.mp4", 9), photo("p.jpg")});
  auto ctx = p.ctx();
  Json doc{
      {"clips", {{"v.mp4", {{"segs", Json::array({{{"id", "f"}, {"in", 1}, {"out", 2}, {"label", ""}}})}}}}},
      {"board",
       Json::array({{{"uid", "1"}, {"type", "gap"}},
                    {{"uid", "2"}, {"type", "asset"}, {"path", "studio/assets/map.mp4"}, {"dur", nullptr}},
                    {{"uid", "3"}, {"type", "chapter"}, {"note", "n"}},
                    clip_card("4", "v.mp4", "f"),
                    clip_card("5", "lost.mp4"),
                    {{"uid", "6"},
                     {"type", "clip"},
                     {"clip", "p.jpg"},
                     {"seg", nullptr},
                     {"dur", 2},
                     {"tr", {{"type", "dissolve"}}},
                     {"texts", Json::array()}}})}};
  // Six cards give five items, because the card of the unknown lost.mp4 is skipped. The gap gets 5
  // seconds and an empty note, a null dur and an empty label are left out, but a missing asset
  // title is written as null and an empty texts list is kept. The photo's type comes from the
  // library, as its card says clip.
  Json items = board_to_cut(*ctx, doc);
  EXPECT_EQ(items, Json::parse(R"([
    {"type":"gap","note":"","dur":5},
    {"type":"asset","file":"studio/assets/map.mp4","title":null},
    {"type":"chapter","title":"","note":"n"},
    {"type":"clip","file":"v.mp4","in":1,"out":2},
    {"type":"photo","file":"p.jpg","dur":2,"transition":{"type":"dissolve"},"texts":[]}
  ])"));
}

TEST(Board, ChangeSummaryInBothLanguages) {
  Project p({video("v.mp4", 9)});
  auto ctx = p.ctx();
  Json base{{"board", Json::array()}};
  for (int i = 1; i <= 6; ++i) base["board"].push_back(clip_card("u" + std::to_string(i), "v.mp4"));
  Json now = base;
  now["board"].erase(1);         // card 2
  // The card is copied before it is erased. Its index is 3, not 4, because removing card 2 has
  // already shifted the rest.
  Json fifth = now["board"][3];  // card 5
  now["board"].erase(3);
  now["board"].insert(now["board"].begin(), fifth);
  // The board now reads u5, u1, u3, u4, u6. Numbers refer to the old board, and the order is
  // judged on the surviving cards, since a removal alone would not count as a reordering.
  EXPECT_EQ(board_change_summary(*ctx, base, now), "removed #2; changed the order");

  Json edited = base;
  edited["board"][2]["note"] = "x";
  edited["board"][0]["tr"] = {{"type", "cut"}};
  edited["board"][4]["note"] = "y";
  edited["board"].push_back(clip_card("new", "v.mp4"));
  // Cards are matched by uid and the result is grouped by kind of change, not by the sequence of
  // edits, so the notes on cards 3 and 5 share one entry. The added card takes its number from the
  // new board.
  EXPECT_EQ(board_change_summary(*ctx, base, edited), "added #7; transition of #1; note on #3, #5");
  set_lang("ru");
  EXPECT_EQ(board_change_summary(*ctx, base, edited), "добавил #7; переход у #1; заметка на #3, #5");
  // The language is shared state that outlives this test, so it must go back to English for the
  // expectations that follow.
  set_lang("en");
  EXPECT_EQ(board_change_summary(*ctx, base, base), "");
}

TEST(Board, CardReferencesAndTimes) {
  Json doc{{"board", Json::array()}};
  for (int i = 1; i <= 10; ++i) doc["board"].push_back(clip_card("id" + std::to_string(i), "v.mp4"));
  doc["board"][9]["uid"] = "99";
  // A number counts from 1, so each form of 3 finds index 2. Hash marks and trailing spaces are
  // stripped, and a uid works as well.
  for (Json ref : {Json("#3"), Json(3), Json("3"), Json("##3 "), Json("id3")})
    EXPECT_EQ(find_card(doc, ref), 2u);
  EXPECT_EQ(find_card(doc, 99), 9u);  // no card 99, but a uid that reads so
  // Catching by hand lets the message be checked. Card 0 does not exist, and the error names the
  // size of the board so the caller can pick a valid number.
  try {
    find_card(doc, 0);
    FAIL();
  } catch (const ToolError& e) {
    EXPECT_STREQ(e.what(), "no card 0 (the storyboard has 10)");
  }
  // 15.25 lies exactly between two tenths and must come out as 15.2, so rounding halves up would
  // break this.
  EXPECT_EQ(fmt_seconds(75.25), "1:15.2");
  EXPECT_EQ(fmt_seconds(5), "0:05.0");
  EXPECT_EQ(fmt_seconds(0), "0:00.0");
}

TEST(Texts, NormalisedIntoStoredForm) {
  // Six entries give three: the blank text, the bare string and the number are dropped. A start of
  // -1 is raised to 0 and a dur of 0.1 to 0.3, while 1.234 is rounded to 1.23. The unknown style
  // banner becomes caption, the position left is discarded, and a missing dur is 2.5 for the
  // subtitle but 3 for the caption.
  Json in = Json::parse(R"([
    {"text":"  Top  ","style":"title","start":-1,"dur":0.1,"pos":"top","x":0.3,"font":"Serif"},
    {"text":"Said","style":"subtitle"},
    {"text":"x","style":"banner","start":1.234,"pos":"left"},
    {"text":"   "}, "plain", 5
  ])");
  Json out = normalized_texts(in);
  ASSERT_EQ(out.size(), 3u);
  for (Json& t : out) {
    // Ids are made during the call, so only their length is checked; they are then erased so that
    // the rest can be compared literally.
    EXPECT_EQ(t["id"].get<std::string>().size(), 7u);
    t.erase("id");
  }
  EXPECT_EQ(out, Json::parse(R"([
    {"text":"Top","style":"title","start":0,"dur":0.3,"pos":"top"},
    {"text":"Said","style":"subtitle","start":0,"dur":2.5},
    {"text":"x","style":"caption","start":1.23,"dur":3}
  ])"));
  // A start that is not a number is refused, unlike an out-of-range one, which is corrected
  // silently.
  EXPECT_THROW(normalized_texts(Json::parse(R"([{"text":"a","start":"soon"}])")), ToolError);
}

TEST(Layout, CutItemsFromToolCards) {
  Project p({video("day1/v.mp4", 9), photo("day1/p.jpg")});
  auto ctx = p.ctx();
  Json doc{
      {"clips",
       {{"day1/v.mp4", {{"segs", Json::array({{{"id", "f"}, {"in", 1}, {"out", 2}, {"label", "L"}}})}}}}}};
  struct Case {
    Json item;
    Json expected;
  };
  // A bare file name finds the clip in its folder whatever its letter case, and a missing type
  // means clip. A start without an end runs to the end of the file, so 3 gives 3 to 9. The
  // transition "default" leaves no key, as it asks for nothing special. An asset keeps a null dur
  // here, where board_to_cut leaves it out.
  const std::vector<Case> cases = {
      {{{"clip", "v.mp4"}}, {{"type", "clip"}, {"file", "day1/v.mp4"}}},
      {{{"clip", "V.MP4"}, {"start", 3}}, {{"type", "clip"}, {"file", "day1/v.mp4"}, {"in", 3}, {"out", 9}}},
      {{{"type", "Clip"}, {"clip", "v.mp4"}, {"fragment_id", "f"}, {"note", "n"}, {"transition", "default"}},
       {{"type", "clip"}, {"file", "day1/v.mp4"}, {"in", 1}, {"out", 2}, {"label", "L"}, {"note", "n"}}},
      {{{"clip", "p.jpg"}, {"seconds", 2}}, {{"type", "photo"}, {"file", "day1/p.jpg"}, {"dur", 2}}},
      {{{"type", "gap"}}, {{"type", "gap"}, {"note", ""}, {"dur", 5}}},
      {{{"type", "asset"}, {"file", "a.png"}, {"transition", {{"type", "cut"}}}},
       {{"type", "asset"},
        {"file", "a.png"},
        {"title", nullptr},
        {"dur", nullptr},
        {"transition", {{"type", "cut"}}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(cut_item(*ctx, doc, c.item), c.expected) << c.item.dump();
  // An unknown fragment in a request is an error, while card_summary shows a stored card whose
  // fragment is gone as the whole clip.
  EXPECT_THROW(cut_item(*ctx, doc, Json{{"clip", "v.mp4"}, {"fragment_id", "zz"}}), ToolError);
  EXPECT_THROW(cut_item(*ctx, doc, Json{{"clip", "nope.mp4"}}), ToolError);
}

// Gives each draft test a fresh project with three clips. claude_cut reads the file in which
// finish_draft leaves a layout it only proposes; call it only after such a result.
class Drafts : public ::testing::Test {
 protected:
  Project p{{video("a.mp4", 9), video("b.mp4", 9), video("c.mp4", 9)}};
  Json claude_cut() { return read_json_file(p.lib().work() / "claude_cut.json"); }
};

TEST_F(Drafts, SpeedOnlyChangeIsOtherAndKeepsTheUsersEdits) {
  p.save(Json{{"settings", {{"style", "calm"}}},
              {"clips", {{"a.mp4", {{"note", "x"}}}}},
              {"board", Json::array({clip_card("1", "a.mp4"), clip_card("2", "b.mp4")})},
              {"notes", Json::array({{{"id", "n1"}, {"text", "old"}}})}});
  // The draft must be taken before the user's edit further down, so that finish_draft meets a live
  // project that has moved on since.
  auto ctx = p.draft_ctx();
  ctx->store->mutate(
      [](Json& doc) {
        doc["board"][0]["speed"] = 2;
        doc["clips"]["b.mp4"] = {{"status", "must"}};
        doc["settings"]["music"] = "piano";
        doc["notes"] = Json::array({{{"id", "n2"}, {"text", "new"}}});
        return Json();
      },
      "");
  // Meanwhile the user changes something else in the live project.
  p.store().mutate([](Json& doc) { doc["clips"]["c.mp4"] = {{"note", "mine"}}; });

  // The signature ignores speed, so no layout is offered and the remaining edits are merged into
  // the live project. Clips merge one by one, which is why b.mp4 from the draft and c.mp4 from the
  // user both survive, whereas the notes list is taken over whole and n1 disappears.
  EXPECT_EQ(finish_draft(*ctx), "other");
  Json live = *p.store().read();
  EXPECT_EQ(live["clips"]["b.mp4"]["status"], "must");
  EXPECT_EQ(live["clips"]["c.mp4"]["note"], "mine");
  EXPECT_EQ(live["settings"]["music"], "piano");
  EXPECT_EQ(live["notes"], Json::parse(R"([{"id":"n2","text":"new"}])"));
  // The live board is left as it was, so the draft's speed change does not arrive with the other
  // edits.
  EXPECT_FALSE(live["board"][0].contains("speed"));
  EXPECT_FALSE(std::filesystem::exists(p.lib().work() / "claude_cut.json"));
  EXPECT_EQ(p.store().rev_info().what, "assistant edits");
}

TEST_F(Drafts, ANewLayoutIsOfferedOverPiecesAndAppliedOverChapters) {
  p.save(Json{
      {"board", Json::array({clip_card("1", "a.mp4"), clip_card("2", "b.mp4"), clip_card("3", "c.mp4")})}});
  auto ctx = p.draft_ctx();
  ctx->store->mutate(
      [](Json& doc) {
        doc["board"].erase(1);
        return Json();
      },
      "");
  // The live board holds clips, so the new layout is written as an offer under the given title.
  // The summary kept in the context is the same text as the offer's note.
  EXPECT_EQ(finish_draft(*ctx, "AI edits"), "proposed");
  EXPECT_EQ(ctx->change_summary, "removed #2");
  Json offer = claude_cut();
  EXPECT_EQ(offer["title"], "AI edits");
  EXPECT_EQ(offer["note"], "removed #2");
  EXPECT_EQ(offer["items"].size(), 2u);
  EXPECT_EQ(p.store().read()->at("board").size(), 3u);  // the user's storyboard is untouched

  p.save(Json{{"board", Json::array({chapter_card("c", "Day 1")})}});
  // A new draft is needed, because the earlier one started from the board with three clips.
  auto fresh = p.draft_ctx();
  fresh->store->mutate(
      [](Json& doc) {
        doc["board"].push_back(clip_card("n", "a.mp4"));
        return Json();
      },
      "");
  // Only a chapter stood in the live board, so the layout replaces it at once, and the old board
  // is kept in prevBoard so that it can be brought back.
  EXPECT_EQ(finish_draft(*fresh), "applied");
  Json live = *p.store().read();
  EXPECT_EQ(live["board"].size(), 2u);
  EXPECT_EQ(live["prevBoard"], Json::array({chapter_card("c", "Day 1")}));

  EXPECT_EQ(finish_draft(*p.draft_ctx()), std::nullopt);  // nothing changed
  EXPECT_EQ(finish_draft(*p.ctx()), std::nullopt);        // not a draft
}

TEST_F(Drafts, AFailingChangeLeavesTheDraftUntouched) {
  p.save(Json{{"settings", {{"title", "T"}}}});
  auto ctx = p.draft_ctx();
  // The change writes the title first and throws afterwards, so the check below fails unless
  // mutate discards a half-made edit.
  EXPECT_THROW(ctx->store->mutate(
                   [](Json& doc) -> Json {
                     doc["settings"]["title"] = "X";
                     throw ToolError("no");
                   },
                   ""),
               ToolError);
  EXPECT_EQ(ctx->state()["settings"]["title"], "T");
  // The cast to a reference throws if the draft context holds another kind of store. A failed edit
  // must not mark the draft as changed.
  EXPECT_FALSE(dynamic_cast<DraftStore&>(*ctx->store).changed);
}

TEST(Layout, OfferIsWrittenWholeWithTextKept) {
  Project p({video("v.mp4", 3)});
  auto ctx = p.ctx();
  propose_offer(*ctx, Json::array({{{"type", "chapter"}, {"title", "Озеро"}}}), "Раскладка", "note");
  // The raw text is compared because parsing would hide what matters here: the one-space indent,
  // the order of the keys and Cyrillic written as it is, not as escapes.
  std::string text = read_file(p.lib().work() / "claude_cut.json").value();
  EXPECT_EQ(
      text,
      "{\n \"title\": \"Раскладка\",\n \"note\": \"note\",\n \"items\": [\n  {\n   \"type\": \"chapter\",\n"
      "   \"title\": \"Озеро\"\n  }\n ]\n}");
  // No temporary file may remain beside the finished offer.
  EXPECT_FALSE(std::filesystem::exists(p.lib().work() / "claude_cut.json.tmp"));
}

}  // namespace
}  // namespace montra::test

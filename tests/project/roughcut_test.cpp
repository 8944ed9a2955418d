// The rough-cut builder through tool_call: candidates and their pieces, day budgets, ★ marks, topics,
// requested days, offers on a busy storyboard, both languages, and resizing pieces.

#include "project/roughcut.h"

#include <gtest/gtest.h>

#include <map>

#include "core/fs.h"
#include "core/text.h"
#include "fixtures/tool_text.h"
#include "project/project_fixture.h"
#include "project/tools/tool_table.h"

namespace montra::test {
namespace {

// Analysis summaries by clip id; `vision` is how many files have a shot description.
class FakeIndex : public IndexView {
 public:
  // A clip without a brief gives an empty object, so tests need to describe just the clips they
  // care about.
  Json short_of(const Item& it) const override { return briefs.value(it.id, Json::object()); }
  Json counts() const override { return Json{{"basic", 1}, {"speech", 0}, {"vision", vision}, {"total", 3}}; }
  Json briefs = Json::object();
  // Set to 0 to imitate footage whose shots were never described, which changes the warning about
  // an unmatched topic.
  int vision = 1;
};

// The tool's JSON result, or its error text.
Json build(Project& p, const Json& args, std::shared_ptr<FakeIndex> index = nullptr) {
  CtxFactory f = [&] {
    auto c = p.ctx();
    // Overrides the index even when it is null, so a build without one runs as if nothing had been
    // analysed.
    c->index = index;
    return c;
  };
  ToolResult r = tool_call(f, "auto_storyboard", args);
  std::string text = result_text(r);
  // An error comes back as a JSON string and a result as an object, so tests tell them apart with
  // is_object() and is_string().
  return r.is_error ? Json(text) : Json::parse(text);
}

// The storyboard as short lines: "# title" for a chapter, "clip in-out" for a piece, "clip" for a
// photo or whole clip.
std::vector<std::string> layout(const Json& doc) {
  std::vector<std::string> out;
  // Cards other than chapters must have both "clip" and "seg", since they are read without a
  // check. A gap card would not do here.
  for (const Json& card : doc["board"]) {
    if (card["type"] == "chapter") {
      out.push_back("# " + card["title"].get<std::string>());
      continue;
    }
    std::string line = card["clip"];
    // A null or unknown seg finds nothing, which leaves the bare clip name for photos and whole
    // clips.
    if (const Json* seg = find_seg(doc, line, card["seg"]))
      line += " " + fmt_g((*seg)["in"].get<double>()) + "-" + fmt_g((*seg)["out"].get<double>());
    out.push_back(line);
  }
  return out;
}

// Reads the store afresh, so it shows what was really written and not what the tool claimed. The
// project must already have a document, because the optional is not checked.
Json saved(Project& p) { return *p.store().read(); }

TEST(RoughCut, DayBudgetsFollowTheMaterialWithSlack) {
  // Target 4 minutes; day 1 has 600 s of fragments and day 2 200 s: budgets 180 s and 60 s, filled up to
  // 189 s and 63 s. Equal scores keep scan order; a piece that does not fit is passed over for later ones.
  Project p({video("d1a.mp4", 350, "2024-07-03T10:00:00"), video("d1b.mp4", 320, "2024-07-03T11:00:00"),
             video("d2.mp4", 300, "2024-07-04T10:00:00")});
  // Builds fragments from plain bounds, with the start in the id: 195 gives "f195". Starts must
  // therefore differ within a clip.
  auto segs = [](std::vector<std::pair<double, double>> bounds) {
    Json list = Json::array();
    for (auto [a, b] : bounds)
      list.push_back(Json{{"id", "f" + fmt_g(a)},
                          {"in", a},
                          {"out", b},
                          {"label", ""},
                          {"mode", "loose"},
                          {"audio", ""},
                          {"src", "ui"}});
    return list;
  };
  // Day 1 adds up to 100 + 95 + 88 + 317 = 600 s, and day 2 to 50 + 20 + 13 + 117 = 200 s. The
  // shares of 240 s are then 240 * 600 / 800 = 180 and 240 * 200 / 800 = 60.
  Json clips{{"d1a.mp4", {{"segs", segs({{0, 100}, {100, 195}, {195, 283}})}}},
             {"d1b.mp4", {{"segs", segs({{0, 317}})}}},
             {"d2.mp4", {{"segs", segs({{0, 50}, {50, 70}, {70, 83}, {83, 200}})}}}};
  // A lone chapter does not make the storyboard busy: the cut replaces it instead of being
  // offered.
  Json old_board = Json::array({chapter_card("c0", "Old")});
  p.save(Json{{"settings", {{"uiLang", "en"}}}, {"clips", clips}, {"board", old_board}});

  Json r = build(p, Json::object());
  ASSERT_TRUE(r.is_object()) << r;
  EXPECT_EQ(r["target_seconds"], 240);
  EXPECT_EQ(r["material_seconds_by_day"], Json::parse(R"({"1": 600, "2": 200})"));
  EXPECT_EQ(r["pieces"], 4);
  // Four pieces and two chapter cards.
  EXPECT_EQ(r["cards"], 6);
  EXPECT_EQ(r["proposed"], false);
  // 100 + 88 on day 1 and 50 + 13 on day 2. The result is 11 s over the target, which the slack
  // allows without a warning.
  EXPECT_DOUBLE_EQ(r["seconds"].get<double>(), 251.0);
  EXPECT_EQ(r["days"], Json::array({1, 2}));
  EXPECT_EQ(r["warnings"], Json::array());
  EXPECT_EQ(r["note"],
            "Rough cut is in the storyboard: 251 s. Tell the user the real length and any warnings; "
            "don't claim more.");

  Json doc = saved(p);
  // After 100 s, the 95 s piece would reach 195, over 189, but the 88 s one reaches 188 and fits.
  // On day 2, 50 + 20 is over 63, while 50 + 13 lands exactly on it, so the limit itself is
  // allowed.
  EXPECT_EQ(layout(doc), (std::vector<std::string>{"# Day 1", "d1a.mp4 0-100", "d1a.mp4 195-283", "# Day 2",
                                                   "d2.mp4 0-50", "d2.mp4 70-83"}));
  // Clips with fragments get no automatic piece: their fragments stay exactly the user's.
  EXPECT_EQ(doc["clips"], clips);
  // The replaced board is kept, so the user's earlier layout is not lost.
  EXPECT_EQ(doc["prevBoard"], old_board);
  EXPECT_EQ(p.store().rev_info().what, "rough cut: 4 pieces");
}

TEST(RoughCut, MarksScoresAndTheFirstPieceOfADay) {
  // Three 20-second clips, one day, a 3-second target: every piece (5 s) is over the budget, so a day
  // takes its best candidate, and every ★.
  struct Case {
    std::vector<Json> status;  // per clip a, b, c
    Json briefs;
    std::vector<std::string> chosen;
  };
  // The defect covers the first 6 s of the clip. It lowers the clip's rank but is not a ban like
  // the status "out".
  const Json defect = Json::parse(R"({"issues": [{"kind": "темно", "a": 0, "b": 6}]})");
  // With nothing to tell them apart, the earliest clip wins. A "must" clip displaces it, and two
  // of them are both taken in spite of the budget. An "in" mark or a description also beats a
  // plain clip. In the fifth case b is out and a has a defect, which leaves c.
  const std::vector<Case> cases = {
      {{nullptr, nullptr, nullptr}, Json::object(), {"a.mp4"}},
      {{nullptr, "must", nullptr}, Json::object(), {"b.mp4"}},
      {{"must", nullptr, "must"}, Json::object(), {"a.mp4", "c.mp4"}},
      {{nullptr, nullptr, "in"}, Json::object(), {"c.mp4"}},
      {{nullptr, "out", nullptr}, {{"a.mp4", defect}}, {"c.mp4"}},
      {{nullptr, nullptr, nullptr}, {{"b.mp4", {{"desc", "a ridge"}}}}, {"b.mp4"}},
  };
  for (const Case& c : cases) {
    Project p({video("a.mp4", 20, "2024-07-03T10:00:00"), video("b.mp4", 20, "2024-07-03T11:00:00"),
               video("c.mp4", 20, "2024-07-03T12:00:00")});
    Json clips = Json::object();
    // The ids are made from the index: 0, 1 and 2 give a.mp4, b.mp4 and c.mp4.
    for (size_t i = 0; i < 3; ++i) clips[std::string(1, char('a' + i)) + ".mp4"] = {{"status", c.status[i]}};
    p.save(Json{{"clips", clips}});
    auto index = std::make_shared<FakeIndex>();
    index->briefs = c.briefs;
    // 0.05 minutes is 3 s, less than a single piece, so what is chosen depends on rank and marks
    // and not on filling up time.
    Json r = build(p, {{"minutes", 0.05}}, index);
    ASSERT_TRUE(r.is_object()) << r;
    std::vector<std::string> chosen;
    const Json doc = saved(p);
    // A cut within one day has no chapter cards, so "clip" can be read from each card.
    for (const Json& card : doc["board"]) chosen.push_back(card["clip"]);
    EXPECT_EQ(chosen, c.chosen) << c.status[0] << c.status[1] << c.status[2] << " " << c.briefs;
  }
}

TEST(RoughCut, PiecesOfAClip) {
  struct Case {
    double dur;
    Json brief;  // null: no analysis at all
    Json args;
    Json segs;  // the user's fragments
    std::vector<std::string> pieces;
  };
  // The best stretch is 4.5 s long with its middle at 6.25, which the cases below use both as it
  // stands and as a centre.
  const Json best = Json::parse(R"({"best": [{"a": 4.0, "b": 8.5, "score": 0.9}]})");
  const Json two =
      Json::parse(R"([{"id": "u1", "in": 2, "out": 5, "label": "", "mode": "loose", "audio": "", "src": "ui"},
                                   {"id": "u2", "in": 10, "out": 14, "label": "", "mode": "exact", "audio": "", "src": "ui"}])");
  // Without analysis, 5 s are taken from the middle of the clip: 10 ± 2.5 gives 7.5-12.5. The 6 s
  // clip is used almost whole, less 0.3 s at either end. A requested length is laid around the
  // best stretch: 6.25 ± 3.5 gives 2.75-9.75. Without such a request the stretch keeps its own
  // bounds. The user's fragments win over the analysis.
  const std::vector<Case> cases = {
      {6, nullptr, Json::object(), Json::array(), {"v.mp4 0.3-5.7"}},
      {20, nullptr, Json::object(), Json::array(), {"v.mp4 7.5-12.5"}},
      {20, best, {{"piece_seconds", 7}}, Json::array(), {"v.mp4 2.75-9.75"}},
      {20, best, Json::object(), Json::array(), {"v.mp4 4-8.5"}},
      // The later best piece is listed first; the earliest in the clip counts.
      {20,
       Json::parse(R"({"best": [{"a": 12, "b": 15}, {"a": 3, "b": 6}]})"),
       Json::object(),
       Json::array(),
       {"v.mp4 3-6"}},
      // The 2-second floor cannot reach past the end of a shorter clip.
      {1.8, nullptr, {{"piece_seconds", 7}}, Json::array(), {"v.mp4 0.18-1.8"}},
      {20, best, Json::object(), two, {"v.mp4 2-5", "v.mp4 10-14"}},
  };
  for (const Case& c : cases) {
    Project p({video("v.mp4", c.dur)});
    p.save(Json{{"clips", {{"v.mp4", {{"segs", c.segs}}}}}});
    std::shared_ptr<FakeIndex> index;
    // A null brief leaves the index itself null, which is a different case from an index that
    // knows nothing about the clip.
    if (!c.brief.is_null()) {
      index = std::make_shared<FakeIndex>();
      index->briefs["v.mp4"] = c.brief;
    }
    Json r = build(p, c.args, index);
    ASSERT_TRUE(r.is_object()) << r;
    Json doc = saved(p);
    EXPECT_EQ(layout(doc), c.pieces) << c.dur << " " << c.brief << " " << c.args;
    const Json& segs = doc["clips"]["v.mp4"]["segs"];
    if (!c.segs.empty()) {
      // The user's fragments are used as they are, and no automatic one is added beside them.
      EXPECT_EQ(segs, c.segs);
    } else {
      ASSERT_EQ(segs.size(), 1u);
      // The src value marks the fragment as the builder's own. Resizing relies on it to decide
      // what may be changed in place, as the last test shows.
      EXPECT_EQ(segs[0]["src"], "claude");
      EXPECT_EQ(segs[0]["mode"], "loose");
      EXPECT_EQ(segs[0]["label"], "");
    }
  }
  // Too short to be a piece.
  Project p({video("blink.mp4", 1.2)});
  // The clip is the project's whole footage, so dropping it leaves nothing to build from, and the
  // result is an error and not an empty cut.
  EXPECT_EQ(build(p, Json::object()), "Error: no suitable footage");
}

TEST(RoughCut, TopicStemsAndWarnings) {
  struct Case {
    std::string query;
    int vision;
    std::vector<std::string> chosen;
    std::string topic;
    std::string warning;
  };
  // Used both to compose the expected warnings and to pick the topic warning out of the list, so
  // the two cannot drift apart.
  const std::string nothing = "No shot matched the topic";
  // "Lakes" meets "lake" by its stem, and "озера" meets "ОЗЕРО" across ending and case. The short
  // word "la" must not match "lake", or lake.mp4 would be in the second cut. star.mp4 is off topic
  // but stays because of its mark. When nothing matches, the topic is dropped and the four clips
  // are used.
  const std::vector<Case> cases = {
      {"Lakes",
       1,
       {"lake.mp4", "star.mp4"},
       "only shots matching the topic: 1 clips; 2 off-topic pieces left out",
       ""},
      {"озера; la",
       1,
       {"star.mp4", "ozero.mp4"},
       "only shots matching the topic: 1 clips; 2 off-topic pieces left out",
       ""},
      {"glacier, ice",
       1,
       {"lake.mp4", "forest.mp4", "star.mp4", "ozero.mp4"},
       "",
       nothing + ". Tell the user."},
      {"glacier",
       0,
       {"lake.mp4", "forest.mp4", "star.mp4", "ozero.mp4"},
       "",
       nothing + " — shot descriptions were never made (run footage analysis with a local vision model), so "
                 "the cut "
                 "ignores the topic. Tell the user."},
  };
  for (const Case& c : cases) {
    Project p({video("lake.mp4", 20, "2024-07-03T10:00:00"), video("forest.mp4", 20, "2024-07-03T11:00:00"),
               video("star.mp4", 20, "2024-07-03T12:00:00"), video("ozero.mp4", 20, "2024-07-03T13:00:00")});
    p.save(Json{{"clips", {{"star.mp4", {{"status", "must"}}}}}});
    auto index = std::make_shared<FakeIndex>();
    index->vision = c.vision;
    index->briefs = Json{{"lake.mp4", {{"desc", "A lake at dawn"}}},
                         {"forest.mp4", {{"desc", "Forest path"}, {"tags", {"trees"}}}},
                         {"star.mp4", {{"desc", "Tent"}}},
                         {"ozero.mp4", {{"desc", "ОЗЕРО у палатки"}}}};
    // Half a minute has room for the four 5 s pieces, so a clip absent from the cut was left out
    // by topic and not by budget.
    Json r = build(p, {{"query", c.query}, {"minutes", 0.5}}, index);
    ASSERT_TRUE(r.is_object()) << r;
    std::vector<std::string> chosen;
    const Json doc = saved(p);
    for (const Json& card : doc["board"]) chosen.push_back(card["clip"]);
    EXPECT_EQ(chosen, c.chosen) << c.query;
    // When the topic was ignored the key is missing, which reads here as an empty string.
    EXPECT_EQ(r.value("topic", ""), c.topic) << c.query;
    std::string warning;
    // Other warnings, such as one about too little footage, may stand in the same list and are not
    // what this test is about.
    for (const Json& w : r["warnings"])
      if (starts_with(w.get<std::string>(), nothing)) warning = w;
    EXPECT_EQ(warning, c.warning) << c.query;
  }
}

TEST(RoughCut, RequestedDaysAndTheTrip) {
  // Trip from July 3rd: July 2nd is day 0 and only used when asked for.
  struct Case {
    Json args;
    Json result;  // the error text, or the layout
    std::string warning;
  };
  const std::string tail =
      " s is not reachable. Tell the user; if they did not ask for specific days, call again "
      "without days.";
  // A cut of one day has no chapters, and day 0 is titled by its date, not by a number. Requested
  // days are sorted, so {5, 3} is reported as [3, 5]. Falling a little short brings no warning: 5
  // s of 6, or 10 s of 12. The last case passes a string where a list is due.
  const std::vector<Case> cases = {
      {Json::object(), Json::array({"# Day 1", "a.mp4 7.5-12.5", "# Day 2", "b.mp4 7.5-12.5"}),
       "Only 10 s of usable material — the target 240" + tail},
      {{{"days", {0}}},
       Json::array({"before.mp4 7.5-12.5"}),
       "Only 5 s of usable material in days [0] — the target 240" + tail},
      {{{"days", {2, 0}}, {"minutes", 1}},
       Json::array({"# 02.07", "before.mp4 7.5-12.5", "# Day 2", "b.mp4 7.5-12.5"}),
       "Only 10 s of usable material in days [0, 2] — the target 60" + tail},
      {{{"days", {2}}, {"minutes", 0.1}}, Json::array({"b.mp4 7.5-12.5"}), ""},
      {{{"days", {1, 2}}, {"chapters", false}, {"minutes", 0.2}},
       Json::array({"a.mp4 7.5-12.5", "b.mp4 7.5-12.5"}),
       ""},
      {{{"days", {3}}}, "Error: no suitable footage for days [3]", ""},
      {{{"days", {5, 3}}}, "Error: no suitable footage for days [3, 5]", ""},
      {{{"days", "2"}}, "Error: days must be a list of integers", ""},
  };
  for (const Case& c : cases) {
    Project p({video("before.mp4", 20, "2024-07-02T18:00:00"), video("a.mp4", 20, "2024-07-03T10:00:00"),
               video("b.mp4", 20, "2024-07-04T10:00:00")});
    p.save(Json{{"settings", {{"trip", {{"start", "2024-07-03"}}}, {"uiLang", "en"}}}});
    Json r = build(p, c.args);
    if (c.result.is_string()) {
      EXPECT_EQ(r, c.result) << c.args;
      // A refused request must leave the board untouched, still empty as it was saved.
      EXPECT_EQ(saved(p)["board"], Json::array()) << c.args;
      continue;
    }
    ASSERT_TRUE(r.is_object()) << c.args << " " << r;
    EXPECT_EQ(Json(layout(saved(p))), c.result) << c.args;
    // An empty list counts as an empty string, so a case with no expected warning also checks that
    // none was given.
    EXPECT_EQ(r["warnings"].empty() ? "" : r["warnings"][0].get<std::string>(), c.warning) << c.args;
  }
}

TEST(RoughCut, BusyStoryboardGetsAnOfferInEitherLanguage) {
  struct Case {
    std::string lang;
    bool by_request;  // the language comes with the request, not from the last page that spoke
    Json settings;
    std::vector<std::string> written;
    std::string what, title;
  };
  // The piece lasts 5 s and the photo 3 s by "photoDur", 8 s together or 0.13 minutes, which the
  // title shows as 0.1.
  const std::vector<Case> cases = {
      {"en",
       false,
       {{"uiLang", "en"}, {"photoDur", 3}},
       {"# Day 1", "a.mp4 7.5-12.5", "# Day 2", "p.jpg"},
       "rough cut: 2 pieces",
       "Rough cut · 0.1 min"},
      {"ru",
       false,
       {{"photoDur", 3}},
       {"# День 1", "a.mp4 7.5-12.5", "# День 2", "p.jpg"},
       "черновая сборка: 2 кусков",
       "Черновая сборка · 0.1 мин"},
      // A Russian page's request names the chapters in Russian even in a project last saved in English.
      {"ru",
       true,
       {{"uiLang", "en"}, {"photoDur", 3}},
       {"# День 1", "a.mp4 7.5-12.5", "# День 2", "p.jpg"},
       "черновая сборка: 2 кусков",
       "Черновая сборка · 0.1 мин"},
  };
  // set_lang outlasts the test, and a failed ASSERT returns early. A destructor puts English back
  // on either way out.
  struct Restore {
    ~Restore() { set_lang("en"); }
  } restore;
  for (const Case& c : cases) {
    // Lives until the end of the loop body, so the first cut and the later offer are both made in
    // the request's language.
    std::optional<LangScope> request;
    if (c.by_request)
      request.emplace(c.lang);
    else
      set_lang(c.lang);
    Project p({video("a.mp4", 20, "2024-07-03T10:00:00"), photo("p.jpg", "2024-07-04T10:00:00")});
    p.save(Json{{"settings", c.settings}});
    Json first = build(p, Json::object());
    ASSERT_TRUE(first.is_object()) << first;
    EXPECT_EQ(layout(saved(p)), c.written) << c.lang;
    EXPECT_EQ(p.store().rev_info().what, c.what);

    // Now the storyboard holds pieces: the same cut is offered and the project stays as it is.
    const long rev = p.store().rev();
    // Taken after the first build, so what follows compares against a storyboard that already
    // holds pieces.
    const Json before = saved(p);
    Json second = build(p, Json::object());
    ASSERT_TRUE(second.is_object()) << second;
    EXPECT_EQ(second["proposed"], true);
    // The offer counts its two pieces here, although its items below also include two chapters.
    EXPECT_EQ(second["cards"], 2);
    // The note is in English in the Russian cases too; just the chapters, the title and the
    // history entry follow the language.
    EXPECT_EQ(second["note"],
              "The storyboard was not empty, so the rough cut (8 s) is offered: the user presses "
              "“Accept layout” to load it. Tell the user the real length and any warnings; don't "
              "claim more.");
    // An unchanged revision shows that nothing was written at all, which equal contents alone
    // would not prove.
    EXPECT_EQ(p.store().rev(), rev);
    EXPECT_EQ(saved(p), before);
    // The offer lives in the work folder beside the project, not in the document.
    Json offer = read_json_file(p.lib().work() / "claude_cut.json");
    EXPECT_EQ(offer["title"], c.title);
    EXPECT_EQ(offer["note"], "auto_storyboard");
    ASSERT_EQ(offer["items"].size(), 4u);
    // Drops the "# " that layout() puts before a chapter title.
    EXPECT_EQ(offer["items"][0], (Json{{"type", "chapter"}, {"title", c.written[0].substr(2)}}));
    // Offered items carry the file and its bounds directly, with no card uid or fragment id, since
    // no fragment has been saved for them. A photo has its own type and no bounds.
    EXPECT_EQ(offer["items"][1], (Json{{"type", "clip"}, {"file", "a.mp4"}, {"in", 7.5}, {"out", 12.5}}));
    EXPECT_EQ(offer["items"][3], (Json{{"type", "photo"}, {"file", "p.jpg"}}));
  }
}

// A store whose reads come from before the page's last save, while its changes go to the live store.
class StaleReads : public DocStore {
 public:
  StaleReads(std::shared_ptr<DocStore> live, Json old) : live_(std::move(live)), old_(std::move(old)) {}
  std::optional<Json> read() override { return old_; }
  // Passes the change to the live store, where the function sees the current document. A decision
  // taken from read() alone would be based on the old one.
  std::optional<Json> mutate_if(const MaybeChange& fn, std::string_view what) override {
    return live_->mutate_if(fn, what);
  }

 private:
  std::shared_ptr<DocStore> live_;
  Json old_;
};

TEST(RoughCut, PiecesSavedAfterTheReadAreNotReplaced) {
  Project p({video("a.mp4", 20)});
  p.save(Json::object());
  // The board is still empty in this copy, so going by it the cut could be written straight in.
  const Json before_save = saved(p);
  p.save(Json{{"board", {clip_card("k1", "a.mp4")}}});
  const Json now = saved(p);
  auto ctx = p.ctx();
  // The live store is handed to the wrapper before the pointer is replaced, so the wrapper holds
  // the real store and not itself.
  ctx->store = std::make_shared<StaleReads>(ctx->store, before_save);

  // Called directly, because the test needs this one context with its wrapped store.
  Json r = auto_storyboard(*ctx, Json::object());
  // The stale copy said empty, so an offer proves that the board was checked again inside the
  // change.
  EXPECT_EQ(r["proposed"], true);
  EXPECT_EQ(saved(p), now);
  EXPECT_EQ(read_json_file(p.lib().work() / "claude_cut.json")["items"],
            Json::parse(R"([{"type": "clip", "file": "a.mp4", "in": 7.5, "out": 12.5}])"));
}

TEST(RoughCut, ResizeMovesOnlyTheBuildersOwnFragments) {
  Project p({video("v.mp4", 20), video("w.mp4", 10), video("x.mp4", 20), photo("p.jpg")});
  auto seg = [](const char* id, double a, double b, const char* src) {
    return Json{{"id", id},        {"in", a},     {"out", b},  {"label", ""},
                {"mode", "loose"}, {"audio", ""}, {"src", src}};
  };
  // Three kinds of ownership: c1 is the builder's and used by one card, u1 is the user's, and c2
  // is the builder's but shared by k5 and k6. The chapter is there to show that it is passed over.
  p.save(
      Json{{"clips",
            {{"v.mp4", {{"segs", {seg("c1", 4, 12, "claude")}}}},
             {"w.mp4", {{"segs", {seg("u1", 2, 8, "ui")}}}},
             {"x.mp4", {{"segs", {seg("c2", 4, 12, "claude")}}}}}},
           {"board",
            {clip_card("k1", "v.mp4", "c1"), clip_card("k2", "w.mp4", "u1"), clip_card("k3", "p.jpg"),
             chapter_card("k4", "Day 1"), clip_card("k5", "x.mp4", "c2"), clip_card("k6", "x.mp4", "c2")}}});
  auto piece = [](const Json& doc, size_t card) {
    // The index counts from 0, while resize_cards takes card numbers from 1: card 2 is index 1.
    const Json& c = doc["board"][card];
    const Json* s = find_seg(doc, c["clip"].get<std::string>(), c["seg"]);
    return s ? fmt_g((*s)["in"].get<double>()) + "-" + fmt_g((*s)["out"].get<double>()) : std::string("none");
  };

  // Listed cards: the user's fragment and a fragment another card uses stay; the cards get new ones.
  EXPECT_EQ(resize_cards(*p.ctx(), 3, std::vector<long long>{2, 5, 99}), 2);
  Json doc = saved(p);
  // The new piece keeps the middle of the old one: 2-8 is centred on 5, and 5 ± 1.5 gives 3.5-6.5.
  EXPECT_EQ(piece(doc, 1), "3.5-6.5");
  EXPECT_NE(doc["board"][1]["seg"], "u1");
  ASSERT_TRUE(find_seg(doc, "w.mp4", "u1"));
  EXPECT_EQ(*find_seg(doc, "w.mp4", "u1"), seg("u1", 2, 8, "ui"));
  // k5 gets its own piece around 8, the middle of 4-12. k6 stays on the shared c2, which must
  // therefore keep its bounds.
  EXPECT_EQ(piece(doc, 4), "6.5-9.5");
  EXPECT_EQ(piece(doc, 5), "4-12");
  EXPECT_EQ(piece(doc, 0), "4-12");
  EXPECT_EQ(p.store().rev_info().what, "piece length ≈3 s");

  // Every card, 20 s at most: the builder's own fragment grows in place inside its clip; a photo stays
  // 10 s at most.
  EXPECT_EQ(resize_cards(*p.ctx(), 40), 5);
  doc = saved(p);
  // k1 is the sole user of a fragment the builder made, so it is changed in place and keeps its
  // id.
  EXPECT_EQ(doc["board"][0]["seg"], "c1");
  // Around the middle, 8, a 20 s piece would start at -2. It starts at 0 instead and stops at
  // 19.8, just short of the clip's end.
  EXPECT_EQ(piece(doc, 0), "0-19.8");
  EXPECT_EQ(doc["board"][2]["dur"], 10.0);
  ASSERT_TRUE(find_seg(doc, "w.mp4", "u1"));
  // Card 2 left u1 in the first call, and resizing its newer fragment must not reach back to the
  // user's.
  EXPECT_EQ(*find_seg(doc, "w.mp4", "u1"), seg("u1", 2, 8, "ui"));
  // The history names the length after the cap, 20, and not the 40 that was asked for.
  EXPECT_EQ(p.store().rev_info().what, "piece length ≈20 s");
}

}  // namespace
}  // namespace montra::test

// The cut checker on small boards: each finding with its exact words and number formats, the speech
// share from transcripts or the analysis, the music advice, and the order of the report.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>

#include "core/text.h"
#include "library/transcripts.h"
#include "project/cut_findings.h"
#include "project/project_fixture.h"
#include "project/sound.h"

namespace montra::test {
namespace {

// The analysis as the checker reads it: a short summary per clip id.
class FakeIndex : public IndexView {
 public:
  // Filled by the tests between reports; a clip without an entry reads as an empty object, as if
  // it had no analysis.
  std::map<std::string, Json> shorts;
  Json short_of(const Item& item) const override {
    auto it = shorts.find(item.id);
    return it == shorts.end() ? Json::object() : it->second;
  }
  Json counts() const override { return Json::object(); }
};

Item at_fps(Item it, double fps) {
  it.fps = fps;
  return it;
}

class CheckCut : public ::testing::Test {
 protected:
  // The frame rates matter to the slow-motion test and the lengths of the two long clips to the
  // target test. Lengths are in seconds, so long180.mp4 alone makes a film of three minutes.
  Project p{{at_fps(video("a.mp4", 60), 30), at_fps(video("b.mp4", 60), 30),
             at_fps(video("fast.mp4", 60), 60), video("talk.mp4", 60), video("long180.mp4", 180),
             video("long220.mp4", 220), photo("p.jpg")}};
  // Shared with every context that report() builds, so a change to shorts is seen by the next
  // report.
  std::shared_ptr<FakeIndex> index = std::make_shared<FakeIndex>();
  Json doc = Json{{"settings", Json::object()},
                  {"clips", Json::object()},
                  {"board", Json::array()},
                  {"audio", Json::array()}};
  // Never reset, not even when a test empties the board: old fragments stay under their clips, and
  // a reused id would be ambiguous.
  int segs = 0;

  // Appends a card showing [a, b] of `clip` through a new fragment; returns its number.
  int piece(const std::string& clip, double a, double b, const Json& extra = Json::object()) {
    const std::string id = "s" + std::to_string(++segs);
    doc["clips"][clip]["segs"].push_back(Json{{"id", id}, {"in", a}, {"out", b}});
    Json card = clip_card("u" + std::to_string(doc["board"].size()), clip, id);
    // Merged last, so extra can add fields such as texts or speed and can also replace the card's
    // own.
    card.update(extra);
    doc["board"].push_back(card);
    // The size after the append is the card's number counted from 1, the same numbering the
    // findings use.
    return static_cast<int>(doc["board"].size());
  }
  void add(Json card) { doc["board"].push_back(std::move(card)); }

  Json report() {
    auto ctx = p.ctx();
    ctx->index = index;
    return check_cut(*ctx, doc);
  }
  // The findings of one kind, as (card, message).
  std::vector<std::pair<Json, std::string>> of(const Json& r, const std::string& kind) {
    std::vector<std::pair<Json, std::string>> out;
    for (const Json& f : r["issues"])
      if (f["kind"] == kind) out.emplace_back(f["card"], f["msg"].get<std::string>());
    return out;
  }
};

TEST_F(CheckCut, FlashWritesTheLengthWithTwoDecimals) {
  piece("a.mp4", 1.0, 1.4);
  auto r = report();
  auto flash = of(r, "flash");
  ASSERT_EQ(flash.size(), 1u);
  EXPECT_EQ(flash[0].first, 1);
  EXPECT_EQ(flash[0].second, "piece of 0.40 s — a flash frame; make it ≥1 s or remove it");
  EXPECT_EQ(r["issues"][0]["severity"], "warn");
  EXPECT_EQ(r["summary"], "1 issues");

  set_lang("ru");
  auto ru = of(report(), "flash");
  // The chosen language outlasts the call, so it is set back before the check, which could fail or
  // throw and leave Russian on for later tests.
  set_lang("en");
  EXPECT_EQ(ru.at(0).second, "кусок 0.40 с — мелькнёт вспышкой; сделай ≥1 с или убери");
}

TEST_F(CheckCut, DuplicateNamesTheFirstCard) {
  piece("a.mp4", 0, 3);
  piece("b.mp4", 0, 3);
  piece("a.mp4", 10, 13);
  piece("b.mp4", 10, 13);
  piece("b.mp4", 20, 23);
  piece("a.mp4", 30, 33);
  // Index 2 is card 3. The parameter is taken by value, so the card is copied before the board
  // grows and may move its elements.
  add(doc["board"][2]);  // card 7: the fragment of card 3 again
  auto dup = of(report(), "duplicate");
  // The original is not reported as well: the single finding sits on the later card and points
  // back to the first.
  ASSERT_EQ(dup.size(), 1u);
  EXPECT_EQ(dup[0].first, 7);
  EXPECT_EQ(dup[0].second, "the same piece as #3");
}

TEST_F(CheckCut, JumpAcrossChaptersButNotAcrossAnotherClip) {
  struct Case {
    const char* between;
    size_t jumps;
  } cases[] = {{"", 1}, {"chapter", 1}, {"clip", 0}};
  // The pieces of a.mp4 that end at 14 and start at 14.3 are only 0.3 s apart in the source. A
  // chapter card between them does not hide the jump, but a piece of another clip does. Cards 3
  // and 4 are neighbors from one clip too, yet 25 and 10 are far apart, so they add no finding.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.between);
    doc["board"] = Json::array();
    piece("a.mp4", 0, 3);
    piece("b.mp4", 30, 33);
    piece("a.mp4", 20, 25);
    piece("a.mp4", 10, 14);
    if (std::string(c.between) == "chapter") add(chapter_card("ch", "Evening"));
    if (std::string(c.between) == "clip") piece("b.mp4", 40, 44);
    // The later piece gets the finding. Its number is 5 when nothing is put between and 6
    // otherwise, hence the returned value instead of a constant.
    int last = piece("a.mp4", 14.3, 18);
    auto jumps = of(report(), "jump");
    ASSERT_EQ(jumps.size(), c.jumps);
    if (c.jumps) {
      EXPECT_EQ(jumps[0].first, last);
      EXPECT_EQ(jumps[0].second,
                "the neighboring piece of the same clip nearly touches — a jump cut; separate them or join "
                "into one");
    }
  }
}

TEST_F(CheckCut, DefectNeedsAnOverlapOfAtLeast1_6SecondsInA4SecondPiece) {
  struct Case {
    double b;
    size_t found;
  } cases[] = {{13.0, 1}, {12.5, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.b);
    // The blur starts at 11 s inside a piece that shows 10 to 14. Ending at 13.0 it overlaps by
    // 2.0 s and is reported; ending at 12.5 it overlaps by 1.5 s, below 1.6, and is not. The
    // analysis names the defect in Russian, and the English message translates it.
    index->shorts["a.mp4"] =
        Json{{"issues", Json::array({Json{{"kind", "размыто"}, {"a", 11.0}, {"b", c.b}}})}};
    doc["board"] = Json::array();
    piece("a.mp4", 10, 14);
    auto defects = of(report(), "defect");
    ASSERT_EQ(defects.size(), c.found);
    if (c.found) {
      EXPECT_EQ(defects[0].second, "blurry 11.0–13.0 s in the source — take another piece of the clip");
    }
  }
}

TEST_F(CheckCut, TextsTooShortOrAtTheEdge) {
  struct Case {
    Json text;
    const char* kind;
    const char* msg;  // "" when the kind must not be found
  } cases[] = {
      {Json{{"text", "one two three four five six"}, {"start", 0}, {"dur", 2}}, "text_short",
       "text “one two three four five six” stays 2 s — reading needs ≥2.6 s"},
      {Json{{"text", "one two three four five six"}, {"start", 0}, {"dur", 2.6}}, "text_short", ""},
      {Json{{"text", "Hi"}, {"start", 0}, {"dur", 3}, {"x", 0.5}, {"y", 0.95}, {"size", 0.05}}, "text_safe",
       "the text is at the frame edge — outside the safe area on phones/TV"},
      {Json{{"text", "Hi"}, {"start", 0}, {"dur", 3}, {"x", 0.5}, {"y", 0.9}, {"size", 0.05}}, "text_safe",
       ""},
      {Json{{"text", "Hi"}, {"start", 0}, {"dur", 3}, {"x", 0.5}, {"y", 0.5}, {"size", 0.02}}, "text_small",
       "the text is small — unreadable on a phone"},
      {Json{{"text", "Hi"}, {"start", 3}, {"dur", 3}}, "text_overflow",
       "the text is longer than the piece — it gets cut at the edit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.dump());
    doc["board"] = Json::array();
    piece("a.mp4", 10, 15, Json{{"texts", Json::array({c.text})}});
    // Only the kind under test is looked at, so a case may raise other findings without failing.
    auto found = of(report(), c.kind);
    if (std::string(c.msg).empty()) {
      EXPECT_TRUE(found.empty());
    } else {
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found[0].second, c.msg);
    }
  }
}

TEST_F(CheckCut, SlowMotionOfLowFrameRatesStutters) {
  struct Case {
    const char* clip;
    bool smooth;
    bool choppy;
  } cases[] = {{"a.mp4", false, true}, {"fast.mp4", false, false}, {"a.mp4", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.clip) + (c.smooth ? " smooth" : ""));
    doc["board"] = Json::array();
    Json extra{{"speed", 0.5}};
    if (c.smooth) extra["smooth"] = true;
    piece(c.clip, 0, 4, extra);
    auto r = report();
    // Film time is source time divided by speed: 4 s at 0.5 lasts 8 s.
    EXPECT_EQ(r["film_seconds"], 8.0);
    auto found = of(r, "slowmo_choppy");
    ASSERT_EQ(found.size(), c.choppy ? 1u : 0u);
    if (c.choppy) {
      EXPECT_EQ(
          found[0].second,
          "slow motion 0.5× of a 30 fps source gives ~15 frames/s — it will stutter; turn on “smooth” or "
          "slow down less");
    }
  }
}

TEST_F(CheckCut, LengthAgainstTheTargetWithA36SecondTolerance) {
  // The target is free text with a unit, and the number has to be read out of it: 4 min is 240 s.
  // A film of 180 s is 60 s off and is reported; one of 220 s is 20 s off and stays within 36.
  doc["settings"]["targetMin"] = "4 min";
  struct Case {
    const char* clip;
    size_t found;
  } cases[] = {{"long180.mp4", 1}, {"long220.mp4", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clip);
    // The card names no fragment, so the whole clip plays.
    doc["board"] = Json::array({clip_card("u", c.clip)});
    auto found = of(report(), "length");
    ASSERT_EQ(found.size(), c.found);
    if (c.found) {
      // A null card marks a finding about the film as a whole.
      EXPECT_TRUE(found[0].first.is_null());
      EXPECT_EQ(found[0].second, "length ≈3.0 min, target 4 min");
    }
  }
}

TEST_F(CheckCut, OneMusicOverSpeechFindingNamesTheFirstTrackAndTheSpeechCards) {
  piece("a.mp4", 0, 5);
  piece("talk.mp4", 0, 5);
  piece("a.mp4", 10, 15);
  // A photo has no fragment and takes its length from dur. It counts toward the film's 25 s and
  // ends up among the quiet cards.
  add(Json{{"uid", "p"}, {"type", "clip"}, {"clip", "p.jpg"}, {"seg", nullptr}, {"dur", 5}});
  piece("talk.mp4", 20, 25);
  doc["audio"] = Json::array({Json{{"id", "t1"}, {"name", "Song A"}, {"duck", false}},
                              Json{{"id", "t2"}, {"name", "Song B"}, {"duck", false}}});
  // Built by hand instead of through report(), because the transcript loader has to be replaced
  // before the check.
  auto ctx = p.ctx();
  ctx->index = index;
  ctx->load_transcript = [](const Item& it) {
    std::vector<Phrase> out;
    if (it.id == "talk.mp4")
      for (double s = 0; s < 60; s += 5) out.push_back(Phrase{s, s + 4, "hello there"});
    return out;
  };
  Json r = check_cut(*ctx, doc);
  auto found = of(r, "music_over_speech");
  // Both tracks lack ducking, yet there is one finding, named after the first.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found[0].first.is_null());
  EXPECT_EQ(found[0].second, "track “Song A” is not ducked under speech (speech on #2, #5)");
  EXPECT_EQ(r["music"]["speech_cards"], Json({2, 5}));
  EXPECT_EQ(r["music"]["quiet_cards"], Json({1, 3, 4}));
  // Phrases fill the first 4 s of every 5, so the pieces 0–5 and 20–25 of talk.mp4 hold 4 s each,
  // and 8 / 25 = 0.32.
  EXPECT_EQ(r["music"]["speech_share"], 0.32);  // 8 s of speech in 25 s
  EXPECT_EQ(r["music"]["advice"],
            "Speech in places: duck the music under pieces with speech or pause it; louder on pieces without "
            "speech.");

  // Ducked tracks leave nothing to report.
  for (Json& t : doc["audio"]) t["duck"] = true;
  EXPECT_TRUE(of(check_cut(*ctx, doc), "music_over_speech").empty());
}

TEST_F(CheckCut, WithoutTranscriptsAVoicedClipIsNeitherSpeechNorQuiet) {
  index->shorts["talk.mp4"] = Json{{"voice", true}};
  piece("talk.mp4", 0, 5);
  piece("a.mp4", 0, 5);
  auto r = report();
  // The analysis only says that a voice is present. That is not enough to list card 1 as speech,
  // but it does keep the card off the quiet list below.
  EXPECT_EQ(r["music"]["speech_cards"], Json::array());
  EXPECT_EQ(r["music"]["quiet_cards"], Json({2}));
  EXPECT_EQ(
      r["music"]["advice"],
      "Almost no speech and quiet clip sound — the film most likely needs music (or meaningful live sound).");
}

TEST_F(CheckCut, ErrorsComeFirstAndFilmWideFindingsLeadTheirSeverity) {
  doc["clips"]["b.mp4"]["status"] = "must";
  piece("a.mp4", 0, 0.3);
  doc["clips"]["a.mp4"]["status"] = "out";
  auto r = report();
  std::vector<std::string> kinds;
  for (const Json& f : r["issues"]) kinds.push_back(f["kind"]);
  // The order does not follow the board: the missing must-have clip belongs to no card and leads,
  // the excluded clip on card 1 follows, and the flash warning on the same card comes last.
  EXPECT_EQ(kinds, (std::vector<std::string>{"must_missing", "excluded", "flash"}));
  EXPECT_EQ(r["issues"][0]["msg"], "★ “b.mp4” is marked must-have but is not in the film");
  EXPECT_EQ(r["summary"], "3 issues");
}

TEST_F(CheckCut, GapsOnlyGiveInfoAndNoAllCleanEnding) {
  add(Json{{"uid", "g1"}, {"type", "gap"}, {"note", "sunset"}, {"dur", 4}});
  add(Json{{"uid", "g2"}, {"type", "gap"}, {"note", "market"}, {"dur", 4}});
  auto r = report();
  ASSERT_EQ(r["issues"].size(), 2u);
  for (const Json& f : r["issues"]) {
    EXPECT_EQ(f["severity"], "info");
    EXPECT_EQ(f["msg"], "“AI fragment” is not filled");
  }
  // Info findings are left out of the count, but their presence still withholds the "all clean"
  // ending, which appears below for an empty document.
  EXPECT_EQ(r["summary"], "0 issues");
  // Unfilled gaps add nothing to the film's length, whatever their dur says.
  EXPECT_EQ(r["film_seconds"], 0.0);

  // Even the settings, clips, board and audio keys are gone now; the checker has to treat them as
  // empty.
  doc = Json::object();
  EXPECT_EQ(report()["summary"], "0 issues — all clean");
}

TEST_F(CheckCut, TheToolChecksTheSavedStoryboard) {
  piece("a.mp4", 1.0, 1.4);
  // The tool gets no storyboard in its arguments, so the document must be saved before the call.
  p.save(doc);
  ToolResult r = tool_call(p.factory(), "check_cut", Json::object());
  ASSERT_FALSE(r.is_error) << r.content.dump();
  // The tool returns its report as JSON text inside the first content item, hence the second
  // parse.
  Json report = Json::parse(r.content.at(0).at("text").get<std::string>());
  EXPECT_EQ(report["issues"].at(0)["kind"], "flash");
}

// The findings' table: one row per kind, both languages naming the same values, and the ranking that
// orders the report.
TEST(CutFindings, EveryKindOnceWithBothTextsNamingTheSameValues) {
  std::set<std::string_view> kinds;
  for (const CutFindingRow& row : CUT_FINDINGS) {
    EXPECT_TRUE(kinds.insert(row.kind).second) << row.kind << " has two rows";
    EXPECT_FALSE(row.ru.empty()) << row.kind;
    EXPECT_FALSE(row.en.empty()) << row.kind;
    auto ru = placeholders(row.ru), en = placeholders(row.en);
    // Compared as sets, because the two languages may place the values in a different order or
    // repeat one.
    EXPECT_EQ(std::set(ru.begin(), ru.end()), std::set(en.begin(), en.end())) << row.kind;
  }
  // The order of the enum values is the order of the report, so moving them would reorder the
  // findings.
  EXPECT_LT(Severity::Error, Severity::Warn);
  EXPECT_LT(Severity::Warn, Severity::Info);
  EXPECT_EQ(severity_name(Severity::Error), "error");
  EXPECT_EQ(severity_name(Severity::Warn), "warn");
  EXPECT_EQ(severity_name(Severity::Info), "info");
}

TEST(CutFindings, ValuesGoInAsTheyAre) {
  // The track's name itself looks like a placeholder. It must survive although a value for cards
  // is given too, so inserted values may not be scanned again.
  EXPECT_EQ(finding_text(CutFinding::MusicOverSpeech, {{"name", "{cards}"}, {"cards", "#2"}}),
            "track “{cards}” is not ducked under speech (speech on #2)");
  // This text names the first card, and leaving out a value it needs throws instead of printing
  // the bare placeholder.
  EXPECT_THROW(finding_text(CutFinding::Duplicate), std::logic_error);
}

}  // namespace
}  // namespace montra::test

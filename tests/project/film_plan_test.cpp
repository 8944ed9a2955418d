// A film's saved plan of pieces and the notes left on the film, placed on the cards that played then.

#include <gtest/gtest.h>

#include "core/fs.h"
#include "fixtures/temp_dir.h"
#include "project/film_plan.h"

namespace montra {
namespace {

namespace fs = std::filesystem;

// Three cards: the first dissolves into the second for 0.8 s, the third follows on a cut.
FilmPlan three_cards() {
  // The overlap carries the dissolve: "aaa" runs to 3 and "bbb" starts at 2.2, which leaves 0.8 s
  // in common. "bbb" and "ccc" meet at 5 without sharing time.
  return FilmPlan{{{"aaa", 0, 3}, {"bbb", 2.2, 5}, {"ccc", 5, 7}}, 7};
}

TEST(FilmPlan, TheCardThatPlaysAtEachMoment) {
  const FilmPlan plan = three_cards();
  struct Case {
    const char* what;
    double t;
    // Index into the plan's pieces, or nothing when no card plays at that time.
    std::optional<size_t> piece;
    // Seconds from the start of the piece, not of the film: 2.5 in the film is 0.3 into the piece
    // that starts at 2.2.
    double into;
  };
  // Where pieces overlap or touch, the later one wins, so 5.0 belongs to the third and 4.99 is
  // still 2.79 s into the second. The film's very end is the exception that still counts as
  // inside: 7.0 gives the third card at 2.0 s, whereas 7.5 gives nothing.
  const Case cases[] = {
      {"inside the first card", 1.0, 0, 1.0},
      {"the film's first frame", 0, 0, 0},
      // During the dissolve the card coming in has it: its transition is stored on it.
      {"inside the dissolve", 2.5, 1, 0.3},
      {"the dissolve's first frame", 2.2, 1, 0},
      {"just before the dissolve", 2.19, 0, 2.19},
      {"on the cut between the second and the third", 5.0, 2, 0},
      {"just before the cut", 4.99, 1, 2.79},
      {"the film's end, where a player stops", 7.0, 2, 2.0},
      {"past the end", 7.5, std::nullopt, 0},
      {"before the start", -0.5, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    const auto at = piece_at(plan, c.t);
    // Compared before either optional is read, so a wrong answer stops the test instead of reading
    // an empty value.
    ASSERT_EQ(at.has_value(), c.piece.has_value()) << c.what;
    if (!at) continue;
    EXPECT_EQ(at->piece, *c.piece) << c.what;
    // A tolerance is needed because differences such as 2.5 − 2.2 are not exact in binary.
    EXPECT_NEAR(at->into, c.into, 1e-9) << c.what;
  }
  // Time 0 equals the end of a film of length 0, yet with no pieces there is no card to return.
  EXPECT_FALSE(piece_at(FilmPlan{}, 0)) << "an empty film";
}

TEST(FilmPlan, FilesRoundTripAndForeignTextIsRefused) {
  test::TempDir dir;
  write_film_plan(dir.path(), "v002_final.mp4", three_cards());
  const auto back = read_film_plan(dir.path(), "v002_final.mp4");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->pieces.size(), 3u);
  EXPECT_EQ(back->pieces[1].uid, "bbb");
  EXPECT_DOUBLE_EQ(back->pieces[1].start, 2.2);
  EXPECT_DOUBLE_EQ(back->length, 7);
  // A film without a plan gives no value, which callers can tell apart from a plan that is empty.
  EXPECT_FALSE(read_film_plan(dir.path(), "v003_final.mp4")) << "no plan saved";

  // The film's name becomes part of a file name, so empty names, dot names, path separators and
  // control characters give an empty path.
  for (const char* film : {"", ".", "..", "a/b.mp4", "../v.mp4", "v\n.mp4"})
    EXPECT_TRUE(film_plan_path(dir.path(), film).empty()) << film;

  // Both the length and the list must be present, and the length must not be negative. A piece
  // must be an object with numeric times, must not end before it starts, and must not run past the
  // film: an end of 9 in a film of 5 s refuses the whole plan.
  const char* refused[] = {
      "",
      "[]",
      "{\"pieces\":[]}",
      "{\"length\":5}",
      "{\"length\":-1,\"pieces\":[]}",
      "{\"length\":5,\"pieces\":[{\"uid\":\"a\",\"start\":2,\"end\":1}]}",
      "{\"length\":5,\"pieces\":[{\"uid\":\"a\",\"start\":0,\"end\":9}]}",
      "{\"length\":5,\"pieces\":[{\"uid\":\"a\",\"start\":\"0\",\"end\":1}]}",
      "{\"length\":5,\"pieces\":[7]}",
  };
  for (const char* text : refused) EXPECT_FALSE(parse_film_plan(text)) << text;
  // The uid may be missing. The piece is kept with an empty one, so its time still counts in the
  // plan.
  const auto kept = parse_film_plan("{\"length\":5,\"pieces\":[{\"start\":0,\"end\":5}]}");
  ASSERT_TRUE(kept) << "a piece without a card";
  EXPECT_EQ(kept->pieces[0].uid, "");
}

TEST(FilmPlan, NoteReferencesAsTheBriefWritesThem) {
  struct Case {
    const char* note;
    // Nothing here means the note is not a reference to a moment in a film.
    std::optional<double> t;
    const char* film;
    const char* text;
  };
  // Times come as seconds or as clock values: 1:12 is 72 and 1:02:05 is 3600 + 120 + 5 = 3725. A
  // comma works as the decimal sign, and both languages are read. A "not placed" reason at the end
  // is dropped from the text. The reference must open the note, must have a time, and its seconds
  // must stay under 60, which rules out 1:75.
  const Case cases[] = {
      {"[render v002_final.mp4 @ 21.5s] too dark", 21.5, "v002_final.mp4", "too dark"},
      {"[render v001_preview.mp4 @ 1:12] shaky", 72, "v001_preview.mp4", "shaky"},
      {"[рендер v003_final.mp4 @ 1:02:05] тихо", 3725, "v003_final.mp4", "тихо"},
      {"[render v004_final.mp4 @ 02:13] cut here", 133, "v004_final.mp4", "cut here"},
      {"[render v005_final.mp4 @ 3,5 с] ярче", 3.5, "v005_final.mp4", "ярче"},
      {"[render v006.mp4 @ 0.0s]", 0, "v006.mp4", ""},
      {"[render v007.mp4 @ 9.0s] dark (not placed: the film is shorter than this moment)", 9, "v007.mp4", "dark"},
      {"[render v007.mp4 @ 9.0s] тёмно (не привязано к карточке: фильм короче этого момента)", 9, "v007.mp4",
       "тёмно"},
      {"#3: longer", std::nullopt, "", ""},
      {"[render v002_final.mp4] no time", std::nullopt, "", ""},
      {"[render v002_final.mp4 @ 1:75] not a time", std::nullopt, "", ""},
      {"about [render v002_final.mp4 @ 3s]", std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    const auto ref = film_note_ref(c.note);
    ASSERT_EQ(ref.has_value(), c.t.has_value()) << c.note;
    if (!ref) continue;
    EXPECT_DOUBLE_EQ(ref->t, *c.t) << c.note;
    EXPECT_EQ(ref->film, c.film) << c.note;
    EXPECT_EQ(ref->text, c.text) << c.note;
  }
}

// The storyboard has moved since the render: the third card now comes first, the first card is second,
// and the second card was deleted.
class FilmNotes : public ::testing::Test {
 protected:
  // Only this film gets a plan, so a note on another film name is the case without one.
  void SetUp() override { write_film_plan(dir_.path(), "v002_final.mp4", three_cards()); }
  // "bbb" is missing from this board and "zzz" was not in the plan. Positions therefore differ
  // from the plan's, and a card can be found only by its uid.
  Json doc(Json notes = Json::array()) const {
    return Json{{"board", {{{"uid", "ccc"}}, {{"uid", "aaa"}}, {{"uid", "zzz"}}}}, {"notes", std::move(notes)}};
  }
  test::TempDir dir_;
};

TEST_F(FilmNotes, EachNoteLandsOnTheCardThatPlayedOrSaysWhyNot) {
  using Why = FilmNotePlace::Why;
  struct Case {
    const char* note;
    Why why;
    // Zero-based place on today's board, not in the plan.
    size_t card;
    double into;
  };
  // At 1.0 s "aaa" played, and it now stands at index 1. At 6.0 s it was "ccc", now at index 0, 6
  // − 5 = 1.0 s into it. At 3.0 s "bbb" played, which is no longer on the board. 9.0 lies beyond
  // the film's 7 s. A folder in front of the film's name makes no difference.
  const Case cases[] = {
      {"[render v002_final.mp4 @ 1.0s] too dark", Why::Placed, 1, 1.0},
      {"[render v002_final.mp4 @ 6.0s] shaky", Why::Placed, 0, 1.0},
      {"[render studio/renders/v002_final.mp4 @ 5.5s] a path names the same film", Why::Placed, 0, 0.5},
      {"[render v002_final.mp4 @ 3.0s] the deleted card", Why::CardGone, 0, 0},
      {"[render v002_final.mp4 @ 9.0s] past the end", Why::PastEnd, 0, 0},
      {"[render v009_final.mp4 @ 1.0s] no such film", Why::NoPlan, 0, 0},
  };
  for (const Case& c : cases) {
    const auto ref = film_note_ref(c.note);
    ASSERT_TRUE(ref) << c.note;
    const FilmNotePlace place = place_film_note(doc(), dir_.path(), *ref);
    EXPECT_EQ(place.why, c.why) << c.note;
    // The card and the offset mean something only for a placed note, so they are not checked
    // otherwise.
    if (c.why != Why::Placed) continue;
    EXPECT_EQ(place.card, c.card) << c.note;
    EXPECT_NEAR(place.into, c.into, 1e-9) << c.note;
  }
}

TEST_F(FilmNotes, TheProjectsOwnNoteGivesTheExactMoment) {
  // The brief rounds 4.96 s to 5.0 s, which lies past the cut to the third card: the project's own note
  // tells the moment.
  const Json notes = Json::parse(R"([
    {"id":"n1","kind":"render","path":"v002_final.mp4","t":4.96,"text":"before the cut"},
    {"id":"n2","kind":"render","path":"v001_preview.mp4","t":6.5,"text":"another film"}])");
  const auto ref = film_note_ref("[render v002_final.mp4 @ 5.0s] before the cut");
  ASSERT_TRUE(ref);
  // The stored time 4.96 replaces the rounded 5.0, and at 4.96 the deleted "bbb" was playing. The
  // second stored note is about another film and must not be picked: its 6.5 s would land on
  // "ccc".
  EXPECT_EQ(place_film_note(doc(notes), dir_.path(), *ref).why, FilmNotePlace::Why::CardGone)
      << "the deleted second card played at 4.96 s";
  EXPECT_EQ(place_film_note(doc(), dir_.path(), *ref).card, 0u) << "without the note: the third card at 5.0 s";
}

TEST_F(FilmNotes, TheBriefNamesTheCardOrSaysTheNoteIsNotPlaced) {
  const std::string md =
      "# Film\n\n## Storyboard\n1. c.mp4 (2 s)\n\n## Comments for AI\n- #1: brighter\n"
      "- [render v002_final.mp4 @ 1.0s] too dark\n- [render v002_final.mp4 @ 9.0s] past the end\n";
  const std::string en = place_brief_notes(md, doc(), dir_.path(), false);
  // The text shows positions counted from 1, so index 1 appears as #2. The original reference
  // stays inside the brackets, so the reader can still find the moment.
  EXPECT_NE(en.find("- #2 (1.0 s into the card; render v002_final.mp4 @ 1.0s): too dark\n"), std::string::npos) << en;
  EXPECT_NE(en.find("- [render v002_final.mp4 @ 9.0s] past the end (not placed: the film is shorter than this "
                    "moment)\n"),
            std::string::npos)
      << en;
  EXPECT_NE(en.find("- #1: brighter\n"), std::string::npos) << en;
  // The text above the comments section must pass through unchanged.
  EXPECT_EQ(en.substr(0, 40), md.substr(0, 40));
  const std::string ru = place_brief_notes(md, doc(), dir_.path(), true);
  EXPECT_NE(ru.find("- #2 (1.0 с от начала карточки; render v002_final.mp4 @ 1.0s): too dark"), std::string::npos) << ru;
  EXPECT_NE(ru.find("(не привязано к карточке: фильм короче этого момента)"), std::string::npos) << ru;
  // For a moment past the end there is no line to offer, and the caller gets no value.
  EXPECT_EQ(placed_note_line(doc(), dir_.path(), "[render v002_final.mp4 @ 9.0s] x", false), std::nullopt);
  // The first pass leaves one line that now opens with a card number and one that already carries
  // its reason. Neither may be changed or given a second reason.
  EXPECT_EQ(place_brief_notes(en, doc(), dir_.path(), false), en) << "a brief placed twice stays as it was";
}

}  // namespace
}  // namespace montra

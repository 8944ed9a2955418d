// The local assistant's shortcut for the brief's comments on notes left at moments of a rendered film:
// each lands on the card that played then by the film's saved plan, and one that cannot be placed is
// listed without holding up the user's request.

#include <gtest/gtest.h>

#include "agent/shortcuts.h"
#include "project/film_plan.h"
#include "project/project_fixture.h"
#include "studio/studio.h"

namespace montra::test {
namespace {

class FilmNoteShortcuts : public ::testing::Test {
 protected:
  FilmNoteShortcuts() : p_({video("a.mp4", 10), video("b.mp4", 10), video("c.mp4", 10)}) {}
  void SetUp() override {
    // The film: a.mp4 for 3 s dissolving for 0.8 s into b.mp4, then a cut to c.mp4 at 5 s; 7 s in all.
    write_film_plan(p_.lib().work(), "v002_final.mp4", FilmPlan{{{"c1", 0, 3}, {"c2", 2.2, 5}, {"c3", 5, 7}}, 7});
    studio_ = std::make_unique<Studio>(p_.root(), p_.lib().work());
    run_.conv = studio_->new_conv()["id"].get<std::string>();
  }
  // The storyboard as it is now: the cards of the film in another order, and one more.
  void board() {
    p_.save(Json{{"board",
                  {clip_card("c3", "c.mp4"), clip_card("c1", "a.mp4"), clip_card("c2", "b.mp4"),
                   clip_card("c4", "a.mp4")}}});
  }
  std::vector<std::string> uids() {
    std::vector<std::string> out;
    const Json doc = p_.store().read().value();
    for (const Json& c : doc["board"]) out.push_back(c["uid"]);
    return out;
  }
  std::optional<std::string> comments(std::vector<std::string> notes, const std::string& text) {
    run_.brief_notes = std::move(notes);
    Shortcuts s{*studio_, run_, model_, p_.factory(), text, text, text, "", {}, {}, &rough_cut_};
    return s.comments();
  }
  std::string said(const std::string& kind) {
    std::string out;
    const Json log = studio_->chat_log(run_.conv, 0);
    for (const Json& e : log["entries"])
      if (e["k"] == kind) out += e["text"].get<std::string>() + "\n";
    return out;
  }

  Project p_;
  std::unique_ptr<Studio> studio_;
  ChatRun run_;
  LocalModelInfo model_{"http://127.0.0.1:9", "none", ""};
  std::optional<Json> rough_cut_;
};

TEST_F(FilmNoteShortcuts, ANoteOnTheFilmActsOnTheCardThatPlayedThen) {
  struct Case {
    const char* what;
    const char* note;
    const char* removed;
  };
  const Case cases[] = {
      {"inside the first card", "[render v002_final.mp4 @ 1.0s] remove this", "c1"},
      {"on the cut between the second and the third", "[render v002_final.mp4 @ 5.0s] remove this", "c3"},
      // During a dissolve the card coming in is meant: its transition is stored on it.
      {"inside the dissolve", "[render v002_final.mp4 @ 2.5s] remove this", "c2"},
      {"at the film's end", "[рендер v002_final.mp4 @ 0:07] убери это", "c3"},
  };
  for (const Case& c : cases) {
    board();
    const auto answer = comments({c.note}, "do the comments");
    ASSERT_TRUE(answer) << c.what;
    EXPECT_NE(answer->find("Removed per the comments"), std::string::npos) << c.what << ": " << *answer;
    std::vector<std::string> left = uids();
    EXPECT_EQ(std::find(left.begin(), left.end(), c.removed), left.end()) << c.what;
    EXPECT_EQ(left.size(), 3u) << c.what;
  }
}

TEST_F(FilmNoteShortcuts, ANoteThatCannotBePlacedIsListedAndTheRequestGoesOn) {
  const char* notes[] = {
      "[render v002_final.mp4 @ 9.0s] too dark here",     // past the film's end
      "[render v009_final.mp4 @ 1.0s] too dark here",     // no plan: the film is gone
      "[render v002_final.mp4 @ 1:12] too dark here",     // past the end, in minutes
  };
  for (const char* note : notes) {
    board();
    const std::string before = said("sys");
    // Nothing else in the brief: the message is left to the other shortcuts and the model.
    EXPECT_EQ(comments({note}, "make it two minutes long"), std::nullopt) << note;
    const std::string listed = said("sys").substr(before.size());
    EXPECT_NE(listed.find("Notes on a film not placed on a card: «too dark here»"), std::string::npos) << listed;
    EXPECT_EQ(said("claude").find("Couldn't tell which card"), std::string::npos) << note;
    EXPECT_EQ(uids().size(), 4u) << note;
  }
  // With a note that is placed, both are done and said.
  board();
  const auto answer =
      comments({"[render v002_final.mp4 @ 9.0s] too dark here", "[render v002_final.mp4 @ 6.0s] delete"}, "go");
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("Removed per the comments: #1"), std::string::npos) << *answer;
  EXPECT_NE(answer->find("not placed on a card: «too dark here» (v002_final.mp4 @ 9.0 s — the film is shorter"),
            std::string::npos)
      << *answer;
}

}  // namespace
}  // namespace montra::test

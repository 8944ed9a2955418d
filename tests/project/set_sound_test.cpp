// set_sound: card and track levels, volume lines kept within range and in order, the film's clip-sound
// line and noise removal, and a failing call that writes nothing.

#include <gtest/gtest.h>

#include "core/fs.h"
#include "fixtures/tool_text.h"
#include "project/project_fixture.h"

namespace montra::test {
namespace {

// SetUp saves the same board before each test: k1 is bare, while k2 and track t1 already carry
// settings, so clearing can be told from never having been set. doc() reads the store again, so
// the checks see what was saved.
class SetSound : public ::testing::Test {
 protected:
  Project p{{video("a.mp4", 30)}};

  void SetUp() override {
    Json k2 = clip_card("k2", "a.mp4");
    k2["vol"] = 0.8;
    k2["env"] = Json::parse("[[0, 1], [1, 0.5]]");
    k2["denoise"] = true;
    p.save(Json{{"board", Json::array({clip_card("k1", "a.mp4"), k2})},
                {"audio", Json::parse(R"([{"id": "t1", "vol": 0.5, "env": [[0, 1]]}])")}});
  }
  ToolResult call(const Json& args) { return tool_call(p.factory(), "set_sound", args); }
  Json doc() { return *p.store().read(); }
};

TEST_F(SetSound, ChangesCardsTracksLinesAndDenoise) {
  ToolResult r = call(Json::parse(R"({
    "cards": [{"card": 1, "volume": 2, "volume_line": [[3, 0.5], [-1, 2], "x", [1], [1.234, 0.333]], "denoise": true},
              {"card": "k2", "volume": null, "volume_line": [], "denoise": false}],
    "clip_sound_line": [],
    "tracks": [{"id": "t1", "volume": 0.01, "fade_in": 40, "fade_out": -1, "duck": false, "loop": true,
                "volume_line": []}],
    "denoise_all": true})"));
  ASSERT_FALSE(r.is_error) << r.content.dump();
  EXPECT_EQ(result_text(r),
            "OK: #1, #2, clip sound line: 0 points, track t1, noise removal for the whole film on");
  Json d = doc();
  // Both 2s are capped at 1.5. Of the five points, "x" and [1] are dropped, −1 moves to 0, 1.234
  // and 0.333 are rounded to two decimals, and the rest are sorted by time.
  EXPECT_EQ(d["board"][0]["vol"], 1.5);
  EXPECT_EQ(d["board"][0]["env"], Json::parse("[[0.0, 1.5], [1.23, 0.33], [3.0, 0.5]]"));
  EXPECT_EQ(d["board"][0]["denoise"], true);
  // On a card, null, an empty line and false remove the key; the film's and the track's empty
  // lines are stored as empty arrays.
  for (const char* key : {"vol", "env", "denoise"}) EXPECT_FALSE(d["board"][1].contains(key)) << key;
  EXPECT_EQ(d["clipEnv"], Json::array());
  // Fades are held between 0 and 30: 40 becomes 30 and −1 becomes 0.
  EXPECT_EQ(d["audio"][0], Json::parse(R"({"id": "t1", "vol": 0.01, "env": [], "fadeIn": 30.0, "fadeOut": 0.0,
                                           "duck": false, "loop": true})"));
  EXPECT_EQ(d["settings"]["render"]["denoise"], true);
}

// The second case puts a valid card change before an unknown track, so it fails if changes are
// saved one by one.
TEST_F(SetSound, FailuresWriteNothing) {
  struct Case {
    Json args;
    const char* error;
  } cases[] = {
      {Json::object(), "Error: nothing to change: pass cards, clip_sound_line, tracks or denoise_all"},
      {Json::parse(R"({"cards": [{"card": 1, "volume": 0.3}], "tracks": [{"id": "t9", "volume": 1}]})"),
       "Error: no track t9"},
      {Json::parse(R"({"cards": [{"card": 7, "volume": 0.3}]})"), "Error: no card 7 (the storyboard has 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const std::string before = read_file(p.store().path()).value_or("");
    ToolResult r = call(c.args);
    ASSERT_TRUE(r.is_error);
    EXPECT_EQ(result_text(r), c.error);
    EXPECT_EQ(read_file(p.store().path()).value_or(""), before);
  }
}

}  // namespace
}  // namespace montra::test

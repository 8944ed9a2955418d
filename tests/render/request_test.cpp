/*
 * Drives read_render_request with JSON text and checks both of its outcomes. A faulty request must
 * throw RenderRequestError, whose message and whose problem().said() carry the same English
 * sentence, the latter with a code and arguments as well. A usable one must come back as a
 * RenderRequest with missing values filled in, numbers given as text converted and large values
 * cut to a limit.
 */
#include <gtest/gtest.h>

#include "render/request.h"

namespace montra {
namespace {

TEST(RenderRequest, BadRequestsAreRefusedInOurOwnWords) {
  // "n" counts from one and is 0 for parts that have no number, such as the settings and the
  // music. An entry that is not an object still counts unless it is empty: 5 is a piece without
  // "in", and the 7 in "audio" makes the object after it track 2. A null value is reported as not
  // a number, an absent one as missing.
  const struct {
    const char* request;
    const char* en;
    Json args;
  } cases[] = {
      {R"({"items":[{"in":0,"out":1},{"out":1}]})", R"(piece 2: "in" is missing)",
       Json{{"part", "piece"}, {"n", 2}, {"field", "in"}, {"problem", "missing"}}},
      // Empty entries do not count: the third entry is the second piece.
      {R"({"items":[{"in":0,"out":1},null,{"in":"x","out":1}]})", R"(piece 2: "in" is not a number)",
       Json{{"part", "piece"}, {"n", 2}, {"field", "in"}, {"problem", "not_number"}}},
      {R"({"items":[{"in":0,"out":null}]})", R"(piece 1: "out" is not a number)",
       Json{{"part", "piece"}, {"n", 1}, {"field", "out"}, {"problem", "not_number"}}},
      {R"({"items":[5]})", R"(piece 1: "in" is missing)",
       Json{{"part", "piece"}, {"n", 1}, {"field", "in"}, {"problem", "missing"}}},
      {R"({"items":[{"in":0,"out":1,"speed":[2]}]})", R"(piece 1: "speed" is not a number)",
       Json{{"part", "piece"}, {"n", 1}, {"field", "speed"}, {"problem", "not_number"}}},
      {R"({"items":[{"in":0,"out":1},{"in":0,"out":1,"tr":{"type":"dissolve","dur":"long"}}]})",
       R"(piece 2: "dur" is not a number)",
       Json{{"part", "piece"}, {"n", 2}, {"field", "dur"}, {"problem", "not_number"}}},
      {R"({"fps":"x","items":[{"in":0,"out":1}]})", R"("fps" is not a number)",
       Json{{"part", "settings"}, {"n", 0}, {"field", "fps"}, {"problem", "not_number"}}},
      {R"({"items":[{"in":0,"out":1}],"audio":[7,{"path":"a.mp3","len":"loud"}]})",
       R"(sound track 2: "len" is not a number)",
       Json{{"part", "track"}, {"n", 2}, {"field", "len"}, {"problem", "not_number"}}},
      {R"({"items":[{"in":0,"out":1}],"music":{"path":"a.mp3","vol":"loud"}})", R"(music: "vol" is not a number)",
       Json{{"part", "music"}, {"n", 0}, {"field", "vol"}, {"problem", "not_number"}}},
  };
  for (const auto& c : cases) {
    try {
      read_render_request(parse_json(c.request));
      // Reached only when nothing was thrown; without it a request that is accepted by mistake
      // would pass its case.
      ADD_FAILURE() << "read: " << c.request;
    } catch (const RenderRequestError& e) {
      EXPECT_EQ(std::string(e.what()), c.en) << c.request;
      const Said said = e.problem().said();
      // The code is the same for every row; what differs between the problems travels in the
      // arguments.
      EXPECT_EQ(said.code, "render_request") << c.request;
      EXPECT_EQ(said.en, c.en) << c.request;
      EXPECT_EQ(said.args, c.args) << c.request;
    }
  }
}

TEST(RenderRequest, ReadsWithTheRenderersDefaults) {
  const RenderRequest r = read_render_request(parse_json(R"({
    "kind":"final","textStyle":"large","subtitles":{"mode":"auto"},"warnings":["w"],
    "items":[
      {"uid":"c1","src":{"clip":"a.mp4"},"kind":"video","in":"1.5","out":4,"speed":0,"vol":0,"motionAmt":9},
      {"src":{"asset":"card.png","clip":"b.mp4"},"kind":"photo","in":0,"out":2,"speed":20,
       "tr":{"type":"cut","dur":"not read"},"texts":[{"text":"Hi"}]},
      {"src":{"clip":"c.mp4"},"in":0,"out":1,"tr":{"type":"dissolve","dur":0,"ease":"inQuad"},
       "env":[[0,1],[1,0.5]]}],
    "music":{"path":"song.mp3"}})"));
  EXPECT_EQ(r.settings.kind, "final");
  EXPECT_EQ(r.settings.width, 1920);
  ASSERT_EQ(r.pieces.size(), 3u);
  const RenderPiece& a = r.pieces[0];
  EXPECT_EQ(a.uid, "c1");
  EXPECT_EQ(a.clip, "a.mp4");
  EXPECT_FALSE(a.asset);
  // Given as the text "1.5", which is read as a number.
  EXPECT_DOUBLE_EQ(a.in, 1.5);
  EXPECT_DOUBLE_EQ(a.speed, 1);  // 0 reads as missing
  EXPECT_DOUBLE_EQ(a.vol, 0);    // a silent piece stays silent
  // The request asks for 9, which is cut to the upper limit.
  EXPECT_DOUBLE_EQ(a.motion_amount, 0.4);
  EXPECT_FALSE(a.tr);
  const RenderPiece& b = r.pieces[1];
  EXPECT_EQ(b.asset, "card.png");
  EXPECT_TRUE(b.photo());
  // Cut down from 20.
  EXPECT_DOUBLE_EQ(b.speed, 8);
  EXPECT_EQ(b.tr_type(), "cut");
  // A cut does not read "dur", so the words there raise no error, unlike "long" under a dissolve
  // in the test above, and the default stays.
  EXPECT_DOUBLE_EQ(b.tr->dur, 0.8);
  EXPECT_EQ(b.texts.size(), 1u);
  const RenderPiece& c = r.pieces[2];
  EXPECT_DOUBLE_EQ(c.tr->dur, 0.8);  // 0 reads as missing
  EXPECT_EQ(c.tr->ease, "inQuad");
  EXPECT_TRUE(c.env);
  // Without tracks the music is one track for the whole film, ducked and looped.
  ASSERT_EQ(r.tracks.size(), 1u);
  EXPECT_EQ(r.tracks[0].path, "song.mp3");
  EXPECT_FALSE(r.tracks[0].len);
  EXPECT_DOUBLE_EQ(r.tracks[0].vol, 0.35);
  EXPECT_TRUE(r.tracks[0].duck);
  EXPECT_TRUE(r.tracks[0].loop);
  EXPECT_EQ(r.text_style, "large");
  EXPECT_EQ(r.subs_mode, "auto");
  // The request names a mode but no language, so this is the default.
  EXPECT_EQ(r.subs_lang, "orig");
  EXPECT_EQ(r.warnings, std::vector<std::string>{"w"});
  EXPECT_FALSE(r.warning_codes);
}

}  // namespace
}  // namespace montra

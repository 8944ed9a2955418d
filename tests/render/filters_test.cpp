/*
 * Pins down how filter text, ffmpeg arguments, render settings and soundtrack timing are derived
 * from JSON requests and version strings. The larger tests are tables: one loop feeds each row to
 * the function under test and prints the row's input or description on failure. Filter expressions
 * are compared character for character, so a different bracket or number format fails even where
 * the formula's value is unchanged. Settings and track timings are compared field by field, so a
 * failure points at the field that differs.
 */
#include "render/filters.h"

#include <gtest/gtest.h>

namespace montra {
namespace {

// The curve holds its first value before the first point, runs straight between points and holds
// its last value afterwards. In the first row t=1 gives 1.000+(-0.500)*(1-0)/2 = 0.75. Points are
// put in time order first, because each nested lt(t,...) relies on the earlier times having been
// ruled out.
TEST(EnvExpr, Expressions) {
  struct Case {
    const char* points;
    // No value means there is no curve to apply: no points, a malformed point, or values that stay
    // within 0.0005 of 1. A lone point at 0.4 still gives an expression, since that constant
    // changes the level.
    std::optional<std::string> expr;
  };
  const Case cases[] = {
      {R"([[0,1],[2,0.5]])", "if(lt(t,0.000),1.000,if(lt(t,2.000),1.000+(-0.500)*(t-0.000)/2.000,0.500))"},
      {R"([[1.5,0.4]])", "if(lt(t,1.500),0.400,0.400)"},
      // Unsorted input, numeric strings and a negative multiplier (taken as 0).
      {R"([["2","0.5"],[0,-1]])",
       "if(lt(t,0.000),0.000,if(lt(t,2.000),0.000+(0.500)*(t-0.000)/2.000,0.500))"},
      // Two points at one time: the span is at least 0.001, never a division by zero.
      {R"([[1,0],[1,1]])", "if(lt(t,1.000),0.000,if(lt(t,1.000),0.000+(1.000)*(t-1.000)/0.001,1.000))"},
      {R"([[0,1],[3,1.0005]])", std::nullopt},  // flat
      {R"([])", std::nullopt},
      {R"(null)", std::nullopt},
      {R"([[0,"loud"]])", std::nullopt},
      {R"([[0,1,2]])", std::nullopt},
      {R"([0.5])", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(env_expr(parse_json(c.points)), c.expr) << c.points;
}

// The "out" form mirrors the "in" curve as 1-f(1-q), and "inOut" squeezes one of each into the two
// halves. With Quad, q=0.5 gives 1-0.25 = 0.75 for "out", and q=0.25 gives 0.5^2/2 = 0.125 for
// "inOut". An unknown or incomplete name falls back to plain q.
TEST(EaseExpr, CurvesAndFallbacks) {
  const std::pair<const char*, const char*> cases[] = {
      {"outQuad", "(1-pow((1-(q)),2))"},
      {"inOutQuad", "if(lt(q,0.5),pow((2*(q)),2)/2,1-pow((2-2*(q)),2)/2)"},
      {"inCubic", "pow(q,3)"},
      {"inOutSine", "if(lt(q,0.5),(1-cos(((2*(q)))*PI/2))/2,1-(1-cos(((2-2*(q)))*PI/2))/2)"},
      {"outExpo", "(1-if(lte((1-(q)),0),0,pow(2,10*((1-(q)))-10)))"},
      {"linear", "(q)"},
      {"", "(q)"},
      {"outBounce", "(q)"},  // no such family
      {"inOut", "(q)"},
  };
  for (auto [key, expr] : cases) EXPECT_EQ(ease_expr(key, "q"), expr) << key;
}

// A missing, null or linear ease selects a built-in transition, and slide and zoom stay built in
// whatever their ease. The eased rows for dissolve, black, white and wipe write out a per-pixel
// expression instead.
TEST(XfadeArgs, BuiltInAndCustom) {
  // xfade's P runs from 1 down to 0, so the custom expressions use 1-P as progress. Black and
  // white ease twice, first from A to the plain colour and then from there to B: with inQuad at
  // progress 0.25, A has gone (2*0.25)^2 = 0.25 of the way. PLANE 0 is luma; the chroma planes use
  // the neutral 128.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"dissolve","ease":"linear"})", "transition=fade"},
      {R"({"type":"dissolve"})", "transition=fade"},
      {R"({"type":"slide","ease":"outExpo"})", "transition=slideleft"},
      {R"({"type":"zoom","ease":"inOutCubic"})", "transition=zoomin"},
      {R"({"type":"black","ease":null})", "transition=fadeblack"},
      {R"({"type":"dissolve","ease":"inOutCubic"})",
       "transition=custom:expr='A*(1-if(lt((1-P),0.5),pow((2*((1-P))),3)/2,1-pow((2-2*((1-P))),3)/2))+"
       "B*if(lt((1-P),0.5),pow((2*((1-P))),3)/2,1-pow((2-2*((1-P))),3)/2)'"},
      // A name outside the table is the linear curve, but still the custom path.
      {R"({"type":"dissolve","ease":"outBounce"})", "transition=custom:expr='A*(1-((1-P)))+B*((1-P))'"},
      {R"({"type":"black","ease":"inQuad"})",
       "transition=custom:expr='if(lt((1-P),0.5),A+(if(eq(PLANE,0),16,128)-A)*pow((2*(1-P)),2),"
       "if(eq(PLANE,0),16,128)+(B-if(eq(PLANE,0),16,128))*pow((2*(1-P)-1),2))'"},
      {R"({"type":"white","ease":"inQuad"})",
       "transition=custom:expr='if(lt((1-P),0.5),A+(if(eq(PLANE,0),235,128)-A)*pow((2*(1-P)),2),"
       "if(eq(PLANE,0),235,128)+(B-if(eq(PLANE,0),235,128))*pow((2*(1-P)-1),2))'"},
      {R"({"type":"wipe","ease":"inQuad"})", "transition=custom:expr='if(lt(X,W*pow((1-P),2)),B,A)'"},
  };
  for (auto [tr, args] : cases) EXPECT_EQ(xfade_args(parse_json(tr)), args) << tr;
  // A cut has no blend to describe, so callers have to sort cuts out before asking for xfade
  // arguments.
  EXPECT_THROW(xfade_args(parse_json(R"({"type":"cut"})")), std::invalid_argument);
}

// The major version decides how a filter graph file is passed: 7 takes the "-/filter_complex"
// form, 5 and 6 the script option. A build named "N-112233-..." must not have its digits read as a
// major version.
TEST(FfmpegVersion, MajorAndGraphFileOption) {
  struct Case {
    const char* text;
    int major;
    const char* option;
  };
  const Case cases[] = {
      {"ffmpeg version 7.1 Copyright (c) 2000-2024", 7, "-/filter_complex"},
      {"ffmpeg version n7.1 Copyright", 7, "-/filter_complex"},
      {"ffmpeg version 6.1.1-3ubuntu5 Copyright", 6, "-filter_complex_script"},
      {"ffmpeg version 5.1.6-0+deb12u1", 5, "-filter_complex_script"},
      {"ffmpeg version N-112233-gabcdef", 6, "-filter_complex_script"},  // unreadable: assume 6
      {"", 6, "-filter_complex_script"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_ffmpeg_major(c.text), c.major) << c.text;
    // The option and the file name are two separate arguments, so the path needs no shell quoting.
    EXPECT_EQ(graph_file_args("graph.txt", parse_ffmpeg_major(c.text)),
              (std::vector<std::string>{c.option, "graph.txt"}))
        << c.text;
  }
  // Measured once: the same answer every time, and the form follows it.
  const int major = ffmpeg_major();
  EXPECT_EQ(ffmpeg_major(), major);
  EXPECT_EQ(graph_file_args("g.txt"), graph_file_args("g.txt", major));
}

TEST(Tables, FixedTexts) {
  EXPECT_EQ(XFADE().at("wipe"), "wipeleft");
  EXPECT_EQ(XFADE().count("cut"), 0u);
  // {q} is a placeholder for the progress expression. This curve reaches 2.70158-1.70158 = 1 at
  // q=1 but dips to about -0.088 at q=0.5, so eased values can leave the range 0 to 1.
  EXPECT_EQ(EASE_IN().at("back"), "(2.70158*pow({q},3)-1.70158*pow({q},2))");
}

// The defaults for size, quality and audio bitrate depend on the kind, and an unknown kind counts
// as a preview. The h265 request takes effect in the final row but not in the preview one.
TEST(ReadSettings, Defaults) {
  struct Case {
    const char* spec;
    // Filled by position, so reordering the fields of RenderSettings changes what these rows mean.
    RenderSettings want;
  };
  const Case cases[] = {
      {R"({})", {"preview", 1280, 720, 30, "blur", "draft", false, 128}},
      {R"({"kind":"final"})", {"final", 1920, 1080, 30, "blur", "standard", false, 192}},
      {R"({"kind":"weird","codec":"h265"})", {"preview", 1280, 720, 30, "blur", "draft", false, 128}},
      {R"({"kind":"final","codec":"h265","quality":"high"})",
       {"final", 1920, 1080, 30, "blur", "high", true, 192}},
      // Numeric strings, whole numbers cut, odd sizes rounded down to even, zeros and nulls take defaults.
      {R"({"width":"641.9","height":361,"fps":"25","abr":"160.7","fit":"fill"})",
       {"preview", 640, 360, 25, "fill", "draft", false, 160}},
      {R"({"width":0,"height":null,"fps":false,"abr":"","fit":"","quality":null})",
       {"preview", 1280, 720, 30, "blur", "draft", false, 128}},
  };
  for (const Case& c : cases) {
    RenderSettings s = read_settings(parse_json(c.spec));
    EXPECT_EQ(s.kind, c.want.kind) << c.spec;
    EXPECT_EQ(s.width, c.want.width) << c.spec;
    EXPECT_EQ(s.height, c.want.height) << c.spec;
    EXPECT_EQ(s.fps, c.want.fps) << c.spec;
    EXPECT_EQ(s.fit, c.want.fit) << c.spec;
    EXPECT_EQ(s.quality, c.want.quality) << c.spec;
    EXPECT_EQ(s.h265, c.want.h265) << c.spec;
    EXPECT_EQ(s.abr, c.want.abr) << c.spec;
  }
  // Text that is not a number is an error, unlike the empty string, which takes the default.
  EXPECT_THROW(read_settings(parse_json(R"({"width":"wide"})")), std::runtime_error);
}

TEST(TrackPlay, TheFilmsEndFadesOutATrackThatRunsPastIt) {
  // A film of 48 s.
  struct Case {
    const char* what;
    const char* track;
    // No value means the track is not heard at all: it has no length or starts after the film's
    // end.
    std::optional<TrackPlay> play;
  };
  // An unset or null fade-out must stay distinct from 0: when the film cuts the track off, the
  // first two get TRACK_END_FADE and 0 keeps the hard end. The track starting at 46 has 48-46 = 2
  // s left, and its 3 s fade shrinks to 1 s. One ending at 8+40 = 48 is not cut.
  const Case cases[] = {
      {"longer track: its own fade-out ends on the film's last frame", R"({"len":60,"fadeIn":1.5,"fadeOut":3})",
       TrackPlay{0, 48, 1.5, 3, true}},
      {"longer track without a fade-out of its own", R"({"len":60})", TrackPlay{0, 48, 0, TRACK_END_FADE, true}},
      {"longer track, fade-out null", R"({"len":60,"fadeOut":null})", TrackPlay{0, 48, 0, TRACK_END_FADE, true}},
      {"longer track whose fade-out was set to none", R"({"len":60,"fadeOut":0})", TrackPlay{0, 48, 0, 0, true}},
      {"starting late and running past the end", R"({"start":46,"len":30,"fadeOut":3})",
       TrackPlay{46, 2, 0, 1, true}},
      {"ending before the film keeps its fade where it ends", R"({"start":10,"len":20,"fadeOut":4})",
       TrackPlay{10, 20, 0, 4, false}},
      {"ending before the film without a fade", R"({"len":20})", TrackPlay{0, 20, 0, 0, false}},
      {"ending exactly with the film", R"({"start":"8","len":40,"fadeOut":2})", TrackPlay{8, 40, 0, 2, false}},
      {"fades of a hundredth or less are left out", R"({"len":10,"fadeIn":0.01,"fadeOut":0.005})",
       TrackPlay{0, 10, 0, 0, false}},
      {"starting after the film", R"({"start":50,"len":10})", std::nullopt},
      {"no length", R"({"fadeOut":3})", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto play = track_play(read_track(Json::parse(c.track), 1), 48);
    // Stops the test on a mismatch, so the comparisons below do not dereference an empty optional.
    ASSERT_EQ(play.has_value(), c.play.has_value()) << c.what;
    if (!play) continue;
    EXPECT_DOUBLE_EQ(play->start, c.play->start) << c.what;
    EXPECT_DOUBLE_EQ(play->len, c.play->len) << c.what;
    EXPECT_DOUBLE_EQ(play->fade_in, c.play->fade_in) << c.what;
    EXPECT_DOUBLE_EQ(play->fade_out, c.play->fade_out) << c.what;
    EXPECT_EQ(play->cut, c.play->cut) << c.what;
  }
}

// Null, {}, [] and "" are dropped and the rest keep their order, so the video moves from sixth
// place to index 1. Positions after reading therefore may not match those in the request.
TEST(ReadItems, DropsEmptyEntries) {
  auto items = read_items(parse_json(R"({"items":[null,{},{"kind":"photo"},[],"",{"kind":"video"}]})"));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1]["kind"], "video");
  EXPECT_TRUE(read_items(parse_json(R"({"items":null})")).empty());
}

}  // namespace
}  // namespace montra

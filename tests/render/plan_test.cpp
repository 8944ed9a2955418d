#include <gtest/gtest.h>

#include "fixtures/temp_dir.h"
#include "render/builtin_render.h"

namespace montra {
namespace {

// The pieces as the renderer takes them, read from the request's entries.
std::vector<RenderPiece> read(const std::vector<Json>& items) {
  std::vector<RenderPiece> out;
  for (size_t i = 0; i < items.size(); ++i) out.push_back(read_piece(items[i], i + 1));
  return out;
}

Json piece(double len, const char* tr = nullptr) {
  Json p{{"src", {{"clip", "a.mp4"}}}, {"kind", "video"}, {"in", 1}, {"out", 1 + len}};
  if (tr) p["tr"] = parse_json(tr);
  return p;
}

TEST(Timing, OverlapsStartsAndJoins) {
  struct Case {
    std::vector<Json> items;
    std::vector<double> o, s;
    double length;
    std::vector<std::string> chains;
  };
  const Case cases[] = {
      {{piece(3), piece(3, R"({"type":"dissolve","dur":0.8})")},
       {0, 0.8},
       {0, 2.2},
       5.2,
       {"[0:v][1:v]xfade=transition=fade:duration=0.800:offset=2.200[v1]",
        "[0:a][1:a]acrossfade=d=0.800:c1=tri:c2=tri[a1]"}},
      {{piece(3), piece(3, R"({"type":"cut","dur":0.8,"ease":"inQuad"})")},
       {0, 0},
       {0, 3},
       6,
       {"[0:v][1:v]concat=n=2:v=1:a=0[v1]", "[0:a][1:a]concat=n=2:v=0:a=1[a1]"}},
      // Too long for its neighbours: shortened to the shorter one minus 0.1 s; too little left: plain.
      {{piece(3), piece(1, R"({"type":"slide","dur":5})"), piece(0.15, R"({"type":"black","dur":0.05})")},
       {0, 0.9, 0},
       {0, 2.1, 3.1},
       3.3,
       {"[0:v][1:v]xfade=transition=slideleft:duration=0.900:offset=2.100[v1]",
        "[0:a][1:a]acrossfade=d=0.900:c1=tri:c2=tri[a1]", "[v1][2:v]concat=n=2:v=1:a=0[v2]",
        "[a1][2:a]concat=n=2:v=0:a=1[a2]"}},
      // A dissolve after a plain join: the joined picture's time base differs from the segment's.
      {{piece(3), piece(3, R"({"type":"cut"})"), piece(3, R"({"type":"dissolve","dur":0.5})"),
        piece(3, R"({"type":"dissolve","dur":0.5})")},
       {0, 0, 0.5, 0.5},
       {0, 3, 5.5, 8},
       11,
       {"[0:v][1:v]concat=n=2:v=1:a=0[v1]", "[0:a][1:a]concat=n=2:v=0:a=1[a1]", "[2:v]settb=AVTB[vs2]",
        "[v1][vs2]xfade=transition=fade:duration=0.500:offset=5.500[v2]",
        "[a1][2:a]acrossfade=d=0.500:c1=tri:c2=tri[a2]", "[3:v]settb=AVTB[vs3]",
        "[v2][vs3]xfade=transition=fade:duration=0.500:offset=8.000[v3]",
        "[a2][3:a]acrossfade=d=0.500:c1=tri:c2=tri[a3]"}},
      // A transition on the first piece is ignored.
      {{piece(2, R"({"type":"dissolve"})")}, {0}, {0}, 2, {}},
  };
  for (const Case& c : cases) {
    TimingPlan p = plan_timing(read(c.items));
    ASSERT_EQ(p.o.size(), c.o.size());
    for (size_t i = 0; i < c.o.size(); ++i) {
      EXPECT_NEAR(p.o[i], c.o[i], 1e-9) << i;
      EXPECT_NEAR(p.s[i], c.s[i], 1e-9) << i;
    }
    EXPECT_NEAR(p.length, c.length, 1e-9);
    JoinedSegments j = join_segments(read(c.items), p);
    EXPECT_EQ(j.chains, c.chains);
    EXPECT_NEAR(j.length, c.length, 1e-9);
  }
}

TEST(Timing, SpeedAndWorkTotal) {
  Json fast = piece(3);
  fast["speed"] = "20";  // clamped to 8
  Json photo{{"kind", "photo"}, {"in", 0}, {"out", 0.1}};
  TimingPlan p = plan_timing(read({fast, photo}));
  EXPECT_NEAR(p.d[0], 0.375, 1e-9);
  EXPECT_NEAR(p.d[1], 0.2, 1e-9);
  EXPECT_NEAR(p.total_work, 2 * 0.575, 1e-9);
  EXPECT_THROW(plan_timing(read({Json{{"kind", "video"}, {"in", "x"}, {"out", 1}}})), std::runtime_error);
}

TEST(Tempo, Chains) {
  const std::pair<double, const char*> cases[] = {{0.25, "atempo=0.5,atempo=0.5000"},
                                                  {3, "atempo=2.0,atempo=1.5000"},
                                                  {8, "atempo=2.0,atempo=2.0,atempo=2.0000"},
                                                  {0.75, "atempo=0.7500"}};
  for (auto [speed, chain] : cases) EXPECT_EQ(atempo_chain(speed), chain) << speed;
}

TEST(Quality, Table) {
  EXPECT_EQ(quality_args("draft", false), (std::pair<std::string, int>{"veryfast", 26}));
  EXPECT_EQ(quality_args("standard", true), (std::pair<std::string, int>{"medium", 25}));
  EXPECT_EQ(quality_args("high", true), (std::pair<std::string, int>{"slow", 21}));
  EXPECT_EQ(quality_args("ultra", false), (std::pair<std::string, int>{"medium", 20}));
}

TEST(Lanes, TwoEncodersOnlyWhereTheirMemoryFits) {
  struct Case {
    size_t pieces;
    unsigned cores;
    int w, h;
    const char* preset;
    bool h265;
    size_t lanes;
    int threads;
  };
  const Case cases[] = {
      {20, 2, 1280, 720, "veryfast", false, 2, 2},   // a preview: small frames, short look-ahead
      {20, 2, 1920, 1080, "veryfast", false, 2, 2},  // a draft final
      {20, 2, 1280, 720, "slow", false, 2, 2},
      {20, 2, 1920, 1080, "medium", false, 1, 0},  // a standard final: one encoder, its own threads
      {20, 2, 1920, 1080, "slow", false, 1, 0},
      {20, 2, 1920, 1080, "medium", true, 1, 0},
      {20, 2, 3840, 2160, "veryfast", false, 1, 0},
      {20, 8, 1280, 720, "veryfast", false, 2, 8},  // never more than two lanes
      {20, 1, 1280, 720, "veryfast", false, 1, 0},
      {1, 2, 1280, 720, "veryfast", false, 1, 0},
      {0, 0, 1280, 720, "veryfast", false, 1, 0},
  };
  for (const Case& c : cases) {
    const LanePlan plan = lane_plan(c.pieces, c.cores, c.w, c.h, c.preset, c.h265);
    EXPECT_EQ(plan.lanes, c.lanes) << c.w << "x" << c.h << " " << c.preset << " on " << c.cores;
    EXPECT_EQ(plan.threads, c.threads) << c.w << "x" << c.h << " " << c.preset << " on " << c.cores;
  }
  // A larger budget lets two 1080p "medium" encoders run side by side.
  EXPECT_EQ(lane_plan(20, 2, 1920, 1080, "medium", false, 2.0 * 1024 * 1024 * 1024).lanes, 2u);

  // The estimate against the peak resident size of one segment run of the render benchmark on the
  // development machine: a 3 s piece cut into its film part and two raw dissolve parts, with its sound.
  struct Measured {
    int w, h;
    const char* preset;
    int threads;
    double mb;
  };
  const Measured measured[] = {{1920, 1080, "medium", 1, 501},  {1920, 1080, "medium", 3, 559},
                               {1920, 1080, "slow", 3, 609},    {1920, 1080, "veryfast", 2, 354},
                               {1280, 720, "veryfast", 1, 161}, {1280, 720, "veryfast", 3, 197},
                               {1280, 720, "medium", 2, 271}};
  for (const Measured& m : measured)
    EXPECT_NEAR(segment_memory(m.w, m.h, m.preset, false, m.threads) / (1024 * 1024), m.mb, m.mb * 0.08)
        << m.w << "x" << m.h << " " << m.preset << ", " << m.threads << " threads";
  // Longer look-ahead, more memory; x265 more than x264 at the same preset; more threads, more memory.
  EXPECT_LT(segment_memory(1920, 1080, "veryfast", false, 2), segment_memory(1920, 1080, "medium", false, 2));
  EXPECT_LT(segment_memory(1920, 1080, "medium", false, 2), segment_memory(1920, 1080, "slow", false, 2));
  EXPECT_LT(segment_memory(1920, 1080, "veryfast", false, 2),
            segment_memory(1920, 1080, "veryfast", true, 2));
  EXPECT_LT(segment_memory(1920, 1080, "medium", false, 1), segment_memory(1920, 1080, "medium", false, 4));
}

TEST(Fit, Chains) {
  EXPECT_EQ(BuiltinRender::fit_chain(1280, 720, "fill", "v"),
            "scale=1280:720:force_original_aspect_ratio=increase,crop=1280:720,setsar=1[base]");
  EXPECT_EQ(BuiltinRender::fit_chain(1282, 722, "blur", "pv"),
            "split[pva][pvb];[pva]scale=320:180:force_original_aspect_ratio=increase,crop=320:180,boxblur=10:2,"
            "scale=1282:722,setsar=1[pvbg];[pvb]scale=1282:722:force_original_aspect_ratio=decrease,setsar=1[pvfg];"
            "[pvbg][pvfg]overlay=(W-w)/2:(H-h)/2[base]");
  EXPECT_EQ(BuiltinRender::fit_chain(640, 360, "letterbox?", "v"),
            "scale=640:360:force_original_aspect_ratio=decrease,pad=640:360:(ow-iw)/2:(oh-ih)/2:black,setsar=1[base]");
}

TEST(GradeFilters, OnlyColourFiltersWithoutFiles) {
  for (const char* ok : {"eq=saturation=1.1:contrast=1.05", "colorbalance=rs=0.05,curves=preset=vintage",
                         "curves=vintage", "curves=r='0/0 0.5/0.58 1/1':g='0/0 1/1'",
                         "lutrgb=r='clip(val*1.1,0,255)'", "hue=s=0,eq@lift=brightness=0.02",
                         "colortemperature=temperature=5500,vibrance=intensity=0.2,unsharp=5:5:0.5,vignette=PI/5",
                         " eq = contrast=1.1 ", "colorchannelmixer=.3:.4:.3:0:.3:.4:.3:0:.3:.4:.3"}) {
    EXPECT_EQ(grade_filter_error(ok), std::nullopt) << ok;
    EXPECT_NO_THROW(check_grade_filters(ok)) << ok;
  }
  struct Bad {
    const char* filters;
    const char* why;  // a piece of the reason
  };
  for (const Bad& bad : std::initializer_list<Bad>{
           {"null[v];[0:v]null", "labels"},
           {"eq=gamma=1;movie=x", "labels"},
           {"movie=/etc/passwd", "movie"},
           {"eq=1,metadata=mode=print:file=/tmp/x", "metadata"},
           {"vmafmotion=stats_file=/tmp/x", "vmafmotion"},
           {"drawtext=textfile=/etc/passwd", "drawtext"},
           {"lut3d=file=looks/warm.cube", "lut3d"},
           {"'movie'=/etc/passwd", "movie"},
           {"curves=psfile=/etc/passwd", "psfile"},
           {"curves=plot=/tmp/x.json", "plot"},
           // Quotes come off before the options are read: an option hidden in a quoted value is found.
           {"curves=r='0/0:psfile=/etc/passwd'", "psfile"},
           {"curves=r=0/0:PSFILE=/etc/passwd", "PSFILE"},
           // An escaped separator at the graph level is a plain one to the filter.
           {"curves=r=0/0\\:psfile=/etc/passwd", "psfile"},
           // Later positions reach the file option of a filter that has one.
           {"curves=vintage::::::/etc/passwd", "by name"},
           {"selectivecolor=psfile=/x", "psfile"},
           // Newer ffmpeg takes the value of an option written "/name" from the file it names.
           {"eq=/contrast=/home/u/.ssh/id_rsa", "reads a file"},
           {"eq=gamma=1: /saturation=/etc/passwd", "reads a file"},
           {"scale=1:1", "scale"},
           {"eq=1,,eq=2", "empty"},
           {"eq=1\nmovie=x", "control"},
       }) {
    auto why = grade_filter_error(bad.filters);
    ASSERT_TRUE(why) << bad.filters;
    EXPECT_NE(why->en.find(bad.why), std::string::npos) << bad.filters << ": " << why->en;
    EXPECT_EQ(why->code.rfind("grade_", 0), 0u) << why->code;
    EXPECT_THROW(check_grade_filters(bad.filters), std::runtime_error) << bad.filters;
  }
}

TEST(FindAudio, WalksFoldersInOrderWithinLimits) {
  test::TempDir d;
  for (int i = 0; i < 500; ++i) test::write_text(d / ("many/t" + std::to_string(1000 + i) + ".mp3"), "x");
  test::write_text(d / "music/a.MP3", "x");
  test::write_text(d / "music/notes.txt", "x");
  test::write_text(d / "music/.hidden/b.mp3", "x");
  test::write_text(d / "music/_montra/c.wav", "x");
  test::write_text(d / "music/1/2/3/4/deep.flac", "x");     // in a folder four levels down: listed
  test::write_text(d / "music/1/2/3/4/5/deeper.ogg", "x");  // below it: not reached
  Json found = find_audio({d / "music", d / "missing", d / "music"});
  ASSERT_EQ(found.size(), 2u) << found;
  EXPECT_EQ(found[0]["name"], "a.MP3");
  EXPECT_EQ(found[0]["dir"], (d / "music").string());
  EXPECT_EQ(found[1]["name"], "deep.flac");
  EXPECT_EQ(find_audio({d / "many"}).size(), 300u);
  EXPECT_EQ(find_audio({d / "many"}, 7).size(), 7u);
}

}  // namespace
}  // namespace montra

// The storyboard for other editors: where each piece lands in film frames, the MLT project and the
// CMX 3600 EDL written from a hand-made timeline, and the request read into a timeline.

#include <gtest/gtest.h>

#include <cctype>

#include "core/fs.h"
#include "core/text.h"
#include "fixtures/temp_dir.h"
#include "library/library.h"
#include "render/timeline_export.h"

namespace montra {
namespace {

namespace fs = std::filesystem;

// The times in and out are seconds of the source, so a piece lasts (out - in) / speed in the film.
// The transition belongs to the incoming piece and joins it to the one before; an empty type means
// a plain cut.
TimelinePiece video(const char* path, double in, double out, double speed = 1, const char* tr = "",
                    double tr_dur = 0.8) {
  // The values are matched to the fields by position, so a change in the field order of
  // TimelinePiece must be followed here and in photo().
  return TimelinePiece{path, false, in, out, speed, 1, tr, tr_dur};
}
TimelinePiece photo(const char* path, double len, const char* tr = "", double tr_dur = 0.8) {
  return TimelinePiece{path, true, 0, len, 1, 1, tr, tr_dur};
}

// At 30 fps: a clip, a dissolve into a clip at double speed from 1 s in, a cut to a still, and a fade
// through black asked for longer than its pieces allow (0.9 s: the last piece less 0.1 s).
Timeline four_pieces() {
  // In frames the pieces last 90, 45, 60 and 30. The dissolve takes back 15 frames and the fade
  // 27, so the film has 225 - 42 = 183 frames, or 6.1 s.
  Timeline t;
  t.fps = 30;
  t.width = 640;
  t.height = 360;
  t.pieces = {video("/f/a.mp4", 0, 3), video("/f/b.mp4", 1, 4, 2, "dissolve", 0.5),
              photo("/f/still.jpg", 2, "cut"), video("/f/d.mp4", 0, 1, 1, "black", 5)};
  return t;
}

// Returns the first stretch from one marker to the other, both included, or an empty string when
// either is absent. The search for the end begins at the start of the first marker, so the end
// marker must not occur inside it.
std::string between(const std::string& text, const std::string& from, const std::string& to) {
  const size_t a = text.find(from);
  if (a == std::string::npos) return "";
  const size_t b = text.find(to, a);
  return b == std::string::npos ? "" : text.substr(a, b + to.size() - a);
}

// In a placed piece, start is the film frame where it begins, head the frame where it is first
// seen, and end the frame after its last. The overlap is counted from head, and first is the
// source frame shown at head, or at start when the two are the same, counted at the playing speed.
TEST(TimelinePlace, FramesFollowTheRenderersPlan) {
  struct Case {
    const char* what;
    Timeline timeline;
    double length;
    std::vector<PlacedPiece> placed;  // start, head, end, overlap, first
  };
  // At 10 fps x, y and z last 20, 10 and 20 frames, and each transition has the default 0.8 s, or
  // 8 frames. So y starts at 20 - 8 = 12 and z at 22 - 8 = 14, while x is still on screen until
  // 20.
  Timeline triple;
  triple.fps = 10;
  triple.pieces = {video("/f/x.mp4", 0, 2), video("/f/y.mp4", 0, 1, 1, "dissolve"),
                   video("/f/z.mp4", 2, 4, 1, "wipe")};
  Timeline low;  // a dissolve shorter than a frame is a cut
  low.fps = 1;
  low.pieces = {video("/f/x.mp4", 0, 3), video("/f/y.mp4", 0, 3, 1, "dissolve", 0.3)};
  // For the sped-up clip of the first case, 1 s into the source at double speed is 0.5 s of
  // playing time, hence first = 15 at 30 fps.
  const Case cases[] = {
      {"dissolve, speed, cut, clamped fade",
       four_pieces(),
       6.1,
       {{0, 0, 90, 0, 0}, {75, 75, 120, 15, 15}, {120, 120, 180, 0, 0}, {153, 153, 183, 27, 0}}},
      // The dissolves into and out of y would overlap: the one into z waits for the one into y to end,
      // and z is first seen 6 frames later, 6 frames further into its source.
      {"three at once", triple, 3.4, {{0, 0, 20, 0, 0}, {12, 12, 22, 8, 0}, {14, 20, 34, 2, 26}}},
      {"under a frame", low, 5.7, {{0, 0, 3, 0, 0}, {3, 3, 6, 0, 0}}},
  };
  for (const Case& c : cases) {
    const TimelinePlan plan = place_timeline(c.timeline);
    // The length in seconds keeps what the frames cannot show: at 1 fps the 0.3 s dissolve still
    // shortens the film to 5.7 s, although the pieces fill 6 whole frames.
    EXPECT_NEAR(plan.length, c.length, 1e-9) << c.what;
    // Stops here on a different count, since the loop below indexes the plan by the expected
    // pieces.
    ASSERT_EQ(plan.pieces.size(), c.placed.size()) << c.what;
    for (size_t i = 0; i < c.placed.size(); ++i) {
      const PlacedPiece& got = plan.pieces[i];
      const PlacedPiece& want = c.placed[i];
      EXPECT_EQ((std::vector<int64_t>{got.start, got.head, got.end, got.overlap, got.first}),
                (std::vector<int64_t>{want.start, want.head, want.end, want.overlap, want.first}))
          << c.what << ", piece " << i + 1;
    }
    EXPECT_EQ(plan.frames, c.placed.back().end) << c.what;
  }
}

TEST(TimelineMlt, PiecesDissolvesAndSpeedOnTheVideoTrack) {
  // In MLT both "in" and "out" are frames that are played, so an entry from 0 to 74 lasts 75
  // frames. Each dissolve is a small tractor of its own on the video playlist, and its neighbours
  // are shortened by the frames it covers.
  const std::string x = mlt_xml(four_pieces());
  EXPECT_NE(
      x.find("<profile description=\"640x360 30 fps\" width=\"640\" height=\"360\" progressive=\"1\" "
             "sample_aspect_num=\"1\" sample_aspect_den=\"1\" display_aspect_num=\"16\" "
             "display_aspect_den=\"9\" frame_rate_num=\"30\" frame_rate_den=\"1\" colorspace=\"709\"/>"),
      std::string::npos)
      << x;
  // Each entry in source frames; together 183 frames, the film's length.
  EXPECT_EQ(between(x, "<playlist id=\"video\">", "</playlist>"),
            "<playlist id=\"video\">\n"
            "    <entry producer=\"piece1\" in=\"0\" out=\"74\"/>\n"
            "    <entry producer=\"dissolve2\" in=\"0\" out=\"14\"/>\n"
            "    <entry producer=\"piece2\" in=\"30\" out=\"59\"/>\n"
            "    <entry producer=\"piece3\" in=\"0\" out=\"32\"/>\n"
            "    <entry producer=\"dissolve4\" in=\"0\" out=\"26\"/>\n"
            "    <entry producer=\"piece4\" in=\"27\" out=\"29\"/>\n"
            "  </playlist>");
  // The last frame of 183, counted from 0.
  EXPECT_NE(x.find("<tractor id=\"main\" in=\"0\" out=\"182\">"), std::string::npos);
  // The tail of the outgoing piece over the head of the incoming one, with a dissolve and a sound mix.
  EXPECT_NE(x.find("<playlist id=\"tail2\">\n    <entry producer=\"piece1\" in=\"75\" out=\"89\"/>"),
            std::string::npos);
  // Clip b starts 1 s into its source, which is frame 15 of the double-speed version. These 15
  // frames go into the dissolve, and the video playlist carries on at frame 30.
  EXPECT_NE(x.find("<playlist id=\"head2\">\n    <entry producer=\"piece2\" in=\"15\" out=\"29\"/>"),
            std::string::npos);
  // The last 27 of the still's 60 frames, as many as the shortened fade covers.
  EXPECT_NE(x.find("<playlist id=\"tail4\">\n    <entry producer=\"piece3\" in=\"33\" out=\"59\"/>"),
            std::string::npos);
  const std::string dissolve = between(x, "<tractor id=\"dissolve2\"", "</tractor>");
  EXPECT_NE(dissolve.find("<property name=\"mlt_service\">luma</property>"), std::string::npos) << dissolve;
  EXPECT_NE(dissolve.find("<property name=\"mlt_service\">mix</property>"), std::string::npos) << dissolve;
  // Double speed through timewarp; the still is as long as it is shown.
  const std::string fast = between(x, "<producer id=\"piece2\">", "</producer>");
  // The timewarp service takes the speed as a prefix of the path.
  EXPECT_NE(fast.find("<property name=\"resource\">2:/f/b.mp4</property>"), std::string::npos) << fast;
  EXPECT_NE(fast.find("<property name=\"mlt_service\">timewarp</property>"), std::string::npos) << fast;
  const std::string still = between(x, "<producer id=\"piece3\"", "</producer>");
  // The still's length is a count while "out" is the last frame, hence 60 beside 59.
  EXPECT_NE(still.find("in=\"0\" out=\"59\""), std::string::npos) << still;
  EXPECT_NE(still.find("<property name=\"length\">60</property>"), std::string::npos) << still;
  // A cut to a still and an unknown transition type are plain joins: no tractor for them.
  EXPECT_EQ(x.find("dissolve3"), std::string::npos);
}

TEST(TimelineMlt, SoundTracksWithLevelFadesAndLoops) {
  Timeline t = four_pieces();
  // Both tracks play 5 s starting 0.5 s into their file, which is 150 frames from frame 15 on. The
  // first begins 1 s into the film, at half volume with fades of 1 s; the second begins at once at
  // full volume and repeats a file of 2 s, or 60 frames.
  t.sounds = {TimelineSound{"/m/song.mp3", 1.0, 0.5, 5, 0.5, 1, 1, std::nullopt},
              TimelineSound{"/m/loop.wav", 0, 0.5, 5, 1, 0, 0, 2.0}};
  // The level keys count frames from the start of the track, blank included: the sound covers 30
  // to 179, is fully up at 60 and starts to fall at 149. Half volume is 20 * log10(0.5) = -6.02
  // dB, and -60 dB stands for silence.
  const std::string x = mlt_xml(t);
  EXPECT_EQ(between(x, "<playlist id=\"track1\">", "</playlist>"),
            "<playlist id=\"track1\">\n"
            "    <blank length=\"30\"/>\n"
            "    <entry producer=\"sound1\" in=\"15\" out=\"164\"/>\n"
            "    <filter>\n"
            "      <property name=\"mlt_service\">volume</property>\n"
            "      <property name=\"level\">30=-60.00;60=-6.02;149=-6.02;179=-60.00</property>\n"
            "    </filter>\n"
            "  </playlist>");
  // Looped from the file's start as the renderer loops it: 45 + 60 + 45 frames, no level change.
  EXPECT_EQ(between(x, "<playlist id=\"track2\">", "</playlist>"),
            "<playlist id=\"track2\">\n"
            "    <entry producer=\"sound2\" in=\"15\" out=\"59\"/>\n"
            "    <entry producer=\"sound2\" in=\"0\" out=\"59\"/>\n"
            "    <entry producer=\"sound2\" in=\"0\" out=\"44\"/>\n"
            "  </playlist>");
  EXPECT_NE(x.find("<track producer=\"track2\" hide=\"video\"/>"), std::string::npos);
  // Only the main tractor is searched, because the dissolve tractors hold transitions with a
  // "b_track" as well.
  const std::string main = between(x, "<tractor id=\"main\"", "</tractor>");
  EXPECT_NE(main.find("<property name=\"b_track\">2</property>"), std::string::npos) << main;
}

// A dissolve is one event of two lines: a cut of zero length that names the outgoing reel, then a
// D line with the incoming reel and the duration in frames. The event before it therefore ends
// where the dissolve begins, at 00:00:02:15 for a.mp4 and not at its full 3 s. The fade through
// black is written as a D line too.
TEST(TimelineEdl, EventsDissolvesAndMotion) {
  // For b.mp4 the source span is as long as the record span, 45 frames; the M2 line carries the
  // speed as 30 * 2 = 60 frames per second. A still has picture only, hence V instead of B, under
  // the reel name STILL.
  EXPECT_EQ(cmx3600_edl(four_pieces(), "Trip"),
            "TITLE: Trip\n"
            "FCM: NON-DROP FRAME\n"
            "\n"
            "001  A        B     C        00:00:00:00 00:00:02:15 00:00:00:00 00:00:02:15\n"
            "* FROM CLIP NAME: a.mp4\n"
            "* SOURCE FILE: /f/a.mp4\n"
            "\n"
            "002  A        B     C        00:00:02:15 00:00:02:15 00:00:02:15 00:00:02:15\n"
            "002  B        B     D    015 00:00:01:00 00:00:02:15 00:00:02:15 00:00:04:00\n"
            "M2   B              060.0                00:00:01:00\n"
            "* FROM CLIP NAME: b.mp4\n"
            "* SOURCE FILE: /f/b.mp4\n"
            "\n"
            "003  STILL    V     C        00:00:00:00 00:00:01:03 00:00:04:00 00:00:05:03\n"
            "* FROM CLIP NAME: still.jpg\n"
            "* SOURCE FILE: /f/still.jpg\n"
            "\n"
            "004  STILL    B     C        00:00:01:03 00:00:01:03 00:00:05:03 00:00:05:03\n"
            "004  D        B     D    027 00:00:00:00 00:00:01:00 00:00:05:03 00:00:06:03\n"
            "* FROM CLIP NAME: d.mp4\n"
            "* SOURCE FILE: /f/d.mp4\n"
            "\n");
}

TEST(TimelineEdl, NamesPathsAndTimecodesKeepTheFormat) {
  struct Case {
    const char* what;
    int fps;
    std::vector<TimelinePiece> pieces;
    std::string title;
    std::vector<std::string> lines;  // each must be a whole line of the EDL
  };
  // Longer than the 60 characters kept for a name, so even the extension falls away.
  const std::string long_name(100, 'x');
  // A reel name is made of up to eight capitals or digits from the file name. A second file with
  // the same reel gets a number, and a name with nothing usable becomes AX. Line breaks in names
  // turn into spaces one by one, so "\r\n" in the title leaves two. At 24 fps, 3725.5 s is
  // 01:02:05 and 12 frames.
  const Case cases[] = {
      {"hours, reels cut to eight",
       24,
       {video("/f/VeryLongName123.mov", 3725.5, 3727.5)},
       "Film",
       {"001  VERYLONG B     C        01:02:05:12 01:02:07:12 00:00:00:00 00:00:02:00"}},
      {"same reel name for two files",
       25,
       {video("/a/clip.mp4", 0, 1), video("/b/clip.mp4", 0, 1)},
       "t",
       {"001  CLIP     B     C        00:00:00:00 00:00:01:00 00:00:00:00 00:00:01:00",
        "002  CLIP2    B     C        00:00:00:00 00:00:01:00 00:00:01:00 00:00:02:00"}},
      {"slow motion",
       30,
       {video("/f/s.mp4", 2, 3, 0.5)},
       "t",
       {"M2   S              015.0                00:00:02:00"}},
      {"Cyrillic and markup characters",
       25,
       {video("/f/Tom & Jerry's <\"best\">/Дача\nночь.mp4", 0, 1)},
       "Поездка\r\nвторая",
       {"TITLE: Поездка  вторая",
        "001  AX       B     C        00:00:00:00 00:00:01:00 00:00:00:00 00:00:01:00",
        "* FROM CLIP NAME: Дача ночь.mp4", "* SOURCE FILE: /f/Tom & Jerry's <\"best\">/Дача ночь.mp4"}},
      {"long names cut",
       25,
       {video(("/f/" + long_name + ".mp4").c_str(), 0, 1)},
       std::string(80, 't'),
       {"TITLE: " + std::string(60, 't'), "* FROM CLIP NAME: " + std::string(60, 'x')}},
  };
  for (const Case& c : cases) {
    Timeline t;
    t.fps = c.fps;
    t.pieces = c.pieces;
    const std::string edl = cmx3600_edl(t, c.title);
    // The line break put in front lets the first line, the title, match as a whole line like the
    // others.
    for (const std::string& line : c.lines)
      EXPECT_NE(("\n" + edl).find("\n" + line + "\n"), std::string::npos) << c.what << ": " << line << "\n"
                                                                          << edl;
    // Every line is one the format knows.
    for (const std::string& line : split(edl, '\n')) {
      // A line break left inside a name would start a line that fits none of these forms. The cast
      // is needed because isdigit is undefined for negative values, which the bytes of Cyrillic
      // letters can be.
      const bool known = line.empty() || line.starts_with("TITLE: ") || line.starts_with("FCM: ") ||
                         line.starts_with("* ") || line.starts_with("M2   ") ||
                         (line.size() > 3 && std::isdigit(static_cast<unsigned char>(line[0])));
      EXPECT_TRUE(known) << c.what << ": " << line;
    }
  }
}

// The five characters that XML reserves must appear as entities, while Cyrillic letters stay as
// they are.
TEST(TimelineMlt, PathsAreEscaped) {
  Timeline t;
  t.pieces = {video("/f/Tom & Jerry's <\"best\">/Дача.mp4", 0, 1)};
  t.sounds = {TimelineSound{"/m/a&b.mp3", 0, 0, 1, 1, 0, 0, std::nullopt}};
  const std::string x = mlt_xml(t);
  EXPECT_NE(x.find("<property name=\"resource\">/f/Tom &amp; Jerry&apos;s "
                   "&lt;&quot;best&quot;&gt;/Дача.mp4</property>"),
            std::string::npos)
      << x;
  EXPECT_NE(x.find("<property name=\"resource\">/m/a&amp;b.mp3</property>"), std::string::npos);
  // The raw forms must be absent from the whole document, so a path repeated outside the resource
  // property is covered as well.
  EXPECT_EQ(x.find("Jerry's"), std::string::npos);
  EXPECT_EQ(x.find("<\"best\">"), std::string::npos);
}

// ---- The request read into a timeline ----

class TimelineBuildTest : public ::testing::Test {
 protected:
  // Members are built from top to bottom and destroyed in reverse: root is derived from dir, and
  // the library goes before the folder it was opened on.
  test::TempDir dir;
  fs::path root = dir / "trip";
  std::unique_ptr<Library> lib;

  // The clip exists only as a library entry and no video is written to disk, so a clip is found
  // through the library alone. The card and the song are real but empty files, in the two folders
  // that the requests below take them from.
  void SetUp() override {
    lib = std::make_unique<Library>(root, root / "_montra");
    Item a;
    a.id = "day1/a.mp4";
    a.name = "a.mp4";
    a.kind = "video";
    a.full = (root / "day1" / "a.mp4").string();
    lib->adopt({a});
    test::write_text(root / "_montra" / "card.png", "");
    test::write_text(root / "song.mp3", "");
  }
  TimelineBuild build(const char* request) {
    TimelineOptions o;
    // Every sound is said to last 2 s, so the empty song file never has to be measured.
    o.sound_length = [](const fs::path&) { return std::optional<double>(2.0); };
    return build_timeline(parse_json(request), *lib, o);
  }
};

TEST_F(TimelineBuildTest, NumbersAsTextFilesAndTracksAsTheRendererTakesThem) {
  const TimelineBuild b = build(R"({"kind":"final","fps":"25","height":"361","width":640,"items":[
      {"src":{"clip":"day1/a.mp4"},"kind":"video","in":"1","out":"3.5","speed":"2","vol":"0.5"},
      null,
      {"src":{"asset":"card.png"},"kind":"photo","in":0,"out":2,"speed":4,
       "tr":{"type":"black","dur":"0.4"}}],
    "audio":[{"path":"song.mp3","start":"1","len":10,"vol":5,"fadeIn":0.005,"fadeOut":9,"loop":true},
             {"path":"missing.mp3","len":3},
             {"path":"song.mp3","start":3.2,"len":2}]})");
  ASSERT_TRUE(b.ok()) << b.error->detail.en;
  const Timeline& t = b.timeline;
  EXPECT_EQ(t.fps, 25);
  EXPECT_EQ(t.width, 640);
  // 361 is odd and is brought down to an even number.
  EXPECT_EQ(t.height, 360);
  ASSERT_EQ(t.pieces.size(), 2u);
  EXPECT_EQ(t.pieces[0].path, root / "day1" / "a.mp4");
  EXPECT_FALSE(t.pieces[0].photo);
  EXPECT_EQ(t.pieces[0].in, 1);
  EXPECT_EQ(t.pieces[0].out, 3.5);
  EXPECT_EQ(t.pieces[0].speed, 2);
  EXPECT_EQ(t.pieces[0].vol, 0.5);
  // Assets and sounds come back as canonical paths, so the expected path has its links resolved
  // too; the clip above keeps the path its library entry holds.
  EXPECT_EQ(t.pieces[1].path, fs::canonical(root / "_montra" / "card.png"));
  EXPECT_TRUE(t.pieces[1].photo);
  EXPECT_EQ(t.pieces[1].speed, 1);  // a still has no speed
  EXPECT_EQ(t.pieces[1].tr_type, "black");
  EXPECT_EQ(t.pieces[1].tr_dur, 0.4);
  // The film is 1.25 + 2 − 0.4 = 2.85 s: the first track is cut to it, the missing file and the track
  // starting after the film's end are left out.
  ASSERT_EQ(t.sounds.size(), 1u);
  const TimelineSound& s = t.sounds[0];
  EXPECT_EQ(s.path, fs::canonical(root / "song.mp3"));
  EXPECT_DOUBLE_EQ(s.start, 1);
  EXPECT_DOUBLE_EQ(s.len, 1.85);
  // Cut down from 5.
  EXPECT_EQ(s.vol, 3);
  // A fade of 0.005 s is too short to keep and becomes none.
  EXPECT_EQ(s.fade_in, 0);
  // Half of the 1.85 s that play, in place of the 9 s asked for.
  EXPECT_DOUBLE_EQ(s.fade_out, 0.925);
  // The length of the file as sound_length gave it, set because the track loops.
  EXPECT_EQ(s.loop_length, 2.0);
}

TEST_F(TimelineBuildTest, MusicLongerThanTheFilmFadesOutWithIt) {
  // A 2.5 s film under a 10 s track: as in the render, the track's fade-out (3 s when it has none, at
  // most half of what plays) ends on the film's last frame.
  for (const auto& [fade, expected] : {std::pair{",\"fadeOut\":1", 1.0}, std::pair{"", 1.25}}) {
    // The fade is spliced in as raw JSON, so the second round has no "fadeOut" key at all. Its 3 s
    // default is then cut to half of 2.5 s, which is 1.25.
    const std::string request = std::string(R"({"fps":30,"items":[{"src":{"clip":"day1/a.mp4"},"kind":"video","in":0,"out":2.5}],
      "audio":[{"path":"song.mp3","len":10)") + fade + "}]}";
    const TimelineBuild b = build(request.c_str());
    ASSERT_TRUE(b.ok()) << b.error->detail.en;
    ASSERT_EQ(b.timeline.sounds.size(), 1u);
    EXPECT_DOUBLE_EQ(b.timeline.sounds[0].len, 2.5) << fade;
    EXPECT_DOUBLE_EQ(b.timeline.sounds[0].fade_out, expected) << fade;
    // Carried on into the MLT text, because the fade must also land on the right frame: 2.5 s at
    // 30 fps is 75 frames, the last of them 74.
    const std::string x = mlt_xml(b.timeline);
    const std::string track = between(x, "<playlist id=\"track1\">", "</playlist>");
    // The level falls to the floor on the film's last frame (74 of 0…74).
    EXPECT_NE(track.find("74=-60.00</property>"), std::string::npos) << track;
  }
}

TEST_F(TimelineBuildTest, RequestsWithoutATimeline) {
  using K = TimelineError::Kind;
  // The number counts pieces or tracks from one and is 0 when the fault lies in the request as a
  // whole. Entries that are null, {} or "" do not count as pieces, so a list of nothing else is
  // Empty. The width of 1e300 is first limited to the largest even int, 2147483646, and then
  // refused as a frame size beside the default height of 720.
  const struct {
    const char* request;
    K kind;
    size_t number;
    const char* detail;
  } cases[] = {
      {R"([1,2])", K::NotObject, 0, ""},
      {R"({"items":[]})", K::Empty, 0, ""},
      {R"({"items":[null,{},""]})", K::Empty, 0, ""},
      {R"({"fps":-5,"items":[{"src":{"clip":"day1/a.mp4"},"in":0,"out":1}]})", K::BadSettings, 0,
       "frame rate -5"},
      {R"({"width":1e300,"items":[{"src":{"clip":"day1/a.mp4"},"in":0,"out":1}]})", K::BadSettings, 0,
       "frame 2147483646x720"},
      {R"({"fps":"x","items":[{"src":{"clip":"day1/a.mp4"},"in":0,"out":1}]})", K::BadSettings, 0,
       "\"fps\" is not a number"},
      {R"({"items":[{"src":{"clip":"day1/a.mp4"},"in":0,"out":1},{"src":{"clip":"gone.mp4"},"in":0,"out":1}]})",
       K::NoFile, 2, ""},
      {R"({"items":[{"src":{"asset":"../../etc/passwd"},"in":0,"out":1}]})", K::NoFile, 1, ""},
      {R"({"items":[{"src":{"clip":"day1/a.mp4"},"out":1}]})", K::BadPiece, 1, "\"in\" is missing"},
      {R"({"items":[{"src":{"clip":"day1/a.mp4"},"in":0,"out":1e300}]})", K::BadPiece, 1,
       "a number beyond reach"},
      {R"({"items":[{"src":{"clip":"day1/a.mp4"},"in":0,"out":1}],"audio":[{"path":"song.mp3","len":1,"vol":"loud"}]})",
       K::BadTrack, 1, "\"vol\" is not a number"},
  };
  for (const auto& c : cases) {
    const TimelineBuild b = build(c.request);
    // Ends the test when a request is accepted, because the lines below read the error.
    ASSERT_FALSE(b.ok()) << c.request;
    EXPECT_EQ(b.error->kind, c.kind) << c.request;
    EXPECT_EQ(b.error->number, c.number) << c.request;
    EXPECT_EQ(b.error->detail.en, c.detail) << c.request;
    // A detail has either both a code and a sentence or neither.
    EXPECT_EQ(b.error->detail.code.empty(), std::string_view(c.detail).empty()) << c.request;
  }
}

TEST_F(TimelineBuildTest, ExportWritesBothFilesUnderASafeName) {
  // The test does not create this folder; the files found in it below show that the export did.
  const fs::path out = root / "_montra" / "export";
  TimelineExportOptions o;
  o.dir = out;
  o.name = "../Лето: море/..";
  // A fixed time gives both exports the same stem, which is what forces the numbered second pair.
  o.when = 1700000000;
  o.read.sound_length = [](const fs::path&) { return std::nullopt; };
  const char* request = R"({"fps":25,"items":[{"src":{"clip":"day1/a.mp4"},"in":0,"out":2}]})";
  const TimelineExport first = export_timeline(parse_json(request), *lib, o);
  ASSERT_TRUE(first.ok()) << first.error->detail.en;
  EXPECT_EQ(first.length, 2);
  EXPECT_EQ(first.mlt.parent_path(), out);
  const std::string stem = first.mlt.stem().string();
  // Slashes and the colon become underscores and the leading dots are dropped, so the name cannot
  // lead out of the folder. What follows the last dash is left open here.
  EXPECT_TRUE(stem.starts_with("_Лето_ море_..-")) << stem;
  EXPECT_EQ(first.edl, out / (stem + ".edl"));
  ASSERT_TRUE(fs::is_regular_file(first.mlt));
  ASSERT_TRUE(fs::is_regular_file(first.edl));
  // 2 s at 25 fps are 50 frames, 0 to 49.
  EXPECT_NE(read_file(first.mlt)->find("<entry producer=\"piece1\" in=\"0\" out=\"49\"/>"),
            std::string::npos);
  // The title inside the EDL keeps the name as given; only the file names are changed.
  EXPECT_TRUE(read_file(first.edl)->starts_with("TITLE: ../Лето: море/..\n"));
  // The same second again: a new pair beside the first.
  const TimelineExport second = export_timeline(parse_json(request), *lib, o);
  ASSERT_TRUE(second.ok());
  // Both files of the pair take the same suffix, so they can still be matched by their stem.
  EXPECT_EQ(second.mlt, out / (stem + "-2.mlt"));
  EXPECT_EQ(second.edl, out / (stem + "-2.edl"));
}

}  // namespace
}  // namespace montra

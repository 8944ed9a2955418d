// Side files without ffmpeg: transcript parsing and lookup, asset and sound path resolution with its
// containment rules, import names, content types, and the pure halves of the loudness and waveform
// measurements.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "fixtures/temp_dir.h"
#include "library/assets.h"
#include "library/audio.h"
#include "library/library.h"
#include "library/transcripts.h"
#include "library/utf8_fix.h"

namespace montra {

// GoogleTest looks this overload up by argument type, so it has to stand in the namespace of the
// types it prints and not in the unnamed one below. It shapes what a failed comparison of phrases
// shows.
void PrintTo(const Phrase& p, std::ostream* os) {
  *os << "{" << p.s << ", " << p.e << ", \"" << p.t << "\"}";
}
void PrintTo(const ResolvedFile& r, std::ostream* os) { *os << "{" << r.canonical << ", " << r.full << "}"; }

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---------------------------------------------------------------------------------------------------
// Times and cues

TEST(ParseTs, Forms) {
  // A comma and a dot both start the fraction, and one to three fields are read from the right as
  // seconds, minutes and hours: "00:01:02,500" is 0 × 3600 + 1 × 60 + 2.5 = 62.5. An empty field,
  // a fourth field or one bad field turns the whole time into 0 instead of a partial sum. "inf",
  // "nan" and "0x10" are forms a C number reader would take, so they hold the parser to plain
  // decimals.
  const struct {
    const char* text;
    double seconds;
  } cases[] = {
      {"00:01:02,500", 62.5},
      {"01:02.5", 62.5},
      {"62.5", 62.5},
      {" 1:00:00 ", 3600},
      {"0:0:0,001", 0.001},
      {"02:03", 123},
      {"+5", 5},
      {"1e1", 10},
      {"", 0},
      {"abc", 0},
      {"00:xx:01", 0},
      {"1:2:3:4", 0},
      {"00:01:", 0},
      {"inf", 0},
      {"nan", 0},
      {"0x10", 0},
  };
  // The comparison allows for a few units of rounding, since sums such as the one behind 0.001
  // need not be exact in binary.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(parse_ts(c.text), c.seconds) << '"' << c.text << '"';
}

TEST(ParseSubtitles, Cues) {
  // A block is found by its arrow line: what stands before it (a number, a cue id) is dropped,
  // what follows is trimmed and joined with single spaces. A block without an arrow, such as the
  // WEBVTT header or a NOTE, gives no phrase. A block with an arrow gives one even when its times
  // or text are missing.
  const struct {
    const char* name;
    // The byte order mark before "1" is a literal of its own because a hex escape takes every hex
    // digit that follows, so "\xBF1" would be read as one oversized character. Before "WEBVTT" no
    // split is needed, as W is no hex digit.
    std::string text;
    std::vector<Phrase> phrases;
  } cases[] = {
      {"srt with two text lines",
       "1\n00:00:01,000 --> 00:00:03,500\nFirst line\nsecond line\n",
       {{1.0, 3.5, "First line second line"}}},
      {"srt with carriage returns and two cues",
       "1\r\n00:00:01,000 --> 00:00:02,000\r\nOne\r\n\r\n2\r\n00:00:02,500 --> 00:00:04,000\r\nTwo\r\n",
       {{1.0, 2.0, "One"}, {2.5, 4.0, "Two"}}},
      {"srt after a byte order mark",
       "\xEF\xBB\xBF"
       "1\n00:00:05,000 --> 00:00:06,000\nHi\n",
       {{5.0, 6.0, "Hi"}}},
      {"vtt: header skipped, hours optional, settings ignored, cue ids",
       "WEBVTT\n\nNOTE made by hand\n\nintro\n00:01.000 --> 00:04.500 align:start position:10%\n  Hello  \n\n"
       "01:00:00.250 --> 01:00:01.000\nLater\n",
       {{1.0, 4.5, "Hello"}, {3600.25, 3601.0, "Later"}}},
      {"vtt after a byte order mark",
       "\xEF\xBB\xBFWEBVTT\n\n00:00.500 --> 00:01.500\nA\n",
       {{0.5, 1.5, "A"}}},
      {"blank lines holding blanks separate blocks",
       "00:00:01,000 --> 00:00:02,000\nA\n \t \n00:00:03,000 --> 00:00:04,000\nB",
       {{1.0, 2.0, "A"}, {3.0, 4.0, "B"}}},
      {"a cue without text is still a phrase", "00:00:01,000 --> 00:00:02,000\n", {{1.0, 2.0, ""}}},
      {"unreadable times count as 0", "x --> y\nText\n", {{0.0, 0.0, "Text"}}},
      {"an arrow without an end", "00:00:07,000 -->\nText\n", {{7.0, 0.0, "Text"}}},
      {"nothing but a header", "WEBVTT\n", {}},
  };
  // The times in the table are whole numbers, halves or quarters, which a double holds exactly, so
  // whole phrases can be compared without a tolerance.
  for (const auto& c : cases) EXPECT_EQ(parse_subtitles(c.text), c.phrases) << c.name;
}

TEST(PhrasesFromJson, Shapes) {
  const struct {
    const char* json;
    // An empty list and nullopt mean different things: the first is a valid transcript with
    // nothing said, the second says the document is no transcript, and then the lookup goes on to
    // the next file. A missing field falls back to 0 or to empty text, and a number written as
    // text is read. A field that is present but unusable, like a null start or a list as text,
    // rejects the whole document.
    std::optional<std::vector<Phrase>> phrases;
  } cases[] = {
      {R"({"segments": [{"start": 1, "end": 2.5, "text": " Hi "}]})", std::vector<Phrase>{{1.0, 2.5, "Hi"}}},
      {R"([{"start": 0.5, "end": 1, "text": "a"}, {"start": 2, "end": 3, "text": "b"}])",
       std::vector<Phrase>{{0.5, 1.0, "a"}, {2.0, 3.0, "b"}}},
      {R"([{"text": "no times"}, {"start": "1.5", "end": "2"}])",
       std::vector<Phrase>{{0.0, 0.0, "no times"}, {1.5, 2.0, ""}}},
      {R"({"segments": []})", std::vector<Phrase>{}},
      {R"({"text": "whole"})", std::nullopt},
      {R"({"segments": {"start": 1}})", std::nullopt},
      {R"([1, 2])", std::nullopt},
      {R"([{"start": null, "end": 1}])", std::nullopt},
      {R"([{"start": "soon", "end": 1}])", std::nullopt},
      {R"([{"start": 1, "end": 2, "text": ["a"]}])", std::nullopt},
      {R"("text")", std::nullopt},
  };
  // The inputs are well-formed JSON, so this checks shape alone. JSON that is cut off is tried in
  // the lookup tests below.
  for (const auto& c : cases) EXPECT_EQ(phrases_from_json(parse_json(c.json)), c.phrases) << c.json;
}

// ---------------------------------------------------------------------------------------------------
// Transcript lookup

class TranscriptLookup : public ::testing::Test {
 protected:
  // Members are built in the order they are declared and each uses the one before, so the order of
  // these four lines matters. GoogleTest makes a new fixture for each test, which gives every test
  // its own folder and library.
  test::TempDir tmp;
  fs::path root = tmp / "footage";
  // The service folder lies inside the project folder, so one file can be reached from either of
  // them.
  fs::path work = root / "_montra";
  Library lib{root, work};

  // Fills an item by hand instead of scanning the folder. The duration stays empty unless a test
  // gives one, because the plain text case depends on whether it is known.
  Item clip(std::string_view rel, std::optional<double> dur = std::nullopt) {
    Item item;
    item.id = std::string(rel);
    item.full = (root / std::string(rel)).string();
    item.name = fs::path(item.full).filename().string();
    item.kind = "video";
    item.dur = dur;
    // Folders such as "Day 1" are made nowhere else, so this relies on write_text creating missing
    // parents.
    test::write_text(item.full, "not really a video");
    return item;
  }
  // Service transcripts lie flat in one folder: the clip "Day 1/GX010001.MP4" is matched by
  // "transcripts/GX010001.json", without its "Day 1".
  void service(std::string_view name, std::string_view text) {
    test::write_text(work / "transcripts" / std::string(name), text);
  }
  // The path counts from the project folder, so it has to repeat the clip's own folder to land
  // next to it.
  void beside(std::string_view rel, std::string_view text) {
    test::write_text(root / std::string(rel), text);
  }
};

// The text and the end time differ from those in the JSON samples, so a result shows which file it
// came from. The two lines also prove that the subtitle parser did the reading, as it joins them
// with a space.
constexpr const char* SRT = "1\n00:00:01,000 --> 00:00:03,500\nfrom the\nsubtitle file\n";

TEST_F(TranscriptLookup, ServiceJsonComesFirst) {
  Item item = clip("Day 1/GX010001.MP4");
  service("GX010001.json", R"({"segments": [{"start": 1, "end": 2.5, "text": " Hi "}]})");
  beside("Day 1/GX010001.srt", SRT);
  // An end of 2.5 comes from the JSON; the subtitle file would have given 3.5.
  EXPECT_THAT(load_transcript(lib, item), ElementsAre(Phrase{1.0, 2.5, "Hi"}));
}

TEST_F(TranscriptLookup, DamagedJsonFallsThroughToSubtitlesBesideTheClip) {
  Item item = clip("Day 1/GX010001.MP4");
  // Three stages of damage: text that is not JSON at all, JSON without a list of segments, and a
  // list with a start that is no number. In none of them may the error reach the caller or end the
  // search.
  for (const char* damaged :
       {R"({"segments": [{"start": 1, "end")", R"({"words": []})", R"([{"start": "x"}])"}) {
    service("GX010001.json", damaged);
    beside("Day 1/GX010001.srt", SRT);
    EXPECT_THAT(load_transcript(lib, item), ElementsAre(Phrase{1.0, 3.5, "from the subtitle file"}))
        << damaged;
  }
}

TEST_F(TranscriptLookup, ServiceSubtitlesBeatTheClipsOwnJson) {
  // The name has two dots, and only the last extension is taken off, so the transcripts are looked
  // for as "a.b.json" and "a.b.vtt".
  Item item = clip("trip/a.b.mov");
  beside("trip/a.b.json", R"([{"start": 9, "end": 10, "text": "own folder"}])");
  service("a.b.vtt", "WEBVTT\n\n00:02.000 --> 00:03.000\nservice vtt\n");
  // The folder counts before the format: subtitles in the service folder win although JSON is the
  // preferred form within one folder.
  EXPECT_THAT(load_transcript(lib, item), ElementsAre(Phrase{2.0, 3.0, "service vtt"}));
}

TEST_F(TranscriptLookup, PlainTextIsOnePhraseOverTheClip) {
  Item known = clip("talk.mp4", 12.5);
  beside("talk.txt", "\n  We walked all day.\nThe end.  \n");
  // The text is trimmed at both ends, but the line break inside it stays, unlike the lines of a
  // cue. The phrase runs from 0 to the duration of the clip.
  EXPECT_THAT(load_transcript(lib, known), ElementsAre(Phrase{0.0, 12.5, "We walked all day.\nThe end."}));
  Item unknown = clip("other.mp4");
  beside("other.txt", "words");
  // Without a known duration the end is 0 as well, so such a phrase has no length, yet its text is
  // kept.
  EXPECT_THAT(load_transcript(lib, unknown), ElementsAre(Phrase{0.0, 0.0, "words"}));
}

TEST_F(TranscriptLookup, UndecodableBytesAreReplaced) {
  Item item = clip("x.mp4");
  // The byte FF cannot occur in UTF-8. It becomes the replacement character, whose three bytes EF
  // BF BD are expected below, and the rest of the line survives.
  service("x.srt", "00:00:01,000 --> 00:00:02,000\nbad \xFF byte\n");
  EXPECT_THAT(load_transcript(lib, item), ElementsAre(Phrase{1.0, 2.0, "bad \xEF\xBF\xBD byte"}));
}

TEST_F(TranscriptLookup, NoFileGivesNothing) {
  Item item = clip("quiet.mp4");
  // The name begins like a transcript of this clip but ends in ".bak", so a match on the beginning
  // of the name would wrongly pick it up.
  beside("quiet.json.bak", "[]");
  EXPECT_THAT(load_transcript(lib, item), IsEmpty());
}

// ---------------------------------------------------------------------------------------------------
// Asset and sound paths

class SidePaths : public ::testing::Test {
 protected:
  test::TempDir tmp;
  fs::path root = tmp / "footage";
  fs::path work = root / "_montra";
  // A sibling of the project folder, so that "../elsewhere" from there reaches real files. A
  // refusal then proves the containment rule and not just a missing file.
  fs::path outside = tmp / "elsewhere";
  Library lib{root, work};

  // Writes first and resolves after, since fs::canonical throws when the file does not exist. The
  // resolver reports canonical paths, so the expected ones must be canonical too, or a link
  // somewhere above the temporary folder would make them differ.
  fs::path put(const fs::path& p, std::string_view content = "x") {
    test::write_text(p, content);
    return fs::canonical(p);
  }
};

TEST_F(SidePaths, StudioAssetFromThreeSpellings) {
  fs::path title = put(work / "studio" / "title.mp4");
  // The last spelling also has blanks around it and a backslash as separator; both are evened out
  // before the lookup. Whatever the spelling, the reported name is relative to the service folder,
  // so one file has one name.
  for (const char* spelling :
       {"_montra/studio/title.mp4", "studio/title.mp4", "title.mp4", "  studio\\title.mp4 "}) {
    auto r = resolve_asset(lib, spelling);
    // ASSERT ends the test here, because the next line reads the value of the optional.
    ASSERT_TRUE(r) << spelling;
    EXPECT_EQ(*r, (ResolvedFile{"studio/title.mp4", title})) << spelling;
  }
}

TEST_F(SidePaths, CandidateOrderAndCanonicalForms) {
  fs::path in_work = put(work / "card.png");
  // This file must lose to the one above. It has to exist, or the order of the search would not be
  // tested.
  put(work / "studio" / "card.png");
  fs::path in_studio = put(work / "studio" / "logo.gif");
  put(root / "logo.gif");
  fs::path in_root = put(root / "pics" / "map.JPG");

  const struct {
    // Two rows point into the path objects above, which therefore must live as long as the table.
    const char* path;
    ResolvedFile expected;
  } cases[] = {
      {"card.png", {"card.png", in_work}},            // the service folder before its studio folder
      {"logo.gif", {"studio/logo.gif", in_studio}},   // the studio folder before the project folder
      {"pics/map.JPG", {in_root.string(), in_root}},  // outside the service folder: the full path
      {"_montra/card.png", {"card.png", in_work}},
      {in_work.c_str(), {"card.png", in_work}},  // absolute inside the service folder
      {in_root.c_str(), {in_root.string(), in_root}},
  };
  for (const auto& c : cases) {
    auto r = resolve_asset(lib, c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(*r, c.expected) << c.path;
  }
}

TEST_F(SidePaths, LinksInsideResolveToTheirTarget) {
  fs::path target = put(root / "real" / "shot.webp");
  fs::create_directories(root / "links");
  fs::create_symlink(target, root / "links" / "alias.webp");
  auto r = resolve_asset(lib, "links/alias.webp");
  ASSERT_TRUE(r);
  // The answer names the target and not the link, so a file reached in two ways still gets one
  // name.
  EXPECT_EQ(*r, (ResolvedFile{target.string(), target}));
}

TEST_F(SidePaths, NothingOutsideTheTwoFolders) {
  // A real picture of an accepted type, so a path that leads to it can be refused for its place
  // alone.
  fs::path away = put(outside / "secret.png");
  put(outside / "song.mp3");
  // Inside the project, but a type that is no asset.
  put(root / "notes.txt");
  put(root / "clip.mp4");
  // A folder with the name of a picture: the extension fits, yet it is no regular file.
  fs::create_directories(root / "folder.png");
  fs::create_symlink(away, root / "inside.png");                // a file link leading out
  fs::create_symlink(outside, root / "door");                   // a folder link leading out
  fs::create_symlink("/etc/passwd", root / "host.png");         // into the system
  fs::create_symlink(outside / "song.mp3", work / "song.mp3");  // a sound link leading out
  // The link can be made although its target does not exist. Resolving it has to end in a refusal
  // and not in an exception.
  fs::create_symlink(root / "missing.png", root / "dangling.png");

  // The paths with parent steps are counted to hit the real file:
  // "_montra/../../elsewhere/secret.png" from the project folder goes into _montra, up twice to
  // the temporary folder and down to the picture. The one with backslashes does the same once they
  // are turned into slashes.
  for (const char* path :
       {"", "   ", "notes.txt", "missing.png", "folder.png", "inside.png", "door/secret.png", "host.png",
        "dangling.png", "../elsewhere/secret.png", "_montra/../../elsewhere/secret.png",
        "studio/../../../elsewhere/secret.png", "..\\elsewhere\\secret.png", "/etc/passwd"}) {
    EXPECT_FALSE(resolve_asset(lib, path)) << path;
  }
  // Full paths are accepted for files inside, so one that points outside needs its own check, for
  // assets and for sounds alike.
  EXPECT_FALSE(resolve_asset(lib, away.string()));
  EXPECT_FALSE(resolve_audio(lib, (outside / "song.mp3").string()));
  // Found by name in the service folder, but the link leads out, so the check has to be made on
  // the resolved path.
  EXPECT_FALSE(resolve_audio(lib, "song.mp3"));
  EXPECT_FALSE(resolve_audio(lib, "../elsewhere/song.mp3"));
  // The folders themselves still work: the refusals above are about where the files lie.
  EXPECT_TRUE(resolve_audio(lib, "clip.mp4"));
}

TEST_F(SidePaths, SoundCandidates) {
  fs::path imported = put(work / "audio" / "track.m4a");
  put(work / "studio" / "voice.wav");
  fs::path music = put(root / "music" / "Theme.FLAC");
  put(root / "photo.png");

  // An empty optional never equals a value, so these lines can compare directly without checking
  // first that something was found.
  EXPECT_EQ(resolve_audio(lib, "audio/track.m4a"), (ResolvedFile{"audio/track.m4a", imported}));
  // No "_montra/" removal for sound, but the project folder holds the service folder here.
  EXPECT_EQ(resolve_audio(lib, "_montra/audio/track.m4a"), (ResolvedFile{"audio/track.m4a", imported}));
  // Outside the service folder the reported name is the full path, as it is for assets.
  EXPECT_EQ(resolve_audio(lib, "music/Theme.FLAC"), (ResolvedFile{music.string(), music}));
  EXPECT_FALSE(resolve_audio(lib, "voice.wav"));  // the studio folder is not searched for sound
  // The file exists in the project folder; its type is what rules it out.
  EXPECT_FALSE(resolve_audio(lib, "photo.png"));
}

TEST(SideFileTypes, ByExtension) {
  const struct {
    const char* name;
    // The three questions overlap: a picture is also an asset, and the videos accepted as assets
    // also count as sound for their audio track. Letter case is ignored. The last rows concern
    // where an extension may stand: a name that starts with its only dot has none, "dir.mp3/x" has
    // its dot in the folder part, and "x." ends before one begins.
    bool asset, picture, sound;
  } cases[] = {
      {"a.gif", true, true, false},       {"A.JPEG", true, true, false},  {"clip.MOV", true, false, true},
      {"x.webm", true, false, true},      {"s.opus", false, false, true}, {"s.Mp3", false, false, true},
      {"clip.avi", false, false, false},  {".mp3", false, false, false},  {"mp3", false, false, false},
      {"dir.mp3/x", false, false, false}, {"x.", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_asset_type(c.name), c.asset) << c.name;
    EXPECT_EQ(is_picture_type(c.name), c.picture) << c.name;
    EXPECT_EQ(is_sound_type(c.name), c.sound) << c.name;
  }
}

TEST(AudioContentType, Table) {
  const struct {
    const char* name;
    // Videos keep their video type even though they are asked for as sound, and Opus shares the
    // type of its Ogg container. A type that is not in the table gives nothing, so the caller has
    // to handle that case.
    std::optional<std::string_view> type;
  } cases[] = {
      {"a.mp3", "audio/mpeg"},      {"a.M4A", "audio/mp4"},   {"a.aac", "audio/aac"},
      {"a.wav", "audio/wav"},       {"a.flac", "audio/flac"}, {"a.ogg", "audio/ogg"},
      {"a.opus", "audio/ogg"},      {"a.mp4", "video/mp4"},   {"a.m4v", "video/mp4"},
      {"a.mov", "video/quicktime"}, {"a.webm", "video/webm"}, {"a.mkv", "video/x-matroska"},
      {"a.png", std::nullopt},      {"mp3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(audio_content_type(c.name), c.type) << c.name;
}

TEST(CleanAudioName, Table) {
  const struct {
    const char* name;
    const char* clean;
  } cases[] = {
      {"Песня №1?.mp3", "Песня _1_.mp3"},
      {"", "audio.mp3"},
      {"music/sub/x.mp3", "x.mp3"},
      {"a*b**c.mp3", "a_b_c.mp3"},
      {"  Live (2019) - final.mp3  ", "Live (2019) - final.mp3"},
      {"tab\there.wav", "tab_here.wav"},
      {"日本語の歌.flac", "日本語の歌.flac"},
      {"Ünïcödé_1.ogg", "Ünïcödé_1.ogg"},
      {"bad\xFF.mp3", "bad_.mp3"},
      {"   ", "audio.mp3"},
      {"dir/", "audio.mp3"},
      {"??", "_"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_audio_name(c.name), c.clean) << c.name;
}

// The same rule for any text: a folder is joined into the name, not taken off; the fallback is the caller's.
TEST(CleanFileName, Table) {
  const struct {
    // Tabs and line breaks are replaced, not trimmed, so " \t\n" gives "_" while plain blanks give
    // the fallback. An underscore already in the text is not merged with a new one beside it:
    // "a\xFF_b" becomes "a__b". In "../x" the dots stay, but without the slash they are just part
    // of one name.
    const char* text;
    const char* clean;
  } cases[] = {
      {"Лето: море/день 2", "Лето_ море_день 2"},
      {"../x", ".._x"},
      {" \t\n", "_"},
      {"   ", "film"},
      {"", "film"},
      {"a\xFF_b", "a__b"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_file_name(c.text, "film"), c.clean) << c.text;
}

// ---------------------------------------------------------------------------------------------------
// Loudness and waveform, the parts without a child process

TEST(Loudness, SummaryFromTheLog) {
  // The running lines also carry an "I:" value, here -20.1, which must not be taken for the
  // result: the summary says -20.3.
  const std::string frames =
      "[Parsed_ebur128_0 @ 0x1] t: 0.4 TARGET:-23 LUFS M: -20.1 S:-120.7 I: -20.1 LUFS\n";
  const std::string summary =
      "[Parsed_ebur128_0 @ 0x1] Summary:\n\n  Integrated loudness:\n    I:         -20.3 LUFS\n"
      "    Threshold: -30.4 LUFS\n";
  const struct {
    std::string log;
    // The last reading in the log decides, so -5.5 followed by -61.2 counts as -61.2. A value of
    // -60.0 is kept, while -61.2, -70.0 and minus infinity give no loudness.
    std::optional<double> lufs;
  } cases[] = {
      {frames + summary, -20.3},
      {"    I:         -inf LUFS\n", std::nullopt},
      {"    I:         -70.0 LUFS\n", std::nullopt},
      {"    I:         -60.0 LUFS\n", -60.0},
      {"    I:         -5.5 LUFS\n    I:          -61.2 LUFS\n", std::nullopt},
      {"no measurement at all", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(loudness_from_log(c.log), c.lufs) << c.log;
}

TEST(Loudness, Command) {
  using V = std::vector<std::string>;
  // Each argument is its own string, so the blank in the file name needs no quotes.
  const V tail{"-i", "/m/a b.wav", "-vn", "-af", "ebur128=framelog=verbose", "-f", "null", "-"};
  // Takes the head by value, so the shared tail can be appended to a copy.
  auto with = [&](V head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // -ss and -t stand before -i, where ffmpeg applies them to the input and reads just that
  // stretch. Times get three decimals, rounded: 1.23456 becomes "1.235".
  EXPECT_EQ(loudness_command("/m/a b.wav", 1.23456, 2.5),
            with({"ffmpeg", "-nostdin", "-nostats", "-v", "info", "-ss", "1.235", "-t", "2.500"}));
  // A start before the beginning is moved to 0. A length of 0 means no limit and leaves out -t,
  // exactly as a missing length does below.
  EXPECT_EQ(loudness_command("/m/a b.wav", -3, 0.0),
            with({"ffmpeg", "-nostdin", "-nostats", "-v", "info", "-ss", "0.000"}));
  EXPECT_EQ(loudness_command("/m/a b.wav", 0, std::nullopt),
            with({"ffmpeg", "-nostdin", "-nostats", "-v", "info", "-ss", "0.000"}));
}

// Lays the values out as raw 16-bit sound, low byte first, whatever the byte order of the machine.
std::string samples(const std::vector<int16_t>& values) {
  std::string out;
  for (int16_t v : values) {
    // The unsigned form keeps the bit pattern and makes the shift plain: -400 is FE70, written as
    // 70 FE.
    auto u = static_cast<uint16_t>(v);
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

TEST(Peaks, LargestPerStepScaledToTheLoudest) {
  // Rate 2000 makes steps of two samples.
  EXPECT_THAT(peaks_from_samples(samples({100, -400, 0, 200, -32768, 5, 1}), 2000),
              ElementsAre(0.01, 0.01, 1.0, 0.0));
  // In silence the loudest value is 0, which must not become a divisor.
  EXPECT_THAT(peaks_from_samples(samples({0, 0, 0}), 2000), ElementsAre(0.0, 0.0));
  // An odd trailing byte is no sample.
  EXPECT_THAT(peaks_from_samples(samples({300, 600}) + "\x7f", 4000), ElementsAre(0.5, 1.0));
  // At the default rate a second of sound (4000 samples) gives ten values.
  std::vector<int16_t> second(4000, 0);
  // Each block of 400 samples, one step at rate 10, is 100 louder than the last, from 100 to 1000.
  // A step that began in the wrong place would repeat or skip a value.
  for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<int16_t>((i / 400 + 1) * 100);
  EXPECT_THAT(peaks_from_samples(samples(second), 10),
              ElementsAre(0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0));
  EXPECT_THAT(peaks_from_samples("", 10), IsEmpty());
}

}  // namespace
}  // namespace montra

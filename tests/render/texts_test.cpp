/*
 * Checks how on-screen texts become an ASS subtitle file. Style descriptions in Russian or English
 * are parsed into a TextLook, where a field stays unset if the words do not mention it, and two
 * looks can be merged. write_ass then turns the texts of the pieces, and speech lines fetched
 * through a loader, into Style and Dialogue lines placed at the film time of each piece. The
 * helpers for times, escapes, colours and font families are tested on their own.
 */
#include "render/texts.h"

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/text.h"
#include "fixtures/temp_dir.h"

namespace montra {
namespace {

TEST(ParseStyle, Descriptions) {
  TextLook yellow = parse_style("Крупный жёлтый текст на плашке");
  // ASS colours run alpha, blue, green, red, so 4AD8FF here is the web colour #ffd84a, and the
  // leading 00 means fully opaque.
  EXPECT_EQ(yellow.color, "&H004AD8FF");
  EXPECT_EQ(yellow.scale, 1.35);
  EXPECT_TRUE(yellow.box);
  EXPECT_FALSE(yellow.align);

  TextLook white = parse_style("white text at the top left");
  EXPECT_EQ(white.color, "&H00FFFFFF");
  // Alignment follows the numeric keypad: 1 to 3 are the bottom row, 4 to 6 the middle and 7 to 9
  // the top, so top left is 7.
  EXPECT_EQ(white.align, 7);

  struct Case {
    const char* desc;
    std::optional<std::string> color;
    std::optional<bool> bold;
    std::optional<int> align;
  };
  // A negated word gives false, not unset: "не жирный" turns bold off. For the position, "по
  // центру" gives way to a side named with it, so "по центру справа" is 6, middle right. A lone
  // "наверху" is centred at the top, while a lone "слева" lands in the bottom left corner.
  const Case cases[] = {
      {"не жирный красным", "&H004D4DFF", false, std::nullopt},
      {"бирюзовые буквы снизу по центру", "&H00FFD36C", std::nullopt, 2},
      {"по центру справа, bold", std::nullopt, true, 6},
      {"наверху", std::nullopt, std::nullopt, 8},
      {"слева", std::nullopt, std::nullopt, 1},
      {"пересвет", std::nullopt, std::nullopt, std::nullopt},  // "сер" inside a word is no colour
  };
  for (const Case& c : cases) {
    TextLook p = parse_style(c.desc);
    EXPECT_EQ(p.color, c.color) << c.desc;
    EXPECT_EQ(p.bold, c.bold) << c.desc;
    EXPECT_EQ(p.align, c.align) << c.desc;
  }
  TextLook other = parse_style("огромный курсив без обводки без тени резко моноширинный");
  EXPECT_EQ(other.scale, 1.7);
  EXPECT_TRUE(other.italic);
  // Zero rather than unset: the words switch the outline off instead of leaving it to the default.
  EXPECT_EQ(other.bord, 0);
  EXPECT_EQ(other.shad, 0);
  EXPECT_TRUE(other.noanim);
  EXPECT_EQ(other.font, "DejaVu Sans Mono");
}

// The second description wins where both speak, so white replaces yellow; what it leaves out, here
// bold, scale and box, comes from the first.
TEST(MergeStyle, OwnWordsWin) {
  TextLook m = merge_style("жёлтый жирный крупный на плашке", "white italic");
  EXPECT_EQ(m.color, "&H00FFFFFF");
  EXPECT_EQ(m.bold, true);
  EXPECT_EQ(m.scale, 1.35);
  EXPECT_TRUE(m.italic);
  EXPECT_TRUE(m.box);
}

TEST(AssText, TimesAndEscapes) {
  EXPECT_EQ(ass_time(3725.456), "1:02:05.46");
  EXPECT_EQ(ass_time(75.5), "0:01:15.50");
  EXPECT_EQ(ass_time(-2), "0:00:00.00");
  // Rounding to hundredths has to carry into the seconds and minutes; rounding the seconds alone
  // would print 60.00.
  EXPECT_EQ(ass_time(59.999), "0:01:00.00");
  // Braces would open an override block in ASS, so they become parentheses; backslashes are
  // doubled and a line break becomes \N.
  EXPECT_EQ(ass_text("a\\b{\\fs90}\nd"), "a\\\\b(\\\\fs90)\\Nd");
  EXPECT_EQ(ass_color("#ffd84a"), "&H004AD8FF");
  EXPECT_EQ(ass_color("ffd84"), std::nullopt);
}

std::vector<std::string> dialogue(const std::string& file) {
  std::vector<std::string> out;
  for (const auto& line : split(file, '\n'))
    if (line.starts_with("Dialogue:")) out.push_back(line);
  return out;
}

TEST(FontFamilyLines, AsFontconfigPrintsThem) {
  using Lines = std::vector<std::vector<std::string>>;
  struct Case {
    const char* output;
    Lines lines;
  };
  // An escaped comma belongs to the name, a bare one separates names. Spaces and carriage returns
  // around a name are trimmed, lines without a name vanish, and a lone backslash at the end is
  // dropped.
  const Case cases[] = {
      {"DejaVu Sans\n", {{"DejaVu Sans"}}},
      {"DejaVu Sans,DejaVu Sans Light\nNoto Serif\n", {{"DejaVu Sans", "DejaVu Sans Light"}, {"Noto Serif"}}},
      {"Comma\\, Inc Sans, Other \r\n\n\n", {{"Comma, Inc Sans", "Other"}}},
      {"PT Sans,PT Sans Caption\nПТ Санс", {{"PT Sans", "PT Sans Caption"}, {"ПТ Санс"}}},
      {"", {}},
      {",\n , \n", {}},
      {"trailing\\", {{"trailing"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(font_family_lines(c.output), c.lines) << c.output;
}

TEST(MissingFonts, InstalledFamiliesAndTheOwnFolder) {
  // DejaVu Sans is the default family every render needs; this machine has it.
  EXPECT_TRUE(missing_fonts({"DejaVu Sans", "dejavu sans"}, {}).empty());
  // The result keeps the order of the request and leaves out the installed family between the two.
  const auto missing = missing_fonts({"Nonexistent Sans Xyz", "DejaVu Sans", "Never-Heard: Of"}, {});
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(missing[0].font, "Nonexistent Sans Xyz");
  EXPECT_EQ(missing[1].font, "Never-Heard: Of");
  EXPECT_FALSE(missing[0].used.empty());
}

TEST(WriteAss, EventsAndStyles) {
  test::TempDir d;
  const Json items = parse_json(R"([
    {"kind":"video","src":{"clip":"a.mp4"},"in":1,"out":5,"texts":[
      {"text":" Hello "},
      {"text":"Spoken","style":"subtitle","start":1,"dur":1},
      {"text":"Плашка","style":"title","x":0.5,"y":0.1,"size":0.1,"color":"#00ff00"},
      {"text":"plain\nline","stylize":false,"pos":"top","dur":10},
      {"text":"  "}]},
    {"kind":"video","src":{"clip":"b.mp4"},"in":0,"out":3,"texts":[{"text":"{x}","style":"odd","bg":"000000"}]}
  ])");
  // The first piece lasts 4 s and the second starts at 3.5 s, so they overlap by half a second.
  const std::vector<double> starts{0, 3.5};
  auto request = [&](const char* spec) {
    Json r = parse_json(spec);
    r["items"] = items;
    return read_render_request(r);
  };

  // With subtitles off no loader is needed. The text in the subtitle style and the blank one are
  // left out, which leaves 4 of the 6 texts.
  AssResult r = write_ass(request(R"({"subtitles":{"mode":"off"}})"), starts, 320, 180, d / "off.ass", nullptr);
  const std::string off = read_file(d / "off.ass").value_or("");
  EXPECT_EQ(r.events, 4);
  EXPECT_EQ(dialogue(off), (std::vector<std::string>{
                               "Dialogue: 0,0:00:00.00,0:00:03.00,caption_0,,0,0,0,,{\\an1\\fad(300,300)}Hello",
                               "Dialogue: 0,0:00:00.00,0:00:03.00,title_u2,,0,0,0,,{\\an5\\pos(160,18)\\fs18}Плашка",
                               "Dialogue: 0,0:00:00.00,0:00:04.00,caption_lit,,0,0,0,,{\\an7}plain\\Nline",
                               "Dialogue: 0,0:00:03.50,0:00:06.50,caption_u4,,0,0,0,,{\\an1\\fad(300,300)}(x)",
                           }));
  EXPECT_NE(off.find("PlayResX: 320\nPlayResY: 180\n"), std::string::npos);
  // The size 9 is 5 % of the height of 180, and the side margins of 16 are 5 % of the width of
  // 320.
  EXPECT_NE(off.find("Style: caption_0,DejaVu Sans,9,&H00FFFFFF,&H00FFFFFF,&HA0000000,&H64000000,-1,0,0,0,100,100,"
                     "0,0,1,2.2,1,1,16,16,13,1"),
            std::string::npos)
      << off;
  // A user background: its colour with 80 % opacity as both outline and back colour, in an opaque box.
  EXPECT_NE(off.find("Style: caption_u4,DejaVu Sans,9,&H00FFFFFF,&H00FFFFFF,&H33000000,&H33000000,-1,0,0,0,100,100,"
                     "0,0,3,2.2,1,1,16,16,13,1"),
            std::string::npos)
      << off;

  // Subtitles on: the subtitle text stays; speech lines come from the loader, clipped to the piece.
  std::vector<std::string> asked;
  // Times are seconds in the source clip, of which the piece shows 1 to 5. "before" ends where the
  // piece begins and is dropped, "first" (0.5 to 2) becomes 0 to 1, and "last" (4.5 to 6) is cut
  // at 5 and becomes 3.5 to 4.
  SubsLoader loader = [&](const std::string& clip, const std::string& lang) -> std::optional<Json> {
    asked.push_back(clip + "/" + lang);
    if (clip == "b.mp4") return std::nullopt;
    return parse_json(R"([{"s":0,"e":1,"t":"before"},{"s":0.5,"e":2,"t":"first"},{"s":4.5,"e":6,"t":"last"},
                          {"s":2,"e":3,"t":"  "}])");
  };
  r = write_ass(request(R"({"subtitles":{"mode":"auto","lang":"en"}})"), starts, 320, 180, d / "auto.ass", loader);
  EXPECT_EQ(asked, (std::vector<std::string>{"a.mp4/en", "b.mp4/en"}));
  EXPECT_EQ(r.missing_subs, 1);
  // The 4 events from before, the text in the subtitle style, and the two speech lines that
  // survive.
  EXPECT_EQ(r.events, 7);
  const auto lines = dialogue(read_file(d / "auto.ass").value_or(""));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Dialogue: 0,0:00:00.00,0:00:01.00,subtitle_1,,0,0,0,,{\\an2}first"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Dialogue: 0,0:00:03.50,0:00:04.00,subtitle_1,,0,0,0,,{\\an2}last"),
            lines.end());
}

}  // namespace
}  // namespace montra

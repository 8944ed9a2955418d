// The fonts offered for on-screen texts: the system's Russian-capable families and the free families
// fetched into the fonts folder.

#include "desk/fonts.h"

#include <gtest/gtest.h>

#include "core/text.h"
#include "fixtures/file_server.h"
#include "fixtures/temp_dir.h"

namespace montra::test {
namespace {

namespace fs = std::filesystem;

// The first case covers several rules at once: a line is cut at its first comma, blanks around a
// name go, empty lines are dropped, and "ariel" sorts before "DejaVu Sans" although byte order
// would put the capital D first.
TEST(Fonts, SystemFamiliesFromFontconfig) {
  struct Case {
    std::string output;
    std::vector<std::string> families;
  } cases[] = {
      // The first name of each line; CJK and hidden families left out; repeats once; any case order.
      {"DejaVu Sans,DejaVu Sans Condensed\nNoto Sans CJK SC,Noto Sans CJK SC Regular\n.SF NS\nariel\n"
       "DejaVu Sans\n  Liberation Serif  \n\n",
       {"ariel", "DejaVu Sans", "Liberation Serif"}},
      // Nothing usable: the fallbacks, sorted.
      {"",
       {"Arial", "Courier New", "Georgia", "Helvetica", "Helvetica Neue", "Segoe UI", "Times New Roman",
        "Verdana"}},
      {".Hidden\nNoto Serif CJK JP\n",
       {"Arial", "Courier New", "Georgia", "Helvetica", "Helvetica Neue", "Segoe UI", "Times New Roman",
        "Verdana"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_font_list(c.output), c.families) << c.output;
}

// A file that starts as a font of the given kind does, of a plausible size.
std::string font_file(std::string_view magic, size_t size = 4096) {
  std::string bytes(magic);
  // Only the first bytes carry the kind, the rest is filler. A size below the length of the magic
  // would cut the magic itself.
  bytes.resize(size, '\x11');
  return bytes;
}
// The length is given because the literal starts with a zero byte: read as a plain C string it
// would be empty.
const std::string TRUETYPE("\x00\x01\x00\x00", 4);

// Finds a family by name; a name that is not listed gives a default Json, which equals none of the
// values expected below.
Json family(const Json& list, std::string_view name) {
  for (const Json& f : list)
    if (f["family"] == name) return f;
  return Json();
}

TEST(Fonts, InstallFetchesOnlyTheMissingFilesOfAFamily) {
  TempDir dir;
  FileServer server({{"/google/fonts/main/ofl/ptsans/PT_Sans-Web-Bold.ttf", {200, font_file(TRUETYPE)}},
                     {"/google/fonts/main/ofl/ptsans/PT_Sans-Web-Regular.ttf", {200, font_file(TRUETYPE)}},
                     {"/google/fonts/main/ofl/lora/Lora%5Bwght%5D.ttf", {200, font_file("OTTO")}}});
  // Four bytes that are no font still count as present, because installing goes by file name. Only
  // the bold file is then missing, so it is the one request expected below.
  write_text(dir / "PT_Sans-Web-Regular.ttf", "mine");
  EXPECT_EQ(family(extra_fonts(dir.path()), "PT Sans"),
            Json::parse(R"({"family": "PT Sans", "installed": false,
                            "files": ["PT_Sans-Web-Regular.ttf", "PT_Sans-Web-Bold.ttf"]})"));
  EXPECT_EQ(install_font("PT Sans", dir.path(), server.url()), Json({{"ok", true}}));
  EXPECT_EQ(server.requests(),
            std::vector<std::string>{"/google/fonts/main/ofl/ptsans/PT_Sans-Web-Bold.ttf"});
  EXPECT_TRUE(family(extra_fonts(dir.path()), "PT Sans")["installed"].get<bool>());
  // A file name with brackets travels encoded.
  EXPECT_EQ(install_font("Lora", dir.path(), server.url()), Json({{"ok", true}}));
  EXPECT_TRUE(fs::exists(dir / "Lora[wght].ttf"));
  // The list holds families whether installed or not: 27 entries, though only two were installed
  // here.
  EXPECT_EQ(extra_fonts(dir.path()).size(), 27u);
}

TEST(Fonts, OnlyAFontOfASaneSizeIsStored) {
  struct Case {
    std::string what, body;
    bool stored;
  };
  const Case cases[] = {
      {"TrueType", font_file(TRUETYPE), true},
      {"TrueType of Apple", font_file("true"), true},
      {"OpenType", font_file("OTTO"), true},
      {"a collection", font_file("ttcf"), true},
      {"a web font", font_file("wOFF"), true},
      {"a web font 2", font_file("wOF2"), true},
      {"an error page", "<!DOCTYPE html><html><body>" + std::string(4000, ' ') + "</body></html>", false},
      {"a tiny file that starts like a font", font_file(TRUETYPE, 16), false},
      {"a huge file that starts like a font", font_file(TRUETYPE, FONT_MAX_BYTES + 1), false},
      {"an empty file", "", false},
      {"almost a magic", font_file("OTT0"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a new folder: a Jost file stored by an earlier case would count as
    // installed, and nothing would be downloaded.
    TempDir dir;
    FileServer server({{"/google/fonts/main/ofl/jost/Jost%5Bwght%5D.ttf", {200, c.body}}});
    const Json r = install_font("Jost", dir.path(), server.url());
    // Only the oversized body gets the first reason: it starts like a font, so its length of
    // FONT_MAX_BYTES + 1 is what rejects it. The 16-byte body also starts like a font, yet is
    // reported in the same words as the error page.
    const std::string reason =
        c.body.size() > FONT_MAX_BYTES ? "more than 33554432 bytes" : "the file is not a font (Jost[wght].ttf)";
    EXPECT_EQ(r, c.stored ? Json({{"ok", true}})
                          : Json({{"error", "could not download the font: " + reason},
                                  {"code", "font_download_failed"},
                                  {"args", {{"reason", reason}}}}));
    EXPECT_EQ(fs::exists(dir / "Jost[wght].ttf"), c.stored);
    // The partial file must be gone after a success as well as after a refusal.
    EXPECT_FALSE(fs::exists(dir / "Jost[wght].ttf.part"));
    EXPECT_EQ(family(extra_fonts(dir.path()), "Jost")["installed"], c.stored);
  }
  // A Russian page gets the same code; its words are the page's.
  set_lang("ru");
  TempDir dir;
  FileServer server({{"/google/fonts/main/ofl/jost/Jost%5Bwght%5D.ttf", {200, "<html>"}}});
  const Json ru = install_font("Jost", dir.path(), server.url());
  // The language is shared by the whole process, so it goes back to English before later tests
  // run.
  set_lang("en");
  EXPECT_EQ(ru["code"], "font_download_failed");
  EXPECT_EQ(ru["args"]["reason"], "the file is not a font (Jost[wght].ttf)");
}

TEST(Fonts, UnknownFamiliesAndFailedDownloadsAreRefusedInTheUsersLanguage) {
  TempDir dir;
  // With no routes the server answers 404 to the download, and that status becomes the reason in
  // the reply.
  FileServer server({});
  EXPECT_EQ(install_font("Comic Sans", dir.path(), server.url()),
            Json({{"error", "no such font"}, {"code", "no_such_font"}, {"args", {{"family", "Comic Sans"}}}}));
  EXPECT_EQ(install_font("Jost", dir.path(), server.url()),
            Json({{"error", "could not download the font: HTTP 404"},
                  {"code", "font_download_failed"},
                  {"args", {{"reason", "HTTP 404"}}}}));
  EXPECT_FALSE(fs::exists(dir / "Jost[wght].ttf"));
  EXPECT_FALSE(fs::exists(dir / "Jost[wght].ttf.part"));
  // A Russian page gets the same code; its words are the page's.
  set_lang("ru");
  const Json ru = install_font("Comic Sans", dir.path(), server.url());
  set_lang("en");
  EXPECT_EQ(ru["code"], "no_such_font");
}

}  // namespace
}  // namespace montra::test

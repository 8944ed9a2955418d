// The built-in help: the chapter index in the reader's language and the files a help link may reach.

#include "desk/help.h"

#include <gtest/gtest.h>

#include "core/fs.h"
#include "fixtures/temp_dir.h"

namespace montra {
namespace {

namespace fs = std::filesystem;

TEST(Help, TheIndexListsTheChaptersInTheReadersLanguage) {
  test::TempDir dir;
  atomic_write(dir.path() / "02-sound.md", "Intro line\n# Sound and music\n\ntext\n# Second heading\n");
  atomic_write(dir.path() / "01-start.md", "no heading at all\n");
  atomic_write(dir.path() / "notes.txt", "# Not a chapter\n");
  const Json en = Json::parse(
      R"([{"file":"01-start.md","title":"01-start.md"},{"file":"02-sound.md","title":"Sound and music"}])");
  EXPECT_EQ(help_index(dir.path(), "en"), en);
  // Without a Russian folder the Russian reader gets the English chapters.
  EXPECT_EQ(help_index(dir.path(), "ru"), en);
  atomic_write(dir.path() / "ru" / "02-sound.md", "# Звук и музыка\n");
  EXPECT_EQ(help_index(dir.path(), "ru"),
            Json::parse(R"([{"file":"ru/02-sound.md","title":"Звук и музыка"}])"));
  EXPECT_EQ(help_index(dir.path() / "missing", "en"), Json::array());
}

TEST(Help, LinksReachOnlyFilesInsideTheHelpFolder) {
  test::TempDir dir;
  const fs::path help = dir.path() / "tutorials";
  atomic_write(help / "img" / "film.jpg", "JPEG");
  atomic_write(dir.path() / "state.json", "{}");
  fs::create_directory_symlink(dir.path(), help / "up");
  EXPECT_EQ(help_path(help, "img/film.jpg"), fs::canonical(help / "img" / "film.jpg"));
  for (const char* bad : {"../state.json", "up/state.json", "img", "", "img/none.jpg", "/etc/passwd"})
    EXPECT_FALSE(help_path(help, bad).has_value()) << bad;
}

}  // namespace
}  // namespace montra

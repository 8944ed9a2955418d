// Which folder is the project, where its service folder lies, its title, and the recent list.

#include "desk/project.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "core/fs.h"
#include "core/paths.h"
#include "fixtures/temp_dir.h"

namespace montra {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(ResolveProject, CutsServiceFoldersAndFiles) {
  test::TempDir tmp;
  fs::path trip = tmp.path() / "trip";
  write(trip / "_montra" / "state.json", "{}");
  write(trip / "day1.mp4", "");
  fs::create_directories(trip / "_editbay" / "studio");
  test::ScopedEnv home("HOME", tmp.path().c_str());
  struct Case {
    std::string given;
    fs::path expected;
  } cases[] = {
      {(trip / "_montra" / "state.json").string(), trip},
      {(trip / "_montra").string(), trip},
      {(trip / "_montra" / "missing.json").string(), trip},
      {(trip / "day1.mp4").string(), trip},
      {"  " + trip.string() + "/  ", trip},
      {(trip / "_editbay" / "studio").string(), trip},
      {"~/trip/_montra", trip},
      {"/_montra/x", "/"},
      {trip.string() + "/_montra/a/_montra/b", trip / "_montra" / "a"},
  };
  for (auto& c : cases) EXPECT_EQ(resolve_project(c.given), c.expected) << c.given;
  ASSERT_EQ(::chdir(trip.c_str()), 0);
  EXPECT_EQ(resolve_project(""), trip);
}

TEST(WorkDir, PrefersTheNewNameAndIgnoresLinks) {
  test::TempDir tmp;
  fs::path root = tmp.path();
  EXPECT_EQ(work_dir(root), root / "_montra");
  fs::create_directories(root / "_editbay");
  EXPECT_EQ(work_dir(root), root / "_editbay");
  fs::create_directories(root / "_montra");
  EXPECT_EQ(work_dir(root), root / "_montra");
  fs::remove_all(root / "_montra");
  fs::remove_all(root / "_editbay");
  fs::create_directories(root / "elsewhere");
  fs::create_directory_symlink("elsewhere", root / "_editbay");
  EXPECT_EQ(work_dir(root), root / "_montra");
  // A link named _editbay is never migrated.
  EXPECT_EQ(migrate_work(root), root / "_montra");
  EXPECT_TRUE(fs::is_symlink(root / "_editbay"));
}

TEST(ProjectTitle, ReadsTheSettingsTitle) {
  test::TempDir tmp;
  struct Case {
    std::optional<std::string> state;
    bool project;
    std::string title;
  } cases[] = {
      {std::nullopt, false, ""},
      {R"({"settings": {"title": "Перу 2024"}})", true, "Перу 2024"},
      {R"({"settings": {}})", true, ""},
      {R"({"settings": {"title": 2024}})", true, "2024"},
      {"{damaged", true, ""},
  };
  int n = 0;
  for (auto& c : cases) {
    fs::path root = tmp.path() / std::to_string(n++);
    fs::create_directories(root);
    if (c.state) write(root / "_montra" / "state.json", *c.state);
    auto [project, title] = project_title(root);
    EXPECT_EQ(project, c.project) << c.state.value_or("none");
    EXPECT_EQ(title, c.title) << c.state.value_or("none");
  }
}

TEST(RecentProjects, NewestFirstWithoutDuplicatesAtMostTwenty) {
  test::TempDir tmp;
  test::ScopedEnv cfg("XDG_CONFIG_HOME", tmp.path().c_str());
  write(tmp.path() / "editbay" / "recent.json",
        R"([1, {"last": "x"}, {"root": "/a", "last": "2024-01-01 10:00"}])");
  EXPECT_EQ(load_recent().size(), 1u);
  for (int i = 0; i < 25; ++i) add_recent("/p" + std::to_string(i));
  add_recent("/p3");
  auto list = load_recent();
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list[0]["root"], "/p3");
  EXPECT_EQ(list[1]["root"], "/p24");
  int threes = 0;
  for (auto& e : list) threes += e["root"] == "/p3";
  EXPECT_EQ(threes, 1);
  EXPECT_EQ(list[0]["last"].get<std::string>().size(), std::string("2024-05-12 10:30").size());
  // Written with one blank of indentation and Cyrillic kept.
  add_recent("/Поход");
  auto text = *read_file(tmp.path() / "editbay" / "recent.json");
  EXPECT_EQ(text.substr(0, 4), "[\n {");
  EXPECT_NE(text.find("/Поход"), std::string::npos);
}

}  // namespace
}  // namespace montra

/*
 * Checks which folders montra picks for settings, for data and for the program itself. The two
 * table tests pass the platform, an environment lookup and the home folder as arguments, so the
 * rules for Linux, macOS and Windows are checked on whichever system runs them. The last two tests
 * change the real environment of this process and call the functions that take no arguments.
 */
#include "core/paths.h"

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "fixtures/temp_dir.h"

namespace fs = std::filesystem;
using montra::Platform;

namespace {
// The lambda owns a copy of the map, so it outlives the argument. A missing name gives nullopt
// while a name mapped to "" gives an empty string, and the "linux empty xdg" row depends on that
// difference.
montra::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}
}  // namespace

TEST(Paths, ConfigFolderPerPlatform) {
  const fs::path home = "/home/u";
  const std::string support = "/home/u/Library/Application Support/Editbay";
  struct Case {
    const char* name;
    Platform platform;
    std::map<std::string, std::string> env;
    // Only the macOS rows vary this: with XDG_CONFIG_HOME=/cfg, true expects the Library folder
    // and false expects /cfg/editbay.
    bool packaged;
    std::string expected;
  } cases[] = {
      {"linux xdg", Platform::Linux, {{"XDG_CONFIG_HOME", "/cfg"}}, false, "/cfg/editbay"},
      {"linux default", Platform::Linux, {}, false, "/home/u/.config/editbay"},
      {"linux empty xdg", Platform::Linux, {{"XDG_CONFIG_HOME", ""}}, false, "/home/u/.config/editbay"},
      {"mac packaged", Platform::MacOS, {{"XDG_CONFIG_HOME", "/cfg"}}, true, support},
      {"mac from source, xdg", Platform::MacOS, {{"XDG_CONFIG_HOME", "/cfg"}}, false, "/cfg/editbay"},
      {"mac from source", Platform::MacOS, {}, false, "/home/u/.config/editbay"},
      {"windows appdata", Platform::Windows, {{"APPDATA", "/appdata"}}, false, "/appdata/Editbay"},
      {"windows no appdata", Platform::Windows, {{"XDG_CONFIG_HOME", "/cfg"}}, false, "/home/u/Editbay"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(montra::config_dir_for(c.platform, env_of(c.env), home, c.packaged).string(), c.expected)
        << c.name;
}

// On macOS XDG_DATA_HOME is set but must be ignored, and the data folder is the one a packaged
// build uses for its settings.
TEST(Paths, DataFolderPerPlatform) {
  const fs::path home = "/home/u";
  struct Case {
    const char* name;
    Platform platform;
    std::map<std::string, std::string> env;
    std::string expected;
  } cases[] = {
      {"linux xdg", Platform::Linux, {{"XDG_DATA_HOME", "/data"}}, "/data/montra"},
      {"linux default", Platform::Linux, {}, "/home/u/.local/share/montra"},
      {"mac", Platform::MacOS, {{"XDG_DATA_HOME", "/data"}}, "/home/u/Library/Application Support/Editbay"},
      {"windows localappdata", Platform::Windows, {{"LOCALAPPDATA", "/local"}}, "/local/Montra"},
      {"windows without", Platform::Windows, {}, "/home/u/Montra"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(montra::data_dir_for(c.platform, env_of(c.env), home).string(), c.expected) << c.name;
}

TEST(Paths, ThisProcessFollowsItsEnvironment) {
  montra::test::TempDir dir;
  auto cfg = dir.path() / "config", data = dir.path() / "data";
  {
    montra::test::ScopedEnv c("XDG_CONFIG_HOME", cfg.c_str()), d("XDG_DATA_HOME", data.c_str());
    EXPECT_EQ(montra::config_dir(), cfg / "editbay");
    EXPECT_EQ(montra::data_dir(), data / "montra");
  }
  montra::test::ScopedEnv c("XDG_CONFIG_HOME", nullptr), h("HOME", dir.path().c_str());
  EXPECT_EQ(montra::config_dir(), dir.path() / ".config" / "editbay");
}

TEST(Paths, ProgramFolder) {
  montra::test::TempDir dir;
  {
    montra::test::ScopedEnv d("MONTRA_DATA_DIR", dir.path().c_str());
    EXPECT_EQ(montra::program_dir(), dir.path());
    EXPECT_FALSE(montra::packaged_build());
  }
  // The kernel's link to the running binary is the reference value, so this check needs a system
  // with /proc.
  EXPECT_EQ(montra::executable_path(), fs::read_symlink("/proc/self/exe"));
}

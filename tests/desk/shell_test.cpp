// The process shell's own decisions: the restarted command line, the first start's folder, where the log
// goes, the search path, the browser profile and its title-bar setting.

#include "desk/app/shell.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/json.h"
#include "desk/desk_env.h"
#include "fixtures/temp_dir.h"

namespace montra {
namespace {

namespace fs = std::filesystem;
using test::write_text;

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& a : v) out += (out.empty() ? "" : " ") + a;
  return out;
}

TEST(ChildArgv, KeepsThePortAndOptionsAndTakesTheOtherProjectsTimeZone) {
  const fs::path base = test::test_root() / "argv";
  const fs::path cur = base / "cur";
  const fs::path with_tz = base / "peru";
  const fs::path text_tz = base / "india";
  const fs::path bad_tz = base / "odd";
  const fs::path no_state = base / "plain";
  write_text(with_tz / "_montra" / "state.json", R"({"settings": {"tz": 2}})");
  write_text(text_tz / "_montra" / "state.json", R"({"settings": {"tz": "5.5"}})");
  write_text(bad_tz / "_montra" / "state.json", R"({"settings": {"tz": "east"}})");
  fs::create_directories(no_state);
  fs::create_directories(cur);

  DeskArgs a;
  a.tz = -5;
  a.jobs = 2;
  a.proxy_height = 360;
  a.work = (base / "work").string();
  a.exclude = {"tmp/", "\\.lrv$"};
  a.no_proxy = true;
  a.claude = "/opt/claude/bin/claude";
  a.allow_api_key = true;
  const std::string tail =
      " --exclude=tmp/ --exclude=\\.lrv$ --no-proxy --claude=/opt/claude/bin/claude --allow-api-key";
  struct Case {
    fs::path root;
    std::string expected;
  } cases[] = {
      {cur, cur.string() + " --port=8766 --tz=-5 --jobs=2 --proxy-height=360 --no-browser --work=" +
                (base / "work").string() + tail},
      {with_tz, with_tz.string() + " --port=8766 --tz=2 --jobs=2 --proxy-height=360 --no-browser" + tail},
      {text_tz, text_tz.string() + " --port=8766 --tz=5.5 --jobs=2 --proxy-height=360 --no-browser" + tail},
      {bad_tz, bad_tz.string() + " --port=8766 --tz=-5 --jobs=2 --proxy-height=360 --no-browser" + tail},
      {no_state, no_state.string() + " --port=8766 --tz=-5 --jobs=2 --proxy-height=360 --no-browser" + tail},
  };
  for (const auto& c : cases) EXPECT_EQ(joined(child_argv(a, 8766, cur, c.root)), c.expected);

  DeskArgs plain;
  EXPECT_EQ(joined(child_argv(plain, 8765, cur, cur)),
            cur.string() + " --port=8765 --tz=0 --jobs=1 --proxy-height=540 --no-browser");
}

TEST(FirstStart, MakesMontraInMoviesElseVideosElseHome) {
  test::TempDir tmp;
  const fs::path home = tmp.path();
  EXPECT_EQ(default_folder(home), home / "Montra");
  fs::create_directories(home / "Videos");
  EXPECT_EQ(default_folder(home), home / "Videos" / "Montra");
  fs::create_directories(home / "Movies");
  EXPECT_EQ(default_folder(home), home / "Movies" / "Montra");
  EXPECT_TRUE(fs::is_directory(home / "Movies" / "Montra"));
}

TEST(FirstStart, DropsTheFindersArgumentAndTellsWhetherAFolderWasNamed) {
  const char* argv[] = {"montra", "-psn_0_12345", "--port", "9000", "--tz=-5"};
  auto args = user_args(5, const_cast<char**>(argv));
  EXPECT_EQ(joined(args), "--port 9000 --tz=-5");
  // "9000" is a value, yet the rule looks only at the leading "-": a folder argument is what the server
  // itself would take as one.
  EXPECT_TRUE(names_folder(args));
  EXPECT_FALSE(names_folder({"--port=9000", "--no-proxy"}));
  EXPECT_TRUE(names_folder({"/home/u/trip", "--no-proxy"}));
}

TEST(FirstStart, OpensTheDefaultFolderOnlyWithoutAFolderOrALiveRecentProject) {
  test::TempDir tmp;
  const fs::path live = tmp / "live";
  fs::create_directories(live);
  const Json gone = Json::array({Json{{"root", (tmp / "gone").string()}}});
  struct Case {
    std::vector<std::string> args;
    Json recent;
    bool opens;
  } cases[] = {
      {{}, Json::array(), true},
      {{"--port=9000", "--no-browser"}, Json::array(), true},
      {{}, gone, true},
      {{}, Json::array({Json{{"title", "no root"}}, Json{{"root", ""}}}), true},
      {{}, Json::array({Json{{"root", (tmp / "gone").string()}}, Json{{"root", live.string()}}}), false},
      {{live.string()}, Json::array(), false},
      {{"--tz=-5", "/elsewhere"}, gone, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(opens_default_folder(c.args, c.recent), c.opens) << joined(c.args) << " " << c.recent.dump();
}

TEST(FirstStart, HelpAndVersionAskOnly) {
  struct Case {
    std::vector<std::string> args;
    bool only;
  } cases[] = {
      {{"--version"}, true}, {{"/trip", "--help"}, true}, {{"-h"}, true},
      {{}, false},           {{"/trip", "--no-browser"}, false}, {{"--versions"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(asks_only(c.args), c.only) << joined(c.args);
}

TEST(Log, GoesToTheFileUnlessATerminalOrTheServerAlonesReaderHasIt) {
  struct Case {
    bool serve_only;
    Output out;
    bool to_file;
  } cases[] = {
      {false, Output::Terminal, false}, {true, Output::Terminal, false}, {false, Output::Pipe, true},
      {true, Output::Pipe, false},      {false, Output::Other, true},    {true, Output::Other, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(logs_to_file(c.serve_only, c.out), c.to_file)
        << c.serve_only << " " << static_cast<int>(c.out);
}

TEST(Log, TellsATerminalAPipeAndAFileApart) {
  test::TempDir tmp;
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_EQ(output_kind(p[1]), Output::Pipe);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_EQ(output_kind(pair[1]), Output::Pipe) << "a parent reading through a socket pair";
  ::close(pair[0]);
  ::close(pair[1]);
  ::close(p[0]);
  ::close(p[1]);

  const int file = ::open((tmp / "out.log").c_str(), O_WRONLY | O_CREAT, 0644);
  const int null = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(file, 0);
  ASSERT_GE(null, 0);
  EXPECT_EQ(output_kind(file), Output::Other);
  EXPECT_EQ(output_kind(null), Output::Other);
  ::close(file);
  ::close(null);

  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  EXPECT_EQ(output_kind(terminal), Output::Terminal);
  ::close(terminal);
  ::close(master);
}

TEST(Environment, PutsTheToolFoldersInFrontOnce) {
  test::TempDir tmp;
  const fs::path prog = tmp / "prog";
  const fs::path home = tmp / "home";
  fs::create_directories(prog / "bin");
  fs::create_directories(home / ".claude" / "local");
  // ~/.local/bin is missing: left out.
  auto dirs = extra_path_dirs(prog, home, "/usr/bin:/bin");
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(dirs[0], prog / "bin");
  EXPECT_EQ(dirs[1], home / ".claude" / "local");
  dirs = extra_path_dirs(prog, home, "/usr/bin:" + (prog / "bin").string());
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(dirs[0], home / ".claude" / "local");
}

TEST(BrowserWindow, ASnapBrowserGetsItsProfileWhereItMayWrite) {
  test::TempDir tmp;
  const fs::path home = tmp / "home";
  const fs::path config = tmp / "config";
  // A link on the search path that leads into a snap's folder.
  write_text(tmp / "snap" / "bin" / "chromium", "");
  fs::create_directories(tmp / "bin");
  fs::create_symlink(tmp / "snap" / "bin" / "chromium", tmp / "bin" / "chromium");
  struct Case {
    fs::path browser;
    fs::path profile;
  } cases[] = {
      {"/usr/bin/google-chrome", config / "browser" / "8765"},
      {"/snap/bin/chromium", home / "snap" / "chromium" / "common" / "editbay-8765"},
      {tmp / "bin" / "chromium", home / "snap" / "chromium" / "common" / "editbay-8765"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(browser_profile(c.browser, 8765, home, config), c.profile) << c.browser;
  EXPECT_EQ(joined(browser_argv("/usr/bin/chromium", "http://127.0.0.1:8765/", config / "browser" / "8765")),
            "/usr/bin/chromium --app=http://127.0.0.1:8765/ --user-data-dir=" +
                (config / "browser" / "8765").string() +
                " --class=Montra --window-size=1440,900 --no-first-run --no-default-browser-check");
}

TEST(BrowserWindow, TheProfileAsksForTheDesktopsTitleBar) {
  test::TempDir tmp;
  const fs::path fresh = tmp / "fresh";
  prefer_system_frame(fresh);
  EXPECT_EQ(parse_json(*read_file(fresh / "Default" / "Preferences")),
            (Json{{"browser", {{"custom_chrome_frame", false}}}}));

  const fs::path used = tmp / "used";
  write_text(used / "Default" / "Preferences",
             R"({"browser":{"custom_chrome_frame":true,"x":1},"profile":{"name":"P"}})");
  prefer_system_frame(used);
  Json p = parse_json(*read_file(used / "Default" / "Preferences"));
  EXPECT_EQ(p["browser"]["custom_chrome_frame"], false);
  EXPECT_EQ(p["browser"]["x"], 1);
  EXPECT_EQ(p["profile"]["name"], "P");

  // A file the browser may be halfway through writing is left alone.
  const fs::path broken = tmp / "broken";
  write_text(broken / "Default" / "Preferences", "{\"browser\":");
  prefer_system_frame(broken);
  EXPECT_EQ(*read_file(broken / "Default" / "Preferences"), "{\"browser\":");
}

}  // namespace
}  // namespace montra

// Opening another project from the page: folder listings with project marks and footage counts, the
// look into a folder, the recent list, and the open and restart routes with their refusals.

#include "desk/browse.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/fs.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/text.h"
#include "desk/desk_env.h"
#include "desk/project.h"
#include "desk/server_state.h"
#include "desk_server.h"
#include "fixtures/temp_dir.h"
#include "mcp/registry.h"

namespace montra {
namespace {

namespace fs = std::filesystem;
using test::DeskServer;
using test::write_text;

Json json_of(const test::HttpResponse& r) { return parse_json(r.body); }

// The interface language for one test; English again afterwards, as the other tests expect.
struct LanguageScope {
  explicit LanguageScope(const char* l) { set_lang(l); }
  ~LanguageScope() { set_lang("en"); }
};

std::string query_path(const fs::path& p) {
  std::string out;
  // unsigned char matters for bytes above 127: as negative values they would be outside what
  // isalnum accepts, and %02X would print more than two digits. Each byte of a UTF-8 character is
  // escaped by itself, and a space becomes %20.
  for (unsigned char c : p.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      // Room for the percent sign, two hex digits and the closing null.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// A project folder: its service folder holds state.json with this title.
void make_project(const fs::path& root, const std::string& title = "") {
  write_text(root / "_montra" / "state.json",
             title.empty() ? "{}" : dump_compact(Json{{"settings", {{"title", title}}}}));
}

// The restart the shell would do, recorded instead.
struct RestartProbe {
  // Guards roots, which the restart callback fills while the test's own thread reads it.
  std::mutex m;
  std::condition_variable cv;
  std::vector<fs::path> roots;

  void install(ServerState& s) {
    // The callback keeps a pointer to this probe, so a test has to declare the probe before its
    // server; the server is then destroyed first.
    s.restart = [this](const fs::path& root) {
      std::lock_guard l(m);
      roots.push_back(root);
      cv.notify_all();
    };
  }
  // The roots restarted on, once `n` restarts were asked for (or the time is up).
  std::vector<fs::path> wait(size_t n) {
    std::unique_lock l(m);
    // When the time is up this returns all the same, with fewer roots than asked for, so callers
    // check the size or use at().
    cv.wait_for(l, std::chrono::seconds(10), [&] { return roots.size() >= n; });
    return roots;
  }
  // Gives the number at this moment without waiting, which suits the checks that no restart was
  // requested.
  size_t count() {
    std::lock_guard l(m);
    return roots.size();
  }
};

TEST(BrowseListing, ListsFiveHundredFoldersAndCountsFootageInTheFirstThreeHundred) {
  // The current project sits inside big-parent, so it becomes one more entry in the listing of
  // that folder.
  DeskServer s("big-parent/current");
  const fs::path parent = s.root().parent_path();
  for (int i = 0; i < 700; ++i) {
    char name[16];
    // Three padded digits make the alphabetical order equal the numeric one, so the indexes
    // checked below are fixed: "current" comes first, then d000 at 1 and d001 at 2.
    std::snprintf(name, sizeof name, "d%03d", i);
    fs::create_directories(parent / name);
  }
  // Of the four files in d000 only a.mp4 and b.JPG count, which gives 2: the ending is matched in
  // either case, and hidden files and other types are left out.
  write_text(parent / "d000" / "a.mp4", "");
  write_text(parent / "d000" / "b.JPG", "");
  write_text(parent / "d000" / ".hidden.mp4", "");
  write_text(parent / "d000" / "notes.txt", "");
  // This one lies directly in the listed folder and is the 1 expected as that folder's own count.
  write_text(parent / "clip.mov", "");
  // Neither this folder nor _montra may be listed or add to the 201 left over.
  fs::create_directories(parent / ".cache");
  fs::create_directories(parent / "_montra");
  make_project(parent / "d001", "Altai");

  // No path: the folder above the current project.
  Json a = json_of(s.get("/api/fs"));
  ASSERT_FALSE(a.contains("error")) << a.dump();
  EXPECT_EQ(a["path"], parent.string());
  EXPECT_EQ(a["parent"], parent.parent_path().string());
  ASSERT_EQ(a["dirs"].size(), 500u);
  EXPECT_EQ(a["more"], 201);  // 700 + "current" − 500
  EXPECT_EQ(a["media"], 1);
  EXPECT_EQ(a["dirs"][0]["name"], "current");
  EXPECT_EQ(a["dirs"][1]["name"], "d000");
  EXPECT_EQ(a["dirs"][1]["media"], 2);
  EXPECT_EQ(a["dirs"][1]["project"], false);
  EXPECT_EQ(a["dirs"][2]["project"], true);
  EXPECT_EQ(a["dirs"][2]["title"], "Altai");
  // Index 299 is the last of the 300 folders whose footage is counted. From index 300 on the value
  // is null, which says "not counted" and must not be confused with 0.
  EXPECT_TRUE(a["dirs"][299]["media"].is_number());
  EXPECT_TRUE(a["dirs"][300]["media"].is_null());
  for (const Json& d : a["dirs"]) {
    const std::string name = d["name"];
    EXPECT_NE(name[0], '.');
    EXPECT_NE(name, "_montra");
  }
}

TEST(BrowseListing, AFileListsItsFolderAndMissingFoldersSayWhy) {
  LanguageScope en("en");
  const fs::path home = home_dir();
  write_text(home / "notes.txt", "x");
  fs::create_directories(home / "Trips");
  // A path to a file is answered with the listing of the folder that holds it.
  Json a = list_dir((home / "notes.txt").string());
  EXPECT_EQ(a["path"], home.string());
  a = list_dir("~");
  EXPECT_EQ(a["path"], home.string());
  a = list_dir("~/nowhere");
  // The "~" is expanded before the check, so the message shows the full path.
  EXPECT_EQ(a["error"], "No such folder: " + (home / "nowhere").string());
  Json root = list_dir("/");
  // The top folder has nothing above it, and that is given as null, not as an empty text or as "/"
  // again.
  EXPECT_TRUE(root["parent"].is_null());
}

TEST(BrowseListing, ListsReadableFoldersOutsideTheHomeFolder) {
  const fs::path outside = test::test_root() / "outside";
  fs::create_directories(outside / "trip");
  DeskServer s("outside-home");
  Json a = json_of(s.get("/api/fs?path=" + query_path(outside)));
  ASSERT_FALSE(a.contains("error")) << a.dump();
  ASSERT_EQ(a["dirs"].size(), 1u);
  EXPECT_EQ(a["dirs"][0]["path"], (outside / "trip").string());
}

TEST(BrowseListing, AnUnreadableFolderIsRefusedInTheAnswer) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder, so none can be made unreadable here";
  LanguageScope en("en");
  const fs::path locked = test::test_root() / "locked";
  fs::create_directories(locked / "inside");
  // Write and execute without read lets a process enter the folder but not list it, so the refusal
  // comes from the listing itself.
  fs::permissions(locked, fs::perms::owner_write | fs::perms::owner_exec);
  DeskServer s("locked-home");
  auto r = s.get("/api/fs?path=" + query_path(locked));
  // Permissions are put back before the checks, so that a failed check cannot leave behind a
  // folder that is hard to remove.
  fs::permissions(locked, fs::perms::owner_all);
  // The refusal travels in the body: the request itself succeeds with 200 and carries an error
  // field.
  EXPECT_EQ(r.status, 200);
  const std::string error = json_of(r).value("error", "");
  EXPECT_TRUE(starts_with(error, "No access: ")) << r.body;
}

TEST(BrowsePeek, LooksAtTheProjectAProjectFileNames) {
  const fs::path trip = test::test_root() / "peek" / "trip";
  make_project(trip, "Peru");
  write_text(trip / "day1" / "a.mp4", "");
  write_text(trip / "day1" / "b.jpg", "");
  // Not counted, because it is hidden. The files under .git and _montra below are left out as
  // well, so a.mp4 and b.jpg make the expected 2.
  write_text(trip / "day1" / ".c.mp4", "");
  write_text(trip / "day2" / "readme.md", "");
  write_text(trip / ".git" / "x.mp4", "");
  write_text(trip / "_montra" / "proxies" / "p.mp4", "");
  DeskServer s("peek-desk");
  // The path names the state file inside the service folder, and the answer must climb two steps
  // from it to the project, trip.
  Json a = json_of(s.get("/api/fs_peek?path=" + query_path(trip / "_montra" / "state.json")));
  EXPECT_EQ(a["root"], trip.string());
  EXPECT_EQ(a["name"], "trip");
  EXPECT_EQ(a["project"], true);
  EXPECT_EQ(a["title"], "Peru");
  EXPECT_EQ(a["media"], 2);
  EXPECT_EQ(a["capped"], false);
  EXPECT_EQ(a["writable"], true);
  // No projects inside must be an empty list, not null or a missing field.
  EXPECT_EQ(a["subprojects"], Json::array());
}

TEST(BrowsePeek, FindsProjectsOneAndTwoLevelsDownButNotThree) {
  const fs::path top = test::test_root() / "nested";
  make_project(top / "alps", "Alps 2024");
  make_project(top / "2023" / "peru");
  // Below top, alps is at level one, peru at level two and iceland at level four, so two entries
  // are expected.
  make_project(top / "old" / "deep" / "down" / "iceland");
  Json a = peek_dir(top.string());
  ASSERT_EQ(a["subprojects"].size(), 2u) << a.dump();
  // The entries come in the order of their paths, which puts 2023/peru before alps although alps
  // was made first.
  EXPECT_EQ(a["subprojects"][0]["path"], (top / "2023" / "peru").string());
  EXPECT_EQ(a["subprojects"][0]["title"], "peru");
  EXPECT_EQ(a["subprojects"][0]["name"], "peru");
  EXPECT_EQ(a["subprojects"][1]["title"], "Alps 2024");
  EXPECT_EQ(a["project"], false);
}

TEST(BrowsePeek, StopsAtItsFileLimitAndSaysSo) {
  const fs::path big = test::test_root() / "many";
  for (int d = 0; d < 5; ++d)
    for (int i = 0; i < 10; ++i)
      write_text(big / ("d" + std::to_string(d)) / (std::to_string(i) + ".mp4"), "");
  // Five folders with ten clips each make 50 files, below the limit of 100, so the count is
  // complete. The generous 60 seconds leave the file limit as the one being tested.
  Json all = peek_dir(big.string(), PeekLimits{100, std::chrono::seconds(60)});
  EXPECT_EQ(all["capped"], false);
  EXPECT_EQ(all["media"], 50);
  Json capped = peek_dir(big.string(), PeekLimits{15, std::chrono::seconds(60)});
  EXPECT_EQ(capped["capped"], true);
  // Every file here is footage, so the count shows how far the search got. It must pass the limit
  // of 15 to notice it, hence at least 16, but the exact place where it stops is left open below
  // 50.
  EXPECT_LT(capped["media"].get<int>(), 50);
  EXPECT_GE(capped["media"].get<int>(), 16);
  LanguageScope en("en");
  Json missing = peek_dir((big / "none").string());
  // Unlike the message of list_dir(), this one does not include the path.
  EXPECT_EQ(missing["error"], "No such folder");
}

TEST(BrowseRecent, OpeningTwiceKeepsOneEntryAndTheTwentyFirstPushesTheOldestOut) {
  const fs::path base = test::test_root() / "recent";
  // The list is a file in the settings folder that other tests write to as well, so it is removed
  // to start from a known state.
  fs::remove(config_dir() / "recent.json");
  // Adding p0 to p20 makes 21 entries for 20 places. The newest is first, so p20 is at index 0, p1
  // at index 19, and p0 has dropped out.
  for (int i = 0; i < 21; ++i) {
    fs::create_directories(base / ("p" + std::to_string(i)));
    add_recent(base / ("p" + std::to_string(i)));
  }
  Json list = load_recent();
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list[0]["root"], (base / "p20").string());
  EXPECT_EQ(list[19]["root"], (base / "p1").string());

  // p5 is in the list already, so it moves to the front instead of being added. The length stays
  // 20 and p20 slides to index 1, and the second call changes nothing more.
  add_recent(base / "p5");
  add_recent(base / "p5");
  list = load_recent();
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list[0]["root"], (base / "p5").string());
  int fives = 0;
  // The comparison gives 0 or 1, so the sum is the number of entries for p5.
  for (const Json& e : list) fives += e["root"] == (base / "p5").string();
  EXPECT_EQ(fives, 1);
  EXPECT_EQ(list[1]["root"], (base / "p20").string());
}

TEST(BrowseRecent, TheProjectsAnswerMarksTheCurrentAndTheMissing) {
  fs::remove(config_dir() / "recent.json");
  DeskServer s("recent-current");
  make_project(s.root(), "Kamchatka");
  const fs::path gone = test::test_root() / "gone-trip";
  // This folder is never created: a missing folder stays in the recent list and is only marked.
  // Having no state file, it is shown under its folder name.
  add_recent(gone);
  // Added last, so the current project is at index 0 and the missing one at index 1.
  add_recent(s.root());
  fs::create_directories(home_dir() / "Videos");
  Json a = json_of(s.get("/api/projects", {{"X-Lang", "ru"}}));
  // English again for the tests that follow, whatever the Russian request left behind.
  set_lang("en");
  EXPECT_EQ(a["current"], s.root().string());
  EXPECT_EQ(a["home"], home_dir().string());
  ASSERT_EQ(a["recent"].size(), 2u);
  EXPECT_EQ(a["recent"][0]["title"], "Kamchatka");
  EXPECT_EQ(a["recent"][0]["current"], true);
  EXPECT_EQ(a["recent"][0]["exists"], true);
  EXPECT_EQ(a["recent"][1]["title"], "gone-trip");
  EXPECT_EQ(a["recent"][1]["exists"], false);
  EXPECT_EQ(a["recent"][1]["current"], false);
  EXPECT_TRUE(a["native"].is_boolean());
  Json places = a["places"];
  ASSERT_GE(places.size(), 2u);
  EXPECT_EQ(places[0], (Json{{"name", "Домашняя"}, {"path", "~"}}));
  EXPECT_EQ(places[1], (Json{{"name", "Видео"}, {"path", "~/Videos"}}));
  // A place is offered only when its folder exists: Videos was created above, Desktop was not.
  for (const Json& p : places) EXPECT_NE(p["path"], "~/Desktop") << "no Desktop folder in the sandbox";
}

TEST(ProjectsOpen, AnswersWhileLoadingAndRestartsOnTheOtherFolder) {
  LanguageScope en("en");
  RestartProbe probe;
  // ready is not set here, unlike in the tests below, and this is what keeps the project in its
  // loading state.
  DeskServer s("open-loading", [&](ServerState& st, const fs::path&) { probe.install(st); });
  const fs::path other = test::test_root() / "open-other";
  write_text(other / "day1.mp4", "");
  // The project is still loading: the route still answers, and restarts on the folder a file names.
  auto r = test::http_request(s.port(), "POST", "/api/projects/open", {},
                              dump_compact(Json{{"path", (other / "day1.mp4").string()}}));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r), (Json{{"ok", true}, {"root", other.string()}}));
  // The test waits for the callback rather than assume that it ran before the answer arrived.
  auto roots = probe.wait(1);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0], other);

  // Refusals.
  r = test::http_request(s.port(), "POST", "/api/projects/open", {},
                         dump_compact(Json{{"path", (other / "nowhere").string()}}));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json_of(r)["error"], "No such folder: " + (other / "nowhere").string());
  // Besides the translated sentence the answer carries a fixed code and its arguments, which do
  // not depend on the language.
  EXPECT_EQ(json_of(r)["code"], "no_folder");
  EXPECT_EQ(json_of(r)["args"], (Json{{"path", (other / "nowhere").string()}}));
  // The current project after a failed opening is tried again.
  s.state().set_load_error({"project_failed", {{"reason", "boom"}}, "boom"});
  r = test::http_request(s.port(), "POST", "/api/projects/open", {},
                         dump_compact(Json{{"path", s.root().string()}}));
  EXPECT_EQ(r.status, 200);
  // Exactly two restarts in all: the first opening and this one. The refused request in between
  // must not have added any.
  EXPECT_EQ(probe.wait(2).size(), 2u);
}

TEST(ProjectsOpen, TheOpenProjectAnswersSameAndABusyAssistantHoldsTheRestart) {
  LanguageScope en("en");
  RestartProbe probe;
  // Atomic because the server's callback reads it while the test changes it, and declared before
  // the server because the callback holds a reference to it.
  std::atomic<bool> busy{true};
  DeskServer s("open-same", [&](ServerState& st, const fs::path&) {
    probe.install(st);
    st.assistant_busy = [&] { return busy.load(); };
    // Marks the project as open. Asking for the same folder is then answered with "same" and no
    // restart.
    st.ready.store(true);
  });
  auto r = test::http_request(s.port(), "POST", "/api/projects/open", {},
                              dump_compact(Json{{"path", s.root().string()}}));
  EXPECT_EQ(json_of(r), (Json{{"ok", true}, {"same", true}, {"root", s.root().string()}}));
  const fs::path other = test::test_root() / "open-busy-other";
  fs::create_directories(other);
  const std::string body = dump_compact(Json{{"path", other.string()}});
  for (const char* target : {"/api/projects/open", "/api/restart"}) {
    // The std::string makes this a comparison of the text; two plain pointers would be compared by
    // address.
    r = test::http_request(s.port(), "POST", target, {}, target == std::string("/api/restart") ? "" : body);
    EXPECT_EQ(r.status, 409) << target;
    EXPECT_EQ(json_of(r)["error"], "The assistant is working — wait for the answer or stop it");
    EXPECT_EQ(json_of(r)["code"], "assistant_busy");
  }
  // Covers the "same" answer above as well as the two refusals.
  EXPECT_EQ(probe.count(), 0u);
  busy = false;
  r = test::http_request(s.port(), "POST", "/api/restart", {}, "");
  EXPECT_EQ(json_of(r), (Json{{"ok", true}}));
  auto roots = probe.wait(1);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0], s.root());
}

TEST(ProjectsOpen, AFolderOpenInAnotherWindowIsRefusedUnlessForced) {
  LanguageScope en("en");
  RestartProbe probe;
  DeskServer here("open-here", [&](ServerState& st, const fs::path&) { probe.install(st); });
  DeskServer there("open-there", [](ServerState& st, const fs::path&) { st.ready.store(true); });
  // Enters the second server in the registry, where the first can find it. The pid is that of this
  // test program and so belongs to a live process, and the boot value is taken from the running
  // server.
  register_server(there.port(), there.root(), "there", static_cast<long>(::getpid()), there.state().boot);
  const std::string body = dump_compact(Json{{"path", there.root().string()}});
  auto r = test::http_request(here.port(), "POST", "/api/projects/open", {}, body);
  EXPECT_EQ(r.status, 409) << r.body;
  const std::string port = std::to_string(there.port());
  EXPECT_EQ(json_of(r)["error"], "This project is already open in another Montra window (port " + port + ")");
  EXPECT_EQ(json_of(r)["other"], "http://127.0.0.1:" + port + "/");
  EXPECT_EQ(json_of(r)["code"], "project_open_elsewhere");
  EXPECT_EQ(json_of(r)["args"]["port"], there.port());
  EXPECT_EQ(probe.count(), 0u);
  // The same request with force set goes through, although the other server is still running and
  // registered.
  r = test::http_request(here.port(), "POST", "/api/projects/open", {},
                         dump_compact(Json{{"path", there.root().string()}, {"force", true}}));
  EXPECT_EQ(r.status, 200) << r.body;
  // at(0) throws if the wait ran out with no restart, so the test fails instead of reading past
  // the end.
  EXPECT_EQ(probe.wait(1).at(0), there.root());
}

TEST(ProjectsOpen, WithoutAShellThereIsNoRestart) {
  // No setup function is passed, so no restart callback is installed and the route has nothing to
  // call.
  DeskServer s("open-no-shell");
  auto r = test::http_request(s.port(), "POST", "/api/restart", {}, "");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(json_of(r).contains("error"));
}

TEST(ProjectsPick, SaysWhenTheDialogIsMissing) {
  LanguageScope en("en");
  // A PATH that leads nowhere hides any zenity installed on the machine, so the result is the same
  // everywhere.
  test::ScopedEnv path("PATH", (test::test_root() / "no-such-bin").c_str());
  DeskServer s("pick");
  auto r = test::http_request(s.port(), "POST", "/api/projects/pick", {}, "{}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json_of(r)["error"], "zenity is not installed");
  EXPECT_EQ(json_of(r)["code"], "native_pick_missing");
  // The page learns beforehand, from this flag, that there is no dialog to offer.
  EXPECT_EQ(json_of(s.get("/api/projects"))["native"], false);
}

// The native window's dialog, as the shell puts it in place: asked with the start folder and the title
// in the request's language, whatever zenity there is.
std::string window_dialog_start;
std::string window_dialog_title;
// The answer is built from the last part of the start folder, so /srv/trip gives /footage/trip and
// cannot be mistaken for the start folder handed back. A folder named "cancel" returns an empty
// result, which stands for a closed dialog.
PickResult fake_window_dialog(const fs::path& start, const std::string& title) {
  window_dialog_start = start.string();
  window_dialog_title = title;
  if (start.filename() == "cancel") return {};
  return {"/footage/" + start.filename().string(), std::nullopt};
}

TEST(ProjectsPick, TheWindowsOwnDialogTakesZenitysPlace) {
  test::ScopedEnv path("PATH", (test::test_root() / "no-such-bin").c_str());
  set_folder_dialog(fake_window_dialog);
  // Takes the dialog away again even when an assertion leaves the test early; it is set for the
  // whole process and would otherwise reach later tests.
  struct Reset {
    ~Reset() { set_folder_dialog(nullptr); }
  } reset;
  DeskServer s("pick-window");
  // The flag is true although PATH still hides zenity, so the installed dialog alone is enough.
  EXPECT_EQ(json_of(s.get("/api/projects"))["native"], true);

  auto r = test::http_request(s.port(), "POST", "/api/projects/pick", {{"X-Lang", "ru"}}, R"({"start": "/srv/trip"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r), Json({{"path", "/footage/trip"}}));
  EXPECT_EQ(window_dialog_start, "/srv/trip");
  EXPECT_EQ(window_dialog_title, "Montra — открыть папку проекта");

  r = test::http_request(s.port(), "POST", "/api/projects/pick", {}, R"({"start": "/srv/cancel"})");
  // An empty result becomes a cancel answer, not an error and not an empty path.
  EXPECT_EQ(json_of(r), Json({{"cancel", true}}));
}

}  // namespace
}  // namespace montra

namespace montra {
namespace {

TEST(BrowsePlaces, OffersMountedVolumesOfThisUserAndLeavesEmptyMountPointsOut) {
  const fs::path media = test::test_root() / "media-roots" / "media";
  const fs::path run_media = test::test_root() / "media-roots" / "run-media";
  // The account's name is part of the layout: volumes may lie directly in a media folder or one
  // level deeper, in the folder named after the user.
  const char* user = ::getpwuid(::geteuid())->pw_name;
  write_text(media / user / "SD_CARD" / "DCIM" / "a.mp4", "");
  fs::create_directories(media / "cdrom");  // nothing mounted
  write_text(media / "GOPRO" / "x.mp4", "");
  write_text(run_media / user / "USB" / "b.mp4", "");
  // The last root does not exist and has to be passed over without an error.
  Json places = browse_places({media, run_media, test::test_root() / "media-roots" / "absent"});
  std::vector<std::string> removable;
  for (const Json& p : places)
    if (p.value("removable", false))
      removable.push_back(p["name"].get<std::string>() + "=" + p["path"].get<std::string>());
  // The expected order is by name. The user's own folder is not in the list although it lies in
  // media beside GOPRO, and neither is the empty cdrom.
  EXPECT_EQ(removable, (std::vector<std::string>{"GOPRO=" + (media / "GOPRO").string(),
                                                 "SD_CARD=" + (media / user / "SD_CARD").string(),
                                                 "USB=" + (run_media / user / "USB").string()}));
}

}  // namespace
}  // namespace montra

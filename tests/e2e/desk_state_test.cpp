// Loading and saving the project state over HTTP against the real server: the page's own bytes kept,
// conflicts between windows, the empty-project guard and the poll.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/fs.h"
#include "core/json.h"
#include "e2e/desk_process.h"

namespace montra::test {
namespace {

// Saves and loads the project state over HTTP and compares the answers with the bytes in
// _montra/state.json. A save names its window in X-Client and the revision it started from in
// X-Base-Rev; the X-State-Rev header and the poll tell which revision the server has reached. An
// accepted save or a noticed outside change raises the revision by one, so the tests compute
// expected numbers from a starting value. Refused saves are followed by a look at the file, which
// must still hold the earlier state.
class DeskState : public DeskTest {
 protected:
  void SetUp() override { open(); }

  // Headers are left to the caller, since the window, the base revision and the reset mark are
  // what the tests vary. Without X-Base-Rev a save is not compared with any revision.
  HttpResponse put(const std::string& body, HeaderList headers) {
    return http_request(port, "PUT", "/api/state", headers, body);
  }
  // A missing header makes value() throw, which fails the test at once.
  long rev_of(const HttpResponse& r) { return std::stol(r.header("X-State-Rev").value()); }
  Json poll() { return Json::parse(http_request(port, "GET", "/api/rev?cmd=0&ui=1").body); }
};

TEST_F(DeskState, SavesAndLoadsThePagesOwnBytes) {
  auto fresh = http_request(port, "GET", "/api/state");
  EXPECT_EQ(fresh.status, 200);
  // A project never saved answers with a marker instead of a state, but still carries a revision
  // to base the first save on.
  EXPECT_EQ(Json::parse(fresh.body), Json({{"fresh", true}}));
  long rev = rev_of(fresh);

  // The uneven layout and the key order would not survive parsing and dumping, so equality below
  // proves that the text is stored as sent.
  const std::string doc =
      "{\n  \"settings\": {\"title\": \"Поход к озеру\"},\n  \"clips\": {},\n  \"board\": []\n}";
  auto saved = put(doc, {{"X-Base-Rev", std::to_string(rev)}, {"X-Client", "A"}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto answer = Json::parse(saved.body);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["rev"], rev + 1);
  EXPECT_TRUE(answer["saved"].is_number());

  auto loaded = http_request(port, "GET", "/api/state");
  EXPECT_EQ(loaded.body, doc);
  EXPECT_EQ(rev_of(loaded), rev + 1);
  EXPECT_EQ(*read_file(trip / "_montra" / "state.json"), doc);
  EXPECT_EQ(Json::parse(http_request(port, "GET", "/api/ping").body)["title"], "Поход к озеру");

  auto p = poll();
  EXPECT_EQ(p["rev"], rev + 1);
  // The source joins a ui: prefix with the X-Client value, so a window can tell its own save from
  // another's.
  EXPECT_EQ(p["source"], "ui:A");
  EXPECT_EQ(p["cmds"], Json::array());
  // No cut has been offered yet, hence null.
  EXPECT_TRUE(p["cut"].is_null());
}

TEST_F(DeskState, AnotherWindowsStaleSaveIsAConflict) {
  long base = rev_of(http_request(port, "GET", "/api/state"));
  ASSERT_EQ(put(R"({"notes": ["a"]})", {{"X-Base-Rev", std::to_string(base)}, {"X-Client", "A"}}).status,
            200);
  // The same window's next save on its old base goes through: every change since is its own.
  ASSERT_EQ(put(R"({"notes": ["a", "b"]})", {{"X-Base-Rev", std::to_string(base)}, {"X-Client", "A"}}).status,
            200);

  // Window A has moved the revision from base to base + 2. B still starts from base and did not
  // make those changes itself, so it is refused and told the current revision.
  auto refused = put(R"({"notes": ["other"]})", {{"X-Base-Rev", std::to_string(base)}, {"X-Client", "B"}});
  EXPECT_EQ(refused.status, 409);
  auto j = Json::parse(refused.body);
  EXPECT_EQ(j["conflict"], true);
  EXPECT_EQ(j["rev"], base + 2);
  EXPECT_EQ(j["error"], "The project was changed elsewhere");
  EXPECT_EQ(j["code"], "state_conflict");
  EXPECT_EQ(Json::parse(*read_file(trip / "_montra" / "state.json"))["notes"], Json::array({"a", "b"}));

  // A Russian page gets the same code; the words are the page's.
  auto ru = put("{}", {{"X-Base-Rev", std::to_string(base)}, {"X-Client", "B"}, {"X-Lang", "ru"}});
  EXPECT_EQ(Json::parse(ru.body)["code"], "state_conflict");
  EXPECT_EQ(Json::parse(ru.body)["conflict"], true);
  http_request(port, "GET", "/api/ping", {{"X-Lang", "en"}});
}

TEST_F(DeskState, AnEmptyProjectDoesNotReplaceAFullOne) {
  Json full = {{"clips", {{"a.mp4", Json::object()}, {"b.mp4", Json::object()}, {"c.mp4", Json::object()}}},
               {"board", Json::array({Json::object(), Json::object()})}};
  // No base revision is sent in this test, so the refusal below comes from the empty-project guard
  // and not from a conflict.
  ASSERT_EQ(put(full.dump(), {{"X-Client", "A"}}).status, 200);
  auto refused = put(R"({"clips": {}, "board": []})", {{"X-Client", "A"}});
  EXPECT_EQ(refused.status, 409);
  // The status is the same 409 as for a conflict; this field is what tells the two apart.
  EXPECT_EQ(Json::parse(refused.body)["guard"], true);
  EXPECT_TRUE(desk->wait_line("⚠ Refused to save an empty project over a non-empty one — " +
                              (trip / "_montra" / "state.json").string()));
  EXPECT_EQ(Json::parse(*read_file(trip / "_montra" / "state.json")), full);

  // The same empty body passes once the reset header says that emptying is intended.
  EXPECT_EQ(put(R"({"clips": {}, "board": []})", {{"X-Client", "A"}, {"X-Montra-Reset", "1"}}).status, 200);
  EXPECT_EQ(Json::parse(*read_file(trip / "_montra" / "state.json"))["clips"], Json::object());
}

TEST_F(DeskState, BadInputIsRefusedAndLosesNothing) {
  ASSERT_EQ(put(R"({"notes": ["keep"]})", {{"X-Client", "A"}}).status, 200);
  auto bad = put("{not json", {{"X-Client", "A"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Json::parse(bad.body), Json({{"error", "bad json"}}));

  // A base that is no number is answered with the reason, and nothing is written.
  auto base = put("{}", {{"X-Client", "A"}, {"X-Base-Rev", "seven"}});
  EXPECT_EQ(base.status, 400);
  EXPECT_EQ(Json::parse(base.body), Json({{"error", "X-Base-Rev is not an integer: seven"}}));
  EXPECT_EQ(Json::parse(*read_file(trip / "_montra" / "state.json"))["notes"], Json::array({"keep"}));
  // …and the server goes on.
  EXPECT_EQ(http_request(port, "GET", "/api/state").status, 200);
}

TEST_F(DeskState, ThePollSeesOtherWritersAndOfferedCuts) {
  long rev = poll()["rev"];
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // poll looks at it.
  std::ofstream(trip / "_montra" / "state.json") << R"({"notes": ["from another program"]})";
  auto p = poll();
  // No request announced this write: the poll itself finds the changed file and raises the
  // revision.
  EXPECT_EQ(p["rev"], rev + 1);
  EXPECT_EQ(p["source"], "external");
  EXPECT_EQ(poll()["rev"], rev + 1);  // counted once

  auto none = http_request(port, "GET", "/api/claude_cut");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(Json::parse(none.body)["error"], "There is no _montra/claude_cut.json yet");

  std::ofstream(trip / "_montra" / "claude_cut.json") << "{damaged";
  // A damaged file gives 400, distinct from the 404 for one that does not exist.
  EXPECT_EQ(http_request(port, "GET", "/api/claude_cut").status, 400);
  std::ofstream(trip / "_montra" / "claude_cut.json") << R"({"board": [1, 2]})";
  auto cut = http_request(port, "GET", "/api/claude_cut");
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(Json::parse(cut.body)["board"], Json::array({1, 2}));
  // Once the file exists, the poll carries a number where it had null.
  EXPECT_TRUE(poll()["cut"].is_number());
}

}  // namespace
}  // namespace montra::test

// The in-place restart of the real program (serving alone, as scripts and tests run it): a restart from
// the page and opening another project replace the process image in the same process, on the same port,
// with the options kept and the other project's time zone taken.

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/json.h"
#include "e2e/desk_process.h"

namespace montra::test {
namespace {

// The ping answer of a server that started after `boot` and opened its project; nothing while the
// restart is under way, or at the time limit.
std::optional<Json> wait_restarted(int port, double boot,
                                   std::chrono::seconds limit = std::chrono::seconds(90)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    try {
      auto r = http_request(port, "GET", "/api/ping");
      Json p = Json::parse(r.body);
      if (p["boot"].get<double>() != boot && (p["ready"] == true || !p["error"].is_null())) return p;
    } catch (const std::exception&) {
      // Between the old image and the new one nobody listens.
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

Json post(int port, const std::string& target, const Json& body) {
  auto r = http_request(port, "POST", target, {{"Content-Type", "application/json"}}, dump_compact(body));
  Json j = Json::parse(r.body);
  j["status"] = r.status;
  return j;
}

TEST_F(DeskTest, RestartsInPlaceAndOpensAnotherProjectOnTheSamePort) {
  const fs::path other = tmp / "other trip";
  fs::create_directories(other / "_montra");
  write_text(other / "_montra" / "state.json", R"({"settings": {"tz": 2, "title": "Other"}})");
  open({"--tz=-5"});
  const pid_t pid = desk->pid();
  Json ping = Json::parse(http_request(port, "GET", "/api/ping").body);

  Json r = post(port, "/api/restart", Json::object());
  EXPECT_EQ(r["ok"], true) << r.dump();
  auto again = wait_restarted(port, ping["boot"].get<double>());
  ASSERT_TRUE(again) << desk->output();
  EXPECT_EQ((*again)["ready"], true);
  EXPECT_EQ((*again)["root"], trip.string());
  EXPECT_TRUE(desk->wait_line("] Restarting…"));
  Json lib = Json::parse(http_request(port, "GET", "/api/library").body);
  EXPECT_EQ(lib["tz"], -5);
  // The same process: its own earlier mark did not keep it out of the folder.
  EXPECT_EQ(Json::parse(*read_file(trip / "_montra" / "server.json"))["pid"], pid);

  r = post(port, "/api/projects/open", Json{{"path", (other / "_montra" / "state.json").string()}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["root"], other.string());
  auto opened = wait_restarted(port, (*again)["boot"].get<double>());
  ASSERT_TRUE(opened) << desk->output();
  EXPECT_EQ((*opened)["ready"], true) << opened->dump();
  EXPECT_EQ((*opened)["root"], other.string());
  EXPECT_EQ((*opened)["title"], "Other");
  EXPECT_TRUE(desk->wait_line("] Opening project: " + other.string()));
  lib = Json::parse(http_request(port, "GET", "/api/library").body);
  EXPECT_EQ(lib["tz"], 2);
  EXPECT_EQ(Json::parse(*read_file(other / "_montra" / "server.json"))["pid"], pid);

  Json projects = Json::parse(http_request(port, "GET", "/api/projects").body);
  EXPECT_EQ(projects["current"], other.string());
  ASSERT_GE(projects["recent"].size(), 2u);
  EXPECT_EQ(projects["recent"][0]["root"], other.string());
  EXPECT_EQ(projects["recent"][0]["current"], true);
  EXPECT_EQ(projects["recent"][1]["root"], trip.string());

  // Ends as it always did: one interrupt, one "Bye!".
  desk->interrupt();
  auto end = desk->finish();
  EXPECT_EQ(end.end, ProcessResult::End::Exited);
  EXPECT_EQ(end.exit_code, 0);
}

}  // namespace
}  // namespace montra::test

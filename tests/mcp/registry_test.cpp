// The registry of running servers: what a server writes, and which entries readers accept.

#include "mcp/registry.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "core/fs.h"
#include "core/process.h"
#include "fixtures/temp_dir.h"
#include "mcp/fake_desk.h"

namespace montra {
namespace {

using montra::test::FakeDesk;

class Registry : public ::testing::Test {
 protected:
  test::TempDir tmp;
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", tmp.path().c_str()};
  long me = static_cast<long>(::getpid());

  fs::path dir() const { return tmp.path() / "editbay" / "servers"; }
  void write_raw(const std::string& name, const std::string& text) {
    fs::create_directories(dir());
    std::ofstream(dir() / name) << text;
  }
};

// A process id that certainly belongs to no process any more: a child that has ended and been reaped.
long dead_pid() {
  ProcessOptions o;
  o.argv = {"true"};
  auto p = Process::start(o);
  long pid = p.pid();
  p.wait();
  return pid;
}

// A port on which nothing listens.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST_F(Registry, WritesOneFilePerPortAndARestartReplacesIt) {
  register_server(8765, "/trips/altai", "Алтай", 111, 1000.5);
  register_server(8766, "/trips/rome", "rome", 222, 2000);
  register_server(8765, "/trips/peru", "peru", 333, 3000);
  auto a = read_json_file(dir() / "8765.json");
  EXPECT_EQ(a,
            (Json{{"port", 8765}, {"root", "/trips/peru"}, {"title", "peru"}, {"pid", 333}, {"boot", 3000}}));
  auto b = read_json_file(dir() / "8766.json");
  EXPECT_EQ(b["title"], "rome");
  EXPECT_EQ(b["pid"], 222);
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"8765.json", "8766.json"}));
}

TEST_F(Registry, UnwritableFolderIsIgnored) {
  std::ofstream(tmp.path() / "editbay") << "a file where the folder should be";
  EXPECT_NO_THROW(register_server(8765, "/x", "x", me, 1));
  EXPECT_TRUE(running_servers().empty());
}

TEST_F(Registry, NoFolderMeansNoServers) { EXPECT_TRUE(running_servers().empty()); }

TEST_F(Registry, LiveServersNewestFirstWithWhatTheyReport) {
  FakeDesk old_desk(Json{{"ready", true}, {"root", "/trips/altai-renamed"}, {"title", "Altai film"}});
  FakeDesk new_desk(Json{{"ready", false}, {"root", ""}, {"title", ""}});
  FakeDesk no_boot(Json{{"ready", true}});
  register_server(old_desk.port(), "/trips/altai", "altai", me, 1000);
  register_server(new_desk.port(), "/trips/rome", "rome", me, 2000);
  write_raw(std::to_string(no_boot.port()) + ".json",
            dump_compact(Json{{"port", no_boot.port()}, {"root", "/r"}, {"title", "t"}, {"pid", me}}));

  auto servers = running_servers();
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0].port, new_desk.port());
  EXPECT_EQ(servers[0].root, "/trips/rome");  // an empty report keeps the file's values
  EXPECT_EQ(servers[0].title, "rome");
  EXPECT_FALSE(servers[0].ready);
  EXPECT_EQ(servers[1].port, old_desk.port());
  EXPECT_EQ(servers[1].root, "/trips/altai-renamed");
  EXPECT_EQ(servers[1].title, "Altai film");
  EXPECT_TRUE(servers[1].ready);
  EXPECT_EQ(servers[1].pid, me);
  EXPECT_EQ(servers[1].boot, 1000);
  EXPECT_EQ(servers[2].port, no_boot.port());  // a missing boot counts as 0
}

TEST_F(Registry, EntriesThatAreNotRunningServersArePassedOver) {
  FakeDesk live(Json{{"ready", true}, {"root", "/live"}, {"title", "live"}});
  FakeDesk answers_but_dead(Json{{"ready", true}});
  register_server(live.port(), "/live", "live", me, 10);
  // The port still answers, but the process that registered it is gone: another program may own it now.
  register_server(answers_but_dead.port(), "/gone", "gone", dead_pid(), 20);
  // The process lives, but nothing answers on its port.
  register_server(closed_port(), "/silent", "silent", me, 30);
  write_raw("1.json", "{not json");
  write_raw("2.json", "[1,2]");
  write_raw("3.json", R"({"port":"x","pid":1})");
  write_raw("4.json", R"({"root":"/no-port"})");

  auto servers = running_servers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].root, "/live");
  // The dead process's server was never asked.
  EXPECT_TRUE(answers_but_dead.requests().empty());
  EXPECT_EQ(live.requests().at(0).target, "/api/ping");
}

}  // namespace
}  // namespace montra

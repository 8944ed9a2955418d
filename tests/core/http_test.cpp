// HTTP requests: answers whatever their status, and the two ways a server can fail to answer told apart
// (nobody at the address, or no answer in time once connected).

#include "core/http.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "fixtures/file_server.h"

namespace montra {
namespace {

// A port that takes connections (the kernel completes them from the backlog) but never answers.
struct SilentPort {
  std::pair<int, int> socket = test::listen_loopback();
  int port = socket.second;
  ~SilentPort() { ::close(socket.first); }
};

// A port nobody listens on: bound, then closed.
int closed_port() {
  SilentPort p;
  return p.port;
}

TEST(Http, AnswersAndFailuresAreToldApart) {
  test::FileServer server({{"/v1/models", {200, R"({"data":[]})"}}, {"/gone", {410, "gone"}}});
  SilentPort silent;
  struct Case {
    std::string url;
    HttpAnswer::Failure failure;
    long status;
    std::string body;
  };
  for (const Case& c :
       {Case{server.url() + "v1/models", HttpAnswer::Failure::None, 200, R"({"data":[]})"},
        Case{server.url() + "gone", HttpAnswer::Failure::None, 410, "gone"},
        Case{"http://127.0.0.1:" + std::to_string(closed_port()) + "/", HttpAnswer::Failure::Connect, 0, ""},
        Case{"http://127.0.0.1:" + std::to_string(silent.port) + "/", HttpAnswer::Failure::Timeout, 0, ""}}) {
    HttpRequest r;
    r.url = c.url;
    r.timeout = std::chrono::milliseconds(800);
    r.use_proxy = false;
    const HttpAnswer a = http_request(r);
    EXPECT_EQ(a.failure, c.failure) << c.url << ": " << a.error;
    EXPECT_EQ(a.ok(), c.failure == HttpAnswer::Failure::None) << c.url;
    EXPECT_EQ(a.status, c.status) << c.url;
    EXPECT_EQ(a.body, c.body) << c.url;
    EXPECT_EQ(a.error.empty(), a.ok()) << c.url;
  }
}

}  // namespace
}  // namespace montra

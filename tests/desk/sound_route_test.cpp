// POST /api/audio/loudness through the desk: answers in request order, with nothing measured for
// unknown clips and files that do not resolve, and no answer at all for a body that is not JSON.

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "core/json.h"
#include "desk/desk_env.h"
#include "desk/handler.h"
#include "desk/http_server.h"
#include "desk/request.h"
#include "desk/server_state.h"
#include "library/library.h"
#include "support/http_client.h"

namespace montra {
namespace {

namespace fs = std::filesystem;

class ReadyDesk {
 public:
  ReadyDesk() : root_(test::test_root() / "sound") {
    fs::create_directories(root_);
    state_.root = root_.string();
    state_.lib.store(std::make_shared<Library>(root_, root_ / "_montra"));
    state_.ready = true;
    server_ = std::make_unique<HttpServer>([this](Request& r) { handler_.serve(r); });
    if (!server_->bind(0)) throw std::runtime_error("bind failed");
    state_.port = server_->port();
    thread_ = std::thread([this] { server_->serve(); });
  }
  ~ReadyDesk() {
    server_->stop();
    thread_.join();
  }
  int port() const { return server_->port(); }

 private:
  fs::path root_;
  ServerState state_;
  Handler handler_{state_};
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

TEST(SoundRoute, NothingToMeasureAnswersNullsInRequestOrder) {
  ReadyDesk d;
  test::HttpResponse r =
      test::http_request(d.port(), "POST", "/api/audio/loudness", {{"Content-Type", "application/json"}},
                         R"({"items": [{"clip": "nope.mp4", "in": 1, "out": 2}, {"clip": 7}],
          "files": [{"path": "../../etc/passwd"}, {"path": "audio/missing.mp3"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse_json(r.body),
            Json::parse(R"({"items": [null, null], "dips": [[], []], "files": [null, null]})"));

  r = test::http_request(d.port(), "POST", "/api/audio/loudness", {}, "");
  EXPECT_EQ(parse_json(r.body), Json::parse(R"({"items": [], "dips": [], "files": []})"));

  EXPECT_THROW(test::http_request(d.port(), "POST", "/api/audio/loudness", {}, "{not json"),
               std::runtime_error);

  r = test::http_request(d.port(), "POST", "/api/audio/other", {}, "{}");
  EXPECT_EQ(r.status, 404);
}

}  // namespace
}  // namespace montra

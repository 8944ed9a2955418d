// POST /api/audio/loudness through the desk: answers in request order, with nothing measured for
// unknown clips and files that do not resolve, and no answer at all for a body that is not JSON.

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "core/json.h"
#include "desk/server_state.h"
#include "desk_server.h"
#include "fixtures/http_client.h"
#include "library/library.h"

namespace montra {
namespace {

namespace fs = std::filesystem;

// The project is open on an empty folder.
void open_empty(ServerState& state, const fs::path& root) {
  state.lib.store(std::make_shared<Library>(root, root / "_montra"));
  state.ready = true;
}

TEST(SoundRoute, NothingToMeasureAnswersNullsInRequestOrder) {
  test::DeskServer d("sound", open_empty);
  test::HttpResponse r =
      test::http_request(d.port(), "POST", "/api/audio/loudness", {{"Content-Type", "application/json"}},
                         R"({"items": [{"clip": "nope.mp4", "in": 1, "out": 2}, {"clip": 7}],
          "files": [{"path": "../../etc/passwd"}, {"path": "audio/missing.mp3"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse_json(r.body),
            Json::parse(R"({"items": [null, null], "peaks": [null, null], "dips": [[], []], "files": [null, null], "filePeaks": [null, null]})"));

  r = test::http_request(d.port(), "POST", "/api/audio/loudness", {}, "");
  EXPECT_EQ(parse_json(r.body), Json::parse(R"({"items": [], "peaks": [], "dips": [], "files": [], "filePeaks": []})"));

  // A body that is not JSON gets the reason, not a closed connection.
  r = test::http_request(d.port(), "POST", "/api/audio/loudness", {}, "{not json");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(parse_json(r.body)["error"].get<std::string>().find("not JSON"), std::string::npos) << r.body;

  r = test::http_request(d.port(), "POST", "/api/audio/other", {}, "{}");
  EXPECT_EQ(r.status, 404);
}

}  // namespace
}  // namespace montra

#pragma once
// The desk's request handler on an ephemeral port with a project folder of its own under the test root,
// for tests that talk HTTP to the desk without starting the whole program.

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/json.h"
#include "desk/desk_env.h"
#include "desk/handler.h"
#include "desk/http_server.h"
#include "desk/request.h"
#include "desk/server_state.h"
#include "fixtures/http_client.h"

namespace montra::test {

class DeskServer {
 public:
  // `prepare` fills in the server state (a library, readiness…) before the first request can arrive.
  explicit DeskServer(const std::string& project,
                      const std::function<void(ServerState&, const std::filesystem::path& root)>& prepare = {})
      : root_(test_root() / project) {
    std::filesystem::create_directories(root_);
    state_.root = root_.string();
    state_.boot = 1700000000.25;
    state_.code = Json{{"rev", "abc1234"}};
    if (prepare) prepare(state_, root_);
    server_ = std::make_unique<HttpServer>([this](Request& r) { handler_.serve(r); });
    if (!server_->bind(0)) throw std::runtime_error("bind failed");
    state_.port = server_->port();
    thread_ = std::thread([this] { server_->serve(); });
  }
  ~DeskServer() {
    server_->stop();
    thread_.join();
  }
  DeskServer(const DeskServer&) = delete;
  DeskServer& operator=(const DeskServer&) = delete;

  int port() const { return server_->port(); }
  ServerState& state() { return state_; }
  const std::filesystem::path& root() const { return root_; }

  HttpResponse get(const std::string& target, const HeaderList& h = {}) {
    return http_request(port(), "GET", target, h);
  }

 private:
  std::filesystem::path root_;
  ServerState state_;
  Handler handler_{state_};
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

}  // namespace montra::test

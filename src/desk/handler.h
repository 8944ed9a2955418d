#pragma once
// `Handler` dispatches every desk request: the Host and Origin guard, the interface language, the
// routes that answer while the project is still loading, the 503 loading answer, the project routes
// and the 404 rules. The routes themselves live in one declarative table (route_table() in
// handler.cpp); a route is a plain function that answers through its Request.

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.h"
#include "core/json.h"
#include "desk/http_parse.h"

namespace montra {

class Request;
struct ServerState;
class Handler;

// GET also serves HEAD: the send functions leave the body out.
enum class Verb { Get, Post, Put };

enum class Match {
  Name,    // `head` and the second segment equals `name`; more segments may follow (/api/transcript/{key})
  Exact,   // the path is exactly `head`/`name`, or just `head` when `name` is empty (PUT /api/state)
  ExactQuery,  // as Exact, with a query allowed after it (the one POST that takes one: audio upload)
  Prefix,  // the first segment is `head`, whatever follows (/font/{file}, /asset?p=…, /help/{path})
  Item,    // the first segment is `head` and the second names a library item (/thumb/{key}.jpg)
};

using RouteFn = void (*)(Handler& handler, Request& req, const RoutePath& path);

// How large a request body a route reads. Bodies are held whole in memory, so each route takes only
// what it can need: the whole project document may be large, a JSON-RPC request is small.
inline constexpr uint64_t BODY_CAP = uint64_t{4} << 20;
inline constexpr uint64_t STATE_BODY_CAP = uint64_t{64} << 20;  // the frame's own limit, too

struct Route {
  Verb verb;
  Match match;
  std::string_view head;
  std::string_view name;
  // False for the few routes answered whatever the loading state (ping, version, the desk page, …).
  bool needs_ready;
  RouteFn fn;
  // The largest body the route accepts; a larger one is answered 413 without being read.
  uint64_t max_body = BODY_CAP;
};

// Every route, in dispatch order. A route that needs no project is answered before the loading check;
// all others only when the project is ready.
const std::vector<Route>& route_table();

class Handler {
 public:
  // Serves the account that runs the process; `owner` other than that only in tests.
  explicit Handler(ServerState& state, uid_t owner = ::geteuid()) : state_(state), owner_(owner) {}

  // Serves one request from any connection thread.
  void serve(Request& req);

  ServerState& state() const { return state_; }

  // The liveness answer: boot, ready, error, root, title, scan. Reads the project title from disk.
  Json ping() const;
  // The version answer: version, running, disk, started.
  Json version() const;
  // 503 with the ping answer and "loading": true; the body of a POST or PUT is read first.
  void send_loading(Request& req) const;
  // True when the project is ready and its library has an item with this key.
  bool known_key(std::string_view key) const;

 private:
  const Route* find_route(Verb verb, const RoutePath& path) const;
  void not_found(Verb verb, Request& req, const RoutePath& path) const;

  // Runs a route; a BadRequest it throws before answering becomes 400 with the reason.
  void run_route(const Route& route, Request& req, const RoutePath& path);
  // 403 "forbidden user", before anything of the request is read beyond its head.
  void refuse_account(Request& req);
  // The language the user chose for this project (settings.uiLang), for requests that name none (the
  // assistants, scripts); nothing before the project is ready or when it names none. Read from disk
  // only when the document's revision moved since the last look.
  std::optional<std::string> project_lang();

  ServerState& state_;
  uid_t owner_;
  std::atomic<std::chrono::steady_clock::rep> last_refusal_log_{0};
  struct SeenLang {
    const void* store = nullptr;
    long rev = -1;
    std::optional<std::string> lang;
  };
  Guarded<SeenLang> seen_lang_;
};

}  // namespace montra

// Loading and saving the project state, and the once-a-second poll that tells the page about changes
// made by others.

#include <charconv>
#include <chrono>
#include <stdexcept>

#include "core/clock.h"
#include "core/said.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "desk/handler.h"
#include "desk/request.h"
#include "desk/routes.h"
#include "desk/server_state.h"
#include "mcp/ui_bridge.h"
#include "project/store.h"

namespace montra {

namespace {

// A whole decimal integer; anything else is a bad request.
long parse_int(std::string_view text, const char* what) {
  long v = 0;
  auto t = trim(text);
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty())
    throw BadRequest(std::string(what) + " is not an integer: " + std::string(text));
  return v;
}

Store& store_of(Handler& h) { return *h.state().store; }

}  // namespace

void get_state(Handler& h, Request& req, const RoutePath&) {
  Store& store = store_of(h);
  Store::Loaded loaded;
  try {
    loaded = store.load();
  } catch (const std::exception& e) {
    req.send_json(said_error({"state_unreadable", {{"reason", e.what()}}, std::string("state.json is unreadable: ") + e.what()}),
                  500);
    return;
  }
  Headers rev{{"X-State-Rev", std::to_string(loaded.rev)}};
  if (!loaded.text) {
    req.send_bytes(dump_compact(Json{{"fresh", true}}), JSON_TYPE, 200, rev);
    return;
  }
  req.send_bytes(*loaded.text, JSON_TYPE, 200, rev);
}

void put_state(Handler& h, Request& req, const RoutePath&) {
  const std::string& body = req.body();
  // No document is not an empty project: storing {} for it would wipe a small one.
  if (trim(body).empty()) {
    req.send_json(Json{{"error", "empty body: the project document is missing"}}, 400);
    return;
  }
  auto doc = try_parse_json(body);
  if (!doc) {
    req.send_json(Json{{"error", "bad json"}}, 400);
    return;
  }
  Store::WriteOptions o;
  if (auto base = req.header("X-Base-Rev"); base && !base->empty()) o.base = parse_int(*base, "X-Base-Rev");
  std::string source = "ui:" + std::string(req.header("X-Client").value_or("?"));
  o.reset = req.header("X-Montra-Reset") == std::optional<std::string_view>("1");
  // The page names the saves the user may want to take back as a whole: accepting an offered layout and
  // going back to a restore point.
  if (auto point = req.header("X-Montra-Point"); point && !point->empty()) {
    if (*point != "offer" && *point != "restore") throw BadRequest("X-Montra-Point is offer or restore, not " + std::string(*point));
    o.point = std::string(*point);
  }
  if (!body.empty()) o.raw = std::string_view(body);

  Store& store = store_of(h);
  long rev = 0;
  try {
    rev = store.write(*doc, source, o);
  } catch (const Store::Conflict& e) {
    Json answer = said_error({"state_conflict", {}, "The project was changed elsewhere"});
    answer["conflict"] = true;
    answer["rev"] = e.current();
    req.send_json(answer, 409);
    return;
  } catch (const Store::Guard&) {
    log("⚠ Refused to save an empty project over a non-empty one — " + store.path().string());
    Json answer = said_error({"state_guard", {}, "Safeguard: an empty project was not written over the saved one"});
    answer["guard"] = true;
    req.send_json(answer, 409);
    return;
  } catch (const Store::Invalid& e) {
    // The reason is already in the asker's language: the tools read the same words.
    req.send_json(said_error({"state_invalid", {{"reason", e.what()}}, e.what()}), 400);
    return;
  }
  req.send_json(Json{{"ok", true}, {"saved", now_seconds()}, {"rev", rev}});
}

void get_rev(Handler& h, Request& req, const RoutePath&) {
  auto q = req.query();
  Store& store = store_of(h);
  long after = 0;
  if (auto it = q.find("cmd"); it != q.end()) after = parse_int(it->second, "cmd");
  store.check_external();
  RevInfo info = store.rev_info();
  // Only the page asks with `ui`; its poll is what counts the window as open.
  Json cmds = Json::array();
  if (q.count("ui") && h.state().ui) cmds = h.state().ui->pending(after);
  auto cut = mtime_of(store.work() / "claude_cut.json");
  req.send_json(Json{{"rev", info.rev},
                     {"source", info.source},
                     {"what", info.what},
                     {"at", info.at},
                     {"cmds", cmds},
                     {"cut", cut ? Json(*cut) : Json(nullptr)}});
}

// The History: the restore points of this project, newest first.
void get_history(Handler& h, Request& req, const RoutePath&) {
  Json points = Json::array();
  for (const RestorePoint& p : restore_points(store_of(h).work()))
    points.push_back(Json{{"id", p.id}, {"at", p.at}, {"why", p.why}, {"cards", p.cards}, {"clips", p.clips}});
  req.send_json(Json{{"points", std::move(points)}});
}

// One restore point's document, as the page loads the project's own.
void get_history_point(Handler& h, Request& req, const RoutePath&) {
  auto q = req.query();
  auto id = q.find("id");
  if (id == q.end()) throw BadRequest("id is missing");
  auto text = read_restore_point(store_of(h).work(), id->second);
  if (!text) {
    req.send_json(Json{{"error", "no such restore point"}, {"code", "no_point"}}, 404);
    return;
  }
  req.send_bytes(*text);
}

void get_claude_cut(Handler& h, Request& req, const RoutePath&) {
  auto path = store_of(h).work() / "claude_cut.json";
  auto text = read_file(path);
  if (!text) {
    req.send_json(said_error({"cut_missing", {}, "There is no _montra/claude_cut.json yet"}), 404);
    return;
  }
  try {
    parse_json(*text);
  } catch (const std::exception& e) {
    req.send_json(said_error({"cut_unreadable", {{"reason", e.what()}}, std::string("claude_cut.json is unreadable: ") + e.what()}),
                  400);
    return;
  }
  req.send_bytes(*text);
}

}  // namespace montra

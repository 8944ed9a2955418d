// The footage analysis: the summaries the page shows on clips, one item's full record, the run's
// status with the engines, and starting and stopping a run.

#include <optional>
#include <set>
#include <string>

#include "analysis/engines.h"
#include "analysis/indexer.h"
#include "analysis/search_expand.h"
#include "core/json.h"
#include "core/said.h"
#include "core/paths.h"
#include "core/text.h"
#include "desk/handler.h"
#include "desk/request.h"
#include "desk/routes.h"
#include "desk/server_state.h"
#include "library/library.h"
#include "library/transcripts.h"
#include "llm/local_llm.h"
#include "studio/studio.h"

namespace montra {

namespace {

void unknown(Request& req) { req.send_json(Json{{"error", "unknown"}}, 404); }

// The clips a scope names, from the project state on disk (an unreadable file counts as empty): the
// storyboard's clips, and for "marked" also every clip marked must-have or with fragments.
std::set<std::string> scope_ids(const Library& lib, const std::string& scope) {
  const Json state = try_read_json_file(lib.work() / "state.json").value_or(Json::object());
  std::set<std::string> ids;
  for (const Json& card : array_or_empty(get_or_null(state, "board")))
    if (const std::string clip = text_of(get_or_null(card, "clip")); !clip.empty()) ids.insert(clip);
  if (scope == "marked")
    for (const auto& [id, clip] : object_or_empty(get_or_null(state, "clips")).items())
      if (text_of(get_or_null(clip, "status")) == "must" || truthy(get_or_null(clip, "segs"))) ids.insert(id);
  return ids;
}

}  // namespace

// GET /api/analysis: the summary of every analysed item; GET /api/analysis/{key}: the item's record with
// its transcript and whether its basic analysis is current.
void get_analysis(Handler& h, Request& req, const RoutePath& path) {
  Indexer& index = *h.state().index;
  if (path.segments.size() == 2) return req.send_json(index.summary());
  if (path.segments.size() != 3) return unknown(req);
  const Library& lib = *h.state().lib.load();
  const Item* item = lib.find(path.at(2));
  if (!item) return req.send_json(said_error({"no_clip", {}, "no clip"}), 404);
  const std::optional<Json> record = index.get(item->key);
  Json answer = record.value_or(Json::object());
  answer["transcript"] = item->is_video() ? phrases_json(load_transcript(lib, *item)) : Json::array();
  answer["fresh"] = index.fresh(*item, record, "basic");
  req.send_json(answer);
}

// GET /api/analysis_status[?refresh=1]: the run's status and the engines of the stages.
void get_analysis_status(Handler& h, Request& req, const RoutePath&) {
  Indexer& index = *h.state().index;
  const bool refresh = !req.query_value("refresh").empty();
  // A ready local model takes over the shot descriptions when the configured endpoint is elsewhere and
  // does not work; one that works is never replaced. Before the status, so the engines show the switch.
  ServerState& state = h.state();
  if (state.llm)
    if (const std::optional<Json> local = state.llm->local_info()) {
      const Json settings = ml_settings(config_dir());
      if (text_of(get_or_null(get_or_null(settings, "vision"), "url")) != text_of((*local)["url"]) &&
          !truthy(get_or_null(state.vision->check(false), "ok"))) {
        set_ml_settings(config_dir(), Json{{"vision", *local}});
        state.vision->forget();
      }
    }
  Json answer = index.status();
  answer["engines"] = index.engines(refresh);
  req.send_json(answer);
}

// POST /api/analysis/start {ids, scope, stages}.
void post_analysis_start(Handler& h, Request& req, const RoutePath&) {
  const Json body = req.json_body();
  const Library& lib = *h.state().lib.load();
  std::optional<std::set<std::string>> ids;
  if (const Json& list = get_or_null(body, "ids"); list.is_array()) {
    ids.emplace();
    for (const Json& id : list)
      if (id.is_string()) ids->insert(id.get<std::string>());
  } else if (const std::string scope = text_of(get_or_null(body, "scope"));
             scope == "board" || scope == "marked") {
    ids = scope_ids(lib, scope);
  }
  std::optional<Json> stages;
  if (const Json& s = get_or_null(body, "stages"); !s.is_null()) stages = s;
  const Json answer = h.state().index->start(stages, ids);
  req.send_json(answer, answer.contains("error") ? 400 : 200);
}

// POST /api/analysis/config {vision, whisper}: the groups given as objects are merged into the engines'
// settings; the answer is the status with the engines checked afresh.
void post_analysis_config(Handler& h, Request& req, const RoutePath&) {
  const Json body = req.json_body();
  Json patch = Json::object();
  for (const char* group : {"vision", "whisper"})
    if (const Json& g = get_or_null(body, group); g.is_object()) patch[group] = g;
  // Which program runs is the user's to set in the settings file, never a request's.
  if (patch.contains("whisper") && patch["whisper"].contains("python")) {
    req.send_json(Json{{"error", "the recogniser's interpreter is not set over HTTP: edit ml.json in the "
                                 "settings folder"},
                       {"code", "program_path_refused"}},
                  400);
    return;
  }
  // The stored key belongs to the server it was given for: a new address without a key of its own does
  // not take it along.
  if (patch.contains("vision") && patch["vision"].contains("url") && !patch["vision"].contains("key")) {
    const Json current = get_or_null(ml_settings(config_dir()), "vision");
    if (text_of(get_or_null(patch["vision"], "url")) != text_of(get_or_null(current, "url")))
      patch["vision"]["key"] = "";
  }
  set_ml_settings(config_dir(), patch);
  ServerState& state = h.state();
  state.vision->forget();
  Json answer = state.index->status();
  answer["engines"] = state.index->engines(true);
  req.send_json(answer);
}

// POST /api/analysis/install_speech: builds the recogniser's environment in the background.
void post_analysis_install_speech(Handler& h, Request& req, const RoutePath&) {
  req.discard_body();
  const Json answer = h.state().speech->install();
  req.send_json(answer, answer.contains("error") ? 400 : 200);
}

// POST /api/analysis/stop.
void post_analysis_stop(Handler& h, Request& req, const RoutePath&) {
  req.discard_body();
  req.send_json(Json{{"ok", h.state().index->stop()}});
}

// POST /api/search_expand {q, engine, vocab}: the query as groups of English words, always status 200
// (errors included, as {"error"}).
void post_search_expand(Handler& h, Request& req, const RoutePath&) {
  Json body;
  try {
    body = req.json_body();
  } catch (const std::exception&) {
    body = Json::object();
  }
  std::vector<std::string> vocab;
  for (const Json& w : array_or_empty(get_or_null(body, "vocab"))) {
    if (vocab.size() == 200) break;
    vocab.push_back(w.is_string() ? w.get<std::string>() : dump_compact(w));
  }
  const std::shared_ptr<LocalLLM> llm = h.state().llm;
  const auto local = [llm]() -> std::optional<Json> { return llm ? llm->local_info() : std::nullopt; };
  // The assistants' tools as the studio finds and runs them (its configured Claude Code, its billing).
  ExpandTools tools = path_tools();
  if (const std::shared_ptr<Studio> studio = h.state().studio) {
    tools.find = [studio](const std::string& name) {
      return name == "claude" ? find_claude(studio->options.claude) : find_codex();
    };
    tools.env = [studio](const std::filesystem::path& tool) { return std::optional(studio->env(tool)); };
  }
  req.send_json(expand(text_of(get_or_null(body, "q")), text_or(get_or_null(body, "engine"), "claude"), vocab,
                       local, &tools));
}

}  // namespace montra

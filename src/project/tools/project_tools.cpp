// Notes, wishes, look, shot descriptions, audio tracks and the commands for the open window.

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>

#include "core/fs.h"
#include "core/text.h"
#include "library/assets.h"
#include "library/library.h"
#include "project/cards.h"
#include "project/context.h"
#include "project/store.h"
#include "project/tools/args.h"
#include "project/tools/handlers.h"

namespace fs = std::filesystem;

namespace montra {

namespace {

bool given(const Json& args, std::string_view key) { return !get_or_null(args, key).is_null(); }

Json ok() { return Json::array({text_block("OK")}); }

// Makes sure the member is an array, overwriting a value of another type, and returns a reference
// into doc. The caller writes straight into the document and needs no check for a missing list.
Json& list_of(Json& doc, const char* key) {
  if (!doc[key].is_array()) doc[key] = Json::array();
  return doc[key];
}
Json& settings_of(Json& doc) {
  if (!doc["settings"].is_object()) doc["settings"] = Json::object();
  return doc["settings"];
}

// Removes the elements of a list whose `id` is `id`; how many went.
size_t remove_by_id(Json& list, const std::string& id) {
  // Survivors are copied to a new list that replaces the old one, so elements sharing the id all
  // go and the rest keep their order. A result of 0 is how the delete tools notice an unknown id.
  Json kept = Json::array();
  size_t n = 0;
  for (const Json& e : list) {
    if (text_of(get_or_null(e, "id")) == id) {
      ++n;
      continue;
    }
    kept.push_back(e);
  }
  list = std::move(kept);
  return n;
}

std::string utc_now() {
  time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// ---- Notes ----

Json add_note(Ctx& ctx, const Json& args) {
  // A note belongs to one target, tried in the order card, render, clip; when several are named,
  // the later ones are ignored. The time is stored as inCard for a card and as t for the others,
  // and is 0 when left out.
  std::string text = required_str(args, "text");
  double at = arg_num(args, "at").value_or(0);
  // Stricter than given(): an empty text also counts as absent, so a caller may send all three
  // keys and fill one.
  auto named = [&](const char* key) {
    const Json& v = get_or_null(args, key);
    return !v.is_null() && v != "";
  };
  Json id = ctx.store->mutate(
      [&](Json& doc) {
        Json note{{"id", new_uid()}, {"text", text}, {"at", utc_now()}, {"by", "assistant"}};
        if (named("card")) {
          // The card is looked up in the same document the note goes into, and its uid is stored
          // instead of its number. list_notes finds the card by that uid, so the note follows it
          // when cards are moved.
          size_t i = find_card(doc, args["card"]);
          note["kind"] = "board";
          note["uid"] = get_or_null(doc["board"][i], "uid");
          note["inCard"] = at;
        } else if (named("render")) {
          note["kind"] = "render";
          note["path"] = *arg_str(args, "render");
          note["t"] = at;
        } else if (named("clip")) {
          std::string name = *arg_str(args, "clip");
          if (trim(name).empty()) throw ToolError("no clip “" + name + "”");
          note["kind"] = "clip";
          // The id of the clip found is stored, not the text typed, because get_clip compares
          // notes with clip ids exactly.
          note["clip"] = clip_or_fail(ctx, name).id;
          note["t"] = at;
        } else {
          throw ToolError("give card, clip or render");
        }
        list_of(doc, "notes").push_back(note);
        return note["id"];
      },
      tl("пометка", "note"));
  return Json::array({text_block("OK: note " + text_of(id))});
}

Json delete_note(Ctx& ctx, const Json& args) {
  std::string id = required_str(args, "id");
  ctx.store->mutate(
      [&](Json& doc) {
        if (!remove_by_id(list_of(doc, "notes"), id)) throw ToolError("no such note");
        return Json();
      },
      tl("пометка удалена", "note deleted"));
  return ok();
}

// ---- Wishes and look ----

Json set_wishes(Ctx& ctx, const Json& args) {
  // Values are gathered before the store is touched, so a bad target_minutes is refused without
  // opening a change. Keys that were not passed stay out and keep their stored value.
  Json values = Json::object();
  static const std::pair<const char*, const char*> keys[] = {{"title", "title"},
                                                             {"style", "style"},
                                                             {"music", "music"},
                                                             {"language", "language"},
                                                             {"general", "general"}};
  for (auto [arg, key] : keys)
    if (auto v = arg_str(args, arg)) values[key] = *v;
  // The target length is kept as typed: "3,5" and 4 are both fine.
  if (const Json& t = get_or_null(args, "target_minutes"); !t.is_null()) {
    if (!t.is_string() && !t.is_number()) throw ToolError("target_minutes must be a text or a number");
    values["targetMin"] = t;
  }
  ctx.store->mutate(
      [&](Json& doc) {
        Json& settings = settings_of(doc);
        // Merges key by key instead of replacing the object, since the same settings also hold the
        // transition and the grade.
        for (auto& [k, v] : values.items()) settings[k] = v;
        return Json();
      },
      tl("пожелания к фильму", "film wishes"));
  return ok();
}

// Handles two independent parts, transition and colour grade, and changes just those for which
// arguments came. The transition is checked first, so a bad one is refused before the change
// begins.
Json set_look(Ctx& ctx, const Json& args) {
  auto mode = arg_str(args, "transition_mode");
  // Three states matter: an empty optional leaves the stored transition alone, a null Json inside
  // it overwrites with null, and a record overwrites with that record.
  std::optional<Json> transition;  // the value to store: a record or null
  if (mode == "claude") {
    transition = Json{{"type", "claude"}, {"dur", 0}, {"ease", "linear"}};
  } else if (mode == "auto") {
    transition = Json();
  } else if (given(args, "transition") || mode == "set") {
    // A bare transition argument leads here too, without any mode. The two modes above come first,
    // so with them that argument is ignored.
    std::optional<Json> tr = normalized_transition(get_or_null(args, "transition"));
    if (!tr) throw ToolError("transition: give type/dur/ease");
    transition = std::move(*tr);
  }

  const bool grade = given(args, "grade_on") || given(args, "grade_preset") ||
                     given(args, "grade_strength") || given(args, "grade_mode");
  auto grade_on = arg_bool(args, "grade_on");
  auto grade_preset = arg_str(args, "grade_preset");
  auto grade_strength = arg_num(args, "grade_strength");
  auto grade_mode = arg_str(args, "grade_mode");

  ctx.store->mutate(
      [&](Json& doc) {
        Json& settings = settings_of(doc);
        if (transition) settings["transition"] = *transition;
        if (!grade) return Json();
        if (!settings["grade"].is_object())
          settings["grade"] =
              Json{{"on", false},  {"preset", "natural"}, {"strength", 1}, {"adj", Json::object()},
                   {"match", 0.6}, {"hdr", true},         {"note", ""}};
        Json& g = settings["grade"];
        // The order of these steps settles conflicting arguments: the preset switches the grade
        // on, the mode may change that, and grade_on has the last word. With a preset, mode "off"
        // and grade_on true, "on" goes true, false, true, and "mode" ends as "set".
        if (grade_preset) {
          g["preset"] = *grade_preset;
          g["on"] = true;
          g["mode"] = "set";
        }
        if (grade_mode == "set" || grade_mode == "ai" || grade_mode == "off") {
          g["on"] = *grade_mode != "off";
          g["mode"] = *grade_mode == "ai" ? "ai" : "set";
        }
        if (grade_on) g["on"] = *grade_on;
        if (grade_strength) g["strength"] = std::clamp(*grade_strength, 0.0, 1.0);
        return Json();
      },
      tl("переходы / цвет", "transitions / color"));
  return ok();
}

// ---- Shot descriptions ----

Json set_descriptions(Ctx& ctx, const Json& args) {
  // Descriptions go to the footage index, one call per clip, and not into the project document, so
  // this tool makes no store change.
  if (!ctx.index) throw ToolError("footage analysis is not available");
  const Json& items = required(args, "items");
  if (!items.is_array()) throw ToolError("items must be a list");
  std::string by = required_str(args, "by") == "chatgpt" ? "chatgpt" : "claude";
  size_t stored = 0;
  std::vector<std::string> unknown;
  for (const Json& entry : items) {
    std::string name = entry.is_object() ? text_of(get_or_null(entry, "clip")) : entry.dump();
    const Item* it = nullptr;
    if (entry.is_object() && !trim(name).empty()) {
      // The lookup error is swallowed so that one wrong name does not stop the rest of the batch;
      // the pointer stays null and the name is reported in the answer.
      try {
        it = &clip_or_fail(ctx, name);
      } catch (const ToolError&) {
      }
    }
    if (!it) {
      unknown.push_back(name);
      continue;
    }
    std::string desc = text_of(get_or_null(entry, "desc"));
    // A known clip with a blank description is passed over: it is neither counted as saved nor
    // listed as unknown, and its stored description stays.
    if (trim(desc).empty()) continue;
    Json tags = Json::array();
    if (const Json& t = get_or_null(entry, "tags"); t.is_array())
      for (const Json& tag : t)
        if (tag.is_string()) tags.push_back(tag);
    ctx.index->set_desc(*it, desc, tags, by);
    ++stored;
  }
  std::string answer = "OK: " + std::to_string(stored) + " descriptions saved";
  if (!unknown.empty()) {
    answer += "; unknown clips: ";
    for (size_t i = 0; i < unknown.size() && i < 5; ++i) answer += (i ? ", " : "") + unknown[i];
  }
  return Json::array({text_block(answer)});
}

// ---- Audio tracks ----

const char* const NOT_INSIDE =
    "file not found inside the project — download it to _montra/audio/ and pass the path audio/name.mp3";

// The sound file an assistant names: tried in the service folder (also with a leading "_montra/" or
// "_editbay/"), then in the footage folder; the first that exists is taken with its links resolved and
// must lie inside one of the two folders.
fs::path find_sound_file(Ctx& ctx, const std::string& file) {
  const fs::path work = ctx.work();
  const fs::path root = ctx.lib ? ctx.lib->root() : fs::path();
  const fs::path given_path(file);
  std::vector<fs::path> tries;
  if (given_path.is_absolute()) {
    tries.push_back(given_path);
  } else {
    // For "_montra/audio/a.mp3" the candidates are the service folder plus the whole path, the
    // service folder plus "audio/a.mp3", then the footage folder plus the whole path. The order
    // matters, since the first existing file ends the search.
    tries.push_back(work / given_path);
    for (const char* service : {"_montra/", "_editbay/"})
      if (starts_with(file, service))
        tries.push_back(work / fs::path(file.substr(std::string_view(service).size())));
    if (!root.empty()) tries.push_back(root / given_path);
  }
  std::error_code ec;
  for (const fs::path& p : tries) {
    if (!fs::is_regular_file(p, ec)) continue;
    // Links and ".." are resolved before the folder test, so the test sees where the file really
    // lies: a link that points outside counts as outside.
    fs::path real = fs::canonical(p, ec);
    if (ec) break;
    if (path_within(real, work) || (!root.empty() && path_within(real, root))) return real;
    break;
  }
  throw ToolError(NOT_INSIDE);
}

std::string fixed1(double x) { return fmt_fixed(round_half_even(x, 1), 1); }

Json add_audio_track(Ctx& ctx, const Json& args) {
  std::string file = required_str(args, "file");
  fs::path real = find_sound_file(ctx, file);
  // Lowered by the full Unicode rule first, which also reads a Kelvin sign in ".mKv" as "k".
  if (!is_sound_type(to_lower(real.filename().string()))) throw ToolError("not an audio file");

  const Json& card = get_or_null(args, "card");
  auto start_arg = arg_num(args, "start");
  auto seconds = arg_num(args, "seconds");
  double in = std::max(0.0, arg_num(args, "file_start").value_or(0));
  double vol = std::clamp(arg_num(args, "volume").value_or(0.5), 0.0, 1.5);
  double fade_in = std::clamp(arg_num(args, "fade_in").value_or(1.5), 0.0, 30.0);
  double fade_out = std::clamp(arg_num(args, "fade_out").value_or(3), 0.0, 30.0);
  bool duck = arg_bool(args, "duck").value_or(true);
  bool loop = arg_bool(args, "loop").value_or(false);
  std::string title = arg_str(args, "title").value_or("");

  // ffprobe can take seconds: it runs before the change, so the store's lock is not held meanwhile.
  std::optional<double> probed = ctx.probe ? ctx.probe(real) : std::nullopt;
  // The length must be a positive finite number, because the track length is computed from it
  // below. A missing probe function ends in the same error.
  if (!probed || !std::isfinite(*probed) || *probed <= 0)
    throw ToolError("ffmpeg cannot read audio from this file");
  const double dur = round_half_even(*probed, 3);

  // The sound file's path has its links resolved, so the folder needs the same treatment: through
  // a linked folder the two paths would share no prefix.
  const fs::path work = fs::weakly_canonical(ctx.work());
  // Inside the service folder the path is stored relative, as in "audio/a.mp3", so it still holds
  // when the project moves; a file elsewhere is stored with its full path.
  std::string stored =
      path_within(real, work) ? real.lexically_relative(work).generic_string() : real.string();
  std::string name = utf8_prefix(title.empty() ? real.stem().string() : title, 80);

  Json track = ctx.store->mutate(
      [&](Json& doc) {
        const Json board = list_of(doc, "board");
        double film = 0, start = std::max(0.0, start_arg.value_or(0));
        std::optional<size_t> at;
        if (!card.is_null() && card != "") at = find_card(doc, card);
        for (size_t i = 0; i < board.size(); ++i) {
          // Tested before chapters are skipped, so a track can also be tied to a chapter card. The
          // card overrides the start argument: after cards of 4 s and 6 s, a third one gives start
          // 10.
          if (at && i == *at) start = film;
          if (text_of(get_or_null(board[i], "type")) == "chapter") continue;
          auto [a, b] = card_range(ctx, doc, board[i]);
          film += b - a;
        }
        double len = 0;
        if (seconds && *seconds > 0) {
          len = *seconds;
        } else {
          // What is left of the file, cut at the end of the film. With a 120 s file entered at 20,
          // a film of 70 s and start 10, rest is 100 and the length 60. A start at or past the
          // film's end uses the whole rest, and 1 s is the least.
          double rest = dur - in;
          len = std::max(1.0, std::min(rest, film > start ? film - start : rest));
        }
        Json t{{"id", new_uid()},
               {"path", stored},
               {"name", name},
               {"dur", dur},
               {"in", in},
               {"len", round_half_even(len, 3)},
               {"start", round_half_even(start, 3)},
               {"vol", vol},
               {"fadeIn", fade_in},
               {"fadeOut", fade_out},
               {"duck", duck},
               {"loop", loop},
               {"env", Json::array()}};
        if (at) t["anchor"] = Json{{"uid", get_or_null(board[*at], "uid")}, {"off", 0}};
        list_of(doc, "audio").push_back(t);
        return t;
      },
      tl("звуковая дорожка", "audio track"));
  return Json::array(
      {text_block("OK: track " + text_of(track["id"]) + " “" + name + "” from " +
                  fixed1(track["start"].get<double>()) + " s, " + fixed1(track["len"].get<double>()) +
                  " s, volume " + fmt_g(round_half_even(vol * 100)) + "%")});
}

Json remove_audio_track(Ctx& ctx, const Json& args) {
  std::string id = required_str(args, "id");
  ctx.store->mutate(
      [&](Json& doc) {
        if (!remove_by_id(list_of(doc, "audio"), id)) throw ToolError("no such track");
        return Json();
      },
      tl("звуковая дорожка", "audio track"));
  return ok();
}

// ---- Commands for the open window ----

void need_window(Ctx& ctx) {
  // No UI object at all counts as a closed window, so the commands that follow can use ctx.ui
  // without another check.
  if (!ctx.ui || !ctx.ui->window_open())
    throw ToolError("the Montra window is not open — open the project in Montra");
}
void need_idle_studio(Ctx& ctx) {
  if (ctx.studio && ctx.studio->run())
    throw ToolError("the built-in assistant is busy — wait for its answer (render_status)");
}

// What show_in_montra points at must exist: a page told to show card 12 of a board of 5 selects nothing,
// and the assistant would take "OK" for having shown it. The command still carries the arguments as the
// assistant gave them; the page resolves them the same way.
void need_target(Ctx& ctx, const Json& args) {
  const Json& card = get_or_null(args, "card");
  const Json& clip = get_or_null(args, "clip");
  const Json& render = get_or_null(args, "render");
  const auto given = [](const Json& v) { return !v.is_null() && v != ""; };
  if (given(card)) find_card(ctx.store->read().value_or(Json::object()), card);
  if (given(clip)) clip_or_fail(ctx, text_of(clip));
  if (given(render)) {
    const std::string name = text_of(render);
    bool found = false;
    const Json renders = ctx.studio ? ctx.studio->list_renders() : Json::array();
    for (const Json& r : array_or_empty(renders)) {
      const std::string path = text_of(get_or_null(r, "path"));
      // A render may be named by its stored path or by the file name alone. Without a studio the
      // list is empty, so a named render is refused.
      if (path == name || std::filesystem::path(path).filename().string() == name) found = true;
    }
    if (!found) throw ToolError("no render “" + name + "” (render_status lists them)");
  }
}

Json show_in_montra(Ctx& ctx, const Json& args) {
  need_window(ctx);
  need_target(ctx, args);
  ctx.ui->command("show_in_montra", args);
  return Json::array({text_block("OK: shown in the Montra window")});
}

Json build_film(Ctx& ctx, const Json& args) {
  need_window(ctx);
  need_idle_studio(ctx);
  ctx.ui->command("build_film", args);
  return Json::array(
      {text_block("OK: sent to Montra's built-in Claude — the new layout will open in the storyboard "
                  "by itself (check get_storyboard in a few minutes)")});
}

Json render(Ctx& ctx, const Json& args) {
  std::string kind = required_str(args, "kind");
  if (kind != "preview" && kind != "final") throw ToolError("kind: preview | final");
  std::string engine = arg_str(args, "engine").value_or("builtin");
  need_window(ctx);
  if (engine == "builtin") {
    // Each engine has its own busy test: "builtin" asks ctx.builtin, any other name asks whether a
    // studio run is going on.
    if (ctx.builtin && ctx.builtin->busy()) throw ToolError("a render is already running (render_status)");
  } else {
    need_idle_studio(ctx);
  }
  ctx.ui->command("render", args);
  return Json::array({text_block("OK: render requested — follow render_status")});
}

}  // namespace

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// The names are views of string literals, and tool_handler finds the tools above through these
// entries.
const HandlerList& project_tool_handlers() {
  static const HandlerList handlers = {
      {"add_note", add_note},
      {"delete_note", delete_note},
      {"set_wishes", set_wishes},
      {"set_look", set_look},
      {"set_descriptions", set_descriptions},
      {"add_audio_track", add_audio_track},
      {"remove_audio_track", remove_audio_track},
      {"show_in_montra", show_in_montra},
      {"build_film", build_film},
      {"render", render},
  };
  return handlers;
}

}  // namespace montra

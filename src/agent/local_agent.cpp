/*
 * Runs one chat turn for a locally served model that edits the storyboard through a fixed set of
 * tools. LocalAgent::run first offers the message to the shortcuts; if none takes it, a loop sends
 * the system prompt and trimmed history to the model, runs the tools it asks for and feeds the
 * results back until it answers without a tool call. Tools in a turn share one draft over the live
 * store, which is handed over only at the end. The user sees entries added through the studio,
 * while the model's own history lives in a separate JSON file for each conversation.
 */
#include "agent/local_agent.h"

#include "agent/shortcuts.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>

#include "core/clock.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/openai.h"
#include "core/regex.h"
#include "core/text.h"
#include "library/library.h"
#include "project/context.h"
#include "project/cut_export.h"
#include "project/days.h"
#include "project/sound.h"

namespace montra {

namespace fs = std::filesystem;

// Used in two places: tools_schema offers the model only these tools, and run refuses a call to
// any other name. A name listed here but absent from the tool table is never offered.
const std::vector<std::string> LOCAL_TOOLS = {
    "project_overview",  "auto_storyboard", "search_footage",    "list_clips",
    "get_clip",          "view_frames",     "get_storyboard",    "storyboard_add",
    "storyboard_remove", "storyboard_move", "storyboard_update", "storyboard_replace",
    "mark_clips",        "add_fragment",    "update_fragment",   "list_notes",
    "set_wishes",        "set_look",        "show_in_montra",    "level_audio",
    "set_sound",         "render",          "render_status"};

namespace {

bool offered(std::string_view name) {
  return std::find(LOCAL_TOOLS.begin(), LOCAL_TOOLS.end(), name) != LOCAL_TOOLS.end();
}

// What the model is told: who it is, the tools by group, and the rules a small model most often breaks.
constexpr const char* SYSTEM_PROMPT =
    "You are Montra's local assistant, running on the user's own computer. You help them build a short "
    "film from their travel footage in Montra, a video-editing desk. Reply in the user's language ({lang}), "
    "briefly.\n\n"
    "Tools:\n"
    "- footage: search_footage, list_clips, get_clip, view_frames;\n"
    "- rough cut: auto_storyboard(minutes, query, days) — pass days only if the user named days;\n"
    "- editing: get_storyboard, storyboard_add / storyboard_remove / storyboard_move / storyboard_update / "
    "storyboard_replace, mark_clips, add_fragment;\n"
    "- wishes and colour: set_wishes, set_look;\n"
    "- render: render and render_status;\n"
    "- sound: level_audio, set_sound.\n\n"
    "Rules: never change the original files. Times are seconds of the source clip. Look at the storyboard "
    "(get_storyboard) before editing it. A whole layout of your own goes through storyboard_replace. Do not "
    "invent files or footage. You have no access to files or commands, only these tools. To build the film, "
    "call auto_storyboard first. Do not repeat a failed search in other words. End with two or three "
    "sentences about what the tools actually did.";

// A tool's content blocks: the text parts joined, and the pictures.
struct ToolOutput {
  std::string text;
  // Whole content blocks, not just their data, because run later reads both mimeType and data from
  // them.
  std::vector<Json> images;
  bool error = false;
};

// Joins text blocks with a newline, so "a" and "b" become "a\nb", and adds none before the first
// text. Blocks of other types are dropped.
ToolOutput output_of(const ToolResult& r) {
  ToolOutput out;
  out.error = r.is_error;
  for (const Json& block : array_or_empty(r.content)) {
    const std::string type = text_or(get_or_null(block, "type"), "");
    if (type == "text")
      out.text += (out.text.empty() ? "" : "\n") + text_or(get_or_null(block, "text"), "");
    else if (type == "image")
      out.images.push_back(block);
  }
  return out;
}

std::string round1(double x) { return fmt_fixed(x, 1); }

}  // namespace

LocalAgent::LocalAgent(CtxFactory live_ctx, std::shared_ptr<Store> store,
                       std::function<std::optional<LocalModelInfo>()> model, LocalAgentLimits limits)
    : live_ctx_(std::move(live_ctx)), store_(std::move(store)), model_(std::move(model)), limits_(limits) {}

Json LocalAgent::tools_schema() {
  Json out = Json::array();
  for (const ToolSpec& t : tool_table()) {
    if (!offered(t.name)) continue;
    // A copy, so the edits made for render below leave the shared tool table as it was.
    Json params = t.input_schema;
    std::string description = t.description;
    if (t.name == "render") {
      if (params.contains("properties")) {
        // The model isn't shown this choice because run sets engine to "builtin" on every render
        // call.
        params["properties"].erase("engine");
        params["properties"].erase("comment");
      }
      description =
          "Render the storyboard with Montra's built-in renderer (no AI): preview (quick draft) or final. "
          "Check render_status.";
    }
    out.push_back({{"type", "function"},
                   {"function", {{"name", t.name}, {"description", description}, {"parameters", params}}}});
  }
  return out;
}

// Keeps the newest messages whose compact JSON fits in chars bytes, and returns them in their
// original order. With sizes 300, 500 and 400, oldest first, and a limit of 1000, it keeps the
// last two (900), since the first would make 1200.
Json LocalAgent::trim_history(const Json& history, size_t chars) {
  std::vector<Json> kept;
  size_t sum = 0;
  const Json& all = array_or_empty(history);
  for (size_t i = all.size(); i-- > 0;) {
    const size_t len = dump_compact(all[i]).size();
    // The newest message is kept even when it alone exceeds the limit. Stopping here, and not
    // skipping to a smaller older message, keeps the result one unbroken stretch of the
    // conversation.
    if (!kept.empty() && sum + len > chars) break;
    sum += len;
    kept.push_back(all[i]);
  }
  std::reverse(kept.begin(), kept.end());
  // A tool result has to follow the assistant message that made the call. If the cut removed that
  // message, its results are now at the front and are dropped too, which can leave fewer messages
  // than the size allows.
  size_t first = 0;
  while (first < kept.size() && get_or_null(kept[first], "role") == "tool") ++first;
  Json out = Json::array();
  for (size_t i = first; i < kept.size(); ++i) out.push_back(kept[i]);
  return out;
}

// Cuts the prompt at the earliest context marker in either language: "Trim card 3\n\n(Now in
// Montra: ..." becomes "Trim card 3". Without a marker the whole prompt comes back.
std::string LocalAgent::user_text(const std::string& prompt) {
  size_t cut = prompt.size();
  for (const char* marker : {"\n\n(Now in Montra:", "\n\n(Сейчас в Montra:"})
    cut = std::min(cut, prompt.find(marker) == std::string::npos ? prompt.size() : prompt.find(marker));
  return prompt.substr(0, cut);
}

namespace {

// The project in a few lines for the system prompt: shooting days with their footage, marks, the
// storyboard's size, wishes, and whether search by meaning can work. Any failure leaves it out.
std::string digest(Ctx& ctx) {
  try {
    // tool_call wants a factory that returns a shared_ptr, but the caller owns ctx. The empty
    // deleter lets the pointer be dropped without destroying it.
    ToolResult r = tool_call([&] { return std::shared_ptr<Ctx>(&ctx, [](Ctx*) {}); }, "project_overview",
                             Json::object());
    const auto overview = try_parse_json(output_of(r).text);
    if (r.is_error || !overview) return "";
    const Json doc = ctx.state();
    const Days days = shooting_days(ctx, doc);
    struct DayCount {
      int videos = 0, photos = 0;
      double seconds = 0;
    };
    std::map<std::string, DayCount> by_date;
    for (const Item* item : ctx.items()) {
      if (ctx.hidden().count(item->id)) continue;
      auto d = days.by_clip.find(item->id);
      // Items that shooting_days put on no day are left out of the counts, as are hidden ones.
      if (d == days.by_clip.end()) continue;
      DayCount& c = by_date[d->second.date];
      if (item->is_video()) {
        ++c.videos;
        c.seconds += item->dur.value_or(0);
      } else {
        ++c.photos;
      }
    }
    std::string out = "PROJECT (summary, current):\nShooting days (numbers as the user sees them):\n";
    // Goes through the full list of dates, not by_date, so the titles come from the project's own
    // day list and a day with nothing to count is skipped without affecting the others.
    for (const auto& date : days.dates) {
      auto c = by_date.find(date);
      if (c == by_date.end()) continue;
      out += "- " + day_title_en(days, date) + " (" + date + "): videos " + std::to_string(c->second.videos) +
             ", photos " + std::to_string(c->second.photos) + ", " + round1(c->second.seconds / 60.0) +
             " min\n";
    }
    out += "Marks: " + dump_compact(get_or_null(*overview, "marks")) +
           ". Storyboard: " + dump_compact(get_or_null(get_or_null(*overview, "storyboard"), "cards")) +
           " cards, ~" + dump_compact(get_or_null(get_or_null(*overview, "storyboard"), "approx_seconds")) +
           " s.\n";
    Json wishes = Json::object();
    for (const auto& [k, v] : object_or_empty(get_or_null(*overview, "wishes")).items())
      if (truthy(v)) wishes[k] = v;
    // Capped at 600 so that long wishes can't crowd out the rest of the prompt. The section is
    // left out when no wish has a value.
    if (!wishes.empty()) out += "Wishes: " + utf8_prefix(dump_compact(wishes), 600) + "\n";
    // The index can be absent; that counts as nothing described, and the model is told to choose
    // by days and marks.
    const int described =
        ctx.index ? static_cast<int>(number_or(get_or_null(ctx.index->counts(), "vision"), 0)) : 0;
    out += described == 0
               ? "No shot descriptions (analysis without a description model) — search by meaning does "
                 "not work, choose by days and marks."
               : "Shots are described for " + std::to_string(described) +
                     " files — search_footage searches by meaning.";
    return out;
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

void LocalAgent::run(Studio& studio, ChatRun& run, const std::string& prompt) {
  // Asked again on each turn, so the name, address and key belong to the model running now. With
  // none running, the turn ends before anything is added to the chat or the history is read.
  const auto model = model_ ? model_() : std::nullopt;
  if (!model)
    throw std::runtime_error(tl("локальная модель не запущена — «Локальная модель…» → «Запустить»",
                                "the local model is not running — “Local model…” → “Start”"));
  studio.add(run.conv, {{"k", "sys"}, {"text", tl("Локальная модель · ", "Local model · ") + model->model}});

  const fs::path history_file = studio.chat_dir / (run.conv + ".local.json");
  // A missing or unreadable file starts an empty history, and so does a file whose content isn't
  // an array, since the code below appends to it.
  Json history = try_read_json_file(history_file).value_or(Json::array());
  if (!history.is_array()) history = Json::array();
  // Each tool call gets a new context from ctx, but all of them point at this one draft, so a
  // later call sees the edits of earlier ones.
  auto draft = std::make_shared<DraftStore>(store_);
  auto ctx = [&] {
    auto c = live_ctx_();
    c->store = draft;
    c->draft = true;
    return c;
  };

  // The shortcuts get this text without the desk's context note, while the history and the model
  // get the full prompt.
  const std::string text = user_text(prompt);
  std::vector<std::string> warnings;
  std::optional<Json> rough_cut;
  int steps = 0;
  std::string last_text;
  const int ncmd_before = run.ncmd;

  // The shortcuts first: the program does what the model would do unreliably.
  std::string conversation;
  {
    std::vector<std::string> lines;
    // Collects up to four spoken messages from the newest back, skipping tool results and
    // assistant messages that only made calls. The loop below reverses them into reading order.
    // The current prompt isn't among them, as it joins the history later.
    for (size_t i = history.size(); i-- > 0 && lines.size() < 4;) {
      const Json& m = history[i];
      const std::string role = text_or(get_or_null(m, "role"), "");
      const std::string content = trim(text_or(get_or_null(m, "content"), ""));
      if ((role == "user" || role == "assistant") && !content.empty())
        lines.push_back((role == "user" ? "User: " : "Assistant: ") + utf8_prefix(content, 300));
    }
    for (size_t i = lines.size(); i-- > 0;) conversation += (conversation.empty() ? "" : "\n") + lines[i];
  }
  // Filled by position, so the order must match the struct's fields. rough_cut goes in by address,
  // so a shortcut can set it and the finishing steps below will see it.
  Shortcuts shortcuts{studio,
                      run,
                      *model,
                      ctx,
                      prompt,
                      text,
                      "",
                      conversation,
                      studio.chat_dir / (run.conv + ".spec.json"),
                      studio.options.data / "docs" / "tutorials",
                      &rough_cut};
  shortcuts.wanted = intent_text(text, history);
  std::optional<std::string> handled;
  try {
    // If a shortcut throws, handled stays empty and the message goes to the model instead.
    handled = shortcuts.try_all();
  } catch (const std::exception& e) {
    montra::log(std::string("local assistant: a shortcut failed: ") + e.what());
  }
  if (handled) {
    steps = 1;
    last_text = *handled;
    // Records the exchange as if the model had answered, so its next turn knows what was done. An
    // empty answer is stored as "Done.".
    history.push_back({{"role", "user"}, {"content", prompt}});
    history.push_back(
        {{"role", "assistant"}, {"content", handled->empty() ? tl("Готово.", "Done.") : *handled}});
    const Json log = studio.chat_log(run.conv, 0)["entries"];
    // Posts the answer only if the last chat entry isn't already an assistant reply, which avoids
    // showing it twice when the shortcut has posted one itself.
    if (log.empty() || log.back().value("k", "") != "claude")
      studio.add(run.conv, {{"k", "claude"}, {"text", *handled}});
    if (rough_cut)
      for (const Json& w : array_or_empty(get_or_null(*rough_cut, "warnings")))
        if (w.is_string()) warnings.push_back(w.get<std::string>());
  } else {
    history.push_back({{"role", "user"}, {"content", prompt}});
    const Json tools = tools_schema();
    std::string system = std::string(SYSTEM_PROMPT);
    // 6 is the length of "{lang}". The placeholder must stay in the prompt, because replace throws
    // when find returns npos.
    system.replace(system.find("{lang}"), 6, lang_is_ru() ? "Russian" : "English");
    {
      // Taken once before the loop, so the summary describes the project as the turn began. Later
      // edits reach the model through tool results.
      auto c = ctx();
      const std::string d = digest(*c);
      if (!d.empty()) system += "\n\n" + d;
    }
    std::map<std::string, int> calls;
    bool retried = false;
    // Pictures wait here and not in the history, so they are sent with the next request without
    // being saved to disk or resent on every later step.
    std::optional<Json> pending_images;
    const OpenAiEndpoint endpoint{model->url, model->key};

    while (steps < limits_.max_steps && !run.stopped) {
      ++steps;
      Json messages = Json::array({{{"role", "system"}, {"content", system}}});
      // Trims only what is sent. The full history stays in memory and is what gets saved.
      for (const Json& m : trim_history(history, limits_.history_chars)) messages.push_back(m);
      if (pending_images) messages.push_back(*pending_images);
      const Json body = {{"model", model->model}, {"messages", messages}, {"tools", tools},
                         {"tool_choice", "auto"}, {"temperature", 0.15},  {"max_tokens", 1200}};
      const ChatAnswer answer = chat_completion(endpoint, body, std::chrono::seconds(600));
      if (!answer.ok()) {
        // A status of 400 or more means the server answered, so its body explains the failure.
        // Otherwise there was no such answer, and the client's own error text is used.
        const std::string why = answer.status >= 400
                                    ? tl("модель ответила ошибкой ", "the model returned an error ") +
                                          std::to_string(answer.status) + ": " + utf8_prefix(answer.body, 300)
                                    : answer.error;
        // Recovers once per turn from a tool call the server couldn't parse, by steering the model
        // towards a shorter one. The retry uses up a step. A second such error, or any other, ends
        // the turn before the draft is finished.
        if (why.find("parse tool call") != std::string::npos && !retried) {
          retried = true;
          history.push_back({{"role", "user"},
                             {"content",
                              "Your tool call was too long and got cut off. Do not rewrite the whole "
                              "storyboard by hand — call auto_storyboard to build."}});
          continue;
        }
        throw std::runtime_error(why);
      }
      // Cleared only after a successful answer, so a retry after a failed request still carries
      // the pictures.
      pending_images.reset();
      const Json& message = answer.message;
      const std::string reply = trim(text_or(get_or_null(message, "content"), ""));
      const Json& tool_calls = array_or_empty(get_or_null(message, "tool_calls"));
      Json stored = {{"role", "assistant"}, {"content", reply.empty() ? Json(nullptr) : Json(reply)}};
      // Stored as received, so that the ids match the tool results added after it.
      if (!tool_calls.empty()) stored["tool_calls"] = tool_calls;
      history.push_back(stored);
      if (!reply.empty()) {
        last_text = reply;
        const std::string ts = now_iso();
        studio.add(run.conv, {{"k", "claude"}, {"text", reply}, {"ts", ts}},
                   "### 🤖 Local model · " + ts + "\n\n" + reply);
      }
      if (tool_calls.empty()) break;

      for (const Json& call : tool_calls) {
        if (run.stopped) break;
        const Json& fn = get_or_null(call, "function");
        const std::string name = text_or(get_or_null(fn, "name"), "");
        const std::string id = text_or(get_or_null(call, "id"), "", Missing::Falsy);
        // Arguments arrive as a string of JSON. If it doesn't parse, or isn't an object, the call
        // goes ahead with no arguments.
        Json args = try_parse_json(text_or(get_or_null(fn, "arguments"), "")).value_or(Json::object());
        if (!args.is_object()) args = Json::object();
        if (name == "render") args["engine"] = "builtin";
        // Counted per tool name over the whole turn. For the three search tools the fifth call is
        // refused, so the message reports n - 1 = 4 earlier calls; search_footage and list_clips
        // each have their own four.
        const int n = ++calls[name];
        ++run.ncmd;
        Json entry = {
            {"k", "tool"}, {"name", "montra." + name}, {"text", utf8_prefix(dump_compact(args), 300)}};
        if (!id.empty()) entry["id"] = id;
        studio.add(run.conv, entry);

        ToolOutput out;
        // A refused call still yields an error result. The model reads it in the history like any
        // other result and can change course.
        if (!offered(name)) {
          out = {"Error: no such tool: " + name, {}, true};
        } else if ((name == "search_footage" || name == "list_clips" || name == "get_clip") && n >= 5) {
          out = {"Error: " + name + " was called " + std::to_string(n - 1) +
                     " times already — stop searching: use what you found, or auto_storyboard",
                 {},
                 true};
        } else {
          out = output_of(tool_call(ctx, name, args));
        }
        // A later rough cut replaces an earlier one, but the warnings of all of them pile up and
        // are shown at the end.
        if (name == "auto_storyboard" && !out.error) {
          if (auto parsed = try_parse_json(out.text); parsed && parsed->is_object()) {
            rough_cut = *parsed;
            for (const Json& w : array_or_empty(get_or_null(*parsed, "warnings")))
              if (w.is_string()) warnings.push_back(w.get<std::string>());
          }
        }
        // The chat and the model get separately shortened copies: 1500 here for the user,
        // limits_.tool_result_chars below for the model.
        std::string shown = utf8_prefix(out.text, 1500);
        if (out.text.empty() && !out.images.empty())
          shown = std::to_string(out.images.size()) + tl(" кадр(ов)", " frame(s)");
        Json res = {{"k", "toolres"}, {"err", out.error}, {"text", shown}};
        if (!id.empty()) res["id"] = id;
        studio.add(run.conv, res);
        std::string content = out.text.empty() ? "ok" : utf8_prefix(out.text, limits_.tool_result_chars);
        if (!out.images.empty())
          content += "\n[" + std::to_string(out.images.size()) + " frames — in the next message]";
        // The id ties the result to its call. The tool's name stands in when the model gave no id.
        history.push_back({{"role", "tool"}, {"tool_call_id", id.empty() ? name : id}, {"content", content}});
        if (!out.images.empty()) {
          Json parts = Json::array({{{"type", "text"}, {"text", "Frames from " + name + ":"}}});
          // At most six pictures go to the model, as data URLs in a user message, because the tool
          // result above carries only text.
          for (size_t i = 0; i < out.images.size() && i < 6; ++i) {
            const std::string mime =
                text_or(get_or_null(out.images[i], "mimeType"), "image/jpeg", Missing::Falsy);
            const std::string url =
                "data:" + mime + ";base64," + text_or(get_or_null(out.images[i], "data"), "");
            parts.push_back(Json{{"type", "image_url"}, {"image_url", Json{{"url", url}}}});
          }
          pending_images = Json{{"role", "user"}, {"content", parts}};
        }
      }
    }
  }

  // A small model sometimes says it changed the cut without calling a tool; the user must know nothing
  // happened.
  static const Regex claims(
      "(поправил|исправил|убрал|удалил|добавил|собрал|обновил|изменил|заменил|сделал|fixed|removed|deleted|"
      "added|"
      "built|updated|changed|replaced|done)",
      Regex::Options{.caseless = true});
  // Needs all three: no shortcut handled the message, no tool call was counted during this turn,
  // and the last reply contains a word such as "added", in any letter case.
  if (!handled && run.ncmd == ncmd_before && claims.search(last_text))
    studio.add(
        run.conv,
        {{"k", "error"},
         {"text", tl("⚠ Модель ответила, что сделала правку, но не вызвала ни одного инструмента — "
                     "сториборд не менялся. Попробуй сказать конкретнее: какая карточка (#номер) и что с "
                     "ней сделать.",
                     "⚠ The model said it made an edit without calling any tool — the storyboard did not "
                     "change. Try being more specific: which card (#number) and what to do with it.")}});

  // Finishing: the history, then the draft applied or offered, then what the user should know. A stop
  // leaves the draft unapplied.
  try {
    // Comes before the stop check, so a stopped turn is still remembered. Invalid UTF-8, which
    // dump would otherwise throw on, is replaced. A failed write is only logged, so the draft is
    // still handled.
    atomic_write(history_file, history.dump(-1, ' ', false, Json::error_handler_t::replace));
  } catch (const std::exception& e) {
    montra::log(std::string("local assistant: cannot save the history: ") + e.what());
  }
  if (run.stopped) return;
  // A fresh live context pointed at the draft but without the draft flag that ctx sets, as this
  // one is for handing the edits over.
  auto finish_ctx = live_ctx_();
  finish_ctx->store = draft;
  const std::optional<std::string> outcome = finish_draft(*finish_ctx, tl("Правки AI", "AI edits"));
  // outcome may be empty, and an empty optional never equals "proposed". A rough cut has its own
  // message below, so this one is skipped for it.
  if (outcome == "proposed" && !rough_cut) {
    const std::string summary =
        board_change_summary(*finish_ctx, get_or_null(draft->base, "board"), get_or_null(draft->s, "board"));
    studio.add(run.conv, {{"k", "sys"},
                          {"text", (summary.empty() ? tl("Изменения сториборда — ", "Storyboard changes — ")
                                                    : tl("Предлагаю: ", "Proposed: ") + summary + " — ") +
                                       tl("применить кнопкой «Применить» над сторибордом (Ctrl+Z вернёт)",
                                          "apply with “Apply” above the storyboard (Ctrl+Z undoes)")}});
  }
  if (rough_cut) {
    const Json& rc = *rough_cut;
    studio.add(
        run.conv,
        {{"k", "sys"},
         {"text", tl("Черновая сборка: ", "Rough cut: ") + dump_compact(get_or_null(rc, "pieces")) +
                      tl(" кусков, ", " pieces, ") +
                      fmt_g(std::round(number_or(get_or_null(rc, "seconds"), 0))) + tl(" с из ", " s of ") +
                      dump_compact(get_or_null(rc, "target_seconds")) + tl(" с", " s") +
                      (outcome == "proposed"
                           ? tl(" — загрузи кнопкой «Принять раскладку»", " — load it with “Accept layout”")
                           : tl(" — сториборд был пуст, поэтому загрузил сразу",
                                " — the storyboard was empty, so it loaded right away"))}});
  }
  for (const std::string& w : warnings)
    studio.add(run.conv, {{"k", "error"}, {"text", "⚠ " + user_warning(studio, w)}});
  // Runs only when the cut may have changed: a rough cut, proposed edits, or an "edited" flag left
  // in run.local.
  if (rough_cut || outcome == "proposed" || truthy(get_or_null(run.local, "edited"))) {
    // The check is an extra. If it throws, the turn still counts as done and only its messages are
    // missing.
    try {
      auto check_ctx = ctx();
      const Json report = check_cut(*check_ctx, draft->s);
      const Json& issues = array_or_empty(get_or_null(report, "issues"));
      std::string line;
      int shown = 0;
      for (const Json& i : issues) {
        // Skips notes of mere information and lists at most five issues, so the chat gets one
        // readable line.
        if (get_or_null(i, "severity") == "info" || shown == 5) continue;
        const Json& card = get_or_null(i, "card");
        line += std::string(shown ? "; " : "") + (card.is_number() ? "#" + dump_compact(card) + " " : "") +
                text_or(get_or_null(i, "msg"), "");
        ++shown;
      }
      if (issues.size() > 5)
        line += tl(" (и ещё ", " (and ") + std::to_string(issues.size() - 5) + tl(")", " more)");
      if (!line.empty())
        studio.add(run.conv, {{"k", "sys"}, {"text", tl("Проверка монтажа: ", "Edit check: ") + line}});
      const Json& music = get_or_null(report, "music");
      // Music advice is shown only when speech covers more than 15 % and there is advice to give;
      // a share of exactly 0.15 stays silent.
      if (number_or(get_or_null(music, "speech_share"), 0) > 0.15 &&
          !text_or(get_or_null(music, "advice"), "", Missing::Falsy).empty())
        studio.add(run.conv,
                   {{"k", "sys"}, {"text", tl("Музыка: ", "Music: ") + music["advice"].get<std::string>()}});
    } catch (const std::exception&) {
    }
  }
  // A tool result at the end of the history means the steps ran out before the model could respond
  // to it. If the last allowed step ended in a plain answer, the last message is the assistant's
  // and nothing is thrown. By now the draft has already been applied or offered.
  if (steps >= limits_.max_steps && !history.empty() && history.back().value("role", "") == "tool")
    throw std::runtime_error(
        tl("модель не уложилась в 14 шагов и не закончила задачу — попробуй сформулировать конкретнее",
           "the model did not finish the task in 14 steps — try a more specific request"));
}

}  // namespace montra

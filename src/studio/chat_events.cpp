/*
 * Translates the JSON events printed by the Claude and Codex command-line engines into chat
 * entries, each paired with an optional Markdown fragment for the transcript. Studio::read_output
 * parses every output line and hands it to on_claude_event or on_codex_event; these pass entries
 * and session ids back through the sink and write no file themselves. Both share the run's state:
 * got_result tells Studio::finish that the engine reported an outcome, and ncmd counts the tool
 * calls that Codex starts. Event types without a branch here are dropped without an entry.
 */
#include "studio/chat_events.h"

#include <cmath>

#include "core/clock.h"
#include "core/text.h"

namespace montra {

namespace {

// An entry stamped now, so that its transcript fragment carries the same time.
Json stamped(Json entry) {
  // Studio::add_locked stamps only entries that have no "ts" yet, so the time set here is kept and
  // the heading in the transcript matches the logged entry.
  entry["ts"] = now_iso();
  return entry;
}

// A text field when it is one; the message of an error object; otherwise the JSON.
std::string message_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object() && v.contains("message") && v["message"].is_string())
    return v["message"].get<std::string>();
  // Null becomes an empty string, not the word "null", so that a caller can test for it and put
  // its own wording instead, as the turn.failed branch does.
  if (v.is_null()) return "";
  return dump_compact(v);
}

std::string json_text(const Json& v, size_t n) {
  try {
    // The strict handler throws on text that is not valid UTF-8. Caught here, that costs only this
    // text; otherwise the exception would reach read_output and the whole event would be lost.
    return short_text(v.dump(-1, ' ', false, Json::error_handler_t::strict), n);
  } catch (const std::exception&) {
    return "";
  }
}

std::string tool_fragment(const std::string& name, const std::string& summary) {
  if (summary.find('\n') == std::string::npos) return "> ⚙ " + name + ": `" + short_text(summary, 300) + "`";
  return "> ⚙ " + name + ":\n```\n" + short_text(summary, 600) + "\n```";
}

}  // namespace

// The entry's kind is "claude" for replies of either engine; only the transcript heading carries
// the name given in who.
void add_reply(const ChatEventSink& sink, std::string_view who, const std::string& text) {
  Json e = stamped({{"k", "claude"}, {"text", text}});
  // Built before the entry is moved into the sink, because the heading reads its time.
  std::string md = "### 🤖 " + std::string(who) + " · " + e["ts"].get<std::string>() + "\n\n" + text;
  sink.add(std::move(e), md);
}

// Takes milliseconds and gives seconds as text: 12400 becomes "12". A missing or non-numeric
// duration shows as "?".
std::string whole_seconds(const Json& ms) {
  if (!ms.is_number()) return "?";
  return fmt_g(round_half_even(ms.get<double>() / 1000.0));
}

// Picks the part of a tool's input worth showing, by tool name. on_claude_event uses it both for
// calls made and for calls denied, so the two read alike.
std::string tool_summary(std::string_view name, const Json& input_any) {
  const Json& input = object_or_empty(input_any);
  if (name == "Bash") return short_text(text_or(get_or_null(input, "command"), ""), 600);
  if (name == "Read" || name == "Write" || name == "Edit" || name == "MultiEdit" || name == "NotebookEdit") {
    std::string path = text_or(get_or_null(input, "file_path"), "", Missing::Falsy);
    return path.empty() ? text_or(get_or_null(input, "notebook_path"), "", Missing::Falsy) : path;
  }
  // Pattern and path are joined by two blanks; the trim removes them again when either one is
  // missing.
  if (name == "Glob" || name == "Grep")
    return trim(text_or(get_or_null(input, "pattern"), "") + "  " + text_or(get_or_null(input, "path"), ""));
  if (name == "TodoWrite") {
    std::string out;
    for (const auto& t : array_or_empty(get_or_null(input, "todos"))) {
      const std::string status = text_or(get_or_null(object_or_empty(t), "status"), "");
      // A status other than these two, or none at all, shows as an open box. A completed "Cut" and
      // a pending "Mix" give "☑ Cut" and "☐ Mix" on two lines.
      const char* mark = status == "completed" ? "☑" : status == "in_progress" ? "▸" : "☐";
      out += (out.empty() ? "" : "\n") + std::string(mark) + " " +
             text_or(get_or_null(object_or_empty(t), "content"), "");
    }
    return out;
  }
  // Other tools show their input as JSON. The original value is used, so an input that is not an
  // object still appears; a null one prints as {}.
  return json_text(input_any.is_null() ? Json::object() : input_any, 300);
}

// Flattens a tool's result, which is either plain text or a list of typed parts, into one string.
// Images leave a placeholder, and parts of other types are skipped without leaving a blank line.
std::string result_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (content.is_array()) {
    std::string out;
    // Tracked apart from out, because a first piece may be empty and the next one still needs its
    // line break.
    bool first = true;
    for (const auto& part : content) {
      const std::string type = text_or(get_or_null(object_or_empty(part), "type"), "");
      std::string piece;
      if (type == "text")
        piece = text_or(get_or_null(part, "text"), "");
      else if (type == "image")
        piece = "[image]";
      else
        continue;
      out += (first ? "" : "\n") + piece;
      first = false;
    }
    return out;
  }
  if (content.is_null()) return "";
  return text_of(content);
}

void on_claude_event(const Json& event, ChatRun& run, const ChatEventSink& sink) {
  if (!event.is_object()) return;
  const std::string type = text_or(get_or_null(event, "type"), "");
  if (type == "system" && get_or_null(event, "subtype") == "init") {
    const std::string sid = text_or(get_or_null(event, "session_id"), "");
    // The sink stores the id in the conversation record, from which the next message resumes the
    // session.
    if (!sid.empty()) sink.session(sid);
    sink.add({{"k", "sys"},
              {"text", "Claude Code · " + text_or(get_or_null(event, "model"), "") + " · " +
                           tl("сессия", "session") + " " + utf8_prefix(sid, 8)}},
             "");
  } else if (type == "assistant") {
    // One message may hold several blocks; each gives its own entry, in order.
    for (const auto& c :
         array_or_empty(get_or_null(object_or_empty(get_or_null(event, "message")), "content"))) {
      const std::string ct = text_or(get_or_null(object_or_empty(c), "type"), "");
      if (ct == "text") {
        const std::string text = text_or(get_or_null(c, "text"), "");
        // Blocks of nothing but white space would show as empty replies. Other text is passed on
        // untrimmed.
        if (trim(text).empty()) continue;
        add_reply(sink, "Claude", text);
      } else if (ct == "tool_use") {
        const std::string name = text_or(get_or_null(c, "name"), "");
        const std::string summary = tool_summary(name, get_or_null(c, "input"));
        Json e = {{"k", "tool"}, {"name", name}, {"text", summary}};
        // The matching tool result carries the same id, taken from tool_use_id below, which ties
        // the result to its call.
        if (get_or_null(c, "id").is_string()) e["id"] = c["id"];
        sink.add(std::move(e), tool_fragment(name, summary));
      }
    }
  } else if (type == "user") {
    for (const auto& c :
         array_or_empty(get_or_null(object_or_empty(get_or_null(event, "message")), "content"))) {
      // Tool results come back as user messages. Anything else in them is skipped; the person's
      // own message was already logged by Studio::send.
      if (get_or_null(object_or_empty(c), "type") != "tool_result") continue;
      Json e = {{"k", "toolres"},
                {"err", truthy(get_or_null(c, "is_error"))},
                {"text", short_text(result_text(get_or_null(c, "content")), 1500)}};
      if (get_or_null(c, "tool_use_id").is_string()) e["id"] = c["tool_use_id"];
      // An empty fragment keeps tool output out of the readable transcript; it goes only to the
      // entry log.
      sink.add(std::move(e), "");
    }
  } else if (type == "result") {
    // Set for failures too: without it Studio::finish would add an "exited with code" error after
    // the result.
    run.got_result = true;
    // Both signs must agree: a "success" subtype with is_error set still counts as a failure.
    const bool ok = get_or_null(event, "subtype") == "success" && !truthy(get_or_null(event, "is_error"));
    const Json& turns = get_or_null(event, "num_turns");
    const Json& ms = get_or_null(event, "duration_ms");
    Json denials = Json::array();
    std::string denied_md;
    for (const auto& d : array_or_empty(get_or_null(event, "permission_denials"))) {
      const std::string tool = text_or(get_or_null(object_or_empty(d), "tool_name"), "");
      const std::string input = tool_summary(tool, get_or_null(object_or_empty(d), "tool_input"));
      denials.push_back({{"tool", tool}, {"input", input}});
      // Each denial starts its own line below the result line of the transcript.
      denied_md += "\n_⛔ not allowed: " + tool + " " + input + "_";
    }
    std::string text;
    // Only a failure carries text: the engine's result or, when that is empty, the subtype as the
    // reason.
    if (!ok) {
      text = text_or(get_or_null(event, "result"), "", Missing::Falsy);
      if (text.empty()) text = text_or(get_or_null(event, "subtype"), "");
      text = short_text(text, 800);
    }
    const std::string turns_text = turns.is_number() ? fmt_g(turns.get<double>()) : "?";
    sink.add({{"k", "result"},
              {"ok", ok},
              {"turns", turns.is_number() ? turns : Json(nullptr)},
              {"ms", ms.is_number() ? ms : Json(nullptr)},
              {"denials", denials},
              {"text", text}},
             std::string(ok ? "_— done" : "_— error") + " · turns " + turns_text + " · " + whole_seconds(ms) +
                 " s_" + denied_md);
  }
}

// Commands and MCP calls arrive twice: item.started gives the "tool" entry and item.completed its
// "toolres". Other items are logged once, on completion.
void on_codex_event(const Json& event, ChatRun& run, const ChatEventSink& sink) {
  if (!event.is_object()) return;
  const std::string type = text_or(get_or_null(event, "type"), "");
  const Json& item = object_or_empty(get_or_null(event, "item"));
  const std::string itype = text_or(get_or_null(item, "type"), "");
  // Copies the item's id, the same on start and completion, so that a result can be matched to its
  // call.
  auto with_id = [&](Json e) {
    if (get_or_null(item, "id").is_string()) e["id"] = item["id"];
    return e;
  };
  if (type == "thread.started") {
    const std::string sid = text_or(get_or_null(event, "thread_id"), "");
    if (!sid.empty()) sink.session(sid);
    sink.add(
        {{"k", "sys"}, {"text", "ChatGPT · Codex · " + tl("сессия", "session") + " " + utf8_prefix(sid, 8)}},
        "");
  } else if (type == "item.started" && itype == "command_execution") {
    // Codex results report this count as their "turns"; only commands and MCP calls raise it.
    ++run.ncmd;
    const std::string command = text_or(get_or_null(item, "command"), "");
    sink.add(with_id({{"k", "tool"}, {"name", "Bash"}, {"text", short_text(command, 600)}}),
             "> ⚙ Bash: `" + short_text(command, 300) + "`");
  } else if (type == "item.started" && itype == "mcp_tool_call") {
    ++run.ncmd;
    const std::string name =
        text_or(get_or_null(item, "server"), "") + "." + text_or(get_or_null(item, "tool"), "");
    sink.add(
        with_id({{"k", "tool"}, {"name", name}, {"text", json_text(get_or_null(item, "arguments"), 300)}}),
        "");
  } else if (type == "item.completed") {
    if (itype == "agent_message") {
      const std::string text = text_or(get_or_null(item, "text"), "");
      if (trim(text).empty()) return;
      add_reply(sink, "ChatGPT", text);
    } else if (itype == "command_execution") {
      const Json& code = get_or_null(item, "exit_code");
      // A missing exit code is not taken as a failure.
      const bool failed = code.is_number() && code.get<double>() != 0;
      std::string text = text_or(get_or_null(item, "aggregated_output"), "", Missing::Falsy);
      // A command that fails silently still needs something to show: exit code 2 gives "code 2". A
      // silent success stays empty.
      if (text.empty() && failed) text = tl("код ", "code ") + fmt_g(code.get<double>());
      sink.add(with_id({{"k", "toolres"}, {"err", failed}, {"text", short_text(text, 1500)}}), "");
    } else if (itype == "mcp_tool_call") {
      const Json& error = get_or_null(item, "error");
      std::string text;
      if (!error.is_null()) {
        text = message_of(error);
      } else {
        const Json& result = get_or_null(item, "result");
        // An object holds its parts under "content"; any other value is flattened as it is.
        text = result_text(result.is_object() ? get_or_null(result, "content") : result);
      }
      sink.add(with_id({{"k", "toolres"}, {"err", !error.is_null()}, {"text", short_text(text, 1500)}}), "");
    } else if (itype == "file_change") {
      std::string summary;
      for (const auto& c : array_or_empty(get_or_null(item, "changes")))
        summary += (summary.empty() ? "" : "\n") + text_or(get_or_null(object_or_empty(c), "kind"), "") +
                   " " + text_or(get_or_null(object_or_empty(c), "path"), "");
      // Keeps the entry from being blank when the event lists no changes.
      if (summary.empty()) summary = tl("файлы", "files");
      summary = short_text(summary, 600);
      sink.add(with_id({{"k", "tool"}, {"name", "Edit"}, {"text", summary}}),
               "> ⚙ Edit: " + short_text(summary, 300));
    } else if (itype == "todo_list") {
      std::string text;
      // Items are either done or not, so the "▸" mark of tool_summary has no counterpart here.
      for (const auto& t : array_or_empty(get_or_null(item, "items")))
        text += (text.empty() ? "" : "\n") +
                std::string(truthy(get_or_null(object_or_empty(t), "completed")) ? "☑ " : "☐ ") +
                text_or(get_or_null(object_or_empty(t), "text"), "");
      sink.add({{"k", "tool"}, {"name", "TodoWrite"}, {"text", text}}, "");
    } else if (itype == "web_search") {
      sink.add(with_id({{"k", "tool"},
                        {"name", "WebSearch"},
                        {"text", short_text(text_or(get_or_null(item, "query"), ""), 300)}}),
               "");
    } else if (itype == "error") {
      // Does not set got_result: an error item is logged without ending the turn.
      sink.add({{"k", "error"}, {"text", short_text(text_or(get_or_null(item, "message"), ""), 800)}}, "");
    }
  } else if (type == "turn.completed") {
    run.got_result = true;
    // The duration is measured from the run's own start, in seconds, and stored in whole
    // milliseconds: 12.3456 s becomes 12346.
    const double ms = std::round((now_seconds() - run.start) * 1000.0);
    sink.add({{"k", "result"},
              {"ok", true},
              {"turns", run.ncmd.load()},
              {"ms", ms},
              {"denials", Json::array()},
              {"text", ""}},
             "_— done · commands " + std::to_string(run.ncmd.load()) + " · " + whole_seconds(ms) + " s_");
  } else if (type == "turn.failed") {
    // A failed turn is a reported outcome as well, so Studio::finish adds no exit error to it.
    run.got_result = true;
    std::string message = message_of(get_or_null(object_or_empty(get_or_null(event, "error")), "message"));
    if (message.empty()) message = tl("ошибка", "error");
    const double ms = std::round((now_seconds() - run.start) * 1000.0);
    sink.add({{"k", "result"},
              {"ok", false},
              {"turns", run.ncmd.load()},
              {"ms", ms},
              {"denials", Json::array()},
              {"text", short_text(message, 800)}},
             "_— error: " + short_text(message, 300) + "_");
  } else if (type == "error") {
    // Leaves got_result alone, so if the process ends without a turn event, Studio::finish still
    // reports the exit code, unless the run was stopped.
    sink.add({{"k", "error"}, {"text", short_text(message_of(get_or_null(event, "message")), 800)}}, "");
  }
}

}  // namespace montra

#pragma once
// What the command-line engines print, turned into chat entries: Claude Code's stream JSON and Codex's
// `exec --json` events. Pure functions over one event; the studio supplies where entries go.

#include <functional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "studio/studio.h"

namespace montra {

// The entries' few words of our own (a session, an exit code) are in the language of the thread: the run's
// reader holds the language of the request that started it.
struct ChatEventSink {
  std::function<void(Json entry, std::string md)> add;         // an entry and its transcript fragment
  std::function<void(const std::string& session_id)> session;  // the engine's session began
};

// One line summing up a tool call for the chat: the command, the file, the pattern, the to-do list, or
// the input as JSON.
std::string tool_summary(std::string_view name, const Json& input);
// A tool result's content as text: strings as they are, lists by their text parts ("[image]" for images).
std::string result_text(const Json& content);

// An assistant's reply as a chat entry, with its transcript fragment "### 🤖 <who> · <time>".
void add_reply(const ChatEventSink& sink, std::string_view who, const std::string& text);

// A run time in milliseconds as whole seconds, halves to the even neighbour; "?" when unknown.
std::string whole_seconds(const Json& ms);

// Both update the run (`got_result`, `ncmd`) and report through the sink. Events of other kinds, and
// fields they do not use, are ignored.
void on_claude_event(const Json& event, ChatRun& run, const ChatEventSink& sink);
void on_codex_event(const Json& event, ChatRun& run, const ChatEventSink& sink);

}  // namespace montra

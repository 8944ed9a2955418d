#pragma once
// The assistant that runs on the local model: the chat's "Local model" engine. It talks to the model
// server on this computer through its OpenAI-compatible chat API and edits the project with the same
// tools outside assistants get over MCP, called in process. Everything one message changes goes to a
// draft of the project; at the end marks, settings and notes are applied and a changed storyboard is
// offered as a layout to accept (or applied at once when the storyboard was empty).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "project/tools/tool_table.h"
#include "studio/studio.h"

namespace montra {

class Store;

// The tools offered to the model, in the tool table's order.
extern const std::vector<std::string> LOCAL_TOOLS;

struct LocalAgentLimits {
  int max_steps = 14;               // model calls per tool loop
  size_t tool_result_chars = 3500;  // of a tool result kept in the model's history
  size_t history_chars = 26000;     // of history (its JSON text) sent to the model
};

class LocalAgent : public LocalAssistant {
 public:
  // `live_ctx` makes a fresh tool context over the live project (the desk's, as MCP calls get);
  // `store` is the project's store the drafts are taken from; `model` gives the running local model.
  LocalAgent(CtxFactory live_ctx, std::shared_ptr<Store> store,
             std::function<std::optional<LocalModelInfo>()> model, LocalAgentLimits limits = {});

  void run(Studio& studio, ChatRun& run, const std::string& prompt) override;

  // The history trimmed to what is sent: the newest messages whose JSON text adds up to at most
  // `chars` (the newest always kept), without leading tool results.
  static Json trim_history(const Json& history, size_t chars);
  // The user's own words of a local prompt: the text before the page's context line.
  static std::string user_text(const std::string& prompt);
  // The tool list for the model: {type: "function", function: {name, description, parameters}}.
  static Json tools_schema();

 private:
  CtxFactory live_ctx_;
  std::shared_ptr<Store> store_;
  std::function<std::optional<LocalModelInfo>()> model_;
  LocalAgentLimits limits_;
};

}  // namespace montra

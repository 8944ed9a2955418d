// The assistant engines: names, key variables, finding the command-line tools, their models, and the brief.
// (Being filled in; the declarations in studio.h are the contract.)
#include "core/process.h"
#include "studio/studio.h"

namespace montra {

std::string_view engine_name(std::string_view engine) {
  if (engine == "codex") return "ChatGPT";
  if (engine == "local") return "Local model";
  return "Claude";
}

std::optional<std::string_view> api_key_var(std::string_view engine) {
  if (engine == "claude") return "ANTHROPIC_API_KEY";
  if (engine == "codex") return "OPENAI_API_KEY";
  return std::nullopt;
}

const std::vector<std::string> DEFAULT_ALLOWED = {"Read", "Write", "Edit", "MultiEdit", "Glob", "Grep", "LS",
                                                  "TodoWrite"};

std::optional<std::filesystem::path> find_claude(const std::optional<std::filesystem::path>& explicit_path) {
  if (explicit_path) {
    if (std::filesystem::exists(*explicit_path)) return std::filesystem::absolute(*explicit_path);
    return std::nullopt;
  }
  return find_executable("claude");
}

std::optional<std::filesystem::path> find_codex() { return find_executable("codex"); }
CodexModels codex_models() { return {}; }
std::optional<std::string> claude_default_model() { return std::nullopt; }
BriefParts brief_parts(std::string_view) { return {}; }

}  // namespace montra

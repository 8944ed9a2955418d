// The assistant engines: names, key variables, finding the command-line tools, their models, and the
// parts of a brief the local assistant looks at.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "core/fs.h"
#include "core/process.h"
#include "core/text.h"
#include "studio/studio.h"

namespace montra {

namespace fs = std::filesystem;

std::string_view engine_name(std::string_view engine) {
  if (engine == "codex") return "ChatGPT";
  if (engine == "local") return "Local model";
  return "Claude";
}

// An unknown engine gets no variable here, while engine_name() would call it Claude: a key is
// never picked by fallback. The views point to string literals, so they stay valid for good.
std::optional<std::string_view> api_key_var(std::string_view engine) {
  if (engine == "claude") return "ANTHROPIC_API_KEY";
  if (engine == "codex") return "OPENAI_API_KEY";
  return std::nullopt;
}

// The ranges are spelled out in ASCII, so the locale cannot widen them. With no dot, slash or
// blank allowed, an id stays one path component and one argument; the stricter test on the first
// character keeps a leading "-" from reading as a flag.
bool plain_id(std::string_view id) {
  auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (id.empty() || id.size() > 128 || !word(id[0])) return false;
  return std::all_of(id.begin(), id.end(), [&](char c) { return word(c) || c == '_' || c == '-'; });
}

bool plain_model_name(std::string_view name) {
  if (name.empty() || name.size() > 200 || name[0] == '-') return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    // Plain char may be signed: without the cast, UTF-8 bytes from 0x80 up would compare as
    // negative and be refused as control characters.
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

// Tools that reach nothing outside the conversation: the to-do list and the desk's own tools.
const std::vector<std::string> OFFERED_ALLOWED = {"TodoWrite", "mcp__montra"};

namespace {

// Every `{base}/*/{tail}`, newest version first: version folders sort by name, so descending order puts
// the latest Node release (where a current install of the tool usually lives) in front.
std::vector<fs::path> versions_glob(const fs::path& base, const fs::path& tail) {
  // The tail is joined without checking that it exists; first_executable() does that later. A base
  // folder that is missing or cannot be listed ends the loop through `ec` and gives an empty list,
  // not an exception.
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path() / tail);
  std::sort(out.begin(), out.end(),
            [](const fs::path& a, const fs::path& b) { return a.string() > b.string(); });
  return out;
}

// Both tests are needed: folders usually carry the execute bit too, so access() alone would accept
// one. Links are followed, so a link to an executable counts.
bool executable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// The order of `places` is the priority: the first hit ends the search.
std::optional<fs::path> first_executable(const std::vector<fs::path>& places) {
  for (const auto& p : places)
    if (executable_file(p)) return p;
  return std::nullopt;
}

// A variable that is set but empty counts as unset; otherwise the files would be looked up
// relative to the current folder.
fs::path codex_home() {
  const char* h = std::getenv("CODEX_HOME");
  return (h && *h) ? fs::path(h) : home_dir() / ".codex";
}

fs::path claude_config_dir() {
  const char* d = std::getenv("CLAUDE_CONFIG_DIR");
  return (d && *d) ? fs::path(d) : home_dir() / ".claude";
}

}  // namespace

std::vector<fs::path> claude_places(const fs::path& home) {
  std::vector<fs::path> out = {home / ".local/bin/claude",
                               home / ".claude/local/claude",
                               home / ".npm-global/bin/claude",
                               home / ".bun/bin/claude",
                               home / ".volta/bin/claude",
                               "/usr/local/bin/claude",
                               "/usr/bin/claude",
                               "/snap/bin/claude"};
  // nvm keeps a separate set of global tools for each Node release, so the tool may exist under
  // just one of them and every release has to be tried.
  for (auto& p : versions_glob(home / ".nvm/versions/node", "bin/claude")) out.push_back(std::move(p));
  // fnm puts one more folder, `installation`, between the release and its `bin`.
  for (auto& p : versions_glob(home / ".local/share/fnm/node-versions", "installation/bin/claude"))
    out.push_back(std::move(p));
  return out;
}

// The platform, the environment and the home folder are all passed in, so the list can be worked
// out for a system other than the running one.
std::vector<fs::path> codex_places(Platform platform, const EnvLookup& env, const fs::path& home) {
  std::vector<fs::path> out = {"/usr/lib/chatgpt/resources/codex",
                               "/opt/ChatGPT/resources/codex",
                               "/opt/chatgpt/resources/codex",
                               "/Applications/ChatGPT.app/Contents/Resources/codex",
                               home / ".local/bin/codex",
                               home / ".npm-global/bin/codex",
                               "/usr/local/bin/codex",
                               "/opt/homebrew/bin/codex",
                               home / ".bun/bin/codex",
                               home / ".volta/bin/codex"};
  // An unset or empty variable adds no entry, since an empty base would turn it into a relative
  // path.
  if (platform == Platform::Windows) {
    if (auto local = env("LOCALAPPDATA"); local && !local->empty())
      out.push_back(fs::path(*local) / "Programs" / "ChatGPT" / "resources" / "codex.exe");
    if (auto roaming = env("APPDATA"); roaming && !roaming->empty())
      out.push_back(fs::path(*roaming) / "npm" / "codex.cmd");
  }
  for (auto& p : versions_glob(home / ".nvm/versions/node", "bin/codex")) out.push_back(std::move(p));
  return out;
}

// An explicit path is made absolute against the current folder, so it still names the same file
// for a child started elsewhere. It is only checked for existence, and normalised by text alone,
// so a link keeps its own name.
std::optional<fs::path> find_claude(const std::optional<fs::path>& explicit_path) {
  if (explicit_path) {
    // The user named the tool: that one or none, never a different install found by searching.
    fs::path p = fs::absolute(expand_user(explicit_path->string())).lexically_normal();
    std::error_code ec;
    if (fs::exists(p, ec)) return p;
    return std::nullopt;
  }
  if (auto p = find_executable("claude")) return p;
  return first_executable(claude_places(home_dir()));
}

std::optional<fs::path> find_codex() {
  if (auto p = find_executable("codex")) return p;
  // With Platform::Linux the two Windows entries stay out and codex_places() does not consult the
  // environment.
  return first_executable(codex_places(Platform::Linux, process_env(), home_dir()));
}

// Scans line by line instead of parsing TOML; a line in another form is passed over and the search
// goes on. For `model = "abc" # note`, `rest` starts as ` = "abc" # note`, then becomes ` "abc" #
// note`, then `abc" # note`, and the text up to the next quote is `abc`.
std::optional<std::string> toml_model_line(std::string_view text) {
  for (const std::string& raw : split(text, '\n')) {
    const std::string line = trim(raw);
    if (!line.starts_with("model")) continue;
    std::string_view rest = std::string_view(line).substr(5);
    // "model_provider = …" and the like are other keys.
    const size_t eq = rest.find_first_not_of(" \t");
    if (eq == std::string_view::npos || rest[eq] != '=') continue;
    rest = rest.substr(eq + 1);
    const size_t q = rest.find_first_not_of(" \t");
    // Bare and single-quoted values are not read.
    if (q == std::string_view::npos || rest[q] != '"') continue;
    rest = rest.substr(q + 1);
    const size_t close = rest.find('"');
    if (close == std::string_view::npos) continue;
    // Anything but a comment after the closing quote makes it some other form.
    const std::string after = trim(rest.substr(close + 1));
    // This also drops a triple-quoted value: its second quote closes an empty string and the third
    // is left over.
    if (!after.empty() && after[0] != '#') continue;
    // Copied because `rest` is a view into `line`, which dies with this iteration. An empty pair
    // of quotes gives an empty string, not nothing.
    return std::string(rest.substr(0, close));
  }
  return std::nullopt;
}

// The model list and the default come from two separate files, so either may be missing without
// affecting the other.
CodexModels codex_models() {
  CodexModels out;
  const fs::path home = codex_home();
  if (auto cache = try_read_json_file(home / "models_cache.json"); cache && cache->is_object()) {
    for (const Json& m : array_or_empty(get_or_null(*cache, "models"))) {
      // Models with any other visibility, or with none, are left out.
      if (text_of(get_or_null(m, "visibility")) != "list") continue;
      const std::string slug = text_of(get_or_null(m, "slug"));
      if (slug.empty()) continue;
      out.models.push_back({{"id", slug},
                            {"name", text_or(get_or_null(m, "display_name"), slug, Missing::Falsy)},
                            {"desc", text_of(get_or_null(m, "description"))}});
    }
  }
  if (auto config = read_file(home / "config.toml")) out.default_model = toml_model_line(*config);
  return out;
}

std::optional<std::string> claude_default_model() {
  auto settings = try_read_json_file(claude_config_dir() / "settings.json");
  if (!settings) return std::nullopt;
  const Json& model = get_or_null(*settings, "model");
  // A value of another type or an empty string counts as no choice. The type test must come first,
  // since get<std::string>() throws on a non-string.
  if (!model.is_string() || model.get<std::string>().empty()) return std::nullopt;
  return model.get<std::string>();
}

CodexLogin codex_login_state(std::string_view output) {
  const std::string low = to_lower_ascii(output);
  CodexLogin out;
  // The negative has to be tested first, because "not logged in" also contains "logged in".
  if (low.find("not logged") != std::string::npos) {
    out.logged_in = false;
  } else if (low.find("logged in") != std::string::npos) {
    out.logged_in = true;
    // "Logged in using ChatGPT" gives "chatgpt"; a signed-in text that does not mention it counts
    // as "api".
    out.auth_method = low.find("chatgpt") != std::string::npos ? "chatgpt" : "api";
  }
  return out;
}

BriefParts brief_parts(const Json& brief_json) {
  BriefParts out;
  const Json& comments = get_or_null(brief_json, "comments");
  if (comments.is_array())
    for (const Json& c : comments)
      if (c.is_string())
        if (std::string note = trim(c.get<std::string>()); !note.empty()) out.notes.push_back(std::move(note));
  const Json& edits = get_or_null(brief_json, "my_edits");
  // Only the presence of entries matters here; what they contain is not looked at.
  out.edits = edits.is_array() && !edits.empty();
  return out;
}

}  // namespace montra

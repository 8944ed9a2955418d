/*
 * Works out which command starts the stdio bridge and keeps two outside configurations pointed at
 * it. Both states are read from JSON files, but only the desktop file is written directly; the
 * Claude Code entry is changed by running that tool's own command line. The command computed from
 * this process's facts is the single yardstick: it is what gets written and what an existing entry
 * is compared with. A refresh first reads the state and then goes through the same connect
 * functions as a first connection.
 */
#include "mcp/connections.h"

#include <chrono>
#include <cstdlib>

#include "core/fs.h"
#include "core/process.h"
#include "core/text.h"

namespace montra {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds CODE_LIMIT{30};

// The two keys here are the ones entry_current compares, so a change of shape has to be made in
// both places, or a freshly written entry would count as outdated.
Json bridge_json(const BridgeCommand& b) { return {{"command", b.exe.string()}, {"args", b.args}}; }

// The montra entry of a configuration's mcpServers, or null.
Json montra_entry(const std::optional<Json>& doc) {
  // A montra value that is not an object comes back as null too, so a refresh treats it as not
  // connected and leaves it alone.
  if (!doc) return nullptr;
  const Json& entry = get_or_null(get_or_null(*doc, "mcpServers"), "montra");
  return entry.is_object() ? entry : Json(nullptr);
}

// Other keys in the entry are ignored, while the order of the arguments counts.
bool entry_current(const Json& entry, const BridgeCommand& b) {
  return entry.is_object() && get_or_null(entry, "command") == Json(b.exe.string()) &&
         get_or_null(entry, "args") == Json(b.args);
}

// Characters a POSIX shell treats specially inside double quotes.
std::string double_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // The backslash goes in front, so $5 becomes \$5 and the shell does not expand it.
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

BridgeCommand bridge_command_for(const BridgeFacts& f) {
  // An empty variable counts as unset; otherwise an empty APPIMAGE would produce a command with an
  // empty path.
  auto env = [&](std::string_view name) -> std::optional<std::string> {
    if (!f.env) return std::nullopt;
    auto v = f.env(name);
    if (v && v->empty()) return std::nullopt;
    return v;
  };
  if (f.platform == Platform::Windows && f.msix_packaged) {
    if (auto local = env("LOCALAPPDATA")) {
      const fs::path alias = fs::path(*local) / "Microsoft" / "WindowsApps" / "montra.exe";
      // Without the alias, control falls through to the two choices below.
      if (f.exists && f.exists(alias)) return {alias, {"--mcp"}};
    }
  }
  if (auto appimage = env("APPIMAGE")) return {fs::path(*appimage), {"--mcp"}};
  return {f.own_exe, {"--mcp"}};
}

BridgeCommand bridge_command() {
  BridgeFacts f;
  f.platform = Platform::Linux;
  f.env = process_env();
  f.own_exe = executable_path();
  f.exists = [](const fs::path& p) {
    // The error_code overload turns a failed lookup into false instead of an exception.
    std::error_code ec;
    return fs::exists(p, ec);
  };
  return bridge_command_for(f);
}

fs::path desktop_config_for(Platform platform, const EnvLookup& env, const fs::path& home) {
  auto var = [&](std::string_view name) -> std::optional<std::string> {
    auto v = env ? env(name) : std::nullopt;
    if (v && v->empty()) return std::nullopt;
    return v;
  };
  const char* file = "claude_desktop_config.json";
  switch (platform) {
    case Platform::MacOS:
      return home / "Library" / "Application Support" / "Claude" / file;
    case Platform::Windows:
      // Without APPDATA the Claude folder is looked for directly under home.
      return (var("APPDATA") ? fs::path(*var("APPDATA")) : home) / "Claude" / file;
    case Platform::Linux:
      break;
  }
  return (var("XDG_CONFIG_HOME") ? fs::path(*var("XDG_CONFIG_HOME")) : home / ".config") / "Claude" / file;
}

fs::path desktop_config() { return desktop_config_for(Platform::Linux, process_env(), home_dir()); }

fs::path claude_code_config() {
  const char* dir = std::getenv("CLAUDE_CONFIG_DIR");
  return ((dir && *dir) ? fs::path(dir) : home_dir()) / ".claude.json";
}

std::string code_command(const BridgeCommand& b) {
  // What follows the bare -- belongs to the bridge, so claude does not read --mcp as an option of
  // its own.
  std::string out = "claude mcp add -s user montra --";
  std::vector<std::string> words = {b.exe.string()};
  words.insert(words.end(), b.args.begin(), b.args.end());
  for (const auto& w : words) {
    // For /opt/My Apps/montra the line ends in -- "/opt/My Apps/montra" --mcp.
    const bool quote = w.find_first_of(" \t'\"") != std::string::npos;
    out += " " + (quote ? double_quoted(w) : w);
  }
  return out;
}

Json connect_status() {
  const BridgeCommand b = bridge_command();
  const fs::path config = desktop_config();
  std::error_code ec;
  const Json desktop = montra_entry(try_read_json_file(config));
  const Json code = montra_entry(try_read_json_file(claude_code_config()));
  return {{"desktop_installed", fs::is_directory(config.parent_path(), ec)},
          {"desktop_config", config.string()},
          {"desktop_connected", desktop.is_object()},
          {"desktop_current", entry_current(desktop, b)},
          {"code_connected", code.is_object()},
          {"code_current", entry_current(code, b)},
          {"code_command", code_command(b)}};
}

Json connect_desktop() {
  const fs::path config = desktop_config();
  Json doc = Json::object();
  std::error_code ec;
  if (fs::exists(config, ec)) {
    const std::string text = read_file_or_throw(config);
    // Parsed before anything is written: a file the user broke by hand stays exactly as it is.
    doc = parse_json(text);
    if (!doc.is_object()) throw JsonError(config.string() + ": not a JSON object");
    // The backup holds the text as it was read, with the user's own formatting, and is written
    // only after the object check, so a broken file cannot replace an earlier good backup.
    atomic_write(fs::path(config.string() + ".bak"), text);
  } else {
    fs::create_directories(config.parent_path());
  }
  // This is a reference into doc: a missing key is created as null, and the next line turns null
  // or any other non-object into an empty object.
  Json& servers = doc["mcpServers"];
  if (!servers.is_object()) servers = Json::object();
  servers["montra"] = bridge_json(bridge_command());
  // Invalid UTF-8, for instance in a path, is written as the replacement character; the default
  // handler would throw here.
  atomic_write(config, doc.dump(2, ' ', false, Json::error_handler_t::replace));
  return {{"ok", true}, {"config", config.string()}};
}

Json connect_code(const std::optional<fs::path>& claude, const std::optional<std::vector<std::string>>& env) {
  if (!claude) return {{"error", "Claude Code not found"}};
  auto run = [&](std::vector<std::string> args) {
    ProcessOptions o;
    o.argv = {claude->string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = env;
    o.timeout = CODE_LIMIT;
    return run_process(o);
  };
  // The result is dropped on purpose: only the add below decides the answer.
  run({"mcp", "remove", "-s", "user", "montra"});  // there may be nothing to remove
  const BridgeCommand b = bridge_command();
  std::vector<std::string> add = {"mcp", "add", "-s", "user", "montra", "--", b.exe.string()};
  add.insert(add.end(), b.args.begin(), b.args.end());
  const ProcessResult r = run(add);
  if (r.ok()) return {{"ok", true}};
  // The first text that is not empty wins: error output, normal output, the reason the process did
  // not start, and last the exit code.
  std::string text = trim(r.err);
  if (text.empty()) text = trim(r.out);
  if (text.empty() && r.end == ProcessResult::End::FailedToStart) text = r.error;
  if (text.empty()) text = "code " + std::to_string(r.exit_code);
  return {{"error", utf8_prefix(text, 400)}};
}

std::vector<std::string> refresh_connections(const std::optional<fs::path>& claude,
                                             const std::optional<std::vector<std::string>>& env,
                                             const std::function<void(const std::string&)>& log) {
  std::vector<std::string> updated;
  auto say = [&](const std::string& line) {
    if (log) log(line);
  };
  // Each assistant has its own try block, so a failure with one does not keep the other from being
  // refreshed.
  try {
    const Json st = connect_status();
    if (st["desktop_connected"] == true && st["desktop_current"] != true) {
      connect_desktop();
      updated.push_back("Claude Desktop");
    }
  } catch (const std::exception& e) {
    say(std::string("MCP: could not update Claude Desktop — ") + e.what());
  }
  try {
    const Json entry = montra_entry(try_read_json_file(claude_code_config()));
    // The order of the tests matters: the tool is run only for an entry that exists, is outdated
    // and has a known program path. Its failures come back as an error object, hence the look for
    // ok.
    if (entry.is_object() && !entry_current(entry, bridge_command()) && claude &&
        connect_code(claude, env).contains("ok"))
      updated.push_back("Claude Code");
  } catch (...) {
    // Claude Code's own file is its business; a refresh that cannot read or update it stays quiet.
  }
  if (!updated.empty()) {
    std::string joined;
    for (const auto& u : updated) joined += (joined.empty() ? "" : ", ") + u;
    say("MCP: the path to Montra was updated in " + joined);
  }
  return updated;
}

}  // namespace montra

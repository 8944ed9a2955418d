// The studio's workspace: guides, Claude Code's permissions, engine status, sign-in, billing and the
// environment of the command-line tools.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <set>

#include "core/fs.h"
#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "library/folders.h"
#include "studio/guide.h"
#include "studio/studio.h"

// Prepares what the Claude Code and Codex tools read before they run, and answers a page's
// questions about them. One list of folders and one list of allow rules feed the written settings,
// the check of incoming requests and the status answer, so the three agree. The billing file
// decides whether a vendor's key stays in the environment that env() builds, and the version,
// sign-in and login-terminal calls all run with that environment. Probe results are kept in
// status_cache_ under lock_; opening a sign-in terminal or changing the billing mode must drop
// them.
extern char** environ;

namespace montra {

namespace fs = std::filesystem;

namespace {

// The limit holds for one probe, not for a whole status answer: with both tools installed four
// probes run one after another, so the worst case is about 80 s.
constexpr std::chrono::seconds PROBE_LIMIT{20};

// The footage types whose originals Claude Code must never edit or overwrite.
constexpr std::string_view MEDIA_EXTS[] = {"mp4", "mov",  "m4v", "mkv",  "mts",
                                           "jpg", "jpeg", "png", "heic", "dng"};

// Settings files are JSON with two blanks of indentation and a final line break, as Claude Code writes them.
std::string settings_text(const Json& j) {
  // A path may hold bytes that are not valid UTF-8, on which dump() throws by default; with
  // "replace" they become a substitute character and the file still gets written.
  return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string first_line(std::string_view text) {
  const std::string t = trim(text);
  return trim(std::string_view(t).substr(0, t.find('\n')));
}

// Runs the tool directly with an argument list, not through a shell, so blanks or quotes in its
// path need no escaping. The environment must come from env(), so that the answer matches what a
// real run would see.
ProcessResult probe(const fs::path& tool, std::vector<std::string> args,
                    const std::vector<std::string>& env) {
  ProcessOptions o;
  o.argv = {tool.string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = env;
  o.timeout = PROBE_LIMIT;  // standard input stays closed: a tool that wants to ask cannot hang the probe
  return run_process(o);
}

Json path_json(const std::optional<fs::path>& p) { return p ? Json(p->string()) : Json(nullptr); }

}  // namespace

// ---- Guides and permissions ---------------------------------------------------------------------------

void Studio::write_guides() {
  // The tutorial folder starts out empty and is filled in only when the data folder really has
  // one, so the guide text can tell the two cases apart.
  GuideFolders folders{root, work, studio, {}, claude_dirs()};
  std::error_code ec;
  if (!options.data.empty() && fs::is_directory(options.data / "docs" / "tutorials", ec))
    folders.tutorial = options.data / "docs" / "tutorials";
  const std::string guide = guide_text(folders);
  // Each file on its own: one that cannot be written keeps its previous text and the others still go.
  auto write = [](const fs::path& path, std::string_view text) {
    try {
      atomic_write(path, text);
    } catch (const std::exception& e) {
      log("studio: could not write", path.string(), ":", e.what());
    }
  };
  write(studio / "EDITBAY.md", guide);

  const fs::path skills = studio / "skills";
  fs::create_directories(skills, ec);
  // The names are collected and sorted first because a directory walk has no fixed order. A
  // missing agent_skills folder sets ec, which ends the loop before its first step and leaves the
  // list empty.
  std::vector<fs::path> sources;
  if (!options.data.empty())
    for (fs::directory_iterator it(options.data / "agent_skills", ec), end; !ec && it != end;
         it.increment(ec))
      if (it->path().extension() == ".md" && it->is_regular_file(ec)) sources.push_back(it->path());
  std::sort(sources.begin(), sources.end());
  for (const auto& src : sources)
    if (auto text = read_file(src)) write(skills / src.filename(), *text);

  write(studio / "AGENTS.md", codex_guide_text(guide));
  // Written only when absent, so whatever stands in an existing CLAUDE.md is kept. EDITBAY.md,
  // AGENTS.md and the skills are replaced on each call, and changes made to them by hand are lost.
  if (!fs::exists(studio / "CLAUDE.md", ec)) write(studio / "CLAUDE.md", claude_notes_text());
  ensure_claude_settings();
}

// The footage folder comes first, then perhaps its parent, then a temporary folder. These folders
// become both readable and additional directories for Claude Code, so whatever is added here
// widens its reach.
std::vector<fs::path> Studio::claude_dirs() const {
  std::vector<fs::path> dirs = {root};
  const fs::path parent = root.lexically_normal().parent_path();
  const fs::path home = home_dir().lexically_normal();
  // Counts path elements, the leading "/" among them: "/media/disk" has 3 and "/mnt" has 2, while
  // a bare relative name has 1 and is turned down. With the home folder at /home/u, footage in
  // /home/u/trip does not add its parent, but footage in /home/u/video/trip adds /home/u/video.
  const long parts = std::distance(parent.begin(), parent.end());
  // The folder above the footage often holds the music and the other trips; above the home folder it
  // would open up every user's files.
  if (parent != parent.root_path() && parent != home && parent != home.parent_path() && parts >= 2)
    dirs.push_back(parent);
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  const uid_t uid = ::getuid();
  // The name carries the user id, so user 1000 gets /tmp/claude-1000 when the temporary folder is
  // /tmp. The folder is not created or checked here.
  dirs.push_back(tmp / ("claude-" + std::to_string(uid)));
  return dirs;
}

// Protects the footage in two ways: files directly in the root by extension, and the folders below
// it as a whole. Since the folders are read from disk at the time of the call, a new one is
// covered once the rules are built again.
std::vector<std::string> Studio::source_deny() const {
  const std::string r = root.string();
  std::vector<std::string> exts;
  for (std::string_view e : MEDIA_EXTS) {
    exts.emplace_back(e);
    std::string up(e);
    std::transform(up.begin(), up.end(), up.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    exts.push_back(up);
  }
  std::vector<std::string> rules;
  for (const char* verb : {"Edit", "Write"})
    for (const auto& e : exts) rules.push_back(std::string(verb) + "(/" + r + "/*." + e + ")");
  std::vector<std::string> subs;
  std::error_code ec;
  const std::string own = work.filename().string();
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The working folder must stay out of the deny list when it lies in the root: a deny rule wins
    // over an allow rule, so the Edit rules for files inside it would stop working.
    if (name == own || is_skipped_folder(name)) continue;
    // A separate error code, so that one entry that cannot be examined is passed over; an error
    // put into ec would end the whole walk.
    std::error_code dec;
    if (it->is_directory(dec)) subs.push_back(name);
  }
  // Sorting makes the same set of folders give the same settings text, whatever order the disk
  // lists them in.
  std::sort(subs.begin(), subs.end());
  for (const char* verb : {"Edit", "Write"})
    for (const auto& s : subs) rules.push_back(std::string(verb) + "(/" + r + "/" + s + "/**)");
  return rules;
}

namespace {

// A permission rule on an absolute path: Claude Code reads "//" as the file system's root.
std::string path_rule(std::string_view verb, const fs::path& path, std::string_view tail = "") {
  return std::string(verb) + "(/" + path.string() + std::string(tail) + ")";
}

}  // namespace

// The rules a run may have without further choice. They go into the settings file, serve as the
// accepted values in request_error() and are shown as default_allowed in status(), so a change
// here shows up in all three. With mcp set, the rule for the montra server's tools is added.
std::vector<std::string> Studio::safe_allowed(bool mcp) const {
  std::vector<std::string> rules;
  for (const auto& d : claude_dirs()) rules.push_back(path_rule("Read", d, "/**"));
  rules.push_back(path_rule("Read", work, "/**"));
  std::error_code ec;
  const fs::path tutorials = options.data / "docs" / "tutorials";
  if (!options.data.empty() && fs::is_directory(tutorials, ec))
    rules.push_back(path_rule("Read", tutorials, "/**"));
  // An Edit rule covers every tool that writes files, Write among them.
  rules.push_back(path_rule("Edit", studio, "/**"));
  // No tail here: the rule opens this single file in the working folder, not the folder around it.
  rules.push_back(path_rule("Edit", work / "claude_cut.json"));
  rules.push_back(path_rule("Edit", exports, "/**"));
  rules.push_back("TodoWrite");
  if (mcp) rules.push_back("mcp__montra");
  return rules;
}

// Starts from the footage rules and adds the settings themselves. Both verbs are listed, as in
// source_deny().
std::vector<std::string> Studio::settings_deny() const {
  std::vector<std::string> rules = source_deny();
  // The assistant's own rights live in its writable folder: a deny rule wins over the studio's Edit rule,
  // so it cannot widen them (the file is rewritten before every run in any case).
  for (const char* verb : {"Edit", "Write"}) {
    rules.push_back(path_rule(verb, settings_path));
    rules.push_back(path_rule(verb, studio / ".claude", "/**"));
  }
  return rules;
}

void Studio::ensure_claude_settings() {
  // The additional directories and the Read rules in safe_allowed() both come from claude_dirs(),
  // so the two lists name the same footage and temporary folders.
  std::vector<std::string> dirs;
  for (const auto& d : claude_dirs()) dirs.push_back(d.string());
  // "default": in a run without a person to ask, whatever no rule allows is refused, edits included.
  const Json doc = {{"permissions",
                     {{"defaultMode", "default"},
                      {"additionalDirectories", dirs},
                      {"allow", safe_allowed(true)},
                      {"deny", settings_deny()}}}};
  try {
    atomic_write(settings_path, settings_text(doc));
  } catch (const std::exception& e) {
    // Whatever stands there now is not ours to trust: without the file Claude Code refuses to start.
    std::error_code ec;
    // The error-code form of remove() does not throw, so a file that is already gone or cannot be
    // removed does not break the caller, who learns of the failure from the log alone.
    fs::remove(settings_path, ec);
    log("studio: could not write Claude Code's permissions:", e.what());
  }
}

// Checks the parts of a chat request that would reach a tool's command line or rights. No value
// means the request passes; otherwise the first problem found comes back as a message code, its
// parameters and a plain English text.
std::optional<Said> Studio::request_error(const Json& request) const {
  for (const char* key : {"model", "codex_model"}) {
    const Json& v = get_or_null(request, key);
    // Null and an empty string both mean that no model was chosen, so neither is an error.
    if (v.is_null() || v == "") continue;
    // The type is tested first because get_ref() on a value that is not a string would throw. The
    // offending value is then shortened, so that a huge one does not fill the message.
    if (!v.is_string() || !plain_model_name(v.get_ref<const std::string&>())) {
      const std::string model = short_text(v.is_string() ? v.get<std::string>() : dump_compact(v), 80);
      return Said{"chat_bad_model", {{"model", model}}, "Not a valid model name: " + model};
    }
  }
  const Json& allowed = get_or_null(request, "allowed");
  if (allowed.is_null()) return std::nullopt;
  if (!allowed.is_array())
    return Said{"chat_allowed_not_list", Json::object(), "“allowed” must be a list of rules"};
  // Rules are compared as whole strings, not by meaning: a Read rule for a subfolder of an allowed
  // folder is refused, although the wider rule would cover it. An empty list passes.
  const std::vector<std::string> safe = safe_allowed(true);
  for (const Json& a : allowed) {
    const bool known = a.is_string() && (std::find(OFFERED_ALLOWED.begin(), OFFERED_ALLOWED.end(), a) !=
                                             OFFERED_ALLOWED.end() ||
                                         std::find(safe.begin(), safe.end(), a) != safe.end());
    if (!known) {
      const std::string rule = short_text(a.is_string() ? a.get<std::string>() : dump_compact(a), 120);
      return Said{"chat_rule_refused", {{"rule", rule}}, "This permission rule cannot be added: " + rule};
    }
  }
  return std::nullopt;
}

// Does nothing when no media_info callback is set. The callback runs inside the try block, so an
// exception from it is logged just like a failed write, and an earlier index stays in place.
void Studio::write_media_index() {
  if (!options.media_info) return;
  try {
    atomic_write(work / "media_index.json",
                 options.media_info().dump(0, ' ', false, Json::error_handler_t::replace));
  } catch (const std::exception& e) {
    log("studio: could not write media_index.json:", e.what());
  }
}

// ---- Engine status ------------------------------------------------------------------------------------

Json Studio::status(bool refresh) {
  // The answer has two halves. The slow one, paths, versions and sign-in, comes from the cache
  // unless a refresh is asked for; the rest is worked out on each call.
  std::optional<Json> cached;
  {
    // The lock covers just the copy. Two calls that both find no cache may therefore probe at the
    // same time, and the last to finish leaves its result.
    std::lock_guard guard(lock_);
    if (!refresh) cached = status_cache_;
  }
  Json st;
  if (cached) {
    st = std::move(*cached);
  } else {
    // The probes take up to 20 s each; they run outside the lock so the chat log stays readable meanwhile.
    st = Json::object();
    const auto claude = find_claude(options.claude);
    Json c = {{"found", claude.has_value()}, {"path", path_json(claude)},
              {"version", nullptr},          {"error", nullptr},
              {"logged_in", nullptr},        {"auth_method", nullptr}};
    if (claude) {
      const auto env_c = env(claude, "claude");
      const ProcessResult v = probe(*claude, {"--version"}, env_c);
      std::string line = first_line(v.out);
      if (line.empty()) line = first_line(v.err);
      if (!line.empty()) c["version"] = line;
      // The reason is taken from the best source at hand: the start error if the tool never ran,
      // else its error output, else "timed out" or the exit code. A tool that ends silently with
      // code 3 is thus reported as "exit code 3".
      if (!v.ok()) {
        std::string why = v.end == ProcessResult::End::FailedToStart ? v.error : trim(v.err);
        if (why.empty())
          why = v.end == ProcessResult::End::TimedOut ? "timed out"
                                                      : "exit code " + std::to_string(v.exit_code);
        c["error"] = short_text(why, 400);
      }
      const ProcessResult a = probe(*claude, {"auth", "status"}, env_c);
      // The exit code is not looked at, only whether the output is a JSON object with loggedIn.
      // For any other output logged_in stays null, which means unknown rather than signed out.
      if (auto doc = try_parse_json(trim(a.out)); doc && doc->is_object() && doc->contains("loggedIn")) {
        c["logged_in"] = (*doc)["loggedIn"];
        c["auth_method"] = get_or_null(*doc, "authMethod");
      }
    }
    const auto codex = find_codex();
    Json x = {{"found", codex.has_value()},
              {"path", path_json(codex)},
              {"version", nullptr},
              {"logged_in", nullptr},
              {"auth_method", nullptr}};
    if (codex) {
      const auto env_x = env(codex, "codex");
      const ProcessResult v = probe(*codex, {"--version"}, env_x);
      if (std::string line = first_line(v.out); !line.empty()) x["version"] = line;
      const ProcessResult l = probe(*codex, {"login", "status"}, env_x);
      // Both streams are joined, so the sign-in state is found whichever of them the tool prints
      // it on. A field that cannot be told from the text stays null.
      const CodexLogin login = codex_login_state(l.out + "\n" + l.err);
      if (login.logged_in) x["logged_in"] = *login.logged_in;
      if (login.auth_method) x["auth_method"] = *login.auth_method;
    }
    // Claude's fields are repeated at the top level of the answer. "error" is removed from the
    // engine's own entry only after this copy, so it remains at the top level alone.
    for (const char* k : {"found", "path", "version", "error", "logged_in", "auth_method"}) st[k] = c[k];
    c.erase("error");
    st["engines"] = {{"claude", c}, {"codex", x}};
    std::lock_guard guard(lock_);
    status_cache_ = st;
  }

  // From here on nothing goes into the cache: models, billing, the current run and the settings
  // file can change without a new probe.
  Json& engines = st["engines"];
  const CodexModels cm = codex_models();
  engines["codex"]["models"] = cm.models;
  engines["codex"]["default_model"] = cm.default_model ? Json(*cm.default_model) : Json(nullptr);
  const auto claude_model = claude_default_model();
  engines["claude"]["default_model"] = claude_model ? Json(*claude_model) : Json(nullptr);
  // Without a callback, or when it returns nothing, the local engine is listed with found set to
  // false. Its model name stands in for a version as well.
  const auto local = local_info ? local_info() : std::nullopt;
  engines["local"] = {{"found", local.has_value()},
                      {"path", nullptr},
                      {"version", local ? Json(local->model) : Json(nullptr)},
                      {"model", local ? Json(local->model) : Json(nullptr)},
                      {"logged_in", nullptr},
                      {"auth_method", nullptr}};
  const Json chosen = billing();
  for (const char* engine : {"claude", "codex"}) {
    const std::string var(*api_key_var(engine));
    const char* value = std::getenv(var.c_str());
    Json& e = engines[engine];
    e["key_var"] = var;
    // A variable that is set but empty counts as no key.
    e["key_in_env"] = value != nullptr && *value != '\0';
    e["key_mode"] = key_mode(engine);
    // True as soon as the billing file has an entry for the engine, even "sub". It tells a choice
    // already made from the default, which key_mode() also reports as "sub".
    e["key_chosen"] = options.allow_api_key || chosen.contains(engine);
    e["key_forced"] = options.allow_api_key;
  }
  // Copied out first: adding members to `st` moves its members, `engines` among them.
  const bool claude_key = engines["claude"]["key_in_env"] == true;
  const bool claude_sub = engines["claude"]["key_mode"] == "sub";
  st["api_key_in_env"] = claude_key;
  // Hidden means that the key is set but env() leaves it out of the tools' environment, since the
  // billing mode is "sub".
  st["api_key_hidden"] = claude_key && claude_sub;
  const Json info = run_info();
  st["running"] = info["running"];
  st["run_conv"] = info["conv"];
  st["run_vid"] = info["vid"];
  st["run_hint"] = info["hint"];
  st["studio"] = studio.string();
  st["default_allowed"] = safe_allowed(true);
  st["settings_path"] = settings_path.string();
  // Read back from the file, so the answer shows what is on disk and not what claude_dirs() would
  // give now. Null means the file could not be read, an empty list that it names no directories.
  Json dirs = nullptr;
  if (auto doc = try_read_json_file(settings_path)) {
    const Json& list = get_or_null(get_or_null(*doc, "permissions"), "additionalDirectories");
    dirs = list.is_array() ? list : Json::array();
  }
  st["settings_dirs"] = dirs;
  return st;
}

void Studio::drop_status() {
  // Call this after any change that can alter a probe's answer; the next status() then runs the
  // probes again. It takes lock_ itself, so the caller must not hold it.
  std::lock_guard guard(lock_);
  status_cache_.reset();
}

// ---- Sign-in ------------------------------------------------------------------------------------------

std::vector<std::string> login_terminal_argv(std::string_view terminal, const std::string& command) {
  // Terminals differ in how they take a command: gnome-terminal wants it after "--",
  // xfce4-terminal takes the rest of the line after "-x", and the others get "-e". The command
  // stays a single argument, which bash -c parses.
  if (terminal == "gnome-terminal") return {"gnome-terminal", "--", "bash", "-c", command};
  if (terminal == "xfce4-terminal") return {"xfce4-terminal", "-x", "bash", "-c", command};
  return {std::string(terminal), "-e", "bash", "-c", command};
}

std::string login_command(const fs::path& tool, bool codex, std::string_view done_text) {
  // Every value is quoted for the shell: a tool path with a quote or a blank in it stays one word.
  std::string cmd = shell_quote(tool.string()) + (codex ? " login" : " auth login");
  // The parts are joined with ";" and not "&&", so the message also appears after a failed
  // sign-in. The final "read" waits for Enter; without it the window could close before its text
  // is read.
  cmd += "; echo; echo " + shell_quote(done_text) + "; read";
  return cmd;
}

Json Studio::open_login_terminal(std::string_view engine) {
  // Any name other than "codex" is treated as Claude Code.
  const bool codex = engine == "codex";
  const auto tool = codex ? find_codex() : find_claude(options.claude);
  if (!tool)
    return said_error({"login_tool_missing",
                       {{"engine", codex ? "codex" : "claude"}},
                       codex ? "Codex not found" : "Claude Code not found"});
  // The terminal shows this line long after the answer: it is in the language of the page that asked.
  const std::string cmd =
      login_command(*tool, codex,
                    tl("Готово — вернись в Montra и нажми «Проверить снова». Enter — закрыть.",
                       "Done — go back to Montra and press “Check again”. Enter — close."));
  // The first terminal found on this list is the one used. If it fails to start, the error is
  // returned at once and the later ones are not tried.
  for (const char* terminal :
       {"gnome-terminal", "x-terminal-emulator", "konsole", "xfce4-terminal", "xterm"}) {
    if (!find_executable(terminal)) continue;
    ProcessOptions o;
    o.argv = login_terminal_argv(terminal, cmd);
    o.env = env(tool, codex ? "codex" : "claude");
    o.stdout_mode = o.stderr_mode = ProcessOptions::Out::Discard;
    std::string error;
    if (spawn_detached(o, &error) < 0) {
      const std::string why = error.empty() ? std::string("could not start ") + terminal : error;
      return said_error({"login_terminal_failed", {{"why", why}}, why});
    }
    // The sign-in goes on in the terminal after this call has returned, so the stored sign-in
    // state can no longer be relied on.
    drop_status();
    return {{"ok", true}, {"terminal", terminal}};
  }
  const std::string command = codex ? "codex login" : "claude auth login";
  return said_error({"login_no_terminal",
                     {{"command", command}},
                     "No terminal found — open one yourself and run: " + command});
}

// ---- Billing and the tools' environment ---------------------------------------------------------------

Json Studio::billing() const {
  // A missing path, an unreadable file and a document that is not an object all give an empty
  // object, so callers can look up an engine without further checks.
  if (!billing_path) return Json::object();
  auto doc = try_read_json_file(*billing_path);
  return doc && doc->is_object() ? *doc : Json::object();
}

std::string Studio::key_mode(std::string_view engine) const {
  // The option overrides the file for both engines. Below it, anything but the exact word "key", a
  // missing entry included, means "sub", so a key is never used by default.
  if (options.allow_api_key) return "key";
  return text_of(get_or_null(billing(), engine)) == "key" ? "key" : "sub";
}

Json Studio::set_billing(std::string_view engine, std::string_view mode) {
  if (!api_key_var(engine) || (mode != "key" && mode != "sub") || !billing_path)
    return {{"error", "bad request"}};
  // Starts from the stored document, so that setting one engine keeps the other's choice.
  Json doc = billing();
  doc[std::string(engine)] = std::string(mode);
  try {
    atomic_write(*billing_path, dump_indent1(doc));
  } catch (const std::exception& e) {
    return {{"error", e.what()}};
  }
  // The mode decides whether the probes see the key, and with it what the tool may say about its
  // sign-in.
  drop_status();
  return {{"ok", true}};
}

std::vector<std::string> Studio::env(const std::optional<fs::path>& path) const {
  // Picks the engine from the file name alone, ignoring case: "Codex-cli" is Codex, while any
  // other name or no path at all counts as Claude.
  const bool codex = path && to_lower_ascii(path->filename().string()).starts_with("codex");
  return env(path, codex ? "codex" : "claude");
}

std::vector<std::string> Studio::env(const std::optional<fs::path>& path, std::string_view engine) const {
  // A key is a payment the user agreed to for that vendor only: the other vendor's key never goes along.
  std::set<std::string> hidden;
  // With engine "claude" in mode "key", Claude's variable stays and Codex's is hidden; in mode
  // "sub" both are hidden.
  for (const char* e : {"claude", "codex"})
    if (e != engine || key_mode(e) != "key") hidden.insert(std::string(*api_key_var(e)));
  // The tool's own folder first, so that a tool started by an absolute path finds its siblings (node for
  // an npm install) before any other version on PATH; the link target's folder too, for installs that
  // put only a link on PATH.
  std::vector<std::string> front;
  if (path) {
    front.push_back(path->parent_path().string());
    std::error_code ec;
    // If /usr/local/bin/claude links to /opt/cc/bin/claude, both folders are added, the link's own
    // first. When the path cannot be resolved, just the folder as given is used.
    const fs::path real = fs::canonical(*path, ec);
    if (!ec && real.parent_path() != path->parent_path()) front.push_back(real.parent_path().string());
  }
  std::vector<std::string> out;
  bool have_path = false;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    const std::string name = kv.substr(0, kv.find('='));
    if (hidden.count(name)) continue;
    if (name == "PATH") {
      have_path = true;
      std::string value = kv.substr(5);
      // Goes backwards because each step puts a folder in front: with a PATH of /usr/bin the
      // example becomes /opt/cc/bin:/usr/bin and then /usr/local/bin:/opt/cc/bin:/usr/bin. No
      // colon is added to an empty value, since an empty PATH element means the current folder.
      for (auto it = front.rbegin(); it != front.rend(); ++it)
        value = *it + (value.empty() ? "" : ":") + value;
      kv = "PATH=" + value;
    }
    out.push_back(std::move(kv));
  }
  // The loop changes a PATH that exists; when the environment has none, one is made from the
  // tool's folders.
  if (!have_path && !front.empty()) {
    std::string value;
    for (const auto& f : front) value += (value.empty() ? "" : ":") + f;
    out.push_back("PATH=" + value);
  }
  return out;
}

// ---- Exports ------------------------------------------------------------------------------------------

Json Studio::list_exports() const {
  // A missing exports folder gives an empty list, and an error during the walk ends it with what
  // was found so far. The order is that of the walk, not sorted by name or time.
  Json out = Json::array();
  std::error_code ec;
  for (fs::recursive_directory_iterator it(exports, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    // Lowered before the comparison, so that an extension in capitals is matched too.
    const std::string name = to_lower_ascii(it->path().filename().string());
    const bool kind = std::any_of(std::begin(EXPORT_EXTS), std::end(EXPORT_EXTS),
                                  [&](std::string_view ext) { return ends_with(name, ext); });
    if (!kind) continue;
    auto mtime = mtime_of(it->path());
    // The path is relative to the exports folder and uses forward slashes, so a file in a
    // subfolder reads "day1/cut.mp4". A time that cannot be read becomes null and the file is
    // still listed.
    out.push_back({{"path", it->path().lexically_relative(exports).generic_string()},
                   {"mtime", mtime ? Json(*mtime) : Json(nullptr)}});
  }
  return out;
}

}  // namespace montra

#pragma once
// The assistants' studio inside a project's service folder: the workspace (folders, guides, permissions,
// engine status, billing, the environment of the command-line tools, version snapshots taken before each
// message or render, renders with the progress that renderers report through files, exports) and the runs
// of the assistant engines with their chat log.
//
// The workspace half is in workspace.cpp and engines.cpp, snapshots and renders in studio.cpp, the runs
// and the chat log in chat.cpp.

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/paths.h"
#include "core/said.h"
#include "project/components.h"

namespace montra {

class Process;

// ---- Engines: the assistants the chat can run ----------------------------------------------------------

// "claude" → "Claude", "codex" → "ChatGPT", "local" → "Local model"; anything else counts as "claude".
std::string_view engine_name(std::string_view engine);
// The API key variable of an engine that has one: "claude" → ANTHROPIC_API_KEY, "codex" → OPENAI_API_KEY.
std::optional<std::string_view> api_key_var(std::string_view engine);

// A conversation or session id that may become a file name or a command-line argument: a letter or a
// digit, then up to 127 letters, digits, "_" or "-". The chat list and the engines' output come from
// files anyone may have written (a service folder may arrive on a copied drive), so every id read from
// them passes this before it names a file or follows a flag.
bool plain_id(std::string_view id);
// A model name from a request that may become a command-line value: 1 to 200 characters without blanks
// or control characters, and never a leading "-", so that it cannot be read as a flag.
bool plain_model_name(std::string_view name);
// The rules a request's `allowed` list may name beyond the safe set the studio builds itself (which a
// request may repeat). None of them runs commands or reaches the web; anything else is refused.
extern const std::vector<std::string> OFFERED_ALLOWED;

// The Claude Code tool: an explicit path (home folder expanded, made absolute) when it exists, else no
// search at all; otherwise `claude` on PATH, then the usual install places.
std::optional<std::filesystem::path> find_claude(const std::optional<std::filesystem::path>& explicit_path);
std::optional<std::filesystem::path> find_codex();
// The install places searched after PATH, in order: fixed places first, then every Node version's copy
// (nvm, then fnm for Claude Code), each group newest version first. Codex's list has two more entries on
// Windows (the ChatGPT app under LOCALAPPDATA and npm's shim under APPDATA). Pure except for listing the
// version folders.
std::vector<std::filesystem::path> claude_places(const std::filesystem::path& home);
std::vector<std::filesystem::path> codex_places(Platform platform, const EnvLookup& env,
                                                const std::filesystem::path& home);
// The value of the first `model = "<value>"` line of a Codex config.toml; nothing when there is none.
std::optional<std::string> toml_model_line(std::string_view text);
// What `codex login status` printed (standard output and error together): signed in (with "chatgpt" or
// "api"), signed out, or unknown when the text says neither.
struct CodexLogin {
  std::optional<bool> logged_in;
  std::optional<std::string> auth_method;
};
CodexLogin codex_login_state(std::string_view output);
// Codex's listed models ({id, name, desc}) and its configured default model, from the Codex home.
struct CodexModels {
  Json models = Json::array();
  std::optional<std::string> default_model;
};
CodexModels codex_models();
std::optional<std::string> claude_default_model();

// What a run needs of the brief the page sent: the comments for the assistant (card notes and review
// notes, trimmed, empty ones dropped) and whether the user lists edits made by hand. Read from the
// brief's JSON form ({"comments": [text…], "my_edits": [text…]}); anything else there is ignored.
struct BriefParts {
  std::vector<std::string> notes;
  bool edits = false;
};
BriefParts brief_parts(const Json& brief_json);

// Name endings (lower case) of the files listed as exports for other editors.
inline constexpr std::string_view EXPORT_EXTS[] = {".fcpxml", ".xml", ".edl", ".otio", ".fcpxmld"};

// The sign-in command a terminal runs through `bash -c`: `<tool> login` (Codex) or `<tool> auth login`
// (Claude Code), then the line telling the user to go back, then a wait for Enter. The tool path and the
// text are quoted for the shell, so no path can end the command early or add one.
std::string login_command(const std::filesystem::path& tool, bool codex, std::string_view done_text);
// The argument vector that opens `terminal` (gnome-terminal, x-terminal-emulator, konsole, xfce4-terminal,
// xterm) running `command` under bash.
std::vector<std::string> login_terminal_argv(std::string_view terminal, const std::string& command);

// The running local model, as the model runtime reports it.
struct LocalModelInfo {
  std::string url, model, key;
};

// ---- Runs ------------------------------------------------------------------------------------------------

// The active run of an engine. Shared by the reader threads, the local assistant's thread and stop().
struct ChatRun {
  std::string conv, vid, engine, hint;
  double start = 0;  // wall clock, seconds
  std::optional<double> cut_mtime;
  std::atomic<int> ncmd{0};
  std::atomic<bool> got_result{false};
  std::atomic<bool> stopped{false};
  std::vector<std::string> stderr_tail;  // last 40 lines; under the studio lock
  std::vector<std::string> brief_notes;  // local runs with a brief
  bool brief_edits = false;
  Json local = Json::object();  // the local assistant's own fields
  std::function<void()> terminate;  // ends the engine's process group; empty for local runs
};

class Studio;

// The assistant that runs on the local model. run() works on the studio's chat log through Studio::add and
// checks `run.stopped` between its steps; it throws on failure.
class LocalAssistant {
 public:
  virtual ~LocalAssistant() = default;
  virtual void run(Studio& studio, ChatRun& run, const std::string& prompt) = 0;
};

struct StudioOptions {
  std::optional<std::filesystem::path> claude;  // the --claude option
  bool allow_api_key = false;                   // the --allow-api-key option
  std::function<Json()> media_info;             // what media_index.json holds
  // The folder the program's data ships in (agent_skills/, docs/tutorials/); empty: none.
  std::filesystem::path data;
  // Answers whether a run is going on in place of the studio's own runs (for tests of what depends on it).
  std::function<bool()> run_check;
};

class Studio : public StudioView {
 public:
  // `root` is the footage folder, `work` the service folder; the folders below are created when missing,
  // the conversation list is loaded and the guides and the permissions file are written.
  Studio(std::filesystem::path root, std::filesystem::path work, StudioOptions options = {});
  ~Studio() override;

  const std::filesystem::path work, root;
  const std::filesystem::path chat_dir, ver_dir, studio, renders;
  // Where timelines for other editors are written (`export/`); made by the first export.
  const std::filesystem::path exports;
  const std::filesystem::path settings_path;  // studio/claude-settings.json
  const StudioOptions options;

  // Attached by the server after construction (before the first request).
  std::optional<std::filesystem::path> billing_path;
  std::string mcp_url;
  std::function<std::optional<LocalModelInfo>()> local_info;
  std::shared_ptr<LocalAssistant> local_agent;

  // ---- workspace (workspace.cpp)
  void write_guides();
  // Writes Claude Code's permissions file from the defaults, on every call (at start, before every run,
  // and for the reset): nothing of what the file held before is kept, neither a copy that came with the
  // footage nor what an assistant wrote into it. No hooks, no other keys. A file that cannot be written is
  // removed, so that no stale permissions stay in force; the failure is logged.
  void ensure_claude_settings();
  // The footage's originals and its folders, which Claude Code must never edit.
  std::vector<std::string> source_deny() const;
  // The safe permission set: reading the access folders, the service folder, the studio and the
  // tutorial, editing the studio's files, the layout and the exports, and the desk's tools
  // (`mcp__montra`) when `mcp`. No shell and no web.
  std::vector<std::string> safe_allowed(bool mcp) const;
  // What the permissions file denies in every mode: editing the originals and editing the permissions
  // file itself or the studio's own Claude Code folder.
  std::vector<std::string> settings_deny() const;
  // Why a message request cannot run, or nothing when it can: a model name that is not plain
  // ("chat_bad_model" {model}), an `allowed` that is no list ("chat_allowed_not_list") or names a rule
  // neither in OFFERED_ALLOWED nor in the safe set ("chat_rule_refused" {rule}).
  std::optional<Said> request_error(const Json& request) const;
  std::vector<std::filesystem::path> claude_dirs() const;
  void write_media_index();
  // Engine status; the probes run once and are cached until `refresh` or a change that drops the cache.
  Json status(bool refresh = false);
  void drop_status();
  // {"ok": true, "terminal"} or an error answer: "login_tool_missing" {engine}, "login_no_terminal"
  // {command}, "login_terminal_failed" {why}. The terminal's own closing line is in the request's language.
  Json open_login_terminal(std::string_view engine);
  Json billing() const;
  // "key" when the engine may use its API key (chosen for it, or --allow-api-key), else "sub": with no
  // choice made, no key is handed over.
  std::string key_mode(std::string_view engine) const;
  Json set_billing(std::string_view engine, std::string_view mode);
  // The environment ("NAME=value" list) for a child tool at `path` that runs as `engine` ("claude" or
  // "codex"): the engine's own API key only when its billing is "key" (the user chose API billing, or
  // --allow-api-key), the other vendor's key never, and the tool's folders in front of PATH.
  std::vector<std::string> env(const std::optional<std::filesystem::path>& path,
                               std::string_view engine) const;
  // The same for a tool told by its file name: a name starting with "codex" runs as Codex, any other as
  // Claude Code.
  std::vector<std::string> env(const std::optional<std::filesystem::path>& path) const;
  Json list_exports() const;
  std::filesystem::path export_dir() const { return exports; }

  // ---- runs and chat log (chat.cpp)
  // The words a run writes into the chat log (its own notes, the local assistant's lines) are in the
  // language of the request that started it: `send` speaks the request's `lang` when it has one (else
  // the thread's), and the run's threads hold that language to the end.
  bool run() const override;
  // {"ok", conv, version, engine} or an error answer (core/said.h): "chat_busy", "chat_local_not_running",
  // "chat_engine_missing" {engine, name}, "chat_empty", request_error()'s, "chat_start_failed" {engine, why}.
  Json send(const Json& request);
  bool stop();
  Json new_conv(std::string_view title = "");
  std::optional<Json> conv(std::string_view id) const;
  Json convs() const;
  bool rename(std::string_view id, std::string_view title);
  // Entries of a conversation from `since` on, with `next`, `running` and `busy`.
  Json chat_log(std::string_view id, size_t since);
  // Appends an entry (its `ts` added when missing) and, when given, a Markdown fragment to the transcript.
  // An id that is not plain_id() writes nothing.
  void add(std::string_view id, Json entry, std::string_view md = "");
  // {running, conv, vid, hint} of the active run.
  Json run_info() const;
  // The command lines of the two command-line engines for a prompt in a conversation (its record) and
  // the page's request (model, perm, allowed); `mcp` gives them the desk's tools. Values go in forms that
  // cannot become flags: a session id that is not plain is left out (a new session starts), a model name
  // that is not plain is left out, `allowed` rules outside the offered table are dropped; send() refuses
  // such requests before this. claude_command rewrites the permissions file first.
  std::vector<std::string> claude_command(const std::filesystem::path& tool, const std::string& prompt,
                                          const Json& conv, const Json& request, bool mcp);
  std::vector<std::string> codex_command(const std::filesystem::path& tool, const std::string& prompt,
                                         const Json& conv, const Json& request, bool mcp);

  // Takes a snapshot `vNNN` and answers its id. `brief_md`/`brief_json` are written when given.
  std::string snapshot(std::string_view kind, std::string_view label = "",
                       std::optional<std::string> conv = std::nullopt, std::string_view msg = "",
                       std::optional<std::string> brief_md = std::nullopt,
                       std::optional<Json> brief_json = std::nullopt);
  // Merges `fields` into a snapshot's record; unknown or malformed ids change nothing.
  void update_meta(std::string_view vid, const Json& fields);
  // Snapshot records, newest first, each with `files`.
  Json versions() const;
  // A file of a snapshot, when the id and name are plain names and the file exists.
  std::optional<std::filesystem::path> version_file(std::string_view vid, std::string_view name) const;

  // Files of the types marked RENDER in the media type table, names starting with "." left out.
  Json list_renders() const override;
  std::optional<std::filesystem::path> render_path(std::string_view rel) const override;
  Json render_progress() const override;
  void clear_progress();

 private:
  // Guards the conversations, the logs, the active run, its threads, the snapshot numbering and the
  // status cache. Not re-entrant: the `_locked` helpers below expect it held by their caller, and
  // nothing called under it takes it again.
  mutable std::mutex lock_;
  std::optional<Json> status_cache_;   // under lock_
  // chat.cpp
  Json convs_ = Json::array();
  std::map<std::string, Json, std::less<>> logs_;
  std::shared_ptr<ChatRun> run_;
  std::vector<std::thread> threads_;
  // Reads chat/index.json, leaving out records whose id is not plain_id() and clearing session ids that
  // are not; each is logged. Only from the constructor.
  void load_convs();
  // These expect lock_ held.
  void save_convs_locked();
  Json new_conv_locked(std::string_view title);
  void add_locked(std::string_view id, Json entry, std::string_view md);
  std::string snapshot_locked(std::string_view kind, std::string_view label, std::optional<std::string> conv,
                              std::string_view msg, std::optional<std::string> brief_md,
                              std::optional<Json> brief_json);
  void update_meta_locked(std::string_view vid, const Json& fields);
  Json* conv_record(std::string_view id);
  Json& entries_of(std::string_view id);
  void finish(const std::shared_ptr<ChatRun>& run, int exit_code);
  void read_output(const std::shared_ptr<ChatRun>& run, const std::shared_ptr<Process>& proc);
  void local_run(const std::shared_ptr<ChatRun>& run, const std::string& prompt);
};

}  // namespace montra

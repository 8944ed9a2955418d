// Runs of the assistant engines and the chat log.
//
// One message from the page becomes one run: the brief is stored, a snapshot taken, the engine started in
// the studio folder, and every event it prints turned into chat entries (and a readable transcript). The
// page polls the entries. At most one run at a time; everything shared sits behind the studio's lock.

#include <algorithm>
#include <cmath>
#include <fstream>

#include "core/clock.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "studio/chat_events.h"
#include "studio/studio.h"

namespace montra {

namespace fs = std::filesystem;

namespace {

void append_line(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << text << '\n';
}

std::string rtrim(std::string_view s) {
  size_t end = s.size();
  while (end > 0 && (s[end - 1] == ' ' || s[end - 1] == '\n' || s[end - 1] == '\r' || s[end - 1] == '\t'))
    --end;
  return std::string(s.substr(0, end));
}

}  // namespace

Studio::~Studio() {
  stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard guard(lock_);
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

// ---- conversations ----------------------------------------------------------------------------------------

void Studio::load_convs() {
  std::lock_guard guard(lock_);
  auto list = try_read_json_file(chat_dir / "index.json");
  if (!list || !list->is_array()) list = Json::array();
  Json kept = Json::array();
  for (Json& c : *list) {
    const Json& id = get_or_null(c, "id");
    if (!id.is_string()) continue;
    // The list may have come with the footage: an id names files and a session id follows a flag, so
    // neither is taken unless it is a plain name.
    if (!plain_id(id.get_ref<const std::string&>())) {
      montra::log("studio: a conversation whose id is not a plain name is left out: " +
                  short_text(id.get<std::string>(), 80));
      continue;
    }
    if (auto s = c.find("session_id");
        s != c.end() && !s->is_null() && !(s->is_string() && plain_id(s->get_ref<const std::string&>()))) {
      montra::log("studio: conversation " + id.get<std::string>() +
                  ": its session id is not a plain name; the next message starts a new session");
      *s = nullptr;
    }
    kept.push_back(c);
  }
  convs_ = std::move(kept);
}

void Studio::save_convs_locked() {
  try {
    atomic_write(chat_dir / "index.json", dump_indent1(convs_));
  } catch (const std::exception& e) {
    montra::log(std::string("studio: cannot save the conversation list: ") + e.what());
  }
}

Json* Studio::conv_record(std::string_view id) {
  for (auto& c : convs_)
    if (c["id"] == id) return &c;
  return nullptr;
}

std::optional<Json> Studio::conv(std::string_view id) const {
  std::lock_guard guard(lock_);
  for (const auto& c : convs_)
    if (c["id"] == id) return c;
  return std::nullopt;
}

Json Studio::convs() const {
  std::lock_guard guard(lock_);
  return convs_;
}

Json Studio::new_conv(std::string_view title) {
  std::lock_guard guard(lock_);
  return new_conv_locked(title);
}

Json Studio::new_conv_locked(std::string_view title) {
  const double now = now_seconds();
  std::string id = "c" + local_stamp(now, "%Y%m%d-%H%M%S");
  while (conv_record(id) || fs::exists(chat_dir / (id + ".jsonl"))) id += "x";
  const std::string created = local_stamp(now);
  Json rec = {{"id", id},           {"title", std::string(title)}, {"created", created},
              {"updated", created}, {"session_id", nullptr},       {"n", 0}};
  convs_.insert(convs_.begin(), rec);
  logs_[id] = Json::array();
  try {
    atomic_write(chat_dir / (id + ".md"), "# Montra ↔ assistant chat · " + id + "\n\nStarted " + created +
                                              ". Media: `" + root.string() + "`\n\n");
  } catch (const std::exception& e) {
    montra::log(std::string("studio: cannot start the transcript: ") + e.what());
  }
  save_convs_locked();
  return rec;
}

bool Studio::rename(std::string_view id, std::string_view title) {
  std::lock_guard guard(lock_);
  Json* rec = conv_record(id);
  if (!rec) return false;
  (*rec)["title"] = std::string(title);
  save_convs_locked();
  return true;
}

Json& Studio::entries_of(std::string_view id) {
  auto it = logs_.find(id);
  if (it != logs_.end()) return it->second;
  Json list = Json::array();
  // Conversation ids come from the page: only plain names are looked up on disk.
  if (plain_id(id)) {
    std::ifstream in(chat_dir / (std::string(id) + ".jsonl"), std::ios::binary);
    for (std::string line; std::getline(in, line);)
      if (auto e = try_parse_json(line); e && e->is_object()) list.push_back(std::move(*e));
  }
  return logs_.emplace(std::string(id), std::move(list)).first->second;
}

void Studio::add(std::string_view id, Json entry, std::string_view md) {
  // The id names the log files: one that is not a plain name is never written.
  if (!plain_id(id)) {
    montra::log("studio: a chat entry for a conversation id that is not a plain name is dropped");
    return;
  }
  std::lock_guard guard(lock_);
  add_locked(id, std::move(entry), md);
}

void Studio::add_locked(std::string_view id, Json entry, std::string_view md) {
  if (!plain_id(id)) return;
  if (!entry.contains("ts")) entry["ts"] = now_iso();
  Json& list = entries_of(id);
  list.push_back(entry);
  const std::string name(id);
  try {
    append_line(chat_dir / (name + ".jsonl"), dump_compact(entry));
    if (!md.empty()) append_line(chat_dir / (name + ".md"), rtrim(md) + "\n");
  } catch (const std::exception& e) {
    montra::log(std::string("studio: cannot write the chat log: ") + e.what());
  }
  if (Json* rec = conv_record(id)) {
    (*rec)["n"] = list.size();
    (*rec)["updated"] = entry["ts"];
  }
}

Json Studio::chat_log(std::string_view id, size_t since) {
  std::lock_guard guard(lock_);
  Json out = Json::array();
  if (!id.empty() && conv_record(id)) {
    const Json& list = entries_of(id);
    for (size_t i = since; i < list.size(); ++i) out.push_back(list[i]);
  }
  const size_t n = out.size();
  return {{"entries", std::move(out)},
          {"next", since + n},
          {"running", run_ != nullptr && run_->conv == id},
          {"busy", run_ != nullptr}};
}

bool Studio::run() const {
  if (options.run_check) return options.run_check();
  std::lock_guard guard(lock_);
  return run_ != nullptr;
}

Json Studio::run_info() const {
  std::lock_guard guard(lock_);
  if (!run_) return {{"running", false}, {"conv", ""}, {"vid", ""}, {"hint", ""}};
  return {{"running", true}, {"conv", run_->conv}, {"vid", run_->vid}, {"hint", run_->hint}};
}

// ---- sending ----------------------------------------------------------------------------------------------

namespace {

// The session a conversation resumes, when its id is a plain name.
std::optional<std::string> resumable(const Json& conv) {
  const Json& id = get_or_null(conv, "session_id");
  if (!id.is_string()) return std::nullopt;
  if (plain_id(id.get_ref<const std::string&>())) return id.get<std::string>();
  montra::log("studio: a session id that is not a plain name is not resumed");
  return std::nullopt;
}

// The request's model for `key`, when it is a plain name.
std::optional<std::string> model_of(const Json& request, const char* key) {
  const std::string model = text_or(get_or_null(request, key), "", Missing::Falsy);
  if (model.empty()) return std::nullopt;
  if (plain_model_name(model)) return model;
  montra::log("studio: a model name that is not plain is left out");
  return std::nullopt;
}

std::string comma_list(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& a : items) out += (out.empty() ? "" : ",") + a;
  return out;
}

}  // namespace

std::vector<std::string> Studio::claude_command(const fs::path& tool, const std::string& prompt,
                                                const Json& conv, const Json& request, bool mcp) {
  ensure_claude_settings();
  // Settings files of the studio folder's own (.claude/) and MCP servers named there came with the
  // folder: only the user's own settings, ours and our server count.
  std::vector<std::string> argv = {tool.string(),
                                   "-p",
                                   prompt,
                                   "--output-format",
                                   "stream-json",
                                   "--verbose",
                                   "--add-dir",
                                   root.string(),
                                   "--settings",
                                   settings_path.string(),
                                   "--setting-sources",
                                   "user",
                                   "--strict-mcp-config"};
  const fs::path tutorials = options.data / "docs" / "tutorials";
  if (!options.data.empty() && fs::is_directory(tutorials)) {
    argv.push_back("--add-dir");
    argv.push_back(tutorials.string());
  }
  // One argument each, "--flag=value": a value can never be read as a flag of its own.
  if (auto session = resumable(conv)) argv.push_back("--resume=" + *session);
  if (auto model = model_of(request, "model")) argv.push_back("--model=" + *model);
  if (mcp) {
    argv.push_back("--mcp-config");
    argv.push_back(dump_compact({{"mcpServers", {{"montra", {{"type", "http"}, {"url", mcp_url}}}}}}));
  }
  if (get_or_null(request, "perm") == "full") {
    argv.push_back("--permission-mode=bypassPermissions");
    return argv;
  }
  argv.push_back("--permission-mode=default");
  // The rules on folders are in the settings file (a folder name may hold the commas and blanks that
  // separate rules here); the line adds the rules without a path.
  std::vector<std::string> allowed = {"TodoWrite"};
  if (mcp) allowed.push_back("mcp__montra");
  const std::vector<std::string> safe = safe_allowed(true);
  for (const auto& a : array_or_empty(get_or_null(request, "allowed"))) {
    if (!a.is_string()) continue;
    const std::string rule = a.get<std::string>();
    const bool offered =
        std::find(OFFERED_ALLOWED.begin(), OFFERED_ALLOWED.end(), rule) != OFFERED_ALLOWED.end() ||
        std::find(safe.begin(), safe.end(), rule) != safe.end();
    if (!offered) {
      montra::log("studio: a permission rule the page does not offer is left out: " + short_text(rule, 80));
      continue;
    }
    if (std::find(allowed.begin(), allowed.end(), rule) == allowed.end()) allowed.push_back(rule);
  }
  argv.push_back("--allowedTools=" + comma_list(allowed));
  // Rules of the user's own settings cannot open a shell or the web in the safe mode either.
  argv.push_back("--disallowedTools=Bash,WebFetch,WebSearch");
  return argv;
}

std::vector<std::string> Studio::codex_command(const fs::path& tool, const std::string& prompt,
                                               const Json& conv, const Json& request, bool mcp) {
  std::vector<std::string> argv = {tool.string(), "exec",          "--json",    "--skip-git-repo-check",
                                   "-C",          studio.string(), "--add-dir", work.string()};
  const fs::path tutorials = options.data / "docs" / "tutorials";
  if (!options.data.empty() && fs::is_directory(tutorials)) {
    argv.push_back("--add-dir");
    argv.push_back(tutorials.string());
  }
  if (get_or_null(request, "perm") == "full") {
    argv.push_back("--dangerously-bypass-approvals-and-sandbox");
  } else {
    // Said outright, so that no configuration can open the network to the sandbox in the safe mode.
    for (const char* a : {"-s", "workspace-write", "-c", "sandbox_workspace_write.network_access=false"})
      argv.push_back(a);
    const auto dirs = claude_dirs();
    for (size_t i = 2; i < dirs.size(); ++i) {
      argv.push_back("--add-dir");
      argv.push_back(dirs[i].string());
    }
  }
  if (auto model = model_of(request, "codex_model")) argv.push_back("--model=" + *model);
  if (mcp) {
    // A TOML string: the address is ours, but keep it one quoted value whatever it holds.
    argv.push_back("-c");
    argv.push_back("mcp_servers.montra.url=" + dump_compact(Json(mcp_url)));
    argv.push_back("-c");
    argv.push_back("mcp_servers.montra.default_tools_approval_mode=\"approve\"");
  }
  // `resume` takes the id as a word of its own: plain_id never starts with "-".
  if (auto session = resumable(conv)) {
    argv.push_back("resume");
    argv.push_back(*session);
  }
  argv.push_back(prompt);
  return argv;
}

Json Studio::send(const Json& request) {
  const std::string engine = [&] {
    std::string e = text_or(get_or_null(request, "engine"), "claude");
    return e == "codex" || e == "local" ? e : std::string("claude");
  }();
  const std::string display(engine_name(engine));
  // The request may name its language; the run then speaks it, whichever language other pages speak.
  std::optional<LangScope> speaks;
  if (auto l = get_or_null(request, "lang"); l == "ru" || l == "en") speaks.emplace(l.get<std::string>());
  const std::string run_lang(lang());
  // A value that could become a flag or widen the permissions is refused before anything is written.
  if (std::optional<Said> why = request_error(request)) return said_error(*why);

  const Said busy{"chat_busy", Json::object(), "The assistant is still working on the previous message"};
  // The status probes may take a while the first time: outside the lock, so polls go on meanwhile.
  if (run()) return said_error(busy);
  Json st = status();
  const Json& eng = st["engines"][engine];
  if (!truthy(get_or_null(eng, "found"))) {
    // The page words these itself, next to the place that fixes them.
    if (engine == "local")
      return said_error({"chat_local_not_running", Json::object(),
                         "The local model is not running — “Local model…” → “Start”."});
    const std::string name = engine == "codex" ? "Codex (ChatGPT)" : "Claude Code CLI (the claude command)";
    return said_error(
        {"chat_engine_missing", {{"engine", engine}, {"name", name}}, "Not found: " + name + "."});
  }
  const std::string text = trim(text_or(get_or_null(request, "text"), ""));
  if (text.empty()) return said_error({"chat_empty", Json::object(), "Empty message"});

  std::unique_lock guard(lock_);
  if (run_) return said_error(busy);
  // The threads of earlier runs have handed back the studio; collect them before starting another.
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();

  // The conversation: the one asked for, unless it is bound to another engine's session.
  std::string conv_id = text_or(get_or_null(request, "conv"), "", Missing::Falsy);
  Json* rec = conv_id.empty() ? nullptr : conv_record(conv_id);
  if (rec && (*rec)["session_id"].is_string() && text_or(get_or_null(*rec, "engine"), "claude") != engine)
    rec = nullptr;
  if (!rec) {
    conv_id = new_conv_locked("")["id"].get<std::string>();
    rec = conv_record(conv_id);
  }
  (*rec)["engine"] = engine;
  if (text_or((*rec)["title"], "").empty()) {
    std::string title = text_or(get_or_null(request, "title_hint"), "", Missing::Falsy);
    if (title.empty()) title = text;
    for (char& c : title)
      if (c == '\n' || c == '\r') c = ' ';
    (*rec)["title"] = short_text(title, 60);
  }

  // The brief, the media index and the snapshot.
  const Json& brief = get_or_null(request, "brief");
  std::optional<std::string> brief_md;
  std::optional<Json> brief_json;
  if (brief.is_object()) {
    brief_md = text_or(get_or_null(brief, "md"), "");
    brief_json = get_or_null(brief, "json").is_object() ? brief["json"] : Json::object();
    try {
      atomic_write(work / "brief.md", *brief_md);
      atomic_write(work / "brief.json", dump_indent1(*brief_json));
    } catch (const std::exception& e) {
      montra::log(std::string("studio: cannot write the brief: ") + e.what());
    }
  }
  write_media_index();
  const std::string vid = snapshot_locked("send", "", conv_id, text, brief_md, brief_json);

  // The prompt.
  const std::string context = text_or(get_or_null(request, "context"), "", Missing::Falsy);
  std::string prompt;
  if (engine == "local") {
    prompt = text;
    if (!context.empty()) prompt += "\n\n(Now in Montra: " + context + ")";
  } else {
    std::vector<std::string> head = {"[Montra · " + vid + " · " + now_iso() + "]"};
    if (brief_md)
      head.push_back("Brief updated: " + (work / "brief.md").string() + " (snapshot: versions/" + vid +
                     "/).");
    if (!context.empty()) head.push_back("Now in Montra: " + context);
    if (std::string extra = text_or(get_or_null(request, "head"), "", Missing::Falsy); !extra.empty())
      head.push_back(utf8_prefix(extra, 500));
    head.push_back("This version number is " + vid + ": if the message asks for a render, name the file " +
                   vid + "_preview.mp4 or " + vid + "_final.mp4 and put it in renders/.");
    for (auto& line : head) prompt += line + "\n";
    prompt += "\n" + text;
  }

  Json user = {{"k", "user"},        {"text", text},    {"version", vid}, {"brief", brief.is_object()},
               {"context", context}, {"engine", engine}};
  user["ts"] = now_iso();
  std::string md =
      "## 🧑 User · " + user["ts"].get<std::string>() + " · " + vid + " · → " + display + "\n\n" + text;
  if (!context.empty()) md += "\n\n_context: " + context + "_";
  add_locked(conv_id, user, md);

  auto run = std::make_shared<ChatRun>();
  run->conv = conv_id;
  run->vid = vid;
  run->engine = engine;
  run->hint = text_or(get_or_null(request, "title_hint"), "", Missing::Falsy);
  run->start = now_seconds();
  // What the layout file was before the run, so that its end can tell whether the run offered one.
  run->cut_mtime = mtime_of(work / "claude_cut.json");

  if (engine == "local") {
    if (!(*rec)["session_id"].is_string()) (*rec)["session_id"] = "local";
    if (brief_json) {
      BriefParts parts = brief_parts(*brief_json);
      run->brief_notes = std::move(parts.notes);
      run->brief_edits = parts.edits;
    }
    run_ = run;
    save_convs_locked();
    threads_.emplace_back([this, run, prompt, run_lang] {
      LangScope speaks(run_lang);
      local_run(run, prompt);
    });
    return {{"ok", true}, {"conv", conv_id}, {"version", vid}, {"engine", engine}};
  }

  const bool mcp = truthy(get_or_null(request, "mcp")) && !mcp_url.empty();
  const fs::path tool = fs::path(text_or(get_or_null(eng, "path"), ""));
  ProcessOptions po;
  po.argv = engine == "codex" ? codex_command(tool, prompt, *rec, request, mcp)
                              : claude_command(tool, prompt, *rec, request, mcp);
  po.cwd = studio;
  po.env = env(tool, engine);
  po.stdout_mode = ProcessOptions::Out::Capture;
  po.stderr_mode = ProcessOptions::Out::Discard;  // the lines arrive through the callback
  // The run holds the process (to end it) and the process this callback: a weak hold keeps them from
  // holding each other for ever.
  po.on_stderr_line = [this, weak = std::weak_ptr<ChatRun>(run)](const std::string& line) {
    const std::shared_ptr<ChatRun> run = weak.lock();
    if (!run) return;
    std::lock_guard g(lock_);
    run->stderr_tail.push_back(rtrim(line));
    if (run->stderr_tail.size() > 40) run->stderr_tail.erase(run->stderr_tail.begin());
  };
  auto proc = std::make_shared<Process>(Process::start(po));
  if (!proc->started()) {
    const std::string reason = proc->start_error();
    Json entry{{"k", "error"}};
    put_said(entry, "text",
             {"chat_start_failed", {{"engine", engine}, {"why", reason}}, "Could not start " + display + ": " + reason});
    add_locked(conv_id, std::move(entry), "");
    update_meta_locked(vid, {{"result", {{"ok", false}, {"error", reason}}}});
    save_convs_locked();
    return said_error({"chat_start_failed", {{"engine", engine}, {"why", reason}}, reason});
  }
  run->terminate = [proc] { proc->terminate(); };
  run_ = run;
  save_convs_locked();
  threads_.emplace_back([this, run, proc, run_lang] {
    LangScope speaks(run_lang);
    read_output(run, proc);
  });
  return {{"ok", true}, {"conv", conv_id}, {"version", vid}, {"engine", engine}};
}

bool Studio::stop() {
  std::function<void()> terminate;
  {
    std::lock_guard guard(lock_);
    if (!run_) return false;
    run_->stopped = true;
    terminate = run_->terminate;
  }
  if (terminate) terminate();
  return true;
}

// ---- the engines' output ---------------------------------------------------------------------------------

void Studio::read_output(const std::shared_ptr<ChatRun>& run, const std::shared_ptr<Process>& proc) {
  const fs::path raw = chat_dir / (run->conv + ".raw.jsonl");
  {
    std::ofstream out(raw, std::ios::app | std::ios::binary);
    ChatEventSink sink{
        .add = [&](Json entry, std::string md) { add(run->conv, std::move(entry), md); },
        .session =
            [&](const std::string& id) {
              if (!plain_id(id)) {
                montra::log("studio: the engine named a session id that is not a plain name; not kept");
                return;
              }
              std::lock_guard g(lock_);
              if (Json* rec = conv_record(run->conv)) (*rec)["session_id"] = id;
              save_convs_locked();
            },
    };
    for (std::string line; proc->read_line(line);) {
      std::string trimmed = trim(line);
      if (trimmed.empty()) continue;
      out << trimmed << '\n';
      out.flush();
      auto event = try_parse_json(trimmed);
      if (!event) {
        add(run->conv, {{"k", "note"}, {"text", short_text(trimmed, 500)}});
        continue;
      }
      try {
        if (run->engine == "codex")
          on_codex_event(*event, *run, sink);
        else
          on_claude_event(*event, *run, sink);
      } catch (const std::exception& e) {
        // A field of an unexpected type in one event must not end the reading of the rest.
        montra::log(std::string("studio: unreadable event: ") + e.what());
      }
    }
  }
  const ProcessResult r = proc->wait();
  finish(run, r.exit_code);
}

void Studio::local_run(const std::shared_ptr<ChatRun>& run, const std::string& prompt) {
  // The local assistant's turn ends in one result entry either way: done, or its failure's text.
  auto result = [&](bool ok, const std::string& error) {
    const double ms = std::round((now_seconds() - run->start) * 1000.0);
    run->got_result = true;
    add(run->conv,
        {{"k", "result"},
         {"ok", ok},
         {"turns", run->ncmd.load()},
         {"ms", ms},
         {"denials", Json::array()},
         {"text", utf8_prefix(error, 800)}},
        ok ? "_— done · tools " + std::to_string(run->ncmd.load()) + " · " + whole_seconds(ms) + " s_"
           : "_— error: " + utf8_prefix(error, 300) + "_");
  };
  try {
    if (!local_agent)
      throw std::runtime_error(tl("локальный ассистент не подключён", "the local assistant is not set up"));
    local_agent->run(*this, *run, prompt);
    if (!run->stopped) result(true, "");
  } catch (const std::exception& e) {
    result(false, e.what());
  }
  finish(run, 0);
}

void Studio::finish(const std::shared_ptr<ChatRun>& run, int exit_code) {
  const std::string& conv = run->conv;
  if (run->stopped) {
    add(conv, {{"k", "stopped"}, {"text", tl("Остановлено", "Stopped")}}, "_— stopped manually_");
  } else if (!run->got_result) {
    std::vector<std::string> tail;
    {
      std::lock_guard g(lock_);
      tail = run->stderr_tail;
    }
    if (tail.size() > 12) tail.erase(tail.begin(), tail.end() - 12);
    std::string joined;
    for (auto& l : tail) joined += (joined.empty() ? "" : "\n") + l;
    joined = trim(joined);
    const std::string who = run->engine == "codex" ? "codex" : "claude";
    // The entry stays in the log and is shown again later, perhaps to a page in the other language: its
    // words are codes, and the tool's own output goes as it came.
    Json entry{{"k", "error"}};
    put_said(entry, "text",
             {"chat_exited",
              {{"who", who}, {"code", exit_code}, {"output", joined}},
              trim(who + " exited with code " + std::to_string(exit_code) + ".\n" + joined)});
    const std::string low = to_lower(joined);
    entry["hint"] = "";
    for (const char* word : {"login", "api key", "auth", "credit", "unauthorized"})
      if (low.find(word) != std::string::npos) {
        put_said(entry, "hint",
                 run->engine == "codex"
                     ? Said{"chat_hint_codex_login", Json::object(),
                            "Looks like ChatGPT (Codex) is not signed in: open a terminal and run `codex login`."}
                     : Said{"chat_hint_claude_login", Json::object(),
                            "Looks like Claude Code is not signed in: open a terminal, run `claude` and sign in "
                            "with your account (/login)."});
        break;
      }
    add(conv, std::move(entry), "_— error (code " + std::to_string(exit_code) + ")_\n```\n" + joined + "\n```");
  }
  clear_progress();

  // What the run made.
  bool cut = false;
  if (auto m = mtime_of(work / "claude_cut.json"); m && (!run->cut_mtime || *m != *run->cut_mtime)) {
    cut = true;
    std::error_code ec;
    fs::copy_file(work / "claude_cut.json", ver_dir / run->vid / "claude_cut.json",
                  fs::copy_options::overwrite_existing, ec);
  }
  Json renders_new = Json::array(), exports_new = Json::array();
  for (const auto& r : list_renders())
    if (number_or(r["mtime"], 0) >= run->start - 1) renders_new.push_back(r["path"]);
  for (const auto& e : list_exports())
    if (number_or(e["mtime"], 0) >= run->start - 1) exports_new.push_back(e["path"]);
  if (cut || !renders_new.empty() || !exports_new.empty()) {
    std::string md;
    if (cut) md += "_📋 layout updated (claude_cut.json → versions/" + run->vid + "/)_\n";
    for (const auto& r : renders_new) md += "_🎬 render: renders/" + r.get<std::string>() + "_\n";
    for (const auto& e : exports_new) md += "_📦 export: export/" + e.get<std::string>() + "_\n";
    add(conv,
        {{"k", "artifacts"},
         {"version", run->vid},
         {"cut", cut},
         {"renders", renders_new},
         {"exports", exports_new}},
        md);
  }

  // The outcome: the last result after this version's message.
  Json outcome;
  {
    std::lock_guard g(lock_);
    const Json& list = entries_of(conv);
    size_t from = 0;
    for (size_t i = list.size(); i-- > 0;)
      if (list[i].value("k", "") == "user" && list[i].value("version", "") == run->vid) {
        from = i;
        break;
      }
    for (size_t i = from; i < list.size(); ++i)
      if (list[i].value("k", "") == "result") outcome = list[i];
  }
  const bool ok = outcome.is_object() && outcome.value("ok", false) && !run->stopped;
  update_meta(run->vid, {{"cut", cut},
                         {"renders", renders_new},
                         {"result",
                          {{"ok", ok},
                           {"turns", outcome.is_object() ? outcome["turns"] : Json(nullptr)},
                           {"ms", outcome.is_object() ? outcome["ms"] : Json(nullptr)},
                           {"stopped", run->stopped.load()}}}});
  std::lock_guard g(lock_);
  if (run_ == run) run_.reset();
  save_convs_locked();
}

}  // namespace montra

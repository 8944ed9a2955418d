/*
 * Settles which folder a project lives in, checks that no other live desk has it open, and builds
 * the parts that serve it. load_project drives the rest: it picks the service folder through
 * work_dir and migrate_work, has project_owner read the server.json mark that write_mark leaves
 * there, then fills ServerState step by step and sets ready near the end. The order matters: the
 * mark is claimed before the scan, the studio exists before the renderer that reports to it, and
 * the speech and vision engines exist before the indexer they are then attached to. A standard
 * exception on the way becomes the state's load error.
 */
#include "desk/project.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cxxabi.h>
#include <chrono>
#include <thread>

#include "analysis/engines.h"
#include "analysis/indexer.h"
#include "core/fs.h"
#include "core/said.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"
#include "desk/fonts.h"
#include "desk/server_state.h"
#include "library/ffmpeg_log.h"
#include "library/ffmpeg_run.h"
#include "library/folders.h"
#include "library/jobs.h"
#include "library/library.h"
#include "library/transcripts.h"
#include "llm/local_llm.h"
#include "mcp/connections.h"
#include "mcp/local_http.h"
#include "mcp/registry.h"
#include "mcp/ui_bridge.h"
#include "project/store.h"
#include "render/builtin_render.h"
#include "agent/local_agent.h"
#include "studio/studio.h"

namespace montra {

namespace {

// symlink_status does not follow links, so a link that points to a folder gives false here.
// work_dir relies on that to tell a real old service folder from the link migrate_work leaves in
// its place.
bool is_real_dir(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && fs::is_directory(st);
}

bool is_link(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
}

// Looks at the name itself, so a link whose target is gone still counts as existing.
bool exists_any(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Claude Code files its conversations under a key made from the folder's absolute path.
std::string claude_key(const fs::path& folder) {
  std::string s = fs::absolute(folder).string();
  // Each byte outside ASCII letters and digits becomes a dash, with no merging of neighbours:
  // /home/a/_montra/studio gives -home-a--montra-studio.
  for (auto& c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) c = '-';
  return s;
}

// project_owner reads these keys back from server.json: a mark without a numeric pid names no
// owner, while a missing port or boot is read as 0.
Json mark_json(const ServerState& s) {
  return Json{{"port", s.port}, {"pid", static_cast<long>(::getpid())}, {"boot", s.boot}};
}

void write_mark(const fs::path& work, const ServerState& s) {
  try {
    // The process id in the temporary name keeps two desks that claim the same folder at once from
    // writing into each other's unfinished file.
    auto tmp = work / (".server." + std::to_string(::getpid()) + ".tmp");
    atomic_write_via(work / "server.json", tmp, dump_compact(mark_json(s)));
  } catch (...) {
    // The mark is advisory: a server that cannot write it still opens the project.
  }
}

// "runtime_error" for std::runtime_error: the class name without its namespaces.
std::string error_type_name(const std::exception& e) {
  // typeid on the reference gives the thrown class, not the base it was caught as. __cxa_demangle
  // allocates the text with malloc, hence the free below; when it fails the raw name is used.
  int status = 0;
  const char* mangled = typeid(e).name();
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && d) ? d : mangled;
  std::free(d);
  auto pos = name.rfind("::");
  return pos == std::string::npos ? name : name.substr(pos + 2);
}

}  // namespace

fs::path resolve_project(std::string_view path) {
  std::string t = trim(path);
  fs::path p = t.empty() ? fs::current_path() : expand_user(t);
  p = fs::absolute(p).lexically_normal();
  // A trailing slash leaves an empty last component after normalising, so "/v/trip/" is turned
  // into "/v/trip"; the root folder itself stays as it is.
  if (p.has_filename() == false && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  std::error_code ec;
  if (fs::is_regular_file(p, ec)) p = p.parent_path();
  for (std::string_view name : {SERVICE_FOLDER, OLD_SERVICE_FOLDER}) {
    fs::path cut;
    bool found = false;
    fs::path acc;
    for (const auto& part : p) {
      // There is no break, so a later match replaces an earlier one:
      // /v/_montra/trip/_montra/studio gives /v/_montra/trip. The old folder name is looked for
      // only when the new one occurs nowhere in the path.
      if (part == name) {
        cut = acc;
        found = true;
      }
      acc /= part;
    }
    if (found) return cut.empty() ? p.root_path() : cut;
  }
  return p;
}

std::pair<bool, std::string> project_title(const fs::path& root) {
  auto state = work_dir(root) / "state.json";
  std::error_code ec;
  if (!fs::is_regular_file(state, ec)) return {false, ""};
  auto j = try_read_json_file(state);
  // From here on the folder counts as a project even when its state cannot be read; only the title
  // is lost, and project_name falls back to the folder's name.
  if (!j || !j->is_object()) return {true, ""};
  auto it = j->find("settings");
  if (it == j->end() || !it->is_object()) return {true, ""};
  auto t = it->find("title");
  if (t == it->end() || t->is_null()) return {true, ""};
  if (t->is_string()) return {true, t->get<std::string>()};
  // A title that is not a string is shown as its JSON text, for example the number 2024 as "2024".
  return {true, dump_compact(*t)};
}

std::string project_name(const fs::path& root) {
  std::string title = project_title(root).second;
  if (title.empty()) title = (root.has_filename() ? root : root.parent_path()).filename().string();
  return title;
}

fs::path work_dir(const fs::path& root) {
  auto w = root / SERVICE_FOLDER;
  // Any entry under the new name wins, even a broken link. With neither folder present the new
  // path is returned without being created.
  if (!exists_any(w) && is_real_dir(root / OLD_SERVICE_FOLDER)) return root / OLD_SERVICE_FOLDER;
  return w;
}

fs::path migrate_work(const fs::path& root) {
  auto neu = root / SERVICE_FOLDER;
  auto old = root / OLD_SERVICE_FOLDER;
  // Nothing is moved when the new name is taken, when there is no old folder, or when the old name
  // is already a link, as it is after an earlier migration.
  if (exists_any(neu) || !exists_any(old) || is_link(old)) return work_dir(root);
  std::error_code ec;
  fs::rename(old, neu, ec);
  if (ec) {
    log("Could not rename", old.string(), "→", neu.string(), ":", ec.message());
    // The project can still open in the old folder when the rename fails, so the caller gets the
    // path that still holds the data.
    return old;
  }
  fs::create_directory_symlink(SERVICE_FOLDER, old, ec);  // keeps absolute paths written earlier working
  try {
    const char* cfg = std::getenv("CLAUDE_CONFIG_DIR");
    // The conversation key is built from the absolute path, so the rename changes it and the
    // history must be copied to the new key. The originals stay, and a file already at the target
    // is replaced only by a newer one. A failure is logged and does not undo the move.
    fs::path base = (cfg && *cfg) ? fs::path(cfg) / "projects" : home_dir() / ".claude" / "projects";
    auto from = base / claude_key(old / "studio");
    if (fs::is_directory(from)) {
      auto to = base / claude_key(neu / "studio");
      fs::create_directories(to);
      fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::update_existing);
    }
  } catch (const std::exception& e) {
    log("Claude Code conversations not copied:", e.what());
  }
  log("Service folder moved:", old.string(), "→", neu.string());
  return neu;
}

// A mark alone proves nothing, since a killed server leaves its file behind. The checks run from
// cheap to costly: the process must be alive, its port must answer a ping, and the answer must
// name the same root. Any doubt or exception means no owner, so a stale mark cannot lock the
// folder.
std::optional<OwnerMark> project_owner(const fs::path& work, const fs::path& root, int own_port) {
  try {
    auto mark = try_read_json_file(work / "server.json");
    if (!mark || !mark->is_object()) return std::nullopt;
    OwnerMark m;
    auto pid = mark->find("pid");
    if (pid == mark->end() || !pid->is_number()) return std::nullopt;
    m.pid = pid->get<long>();
    auto port = mark->find("port");
    m.port = (port != mark->end() && port->is_number()) ? port->get<int>() : 0;
    m.boot = number_or_null(get_or_null(*mark, "boot")).value_or(0);
    // Our own mark must not be taken for another desk's, as load_project calls this again after
    // writing it.
    if (m.pid == 0 || m.pid == static_cast<long>(::getpid()) || m.port == own_port) return std::nullopt;
    if (!process_alive(static_cast<pid_t>(m.pid))) return std::nullopt;
    // A live process may merely have inherited the number of a dead server, so the port is asked.
    // The wait is bounded at 1.5 seconds per request setting.
    auto answer = local_http_get(m.port, "/api/ping", std::chrono::milliseconds(1500));
    if (!answer.ok) return std::nullopt;
    auto ping = try_parse_json(answer.body);
    if (!ping || !ping->is_object()) return std::nullopt;
    auto err = ping->find("error");
    if (err != ping->end() && !err->is_null()) return std::nullopt;
    auto their_root = text_of(get_or_null(*ping, "root"));
    if (their_root.empty() || resolved(their_root) != resolved(root)) return std::nullopt;
    return m;
  } catch (...) {
    return std::nullopt;
  }
}

// The log note is written for every finished render; the version's record is touched only when the
// job was started for one. A failed job stores an empty renders list and the English error text.
void builtin_done(Studio& studio, const RenderJob& job) {
  const bool ok = job.ok;
  const Json error = job.error ? Json(job.error->en) : Json();
  fflog().note("ready", job.file,
               {{"file", ok ? Json(job.file) : Json()}, {"render_kind", job.kind}, {"ok", ok}, {"error", error}});
  if (!job.vid) return;
  studio.update_meta(*job.vid, {{"result", {{"ok", ok}, {"stopped", job.stopped}, {"error", error}}},
                                {"renders", ok ? Json::array({job.file}) : Json::array()}});
}

void load_project(ServerState& state) {
  try {
    const DeskArgs& args = state.args;
    fs::path root = state.root;
    fs::path work = args.work ? fs::absolute(expand_user(*args.work)).lexically_normal() : work_dir(root);
    auto other = project_owner(work, root, state.port);
    // Moving the folder while another desk uses it would pull the files from under it, so the
    // owner check comes first. A work folder given by argument is used as it is.
    if (!other && !args.work) work = migrate_work(root);
    if (!other) {
      fs::create_directories(work);
      write_mark(work, state);
      // Two desks may both find no owner and both write a mark; the last one stands. If B writes
      // 100 ms after A, A wakes, finds B's mark and gives way once B's ping confirms the root,
      // while B later reads its own mark and goes on.
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      other = project_owner(work, root, state.port);
    }
    if (other) {
      std::string url = "http://127.0.0.1:" + std::to_string(other->port) + "/";
      state.set_load_error({"project_open_elsewhere", {{"port", other->port}, {"url", url}},
                            "This project is already open in another Montra window: " + url +
                                " — work there or open another folder here (Ctrl+O)."});
      log("The project is already open on port " + std::to_string(other->port) + " — not opening it here");
      return;
    }
    state.work = work.string();

    auto lib = std::make_shared<Library>(root, work, args.exclude);
    state.lib.store(lib);
    // The folder is ours now: previews and renders still being made for a desk that was killed outright
    // would race ours for the same partial files.
    end_orphan_ffmpeg_runs(lib->work());
    lib->scan();

    auto jobs = std::make_shared<Jobs>(*lib, args.jobs, args.proxy_height, args.no_proxy);
    jobs->enqueue_all();
    StudioOptions studio_options;
    if (args.claude) studio_options.claude = fs::path(*args.claude);
    studio_options.allow_api_key = args.allow_api_key;
    studio_options.data = program_dir();
    // Called only for a message, long after the indexer exists; `state` outlives the studio.
    studio_options.media_info = [lib, &state] { return media_index(*lib, state.index.get()); };
    auto studio = std::make_shared<Studio>(root, work, std::move(studio_options));
    studio->billing_path = config_dir() / "billing.json";
    studio->mcp_url = "http://127.0.0.1:" + std::to_string(state.port) + "/mcp";
    state.jobs.store(jobs);
    state.studio = studio;

    state.store = std::make_shared<Store>(work);
    state.ui = std::make_shared<UiBridge>();

    BuiltinRender::Options render_options;
    render_options.log = [](const std::string& line) { log(line); };
    render_options.subs_loader = [lib](const std::string& clip, const std::string& lang) {
      return subs_for(*lib, clip, lang);
    };
    render_options.fonts_dir = fonts_dir();
    render_options.on_done = [studio](const RenderJob& job) { builtin_done(*studio, job); };
    state.builtin = std::make_shared<BuiltinRender>(*lib, studio->renders, std::move(render_options));

    IndexerOptions index_options;
    index_options.config_dir = config_dir();
    index_options.load_transcript = [lib](const Item& item) { return load_transcript(*lib, item); };
    index_options.log = [](const std::string& line) { log(line); };
    const EngineOptions engines{config_dir(), program_dir() / "montra_whisper.py", work,
                                [](const std::string& line) { log(line); }};
    state.speech = std::make_shared<WhisperSpeech>(engines);
    state.vision = std::make_shared<LocalVision>(engines);
    index_options.speech = state.speech;
    index_options.vision = state.vision;
    state.index = std::make_shared<Indexer>(*lib, std::move(index_options));
    // The indexer needs both engines in its options and the engines need the indexer, so the
    // second half of the link is made once it exists.
    state.speech->attach(state.index.get());
    state.vision->attach(state.index.get());

    // When the local model becomes ready, the shot descriptions use it.
    LocalLLMOptions llm_options = llm_options_from_env();
    llm_options.log = [](const std::string& line) { log(line); };
    llm_options.on_ready = [vision = state.vision](const std::string& url, const std::string& model,
                                                   const std::string& key) {
      // The settings are written before forget() is called, so that the new address is already on
      // disk by then.
      set_ml_settings(config_dir(), Json{{"vision", {{"url", url}, {"model", model}, {"key", key}}}});
      vision->forget();
    };
    state.llm = std::make_shared<LocalLLM>(std::move(llm_options));
    // The local model's address carries its key and the frames only while our server holds the port:
    // another program may have taken it since the address was written into the settings.
    state.vision->withhold([llm = state.llm](const std::string& url) -> std::optional<std::string> {
      const std::string port = ":" + std::to_string(llm->port());
      for (const char* host : {"http://127.0.0.1", "http://localhost"}) {
        const std::string base = host + port;
        const bool same = url.starts_with(base) && (url.size() == base.size() || url[base.size()] == '/');
        if (same && !llm->local_info())
          return tl("локальная модель не запущена; на её порт ничего не отправляется",
                    "the local model is not running; nothing is sent to its port");
      }
      return std::nullopt;
    });
    studio->local_info = [llm = state.llm]() -> std::optional<LocalModelInfo> {
      const std::optional<Json> info = llm->local_info();
      if (!info) return std::nullopt;
      return LocalModelInfo{text_of((*info)["url"]), text_of((*info)["model"]), text_of((*info)["key"])};
    };

    // The chat's local engine: the storyboard tools in process, on the model the runtime reports.
    studio->local_agent = std::make_shared<LocalAgent>(tool_context(state), state.store, [studio] {
      return studio->local_info ? studio->local_info() : std::nullopt;
    });

    // Entries of outside assistants that still start an older copy of the program are repaired in the
    // background: the probes and Claude Code's own command must not hold up the opening. Started only
    // once the studio is whole: its status reads the local model's hooks set just above.
    std::thread([studio] {
      try {
        const Json st = studio->status();
        const Json& path = get_or_null(st, "path");
        std::optional<fs::path> claude;
        if (path.is_string()) claude = fs::path(path.get<std::string>());
        // The environment is built only when a path to the tool was found; otherwise both
        // arguments are empty.
        refresh_connections(claude, claude ? std::optional(studio->env(claude)) : std::nullopt,
                            [](const std::string& line) { log(line); });
      } catch (...) {
        // Connections are a convenience; nothing here may disturb the project.
      }
    }).detach();

    // The mark is rewritten before the project counts as open, so that whoever sees it open (the page,
    // a second desk on the folder) sees the folder as it will stay.
    write_mark(work, state);
    // The release order makes everything stored in the state above visible to a thread that reads
    // ready as true with acquire order. Parts assigned after this line would lose that guarantee.
    state.ready.store(true, std::memory_order_release);
    add_recent(root);
    register_server(state.port, root, project_name(root), static_cast<long>(::getpid()), state.boot);
    const Jobs::Counts counts = jobs->counts();
    // Only the proxies still missing are reported: 12 needed with 5 already made logs 7.
    const int64_t to_make = counts.need_proxy - counts.proxies;
    // Whether the Claude chat can work, and who pays for it, in the start log. The probes run the tool
    // (a few seconds at most), after the page can already use the project.
    const Json claude = studio->status();
    if (truthy(get_or_null(claude, "found"))) {
      const std::string version = text_or(get_or_null(claude, "version"), "", Missing::Falsy);
      std::string line = "Claude Code: " + text_or(get_or_null(claude, "path"), "") + " (" +
                         (version.empty() ? std::string("version ?") : version) + ")";
      const bool chosen = truthy(get_or_null(get_or_null(get_or_null(claude, "engines"), "claude"), "key_chosen"));
      if (truthy(get_or_null(claude, "api_key_hidden")))
        line += chosen ? " · ANTHROPIC_API_KEY hidden by the user's choice — usage goes to the subscription"
                       : " · ANTHROPIC_API_KEY not passed until API billing is chosen in the assistant setup";
      else if (truthy(get_or_null(claude, "api_key_in_env")))
        line += " · ANTHROPIC_API_KEY is used — billed via the API";
      log(line);
    } else {
      log("Claude Code CLI not found — the Claude chat is unavailable (see README).");
    }
    log("Montra 1.5: " + std::to_string(lib->order().size()) +
        " files, proxies to make: " + std::to_string(to_make) + ". Service folder: " + work.string());
  } catch (const std::exception& e) {
    // The page and the log get the same text, such as "runtime_error: " followed by the
    // exception's message.
    std::string msg = error_type_name(e) + ": " + e.what();
    state.set_load_error({"project_failed", {{"reason", msg}}, msg});
    log("Could not open the project: " + msg);
  }
}

}  // namespace montra

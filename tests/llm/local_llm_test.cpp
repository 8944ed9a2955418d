// The model runtime against a local code host and model hub: the install of a server build from its
// release listing, the model download with resumption, the server's start, readiness, stop and the
// hand-over to the shot descriptions. The stand-in model server (tools/vision-standin) plays
// llama-server, packed into the served archive as the real build would be.

#include "llm/local_llm.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "analysis/search_expand.h"
#include "analysis/vision.h"
#include "core/crypto.h"
#include "core/fs.h"
#include "core/process.h"
#include "core/text.h"
#include "fixtures/archive_writer.h"
#include "fixtures/file_server.h"
#include "fixtures/temp_dir.h"

namespace montra::test {
namespace {

namespace fs = std::filesystem;

// MONTRA_TEST_SOURCE_DIR has to be defined at compile time as a string literal, since it is joined
// to the rest of the path by literal concatenation.
const std::string STANDIN = MONTRA_TEST_SOURCE_DIR "/tools/vision-standin";
const std::string SERVER_SCRIPT = "#!/bin/sh\nexec python3 " + shell_quote(STANDIN) + " \"$@\"\n";

// Takes a listening socket only to learn a port number, and closes it again because the model
// server has to bind that port itself.
int free_port() {
  const auto [fd, port] = listen_loopback();
  ::close(fd);
  return port;
}

// The condition is tested before the clock, so one that already holds returns at once. It is then
// asked about every 50 ms until the limit, and a false result means it never held at any of those
// checks.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(90)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A read that yields no value becomes an empty string, so a missing file shows up as an ordinary
// failed comparison.
std::string slurp(const fs::path& p) { return read_file(p).value_or(""); }

// A fixed machine keeps the outcome independent of the computer the tests run on. Linux on x86_64
// with no graphics card set leads to the ubuntu-x64 archive and the CPU backend. disk_free is in
// GB: the refusal test passes 1.0 and reads "1.0 GB free".
SystemInfo plain_machine(double disk_free = 100) {
  SystemInfo si;
  si.os = "linux";
  si.arch = "x86_64";
  si.cpu = "test";
  si.cores = 4;
  si.ram = 16;
  si.ram_free = 8;
  si.disk_free = disk_free;
  return si;
}

// The three arguments of one on_ready call, kept so a test can count the calls and compare their
// values.
struct Ready {
  std::string url, model, key;
};

// A manager on a temporary llm folder and a free port, whose model-ready callback points the vision
// settings of a temporary configuration folder at the server, as the desk's does.
struct Runtime {
  // Declaration order matters here. Members are destroyed in reverse, so the manager goes before
  // the list its callback appends to and before the folder it works in.
  TempDir dir;
  int port = free_port();
  // A task goes on after download() or start() has returned, so the callback can append while the
  // test is reading; hence the guard.
  Guarded<std::vector<Ready>> ready;
  std::unique_ptr<LocalLLM> llm;

  explicit Runtime(const std::function<void(LocalLLMOptions&)>& tweak = {}) {
    LocalLLMOptions o;
    o.dir = dir / "llm";
    o.port = port;
    o.standin = STANDIN;
    o.sim_step = std::chrono::milliseconds(5);
    o.probe = [](const fs::path&) { return plain_machine(); };
    // The callback captures this, so a Runtime must stay where it was built. The settings are
    // written before the entry is recorded, so a test that sees an entry in ready can count on the
    // settings being there too.
    o.on_ready = [this](const std::string& url, const std::string& model, const std::string& key) {
      set_ml_settings(config(), Json{{"vision", {{"url", url}, {"model", model}, {"key", key}}}});
      ready.with([&](auto& r) { r.push_back({url, model, key}); });
    };
    // The tweak runs last and can therefore replace any default above. If it changes o.port, the
    // port member keeps its old number, and the test has to use its own.
    if (tweak) tweak(o);
    llm = std::make_unique<LocalLLM>(o);
  }
  ~Runtime() {
    // The server is a process of its own, so it is told to stop while the manager and the
    // temporary folder still exist.
    llm->stop();
    llm.reset();
  }
  fs::path config() const { return dir / "config"; }
  fs::path llm_dir() const { return dir / "llm"; }
  // Each call takes a new snapshot, and two calls may see different moments of the task. Tests
  // that compare several fields keep one copy. The value is null until a task has been accepted.
  Json task() { return llm->status(std::nullopt, false)["task"]; }
  std::string phase() { return text_of(get_or_null(task(), "phase")); }
  // An error counts as settled too, so a failed task ends the wait early and the test can report
  // why. A finished task stays visible until the next one, so waiting a second time relies on
  // download() or start() having replaced it before returning.
  bool settled() {
    const Json t = task();
    return t.is_object() && (t["phase"] == "done" || t["phase"] == "error");
  }
  // A server build already in place, as a previous install leaves it.
  void install_standin(const std::string& script = SERVER_SCRIPT, const Json& extra = Json::object()) {
    // The folder name follows the pattern of a real install, build and then platform, as in
    // b4242-ubuntu-x64.
    const fs::path bin = llm_dir() / "bin" / "b1-ubuntu-x64" / "llama-server";
    write_text(bin, script);
    // The file is started directly through its #! line, so it needs the execute bits.
    fs::permissions(bin, fs::perms(0755));
    Json st = Json{{"server_bin", bin.string()}, {"server_build", "b1"}, {"server_backend", "CPU"}};
    // The extra keys are applied after the defaults, so they can replace server_bin and the others
    // as well as add new ones such as pid or server_args.
    for (const auto& [k, v] : extra.items()) st[k] = v;
    // Tests call this when the manager already exists, so it counts on the manager reading
    // llm.json when the state is needed and not just at construction.
    atomic_write_private(llm_dir() / "llm.json", dump_indent1(st));
  }
  // Four bytes stand for each file, which is enough for start() because the sizes are checked on
  // download. The id has to be one from the catalogue, since the entry is dereferenced directly.
  void place_model(std::string_view id) {
    const CatalogEntry& m = *catalog_entry(id);
    write_text(llm_dir() / "models" / std::string(id) / std::string(m.file), "gguf");
    write_text(llm_dir() / "models" / std::string(id) / std::string(m.mmproj), "gguf");
  }
  // Without a task, or with a task that has no log, the result is an empty list. Callers that use
  // back() need a task that has logged at least one step.
  std::vector<std::string> notes() {
    std::vector<std::string> out;
    const Json t = task();
    for (const Json& n : array_or_empty(get_or_null(t, "log"))) out.push_back(text_of(n["text"]));
    return out;
  }
  // The codes of the task's steps, in order.
  std::vector<std::string> step_codes() {
    std::vector<std::string> out;
    const Json t = task();
    for (const Json& n : array_or_empty(get_or_null(t, "log"))) out.push_back(text_of(n["text_code"]));
    return out;
  }
};

// Bound during static initialisation, so the catalogue has to be usable before main() runs.
const CatalogEntry& TWO_B = *catalog_entry("qwen3-vl-2b");
// The paths are written out in full and not built from TWO_B, so the recorded requests also check
// how the manager puts repository, branch and file name together.
const std::string MODEL_PATH = "/Qwen/Qwen3-VL-2B-Instruct-GGUF/resolve/main/Qwen3VL-2B-Instruct-Q4_K_M.gguf";
const std::string MMPROJ_PATH =
    "/Qwen/Qwen3-VL-2B-Instruct-GGUF/resolve/main/mmproj-Qwen3VL-2B-Instruct-Q8_0.gguf";
// The query is part of the path the file server answers to, so asking for another page size would
// miss this answer.
const std::string LISTING_PATH = "/repos/ggml-org/llama.cpp/releases?per_page=6";
const std::string TREE_PATH = "/api/models/Qwen/Qwen3-VL-2B-Instruct-GGUF/tree/main";

// The model hub's listing of the two files, as it publishes them: size and SHA-256 of each.
std::string tree_listing(const std::string& model, const std::string& mmproj) {
  // The first entry is an ordinary small file with no lfs part, which the reader of the listing
  // has to pass over without failing.
  Json tree = Json::array({Json{{"type", "file"}, {"oid", "1a"}, {"size", 1519}, {"path", ".gitattributes"}}});
  // The outer size of 135 is that of the pointer; the real length and SHA-256 are under lfs. For
  // "model-bytes" the expected size is therefore 11 and not 135.
  for (const auto& [name, bytes] : {std::pair{TWO_B.file, model}, std::pair{TWO_B.mmproj, mmproj}})
    tree.push_back(Json{{"type", "file"},
                        {"oid", "2b"},
                        {"size", 135},
                        {"path", name},
                        {"lfs", {{"oid", sha256_hex(bytes)}, {"size", bytes.size()}, {"pointerSize", 135}}}});
  return dump_compact(tree);
}

// A code host and model hub on this computer: the release listing, the server archive with its digest
// (`digest` overrides the published one), the two model files and the hub's listing of them.
struct Hosts {
  TempDir files;
  // Kept after the server has its copy, because the expected download total includes the archive's
  // exact length.
  std::string archive_bytes;
  std::unique_ptr<FileServer> server;

  explicit Hosts(std::optional<std::string> digest = {}, FileServer::Answer model = {200, "model-bytes"}) {
    // The programs lie two folders down beside a shared library, so the install has to find
    // llama-server inside the tree and tell programs from libraries when it sets their modes.
    write_archive(
        files / "a.tar.gz",
        {dir_entry("build/"), file_entry("build/bin/llama-server", SERVER_SCRIPT),
         file_entry("build/bin/llama-cli", "#!/bin/sh\n"), file_entry("build/bin/libllama.so", "elf")});
    archive_bytes = slurp(files / "a.tar.gz");
    server = std::make_unique<FileServer>(std::map<std::string, FileServer::Answer>{
        {MODEL_PATH, model},
        {MMPROJ_PATH, {200, "mmproj-bytes"}},
        {"/dl/llama-b4242-bin-ubuntu-x64.tar.gz", {200, archive_bytes}}});
    // The listing has to contain the server's own address, so it can be built only once the server
    // is up, and is added with set(). The address ends in a slash, which is why the paths joined
    // to it start with "dl/".
    const std::string base = server->url();
    // The macOS asset comes first and its address has no answer on the server, so picking the
    // first asset instead of the matching one would make the install fail.
    Json listing = Json::array({Json{
        {"tag_name", "b4242"},
        {"assets",
         Json::array({Json{{"name", "llama-b4242-bin-macos-arm64.zip"},
                           {"size", 5},
                           {"browser_download_url", base + "dl/nothing.zip"}},
                      Json{{"name", "llama-b4242-bin-ubuntu-x64.tar.gz"},
                           {"size", archive_bytes.size()},
                           {"digest", digest.value_or("sha256:" + sha256_hex(archive_bytes))},
                           {"browser_download_url", base + "dl/llama-b4242-bin-ubuntu-x64.tar.gz"}}})}}});
    // The parameter has three meanings: absent publishes the true digest, a non-empty string is
    // published as it stands, and an empty one removes the field altogether.
    if (digest && digest->empty()) listing[0]["assets"][1].erase("digest");
    server->set(LISTING_PATH, {200, dump_compact(listing)});
    // The listing is computed from the same bytes that are served, so by default both files pass.
    // Tests that need a mismatch replace this answer.
    server->set(TREE_PATH, {200, tree_listing(model.body, "mmproj-bytes")});
  }
  // Drops the final slash, because the paths the manager appends begin with one.
  std::string base() const {
    std::string u = server->url();
    u.pop_back();
    return u;
  }
};

TEST(LocalLLM, TheServerIsInstalledFromItsListingAndTheModelRunsForTheShotDescriptions) {
  Hosts hosts;
  Runtime rt([&](LocalLLMOptions& o) {
    o.code_host = hosts.base();
    // One host is given without a final slash and the other with one. The exact paths compared
    // below show that both spellings lead to the same requests.
    o.model_hub = hosts.base() + "/";
  });
  ASSERT_EQ(rt.llm->download("qwen3-vl-2b"), Json({{"ok", true}}));
  // The first download is still running in the background. The refusal must not disturb it, and
  // the request list below would show it if anything had been fetched twice.
  EXPECT_EQ(rt.llm->download("qwen3-vl-2b"), Json({{"error", "a download is already running"},
                                                   {"code", "llm_download_running"},
                                                   {"args", Json::object()}}));
  ASSERT_TRUE(wait_until([&] { return rt.settled(); })) << rt.task().dump();
  ASSERT_EQ(rt.phase(), "done") << rt.task().dump() << rt.llm->log_tail(40);

  // The listing first, with the code host's headers; then the archive; the projector before the model.
  const auto paths = hosts.server->requests();
  EXPECT_EQ(paths, (std::vector<std::string>{LISTING_PATH, "/dl/llama-b4242-bin-ubuntu-x64.tar.gz", TREE_PATH,
                                             MMPROJ_PATH, MODEL_PATH}));
  EXPECT_NE(hosts.server->heads()[0].find("Accept: application/vnd.github+json"), std::string::npos);
  for (const std::string& head : hosts.server->heads())
    EXPECT_NE(head.find("User-Agent: Montra"), std::string::npos);

  // The build is unpacked, its programs made executable, the archive gone.
  const fs::path build = rt.llm_dir() / "bin" / "b4242-ubuntu-x64" / "build" / "bin";
  EXPECT_EQ(rt.llm->server_bin(), build / "llama-server");
  EXPECT_EQ(fs::status(build / "llama-server").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(build / "llama-cli").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(build / "libllama.so").permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_FALSE(fs::exists(rt.llm_dir() / "bin" / "llama-b4242-bin-ubuntu-x64.tar.gz"));
  EXPECT_EQ(slurp(rt.llm_dir() / "models" / "qwen3-vl-2b" / std::string(TWO_B.file)), "model-bytes");

  // The state: readable by the user alone, with a 24-character URL-safe key.
  struct stat st {};
  ASSERT_EQ(::stat((rt.llm_dir() / "llm.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const Json state = rt.llm->state();
  EXPECT_EQ(state["server_build"], "b4242");
  EXPECT_EQ(state["server_backend"], "CPU");
  EXPECT_EQ(state["model"], "qwen3-vl-2b");
  const std::string key = text_of(state["api_key"]);
  EXPECT_EQ(key.size(), 24u);
  EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // The file is compared byte for byte with the state the manager reports, so neither may hold a
  // field the other lacks.
  EXPECT_EQ(slurp(rt.llm_dir() / "llm.json"), dump_indent1(state));

  // Ready: the shot descriptions now use this server, and it answers them.
  const auto ready = rt.ready.get();
  ASSERT_EQ(ready.size(), 1u);
  const std::string url = "http://127.0.0.1:" + std::to_string(rt.port) + "/v1";
  EXPECT_EQ(ready[0].url, url);
  EXPECT_EQ(ready[0].model, "qwen3-vl-2b");
  EXPECT_EQ(ready[0].key, key);
  const Json vision = ml_settings(rt.config())["vision"];
  EXPECT_EQ(vision, Json({{"url", url}, {"model", "qwen3-vl-2b"}, {"key", key}}));
  EXPECT_EQ(vision_check(ml_settings(rt.config()), false)["ok"], true);
  const auto run = rt.llm->running();
  ASSERT_TRUE(run);
  EXPECT_EQ((*run)["ready"], true);
  EXPECT_EQ((*run)["url"], url);
  EXPECT_EQ(rt.llm->status(40, false)["running"]["model"], "qwen3-vl-2b");

  // The exact command line reached the server; the key went in a file only the user can read, so no
  // account sees it in the server's command line.
  const fs::path key_file = rt.llm_dir() / "server.key";
  const std::string log = rt.llm->log_tail(40);
  EXPECT_NE(log.find("--host 127.0.0.1 --port " + std::to_string(rt.port) +
                     " --alias qwen3-vl-2b -c 16384 -np 1 --jinja -fa on -ctk q8_0 -ctv q8_0 --api-key-file " +
                     key_file.string()),
            std::string::npos)
      << log;
  // The option is for mixture-of-experts models; the 30B test below expects it on the same kind of
  // machine.
  EXPECT_EQ(log.find("--cpu-moe"), std::string::npos);
  EXPECT_EQ(log.find(key), std::string::npos);
  EXPECT_EQ(slurp(key_file), key + "\n");
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::vector<std::string> argv = split(slurp("/proc/" + std::to_string(state["pid"].get<int>()) + "/cmdline"), '\0');
  // Linux separates the arguments in cmdline with NUL bytes. The count guards the loop below: if
  // the process were gone the read would give no arguments, and the search for the key would pass
  // without having looked at anything.
  EXPECT_GT(argv.size(), 10u);
  for (const std::string& arg : argv) EXPECT_EQ(arg.find(key), std::string::npos) << arg;

  const std::vector<std::string> notes = rt.notes();
  for (const char* step :
       {"Looking for a llama.cpp server build…", "Unpacking the server", "llama.cpp b4242 server installed",
        "Qwen3-VL 2B downloaded", "Starting Qwen3-VL 2B", "Done: the model is running"})
    EXPECT_NE(std::find(notes.begin(), notes.end(), step), notes.end()) << step;
  // The total comes from the catalogue's sizes in MB and not from the hub's listing, plus the
  // archive's real length. The few bytes actually served for the two model files do not enter into
  // it.
  EXPECT_EQ(rt.task()["total"],
            (TWO_B.size_mb + TWO_B.mmproj_mb) * 1e6 + static_cast<double>(hosts.archive_bytes.size()));

  // Stop ends the server; nothing answers on its port afterwards.
  const int pid = state["pid"].get<int>();
  EXPECT_TRUE(rt.llm->stop());
  EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }));
  EXPECT_FALSE(rt.llm->running());
  EXPECT_TRUE(rt.llm->state()["pid"].is_null());
}

TEST(LocalLLM, AnArchiveThatFailsItsDigestIsDeletedAndNeverUnpacked) {
  // The first digest is well formed but is not the archive's; the second case publishes none at
  // all. Both have to end in the same refusal, so a missing digest is no way round the check.
  for (const std::string& digest : {std::string("sha256:") + std::string(64, '0'), std::string()}) {
    SCOPED_TRACE(digest.empty() ? "no digest" : "wrong digest");
    Hosts hosts(digest);
    Runtime rt([&](LocalLLMOptions& o) {
      o.code_host = hosts.base();
      o.model_hub = hosts.base();
    });
    ASSERT_EQ(rt.llm->download("qwen3-vl-2b")["ok"], true);
    ASSERT_TRUE(wait_until([&] { return rt.settled(); }));
    const Json t = rt.task();
    EXPECT_EQ(t["phase"], "error");
    EXPECT_EQ(t["at"], "server");
    EXPECT_EQ(t["error_code"], "llm_archive_unverified") << t.dump();
    EXPECT_EQ(t["error_args"], Json({{"file", "llama-b4242-bin-ubuntu-x64.tar.gz"}})) << t.dump();
    EXPECT_NE(text_of(t["error"]).find("failed verification"), std::string::npos) << t.dump();
    EXPECT_EQ(t["active"], false);
    EXPECT_FALSE(fs::exists(rt.llm_dir() / "bin" / "llama-b4242-bin-ubuntu-x64.tar.gz"));
    EXPECT_FALSE(fs::exists(rt.llm_dir() / "bin" / "b4242-ubuntu-x64"));
    EXPECT_FALSE(rt.llm->server_bin());
    // The two requests are the release listing and the archive itself; the task ends there.
    EXPECT_EQ(hosts.server->requests().size(), 2u);  // no model was fetched
  }
}

TEST(LocalLLM, AModelFileTakesItsNameOnlyWhenItIsTheOnePublished) {
  const std::string mmproj_error = "the file " + std::string(TWO_B.mmproj) + " failed its check: ";
  struct Case {
    std::string what;
    std::optional<std::string> tree;  // the hub's listing; nothing: it has none (404)
    std::string part;                 // a part an earlier attempt left
    std::string error;
    std::string code;
    std::string why;  // the `why` argument of the code
  };
  // "mmproj-bytes" and "mmproj-other" are both 12 bytes long, so the first two cases pass the size
  // check and fail on the SHA-256 alone. "mmproj-bytes-and-more" is 21 bytes, which the announced
  // 12 contradict. With no listing, only the catalogue's rough 445 MB is left to compare with.
  const Case cases[] = {
      {"a file of another digest", tree_listing("model-bytes", "mmproj-other"), "",
       mmproj_error + "the SHA-256 is not the published one", "llm_file_failed",
       "the SHA-256 is not the published one"},
      {"a leftover part the hub calls whole", tree_listing("model-bytes", "mmproj-bytes"), "mmproj-other",
       mmproj_error + "the SHA-256 is not the published one", "llm_file_failed",
       "the SHA-256 is not the published one"},
      {"a file of another size", tree_listing("model-bytes", "mmproj-bytes-and-more"), "",
       std::string(TWO_B.mmproj) + ": the server announced 12 bytes, expected 21", "llm_file_error",
       "the server announced 12 bytes, expected 21"},
      {"no listing: the catalogue's size", std::nullopt, "",
       mmproj_error + "got 12 bytes, expected about 445000000", "llm_file_failed",
       "got 12 bytes, expected about 445000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Hosts hosts;
    hosts.server->set(MMPROJ_PATH, {200, "mmproj-bytes", true});
    if (c.tree)
      hosts.server->set(TREE_PATH, {200, *c.tree});
    else
      hosts.server->set(TREE_PATH, {404, "not found"});
    Runtime rt([&](LocalLLMOptions& o) { o.model_hub = hosts.base(); });
    // With a build in place the task goes straight to the model files, so code_host can stay at
    // its default and the failures are reported at "model".
    rt.install_standin();
    const fs::path folder = rt.llm_dir() / "models" / "qwen3-vl-2b";
    if (!c.part.empty()) write_text(folder / (std::string(TWO_B.mmproj) + ".part"), c.part);
    ASSERT_EQ(rt.llm->download("qwen3-vl-2b")["ok"], true);
    ASSERT_TRUE(wait_until([&] { return rt.settled(); }));
    const Json t = rt.task();
    EXPECT_EQ(t["phase"], "error");
    EXPECT_EQ(t["at"], "model");
    EXPECT_EQ(t["error"], c.error) << t.dump();
    EXPECT_EQ(t["error_code"], c.code) << t.dump();
    EXPECT_EQ(t["error_args"], Json({{"file", TWO_B.mmproj}, {"why", c.why}})) << t.dump();
    // The failure's step carries the error's own code, for the page to word in its language.
    const Json step = t["log"].back();
    EXPECT_EQ(step["text_code"], "llm_failed");
    EXPECT_EQ(step["text_args"]["error_code"], c.code);
    EXPECT_EQ(step["text_args"]["error_args"], t["error_args"]);
    // The log line of the failure reads in English on the English page.
    const std::string en = rt.notes().back();
    EXPECT_EQ(en.rfind("Error: ", 0), 0u) << en;
    // In UTF-8 the bytes D0 and D1 begin the letters of the basic Cyrillic range and cannot occur
    // inside another character, so signs such as "…" do not trip this check.
    EXPECT_EQ(en.find_first_of("\xD0\xD1"), std::string::npos) << en;  // no Cyrillic letter
    EXPECT_FALSE(fs::exists(folder / std::string(TWO_B.mmproj)));
    // The projector is fetched before the model, so its failure ends the task before the large
    // file is begun.
    EXPECT_FALSE(fs::exists(folder / std::string(TWO_B.file)));
    EXPECT_FALSE(rt.llm->downloaded(TWO_B));
    EXPECT_TRUE(rt.ready.get().empty());
    // A file that arrived whole and was refused leaves no part to be taken up again.
    if (c.error.rfind(mmproj_error, 0) == 0) {
      // Reached by the three cases whose message begins with mmproj_error. The case of the wrong
      // announced size is worded differently, and nothing is claimed here about its part.
      EXPECT_FALSE(fs::exists(folder / (std::string(TWO_B.mmproj) + ".part")));
    }
  }
}

TEST(LocalLLM, ACancelledModelDownloadResumesWhereItStopped) {
  // The model is 3 MiB and the hub pauses after 1,572,864 bytes of it, so the cancel meets an
  // unfinished transfer however fast the machine is.
  const std::string model(3 << 20, 'm');
  Hosts hosts({}, {200, model, true, false, 1536 * 1024});
  Runtime rt([&](LocalLLMOptions& o) { o.model_hub = hosts.base(); });
  rt.install_standin();
  ASSERT_EQ(rt.llm->download("qwen3-vl-2b")["ok"], true);
  // Held by the hub after 1.5 MiB: the first MiB is on disk.
  ASSERT_TRUE(wait_until([&] {
    const Json t = rt.task();
    // The file name is checked first because the projector is downloaded before the model and has
    // a byte count of its own.
    return t["file"] == TWO_B.file && number_or(t["fdone"], 0) >= (1 << 20);
  }));
  const Json during = rt.task();
  // The per-file total is the size in the hub's listing, here 3,145,728 bytes, and not the
  // catalogue's figure.
  EXPECT_EQ(during["ftotal"], static_cast<double>(model.size()));
  EXPECT_EQ(during["phase"], "model");
  EXPECT_TRUE(rt.llm->cancel());
  // Released only after the cancel. The other way round, the rest of the file could arrive before
  // the cancel took effect.
  hosts.server->release();
  ASSERT_TRUE(wait_until([&] { return rt.task()["active"] == false; }));
  const Json t = rt.task();
  EXPECT_EQ(t["phase"], "error");
  EXPECT_EQ(t["stage"], "cancelled");
  EXPECT_EQ(t["stage_code"], "llm_cancelled");
  EXPECT_EQ(t["error_code"], "llm_cancelled");
  EXPECT_EQ(rt.notes().back(), "Cancelled");
  EXPECT_EQ(rt.step_codes().back(), "llm_cancelled_step");
  const fs::path part = rt.llm_dir() / "models" / "qwen3-vl-2b" / (std::string(TWO_B.file) + ".part");
  ASSERT_TRUE(fs::exists(part));
  // Measured once the task is inactive, when the part no longer grows. The resumed request has to
  // start at exactly this offset: 1,048,576 bytes on disk mean "bytes=1048576-".
  const auto held = fs::file_size(part);
  EXPECT_GE(held, 1u << 20);
  EXPECT_LT(held, model.size());
  EXPECT_FALSE(rt.llm->cancel());  // nothing active any more

  ASSERT_EQ(rt.llm->download("qwen3-vl-2b")["ok"], true);
  ASSERT_TRUE(wait_until([&] { return rt.settled(); }));
  EXPECT_EQ(rt.phase(), "done") << rt.task().dump();
  EXPECT_EQ(hosts.server->ranges().back(), "bytes=" + std::to_string(held) + "-");
  EXPECT_EQ(hosts.server->requests().back(), MODEL_PATH);
  EXPECT_EQ(slurp(rt.llm_dir() / "models" / "qwen3-vl-2b" / std::string(TWO_B.file)), model);
  EXPECT_FALSE(fs::exists(part));
}

TEST(LocalLLM, StartingStoppingAndSwitchingModels) {
  Runtime rt;
  // One argument is a number and not a string, and still has to reach the command line as "1". The
  // second of loading leaves time for the "Loading the model into memory…" step to be logged.
  rt.install_standin(SERVER_SCRIPT, Json{{"server_args", Json::array({"--load-seconds", 1})}});
  // The server build is in place but the model is not, so this refusal is about the model alone.
  EXPECT_EQ(rt.llm->start("qwen3-vl-2b")["code"], "llm_not_downloaded");
  rt.place_model("qwen3-vl-2b");
  rt.place_model("qwen3-vl-4b");

  ASSERT_EQ(rt.llm->start("qwen3-vl-2b"), Json({{"ok", true}}));
  EXPECT_EQ(rt.task()["kind"], "start");
  ASSERT_TRUE(wait_until([&] { return rt.settled(); }));
  ASSERT_EQ(rt.phase(), "done") << rt.llm->log_tail(10);
  // The extra arguments from the state reached the server, which took a second to load.
  EXPECT_NE(rt.llm->log_tail(40).find("--load-seconds 1"), std::string::npos) << rt.llm->log_tail(40);
  const std::vector<std::string> notes = rt.notes();
  EXPECT_NE(std::find(notes.begin(), notes.end(), "Loading the model into memory…"), notes.end());
  const int first = rt.llm->state()["pid"].get<int>();

  // Asking for the model that is already running succeeds without a new process, as the unchanged
  // pid shows.
  EXPECT_EQ(rt.llm->start("qwen3-vl-2b"), Json({{"ok", true}, {"already", true}}));
  EXPECT_EQ(rt.llm->state()["pid"], first);

  ASSERT_EQ(rt.llm->start("qwen3-vl-4b")["ok"], true);
  // Checked without waiting: the old server has to be gone by the time start() returns, since both
  // models are served on the same port.
  EXPECT_FALSE(process_alive(first));
  ASSERT_TRUE(wait_until([&] { return rt.settled(); }));
  EXPECT_EQ(rt.phase(), "done");
  EXPECT_EQ(rt.llm->state()["model"], "qwen3-vl-4b");
  EXPECT_EQ(rt.ready.get().back().model, "qwen3-vl-4b");

  // A second manager (the desk restarted) finds the running server.
  {
    // This manager is given only the folder, the port and the machine, so what it knows of the
    // server comes from the saved state and from the live process.
    LocalLLMOptions o;
    o.dir = rt.llm_dir();
    o.port = rt.port;
    o.probe = [](const fs::path&) { return plain_machine(); };
    LocalLLM next(o);
    const auto run = next.running();
    ASSERT_TRUE(run);
    EXPECT_EQ((*run)["model"], "qwen3-vl-4b");
    EXPECT_EQ((*run)["ready"], true);
  }

  // Removing the model in use also stops its server and clears it from the state, while the other
  // model's folder stays.
  EXPECT_EQ(rt.llm->remove("qwen3-vl-4b"), Json({{"ok", true}}));
  EXPECT_FALSE(rt.llm->running());
  EXPECT_FALSE(fs::exists(rt.llm_dir() / "models" / "qwen3-vl-4b"));
  EXPECT_TRUE(rt.llm->state()["model"].is_null());
  EXPECT_TRUE(fs::exists(rt.llm_dir() / "models" / "qwen3-vl-2b"));
  // Joined to the models folder, this id would lead back to that folder itself, so it has to be
  // refused as unknown before any path is deleted.
  EXPECT_EQ(rt.llm->remove("../models")["code"], "llm_no_such_model");
  EXPECT_TRUE(fs::exists(rt.llm_dir() / "models"));
}

TEST(LocalLLM, AMixtureOfExpertsOffTheGraphicsGetsItsExpertsOnTheProcessor) {
  Runtime rt;
  rt.install_standin();
  rt.place_model("qwen3-vl-30b-a3b");
  ASSERT_EQ(rt.llm->start("qwen3-vl-30b-a3b")["ok"], true);
  ASSERT_TRUE(wait_until([&] { return rt.settled(); }));
  // The machine has no graphics card, so the manager adds the option on its own; nothing in the
  // test asks for it.
  EXPECT_NE(rt.llm->log_tail(40).find("--cpu-moe"), std::string::npos);
}

TEST(LocalLLM, AServerThatExitsWhileLoadingLeavesTheTailOfItsLog) {
  Runtime rt;
  // One line goes to each stream, so the log has to catch both in order. The last line becomes the
  // task's error, while the final step quotes the whole tail.
  rt.install_standin("#!/bin/sh\necho 'loading model'\necho 'error: not enough memory' >&2\nexit 1\n");
  rt.place_model("qwen3-vl-2b");
  ASSERT_EQ(rt.llm->start("qwen3-vl-2b")["ok"], true);
  ASSERT_TRUE(wait_until([&] { return rt.settled(); }));
  const Json t = rt.task();
  EXPECT_EQ(t["phase"], "error");
  EXPECT_EQ(t["error"], "error: not enough memory");
  EXPECT_EQ(t["error_code"], "llm_server_said");
  EXPECT_EQ(t["error_args"], Json({{"line", "error: not enough memory"}}));
  EXPECT_EQ(rt.notes().back(), "The server exited: loading model\nerror: not enough memory");
  EXPECT_EQ(rt.step_codes().back(), "llm_server_exited_log");
  EXPECT_FALSE(rt.llm->running());
}

TEST(LocalLLM, ARecordedPidIsTheServerOnlyWhileItIsOne) {
  Runtime rt;
  // A process that has ended, and a live one that is no model server (its pid was reused).
  ProcessOptions gone_opts;
  gone_opts.argv = {"true"};
  Process gone = Process::start(gone_opts);
  const pid_t dead = gone.pid();
  // Waiting also reaps the child, so its pid no longer names a process, not even a zombie.
  gone.wait();
  ProcessOptions other_opts;
  other_opts.argv = {"sleep", "60"};
  Process other = Process::start(other_opts);
  for (const pid_t pid : {dead, other.pid()}) {
    atomic_write_private(rt.llm_dir() / "llm.json",
                         dump_indent1(Json{{"pid", pid}, {"model", "qwen3-vl-2b"}}));
    EXPECT_FALSE(rt.llm->running()) << pid;
    // With no server of its own to end, stop() still reports success.
    EXPECT_TRUE(rt.llm->stop());
  }
  EXPECT_TRUE(process_alive(other.pid()));  // never signalled
}

// A program of another account on the model port: it accepts every connection, records what arrives
// and answers everything with 200 and a body that would pass for a healthy server and a chat answer.
class Impostor {
 public:
  Impostor() {
    // The socket is already listening before the thread starts, so the port is taken as soon as
    // the constructor returns.
    std::tie(fd_, port_) = listen_loopback();
    thread_ = std::thread([this] { serve(); });
  }
  ~Impostor() {
    stop_ = true;
    // Joined before the socket is closed, so the loop never polls a closed descriptor.
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::vector<std::string> received() { return received_.get(); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout lets the loop look at stop_ again about every 20 ms when nobody
      // connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      // A client that connects and then stays silent is given up after two seconds, so it cannot
      // hold the thread and the destructor's join.
      timeval limit{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string request;
      char buf[4096];
      // Unknown until the blank line after the headers has arrived, then the full length of the
      // request. With that line at offset 50 and a body of 20 bytes it is 50 + 4 + 20 = 74.
      size_t need = std::string::npos;
      while (need == std::string::npos || request.size() < need) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
        const size_t head = request.find("\r\n\r\n");
        if (need == std::string::npos && head != std::string::npos) {
          // Lowering ASCII letters keeps every position, so an offset found in the copy is valid
          // in the original. The name with its colon has 15 characters, and stoul skips the space
          // after it. A match beyond the headers belongs to the body and is ignored.
          const size_t at = to_lower_ascii(request).find("content-length:");
          need = head + 4 + (at != std::string::npos && at < head ? std::stoul(request.substr(at + 15)) : 0);
        }
      }
      // Recorded even if the request was cut short, so the checks also see partial ones.
      received_.with([&](auto& r) { r.push_back(request); });
      // One body passes as a health status, a model list and a chat answer, so a manager that
      // judged the port by its answers alone would be taken in.
      const std::string body =
          R"({"status":"ok","object":"list","data":[{"id":"qwen3-vl-2b"}],"choices":[{"index":0,)"
          R"("message":{"role":"assistant","content":"{\"groups\":[[\"lake\"]]}"},"finish_reason":"stop"}]})";
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  Guarded<std::vector<std::string>> received_;
  std::thread thread_;
};

TEST(LocalLLM, AnotherProgramOnTheModelPortGetsNeitherTheKeyNorTheUsersWords) {
  const std::string key = "the-server-key-0123456789";
  const std::string words = "where is the lake at dawn";
  for (const bool with_pid : {false, true}) {
    SCOPED_TRACE(with_pid ? "a live server process that does not hold the port" : "no recorded pid");
    Impostor impostor;
    // This replaces the free port chosen by Runtime, so the test uses impostor.port() throughout
    // and not rt.port.
    Runtime rt([&](LocalLLMOptions& o) { o.port = impostor.port(); });
    // A process that looks like our server for this port, as a recorded pid of a server that lost its
    // port would; it never listens.
    ProcessOptions look_alike;
    // Everything after the -c program is only passed to it as arguments, so the process shows the
    // right --port in its command line without opening a socket. The manager therefore has to
    // check who holds the port, not just how the process looks.
    look_alike.argv = {"python3", "-c", "import time; time.sleep(60)", "--port", std::to_string(impostor.port())};
    Process server = Process::start(look_alike);
    Json extra{{"api_key", key}, {"model", "qwen3-vl-2b"}};
    if (with_pid) extra["pid"] = server.pid();
    rt.install_standin(SERVER_SCRIPT, extra);
    rt.place_model("qwen3-vl-2b");

    EXPECT_FALSE(rt.llm->running());
    EXPECT_FALSE(rt.llm->health());
    EXPECT_FALSE(rt.llm->local_info());
    const Json status = rt.llm->status(std::nullopt, false);
    EXPECT_TRUE(status["running"].is_null());
    const std::string port = std::to_string(impostor.port());
    EXPECT_EQ(status["port_taken"], "port " + port + " is taken by another program");
    EXPECT_EQ(status["port_taken_code"], "llm_port_taken");
    EXPECT_EQ(status["port_taken_args"], Json({{"port", impostor.port()}}));
    EXPECT_EQ(rt.llm->start("qwen3-vl-2b"), Json({{"error", "port " + port + " is taken by another program"},
                                                  {"code", "llm_port_taken"},
                                                  {"args", {{"port", impostor.port()}}}}));
    // The user's words go to the local model only through what the runtime reports as running.
    const Json expanded = expand(words, "local", {"lake"}, [&] { return rt.llm->local_info(); }, nullptr);
    // With no local_info() the expansion may still come from elsewhere; what matters is that it is
    // not credited to the local model.
    EXPECT_NE(expanded.value("by", Json()), "local") << expanded.dump();

    EXPECT_TRUE(rt.ready.get().empty());
    EXPECT_TRUE(process_alive(server.pid()));  // never signalled
    // Read after all the calls above, so a key or a phrase sent by any of them would be found
    // here.
    for (const std::string& request : impostor.received()) {
      EXPECT_EQ(request.find(key), std::string::npos) << request;
      EXPECT_EQ(request.find("lake at dawn"), std::string::npos) << request;
    }
    server.kill();
  }
}

TEST(LocalLLM, RefusalsComeAtOnce) {
  Runtime small([](LocalLLMOptions& o) { o.probe = [](const fs::path&) { return plain_machine(1.0); }; });
  // Each refusal is a code with its arguments, and the English words for outside clients.
  EXPECT_EQ(small.llm->download("gpt-5"),
            Json({{"error", "no such model"}, {"code", "llm_no_such_model"}, {"args", Json::object()}}));
  // 1.552 GB of model, 0.2 GB of server and 0.5 GB to spare.
  EXPECT_EQ(small.llm->download("qwen3-vl-2b"),
            Json({{"error",
                   "Not enough disk space: ≈2.3 GB needed, 1.0 GB free (" + small.llm_dir().string() + ")"},
                  {"code", "llm_disk_short"},
                  {"args", {{"need", "2.3"}, {"free", "1.0"}, {"dir", small.llm_dir().string()}}}}));
  // A refusal creates no task, so the page has no failed download to show.
  EXPECT_TRUE(small.llm->status(std::nullopt, false)["task"].is_null());
  small.place_model("qwen3-vl-2b");
  // The model is placed first so that start() gets past the check for it and stops at the missing
  // server.
  EXPECT_EQ(small.llm->start("qwen3-vl-2b"), Json({{"error", "the llama.cpp server is not installed"},
                                                   {"code", "llm_server_missing"},
                                                   {"args", Json::object()}}));
  EXPECT_FALSE(small.llm->cancel());
}

TEST(LocalLLM, ThePortAndTheHostsComeFromTheEnvironment) {
  {
    ScopedEnv port("MONTRA_LLM_PORT", "9000");
    ScopedEnv hub("MONTRA_LLM_MODEL_HUB", "http://127.0.0.1:1/hub/");
    const LocalLLMOptions o = llm_options_from_env();
    EXPECT_EQ(o.port, 9000);
    // The final slash of the variable is dropped, so paths can be appended directly.
    EXPECT_EQ(o.model_hub, "http://127.0.0.1:1/hub");
    TempDir dir;
    LocalLLMOptions here = o;
    here.dir = dir / "llm";
    EXPECT_EQ(LocalLLM(here).url(), "http://127.0.0.1:9000/v1");
  }
  ScopedEnv junk("MONTRA_LLM_PORT", "junk");
  // A value that is not a number falls back to the default port instead of causing an error.
  EXPECT_EQ(llm_options_from_env().port, 8792);
  EXPECT_EQ(llm_options_from_env().code_host, "https://api.github.com");
}

TEST(LocalLLM, TheStatusShowsTheMachineTheModelsAndTheServer) {
  Runtime rt;
  // The first argument is a number of frames. It comes back as "frames", and each model's estimate
  // is given beside it; other tests pass nothing.
  const Json s = rt.llm->status(120, false);
  EXPECT_EQ(s["backend"], "CPU");
  EXPECT_EQ(s["system"]["ram"], 16);
  // The catalogue's length and its first entry are fixed here, so adding or reordering models
  // means changing these lines.
  ASSERT_EQ(s["models"].size(), 4u);
  EXPECT_EQ(s["models"][0]["id"], "qwen3-vl-2b");
  EXPECT_EQ(s["models"][0]["downloaded"], false);
  EXPECT_TRUE(s["models"][0]["est"].contains("project_min"));
  EXPECT_EQ(s["server"]["installed"], false);
  EXPECT_TRUE(s["running"].is_null());
  EXPECT_EQ(s["frames"], 120);
  EXPECT_EQ(s["port"], rt.port);
}

TEST(LocalLLM, TheSimulationFetchesNothingAndRunsTheStandIn) {
  Runtime rt([](LocalLLMOptions& o) {
    o.simulate = true;
    // Both hosts point to a port where no server is expected, so an attempt to fetch anything
    // would end the task in an error instead of "done".
    o.code_host = "http://127.0.0.1:1";
    o.model_hub = "http://127.0.0.1:1";
  });
  ASSERT_EQ(rt.llm->download("qwen3-vl-2b")["ok"], true);
  ASSERT_TRUE(wait_until([&] { return rt.settled(); }));
  ASSERT_EQ(rt.phase(), "done") << rt.task().dump() << rt.llm->log_tail(10);
  EXPECT_EQ(rt.llm->state()["server_build"], "b0000");
  EXPECT_EQ(fs::status(rt.llm_dir() / "bin" / "sim" / "llama-server").permissions() & fs::perms::all,
            fs::perms(0755));
  // The model file holds just this word, yet the progress below still has to run up to the full
  // total.
  EXPECT_EQ(slurp(rt.llm_dir() / "models" / "qwen3-vl-2b" / std::string(TWO_B.file)), "simulated");
  EXPECT_EQ(rt.task()["done"], rt.task()["total"]);
  EXPECT_EQ(vision_check(ml_settings(rt.config()), false)["ok"], true);
}

}  // namespace
}  // namespace montra::test

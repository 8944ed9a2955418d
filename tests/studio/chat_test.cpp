// What reaches the assistants' command lines and the chat's files from outside: conversation and
// session ids read from a chat list that came with the footage, and the model names and permission rules
// of the page's requests. No id or value may become a file name outside the chat folder or a flag.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"
#include "fixtures/temp_dir.h"
#include "studio/studio.h"

namespace montra {
namespace {

namespace fs = std::filesystem;
using test::write_text;

const std::string UUID = "0f8c3a52-7d1e-4b9a-9c55-2e6f1d0b7a31";

// The ids a hostile chat list may hold, and whether each may be used.
struct IdCase {
  std::string id;
  bool plain;
};
std::vector<IdCase> id_cases() {
  return {{"../../../x", false},
          {"-x", false},
          {"--dangerously-skip-permissions", false},
          {"", false},
          {std::string(200, 'a'), false},
          {"a/b", false},
          {"c20260101-120000", true},
          {UUID, true}};
}

// Every argument after `flag` (the next one) and every "--resume=" value: none may start with "-".
void expect_no_flag_values(const std::vector<std::string>& argv, const std::string& what) {
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& before = argv[i - 1];
    if (before == "--resume" || before == "resume" || before == "--model" || before == "-m") {
      EXPECT_FALSE(argv[i].starts_with("-")) << what << ": " << argv[i];
    }
    for (const std::string prefix : {"--resume=", "--model="}) {
      if (argv[i].starts_with(prefix)) {
        EXPECT_FALSE(argv[i].substr(prefix.size()).starts_with("-")) << what << ": " << argv[i];
      }
    }
    EXPECT_NE(argv[i], "--dangerously-skip-permissions") << what;
  }
}

bool has(const std::vector<std::string>& argv, const std::string& arg) {
  return std::find(argv.begin(), argv.end(), arg) != argv.end();
}

// The value of "--name=value" in argv.
std::optional<std::string> value_of(const std::vector<std::string>& argv, const std::string& name) {
  for (const auto& a : argv)
    if (a.starts_with(name + "=")) return a.substr(name.size() + 1);
  return std::nullopt;
}

class Chat : public ::testing::Test {
 protected:
  test::TempDir tmp;
  fs::path root = tmp / "trip";
  fs::path work = root / "_montra";
};

TEST_F(Chat, IdsFromTheChatListNeverBecomeFileNamesOrFlags) {
  Json list = Json::array();
  const auto cases = id_cases();
  for (size_t i = 0; i < cases.size(); ++i) {
    list.push_back({{"id", cases[i].id}, {"title", "t"}, {"session_id", nullptr}});
    // A good conversation id carrying each session id.
    list.push_back({{"id", "s" + std::to_string(i)}, {"title", "t"}, {"session_id", cases[i].id}});
  }
  list.push_back({{"id", "n1"}, {"session_id", 7}});
  write_text(work / "chat" / "index.json", list.dump());

  Studio st(root, work);
  std::vector<std::string> ids;
  for (const Json& c : st.convs()) ids.push_back(c["id"]);
  for (const auto& c : id_cases())
    EXPECT_EQ(std::count(ids.begin(), ids.end(), c.id), c.plain ? 1 : 0) << c.id;
  EXPECT_EQ(st.conv("n1").value_or(Json())["session_id"], nullptr);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto rec = st.conv("s" + std::to_string(i));
    ASSERT_TRUE(rec) << "a record with a bad session id stays, unbound: " << cases[i].id;
    EXPECT_EQ((*rec)["session_id"], cases[i].plain ? Json(cases[i].id) : Json(nullptr)) << cases[i].id;
  }

  // Entries for a bad id write nothing anywhere; a good one writes its log in the chat folder.
  for (const auto& c : id_cases()) {
    st.add(c.id, {{"k", "note"}, {"text", "x"}}, "x");
    EXPECT_EQ(fs::exists(work / "chat" / (c.id + ".jsonl")), c.plain) << c.id;
    EXPECT_EQ(st.chat_log(c.id, 0)["entries"].size(), c.plain ? 1u : 0u) << c.id;
  }
  EXPECT_FALSE(fs::exists(tmp / "x.jsonl"));
  EXPECT_FALSE(fs::exists(root / "x.jsonl"));
  EXPECT_FALSE(fs::exists(tmp.path().parent_path() / "x.jsonl"));
}

TEST_F(Chat, ASessionIdIsResumedOnlyWhenPlainAndNeverAsAFlag) {
  Studio st(root, work);
  for (const auto& c : id_cases()) {
    const Json conv = {{"id", "c1"}, {"session_id", c.id}};
    const auto claude = st.claude_command("/bin/claude", "[Montra] hi", conv, Json::object(), true);
    const auto codex = st.codex_command("/bin/codex", "[Montra] hi", conv, Json::object(), true);
    expect_no_flag_values(claude, "claude " + c.id);
    expect_no_flag_values(codex, "codex " + c.id);
    EXPECT_EQ(value_of(claude, "--resume"), c.plain ? std::optional(c.id) : std::nullopt) << c.id;
    EXPECT_FALSE(has(claude, "--resume")) << "the session is one argument with its flag";
    const auto resume = std::find(codex.begin(), codex.end(), "resume");
    EXPECT_EQ(resume != codex.end(), c.plain) << c.id;
    if (resume != codex.end()) {
      ASSERT_LT(resume + 2, codex.end());
      EXPECT_EQ(resume[1], c.id);
      EXPECT_EQ(resume[2], "[Montra] hi");
    }
    if (!c.id.empty()) {
      for (size_t i = 1; i < claude.size(); ++i) EXPECT_NE(claude[i], c.id) << "claude " << c.id;
      if (!c.plain) {
        for (size_t i = 1; i < codex.size(); ++i) EXPECT_NE(codex[i], c.id) << "codex " << c.id;
      }
    }
  }
}

TEST_F(Chat, ModelNamesAndPermissionRulesFromARequest) {
  Studio st(root, work);
  struct Case {
    Json request;
    std::string error;  // the English words; "" when the request may run
    std::string code;
    Json args;
  };
  const std::string safe_rule = st.safe_allowed(true).front();
  const Json none = Json::object();
  const auto model = [](const char* m) { return Json{{"model", m}}; };
  const auto rule = [](const char* r) { return Json{{"rule", r}}; };
  const std::vector<Case> cases = {
      {{{"model", "--dangerously-skip-permissions"}},
       "Not a valid model name: --dangerously-skip-permissions",
       "chat_bad_model",
       model("--dangerously-skip-permissions")},
      {{{"codex_model", "-c"}}, "Not a valid model name: -c", "chat_bad_model", model("-c")},
      {{{"model", "opus --x"}}, "Not a valid model name: opus --x", "chat_bad_model", model("opus --x")},
      {{{"model", 5}}, "Not a valid model name: 5", "chat_bad_model", model("5")},
      {{{"model", "claude-sonnet-4-5"}, {"codex_model", "gpt-5"}}, "", "", none},
      {{{"model", ""}}, "", "", none},
      {{{"allowed", {"Bash"}}},
       "This permission rule cannot be added: Bash",
       "chat_rule_refused",
       rule("Bash")},
      {{{"allowed", {"Bash(*)"}}},
       "This permission rule cannot be added: Bash(*)",
       "chat_rule_refused",
       rule("Bash(*)")},
      {{{"allowed", {"mcp__montra", "WebFetch"}}},
       "This permission rule cannot be added: WebFetch",
       "chat_rule_refused",
       rule("WebFetch")},
      {{{"allowed", {"WebSearch"}}},
       "This permission rule cannot be added: WebSearch",
       "chat_rule_refused",
       rule("WebSearch")},
      {{{"allowed", {"Bash(python3:*)"}}},
       "This permission rule cannot be added: Bash(python3:*)",
       "chat_rule_refused",
       rule("Bash(python3:*)")},
      {{{"allowed", {"Read"}}},
       "This permission rule cannot be added: Read",
       "chat_rule_refused",
       rule("Read")},
      {{{"allowed", {""}}}, "This permission rule cannot be added: ", "chat_rule_refused", rule("")},
      {{{"allowed", {7}}}, "This permission rule cannot be added: 7", "chat_rule_refused", rule("7")},
      {{{"allowed", "Bash"}}, "“allowed” must be a list of rules", "chat_allowed_not_list", none},
      {{{"allowed", {"mcp__montra", "TodoWrite", safe_rule}}}, "", "", none},
      {{{"allowed", Json::array()}}, "", "", none},
  };
  for (const Case& c : cases) {
    const std::optional<Said> why = st.request_error(c.request);
    ASSERT_EQ(why.has_value(), !c.error.empty()) << c.request.dump();
    if (!why) continue;
    EXPECT_EQ(why->en, c.error) << c.request.dump();
    EXPECT_EQ(why->code, c.code) << c.request.dump();
    EXPECT_EQ(why->args, c.args) << c.request.dump();
  }

  // A refused request runs nothing and leaves no trace: no conversation, no snapshot, no brief.
  const Json answer =
      st.send({{"text", "hello"}, {"model", "--dangerously-skip-permissions"}, {"brief", {{"md", "# b"}}}});
  EXPECT_EQ(answer, Json({{"error", "Not a valid model name: --dangerously-skip-permissions"},
                          {"code", "chat_bad_model"},
                          {"args", model("--dangerously-skip-permissions")}}));
  EXPECT_EQ(st.send({{"text", "hello"}, {"engine", "codex"}, {"allowed", {"Bash"}}}),
            Json({{"error", "This permission rule cannot be added: Bash"},
                  {"code", "chat_rule_refused"},
                  {"args", rule("Bash")}}));
  EXPECT_EQ(st.convs(), Json::array());
  EXPECT_EQ(st.versions(), Json::array());
  EXPECT_FALSE(fs::exists(work / "brief.md"));

  // Were the builders handed such values anyway, they leave them out.
  const Json bad = {{"model", "--dangerously-skip-permissions"},
                    {"codex_model", "--dangerously-bypass-approvals-and-sandbox"},
                    {"allowed", {"Bash", "Bash(*)", "WebFetch", "WebSearch", "mcp__montra"}}};
  const auto claude = st.claude_command("/bin/claude", "[Montra] hi", Json::object(), bad, false);
  const auto codex = st.codex_command("/bin/codex", "[Montra] hi", Json::object(), bad, false);
  expect_no_flag_values(claude, "claude");
  expect_no_flag_values(codex, "codex");
  EXPECT_FALSE(value_of(claude, "--model"));
  EXPECT_FALSE(value_of(codex, "--model"));
  EXPECT_FALSE(has(codex, "--dangerously-bypass-approvals-and-sandbox"));
  EXPECT_EQ(value_of(claude, "--allowedTools"), "TodoWrite,mcp__montra");

  const Json good = {{"model", "opus"}, {"codex_model", "gpt-5"}};
  EXPECT_EQ(value_of(st.claude_command("/bin/claude", "p", Json::object(), good, false), "--model"), "opus");
  EXPECT_EQ(value_of(st.codex_command("/bin/codex", "p", Json::object(), good, false), "--model"), "gpt-5");
}

TEST_F(Chat, TheSafeModeHasNoShellAndNoWebAndFullAccessIsAnExplicitChoice) {
  Studio st(root, work);
  for (const bool mcp : {false, true}) {
    const auto safe =
        st.claude_command("/bin/claude", "[Montra] hi", Json::object(), {{"perm", "safe"}}, mcp);
    EXPECT_EQ(value_of(safe, "--permission-mode"), "default");
    EXPECT_EQ(value_of(safe, "--allowedTools"), mcp ? "TodoWrite,mcp__montra" : "TodoWrite");
    EXPECT_EQ(value_of(safe, "--disallowedTools"), "Bash,WebFetch,WebSearch");
    // Only the user's own settings and ours count, and only our MCP server.
    const auto sources = std::find(safe.begin(), safe.end(), "--setting-sources");
    ASSERT_NE(sources, safe.end());
    EXPECT_EQ(sources[1], "user");
    EXPECT_TRUE(has(safe, "--strict-mcp-config"));
    const auto settings = std::find(safe.begin(), safe.end(), "--settings");
    ASSERT_NE(settings, safe.end());
    EXPECT_EQ(settings[1], st.settings_path.string());
    // The permissions the settings file grants hold nothing that runs commands or reaches the web.
    const Json doc = read_json_file(st.settings_path);
    for (const Json& rule : doc["permissions"]["allow"]) {
      const std::string r = rule;
      EXPECT_FALSE(r.starts_with("Bash") || r.starts_with("WebFetch") || r.starts_with("WebSearch")) << r;
      EXPECT_TRUE(r.starts_with("Read(") || r.starts_with("Edit(") || r == "TodoWrite" || r == "mcp__montra")
          << r;
    }
    const auto full =
        st.claude_command("/bin/claude", "[Montra] hi", Json::object(), {{"perm", "full"}}, mcp);
    EXPECT_EQ(value_of(full, "--permission-mode"), "bypassPermissions");
    // Anything but "full" is the safe mode.
    const auto other = st.claude_command("/bin/claude", "[Montra] hi", Json::object(), {{"perm", true}}, mcp);
    EXPECT_EQ(value_of(other, "--permission-mode"), "default");
  }

  // Codex's safe mode: a sandbox with the network shut, said outright.
  const auto codex = st.codex_command("/bin/codex", "[Montra] hi", Json::object(), Json::object(), true);
  const auto sandbox = std::find(codex.begin(), codex.end(), "-s");
  ASSERT_NE(sandbox, codex.end());
  EXPECT_EQ(sandbox[1], "workspace-write");
  EXPECT_TRUE(has(codex, "sandbox_workspace_write.network_access=false"));
  for (const auto& a : codex) EXPECT_EQ(a.find("network_access=true"), std::string::npos) << a;
  EXPECT_FALSE(has(codex, "--dangerously-bypass-approvals-and-sandbox"));
  EXPECT_TRUE(has(st.codex_command("/bin/codex", "p", Json::object(), {{"perm", "full"}}, true),
                  "--dangerously-bypass-approvals-and-sandbox"));
}

// The local assistant's stand-in: once let go, it writes a line in the language its thread speaks.
struct Speaker : LocalAssistant {
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  std::latch spoken{2};
  void run(Studio& studio, ChatRun& run, const std::string&) override {
    gate.wait();
    studio.add(run.conv, {{"k", "sys"}, {"text", tl("говорю по-русски", "speaking English")}});
    spoken.count_down();
  }
};

// The "sys" lines of a conversation's log.
std::vector<std::string> sys_lines(Studio& st, const std::string& conv) {
  std::vector<std::string> out;
  const Json log = st.chat_log(conv, 0);
  for (const Json& e : log["entries"])
    if (e["k"] == "sys") out.push_back(e["text"]);
  return out;
}

TEST_F(Chat, TwoRequestsInDifferentLanguagesAtOnceEachKeepTheirOwn) {
  auto speaker = std::make_shared<Speaker>();
  const auto studio_in = [&](const char* name) {
    auto st = std::make_unique<Studio>(tmp / name, tmp / name / "_montra");
    st->local_info = [] {
      return std::optional<LocalModelInfo>(LocalModelInfo{"http://127.0.0.1:1/v1", "m", "k"});
    };
    st->local_agent = speaker;
    return st;
  };
  auto ru = studio_in("ru"), en = studio_in("en");
  // The process-wide language is whichever page asked last; neither run may follow it.
  set_lang("en");
  Json ru_answer, en_answer, ru_refusal, en_refusal;
  {
    // One page speaks Russian through its request's scope, the other names English in its message.
    std::thread a([&] {
      LangScope speaks("ru");
      ru_answer = ru->send({{"text", "привет"}, {"engine", "local"}});
      ru_refusal = ru->send({{"text", "ещё"}, {"engine", "local"}});
    });
    std::thread b([&] {
      LangScope speaks("ru");
      en_answer = en->send({{"text", "hello"}, {"engine", "local"}, {"lang", "en"}});
      en_refusal = en->send({{"text", "more"}, {"engine", "local"}, {"lang", "en"}});
    });
    a.join();
    b.join();
  }
  ASSERT_EQ(ru_answer["ok"], true) << ru_answer.dump();
  ASSERT_EQ(en_answer["ok"], true) << en_answer.dump();
  // A refusal is a code the page words in its own language, the same for both.
  const Json busy = {{"error", "The assistant is still working on the previous message"},
                     {"code", "chat_busy"},
                     {"args", Json::object()}};
  EXPECT_EQ(ru_refusal, busy);
  EXPECT_EQ(en_refusal, busy);
  // Both runs are under way; whatever the process-wide language does now, each keeps its request's.
  set_lang("ru");
  speaker->go.set_value();
  speaker->spoken.wait();
  set_lang("en");
  EXPECT_EQ(sys_lines(*ru, ru_answer["conv"]), std::vector<std::string>{"говорю по-русски"});
  EXPECT_EQ(sys_lines(*en, en_answer["conv"]), std::vector<std::string>{"speaking English"});
}

TEST_F(Chat, AnEngineThatFailsLeavesAnErrorWithItsCodeAndTheSignInHint) {
  // A Claude Code that says it is not signed in and exits.
  const fs::path tool = tmp / "bin" / "claude";
  write_text(tool, "#!/bin/sh\n[ \"$1\" = -p ] || exit 0\necho 'Invalid API key · Please run /login' >&2\nexit 3\n");
  fs::permissions(tool, fs::perms(0755));
  StudioOptions options;
  options.claude = tool;
  Studio st(root, work, options);
  LangScope speaks("ru");
  const Json answer = st.send({{"text", "hello"}, {"engine", "claude"}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  Json error;
  for (int i = 0; i < 2000 && error.is_null(); ++i) {
    const Json log = st.chat_log(answer["conv"].get<std::string>(), 0);
    for (const Json& e : log["entries"])
      if (e["k"] == "error") error = e;
    if (error.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(error.is_object());
  // The words are codes for the page, whatever language started the run; the English rides along.
  EXPECT_EQ(error["text_code"], "chat_exited");
  EXPECT_EQ(error["text_args"], Json({{"who", "claude"}, {"code", 3}, {"output", "Invalid API key · Please run /login"}}));
  EXPECT_EQ(error["text"], "claude exited with code 3.\nInvalid API key · Please run /login");
  EXPECT_EQ(error["hint_code"], "chat_hint_claude_login");
  EXPECT_EQ(error["hint_args"], Json::object());
}

}  // namespace
}  // namespace montra

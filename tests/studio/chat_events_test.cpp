// What the engines print, turned into chat entries: one table per engine of an event and the entries and
// transcript fragments it gives, plus the tool summaries the chat shows.

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/text.h"
#include "studio/chat_events.h"

namespace montra {
namespace {

// The sink's closures capture this object by address, so a Seen must stay in place and outlive
// each use of its sink. entries and md grow together, so md[i] belongs to entries[i] even when the
// fragment is empty.
struct Seen {
  LangScope speaks{"en"};  // the entries' own words follow the language of the thread
  std::vector<Json> entries;
  std::vector<std::string> md;
  std::vector<std::string> sessions;
  ChatEventSink sink() {
    return {.add =
                [this](Json e, std::string m) {
                  // The time changes from run to run, so it is dropped before the entry is stored;
                  // otherwise no fixed table could match.
                  e.erase("ts");
                  entries.push_back(std::move(e));
                  md.push_back(std::move(m));
                },
            .session = [this](const std::string& s) { sessions.push_back(s); }};
  }
};

// An empty entries string leaves the entries unchecked in the Codex loop, while "[]" demands that
// none were added. The Claude loop parses the string in each row, so there it must be valid JSON.
struct Case {
  const char* event;
  const char* entries;  // the entries without their time
  const char* md;       // the fragments joined by "|", the time replaced by "T"
};

// An empty fragment keeps its place in the join, so two entries of which only the first has a
// fragment "x" give "x|". One entry with an empty fragment gives "", the same as no entry.
std::string fragments(const Seen& seen) {
  std::string out;
  for (size_t i = 0; i < seen.md.size(); ++i) {
    std::string m = seen.md[i];
    // The middle dot takes two bytes in UTF-8 and the space one, so at + 3 is where the year
    // starts, and 19 bytes cover "YYYY-MM-DD HH:MM:SS". Only the first match in a fragment is
    // replaced. A duration such as "· 20 s" would match too, so rows need durations that do not
    // begin with 20.
    if (auto at = m.find("· 20"); at != std::string::npos) m.replace(at + 3, 19, "T");
    out += (i ? "|" : "") + m;
  }
  return out;
}

// Half seconds round to the even number: 2500 ms gives 2 s and 3500 ms gives 4 s. In a tool
// result, text parts and an "[image]" mark are joined by newlines and a part of another type is
// dropped. A blank text block gives no entry, and a result with neither subtype nor is_error
// counts as failed.
TEST(ChatEvents, ClaudeCodeStreamJson) {
  const Case cases[] = {
      {R"({"type":"system","subtype":"init","session_id":"0123456789ab","model":"opus"})",
       R"([{"k":"sys","text":"Claude Code · opus · session 01234567"}])", ""},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"Hi"},{"type":"text","text":"  "},
          {"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls -la"}},
          {"type":"tool_use","id":"t2","name":"TodoWrite","input":{"todos":[{"content":"cut","status":"completed"},
            {"content":"grade","status":"in_progress"},{"content":"mix","status":"pending"}]}}]}})",
       R"([{"k":"claude","text":"Hi"},{"k":"tool","name":"Bash","text":"ls -la","id":"t1"},
           {"k":"tool","name":"TodoWrite","text":"☑ cut\n▸ grade\n☐ mix","id":"t2"}])",
       "### 🤖 Claude · T\n\nHi|> ⚙ Bash: `ls -la`|> ⚙ TodoWrite:\n```\n☑ cut\n▸ grade\n☐ "
       "mix\n```"},
      {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","is_error":true,
          "content":[{"type":"text","text":"a"},{"type":"image"},{"type":"other"},{"type":"text","text":"b"}]}]}})",
       R"([{"k":"toolres","err":true,"text":"a\n[image]\nb","id":"t1"}])", ""},
      {R"({"type":"result","subtype":"success","is_error":false,"num_turns":3,"duration_ms":2500,
          "permission_denials":[{"tool_name":"Write","tool_input":{"file_path":"/x/a.mp4"}}]})",
       R"([{"k":"result","ok":true,"turns":3,"ms":2500,"denials":[{"tool":"Write","input":"/x/a.mp4"}],"text":""}])",
       "_— done · turns 3 · 2 s_\n_⛔ not allowed: Write /x/a.mp4_"},
      {R"({"type":"result","subtype":"error_max_turns","is_error":true,"num_turns":9,"duration_ms":3500})",
       R"([{"k":"result","ok":false,"turns":9,"ms":3500,"denials":[],"text":"error_max_turns"}])",
       "_— error · turns 9 · 4 s_"},
      // Fields of the wrong type are read as absent; unknown events change nothing.
      {R"({"type":"assistant","message":{"content":"text"}})", "[]", ""},
      {R"({"type":"result","num_turns":"x","duration_ms":null})",
       R"([{"k":"result","ok":false,"turns":null,"ms":null,"denials":[],"text":""}])",
       "_— error · turns ? · ? s_"},
      {R"({"type":"rate_limit_event"})", "[]", ""},
      {R"([1,2])", "[]", ""},
  };
  for (const Case& c : cases) {
    Seen seen;
    ChatRun run;
    on_claude_event(Json::parse(c.event), run, seen.sink());
    // Both sides are compared as parsed JSON, so spacing in the table does not matter, but the
    // order of the entries does.
    EXPECT_EQ(Json(seen.entries), Json::parse(c.entries)) << c.event;
    EXPECT_EQ(fragments(seen), c.md) << c.event;
  }
}

TEST(ChatEvents, CodexExecJson) {
  const Case cases[] = {
      {R"({"type":"thread.started","thread_id":"abcdef0123"})",
       R"([{"k":"sys","text":"ChatGPT · Codex · session abcdef01"}])", ""},
      {R"({"type":"item.started","item":{"id":"i1","type":"command_execution","command":"ffmpeg -i a.mp4"}})",
       R"([{"k":"tool","name":"Bash","text":"ffmpeg -i a.mp4","id":"i1"}])", "> ⚙ Bash: `ffmpeg -i a.mp4`"},
      {R"({"type":"item.started","item":{"id":"i2","type":"mcp_tool_call","server":"montra","tool":"get_clip","arguments":{"clip":"ё.mp4"}}})",
       R"([{"k":"tool","name":"montra.get_clip","text":"{\"clip\":\"ё.mp4\"}","id":"i2"}])", ""},
      {R"({"type":"item.completed","item":{"id":"i1","type":"command_execution","exit_code":2,"aggregated_output":""}})",
       R"([{"k":"toolres","err":true,"text":"code 2","id":"i1"}])", ""},
      {R"({"type":"item.completed","item":{"id":"i2","type":"mcp_tool_call","result":{"content":[{"type":"text","text":"ok"}]}}})",
       R"([{"k":"toolres","err":false,"text":"ok","id":"i2"}])", ""},
      {R"({"type":"item.completed","item":{"id":"i3","type":"mcp_tool_call","error":{"message":"no such clip"}}})",
       R"([{"k":"toolres","err":true,"text":"no such clip","id":"i3"}])", ""},
      {R"({"type":"item.completed","item":{"id":"i4","type":"file_change","changes":[{"kind":"add","path":"cut.json"}]}})",
       R"([{"k":"tool","name":"Edit","text":"add cut.json","id":"i4"}])", "> ⚙ Edit: add cut.json"},
      {R"({"type":"item.completed","item":{"id":"i5","type":"todo_list","items":[{"text":"a","completed":true},{"text":"b"}]}})",
       R"([{"k":"tool","name":"TodoWrite","text":"☑ a\n☐ b"}])", ""},
      {R"({"type":"item.completed","item":{"id":"i6","type":"agent_message","text":"Done"}})",
       R"([{"k":"claude","text":"Done"}])", "### 🤖 ChatGPT · T\n\nDone"},
      {R"({"type":"item.completed","item":{"type":"error","message":"bad"}})",
       R"([{"k":"error","text":"bad"}])", ""},
      {R"({"type":"turn.failed","error":{"message":"quota"}})", "", "_— error: quota_"},
      {R"({"type":"error","message":"Reconnecting"})", R"([{"k":"error","text":"Reconnecting"}])", ""},
  };
  for (const Case& c : cases) {
    Seen seen;
    ChatRun run;
    on_codex_event(Json::parse(c.event), run, seen.sink());
    // The turn.failed row has an empty string here, and parsing that as JSON would fail.
    if (*c.entries) {
      EXPECT_EQ(Json(seen.entries), Json::parse(c.entries)) << c.event;
    }
    EXPECT_EQ(fragments(seen), c.md) << c.event;
  }
  // Commands are counted; the turn's end reports them.
  Seen seen;
  // One run is shared by all three events because the count must carry over: the shell command and
  // the MCP call each add one, so the end reports 2.
  ChatRun run;
  for (const char* e : {R"({"type":"item.started","item":{"type":"command_execution","command":"ls"}})",
                        R"({"type":"item.started","item":{"type":"mcp_tool_call","server":"s","tool":"t"}})",
                        R"({"type":"turn.completed"})"})
    on_codex_event(Json::parse(e), run, seen.sink());
  EXPECT_TRUE(run.got_result);
  EXPECT_EQ(seen.entries.back()["turns"], 2);
  EXPECT_EQ(seen.entries.back()["ok"], true);
}

// For a known tool the summary picks the telling field, such as file_path for Read; Glob joins
// pattern and path with two spaces. Other tools show their whole input as JSON with non-ASCII
// letters kept, and a null input shows as "{}".
TEST(ChatEvents, SummariesAndResultTexts) {
  EXPECT_EQ(tool_summary("Read", Json{{"file_path", "/a"}}), "/a");
  EXPECT_EQ(tool_summary("NotebookEdit", Json{{"notebook_path", "/n.ipynb"}}), "/n.ipynb");
  EXPECT_EQ(tool_summary("Grep", Json{{"pattern", "x"}}), "x");
  EXPECT_EQ(tool_summary("Glob", Json{{"pattern", "*.mp4"}, {"path", "/f"}}), "*.mp4  /f");
  EXPECT_EQ(tool_summary("mcp__montra__get_clip", nullptr), "{}");
  EXPECT_EQ(tool_summary("Other", Json{{"t", "ё"}}), R"({"t":"ё"})");
  // A long summary keeps its first 600 characters and states how many were cut: 700 - 600 = 100.
  EXPECT_EQ(tool_summary("Bash", Json{{"command", std::string(700, 'a')}}),
            std::string(600, 'a') + "… (+100)");
  EXPECT_EQ(result_text("plain"), "plain");
  EXPECT_EQ(result_text(nullptr), "");
  EXPECT_EQ(whole_seconds(2500), "2");
  EXPECT_EQ(whole_seconds(3500), "4");
  EXPECT_EQ(whole_seconds(nullptr), "?");
}

}  // namespace
}  // namespace montra

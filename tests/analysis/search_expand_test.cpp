// Search by meaning: the prompt, the reading of whatever a model answers, and the order in which the
// local model and the command-line assistants are asked.

#include "analysis/search_expand.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/text.h"
#include "fixtures/temp_dir.h"
#include "fixtures/vision_standin.h"

namespace montra::test {
namespace {

namespace fs = std::filesystem;

// The order of the prompt's lines is fixed: task, query, tags, instruction. The query goes in
// trimmed, so the blanks around it are gone from the second line.
TEST(SearchExpand, ThePromptNamesTheQueryAndTheTags) {
  const std::string p = expand_prompt("  лошади вечером  ", {"horse", "lake"});
  const std::vector<std::string> lines = split(p, '\n');
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(
      lines[0],
      "You help search a library of travel/hiking video clips. Each clip has a short frame description "
      "and tags in English, its shooting date as DD.MM (e.g. 21.08) and time of day: morning / afternoon "
      "/ evening / night.");
  EXPECT_EQ(lines[1], "User's search query (any language): лошади вечером");
  EXPECT_EQ(lines[2], "Tags that exist in the library: horse, lake");
  EXPECT_TRUE(starts_with(lines[3], "Split the query into its concepts (usually 1–3)."));
  EXPECT_TRUE(ends_with(
      lines[3], R"(Reply with JSON only: {"groups": [["horse", "horses"], ["evening", "sunset", "dusk"]]})"));
  // Without tags the tag line is left out, not left blank, so four lines become three.
  EXPECT_EQ(split(expand_prompt("x", {}), '\n').size(), 3u);
  std::vector<std::string> many(300, "tag");
  // Of 300 tags 120 remain, counted as the comma-separated pieces of the tag line, the first of
  // which still carries the label.
  EXPECT_EQ(split(split(expand_prompt(std::string(500, 'q'), many), '\n')[2], ',').size(), 120u);
  EXPECT_EQ(split(expand_prompt(std::string(500, 'q'), {}), '\n')[1].size(),
            std::string("User's search query (any language): ").size() + 200);
}

// JSON is picked out of the prose around it, a bare array or an object with another key ("words")
// becomes one group, and text without JSON is split at commas and line breaks into one group. An
// answer with nothing usable gives no groups.
TEST(SearchExpand, AnswersOfEveryShapeBecomeGroups) {
  struct Case {
    std::string answer;
    WordGroups groups;
  };
  // Five groups come back as four, ten words in a group as eight. Cleaning lowers the case,
  // Cyrillic included, strips outer punctuation but keeps an inner "-" or "_", and drops blanks
  // and repeats: ".lake." becomes "lake", which makes the next "lake" a duplicate.
  const Case cases[] = {
      {R"(Sure! {"groups": [["Horse", "horses"], ["evening", "sunset"]]} Hope it helps)",
       {{"horse", "horses"}, {"evening", "sunset"}}},
      {R"(["lake", "water"])", {{"lake", "water"}}},
      {"lake, water\nsunset", {{"lake", "water", "sunset"}}},
      {R"({"words": ["river", "stream"]})", {{"river", "stream"}}},
      {R"({"groups": ["tent", ["camp", "camping"]]})", {{"tent"}, {"camp", "camping"}}},
      {R"({"groups": [["a"], ["b"], ["c"], ["d"], ["e"]]})", {{"a"}, {"b"}, {"c"}, {"d"}}},
      {R"({"groups": [["one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten"]]})",
       {{"one", "two", "three", "four", "five", "six", "seven", "eight"}}},
      {R"({"groups": [["Sun-set!", ".lake.", "lake", "  ", "ВЕЧЕР", "snow_cap"], []]})",
       {{"sun-set", "lake", "вечер", "snow_cap"}}},
      {"", {}},
      {R"({"groups": 5})", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_groups(c.answer), c.groups) << c.answer;
  // A word that is too long is dropped whole, not cut: 41 letters go, 40 stay.
  EXPECT_EQ(clean_group({std::string(41, 'x'), std::string(40, 'y')}),
            std::vector<std::string>{std::string(40, 'y')});
}

// The query has a say in what stays: the group "21.08" survives when the user typed that date and
// goes when only the model came up with it. A group with all four times of day narrows nothing, so
// it goes too, while two of them remain a real choice.
TEST(SearchExpand, ImplausibleGroupsAreDropped) {
  const WordGroups dated{{"horse"}, {"21.08"}};
  EXPECT_EQ(sane_groups(dated, "лошади 21.08"), dated);
  EXPECT_EQ(sane_groups(dated, "лошади"), (WordGroups{{"horse"}}));
  EXPECT_EQ(sane_groups({{"lake"}, {"night", "evening", "afternoon", "morning"}}, "озеро"),
            (WordGroups{{"lake"}}));
  EXPECT_EQ(sane_groups({{"evening", "night"}}, "вечер"), (WordGroups{{"evening", "night"}}));
}

// The command-line assistants as the fake tool, each under its own name in a folder of its own.
struct Tools {
  TempDir dir;
  ExpandTools tools;
  std::map<std::string, std::string> env;
  explicit Tools(std::vector<std::string> names) {
    fs::create_directories(dir / "bin");
    for (const std::string& n : names)
      fs::create_symlink(MONTRA_TEST_SOURCE_DIR "/tests/fixtures/fake-assistant-cli", dir / "bin" / n);
    env["FAKE_CLI_LOG"] = dir.path().string();
    // Both callbacks hold this, so a Tools has to stay where it was built. A name without a link
    // in bin gives nullopt and so counts as not installed.
    tools.find = [this](const std::string& name) -> std::optional<fs::path> {
      const fs::path p = dir / "bin" / name;
      return fs::exists(p) ? std::optional(p) : std::nullopt;
    };
    // env is read at the call, so a test can still set FAKE_CLI_ANSWER or FAKE_CLI_FAIL after
    // building the Tools.
    tools.env = [this](const fs::path&) {
      std::vector<std::string> all;
      for (char** e = environ; *e; ++e) all.emplace_back(*e);
      for (const auto& [k, v] : env) all.push_back(k + "=" + v);
      return std::optional(all);
    };
  }
  // The log has the working folder on its first line, then the arguments in brackets, one with
  // line breaks taking several lines. nullopt means there is no log, which the tests read as the
  // tool not having been run.
  std::optional<std::vector<std::string>> args(const std::string& name) {
    const auto text = read_file(dir / (name + ".args"));
    if (!text) return std::nullopt;
    std::vector<std::string> lines = split(*text, '\n');
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }
};

const auto NO_LOCAL = [] { return std::optional<Json>(); };

TEST(SearchExpand, WhoIsAskedAndInWhichOrder) {
  // A blank query is settled before the engine matters: claude is chosen, yet the null tools do no
  // harm.
  EXPECT_EQ(expand("  ", "claude", {}, NO_LOCAL, nullptr),
            Json({{"groups", Json::array()}, {"by", nullptr}}));
  EXPECT_EQ(expand("lake", "none", {}, NO_LOCAL, nullptr), Json({{"error", "AI off"}}));
  EXPECT_EQ(expand("lake", "local", {}, NO_LOCAL, nullptr), Json({{"error", "no model"}}));

  // Claude answers in plain text, run in a throw-away folder with its fixed arguments.
  {
    Tools t({"claude", "codex"});
    t.env["FAKE_CLI_ANSWER"] = "lake, water\nsunset";
    const Json r = expand("озеро", "claude", {"lake"}, NO_LOCAL, &t.tools);
    // Json reads a braced list of string-led pairs as an object, so a group of just two words
    // written this way would turn into one; three words stay an array.
    EXPECT_EQ(r, Json({{"groups", {{"lake", "water", "sunset"}}}, {"by", "claude"}}));
    const auto args = t.args("claude");
    ASSERT_TRUE(args);
    EXPECT_NE((*args)[0].find("montra-q-"), std::string::npos);
    EXPECT_FALSE(fs::exists((*args)[0]));
    const std::vector<std::string> rest(args->begin() + 1, args->end());
    EXPECT_EQ(rest.front(), "[-p]");
    // The prompt's own lines lie between "-p" and the options.
    EXPECT_EQ(rest[1], "[" + split(expand_prompt("озеро", {"lake"}), '\n')[0]);
    // Taken from the end, because the prompt in front fills several lines. "[]" is an argument
    // that is present but empty.
    const std::vector<std::string> tail(rest.end() - 10, rest.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"[--output-format]", "[text]", "[--model]", "[haiku]",
                                              "[--tools]", "[]", "[--no-session-persistence]",
                                              "[--strict-mcp-config]", "[--setting-sources]", "[]"}));
    EXPECT_FALSE(t.args("codex"));
  }
  // With codex chosen, a failing Codex is the last word: Claude is not tried.
  {
    Tools t({"claude", "codex"});
    t.env["FAKE_CLI_FAIL"] = "not signed in";
    EXPECT_EQ(expand("lake", "codex", {}, NO_LOCAL, &t.tools), Json({{"error", "codex: not signed in"}}));
    EXPECT_FALSE(t.args("claude"));
    const auto args = t.args("codex");
    ASSERT_TRUE(args);
    // Index 0 is the working folder, so the arguments start at 1.
    EXPECT_EQ((*args)[1], "[exec]");
    EXPECT_EQ((*args)[5], "[read-only]");
  }
  // Codex answers through its file; with only Codex installed it serves the claude engine too.
  {
    Tools t({"codex"});
    t.env["FAKE_CLI_ANSWER"] = R"({"groups": [["tent"]]})";
    EXPECT_EQ(expand("палатка", "claude", {}, NO_LOCAL, &t.tools),
              Json({{"groups", {{"tent"}}}, {"by", "codex"}}));
  }
  // The local model first; an empty answer from it is recorded and the tool follows.
  {
    TempDir dir;
    // The answers are handed out in turn: "{}" to the first call below, the horse to the second.
    VisionStandin model({dir.path(), {"qwen3-vl-4b"}, {"{}", R"({"groups": [["horse"]]})"}, "k3y"});
    const auto local = [&] {
      return std::optional<Json>(Json{{"url", model.url()}, {"model", "qwen3-vl-4b"}, {"key", "k3y"}});
    };
    Tools t({"claude"});
    t.env["FAKE_CLI_ANSWER"] = "";
    const Json first = expand("лошадь", "claude", {}, local, &t.tools);
    EXPECT_EQ(first, Json({{"error", "local: empty answer; claude: empty answer"}}));
    EXPECT_EQ(expand("лошадь", "local", {}, local, &t.tools),
              Json({{"groups", {{"horse"}}}, {"by", "local"}}));
    // Each of the two calls sent one request, so index 1 belongs to the "local" one.
    const std::vector<Json> sent = model.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1]["bearer"], "k3y");
    EXPECT_EQ(sent[1]["request"]["temperature"], 0.2);
    EXPECT_EQ(sent[1]["request"]["max_tokens"], 200);
    EXPECT_EQ(sent[1]["texts"][0], expand_prompt("лошадь", {}));
    EXPECT_EQ(t.args("claude").has_value(), true);
  }
}

}  // namespace
}  // namespace montra::test

// The local assistant's pure pieces: what of the history is sent, the user's own words of a prompt, and
// the tools the model is offered.

#include <gtest/gtest.h>

#include "agent/local_agent.h"
#include "agent/shortcut_prompts.h"
#include "agent/shortcuts.h"
#include "core/json.h"

namespace montra {
namespace {

TEST(LocalAgent, HistoryKeepsTheNewestWithinTheBudgetAndNoOrphanedToolResults) {
  // The order of these five messages matters: the tool result directly follows the assistant
  // message whose call it answers, so a cut between the two leaves a reply without its call.
  const Json history = Json::parse(R"([
    {"role":"user","content":"build the film"},
    {"role":"assistant","content":null,"tool_calls":[{"id":"a","type":"function","function":{"name":"auto_storyboard","arguments":"{}"}}]},
    {"role":"tool","tool_call_id":"a","content":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
    {"role":"assistant","content":"Built it."},
    {"role":"user","content":"ok"}])");
  // Length of the compact dumps from message `from` to the end, used to give a budget that just
  // fits that tail.
  auto size = [&](size_t from) {
    size_t n = 0;
    for (size_t i = from; i < history.size(); ++i) n += dump_compact(history[i]).size();
    return n;
  };
  // A budget far above the total returns the history unchanged, the null content and the tool call
  // included.
  EXPECT_EQ(LocalAgent::trim_history(history, 1 << 20), history);
  // Cut inside the tool call's reply: the tool result that would lead is dropped as well.
  Json cut = LocalAgent::trim_history(history, size(2));
  // size(2) leaves room for three messages: the tool result, "Built it." and "ok". Two come back,
  // because a tool result may not open the history once the call before it is cut.
  ASSERT_EQ(cut.size(), 2u) << cut.dump();
  EXPECT_EQ(cut[0]["content"], "Built it.");
  // The newest message is kept even when it alone is over the budget.
  EXPECT_EQ(LocalAgent::trim_history(history, 1).size(), 1u);
  // With no newest message to keep, the result is an empty array and not null.
  EXPECT_EQ(LocalAgent::trim_history(Json::array(), 10), Json::array());
}

// The page appends its context in parentheses after a blank line, in English or Russian. Both the
// context and the blank line go, so "короче" comes back without trailing newlines.
TEST(LocalAgent, UserTextStopsAtThePagesContext) {
  EXPECT_EQ(LocalAgent::user_text("shorter please\n\n(Now in Montra: storyboard card #4)"), "shorter please");
  EXPECT_EQ(LocalAgent::user_text("короче\n\n(Сейчас в Montra: карточка #4)"), "короче");
  EXPECT_EQ(LocalAgent::user_text("no context"), "no context");
}

TEST(LocalAgent, TheModelIsOfferedTheListedToolsAndRenderIsBuiltInOnly) {
  const Json tools = LocalAgent::tools_schema();
  std::vector<std::string> names;
  for (const Json& t : tools) names.push_back(t["function"]["name"]);
  // The equal count together with the search for each listed name catches a tool missing from the
  // schema as well as one added to it.
  EXPECT_EQ(names.size(), LOCAL_TOOLS.size());
  for (const auto& n : LOCAL_TOOLS) EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  EXPECT_EQ(std::find(names.begin(), names.end(), "build_film"), names.end());
  for (const Json& t : tools)
    if (t["function"]["name"] == "render") {
      // The model is not shown these two parameters, and the description is compared word for word
      // because it is what tells the model that this render involves no AI.
      EXPECT_FALSE(t["function"]["parameters"]["properties"].contains("engine"));
      EXPECT_FALSE(t["function"]["parameters"]["properties"].contains("comment"));
      EXPECT_EQ(
          t["function"]["description"],
          "Render the storyboard with Montra's built-in renderer (no AI): preview (quick draft) or final. "
          "Check render_status.");
    }
}

}  // namespace
}  // namespace montra

namespace montra {
namespace {

// An empty kind means that the words ask for nothing about transitions, while "cut" is a request
// to have none and carries no seconds. A decimal comma is read as a point, so "0,5 s" gives 0.5,
// and "плавные переходы" without a number gives 1.5.
TEST(LocalShortcuts, TransitionsFromWords) {
  struct Case {
    const char* text;
    std::optional<std::string> kind;
    std::optional<double> seconds;
  } cases[] = {
      {"сделай переходы через белый по 2 сек", "white", 2.0},
      {"fade through black, 0,5 s", "black", 0.5},
      {"плавные переходы", "fade", 1.5},
      {"переходы по секунде", "fade", 1.0},
      {"no transitions please", "cut", std::nullopt},
      {"без переходов", "cut", std::nullopt},
      {"make the pieces longer", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto tr = tr_from_text(c.text);
    ASSERT_EQ(tr.has_value(), c.kind.has_value()) << c.text;
    // Both sides are empty here, so there is no pair to compare.
    if (!tr) continue;
    EXPECT_EQ(tr->first, *c.kind) << c.text;
    EXPECT_EQ(tr->second, c.seconds) << c.text;
  }
}

// A bare yes says nothing about what to do, so the user's earlier request is put before it on a
// line of its own. The assistant's question in between is left out, and a message with content of
// its own stays as it is.
TEST(LocalShortcuts, ABareGoAheadTakesTheEarlierBuildRequest) {
  const Json history = Json::parse(R"([{"role":"user","content":"собери фильм про озеро"},
                                      {"role":"assistant","content":"Собрать на минуту?"}])");
  EXPECT_EQ(intent_text("ок", history), "собери фильм про озеро\nок");
  EXPECT_EQ(intent_text("Yes!", history), "собери фильм про озеро\nYes!");
  EXPECT_EQ(intent_text("what is this", history), "what is this");
  EXPECT_EQ(intent_text("ok", Json::array()), "ok");
}

// Notes change how a question is read: "как добавить музыку" is Help alone, but with notes it
// becomes Comments, unless the page's tag marks it as Help first. Edits without notes also lead to
// Comments.
TEST(LocalShortcuts, TheWordsChooseTheIntentsInTheOrderTheyAreTried) {
  using enum Intent;
  // It opens like the short questions that give Help, but its 229 characters are too many for one,
  // so no intent is found.
  const std::string long_question = "how do I " + std::string(220, 'x');
  struct Case {
    std::string text;
    std::string wanted;  // empty: the text itself
    bool notes, edits;
    std::vector<Intent> intents;
  } cases[] = {
      {"[Help] how do I add music", "", false, false, {Help}},
      {"[Справка] как добавить музыку", "", true, false, {Help, Comments}},
      // The tag is the page's own, written in one case; a look-alike is no question.
      {"[справка] как добавить музыку", "", false, false, {}},
      {"как добавить музыку", "", false, false, {Help}},
      {"как добавить музыку", "", true, false, {Comments}},
      {long_question, "", false, false, {}},
      {"how do I make this card shorter", "", false, false, {Help, Resize}},
      {"make this card shorter", "", false, false, {Resize}},
      {"make it shorter", "", false, false, {}},
      {"сделай эту карточку короче", "", false, false, {Resize, Build}},
      {"напиши стих на карточке #2", "", false, false, {Caption}},
      {"удали надпись с #2", "", false, false, {Build}},
      {"собери фильм про озеро", "", false, false, {Build}},
      {"ок", "собери фильм про озеро\nок", false, false, {Build}},
      {"ok", "", false, true, {Comments}},
  };
  // Joined names keep the order of the list, so a wrong order fails too, and a failure prints
  // words instead of enum values.
  auto names = [](const std::vector<Intent>& list) {
    std::string out;
    for (Intent i : list) out += std::string(out.empty() ? "" : ", ") + intent_name(i);
    return out;
  };
  for (const Case& c : cases) {
    const MessageFacts m{c.text, c.wanted.empty() ? c.text : c.wanted, c.notes, c.edits};
    EXPECT_EQ(names(intents_for(m)), names(c.intents)) << c.text;
  }
}

TEST(LocalShortcuts, ThePlanExamplesAnswerInThePlansOwnForm) {
  const Json& schema = prompts::plan_format()["json_schema"]["schema"];
  const Json& examples = prompts::plan_examples();
  ASSERT_EQ(examples.size() % 2, 0u);
  // Without this check an empty list would pass, since the loop below would have nothing to look
  // at.
  ASSERT_FALSE(examples.empty());
  for (size_t i = 0; i < examples.size(); i += 2) {
    EXPECT_EQ(examples[i]["role"], "user");
    EXPECT_EQ(examples[i + 1]["role"], "assistant");
    // The assistant's content is a string holding JSON, as a model would send it, so it is parsed
    // before its fields are read.
    const Json plan = Json::parse(examples[i + 1]["content"].get<std::string>());
    const std::string request = examples[i]["content"];
    // Every field the schema requires and no other, in the schema's order.
    std::vector<std::string> keys;
    for (const auto& [k, v] : plan.items()) keys.push_back(k);
    EXPECT_EQ(Json(keys), schema["required"]) << request;
    EXPECT_NE(std::find(schema["properties"]["action"]["enum"].begin(), schema["properties"]["action"]["enum"].end(),
                        plan["action"]),
              schema["properties"]["action"]["enum"].end())
        << request;
  }
}

}  // namespace
}  // namespace montra

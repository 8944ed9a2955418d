// The OpenAI-compatible client against the development stand-in server: the model list, a chat with a
// picture, and each way a server refuses or is not there.

#include "core/openai.h"

#include <gtest/gtest.h>

#include "core/http.h"
#include "fixtures/temp_dir.h"
#include "fixtures/vision_standin.h"

namespace montra {
namespace {

// The stand-in answers by rule: tool calls when the request offers tools, a JSON answer when it asks
// for one by schema, plain text for a matching message; the rules can be replaced while it runs.
TEST(OpenAi, TheStandInAnswersByItsRules) {
  test::TempDir dir;
  test::VisionStandin server({.dir = dir.path(),
                              .models = {"qwen3-vl-8b"},
                              .answers = {"fallback"},
                              .key = "k",
                              .rules = Json::parse(R"([
         {"match": "cut", "tools": true, "tool_calls": [{"name": "add_card", "arguments": {"clip": "a.mp4"}}]},
         {"schema": true, "json": {"groups": [["lake"]]}},
         {"match": "hello", "content": "hi there"}])")});
  const auto post = [&](const Json& body, const std::string& key = "k") {
    HttpRequest r;
    r.method = "POST";
    r.url = server.url() + "/chat/completions";
    r.headers = {"Content-Type: application/json", "Authorization: Bearer " + key};
    r.body = dump_compact(body);
    r.use_proxy = false;
    return http_request(r);
  };
  const Json user_cut{{"role", "user"}, {"content", "make a cut"}};
  const HttpAnswer tools = post(Json{{"model", "qwen3-vl-8b"},
                                     {"messages", Json::array({user_cut})},
                                     {"tools", Json::array({Json{{"type", "function"}}})}});
  ASSERT_EQ(tools.status, 200) << tools.body;
  const Json call = parse_json(tools.body)["choices"][0];
  EXPECT_EQ(call["finish_reason"], "tool_calls");
  EXPECT_EQ(call["message"]["tool_calls"][0]["function"]["name"], "add_card");
  EXPECT_EQ(parse_json(text_of(call["message"]["tool_calls"][0]["function"]["arguments"])),
            Json({{"clip", "a.mp4"}}));

  // The conversation goes on with the tool's result; the same words without tools fall through.
  const Json assistant{
      {"role", "assistant"}, {"content", nullptr}, {"tool_calls", call["message"]["tool_calls"]}};
  const Json tool{{"role", "tool"}, {"tool_call_id", "call_0"}, {"content", "done"}};
  const ChatAnswer after = chat_completion(
      {server.url(), "k"}, Json{{"model", "qwen3-vl-8b"}, {"messages", {user_cut, assistant, tool}}},
      std::chrono::seconds(10));
  EXPECT_EQ(after.content, "fallback");

  const ChatAnswer schema = chat_completion(
      {server.url(), "k"},
      Json{{"model", "qwen3-vl-8b"},
           {"response_format",
            {{"type", "json_schema"}, {"json_schema", {{"name", "g"}, {"schema", Json::object()}}}}},
           {"messages", Json::array({Json{{"role", "user"}, {"content", "озеро"}}})}},
      std::chrono::seconds(10));
  EXPECT_EQ(parse_json(schema.content), Json({{"groups", {{"lake"}}}}));

  HttpRequest replace;
  replace.method = "POST";
  replace.url = server.url().substr(0, server.url().size() - 3) + "/admin/rules";
  replace.headers = {"Authorization: Bearer k"};
  replace.body = R"([{"match": "hello", "content": "changed"}])";
  replace.use_proxy = false;
  EXPECT_EQ(http_request(replace).status, 200);
  const Json hello{{"model", "qwen3-vl-8b"},
                   {"messages", Json::array({Json{{"role", "user"}, {"content", "hello"}}})}};
  EXPECT_EQ(chat_completion({server.url(), "k"}, hello, std::chrono::seconds(10)).content, "changed");
  EXPECT_EQ(post(hello, "wrong").status, 401);
}

TEST(OpenAi, ModelsAndAChatWithAPicture) {
  test::TempDir dir;
  test::VisionStandin server({.dir = dir.path(),
                              .models = {"qwen2.5vl:latest", "llava:7b"},
                              .answers = {R"({"desc": "A lake.", "tags": ["lake"]})"},
                              .key = "s3cret"});
  const OpenAiEndpoint good{server.url() + "/", "s3cret"};

  const ModelList list = list_models(good, std::chrono::seconds(10));
  ASSERT_TRUE(list.ok()) << list.error;
  EXPECT_EQ(list.ids, (std::vector<std::string>{"qwen2.5vl:latest", "llava:7b"}));

  const std::string jpeg = "\xFF\xD8\xFF\xE0 not really a picture \xFF\xD9";
  Json body{{"model", "qwen2.5vl:latest"},
            {"temperature", 0.2},
            {"messages",
             Json::array({Json{{"role", "user"}, {"content", {text_part("Describe"), jpeg_part(jpeg)}}}})}};
  const ChatAnswer chat = chat_completion(good, body, std::chrono::seconds(10));
  ASSERT_TRUE(chat.ok()) << chat.error;
  EXPECT_EQ(chat.content, R"({"desc": "A lake.", "tags": ["lake"]})");
  const std::vector<Json> seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["bearer"], "s3cret");
  EXPECT_EQ(seen[1]["texts"], Json::array({"Describe"}));
  EXPECT_EQ(seen[1]["images"], Json::array({jpeg.size()}));  // the picture arrived whole
  EXPECT_EQ(seen[1]["request"]["temperature"], 0.2);

  // Refusals carry the server's own words; a closed port is told apart as nobody answering.
  EXPECT_EQ(list_models({server.url(), "wrong"}, std::chrono::seconds(10)).error, "HTTP 401: bad API key");
  body["model"] = "other:1b";
  EXPECT_EQ(chat_completion(good, body, std::chrono::seconds(10)).error,
            "HTTP 404: model other:1b not found");
  const ModelList none = list_models({"http://127.0.0.1:1/v1", ""}, std::chrono::seconds(5));
  EXPECT_EQ(none.failure, HttpAnswer::Failure::Connect);
  EXPECT_FALSE(none.ok());
}

}  // namespace
}  // namespace montra

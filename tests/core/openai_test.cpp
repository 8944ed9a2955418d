// The OpenAI-compatible client against the development stand-in server: the model list, a chat with a
// picture, and each way a server refuses or is not there.

#include "core/openai.h"

#include <gtest/gtest.h>

#include "fixtures/temp_dir.h"
#include "fixtures/vision_standin.h"

namespace montra {
namespace {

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

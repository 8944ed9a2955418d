// The vision engine's pure parts and its model check against the development stand-in server, and the
// settings file the speech and vision engines share.

#include "analysis/vision.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/text.h"
#include "fixtures/temp_dir.h"
#include "fixtures/vision_standin.h"

namespace montra {
namespace {

TEST(MlSettings, DefaultsAndPatchesThatKeepTheRest) {
  test::TempDir dir;
  // Nothing is stored in the fresh folder yet, so these are the defaults.
  EXPECT_EQ(ml_settings(dir.path())["vision"]["url"], "http://127.0.0.1:11434/v1");
  EXPECT_EQ(ml_settings(dir.path())["whisper"], Json::parse(R"({"model":"small","device":"auto"})"));
  set_ml_settings(dir.path(),
                  Json::parse(R"({"vision":{"url":"http://127.0.0.1:8080/v1","model":"a:1","key":"k"}})"));
  // The patch names only the vision model, so the url and key stored just before must survive it.
  // The whisper group comes back with the patched key alone; the default device is not mixed in.
  const Json s =
      set_ml_settings(dir.path(), Json::parse(R"({"vision":{"model":"b:2"},"whisper":{"model":"tiny"}})"));
  EXPECT_EQ(s["vision"], Json::parse(R"({"url":"http://127.0.0.1:8080/v1","model":"b:2","key":"k"})"));
  EXPECT_EQ(s["whisper"], Json::parse(R"({"model":"tiny"})"));  // a stored group is updated key by key
  EXPECT_EQ(ml_settings(dir.path()), s);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "ml.json").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it may hold the model server's key
}

// The description is trimmed, and tags are lowered in case, stripped of blanks and cut to eight.
// They may come as an array or as one comma-separated string, under English or Russian keys. Text
// without JSON becomes the description itself, its runs of whitespace and line breaks folded to
// single spaces, with no tags.
TEST(Vision, AnswersAreReadWithOrWithoutTheirJsonBlock) {
  struct Case {
    std::string text, desc;
    std::vector<std::string> tags;
  };
  for (const Case& c : {
           Case{
               "Sure!\n{\"desc\": \" A lake below peaks. \", \"tags\": [\"Lake\", \" \", \"Peaks\"]}\nThanks",
               "A lake below peaks.",
               {"lake", "peaks"}},
           Case{
               R"({"desc": "Two hikers.", "tags": "Mountain, lake, "})", "Two hikers.", {"mountain", "lake"}},
           Case{R"({"описание": "Озеро.", "теги": ["Озеро", "Горы"]})", "Озеро.", {"озеро", "горы"}},
           Case{R"({"desc": "x", "tags_en": ["a","b","c","d","e","f","g","h","i"]})",
                "x",
                {"a", "b", "c", "d", "e", "f", "g", "h"}},
           Case{"  A  frame\n\nof   a road. ", "A frame of a road.", {}},
       }) {
    const VisionAnswer a = parse_vision(c.text);
    EXPECT_EQ(a.desc, c.desc) << c.text;
    EXPECT_EQ(a.tags, c.tags) << c.text;
  }
  // A brace that opens no valid JSON also falls back to plain text, and the description is then
  // cut to 300 characters.
  EXPECT_EQ(utf8_length(parse_vision(std::string(400, 'x') + " {broken").desc), 300u);
}

// The first number is how many frames there are, the second how many are wanted. A single one is
// taken from the middle (index 2 of 5); otherwise they come from the start, at most four, and no
// more than exist.
TEST(Vision, FramesToSendAndTheRequestForOne) {
  EXPECT_EQ(vision_frames_to_send(5, 1), (std::vector<size_t>{2}));
  EXPECT_EQ(vision_frames_to_send(5, 4), (std::vector<size_t>{0, 1, 2, 3}));
  EXPECT_EQ(vision_frames_to_send(6, 9), (std::vector<size_t>{0, 1, 2, 3}));
  EXPECT_EQ(vision_frames_to_send(2, 3), (std::vector<size_t>{0, 1}));
  EXPECT_EQ(vision_frames_to_send(1, 1), (std::vector<size_t>{0}));
  // The second argument is raw image bytes: the four letters "JPEG" turn into the Base64 at the
  // end of the data URL.
  const Json r = vision_request("qwen2.5vl:7b", "JPEG");
  EXPECT_EQ(r["model"], "qwen2.5vl:7b");
  EXPECT_EQ(r["temperature"], 0.2);
  EXPECT_EQ(r["max_tokens"], 300);
  const Json& content = r["messages"][0]["content"];
  EXPECT_EQ(r["messages"][0]["role"], "user");
  EXPECT_EQ(content[0]["text"], std::string(VISION_PROMPT));
  EXPECT_EQ(content[1]["image_url"]["url"], "data:image/jpeg;base64,SlBFRw==");
}

// The part after the colon does not count in the match, so the wanted "qwen2.5vl:7b" is satisfied
// by "qwen2.5vl:latest".
TEST(Vision, TheCheckMatchesAModelByItsNameBeforeTheTag) {
  test::TempDir dir;
  test::VisionStandin server(
      {.dir = dir.path(), .models = {"qwen2.5vl:latest", "llava:7b"}, .answers = {}, .key = ""});
  auto settings = [&](std::string url, std::string model) {
    return Json{{"vision", {{"url", url}, {"model", model}}}};
  };
  // The slash added to the address must be gone from the reported url.
  const Json ok = vision_check(settings(server.url() + "/", "qwen2.5vl:7b"), false);
  EXPECT_EQ(ok["ok"], true) << ok.dump();
  EXPECT_EQ(ok["url"], server.url());
  EXPECT_EQ(ok["models"], Json::parse(R"(["qwen2.5vl:latest","llava:7b"])"));
  EXPECT_FALSE(ok.contains("error"));
  const Json missing = vision_check(settings(server.url(), "gemma3:4b"), true);
  EXPECT_EQ(missing["ok"], false);
  EXPECT_EQ(missing["error"], "the server has no model gemma3:4b (available: qwen2.5vl:latest, llava:7b)");
  EXPECT_EQ(missing["ollama"], true);
  // Nothing is expected to listen on port 1, so the connection itself fails.
  EXPECT_EQ(vision_check(settings("http://127.0.0.1:1/v1", "qwen2.5vl:7b"), false)["error"],
            "the model server does not answer");
}

}  // namespace
}  // namespace montra

#pragma once
// A client for OpenAI-compatible model servers (a local llama-server or Ollama, or an outside API): the
// model list and one chat completion. It knows the wire format only; what is asked is the caller's.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"
#include "core/json.h"

namespace montra {

struct OpenAiEndpoint {
  std::string url;  // the API base, such as http://127.0.0.1:11434/v1 (a trailing "/" is allowed)
  std::string key;  // the bearer token; servers on this computer take any, so "" sends "local"
};

struct ModelList {
  HttpAnswer::Failure failure = HttpAnswer::Failure::Other;  // None when the server answered the list
  std::vector<std::string> ids;                              // the `id` of every entry of `data`
  std::string error;                                         // why there is no list
  bool ok() const { return failure == HttpAnswer::Failure::None && error.empty(); }
};

// GET {url}/models.
ModelList list_models(const OpenAiEndpoint& endpoint, std::chrono::milliseconds timeout);

struct ChatAnswer {
  HttpAnswer::Failure failure = HttpAnswer::Failure::Other;
  long status = 0;
  std::string content;  // choices[0].message.content ("" when the message only calls tools)
  Json message;         // choices[0].message as the server sent it (content, tool_calls)
  std::string body;     // the answer's body, for an error's details
  std::string error;    // the transfer's error, "HTTP {status}: {server's message}", or a malformed answer
  bool ok() const { return failure == HttpAnswer::Failure::None && error.empty(); }
};

// POST {url}/chat/completions with `body` as given (model, messages, …).
ChatAnswer chat_completion(const OpenAiEndpoint& endpoint, const Json& body,
                           std::chrono::milliseconds timeout);

// How the two answers are read (pure, for tests and fuzzing): a list answer's body, and a chat answer's
// status and body. `failure` is None in both results.
ModelList read_model_list(long status, std::string_view body);
ChatAnswer read_chat_answer(long status, std::string_view body);

// A content part carrying a JPEG picture: {"type": "image_url", "image_url": {"url":
// "data:image/jpeg;base64,…"}}.
Json jpeg_part(std::string_view jpeg);
// A content part carrying text: {"type": "text", "text": …}.
Json text_part(std::string_view text);

}  // namespace montra

/*
 * Turns an endpoint and an optional JSON body into one HTTP request, and its reply into a result
 * struct. Both public requests go through call, which passes a completed transfer to the given
 * reader and otherwise copies the transfer's failure and error. The readers first set failure to
 * None, because the structs start as Other, and then report a bad status or an unexpected form in
 * error alone.
 */
#include "core/openai.h"

#include "core/crypto.h"

namespace montra {

namespace {

std::string base_of(const OpenAiEndpoint& e) {
  // Paths are appended with their own "/", so ".../v1/" and ".../v1" must both give
  // ".../v1/models".
  std::string u = e.url;
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u;
}

std::vector<std::string> auth_headers(const OpenAiEndpoint& e) {
  return {"Authorization: Bearer " + (e.key.empty() ? std::string("local") : e.key)};
}

// What a server said about a refused request: OpenAI's {"error": {"message"}}, a bare {"error": text},
// or the start of the body.
std::string server_message(std::string_view body) {
  if (auto j = try_parse_json(body); j && j->is_object()) {
    const Json& err = get_or_null(*j, "error");
    // A text error has no members, so it is taken before "message" is looked up. An error of
    // another shape, or an empty message, falls through to the body.
    if (err.is_string()) return err.get<std::string>();
    if (const std::string m = text_of(get_or_null(err, "message")); !m.empty()) return m;
  }
  return std::string(body.substr(0, 200));
}

// One request to the API: a transfer failure is answered as it is, a reply is read by `read`.
template <typename Result>
Result call(const OpenAiEndpoint& endpoint, const std::string& path, const Json* body,
            std::chrono::milliseconds timeout, Result (*read)(long, std::string_view)) {
  HttpRequest r;
  r.url = base_of(endpoint) + path;
  r.headers = auth_headers(endpoint);
  // A null body leaves the request's default method in place and sends no content type.
  if (body) {
    r.method = "POST";
    r.headers.push_back("Content-Type: application/json");
    r.body = dump_compact(*body);
  }
  r.timeout = timeout;
  const HttpAnswer a = http_request(r);
  if (a.ok()) return read(a.status, a.body);
  Result failed;
  failed.failure = a.failure;
  failed.error = a.error;
  return failed;
}

}  // namespace

ModelList list_models(const OpenAiEndpoint& endpoint, std::chrono::milliseconds timeout) {
  return call<ModelList>(endpoint, "/models", nullptr, timeout, read_model_list);
}

ModelList read_model_list(long status, std::string_view body) {
  ModelList list;
  list.failure = HttpAnswer::Failure::None;
  if (status != 200) {
    list.error = "HTTP " + std::to_string(status) + ": " + server_message(body);
    return list;
  }
  const auto j = try_parse_json(body);
  if (!j || !get_or_null(*j, "data").is_array()) {
    list.error = "the model list is not in the expected form";
    return list;
  }
  // An empty array is a valid answer and gives no ids and no error. Entries without a text id are
  // skipped.
  for (const Json& m : (*j)["data"])
    if (std::string id = text_of(get_or_null(m, "id")); !id.empty()) list.ids.push_back(std::move(id));
  return list;
}

ChatAnswer chat_completion(const OpenAiEndpoint& endpoint, const Json& body,
                           std::chrono::milliseconds timeout) {
  return call<ChatAnswer>(endpoint, "/chat/completions", &body, timeout, read_chat_answer);
}

ChatAnswer read_chat_answer(long status, std::string_view body) {
  ChatAnswer c;
  c.failure = HttpAnswer::Failure::None;
  c.status = status;
  // Copied before the status check, so that a refused or malformed answer still carries its
  // details.
  c.body = std::string(body);
  if (status != 200) {
    c.error = "HTTP " + std::to_string(status) + ": " + server_message(body);
    return c;
  }
  const auto j = try_parse_json(body);
  // The references below may bind to this null, so it has to be a named value that lives as long
  // as they do. Each missing level then reads as null down to `content`.
  const Json none;
  const Json& choices = j ? get_or_null(*j, "choices") : none;
  const Json& message = choices.is_array() && !choices.empty() ? get_or_null(choices[0], "message") : none;
  const Json& content = get_or_null(message, "content");
  // The array test comes first because [] on a const object needs the key to exist.
  const bool calls = get_or_null(message, "tool_calls").is_array() && !message["tool_calls"].empty();
  // An empty text counts as content, and null content is accepted when there are tool calls.
  if (!content.is_string() && !calls) {
    c.error = "the answer has no message text";
    return c;
  }
  c.message = message;
  if (content.is_string()) c.content = content.get<std::string>();
  return c;
}

Json jpeg_part(std::string_view jpeg) {
  // The doubled braces make {"url": ...} an object; single ones would make an array of two
  // strings.
  return Json{{"type", "image_url"}, {"image_url", {{"url", "data:image/jpeg;base64," + base64(jpeg)}}}};
}

Json text_part(std::string_view text) { return Json{{"type", "text"}, {"text", text}}; }

}  // namespace montra

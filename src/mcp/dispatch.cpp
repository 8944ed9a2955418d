/*
 * Answers JSON-RPC messages by comparing the method name with a short fixed list. An HTTP body is
 * parsed first, then handed on as one message or, for a batch, message by message in order. No
 * session is kept between calls: a tool call is answered whether or not an initialize came before
 * it.
 */
#include "mcp/dispatch.h"

#include <array>

namespace montra {

namespace {

constexpr std::array<std::string_view, 4> ACCEPTED = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};

// The kind is result or error, so an answer carries one of the two; the id goes back with the type
// it came in.
Json answer(const Json& id, const char* kind, Json value) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {kind, std::move(value)}};
}

Json initialize(const Json& params) {
  std::string version(MCP_PROTOCOL);
  // An accepted version is echoed; a missing, non-string or unknown one, such as 2030-01-01,
  // leaves the default in place.
  if (auto it = params.find("protocolVersion");
      it != params.end() && it->is_string() && mcp_version_accepted(it->get<std::string>()))
    version = it->get<std::string>();
  return Json{{"protocolVersion", version},
              {"capabilities", mcp_capabilities()},
              {"serverInfo", mcp_server_info()},
              {"instructions", mcp_instructions()}};
}

Json call_tool(const Json& params, const CtxFactory& make_ctx) {
  std::string name;
  // A name that is not a string is passed on as its JSON text, so 42 is looked up as "42" instead
  // of raising a type error.
  if (auto it = params.find("name"); it != params.end())
    name = it->is_string() ? it->get<std::string>() : dump_compact(*it);
  Json args = Json::object();
  // Absent and null arguments both become an empty object; any other value is passed on as it is.
  if (auto it = params.find("arguments"); it != params.end() && !it->is_null()) args = *it;
  ToolResult r = tool_call(make_ctx, name, args);
  Json result{{"content", std::move(r.content)}};
  if (r.is_error) result["isError"] = true;
  return result;
}

}  // namespace

bool mcp_version_accepted(std::string_view version) {
  for (std::string_view v : ACCEPTED)
    if (v == version) return true;
  return false;
}

const Json& mcp_server_info() {
  // A local static is built once, on first use, even when several threads arrive together.
  static const Json info{{"name", "montra"}, {"title", "Montra"}, {"version", "1.0"}};
  return info;
}

const Json& mcp_capabilities() {
  static const Json caps{{"tools", {{"listChanged", false}}}};
  return caps;
}

std::string_view mcp_instructions() {
  return "Montra is the user's video-editing desk for a travel film. Start with project_overview, read "
         "get_storyboard, look at footage with view_frames. Edits (marks, fragments, storyboard, notes) "
         "appear "
         "live in the open Montra window and the user can undo them. Rendering goes through "
         "build_film/render "
         "(Montra's built-in Claude).";
}

std::optional<Json> dispatch(const Json& message, const CtxFactory& make_ctx) {
  if (!message.is_object()) return std::nullopt;
  auto id_it = message.find("id");
  if (id_it == message.end() || id_it->is_null()) return std::nullopt;
  const Json& id = *id_it;
  std::string method;
  // A missing or non-string method stays empty and ends in the -32601 answer below.
  if (auto it = message.find("method"); it != message.end() && it->is_string())
    method = it->get<std::string>();
  Json params = Json::object();
  if (auto it = message.find("params"); it != message.end() && it->is_object()) params = *it;

  if (method == "initialize") return answer(id, "result", initialize(params));
  if (method == "ping") return answer(id, "result", Json::object());
  if (method == "tools/list") return answer(id, "result", Json{{"tools", tools_list()}});
  if (method == "tools/call") return answer(id, "result", call_tool(params, make_ctx));
  return answer(id, "error", Json{{"code", -32601}, {"message", "Method not found: " + method}});
}

McpHttpAnswer answer_mcp_body(std::string_view body, const CtxFactory& make_ctx) {
  auto parsed = try_parse_json(body.empty() ? std::string_view("{}") : body);
  if (!parsed) {
    Json error{
        {"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32700}, {"message", "Parse error"}}}};
    return {400, dump_compact(error)};
  }
  if (parsed->is_array()) {
    // Checked before the loop, so an oversized batch runs none of its tools.
    if (parsed->size() > MCP_MAX_BATCH) {
      Json error{{"jsonrpc", "2.0"},
                 {"id", nullptr},
                 {"error",
                  {{"code", -32600},
                   {"message", "Invalid Request: a batch holds at most " + std::to_string(MCP_MAX_BATCH) +
                                   " messages, this one " + std::to_string(parsed->size())}}}};
      return {400, dump_compact(error)};
    }
    Json answers = Json::array();
    for (const Json& message : *parsed)
      if (auto a = dispatch(message, make_ctx)) answers.push_back(std::move(*a));
    // An empty batch ends here too. In a mixed batch notifications leave no gap, so the client has
    // to match answers by id, not by position.
    if (answers.empty()) return {202, ""};
    return {200, dump_compact(answers)};
  }
  auto a = dispatch(*parsed, make_ctx);
  if (!a) return {202, ""};
  return {200, dump_compact(*a)};
}

}  // namespace montra

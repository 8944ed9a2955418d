/*
 * Turns each input line into at most one answer line, handling one request at a time. `bridge`
 * reads a line, `handle_line` parses it, and `handle` either answers in process or lets `forward`
 * post the text to a running desk. The shared state is `selected_`, the chosen port:
 * `project_tool` sets it and `current` reads it against a freshly fetched server list, so later
 * calls follow the switch. Exceptions thrown while a request is handled become tool results marked
 * as errors, which keeps the loop running.
 */
#include "mcp/bridge.h"

#include <cstdlib>
#include <iostream>
#include <string>

#include "core/text.h"
#include "mcp/dispatch.h"
#include "mcp/local_http.h"

namespace montra {

namespace {

// The limit given to one forwarded post. Since requests are handled in turn, the next input line
// may wait this long.
constexpr std::chrono::seconds CALL_LIMIT{180};

const char* const NOT_RUNNING = "Montra is not running — open Montra with the film project and retry.";

// The id goes back as it came, number or string, because the client pairs answers with requests by
// it.
Json rpc_result(const Json& id, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// `isError` is added only for a failure; a successful result has no such key.
Json text_result(const Json& id, const std::string& text, bool is_error) {
  Json result{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}};
  if (is_error) result["isError"] = true;
  return rpc_result(id, std::move(result));
}

// A failure travels as a normal JSON-RPC `result`, not as a protocol `error`, so the assistant can
// read the text.
Json error_result(const Json& id, const std::string& text) { return text_result(id, text, true); }

// The bridge's own errors reach the assistant as tool results with this text.
struct BridgeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// These are the three values `project_tool` matches against, so whatever the listing shows can be
// used to select a project.
Json server_view(const RunningServer& s) {
  return Json{{"port", s.port}, {"project", s.title}, {"folder", s.root}};
}

// Appends one code point as UTF-8.
void put_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // U+0430 splits into 0x10 and 0x30, giving the bytes D0 B0.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

// Works on UTF-8 bytes without a locale. Both sides of a comparison must pass through it, as
// `project_tool` does with the wanted text, the folder and the title.
std::string fold_case(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += (b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : static_cast<char>(b);
      ++i;
      continue;
    }
    // Two-byte sequences cover Latin-1 and Cyrillic; anything else is copied byte for byte.
    if ((b & 0xE0) == 0xC0 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
      char32_t c = ((b & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
      // 0xD7 is the multiplication sign, which lies among the Latin-1 capitals but has no lower
      // case. The Cyrillic letters from U+0400 to U+040F lie 0x50 below their small forms, so
      // U+0401 becomes U+0451, while U+0410 becomes U+0430.
      if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x410 && c <= 0x42F))
        c += 0x20;
      else if (c >= 0x400 && c <= 0x40F)
        c += 0x50;
      put_utf8(out, c);
      i += 2;
      continue;
    }
    // Longer sequences pass through here one byte at a time. Their continuation bytes cannot be
    // taken for a two-byte lead, so the character stays whole.
    out += static_cast<char>(b);
    ++i;
  }
  return out;
}

Json bridge_tools() {
  Json empty{{"type", "object"}, {"properties", Json::object()}, {"additionalProperties", false}};
  // `project` may be an integer as well as a string because a port is naturally sent as a number;
  // `project_tool` accepts both.
  Json use{{"type", "object"},
           {"properties", Json{{"project", Json{{"type", Json::array({"string", "integer"})}}}}},
           {"required", Json::array({"project"})},
           {"additionalProperties", false}};
  return Json::array(
      {Json{{"name", "montra_projects"},
            {"description",
             "List Montra windows/projects running on this computer and which one these tools talk to."},
            {"inputSchema", empty}},
       Json{{"name", "montra_use_project"},
            {"description",
             "Switch the tools to another running Montra project (by port, folder or title from "
             "montra_projects)."},
            {"inputSchema", use}}});
}

std::optional<int> port_from_env() {
  const char* v = std::getenv("MONTRA_PORT");
  if (!v) return std::nullopt;
  std::string t = trim(v);
  if (t.empty()) return std::nullopt;
  try {
    size_t used = 0;
    int port = std::stoi(t, &used);
    // `stoi` stops at the first character that is not a digit, so "8791x" would pass as 8791
    // without this test. Text with no number, or one too large for `int`, throws and ends in the
    // same empty result.
    if (used == t.size()) return port;
  } catch (...) {
  }
  // A value that is not a port cannot select a server; the newest one is used as without it.
  return std::nullopt;
}

Bridge::Bridge(std::optional<int> selected, ServerList servers)
    : selected_(selected), servers_(std::move(servers)) {}

// Falling back leaves `selected_` as it is, so the selected server is used again once it reappears
// in the list. The fallback relies on the list being ordered newest first.
std::optional<RunningServer> Bridge::current(const std::vector<RunningServer>& running) const {
  if (selected_)
    for (const auto& s : running)
      if (s.port == *selected_) return s;
  if (running.empty()) return std::nullopt;
  return running.front();
}

std::optional<Json> Bridge::handle_line(std::string_view line) {
  std::string text = trim(line);
  if (text.empty()) return std::nullopt;
  auto message = try_parse_json(text);
  if (!message || !message->is_object()) return std::nullopt;
  // The trimmed original text goes along, so a forwarded request reaches the desk as the client
  // wrote it and not as a re-serialised copy.
  return handle(*message, text);
}

std::optional<Json> Bridge::handle(const Json& message, std::string_view raw) {
  auto id_it = message.find("id");
  // A message without an id expects no answer. It ends here and is not forwarded to the desk
  // either.
  if (id_it == message.end() || id_it->is_null()) return std::nullopt;
  const Json& id = *id_it;
  std::string method = text_of(get_or_null(message, "method"));
  Json params = Json::object();
  if (auto p = message.find("params"); p != message.end() && p->is_object()) params = *p;
  try {
    // The handshake comes from the same dispatcher as the desk's /mcp, so it works with no desk running
    // and cannot differ from what the desk would answer. None of these needs a tool context.
    if (method == "initialize" || method == "ping") return dispatch(message, CtxFactory());
    if (method == "tools/list") return list_tools(message);
    if (method == "tools/call") {
      std::string name = text_of(get_or_null(params, "name"));
      // Other tool names fall through to `forward`, as do methods not handled above, and the desk
      // answers them.
      if (name == "montra_projects" || name == "montra_use_project") {
        Json args = Json::object();
        if (auto a = params.find("arguments"); a != params.end() && a->is_object()) args = *a;
        return project_tool(id, name, args);
      }
    }
    return forward(id, raw.empty() ? dump_compact(message) : std::string(raw));
  } catch (const std::exception& e) {
    return error_result(id, std::string("Error: ") + e.what());
  }
}

// Both tools return the same listing. The switch happens before it is built, so `active` already
// shows the new choice.
Json Bridge::project_tool(const Json& id, const std::string& name, const Json& arguments) {
  auto running = servers_();
  if (name == "montra_use_project") {
    auto it = arguments.find("project");
    if (it == arguments.end() || it->is_null()) throw BridgeError("missing required argument: project");
    // An integer 8791 becomes the text "8791", which the port comparison below can match.
    std::string want = fold_case(it->is_string() ? it->get<std::string>() : dump_compact(*it));
    const RunningServer* match = nullptr;
    for (const auto& s : running) {
      // The port must match in full, while a part of the folder or title is enough. The first
      // match in list order wins, so when several projects fit, the newest is taken.
      if (want == std::to_string(s.port) || fold_case(s.root).find(want) != std::string::npos ||
          fold_case(s.title).find(want) != std::string::npos) {
        match = &s;
        break;
      }
    }
    if (!match) throw BridgeError("no such running project");
    // Only the port is kept: `match` points into `running`, which ends with this call.
    selected_ = match->port;
  }
  // `active` stays null when no desk runs.
  Json answer{{"active", nullptr}, {"running", Json::array()}};
  if (auto cur = current(running)) answer["active"] = server_view(*cur);
  for (const auto& s : running) answer["running"].push_back(server_view(s));
  return text_result(id, dump_indent1(answer), false);
}

// Needs no running desk, since the desk's tools come from the dispatcher in this process. The
// bridge's own tools are put first.
Json Bridge::list_tools(const Json& message) {
  auto answer = dispatch(message, CtxFactory());
  Json tools = bridge_tools();
  for (const auto& t : (*answer)["result"]["tools"]) tools.push_back(t);
  (*answer)["result"]["tools"] = std::move(tools);
  return *answer;
}

Json Bridge::forward(const Json& id, const std::string& body) {
  // The list is fetched for each request, so a desk opened or closed since the last one is
  // noticed.
  auto cur = current(servers_());
  // Returned instead of thrown, so the text reaches the assistant without the "Error: " that
  // `handle` puts before exceptions.
  if (!cur) return error_result(id, NOT_RUNNING);
  auto answer = local_http_post(
      cur->port, "/mcp", body,
      {"Content-Type: application/json", "Accept: application/json, text/event-stream"}, CALL_LIMIT);
  if (!answer.ok) throw BridgeError(answer.error);
  if (answer.status < 200 || answer.status >= 300) {
    std::string detail = trim(answer.body);
    // A JSON body with an `error` text is reduced to that text; otherwise the body itself is used.
    // Status 503 with {"error":"busy"} reaches the assistant as "Error: HTTP 503: busy", and with
    // an empty body as "Error: HTTP 503".
    if (auto j = try_parse_json(detail); j && j->is_object())
      if (auto e = text_of(get_or_null(*j, "error")); !e.empty()) detail = e;
    throw BridgeError("HTTP " + std::to_string(answer.status) +
                      (detail.empty() ? "" : ": " + short_text(detail, 300)));
  }
  // Parsing lets `bridge` print the answer again in compact form, so line breaks in the desk's
  // formatting cannot split it over several lines.
  auto j = try_parse_json(answer.body);
  if (!j) throw BridgeError("the desk's answer is not JSON");
  return *j;
}

void bridge(std::istream& in, std::FILE* out, Bridge& b) {
  std::string line;
  while (std::getline(in, line)) {
    auto answer = b.handle_line(line);
    if (!answer) continue;
    std::string text = dump_compact(*answer);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), out);
    // Output to a pipe is normally buffered in blocks; without the flush the client could wait for
    // an answer still held here.
    std::fflush(out);
  }
}

int run_bridge() {
  // Must come before the first input or output. Answers are written through C `stdout` alone, so
  // the C++ and C streams need not be kept in step.
  std::ios::sync_with_stdio(false);
  Bridge b;
  bridge(std::cin, stdout, b);
  return 0;
}

}  // namespace montra

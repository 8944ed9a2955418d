#pragma once
// The storyboard tools as one declarative table, and `tool_call`, the single way to run one of them.
//
// Three callers share the table: the MCP endpoint (tools/list and tools/call), the stdio bridge, which
// lists it behind its own two tools, and the local assistant, which offers part of it to its model.
// A tool is a plain function over the tools' context; it answers MCP content blocks or throws. Every
// failure reaches the caller as a result with `is_error`, never as an exception, so an assistant always
// sees what went wrong.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace montra {

// The tools' context (library, store, optional components, window queue), made fresh for every call.
class Ctx;

// Builds a context; called once per tool call, only for a tool that can run. Any exception it throws
// becomes the call's error result. Shared ownership lets the context stay an incomplete type here.
using CtxFactory = std::function<std::shared_ptr<Ctx>()>;

// A tool's own failure; the message is English and goes to the assistant after "Error: ".
class ToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs one tool: the content blocks, in order. Throws ToolError (or anything else) on failure.
using ToolFn = Json (*)(Ctx& ctx, const Json& args);

struct ToolSpec {
  std::string name;
  std::string description;
  Json input_schema;  // a JSON Schema object: type "object", properties, additionalProperties false
  bool read_only = false;
  ToolFn fn = nullptr;  // null while the tool's behaviour is not built yet
};

// The 33 tools in the order tools/list sends them. Built once; any thread.
const std::vector<ToolSpec>& tool_table();

// The tool of that name, or null.
const ToolSpec* find_tool(std::string_view name);

// The `tools` array of tools/list: name, description, inputSchema, and annotations {"readOnlyHint": true}
// for the read-only tools. Built once; any thread.
const Json& tools_list();

struct ToolResult {
  Json content = Json::array();  // MCP content blocks
  bool is_error = false;
};

// Runs the named tool with a context from `make_ctx`. Unknown names, tools not built yet, a failing
// factory and every error a tool throws come back as one text block with `is_error` set. Any thread;
// tools serialise their changes through the store.
ToolResult tool_call(const CtxFactory& make_ctx, std::string_view name, const Json& args);

// Runs `body` and turns what it throws into the error result an assistant reads: the store's conflict
// and guard get their own advice, anything else "Error: " and its message.
ToolResult tool_result_of(const std::function<Json()>& body);

// Content blocks.
Json text_block(std::string_view text);
// A structure as one text block: JSON indented by one space, non-ASCII text kept as it is.
Json json_block(const Json& value);
// JPEG bytes as an image block (standard Base64).
Json image_block(std::string_view jpeg);

}  // namespace montra

/*
 * Looks tools up by name, describes them for listing, and runs one behind a set of handlers that
 * turn exceptions into error results. tool_call does its lookup, argument checks and context
 * building inside the body it hands to tool_result_of, so a failure there takes the same route
 * back as a failure of the tool itself. The listing is built from the table on first use and then
 * shared.
 */
#include "project/tools/tool_table.h"

#include <exception>
#include <string>

#include "core/crypto.h"
#include "project/context.h"
#include "project/store.h"

namespace montra {

const ToolSpec* find_tool(std::string_view name) {
  for (const ToolSpec& t : tool_table())
    if (t.name == name) return &t;
  return nullptr;
}

const Json& tools_list() {
  static const Json list = [] {
    Json tools = Json::array();
    for (const ToolSpec& t : tool_table()) {
      Json entry{{"name", t.name}, {"description", t.description}, {"inputSchema", t.input_schema}};
      if (t.read_only) entry["annotations"] = Json{{"readOnlyHint", true}};
      tools.push_back(std::move(entry));
    }
    return tools;
  }();
  return list;
}

Json text_block(std::string_view text) { return Json{{"type", "text"}, {"text", text}}; }

Json json_block(const Json& value) { return text_block(dump_indent1(value)); }

Json image_block(std::string_view jpeg) {
  return Json{{"type", "image"}, {"data", base64(jpeg)}, {"mimeType", "image/jpeg"}};
}

ToolResult tool_result_of(const std::function<Json()>& body) {
  auto failed = [](std::string_view text) { return ToolResult{Json::array({text_block(text)}), true}; };
  // Handlers are tried from top to bottom, so the two store cases stay above the general one to
  // keep their own advice.
  try {
    return ToolResult{body(), false};
  } catch (const Store::Conflict&) {
    return failed("The project is being saved right now — retry");
  } catch (const Store::Guard&) {
    return failed("Refused: the change would erase the whole project");
  } catch (const std::exception& e) {
    return failed(std::string("Error: ") + e.what());
  } catch (...) {
    return failed("Error: unknown failure");
  }
}

ToolResult tool_call(const CtxFactory& make_ctx, std::string_view name, const Json& args) {
  return tool_result_of([&]() -> Json {
    const ToolSpec* spec = find_tool(name);
    if (!spec) throw ToolError("unknown tool " + std::string(name));
    if (!spec->fn) throw ToolError("not available yet");
    if (!args.is_object()) throw ToolError("arguments must be an object");
    // The context comes after the cheap checks, so a refused call does not build one. An empty
    // factory and a factory that returns null end in the same refusal.
    std::shared_ptr<Ctx> ctx = make_ctx ? make_ctx() : nullptr;
    if (!ctx) throw ToolError("the project is not open");
    return spec->fn(*ctx, args);
  });
}

}  // namespace montra

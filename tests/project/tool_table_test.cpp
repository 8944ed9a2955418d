// The tool table as assistants receive it, and the error results of tool_call.

#include "project/tools/tool_table.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "fixtures/tool_text.h"
#include "project/store.h"

namespace montra {
namespace {

// Pins what an assistant sees of the tools: the list with its schemas, and the results that come
// back from calls. ORDER is the expected listing and tools_list is compared with it index by
// index, while other tests walk the same tools as ToolSpec entries from tool_table or look one up
// with find_tool. check_schema descends recursively through each input schema. The call tests hand
// tool_call a factory that counts its uses and yields no context, and feed tool_result_of bodies
// that throw, so no real project is needed.
const std::vector<std::string> ORDER = {
    "project_overview",   "search_footage",   "auto_storyboard",   "list_clips",      "get_clip",
    "view_frames",        "mark_clips",       "add_fragment",      "update_fragment", "delete_fragment",
    "get_storyboard",     "storyboard_add",   "storyboard_remove", "storyboard_move", "storyboard_update",
    "storyboard_replace", "list_notes",       "add_note",          "delete_note",     "set_wishes",
    "set_look",           "set_descriptions", "show_in_montra",    "build_film",      "add_audio_track",
    "check_cut",          "music_beats",      "montra_help",       "level_audio",     "set_sound",
    "remove_audio_track", "render",           "render_status"};

TEST(ToolTable, ListsTheToolsInOrderWithReadOnlyHintsOnTheReadingTools) {
  const Json& tools = tools_list();
  // The sizes must match before the loop, because it indexes tools with positions taken from
  // ORDER.
  ASSERT_EQ(tools.size(), ORDER.size());
  // Names in ORDER but not here, such as check_cut, music_beats and montra_help, must carry no
  // annotations key at all, not merely a false hint.
  const std::set<std::string> read_only = {"project_overview", "search_footage", "list_clips",
                                           "get_clip",         "view_frames",    "get_storyboard",
                                           "list_notes",       "render_status"};
  for (size_t i = 0; i < ORDER.size(); ++i) {
    const Json& t = tools[i];
    EXPECT_EQ(t["name"], ORDER[i]);
    // Keys are gathered in iteration order, so this fixes their order too; name before description
    // before inputSchema is not alphabetical, so Json has to keep insertion order.
    std::vector<std::string> keys;
    for (auto& [k, v] : t.items()) keys.push_back(k);
    if (read_only.count(ORDER[i])) {
      EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "inputSchema", "annotations"}));
      EXPECT_EQ(t["annotations"], Json({{"readOnlyHint", true}}));
    } else {
      EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "inputSchema"})) << ORDER[i];
    }
  }
}

// Every property schema must say what it accepts, and nested objects must hold their required keys.
void check_schema(const Json& s, const std::string& where) {
  // A failed ASSERT returns from this call only. The caller carries on with the sibling schemas,
  // so one run can report several faults, each with its own path.
  ASSERT_TRUE(s.is_object()) << where;
  // A node with alternatives needs no type of its own; each alternative is checked as a full
  // schema and the "|" in the path shows that the failure lies inside one.
  if (s.contains("anyOf")) {
    for (const Json& alt : s["anyOf"]) check_schema(alt, where + "|");
    return;
  }
  ASSERT_TRUE(s.contains("type")) << where;
  const Json& type = s["type"];
  // An empty enum would accept no value, so a listed choice needs at least one entry, and the
  // choices are strings.
  if (s.contains("enum")) {
    EXPECT_EQ(type, "string") << where;
    EXPECT_FALSE(s["enum"].empty()) << where;
  }
  if (type == "array") {
    ASSERT_TRUE(s.contains("items")) << where;
    check_schema(s["items"], where + "[]");
  }
  if (type == "object") {
    ASSERT_TRUE(s["properties"].is_object()) << where;
    // The path grows with the descent: set_sound, then set_sound.cards, set_sound.cards[] for the
    // items, and set_sound.cards[].volume_line for a property of a card.
    for (auto& [k, v] : s["properties"].items()) check_schema(v, where + "." + k);
    // An object without a required list passes, since the fallback is an empty array.
    for (const Json& r : s.value("required", Json::array()))
      EXPECT_TRUE(s["properties"].contains(r.get<std::string>())) << where << " requires " << r;
  }
}

TEST(ToolTable, EveryInputIsAClosedObjectSchemaAndNamesAreUnique) {
  std::set<std::string> names;
  for (const ToolSpec& t : tool_table()) {
    // insert reports false in second when the name is already in the set, which is how a duplicate
    // shows up.
    EXPECT_TRUE(names.insert(t.name).second) << t.name;
    EXPECT_FALSE(t.description.empty()) << t.name;
    EXPECT_EQ(t.input_schema["type"], "object") << t.name;
    // Only the top level has to be closed; nested objects may stay open, as the card items of
    // storyboard_add do.
    EXPECT_EQ(t.input_schema["additionalProperties"], false) << t.name;
    // A tool with no mandatory arguments leaves the key out instead of listing nothing.
    if (t.input_schema.contains("required")) {
      EXPECT_FALSE(t.input_schema["required"].empty()) << t.name;
    }
    check_schema(t.input_schema, t.name);
  }
}

TEST(ToolTable, TextsReachAssistantsExactly) {
  struct Case {
    std::string tool;
    std::string pointer;  // inside the tools/list entry
    std::string text;
  };
  // The samples mix curly quotes, en dashes, an ellipsis, Cyrillic and escaped ASCII quotes, at
  // the top level and deep inside a schema, so a change of encoding or escaping on the way into
  // the list makes one differ.
  const std::vector<Case> cases = {
      {"storyboard_replace", "/description",
       "Replace the whole storyboard with a new layout (the previous one stays restorable with “Restore "
       "previous”). Use for a full rebuild; for small edits prefer add/remove/move/update."},
      {"set_look", "/description",
       "Film-wide look: default transition (mode claude = Claude decides, auto = from wishes, or a concrete "
       "transition) and color grade (preset natural|warm|cine|alpine|film|vivid|matte|bw|none, strength 0–1, "
       "on/off)."},
      {"search_footage", "/inputSchema/properties/query/description",
       "words, e.g. 'озеро лама' or 'палатка закат'"},
      {"set_look", "/inputSchema/properties/transition/description",
       "{type: cut|dissolve|black|white|wipe|slide|zoom, dur: seconds, ease: linear | inOutCubic, outQuad, "
       "inSine…} or \"default\""},
      {"set_sound", "/inputSchema/properties/cards/items/properties/volume_line/description",
       "volume inside this card: [[seconds from the card's start, level 0–1.5]], e.g. a dip under a sudden "
       "loud noise; [] clears"},
      {"render_status", "/description", "Progress of a running render and the list of finished renders."},
  };
  for (const Case& c : cases) {
    // The pointer is used after the loop ends, so tools_list must return a reference to a list
    // that stays alive, not a temporary.
    const Json* entry = nullptr;
    for (const Json& t : tools_list())
      if (t["name"] == c.tool) entry = &t;
    ASSERT_NE(entry, nullptr) << c.tool;
    EXPECT_EQ((*entry)[Json::json_pointer(c.pointer)], c.text) << c.tool << c.pointer;
  }
}

TEST(ToolTable, RequiredArgumentsAndNestedSchemas) {
  // The explicit return type avoids copying the schema. find_tool gives null for an unknown name,
  // so only existing tools may be asked for here.
  auto schema = [](std::string_view name) -> const Json& { return find_tool(name)->input_schema; };
  EXPECT_EQ(schema("add_fragment")["required"], Json({"clip", "start", "end"}));
  EXPECT_EQ(schema("render")["required"], Json({"kind"}));
  EXPECT_FALSE(schema("project_overview").contains("required"));
  EXPECT_EQ(schema("project_overview")["properties"], Json::object());

  // Card items stay open so an assistant can pass keys added later; tools read what they know.
  const Json& item = schema("storyboard_add")["properties"]["items"]["items"];
  EXPECT_EQ(item["type"], "object");
  EXPECT_FALSE(item.contains("additionalProperties"));
  EXPECT_FALSE(item.contains("required"));
  EXPECT_EQ(item["properties"]["type"]["enum"], Json({"clip", "chapter", "gap", "asset"}));

  // A transition is either an object or the single word "default"; the size is asserted first
  // because the next line reads the second alternative.
  const Json& transition = schema("storyboard_update")["properties"]["transition"];
  ASSERT_EQ(transition["anyOf"].size(), 2u);
  EXPECT_EQ(transition["anyOf"][1]["enum"], Json({"default"}));
  EXPECT_EQ(schema("storyboard_update")["properties"]["texts"]["items"]["required"], Json({"text"}));
  EXPECT_EQ(schema("set_descriptions")["properties"]["items"]["items"]["required"], Json({"clip", "desc"}));
  EXPECT_EQ(schema("set_sound")["properties"]["tracks"]["items"]["required"], Json({"id"}));
  EXPECT_EQ(schema("mark_clips")["properties"]["audio"]["enum"], Json({"", "voice", "keep", "duck", "mute"}));
  EXPECT_EQ(find_tool("no_such_tool"), nullptr);
}

// The text of a result that must be a single text block.
std::string only_text(const ToolResult& r) {
  // This function returns a value, so ASSERT cannot be used; if content is empty, at(0) throws and
  // the test still fails cleanly.
  EXPECT_EQ(r.content.size(), 1u);
  EXPECT_EQ(r.content.at(0).at("type"), "text");
  return test::result_text(r);
}

TEST(ToolCall, UnknownToolsAnswerAnErrorAndEveryListedToolRuns) {
  int built = 0;
  // The null pointer plays the part of a project that is not open, and the counter tells whether
  // and how often tool_call asked for a context.
  CtxFactory factory = [&] {
    ++built;
    return std::shared_ptr<Ctx>();
  };
  ToolResult unknown = tool_call(factory, "list_resources", Json::object());
  EXPECT_TRUE(unknown.is_error);
  EXPECT_EQ(only_text(unknown), "Error: unknown tool list_resources");
  EXPECT_EQ(built, 0);  // nothing to run, so no context is built

  // A listed tool without a handler would answer "not available yet"; every one has a handler, so each
  // call gets as far as asking for its context and, with no project open, fails there.
  for (const ToolSpec& t : tool_table()) {
    built = 0;
    // The arguments are empty even for tools that require some, such as render with its kind, so
    // the expected text also shows that the missing project is reported before missing arguments.
    ToolResult r = tool_call(factory, t.name, Json::object());
    EXPECT_TRUE(r.is_error) << t.name;
    EXPECT_EQ(only_text(r), "Error: the project is not open") << t.name;
    EXPECT_EQ(built, 1) << t.name;
  }
}

TEST(ToolCall, FailuresBecomeTheTextsAnAssistantReads) {
  struct Case {
    std::function<Json()> body;
    std::string text;
  };
  // Each lambda spells out its Json return type, because one that only throws would deduce void
  // and not convert to the body type. The conflict's number does not appear in its text, and 42
  // stands for anything not derived from std::exception.
  const std::vector<Case> cases = {
      {[]() -> Json { throw Store::Conflict(7); }, "The project is being saved right now — retry"},
      {[]() -> Json { throw Store::Guard(); }, "Refused: the change would erase the whole project"},
      {[]() -> Json { throw ToolError("no clip “a.mp4”"); }, "Error: no clip “a.mp4”"},
      {[]() -> Json { throw std::runtime_error("disk full"); }, "Error: disk full"},
      {[]() -> Json { throw 42; }, "Error: unknown failure"},
  };
  for (const Case& c : cases) {
    ToolResult r = tool_result_of(c.body);
    EXPECT_TRUE(r.is_error) << c.text;
    EXPECT_EQ(only_text(r), c.text);
  }
  ToolResult ok = tool_result_of([] { return Json::array({json_block(Json{{"a", "ё"}})}); });
  EXPECT_FALSE(ok.is_error);
  EXPECT_EQ(ok.content, Json::array({Json{{"type", "text"}, {"text", "{\n \"a\": \"ё\"\n}"}}}));
}

TEST(ToolCall, ImageBlocksCarryStandardBase64) {
  // Three bytes are 24 bits, so four characters without padding: ff d8 ff splits into 63, 61, 35,
  // 63, which is "/9j/". The slash belongs to the standard alphabet; the URL-safe one would give
  // an underscore.
  EXPECT_EQ(image_block(std::string("\xff\xd8\xff", 3)),
            Json({{"type", "image"}, {"data", "/9j/"}, {"mimeType", "image/jpeg"}}));
}

}  // namespace
}  // namespace montra

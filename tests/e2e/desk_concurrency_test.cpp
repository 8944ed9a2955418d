// Assistants and the page editing one project at the same time: tool calls from several MCP clients and
// whole-document page saves interleave; nothing an assistant did is lost, and a page save based on a
// revision that somebody else replaced is refused with a conflict instead of overwriting it.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/json.h"
#include "e2e/desk_process.h"

namespace montra::test {
namespace {

class DeskConcurrency : public DeskTest {
 protected:
  void SetUp() override {
    fs::copy_file(fixture_footage() / "plain.mp4", trip / "plain.mp4");
    open();
  }

  Json tool(const std::string& name, const Json& args) {
    Json msg{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", args}}}};
    auto r = http_request(port, "POST", "/mcp", {{"Content-Type", "application/json"}}, dump_compact(msg));
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body)["result"];
  }

  struct Loaded {
    Json doc;
    std::string rev;
  };
  Loaded load() {
    auto r = http_request(port, "GET", "/api/state");
    EXPECT_EQ(r.status, 200);
    Json doc = Json::parse(r.body);
    if (doc.contains("fresh")) doc = Json{{"settings", Json::object()}, {"clips", Json::object()},
                                          {"board", Json::array()}, {"notes", Json::array()}};
    return {doc, r.header("X-State-Rev").value_or("")};
  }
  int save(const Json& doc, const std::string& base) {
    return http_request(port, "PUT", "/api/state",
                        {{"Content-Type", "application/json"}, {"X-Base-Rev", base}, {"X-Client", "page1"}},
                        dump_compact(doc))
        .status;
  }
};

TEST_F(DeskConcurrency, ToolCallsAndPageSavesLoseNothing) {
  constexpr int kCalls = 15;
  std::atomic<int> tool_errors{0};
  auto assistant = [&](const std::string& who) {
    for (int i = 0; i < kCalls; ++i) {
      std::string tag = who + std::to_string(i);
      Json marked = tool("mark_clips", {{"clips", {"plain.mp4"}}, {"tags_add", {tag}}});
      Json noted = tool("add_note", {{"text", tag}, {"clip", "plain.mp4"}, {"at", i}});
      if (marked.contains("isError") || noted.contains("isError")) ++tool_errors;
    }
  };

  // The page: reload, change the title, save on the loaded revision; a conflict means reload and redo.
  std::atomic<int> conflicts{0}, saved{0};
  std::string last_title;
  auto page = [&] {
    for (int i = 0; i < kCalls; ++i) {
      for (;;) {
        Loaded l = load();
        l.doc["settings"]["title"] = "Cut " + std::to_string(i);
        int status = save(l.doc, l.rev);
        if (status == 200) {
          ++saved;
          last_title = l.doc["settings"]["title"];
          break;
        }
        ASSERT_EQ(status, 409);
        ++conflicts;
      }
    }
  };

  std::thread a(assistant, "a"), b(assistant, "b"), p(page);
  a.join();
  b.join();
  p.join();
  EXPECT_EQ(tool_errors, 0);
  EXPECT_EQ(saved, kCalls);

  Json doc = load().doc;
  std::set<std::string> tags, notes;
  for (const Json& t : doc["clips"]["plain.mp4"]["tags"]) tags.insert(t);
  for (const Json& n : doc["notes"]) notes.insert(n["text"]);
  for (const char* who : {"a", "b"})
    for (int i = 0; i < kCalls; ++i) {
      std::string tag = who + std::to_string(i);
      EXPECT_TRUE(tags.count(tag)) << "lost the mark " << tag;
      EXPECT_TRUE(notes.count(tag)) << "lost the note " << tag;
    }
  EXPECT_EQ(doc["settings"]["title"], last_title);

  // A save on a revision an assistant has since replaced is refused, whatever it holds.
  Loaded stale = load();
  tool("mark_clips", {{"clips", {"plain.mp4"}}, {"note", "after"}});
  stale.doc["settings"]["title"] = "stale";
  EXPECT_EQ(save(stale.doc, stale.rev), 409);
  Json now = load().doc;
  EXPECT_EQ(now["clips"]["plain.mp4"]["note"], "after");
  EXPECT_EQ(now["settings"]["title"], last_title);
}

}  // namespace
}  // namespace montra::test

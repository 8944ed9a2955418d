#pragma once
// A project for the storyboard tools without a scan: library records given in walk order, a real
// store in a temporary service folder, and a context over both.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/json.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tool_text.h"
#include "library/library.h"
#include "project/cards.h"
#include "project/context.h"
#include "project/store.h"
#include "project/tools/tool_table.h"

namespace montra::test {

// A video shot at `local` ("YYYY-MM-DDTHH:MM:SS") lasting `dur` seconds.
inline Item video(std::string id, double dur, std::string local = "2024-07-03T10:00:00",
                  int64_t size = 1000) {
  Item it;
  it.id = std::move(id);
  it.name = std::filesystem::path(it.id).filename().string();
  it.kind = "video";
  it.dur = dur;
  it.size = size;
  it.t_local = std::move(local);
  return it;
}

inline Item photo(std::string id, std::string local = "2024-07-03T10:00:00") {
  Item it;
  it.id = std::move(id);
  it.name = std::filesystem::path(it.id).filename().string();
  it.kind = "photo";
  it.size = 500;
  it.t_local = std::move(local);
  return it;
}

class Project {
 public:
  explicit Project(std::vector<Item> items) {
    std::filesystem::create_directories(root());
    for (Item& it : items)
      if (it.full.empty()) it.full = (root() / it.id).string();
    lib_ = std::make_shared<Library>(root(), root() / "_montra");
    lib_->adopt(std::move(items));
    store_ = std::make_shared<Store>(lib_->work());
  }

  std::filesystem::path root() const { return tmp_.path() / "trip"; }
  Library& lib() { return *lib_; }
  Store& store() { return *store_; }

  void save(Json doc) {
    add_missing_keys(doc);
    store_->write(doc, "ui:test");
  }

  // A context on the live store; callers add the optional parts they need.
  std::shared_ptr<Ctx> ctx() {
    auto c = std::make_shared<Ctx>();
    c->lib = lib_;
    c->store = std::make_shared<LiveStore>(store_);
    return c;
  }
  CtxFactory factory() {
    return [this] { return ctx(); };
  }

  // A context on a fresh draft of the live store.
  std::shared_ptr<Ctx> draft_ctx() {
    auto c = ctx();
    c->store = std::make_shared<DraftStore>(store_);
    c->draft = true;
    return c;
  }

 private:
  TempDir tmp_;
  std::shared_ptr<Library> lib_;
  std::shared_ptr<Store> store_;
};

// A card of each kind.
inline Json clip_card(std::string uid, std::string clip, Json seg = nullptr) {
  return Json{{"uid", std::move(uid)}, {"type", "clip"}, {"clip", std::move(clip)}, {"seg", std::move(seg)}};
}
inline Json chapter_card(std::string uid, std::string title) {
  return Json{{"uid", std::move(uid)}, {"type", "chapter"}, {"title", std::move(title)}};
}

// The tool call must fail with "Error: " + `message`, and state.json and the revision must stay as they were.
inline void expect_refused(Project& p, const CtxFactory& f, const std::string& name, const Json& args,
                           const std::string& message) {
  auto bytes = [&] { return read_file(p.store().path()).value_or(""); };
  std::string before = bytes();
  long rev = p.store().rev();
  ToolResult r = tool_call(f, name, args);
  EXPECT_TRUE(r.is_error) << name << " " << args.dump();
  EXPECT_EQ(result_text(r), "Error: " + message) << args.dump();
  EXPECT_EQ(bytes(), before) << args.dump();
  EXPECT_EQ(p.store().rev(), rev) << args.dump();
}

}  // namespace montra::test

#pragma once
// What a storyboard tool works on: the context `Ctx` made for each call (the library, the document
// store, the optional components, the caller's helpers) and the stores it reads and changes — the
// project's live `Store` behind `LiveStore`, or the local assistant's `DraftStore` for one turn.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/json.h"
#include "project/components.h"

namespace montra {

class Library;
class Store;
struct Item;
struct Phrase;

// The store a tool reads and changes: the project's `Store`, or the local assistant's draft of it.
class DocStore {
 public:
  virtual ~DocStore() = default;
  virtual std::optional<Json> read() = 0;
  // A change that may decide on the way to leave the document as it is: `fn` runs on the current
  // document; when it returns a value the change is kept and the value returned, when it returns
  // nothing the document stays as it was and nothing is returned. What `fn` throws reaches the caller
  // with nothing kept.
  using MaybeChange = std::function<std::optional<Json>(Json&)>;
  virtual std::optional<Json> mutate_if(const MaybeChange& fn, std::string_view what) = 0;
  // A change that is always kept when `fn` returns normally.
  Json mutate(const std::function<Json(Json&)>& fn, std::string_view what) {
    return *mutate_if([&](Json& doc) { return std::optional<Json>(fn(doc)); }, what);
  }
};

// The live project store behind the DocStore interface.
class LiveStore : public DocStore {
 public:
  explicit LiveStore(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  std::optional<Json> read() override;
  std::optional<Json> mutate_if(const MaybeChange& fn, std::string_view what) override;
  Store& store() { return *store_; }

 private:
  std::shared_ptr<Store> store_;
};

// The local assistant's copy of the project for one turn. No lock, no revision, no guard: one turn at
// a time works on it.
class DraftStore : public DocStore {
 public:
  explicit DraftStore(std::shared_ptr<Store> live);
  std::optional<Json> read() override { return s; }
  std::optional<Json> mutate_if(const MaybeChange& fn, std::string_view what) override;

  std::shared_ptr<Store> live;
  Json base;  // the live document when the draft was made
  Json s;     // the draft document
  bool changed = false;
};

// The tools' context: made anew for every tool call, used by one thread.
class Ctx {
 public:
  using FrameGrabber =
      std::function<std::optional<std::string>(const std::filesystem::path&, std::optional<double>)>;
  using TranscriptLoader = std::function<std::vector<Phrase>(const Item&)>;
  using Prober = std::function<std::optional<double>(const std::filesystem::path&)>;

  std::shared_ptr<const Library> lib;
  std::shared_ptr<DocStore> store;
  std::shared_ptr<StudioView> studio;     // may be null
  std::shared_ptr<WindowView> ui;         // may be null
  std::shared_ptr<RendererView> builtin;  // may be null
  std::shared_ptr<IndexView> index;       // may be null
  FrameGrabber ffmpeg_frame;
  TranscriptLoader load_transcript;  // may be empty
  Prober probe;                      // may be empty
  bool draft = false;
  std::optional<std::string> change_summary;
  // True once whoever asked for this call has gone away (a closed connection); long tools check it
  // between steps and stop. May be empty (nobody to watch). Called from any thread.
  std::function<bool()> caller_gone;

  // The store's document, or empty settings, clips, board and notes when there is none.
  Json state();
  // Library items in scan order, and one by clip id.
  const std::vector<const Item*>& items();
  const Item* item(std::string_view clip_id);
  // Clip ids hidden from assistants; computed once.
  const std::unordered_set<std::string>& hidden();
  // The short analysis of an item (empty without an analysis).
  Json short_of(const Item& item) const;
  // The service folder.
  std::filesystem::path work() const;

 private:
  std::optional<std::vector<const Item*>> items_;
  std::shared_ptr<const std::unordered_set<std::string>> hidden_;
};

}  // namespace montra

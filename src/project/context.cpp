/*
 * Gives a tool its document and its view of the library. Changes run either on the live store or
 * on a private draft, which finish_draft later compares with `base`. A context works out its item
 * list and hidden ids on first use and keeps them, and the hidden set is also shared between
 * contexts under a mutex while they hold the same library. Without a library, document or index,
 * callers get empty values.
 */
#include "project/context.h"

#include <map>
#include <mutex>

#include "core/regex.h"
#include "core/text.h"
#include "library/library.h"
#include "project/store.h"
#include "project/tools/tool_table.h"

namespace montra {

// ---- Stores ----

std::optional<Json> LiveStore::read() { return store_->read(); }

std::optional<Json> LiveStore::mutate_if(const MaybeChange& fn, std::string_view what) {
  return store_->mutate([&](Json& doc) { return fn(doc); }, what);
}

namespace {
Json empty_state() {
  return Json{{"settings", Json::object()},
              {"clips", Json::object()},
              {"board", Json::array()},
              {"notes", Json::array()}};
}
}  // namespace

// `base` and `s` start equal, and mutate_if changes `s` alone, so the difference between them is
// what the turn did.
DraftStore::DraftStore(std::shared_ptr<Store> live_store) : live(std::move(live_store)) {
  auto doc = live->read();
  base = doc ? *doc : empty_state();
  s = base;
}

// `fn` works on a copy, so a throw or an empty result leaves `s` and `changed` as they were.
std::optional<Json> DraftStore::mutate_if(const MaybeChange& fn, std::string_view) {
  Json copy = s;
  std::optional<Json> result = fn(copy);
  if (!result) return result;
  s = std::move(copy);
  changed = true;
  return result;
}

// ---- Context ----

Json Ctx::state() {
  std::optional<Json> doc = store ? store->read() : std::nullopt;
  if (!doc || !doc->is_object()) return empty_state();
  return std::move(*doc);
}

const std::vector<const Item*>& Ctx::items() {
  if (!items_) {
    items_.emplace();
    if (lib) {
      items_->reserve(lib->scan_order().size());
      for (const std::string& key : lib->scan_order())
        if (const Item* it = lib->find(key)) items_->push_back(it);
    }
  }
  return *items_;
}

const Item* Ctx::item(std::string_view clip_id) { return lib ? lib->find_by_id(clip_id) : nullptr; }

void IndexView::set_desc(const Item&, const std::string&, const Json&, const std::string&) {
  throw ToolError("footage analysis is not available");
}

Json Ctx::short_of(const Item& it) const {
  if (!index) return Json::object();
  Json s = index->short_of(it);
  if (!s.is_object()) return Json::object();
  return s;
}

std::filesystem::path Ctx::work() const { return lib ? lib->work() : std::filesystem::path(); }

namespace {

std::unordered_set<std::string> hidden_in(const std::vector<const Item*>& items) {
  static const Regex derived(R"(proxy|preview|_final|render|^card_|^title|_v\d+(?:_|\.|$))",
                             {.caseless = true});
  // Runs on the lower-cased stem and only at its end: "beach_small" becomes "beach" and groups
  // with the full-size "Beach", while "small_beach" stays whole.
  static const Regex reduced(R"([_.\-](?:mini|small|lowres|low)$)");
  std::unordered_set<std::string> hidden;
  // Copies of one shot: same base name (less a "small"-like suffix), kind and whole seconds.
  std::map<std::tuple<std::string, std::string, double>, const Item*> best;
  std::vector<std::pair<std::tuple<std::string, std::string, double>, const Item*>> grouped;
  for (const Item* it : items) {
    std::string stem = std::filesystem::path(it->name).stem().string();
    if (derived.found_in(stem) || it->dur.value_or(0) > 600) {
      hidden.insert(it->id);
      continue;
    }
    std::string base = to_lower(stem);
    if (auto m = reduced.search(base)) base.erase(m->spans[0].first);
    // Durations are rounded to whole seconds: 11.8 and 12.3 both give 12 and can match, 12.3 and
    // 12.7 cannot.
    auto key = std::make_tuple(std::move(base), it->kind, std::nearbyint(it->dur.value_or(0)));
    auto [pos, fresh] = best.emplace(key, it);
    // The largest file represents its group; on equal sizes the one scanned first stays.
    if (!fresh && it->size > pos->second->size) pos->second = it;
    grouped.emplace_back(std::move(key), it);
  }
  // A second pass is needed because a later, larger copy can still replace the group's best.
  for (auto& [key, it] : grouped)
    if (best.at(key) != it) hidden.insert(it->id);
  return hidden;
}

}  // namespace

const std::unordered_set<std::string>& Ctx::hidden() {
  if (hidden_) return *hidden_;
  // The rule depends on the library alone, which never changes once scanned, so the set is worked out
  // once per library and shared by the contexts of every later call.
  static std::mutex mutex;
  // Weak, so the cache does not keep a dropped library alive. Comparing owners rather than
  // addresses keeps a new library at a reused address from getting the old set.
  static std::weak_ptr<const Library> for_lib;
  static std::shared_ptr<const std::unordered_set<std::string>> cached;
  std::shared_ptr<const std::unordered_set<std::string>> set;
  {
    std::lock_guard lock(mutex);
    bool same = lib && !for_lib.expired() && !for_lib.owner_before(lib) && !lib.owner_before(for_lib);
    if (same) set = cached;
  }
  // Computed outside the lock: two threads may both do the work, but they reach equal sets.
  if (!set) {
    set = std::make_shared<const std::unordered_set<std::string>>(hidden_in(items()));
    if (lib) {
      std::lock_guard lock(mutex);
      for_lib = lib;
      cached = set;
    }
  }
  hidden_ = std::move(set);
  return *hidden_;
}

}  // namespace montra

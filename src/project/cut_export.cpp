/*
 * Compares storyboards, turns them into cut items and brings an assistant's draft back into the
 * live project. finish_draft drives most of it: it compares the signatures of the draft and its
 * base, merges clips, settings and notes into the live document, and then either installs the
 * draft's board or writes it as an offer. An offer passes through board_to_cut, which replaces
 * fragment ids with their bounds, and carries a summary of the changes by card number. cut_item
 * builds the same kind of cut items from what an assistant sends.
 */
#include "project/cut_export.h"

#include <algorithm>

#include "core/fs.h"
#include "core/text.h"
#include "library/library.h"
#include "project/cards.h"
#include "project/context.h"
#include "project/store.h"
#include "project/tools/tool_table.h"

namespace montra {

namespace {

// Serialises with object keys sorted at every level, so equal layouts give equal texts.
void dump_sorted(const Json& v, std::string& out) {
  if (v.is_object()) {
    // The views and pointers refer into `v`, which stays unchanged while they are in use.
    std::vector<std::pair<std::string_view, const Json*>> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.emplace_back(it.key(), &it.value());
    std::sort(keys.begin(), keys.end(), [](auto& a, auto& b) { return a.first < b.first; });
    out += '{';
    bool first = true;
    for (auto& [k, val] : keys) {
      if (!first) out += ',';
      first = false;
      out += Json(k).dump();
      out += ':';
      dump_sorted(*val, out);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const Json& e : v) {
      if (!first) out += ',';
      first = false;
      dump_sorted(e, out);
    }
    out += ']';
  } else {
    // Invalid UTF-8 in a value is replaced rather than thrown on, so a damaged text cannot stop a
    // comparison.
    out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

}  // namespace

// Chapters do not count as content: an empty board or one of chapters alone is not busy, and
// neither is any board in a draft context.
bool board_busy(const Json& doc, const Ctx& ctx) {
  if (ctx.draft) return false;
  for (const Json& card : array_or_empty(get_or_null(doc, "board")))
    if (text_of(get_or_null(card, "type")) != "chapter") return true;
  return false;
}

// The text stands for what the cards say, not for their identity: `uid` is left out, so a card
// made again with the same content compares equal. A missing field and a null one also compare
// equal.
std::string board_sig(const Json& doc) {
  Json list = Json::array();
  for (const Json& card : array_or_empty(get_or_null(doc, "board"))) {
    Json s = Json::object();
    for (const char* key : {"type", "clip", "title", "path", "dur", "tr", "texts", "note"})
      s[key] = get_or_null(card, key);
    // A fragment enters by its bounds instead of its id, so moving its start changes the signature
    // though the card is untouched, and an equal fragment under a new id does not. An id with no
    // fragment gives [null, null], which still differs from a card without `seg`.
    const Json& seg_id = get_or_null(card, "seg");
    if (truthy(seg_id)) {
      const Json* seg = find_seg(doc, text_of(get_or_null(card, "clip")), seg_id);
      s["r"] = seg ? Json::array({get_or_null(*seg, "in"), get_or_null(*seg, "out")})
                   : Json::array({nullptr, nullptr});
    }
    list.push_back(std::move(s));
  }
  std::string out;
  dump_sorted(list, out);
  return out;
}

Json board_to_cut(Ctx& ctx, const Json& doc) {
  Json items = Json::array();
  for (const Json& card : array_or_empty(get_or_null(doc, "board"))) {
    std::string type = text_of(get_or_null(card, "type"));
    Json x = Json::object();
    if (type == "chapter") {
      x = Json{{"type", "chapter"}, {"title", text_of(get_or_null(card, "title"))}};
    } else if (type == "gap") {
      const Json& dur = get_or_null(card, "dur");
      x = Json{{"type", "gap"},
               {"note", text_of(get_or_null(card, "note"))},
               {"dur", truthy(dur) ? dur : Json(5)}};
    } else if (type == "asset") {
      x = Json{{"type", "asset"}, {"file", get_or_null(card, "path")}, {"title", get_or_null(card, "title")}};
      for (const char* key : {"in", "out", "dur"})
        if (!get_or_null(card, key).is_null()) x[key] = card[key];
    } else {
      std::string clip = text_of(get_or_null(card, "clip"));
      const Item* it = ctx.item(clip);
      // A card whose clip is not in the library is left out, so the result can be shorter than the
      // board and its positions need not match card numbers.
      if (!it) continue;
      if (!it->is_video()) {
        x = Json{{"type", "photo"}, {"file", clip}};
        if (!get_or_null(card, "dur").is_null()) x["dur"] = card["dur"];
      } else {
        x = Json{{"type", "clip"}, {"file", clip}};
        // With no matching fragment the item has no `in` or `out` and names just the clip.
        if (const Json* seg = find_seg(doc, clip, get_or_null(card, "seg"))) {
          x["in"] = get_or_null(*seg, "in");
          x["out"] = get_or_null(*seg, "out");
          if (truthy(get_or_null(*seg, "label"))) x["label"] = (*seg)["label"];
        }
      }
    }
    // A gap already has its note, written even when empty.
    if (type != "gap" && truthy(get_or_null(card, "note"))) x["note"] = card["note"];
    if (truthy(get_or_null(card, "tr"))) x["transition"] = card["tr"];
    if (!get_or_null(card, "texts").is_null()) x["texts"] = card["texts"];
    items.push_back(std::move(x));
  }
  return items;
}

namespace {
// Takes a copy to sort and thin out: {3, 1, 3} gives "#1, #3".
std::string numbers_text(std::vector<size_t> numbers) {
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  std::string out;
  for (size_t n : numbers) {
    if (!out.empty()) out += ", ";
    out += "#" + std::to_string(n);
  }
  return out;
}
}  // namespace

std::string board_change_summary(Ctx&, const Json& base, const Json& now) {
  const bool ru = lang_is_ru();
  const Json& old_board = array_or_empty(get_or_null(base, "board"));
  const Json& new_board = array_or_empty(get_or_null(now, "board"));
  // Cards are matched by uid across the two boards; when a uid repeats, emplace keeps its first
  // position.
  std::unordered_map<std::string, size_t> old_at, new_at;
  for (size_t i = 0; i < old_board.size(); ++i) old_at.emplace(text_of(get_or_null(old_board[i], "uid")), i);
  for (size_t i = 0; i < new_board.size(); ++i) new_at.emplace(text_of(get_or_null(new_board[i], "uid")), i);

  std::vector<std::string> parts;
  // Removed cards are numbered by the old board, added and edited ones by the new board, all from
  // 1.
  std::vector<size_t> removed, added;
  for (size_t i = 0; i < old_board.size(); ++i)
    if (!new_at.count(text_of(get_or_null(old_board[i], "uid")))) removed.push_back(i + 1);
  for (size_t i = 0; i < new_board.size(); ++i)
    if (!old_at.count(text_of(get_or_null(new_board[i], "uid")))) added.push_back(i + 1);
  if (!removed.empty()) parts.push_back((ru ? "убрал " : "removed ") + numbers_text(removed));
  if (!added.empty()) parts.push_back((ru ? "добавил " : "added ") + numbers_text(added));

  struct Label {
    const char* key;
    const char* en;
    const char* ru;
    bool on;
  };
  // `on` selects the wording: "text on #2" but "transition of #2". The bounds check below uses
  // index 4 for "piece", so a reordering here must update it.
  static const Label labels[] = {
      {"texts", "text", "текст", true},       {"note", "note", "заметка", true},
      {"tr", "transition", "переход", false}, {"dur", "duration", "длительность", false},
      {"seg", "piece", "кусок", false},       {"title", "title", "название", false}};
  // A vector rather than a map, so labels appear in the order their first change was found.
  std::vector<std::pair<const Label*, std::vector<size_t>>> filed;
  auto file = [&](const Label* label, size_t n) {
    for (auto& [l, nums] : filed)
      if (l == label) {
        nums.push_back(n);
        return;
      }
    filed.push_back({label, {n}});
  };
  std::vector<size_t> common_old;  // base positions of the shared cards, in new-board order
  for (size_t i = 0; i < new_board.size(); ++i) {
    const Json& card = new_board[i];
    auto o = old_at.find(text_of(get_or_null(card, "uid")));
    if (o == old_at.end()) continue;
    const Json& before = old_board[o->second];
    common_old.push_back(o->second);
    for (const Label& label : labels)
      if (get_or_null(card, label.key) != get_or_null(before, label.key)) file(&label, i + 1);
    // The same fragment id can have different bounds in the two documents, which comparing `seg`
    // alone would miss. The id test also keeps a card with a swapped fragment from being filed
    // twice.
    const Json& seg_id = get_or_null(card, "seg");
    if (truthy(seg_id) && seg_id == get_or_null(before, "seg")) {
      const Json* a = find_seg(base, text_of(get_or_null(before, "clip")), seg_id);
      const Json* b = find_seg(now, text_of(get_or_null(card, "clip")), seg_id);
      auto bounds = [](const Json* s) {
        return s ? Json::array({get_or_null(*s, "in"), get_or_null(*s, "out")})
                 : Json::array({nullptr, nullptr});
      };
      if (bounds(a) != bounds(b)) file(&labels[4], i + 1);
    }
  }
  for (auto& [label, nums] : filed)
    parts.push_back(std::string(ru ? label->ru : label->en) + " " +
                    (ru ? (label->on ? "на" : "у") : (label->on ? "on" : "of")) + " " + numbers_text(nums));
  // Only the relative order of shared cards counts. From A, B, C to A, X, C the positions are 0, 2
  // and nothing is reported; to C, A they are 2, 0 and the order has changed.
  if (!std::is_sorted(common_old.begin(), common_old.end()))
    parts.push_back(ru ? "поменял порядок" : "changed the order");

  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += "; ";
    out += p;
  }
  return out;
}

// ---- Layout offers ----

Json cut_item(Ctx& ctx, const Json& doc, const Json& item) {
  std::string type = to_lower(text_of(get_or_null(item, "type")));
  // A missing type means a clip. An unknown type also reaches the last branch, where clip_or_fail
  // has to find its `clip`.
  if (type.empty()) type = "clip";
  Json x = Json::object();
  if (type == "chapter") {
    x = Json{{"type", "chapter"},
             {"title", text_of(get_or_null(item, "title"))},
             {"note", text_of(get_or_null(item, "note"))}};
  } else if (type == "gap") {
    const Json& secs = get_or_null(item, "seconds");
    x = Json{{"type", "gap"},
             {"note", text_of(get_or_null(item, "note"))},
             {"dur", truthy(secs) ? secs : Json(5)}};
  } else if (type == "asset") {
    x = Json{{"type", "asset"},
             {"file", get_or_null(item, "file")},
             {"title", get_or_null(item, "title")},
             {"dur", get_or_null(item, "seconds")}};
  } else {
    const Item& it = clip_or_fail(ctx, text_of(get_or_null(item, "clip")));
    if (!it.is_video()) {
      x = Json{{"type", "photo"}, {"file", it.id}};
      if (!get_or_null(item, "seconds").is_null()) x["dur"] = item["seconds"];
    } else {
      x = Json{{"type", "clip"}, {"file", it.id}};
      const Json& frag = get_or_null(item, "fragment_id");
      // A fragment id takes precedence over `start` and `end`, and an unknown one is an error
      // rather than a fallback to the whole clip.
      if (truthy(frag)) {
        const Json* seg = find_seg(doc, it.id, frag);
        if (!seg) throw ToolError("the clip has no fragment " + text_of(frag));
        x["in"] = get_or_null(*seg, "in");
        x["out"] = get_or_null(*seg, "out");
        if (truthy(get_or_null(*seg, "label"))) x["label"] = (*seg)["label"];
      } else if (!get_or_null(item, "start").is_null() || !get_or_null(item, "end").is_null()) {
        // One bound is enough: on a 12.5 s clip, `start` 3 alone gives 3 to 12.5, and `end` 4
        // alone gives 0 to 4. An unknown length makes the missing end 0.
        x["in"] = number_or(get_or_null(item, "start"), 0);
        const Json& end = get_or_null(item, "end");
        x["out"] = end.is_null() ? Json(it.dur.value_or(0)) : end;
      }
    }
  }
  if (truthy(get_or_null(item, "note"))) x["note"] = item["note"];
  // Only an object is carried over; a transition given as plain text is dropped here.
  if (get_or_null(item, "transition").is_object()) x["transition"] = item["transition"];
  return x;
}

// There is one offer file per service folder, so a new offer takes the place of the previous one.
void propose_offer(Ctx& ctx, const Json& items, std::string_view title, std::string_view note) {
  Json offer{{"title", title}, {"note", note}, {"items", items}};
  std::filesystem::path path = ctx.work() / "claude_cut.json";
  atomic_write_via(path, ctx.work() / "claude_cut.json.tmp", dump_indent1(offer));
}

// Returns nothing when the store is not a draft or no change was kept in it. Otherwise "applied"
// means the board was replaced, "proposed" that it awaits as an offer, and "other" that the
// board's signature stayed the same.
std::optional<std::string> finish_draft(Ctx& ctx, std::optional<std::string> title) {
  auto* draft = dynamic_cast<DraftStore*>(ctx.store.get());
  if (!draft || !draft->changed) return std::nullopt;
  const Json& base = draft->base;
  const Json& now = draft->s;
  const bool board_changed = board_sig(now) != board_sig(base);
  // Judged on the board the draft started from: with nothing but chapters there, the new board can
  // go in directly.
  bool empty = true;
  for (const Json& card : array_or_empty(get_or_null(base, "board")))
    if (text_of(get_or_null(card, "type")) != "chapter") empty = false;

  LiveStore live(draft->live);
  live.mutate(
      [&](Json& doc) {
        // A three-way merge by top-level key: just the keys the draft added, changed or removed
        // since `base` are written. If the draft edits clip A while clip B changes live, both
        // edits stay; if both touch clip A, the draft's whole record wins.
        for (const char* section : {"clips", "settings"}) {
          const Json& was = object_or_empty(get_or_null(base, section));
          const Json& is = object_or_empty(get_or_null(now, section));
          if (!doc[section].is_object()) doc[section] = Json::object();
          Json& target = doc[section];
          for (auto it = was.begin(); it != was.end(); ++it)
            if (!is.contains(it.key())) target.erase(it.key());
          for (auto it = is.begin(); it != is.end(); ++it)
            if (!was.contains(it.key()) || was[it.key()] != it.value()) target[it.key()] = it.value();
        }
        // Notes are matched by id: those the draft deleted go, those it added are appended, and
        // notes added live in the meantime stay.
        std::unordered_set<std::string> base_ids, draft_ids;
        for (const Json& n : array_or_empty(get_or_null(base, "notes")))
          base_ids.insert(text_of(get_or_null(n, "id")));
        for (const Json& n : array_or_empty(get_or_null(now, "notes")))
          draft_ids.insert(text_of(get_or_null(n, "id")));
        Json notes = Json::array();
        for (const Json& n : array_or_empty(get_or_null(doc, "notes"))) {
          std::string id = text_of(get_or_null(n, "id"));
          if (base_ids.count(id) && !draft_ids.count(id)) continue;
          notes.push_back(n);
        }
        for (const Json& n : array_or_empty(get_or_null(now, "notes")))
          if (!base_ids.count(text_of(get_or_null(n, "id")))) notes.push_back(n);
        doc["notes"] = std::move(notes);
        if (board_changed && empty) {
          // Must come before the next assignment, which overwrites the live board being kept here.
          doc["prevBoard"] = get_or_null(doc, "board").is_null() ? Json::array() : doc["board"];
          doc["board"] = array_or_empty(get_or_null(now, "board"));
        }
        return Json();
      },
      tl("правки ассистента", "assistant edits"));

  if (board_changed && !empty) {
    std::string summary = board_change_summary(ctx, base, now);
    ctx.change_summary = summary;
    // The summary can be empty although the signatures differ, for example when just an asset's
    // `path` changed, which has no label; the offer then gets the general note.
    propose_offer(ctx, board_to_cut(ctx, now), title.value_or(tl("Раскладка ассистента", "Assistant layout")),
             summary.empty() ? tl("правки ассистента", "assistant edits") : summary);
    return "proposed";
  }
  return board_changed ? "applied" : "other";
}

}  // namespace montra

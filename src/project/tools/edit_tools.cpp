// Marks, fragments and storyboard cards: the tools that change what the user edits by hand.
//
// Every change runs inside the store's `mutate`, and every lookup and check runs inside the change
// function too: when any part of a call fails, the copy is dropped and nothing reaches state.json, not
// even a fragment made for an earlier item of the same call.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>

#include "core/fs.h"
#include "core/text.h"
#include "library/library.h"
#include "project/cards.h"
#include "project/context.h"
#include "project/cut_export.h"
#include "project/store.h"
#include "project/tools/args.h"
#include "project/tools/handlers.h"

namespace fs = std::filesystem;

namespace montra {

namespace {

// ---- Small readers ----

// An argument written back as the assistant gave it, for the change descriptions.
std::string as_given(const Json& v) {
  // Texts go in bare, without the quotes dump() would add. storyboard_move also prints its
  // resulting positions with this.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer() || v.is_number_unsigned()) return std::to_string(v.get<long long>());
  if (v.is_number_float()) return py_float(v.get<double>());
  return v.dump();
}

std::string file_name(std::string_view clip_id) {
  size_t slash = clip_id.rfind('/');
  return std::string(slash == std::string_view::npos ? clip_id : clip_id.substr(slash + 1));
}

// Returns a reference into doc for editing in place. Indexing a missing key adds it as null, and
// null or another non-list value becomes an empty list, so callers can insert and erase without
// testing the type.
Json& board_of(Json& doc) {
  if (!doc["board"].is_array()) doc["board"] = Json::array();
  return doc["board"];
}

// The fragment of a clip by id inside the document being changed; ToolError "no such fragment".
Json& fragment_or_fail(Json& doc, const std::string& clip_id, const Json& id) {
  // The shape is tested through get_or_null first, because the writable operator[] below would add
  // missing keys or throw on another type. The returned reference names a slot in the list:
  // sorting or replacing `segs` can leave it on another fragment or on nothing.
  const Json& clips = get_or_null(doc, "clips");
  const Json& rec = get_or_null(clips, clip_id);
  if (rec.is_object() && get_or_null(rec, "segs").is_array())
    for (Json& seg : doc["clips"][clip_id]["segs"])
      if (seg.is_object() && get_or_null(seg, "id") == id) return seg;
  throw ToolError("no such fragment");
}

// An asset's file is named relative to the service folder; one that resolves outside it is refused, so
// an assistant cannot point the renderer at arbitrary files on this computer.
void check_asset_file(Ctx& ctx, const std::string& file) {
  if (file.empty()) throw ToolError("an asset needs a file (relative to _montra)");
  // Joining with an absolute path discards the left side, so "/tmp/a.png" is tested as it stands,
  // not as a file under the service folder.
  if (!path_within(ctx.work() / fs::path(file), ctx.work()))
    throw ToolError("asset file must be inside _montra: " + file);
}

// Never removes `noteBy`, which is enough for a new card; storyboard_update clears the key itself
// when a note is emptied.
void ai_note(Json& card) {
  if (truthy(get_or_null(card, "note"))) card["noteBy"] = "ai";
}

// ---- Cards from a tool's items ----

Json _new_card(Ctx& ctx, Json& doc, const Json& item) {
  // Builds one card and leaves placing it to the caller. It can still change doc, since a video
  // clip with start or end gets a fragment through ensure_fragment, so it belongs inside a change
  // function. An absent, empty or unknown type is handled as a clip.
  if (!item.is_object()) throw ToolError("items must be objects");
  std::string type = to_lower(arg_str(item, "type").value_or(""));
  if (type.empty()) type = "clip";
  std::string note = arg_str(item, "note").value_or("");
  Json card;
  if (type == "chapter") {
    card = Json{
        {"uid", new_uid()}, {"type", "chapter"}, {"title", arg_str(item, "title").value_or("")}, {"note", note}};
  } else if (type == "gap") {
    // `seconds` is tried before `duration` and zero counts as not given: seconds 0 with duration 3
    // gives 3, and with neither the gap lasts 5.
    double dur = 5;
    for (const char* key : {"seconds", "duration"})
      if (auto v = arg_num(item, key); v && *v != 0) {
        dur = *v;
        break;
      }
    card = Json{{"uid", new_uid()}, {"type", "gap"}, {"note", note}, {"dur", dur}, {"by", "ai"}};
  } else if (type == "asset") {
    std::string file = arg_str(item, "file").value_or("");
    check_asset_file(ctx, file);
    // The kind comes from the name alone: "Title.PNG" is lowered and becomes an image, and an
    // extension outside the list means video.
    std::string lower = to_lower(file);
    bool image = false;
    for (const char* ext : {".png", ".jpg", ".jpeg", ".webp"}) image = image || ends_with(lower, ext);
    auto secs = arg_num(item, "seconds");
    card = Json{{"uid", new_uid()},
                {"type", "asset"},
                {"path", file},
                {"kind", image ? "image" : "video"},
                {"title", arg_str(item, "title").value_or("")},
                {"note", note},
                {"dur", secs ? Json(*secs) : Json()},
                {"in", nullptr},
                {"out", nullptr}};
  } else {
    // The card keeps it.id, not the text the caller sent, because delete_fragment and set_piece
    // match cards to clips by that id.
    const Item& it = clip_or_fail(ctx, arg_str(item, "clip").value_or(""));
    card = Json{{"uid", new_uid()}, {"type", "clip"}, {"clip", it.id}, {"seg", nullptr}, {"note", note}};
    if (!it.is_video()) {
      if (auto secs = arg_num(item, "seconds")) card["dur"] = *secs;
    } else if (auto frag = arg_str(item, "fragment_id"); frag && !frag->empty()) {
      // A named fragment wins over start and end, which are then not read.
      if (!find_seg(doc, it.id, Json(*frag))) throw ToolError("the clip has no fragment " + *frag);
      card["seg"] = *frag;
    } else {
      auto start = arg_num(item, "start");
      auto end = arg_num(item, "end");
      // One bound is enough: start 12 alone asks for 12 to the clip's length, or to 1e9 when that
      // is unknown, and end alone begins at 0. With neither, `seg` stays null and no fragment is
      // made.
      if (start || end) {
        Json seg = ensure_fragment(doc, it, start.value_or(0), end.value_or(it.dur.value_or(1e9)),
                               arg_str(item, "label").value_or(""), arg_bool(item, "exact").value_or(false));
        card["seg"] = seg["id"];
      }
    }
  }
  ai_note(card);
  return card;
}

// ---- Marks and fragments ----

Json mark_clips(Ctx& ctx, const Json& args) {
  Json clips = required_list(args, "clips");
  auto note = arg_str(args, "note");
  auto place = arg_str(args, "place");
  auto audio = arg_str(args, "audio");
  std::optional<std::string> status;
  if (args.contains("status")) status = text_of(args["status"]);
  auto strings = [&](const char* key) {
    std::vector<std::string> out;
    const Json& v = get_or_null(args, key);
    if (v.is_null()) return out;
    for (const Json& t : v.is_array() ? v : Json::array({v})) {
      if (!t.is_string()) throw ToolError(std::string(key) + " must be a list of texts");
      out.push_back(t.get<std::string>());
    }
    return out;
  };
  std::vector<std::string> tags_add = strings("tags_add"), tags_remove = strings("tags_remove");

  std::string what = std::to_string(clips.size());
  // The change function returns a plain number, not an optional, so mutate writes the document
  // even when the values were already the same.
  size_t changed = ctx.store->mutate(
      [&](Json& doc) {
        // Two names that resolve to the same clip count once in the answer.
        std::set<std::string> touched;
        for (const Json& ref : clips) {
          if (!ref.is_string()) throw ToolError("clips must be a list of clip names");
          const Item& it = clip_or_fail(ctx, ref.get<std::string>());
          Json& rec = clip_state(doc, it.id);
          // A null status still counts as given, unlike a null note, place or audio. Values other
          // than "must" and "out" reset the field to null, and leaving the argument out keeps it.
          if (status) rec["status"] = *status == "must" || *status == "out" ? Json(*status) : Json();
          if (note) rec["note"] = *note;
          if (place) rec["place"] = *place;
          if (audio) rec["audio"] = *audio;
          if (!tags_add.empty() || !tags_remove.empty()) {
            if (!rec["tags"].is_array()) rec["tags"] = Json::array();
            // Additions are compared with the list from before the removal as well as with the new
            // one. With tags a and b, removing a and adding a, c, c gives b, c: the old a blocks
            // its own return, and the second c finds the first. Stored values that are not texts
            // are kept.
            const Json before = rec["tags"];
            Json tags = Json::array();
            for (const Json& t : before)
              if (!t.is_string() || std::find(tags_remove.begin(), tags_remove.end(), t.get<std::string>()) ==
                                        tags_remove.end())
                tags.push_back(t);
            // A tag given twice, or one the clip already had, is kept once.
            for (const std::string& t : tags_add)
              if (std::find(before.begin(), before.end(), Json(t)) == before.end() &&
                  std::find(tags.begin(), tags.end(), Json(t)) == tags.end())
                tags.push_back(t);
            rec["tags"] = std::move(tags);
          }
          touched.insert(it.id);
        }
        return Json(touched.size());
      },
      tl("отметки: " + what + " клип(ов)", "marks: " + what + " clip(s)"));
  return Json::array({text_block("OK: " + std::to_string(changed) + " clip(s) updated")});
}

// Answers with the bounds as stored, which may differ from those requested, under the names the
// arguments use.
Json fragment_answer(const Json& seg) {
  return Json::array({json_block(Json{{"fragment_id", get_or_null(seg, "id")},
                                      {"start", get_or_null(seg, "in")},
                                      {"end", get_or_null(seg, "out")}})});
}

Json add_fragment(Ctx& ctx, const Json& args) {
  const Item& it = clip_or_fail(ctx, required_str(args, "clip"));
  double start = required_num(args, "start");
  double end = required_num(args, "end");
  std::string label = arg_str(args, "label").value_or("");
  bool exact = arg_bool(args, "exact").value_or(false);
  Json seg = ctx.store->mutate(
      [&](Json& doc) { return ensure_fragment(doc, it, start, end, label, exact); },
      tl("фрагмент ", "fragment ") + file_name(it.id) + " " + fmt_seconds(start) + "–" + fmt_seconds(end));
  return fragment_answer(seg);
}

Json update_fragment(Ctx& ctx, const Json& args) {
  const Item& it = clip_or_fail(ctx, required_str(args, "clip"));
  Json id = required_str(args, "fragment_id");
  auto start = arg_num(args, "start");
  auto end = arg_num(args, "end");
  auto label = arg_str(args, "label");
  auto exact = arg_bool(args, "exact");
  Json seg = ctx.store->mutate(
      [&](Json& doc) {
        Json& seg = fragment_or_fail(doc, it.id, id);
        // Rounding to hundredths comes before the length test, so the test sees what will be
        // stored. A bound not given comes from the stored fragment: 4–6 with a new start of 5.9 is
        // 0.1 s long and is refused.
        if (start) seg["in"] = round_half_even(std::max(0.0, *start), 2);
        if (end) seg["out"] = round_half_even(*end, 2);
        if (!long_enough(number_or(get_or_null(seg, "in"), 0), number_or(get_or_null(seg, "out"), 0)))
          throw ToolError("the piece is shorter than 0.2 s");
        if (label) seg["label"] = *label;
        if (exact) seg["mode"] = *exact ? "exact" : "loose";
        if (start) {
          // Keep the clip's fragments in source order, as everywhere else.
          Json& segs = doc["clips"][it.id]["segs"];
          std::stable_sort(segs.begin(), segs.end(), [](const Json& a, const Json& b) {
            return number_or(get_or_null(a, "in"), 0) < number_or(get_or_null(b, "in"), 0);
          });
          // After the sort, `seg` still names the same slot, which may hold another fragment: with
          // starts 1 and 5, moving the first to 8 puts the other in its slot. The lookup by id
          // finds the right one.
          return Json(fragment_or_fail(doc, it.id, id));
        }
        // A copy, because the document this reference points into is gone once mutate returns.
        return Json(seg);
      },
      tl("фрагмент ", "fragment ") + file_name(it.id));
  return fragment_answer(seg);
}

Json delete_fragment(Ctx& ctx, const Json& args) {
  const Item& it = clip_or_fail(ctx, required_str(args, "clip"));
  Json id = required_str(args, "fragment_id");
  size_t removed = ctx.store->mutate(
      [&](Json& doc) {
        // Called only for its error, so an unknown id stops the call before either list is
        // rebuilt.
        fragment_or_fail(doc, it.id, id);
        Json& segs = doc["clips"][it.id]["segs"];
        Json kept = Json::array();
        for (const Json& s : segs)
          if (!s.is_object() || get_or_null(s, "id") != id) kept.push_back(s);
        segs = std::move(kept);
        // Fragment ids are unique within their clip only, so a card goes when both its clip and its
        // fragment match.
        Json& board = board_of(doc);
        Json cards = Json::array();
        size_t n = 0;
        for (const Json& c : board) {
          if (get_or_null(c, "seg") == id && text_of(get_or_null(c, "clip")) == it.id) {
            ++n;
            continue;
          }
          cards.push_back(c);
        }
        board = std::move(cards);
        return Json(n);
      },
      tl("удалён фрагмент ", "fragment removed ") + file_name(it.id));
  std::string answer = "OK: fragment deleted";
  if (removed > 0) answer += ", " + std::to_string(removed) + " storyboard card(s) removed";
  return Json::array({text_block(answer)});
}

// ---- Storyboard ----

Json storyboard_add(Ctx& ctx, const Json& args) {
  Json items = required_list(args, "items");
  auto position = arg_int(args, "position");
  std::string n = std::to_string(items.size());
  size_t at = ctx.store->mutate(
      [&](Json& doc) {
        Json cards = Json::array();
        // The cards are built before the board reference is taken, since _new_card works on the
        // same document and may add to it.
        for (const Json& item : items) cards.push_back(_new_card(ctx, doc, item));
        Json& board = board_of(doc);
        long long size = static_cast<long long>(board.size());
        // Positions count from 1, and absent or 0 means the end. On a board of 4, position 2 gives
        // index 1, 9 is held to 4 and appends, and -3 is held to 0, the front.
        long long index = !position || *position == 0 ? size : std::clamp(*position - 1, 0LL, size);
        board.insert(board.begin() + index, cards.begin(), cards.end());
        return Json(index);
      },
      tl("сториборд: +" + n + " карт.", "storyboard: +" + n + " cards"));
  return Json::array({text_block("OK: added " + n + " card(s) at #" + std::to_string(at + 1))});
}

Json storyboard_remove(Ctx& ctx, const Json& args) {
  Json refs = required_list(args, "cards");
  std::string n = std::to_string(refs.size());
  size_t removed = ctx.store->mutate(
      [&](Json& doc) {
        // References are all resolved before the first erase, so they speak of the same board. The
        // set drops repeats and sorts the indexes.
        std::set<size_t> found;
        for (const Json& ref : refs) found.insert(find_card(doc, ref));
        Json& board = board_of(doc);
        // Goes from the highest index down, so an erase does not shift those still to go: for 1
        // and 3, erasing 1 first would put the old card 4 at index 3.
        for (auto i = found.rbegin(); i != found.rend(); ++i)
          board.erase(board.begin() + static_cast<long>(*i));
        return Json(found.size());
      },
      tl("сториборд: −" + n + " карт.", "storyboard: −" + n + " cards"));
  return Json::array({text_block("OK: removed " + std::to_string(removed) + " card(s)")});
}

Json storyboard_move(Ctx& ctx, const Json& args) {
  const Json& card = required(args, "card");
  // Rejects an absent or null `to`, so the optional dereferenced next is not empty.
  required(args, "to");
  long long to = *arg_int(args, "to");
  std::string from_text = as_given(card), to_text = as_given(args["to"]);
  Json moved = ctx.store->mutate(
      [&](Json& doc) {
        size_t i = find_card(doc, card);
        Json& board = board_of(doc);
        Json c = board[i];
        board.erase(board.begin() + static_cast<long>(i));
        // `to` counts from 1 in the finished order. With 5 cards, moving #2 to 4 leaves 4 cards
        // and inserts at index 3, so it ends as #4; 99 is held to index 4 and it ends as #5. The
        // answer reports the resulting place.
        long long j = std::clamp(to - 1, 0LL, static_cast<long long>(board.size()));
        board.insert(board.begin() + j, std::move(c));
        return Json::array({i + 1, j + 1});
      },
      tl("сториборд: карточка #" + from_text + " → #" + to_text,
         "storyboard: card #" + from_text + " → #" + to_text));
  return Json::array({text_block("OK: moved #" + as_given(moved[0]) + " → #" + as_given(moved[1]))});
}

// Gives a clip card the piece [start, end]. Its own fragment changes in place; a fragment other cards
// share stays as it is for them and this card gets a fragment of its own.
void set_piece(Json& doc, Json& card, size_t index, const Item& it, double start, double end) {
  // `index` is the card's own place on the board, so it does not count as sharing with itself. A
  // card whose fragment is not found takes the same path as a shared one and gets a new fragment.
  const Json seg_id = get_or_null(card, "seg");
  const Json* seg = find_seg(doc, it.id, seg_id);
  bool shared = false;
  const Json& board = doc["board"];
  for (size_t k = 0; k < board.size(); ++k)
    if (k != index && get_or_null(board[k], "seg") == seg_id &&
        text_of(get_or_null(board[k], "clip")) == it.id)
      shared = true;
  if (seg && !shared) {
    double in = round_half_even(std::max(0.0, start), 2), out = round_half_even(end, 2);
    // A piece that ends before it starts would break the render later; refuse it now.
    if (!long_enough(in, out)) throw ToolError("the piece is shorter than 0.2 s");
    Json& own = fragment_or_fail(doc, it.id, seg_id);
    own["in"] = in;
    own["out"] = out;
    // The new start may break the source order. The sort moves fragments between slots, so `own`
    // must not be used after it.
    Json& segs = doc["clips"][it.id]["segs"];
    std::stable_sort(segs.begin(), segs.end(), [](const Json& a, const Json& b) {
      return number_or(get_or_null(a, "in"), 0) < number_or(get_or_null(b, "in"), 0);
    });
    return;
  }
  // With two cards on the fragment 2–6, updating one to 3–5 leaves 2–6 to the other. The label is
  // copied out first, because ensure_fragment can add to the list that `seg` points into.
  std::string label = seg ? text_of(get_or_null(*seg, "label")) : std::string();
  Json fresh = ensure_fragment(doc, it, start, end, label, false);
  card["seg"] = fresh["id"];
}

Json storyboard_update(Ctx& ctx, const Json& args) {
  const Json& ref = required(args, "card");
  auto note = arg_str(args, "note");
  auto title = arg_str(args, "title");
  auto seconds = arg_num(args, "seconds");
  auto start = arg_num(args, "start");
  auto end = arg_num(args, "end");
  // An empty speed or motion means "back to normal".
  std::optional<double> speed;
  if (args.contains("speed")) {
    const Json& v = args["speed"];
    // Null is tested first because arg_num returns nothing for it, and the dereference needs a
    // value. Null, an empty text and 0 all arrive at the change as 1, which removes the key.
    speed = v.is_null() || v == "" ? 1.0 : *arg_num(args, "speed");
    if (*speed == 0) speed = 1.0;
  }
  std::optional<std::string> motion;
  if (args.contains("motion")) motion = args["motion"].is_null() ? std::string() : *arg_str(args, "motion");
  // A null `texts` is the same as leaving it out, whereas a null `transition` below still counts
  // as given and goes through normalized_transition.
  const Json* texts = args.contains("texts") && !args["texts"].is_null() ? &args["texts"] : nullptr;
  if (texts && !texts->is_array()) throw ToolError("texts must be a list");
  const Json* transition = args.contains("transition") ? &args["transition"] : nullptr;
  std::string given = as_given(ref);

  Json uid = ctx.store->mutate(
      [&](Json& doc) {
        size_t i = find_card(doc, ref);
        Json& card = board_of(doc)[i];
        // Fields that do not fit the card's type are passed over without an error, such as a title
        // on a gap or a speed on an asset. Only start and end refuse the wrong type.
        std::string type = text_of(get_or_null(card, "type"));
        if (note) {
          card["note"] = *note;
          if (note->empty())
            card.erase("noteBy");
          else
            card["noteBy"] = "ai";
        }
        if (title && type == "chapter") card["title"] = *title;
        if (seconds && (type == "gap" || type == "asset" || type == "clip")) card["dur"] = *seconds;
        if (start || end) {
          const Item* it = type == "clip" ? ctx.item(text_of(get_or_null(card, "clip"))) : nullptr;
          if (!it || !it->is_video()) throw ToolError("start/end — only for video pieces");
          // card_range supplies the bound that was not given, so one side can be moved alone.
          auto [a, b] = card_range(ctx, doc, card);
          set_piece(doc, card, i, *it, start.value_or(a), end.value_or(b));
        }
        if (speed && type == "clip") {
          // Written as a negated range so that NaN, which fails both comparisons, is refused too.
          if (!(*speed >= 0.25 && *speed <= 8))
            throw ToolError("speed: 0.25–8 (0.5 = half speed, 2 = double speed)");
          // Normal speed is stored as no key: 1.0004 removes it, while 1.2346 is stored as 1.235.
          if (std::abs(*speed - 1) < 0.001)
            card.erase("speed");
          else
            card["speed"] = round_half_even(*speed, 3);
        }
        if (motion && type == "clip") {
          static const char* const motions[] = {"none", "zoomin", "zoomout", "panleft", "panright"};
          std::string m = motion->empty() ? "none" : *motion;
          if (std::find(std::begin(motions), std::end(motions), m) == std::end(motions))
            throw ToolError("motion: none | zoomin | zoomout | panleft | panright");
          if (m == "none")
            card.erase("motion");
          else
            card["motion"] = m;
        }
        if (texts) {
          // The given list replaces the card's texts as a whole, and one that is empty after
          // normalising removes the key.
          Json norm = normalized_texts(*texts);
          if (norm.empty())
            card.erase("texts");
          else
            card["texts"] = std::move(norm);
        }
        if (transition) {
          if (auto tr = normalized_transition(*transition))
            card["tr"] = std::move(*tr);
          else
            card.erase("tr");
        }
        return get_or_null(card, "uid");
      },
      tl("сториборд: карточка #" + given, "storyboard: card #" + given));

  // The lock is free again, so another writer may have moved cards; the uid finds this one where
  // its index might not. The change is already stored, so the error below concerns the answer
  // alone.
  Json doc = ctx.state();
  const Json& board = get_or_null(doc, "board");
  if (board.is_array())
    for (size_t i = 0; i < board.size(); ++i)
      if (get_or_null(board[i], "uid") == uid) return Json::array({json_block(card_summary(ctx, doc, board[i], i))});
  throw ToolError("no card " + given + " (it changed meanwhile)");
}

Json storyboard_replace(Ctx& ctx, const Json& args) {
  Json items = required_list(args, "items");
  auto mode = arg_str(args, "mode");
  if (mode && *mode != "strict" && *mode != "anchors" && *mode != "loose")
    throw ToolError("mode: strict | anchors | loose");
  auto title = arg_str(args, "title");
  std::string n = std::to_string(items.size());
  // Over a storyboard the user is working on, the layout is offered instead and the document stays.
  std::optional<Json> offer;
  // `offer` lives outside the change function because the empty result that leaves the document
  // alone cannot carry the layout out.
  ctx.store->mutate_if(
      [&](Json& doc) -> std::optional<Json> {
        if (board_busy(doc, ctx)) {
          // Set before the loop, so an empty item list still counts as an offer.
          offer = Json::array();
          for (const Json& item : items) {
            if (!item.is_object()) throw ToolError("items must be objects");
            // Checks files and clips as _new_card does, but makes no cards or fragments. Unknown
            // types are treated as clips here too.
            std::string type = to_lower(text_of(get_or_null(item, "type")));
            if (type == "asset")
              check_asset_file(ctx, text_of(get_or_null(item, "file")));
            else if (type != "chapter" && type != "gap")
              clip_or_fail(ctx, text_of(get_or_null(item, "clip")));
            offer->push_back(cut_item(ctx, doc, item));
          }
          return std::nullopt;
        }
        Json cards = Json::array();
        for (const Json& item : items) cards.push_back(_new_card(ctx, doc, item));
        // `prevBoard` holds one layout: the next replace overwrites it with the board that stood
        // just before.
        Json previous = board_of(doc);
        doc["prevBoard"] = std::move(previous);
        doc["board"] = std::move(cards);
        if (mode) doc["boardMode"] = *mode;
        // An optional holding null is not empty, so this path counts as a change, unlike the
        // nullopt above.
        return Json();
      },
      tl("новая раскладка сториборда: " + n + " карт.", "new storyboard layout: " + n + " cards"));
  if (offer) {
    // Left until the change function has returned, because the store throws when it is called from
    // inside a change.
    propose_offer(ctx, *offer, title && !title->empty() ? *title : tl("Новая раскладка", "New layout"), "");
    return Json::array({text_block(
        "OK: the storyboard was not empty, so the new layout is offered to the user — Montra shows an "
        "“Accept layout” button; it is applied when they press it. Tell the user so.")});
  }
  return Json::array({text_block("OK: storyboard replaced with " + n +
                                 " cards (the previous one is restorable via “Restore previous”)")});
}

}  // namespace

// The handlers above have internal linkage, so this list is how they leave the file and a new tool
// needs an entry here. It is built once, on the first call, and the reference stays valid
// afterwards.
const HandlerList& edit_tool_handlers() {
  static const HandlerList handlers = {
      {"mark_clips", mark_clips},
      {"add_fragment", add_fragment},
      {"update_fragment", update_fragment},
      {"delete_fragment", delete_fragment},
      {"storyboard_add", storyboard_add},
      {"storyboard_remove", storyboard_remove},
      {"storyboard_move", storyboard_move},
      {"storyboard_update", storyboard_update},
      {"storyboard_replace", storyboard_replace},
  };
  return handlers;
}

}  // namespace montra

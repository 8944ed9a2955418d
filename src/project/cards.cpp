/*
 * Reads cards, clip records and settings from the project's JSON document, sums them up for the
 * assistant and normalizes values before they are stored. Missing or mistyped parts mostly fall
 * back to defaults, while input that cannot be used is refused with a ToolError. Only clip_state
 * and ensure_fragment change the document, and they change the caller's copy in memory; saving it
 * is left to the caller. The summaries take their times from card_range, so a change there shows
 * up in them.
 */
#include "project/cards.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/text.h"
#include "library/library.h"
#include "project/context.h"
#include "project/store.h"
#include "project/tools/tool_table.h"

namespace montra {

namespace {

Json round_to(double x, int digits) { return round_half_even(x, digits); }

// The clip record, or an empty object.
const Json& clip_record(const Json& doc, std::string_view clip_id) {
  return object_or_empty(get_or_null(object_or_empty(get_or_null(doc, "clips")), clip_id));
}

}  // namespace

// ---- Records ----

std::string clip_status(const Json& doc, std::string_view clip_id) {
  std::string s = text_of(get_or_null(clip_record(doc, clip_id), "status"));
  // A missing or unknown status reads as none, which includes the null that clip_state puts into
  // new records.
  return s == "must" || s == "out" ? s : "none";
}

const Json* find_seg(const Json& doc, std::string_view clip_id, const Json& seg_id) {
  // Without this test a card with no fragment would match a fragment that has no id, since null
  // equals null. The pointer returned below leads into doc and is good only until the fragments
  // change.
  if (seg_id.is_null()) return nullptr;
  for (const Json& seg : array_or_empty(get_or_null(clip_record(doc, clip_id), "segs")))
    if (seg.is_object() && get_or_null(seg, "id") == seg_id) return &seg;
  return nullptr;
}

double photo_duration(const Json& doc, std::string_view clip_id) {
  const Json& own = get_or_null(clip_record(doc, clip_id), "photoDur");
  // The clip's own length comes before the film setting, and 4 seconds is the last resort.
  if (truthy(own) && own.is_number()) return own.get<double>();
  return number_or(get_or_null(object_or_empty(get_or_null(doc, "settings")), "photoDur"), 4, Missing::Falsy);
}

std::pair<double, double> card_range(Ctx& ctx, const Json& doc, const Json& card) {
  std::string type = text_of(get_or_null(card, "type"));
  if (type == "asset") {
    double start = number_or(get_or_null(card, "in"), 0);
    const Json& out = get_or_null(card, "out");
    // An explicit end wins over a length. With in 2, dur 3 and no out, the range is 2 to 5;
    // without dur the source length is used, then 5 seconds.
    if (out.is_number()) return {start, out.get<double>()};
    double len = number_or(get_or_null(card, "dur"),
                           number_or(get_or_null(card, "srcDur"), 5, Missing::Falsy), Missing::Falsy);
    return {start, start + len};
  }
  std::string clip = text_of(get_or_null(card, "clip"));
  const Item* it = clip.empty() ? nullptr : ctx.item(clip);
  // Cards that name no clip, such as chapters, and clips whose file is not in the library get an
  // empty range.
  if (!it) return {0, 0};
  // A photo starts at 0, so the second number is also its length; card_summary relies on that.
  if (!it->is_video()) return {0, number_or(get_or_null(card, "dur"), photo_duration(doc, clip), Missing::Falsy)};
  // A card whose fragment is no longer in the record falls through to the whole clip.
  if (const Json* seg = find_seg(doc, clip, get_or_null(card, "seg")))
    return {number_or(get_or_null(*seg, "in"), 0), number_or(get_or_null(*seg, "out"), 0)};
  return {0, it->dur.value_or(0)};
}

Json film_transition(const Json& doc) {
  const Json& tr = get_or_null(object_or_empty(get_or_null(doc, "settings")), "transition");
  if (truthy(tr)) return tr;
  return Json{{"type", "auto (by film wishes)"}};
}

Json card_summary(Ctx& ctx, const Json& doc, const Json& card, size_t index) {
  Json v = Json::object();
  std::string type = text_of(get_or_null(card, "type"));
  // Counted from 1, which is how find_card reads a number; the id on the next line is the other
  // form it accepts.
  v["n"] = index + 1;
  v["id"] = get_or_null(card, "uid");
  v["type"] = get_or_null(card, "type");
  if (type == "chapter") {
    v["title"] = text_of(get_or_null(card, "title"));
  } else if (type == "gap") {
    v["placeholder_for_claude"] = get_or_null(card, "note");
    v["approx_seconds"] = get_or_null(card, "dur");
  } else if (type == "asset") {
    auto [a, b] = card_range(ctx, doc, card);
    v["file"] = get_or_null(card, "path");
    v["title"] = get_or_null(card, "title");
    v["seconds"] = round_to(b - a, 2);
  } else if (type == "clip") {
    std::string clip = text_of(get_or_null(card, "clip"));
    v["clip"] = get_or_null(card, "clip");
    const Item* it = ctx.item(clip);
    if (!it) {
      v["missing_file"] = true;
    } else if (!it->is_video()) {
      v["kind"] = "photo";
      v["seconds"] = round_to(card_range(ctx, doc, card).second, 2);
    } else {
      auto [a, b] = card_range(ctx, doc, card);
      v["start"] = round_to(a, 2);
      v["end"] = round_to(b, 2);
      // Rounded from the exact times, so it can differ from end minus start by a hundredth: 1.004
      // to 2.006 shows as 1.0, 2.01 and 1.0 seconds.
      v["seconds"] = round_to(b - a, 2);
      if (const Json* seg = find_seg(doc, clip, get_or_null(card, "seg"))) {
        v["fragment_id"] = get_or_null(*seg, "id");
        if (truthy(get_or_null(*seg, "label"))) v["label"] = get_or_null(*seg, "label");
      } else {
        v["whole_clip"] = true;
      }
    }
    if (text_of(get_or_null(clip_record(doc, clip), "status")) == "must") v["must"] = true;
  }
  // Stored key on the left, the name shown to the assistant on the right.
  static const std::pair<const char*, const char*> sound_keys[] = {
      {"speed", "speed"},     {"motion", "motion"},   {"vol", "volume"},
      {"gain", "level_gain"}, {"env", "volume_line"}, {"denoise", "denoise"}};
  for (auto [key, name] : sound_keys) {
    const Json& val = get_or_null(card, key);
    // Zero is not absent: a volume of 0 means silence and has to show up in the summary. Only
    // null, an empty string and false are left out.
    bool absent = val.is_null() || (val.is_string() && val.get_ref<const std::string&>().empty()) ||
                  (val.is_boolean() && !val.get<bool>());
    if (!absent) v[name] = val;
  }
  if (truthy(get_or_null(card, "note"))) v["note"] = get_or_null(card, "note");
  if (!get_or_null(card, "tr").is_null()) v["transition_before"] = get_or_null(card, "tr");
  // The first test also proves that the key exists, which the const operator[] needs.
  if (truthy(get_or_null(card, "texts")) && card["texts"].is_array()) {
    Json texts = Json::array();
    for (const Json& t : card["texts"]) {
      Json out = Json::object();
      for (const char* key : {"text", "style", "start", "dur", "pos"}) {
        const Json& val = get_or_null(t, key);
        if (!val.is_null() && !(val.is_string() && val.get_ref<const std::string&>().empty())) out[key] = val;
      }
      texts.push_back(std::move(out));
    }
    v["texts"] = std::move(texts);
  }
  return v;
}

Json normalized_texts(const Json& texts) {
  Json out = Json::array();
  if (!texts.is_array()) return out;
  // A missing value gets the fallback, but a string such as "2" is refused rather than converted.
  auto number = [](const Json& t, const char* key, double fallback) {
    const Json& v = get_or_null(t, key);
    if (!truthy(v)) return fallback;
    if (!v.is_number()) throw ToolError(std::string("texts: ") + key + " must be a number");
    return v.get<double>();
  };
  for (const Json& t : texts) {
    if (!t.is_object()) continue;
    std::string text = trim(text_of(get_or_null(t, "text")));
    if (text.empty()) continue;
    std::string style = text_of(get_or_null(t, "style"));
    if (style != "caption" && style != "title" && style != "subtitle") style = "caption";
    // Out-of-range times are moved, not refused: a start of -1 becomes 0 and a length of 0.1
    // becomes 0.3.
    double start = std::max(0.0, number(t, "start", 0));
    double dur = std::max(0.3, number(t, "dur", style == "subtitle" ? 2.5 : 3));
    // Each text gets a fresh id; one that came with the input is not kept.
    Json n{{"id", new_uid()},
           {"text", text},
           {"style", style},
           {"start", round_half_even(start, 2)},
           {"dur", round_half_even(dur, 2)}};
    std::string pos = text_of(get_or_null(t, "pos"));
    // Any other position is dropped, so the key is simply missing from the stored text.
    if (pos == "bottom" || pos == "center" || pos == "top") n["pos"] = pos;
    out.push_back(std::move(n));
  }
  return out;
}

std::optional<Json> normalized_transition(const Json& tr) {
  // No value means the card has no transition of its own, which differs from an explicit cut.
  if (tr.is_null() || tr == "" || tr == "default") return std::nullopt;
  static const char* const types[] = {"cut", "dissolve", "black", "white", "wipe", "slide", "zoom"};
  auto refuse = [] {
    return ToolError(
        "transition: type one of ['cut', 'dissolve', 'black', 'white', 'wipe', 'slide', 'zoom'], dur (s), "
        "ease "
        "(linear | in/out/inOut + Sine/Quad/Cubic/Expo/Back)");
  };
  if (!tr.is_object()) throw refuse();
  std::string type = text_of(get_or_null(tr, "type"));
  if (std::find(std::begin(types), std::end(types), type) == std::end(types)) throw refuse();
  // A cut has no length, so a given dur or ease is ignored without being checked.
  if (type == "cut") return Json{{"type", "cut"}, {"dur", 0}, {"ease", "linear"}};
  const Json& given = get_or_null(tr, "dur");
  double dur = 0.8;
  if (truthy(given)) {
    std::optional<double> d = loose_number(given);
    if (!d) throw refuse();
    // A length of 9 becomes 5 and 0.02 becomes 0.1, while one that reads as zero keeps the 0.8
    // default.
    if (*d != 0) dur = std::clamp(*d, 0.1, 5.0);
  }
  std::string ease = text_of(get_or_null(tr, "ease"));
  return Json{{"type", type}, {"dur", dur}, {"ease", ease.empty() ? "inOutCubic" : ease}};
}

// ---- Clip records and fragments ----

bool long_enough(double start, double end) { return end - start >= 0.2 - 1e-9; }

Json& clip_state(Json& doc, const std::string& clip_id) {
  // Anything that is not an object is replaced, both here and for the record below, so the
  // returned reference is always an object inside doc.
  if (!doc["clips"].is_object()) doc["clips"] = Json::object();
  Json& rec = doc["clips"][clip_id];
  if (!rec.is_object()) rec = Json::object();
  static const std::pair<const char*, Json> defaults[] = {{"status", nullptr},     {"note", ""},
                                                          {"tags", Json::array()}, {"segs", Json::array()},
                                                          {"audio", ""},           {"place", ""}};
  // Only missing keys are filled in; values already there stay, even of another type.
  for (const auto& [key, value] : defaults)
    if (!rec.contains(key)) rec[key] = value;
  return rec;
}

Json ensure_fragment(Json& doc, const Item& clip, double start, double end, const std::string& label, bool exact,
                 std::string_view src) {
  start = round_half_even(std::max(0.0, start), 2);
  // An unknown duration is replaced by a billion seconds, which in practice means no upper limit.
  end = round_half_even(std::min(clip.dur.value_or(1e9), end), 2);
  // The check allows a billionth of slack, because 1.2 - 1.0 comes out slightly below 0.2 in
  // floating point and would be refused.
  if (!long_enough(start, end)) throw ToolError("the piece is shorter than 0.2 s");
  Json& rec = clip_state(doc, clip.id);
  if (!rec["segs"].is_array()) rec["segs"] = Json::array();
  Json& segs = rec["segs"];
  // A fragment with both ends within 0.06 s is reused as it is, and the label, mode and source
  // passed in are ignored. With 3.00 to 7.50 stored, asking for 3.05 to 7.46 returns it, while
  // 3.10 to 7.50 adds a new one. The number tests keep a fragment without bounds from passing as
  // one at 0.
  for (const Json& seg : segs)
    if (seg.is_object() && std::abs(number_or(get_or_null(seg, "in"), 0) - start) <= 0.06 + 1e-9 &&
        std::abs(number_or(get_or_null(seg, "out"), 0) - end) <= 0.06 + 1e-9 &&
        get_or_null(seg, "in").is_number() && get_or_null(seg, "out").is_number())
      return seg;
  Json seg{{"id", new_uid()}, {"in", start}, {"out", end}, {"label", label}, {"mode", exact ? "exact" : "loose"},
           {"audio", ""},  {"src", src}};
  segs.push_back(seg);
  // Sorting moves the elements, so the local copy is returned instead of a reference to the last
  // one. Fragments with equal starts keep their order.
  std::stable_sort(segs.begin(), segs.end(), [](const Json& a, const Json& b) {
    return number_or(get_or_null(a, "in"), 0) < number_or(get_or_null(b, "in"), 0);
  });
  return seg;
}

// ---- Wishes ----

std::optional<double> target_minutes(const Json& doc) {
  const Json& t = get_or_null(object_or_empty(get_or_null(doc, "settings")), "targetMin");
  std::optional<double> minutes;
  if (t.is_number()) {
    minutes = t.get<double>();
  } else if (t.is_string()) {
    // Takes the first number in free text: "about 12,5 min" gives 12.5 and "8-10" gives 8.
    const std::string& s = t.get_ref<const std::string&>();
    auto digit = [&](size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
    size_t a = 0;
    while (a < s.size() && !digit(a)) ++a;
    if (a == s.size()) return std::nullopt;
    size_t b = a;
    while (digit(b)) ++b;
    std::string number = s.substr(a, b - a);
    // A point or comma counts as a decimal sign only with a digit after it, so "10. May" reads as
    // 10.
    if (b < s.size() && (s[b] == '.' || s[b] == ',') && digit(b + 1)) {
      size_t c = b + 1;
      while (digit(c)) ++c;
      number += "." + s.substr(b + 1, c - b - 1);
    }
    minutes = decimal_text(number);
  }
  // Zero, negative and non-finite values count as no target at all.
  if (!minutes || !std::isfinite(*minutes) || *minutes <= 0) return std::nullopt;
  return minutes;
}

// ---- Lookups ----

const Item& clip_or_fail(Ctx& ctx, std::string_view name) {
  // Every id ends with the empty text, so a blank name would pick the only clip of a small library.
  if (trim(name).empty()) throw ToolError("no clip “" + std::string(name) + "”");
  // An exact id wins at once, even when other ids end with the same text.
  if (const Item* exact = ctx.item(name)) return *exact;
  std::string want = to_lower(name);
  std::vector<const Item*> found;
  for (const Item* it : ctx.items())
    if (ends_with(to_lower(it->id), want) || to_lower(it->name) == want) found.push_back(it);
  // A looser match has to be unique; with two or more the caller gets their number instead of an
  // arbitrary clip.
  if (found.size() == 1) return *found.front();
  std::string msg = "no clip “" + std::string(name) + "”";
  if (found.size() >= 2) msg += " (similar: " + std::to_string(found.size()) + ")";
  throw ToolError(msg);
}

size_t find_card(const Json& doc, const Json& ref) {
  std::string text;
  if (ref.is_string())
    text = ref.get<std::string>();
  else if (ref.is_number_integer() || ref.is_number_unsigned())
    text = std::to_string(ref.get<long long>());
  else if (ref.is_number())
    text = py_float(ref.get<double>());
  else if (ref.is_null())
    text = "None";
  else if (ref.is_boolean())
    text = ref.get<bool>() ? "True" : "False";
  else
    text = ref.dump();
  std::string r = text;
  // Leading # signs are dropped, so "#3" means the third card, index 2.
  r.erase(0, r.find_first_not_of('#') == std::string::npos ? r.size() : r.find_first_not_of('#'));
  r = trim(r);
  const Json& board = array_or_empty(get_or_null(doc, "board"));
  // At most nine digits keep stoul within range. A number beyond the storyboard is not refused
  // yet, because it may still be a uid made of digits.
  if (!r.empty() && r.size() < 10 &&
      std::all_of(r.begin(), r.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    size_t n = std::stoul(r);
    if (n >= 1 && n <= board.size()) return n - 1;
  }
  for (size_t i = 0; i < board.size(); ++i)
    if (text_of(get_or_null(board[i], "uid")) == r && !r.empty()) return i;
  // Quotes the reference as it was given, including any # signs.
  throw ToolError("no card " + text + " (the storyboard has " + std::to_string(board.size()) + ")");
}

std::string fmt_seconds(double seconds) {
  // Times come from assistants as they please (1e308): past a billion seconds the label stops growing,
  // so the minutes always fit their integer.
  if (!std::isfinite(seconds)) seconds = 0;
  seconds = std::clamp(seconds, -1e9, 1e9);
  double m = std::floor(seconds / 60);
  double rest = seconds - m * 60;
  char buf[64];
  // The width of 4 includes the point and the decimal, so 5 seconds gives 0:05.0 and 75.5 gives
  // 1:15.5.
  std::snprintf(buf, sizeof buf, "%d:%04.1f", static_cast<int>(m), rest);
  return buf;
}

// Uses the assistant's names for the stored in and out; a missing mode reads as not exact.
Json fragment_view(const Json& seg) {
  return Json{{"id", get_or_null(seg, "id")},
              {"start", get_or_null(seg, "in")},
              {"end", get_or_null(seg, "out")},
              {"label", get_or_null(seg, "label")},
              {"exact", text_of(get_or_null(seg, "mode")) == "exact"}};
}

}  // namespace montra

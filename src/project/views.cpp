/*
 * Reads and edits the storyboard document, which is kept as JSON, and shapes it into what
 * assistants see and send. Callers take a document from the context, whose store may be live or a
 * private draft; the functions below then resolve cards, fragments, days and times from it
 * together with the library's items. Missing or wrongly typed fields read as null or empty, while
 * bad input to the lookups and normalisers throws ToolError. A draft ends in finish_draft, which
 * merges its edits into the live document and either applies its board or writes it out as an
 * offer.
 */
#include "project/views.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

#include "core/fs.h"
#include "core/regex.h"
#include "core/text.h"
#include "library/library.h"
#include "library/transcripts.h"
#include "project/store.h"
#include "project/tools/tool_table.h"

namespace montra {

// ---- Stores ----

std::optional<Json> LiveStore::read() { return store_->read(); }

Json LiveStore::mutate(const std::function<Json(Json&)>& fn, std::string_view what) {
  return store_->mutate([&](Json& doc) { return fn(doc); }, what);
}

namespace {
// Stands in for a document that does not exist yet, with the containers already of the right type,
// so callers can iterate or insert without first creating them.
Json empty_state() {
  return Json{{"settings", Json::object()}, {"clips", Json::object()}, {"board", Json::array()},
              {"notes", Json::array()}};
}
}  // namespace

// Takes one snapshot of the live document. `base` keeps it as it was while `s` collects the edits;
// finish_draft later compares the two to learn what the draft changed, so `base` must not be
// touched in between.
DraftStore::DraftStore(std::shared_ptr<Store> live_store) : live(std::move(live_store)) {
  auto doc = live->read();
  base = doc ? *doc : empty_state();
  s = base;
}

// Edits a copy and moves it in only after `fn` returns, so an `fn` that throws halfway leaves both
// the draft and `changed` as they were. `changed` means that an edit ran, even if it altered
// nothing. The label is ignored here because finish_draft supplies one for the merged write.
Json DraftStore::mutate(const std::function<Json(Json&)>& fn, std::string_view) {
  Json copy = s;
  Json result = fn(copy);
  s = std::move(copy);
  changed = true;
  return result;
}

// ---- Small JSON helpers ----

bool truthy(const Json& v) {
  // Follows Python's idea of truth: null, false, 0, "" and empty containers are false. The text
  // "0" is true because it is not empty, and so is an array that holds a single null.
  switch (v.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return v.get<double>() != 0;
    case Json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !v.empty();
    default:
      return true;
  }
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Returns a reference into `obj`, or to one shared null when `obj` is not an object or lacks the
// key. Calls can therefore be chained over a malformed document. The reference lasts only as long
// as `obj` does, so do not pass a temporary and keep the result.
const Json& get_or_null(const Json& obj, std::string_view key) {
  static const Json null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

namespace {

const Json& empty_object() {
  static const Json value = Json::object();
  return value;
}
const Json& empty_array() {
  static const Json value = Json::array();
  return value;
}
// A value of the wrong type counts as missing: the caller gets a shared empty object, and arr_at
// does the same with an empty array. Loops over the result need no type check.
const Json& obj_at(const Json& obj, std::string_view key) {
  const Json& v = get_or_null(obj, key);
  return v.is_object() ? v : empty_object();
}
const Json& arr_at(const Json& obj, std::string_view key) {
  const Json& v = get_or_null(obj, key);
  return v.is_array() ? v : empty_array();
}
// `a or b` of a record: the value when truthy, else the fallback.
double num_or(const Json& v, double fallback) { return truthy(v) && v.is_number() ? v.get<double>() : fallback; }
// Unlike num_or, this keeps a stored 0 and uses the fallback only for something that is not a
// number. Choose between them by whether 0 means a real value or "not set".
double num_of(const Json& v, double fallback = 0) { return v.is_number() ? v.get<double>() : fallback; }
Json round_to(double x, int digits) { return round_half_even(x, digits); }

// A number given as a number or as a numeric text.
std::optional<double> loose_number(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    std::string t = trim(v.get<std::string>());
    if (t.empty()) return std::nullopt;
    char* end = nullptr;
    // The whole text has to be consumed, so " 3.5 " gives 3.5 but "3.5s" gives nothing. The finite
    // check drops "inf", "nan" and overflowing texts such as "1e999", all of which strtod accepts.
    double d = std::strtod(t.c_str(), &end);
    if (end && *end == '\0' && std::isfinite(d)) return d;
  }
  return std::nullopt;
}

// Days since 1970-01-01 of a "YYYY-MM-DD" date.
std::optional<long> day_number(std::string_view date) {
  int y = 0, m = 0, d = 0;
  char tail = 0;
  std::string s(date);
  // The extra %c detects trailing characters: "2024-05-01" fills three fields, while "2024-05-01x"
  // fills four and is refused.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3) return std::nullopt;
  if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  // timegm reads the fields as UTC, so the machine's time zone cannot shift the date. It also
  // normalises days a month does not have: 2023-02-31 passes the range check above and counts as
  // 2023-03-03.
  time_t t = timegm(&tm);
  return static_cast<long>(std::floor(static_cast<double>(t) / 86400.0));
}

// The clip record, or an empty object.
const Json& clip_record(const Json& doc, std::string_view clip_id) {
  return obj_at(obj_at(doc, "clips"), clip_id);
}

// Serialises with object keys sorted at every level, so equal layouts give equal texts.
void dump_sorted(const Json& v, std::string& out) {
  if (v.is_object()) {
    std::vector<std::pair<std::string_view, const Json*>> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.emplace_back(it.key(), &it.value());
    // Sorting pointers to the members avoids copying the values. The key views point into `v`,
    // which must stay unchanged until the loop below is done.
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
    // The replace handler substitutes invalid UTF-8 in a value instead of throwing, so a damaged
    // text does not stop two layouts from being compared.
    out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

}  // namespace

// ---- Context ----

Json Ctx::state() {
  // No store, no saved document and a document that is not an object all lead to the same empty
  // state. The result belongs to the caller, and changing it does not reach the store.
  std::optional<Json> doc = store ? store->read() : std::nullopt;
  if (!doc || !doc->is_object()) return empty_state();
  return std::move(*doc);
}

const std::vector<const Item*>& Ctx::items() {
  // Filled once per context, in scan order, and kept in items_. Without a library the list is
  // still created, but empty, so the test does not run the work again. Keys the library cannot
  // resolve are skipped, which keeps null pointers out of the list.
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

// An index that is absent or answers something other than an object yields an empty object, so
// callers can look up keys directly.
Json Ctx::short_of(const Item& it) const {
  if (!index) return Json::object();
  Json s = index->short_of(it);
  if (!s.is_object()) return Json::object();
  return s;
}

std::filesystem::path Ctx::work() const { return lib ? lib->work() : std::filesystem::path(); }

namespace {

std::unordered_set<std::string> hidden_in(const std::vector<const Item*>& items) {
  // Both patterns run on the file name without its extension. The first hides derived files such
  // as "trip_v2" or "Card_01"; the second only finds a size suffix to cut off, so that
  // "gopr01_small" is grouped with "gopr01".
  static const Regex derived(R"(proxy|preview|_final|render|^card_|^title|_v\d+(?:_|\.|$))", {.caseless = true});
  static const Regex reduced(R"([_.\-](?:mini|small|lowres|low)$)");
  std::unordered_set<std::string> hidden;
  // Copies of one shot: same base name (less a "small"-like suffix), kind and whole seconds.
  std::map<std::tuple<std::string, std::string, double>, const Item*> best;
  std::vector<std::pair<std::tuple<std::string, std::string, double>, const Item*>> grouped;
  for (const Item* it : items) {
    std::string stem = std::filesystem::path(it->name).stem().string();
    // Derived files and anything longer than 600 seconds are hidden at once and take no part in
    // the grouping, so they cannot win over a real shot of the same name.
    if (derived.found_in(stem) || it->dur.value_or(0) > 600) {
      hidden.insert(it->id);
      continue;
    }
    std::string base = to_lower(stem);
    if (auto m = reduced.search(base)) base.erase(m->spans[0].first);
    // Rounding to whole seconds lets a re-encoded copy differ slightly in length: 11.8 and 12.3
    // both become 12. An item without a duration counts as 0, so such items group by name and kind
    // alone.
    auto key = std::make_tuple(std::move(base), it->kind, std::nearbyint(it->dur.value_or(0)));
    // emplace copies the key and leaves an existing entry alone. The strict size comparison then
    // replaces that entry only with a larger file, so of equally large copies the first in scan
    // order stays. The key is still needed for `grouped`, which is why it is moved only
    // afterwards.
    auto [pos, fresh] = best.emplace(key, it);
    if (!fresh && it->size > pos->second->size) pos->second = it;
    grouped.emplace_back(std::move(key), it);
  }
  // This takes a second pass because the largest copy of a group is known only after all items
  // have been seen.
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
  // A weak pointer identifies the library without keeping it in memory after its last user is
  // gone.
  static std::weak_ptr<const Library> for_lib;
  static std::shared_ptr<const std::unordered_set<std::string>> cached;
  std::shared_ptr<const std::unordered_set<std::string>> set;
  {
    std::lock_guard lock(mutex);
    // Two owners are the same when neither orders before the other. This compares the shared
    // control blocks rather than addresses, so a new library placed where an old one used to be is
    // not mistaken for it.
    bool same = lib && !for_lib.expired() && !for_lib.owner_before(lib) && !lib.owner_before(for_lib);
    if (same) set = cached;
  }
  if (!set) {
    // Worked out without holding the mutex, so other contexts do not wait for the regex pass. Two
    // threads may both do the work; they reach equal sets and the later one is kept. Without a
    // library the set stays in this context and does not replace the shared one.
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

// ---- Days ----

double _ts(const Item& it, double tz) {
  // Both branches give seconds on the local clock of the shoot. A UTC time is moved by the zone
  // offset, so with tz 3 a shot at 22:30 UTC falls at 01:30 the next day; a local time already is
  // on that clock and gets no offset.
  if (it.t_utc) return *it.t_utc + tz * 3600;
  if (it.t_local) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // All six fields must be read and lie in range, otherwise the shot falls back to 0, that is
    // 1970-01-01 00:00. Text after the seconds, such as a fraction, is ignored.
    if (std::sscanf(it.t_local->c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) == 6 && mo >= 1 &&
        mo <= 12 && d >= 1 && d <= 31 && h < 24 && mi < 60 && s < 62) {
      std::tm tm{};
      tm.tm_year = y - 1900;
      tm.tm_mon = mo - 1;
      tm.tm_mday = d;
      tm.tm_hour = h;
      tm.tm_min = mi;
      tm.tm_sec = s;
      // The local fields are converted as if they were UTC, on purpose: _days splits the result
      // with plain division and gets the same fields back.
      return static_cast<double>(timegm(&tm));
    }
  }
  return 0;
}

namespace {
// The UTC calendar day of a count of days since 1970-01-01 (days_from_civil inverted, valid for any
// proleptic Gregorian date).
void civil_from_days(long z, int& y, unsigned& m, unsigned& d) {
  // Counts from 0000-03-01 instead of 1970-01-01. With years that start in March the leap day
  // comes last, so month lengths follow one formula, and the calendar repeats every 146097 days
  // (400 years).
  z += 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // `mp` counts months from March = 0. Day 0 of 1970 reaches this point with yoe 369, era 4 and
  // doy 306, so mp is 10, the day is 1, the month is 1, and the year becomes 1969 + 1 because
  // January belongs to the previous March-based year.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(static_cast<long>(yoe) + era * 400 + (m <= 2));
}
void put_digits(char* at, unsigned value, int width) {
  // Fills from the right, so short values get leading zeros: 7 in width 2 becomes "07". Digits
  // beyond the width are dropped.
  for (int i = width - 1; i >= 0; --i, value /= 10) at[i] = static_cast<char>('0' + value % 10);
}
}  // namespace

// Gives each item its local date, time and day number. It runs in two steps, because a day number
// can depend on the complete sorted list of dates: first the dates are collected, then they are
// numbered and the numbers copied back to the shots.
Days _days(Ctx& ctx, const Json& doc) {
  const Json& settings = obj_at(doc, "settings");
  double tz = loose_number(get_or_null(settings, "tz")).value_or(0);
  Days days;
  days.by_clip.reserve(ctx.items().size());
  std::set<std::string> dates;
  for (const Item* it : ctx.items()) {
    auto t = static_cast<long>(std::floor(_ts(*it, tz)));
    // Rounds down for times before 1970, where plain division would round towards zero. For t = -1
    // the day is -1 and `secs` is 86399, giving 23:59 on 1969-12-31, so `secs` stays within 0 to
    // 86399.
    long day = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
    long secs = t - day * 86400;
    int y = 0;
    unsigned m = 0, d = 0;
    civil_from_days(day, y, m, d);
    char date[10] = {'0', '0', '0', '0', '-', '0', '0', '-', '0', '0'};
    // A year that does not fit four digits leaves the "0000" from the initialiser, which keeps the
    // text at ten characters.
    if (y >= 0 && y <= 9999) put_digits(date, static_cast<unsigned>(y), 4);
    put_digits(date + 5, m, 2);
    put_digits(date + 8, d, 2);
    char hm[5] = {'0', '0', ':', '0', '0'};
    put_digits(hm, static_cast<unsigned>(secs / 3600), 2);
    put_digits(hm + 3, static_cast<unsigned>(secs % 3600 / 60), 2);
    ShotDay& sd = days.by_clip[it->id];
    // The lengths are passed because these arrays hold no terminating zero.
    sd.date.assign(date, sizeof date);
    sd.time.assign(hm, sizeof hm);
    // Skips the set insert while consecutive shots share the latest date. The set would drop the
    // duplicate anyway, so this only saves work.
    if (dates.empty() || *dates.rbegin() != sd.date) dates.insert(sd.date);
  }
  days.dates.assign(dates.begin(), dates.end());

  const Json& trip = obj_at(settings, "trip");
  std::optional<long> start = day_number(text_of(get_or_null(trip, "start")));
  auto& number = days.number;
  // With a valid trip start, numbers follow the calendar, and days without footage leave gaps. For
  // a trip from 10 to 12 May, a shot on 12 May is day 3, one on 9 May gets 0 and one on 13 May
  // gets -1. Without a valid end there is no upper limit.
  if (start) {
    std::optional<long> end = day_number(text_of(get_or_null(trip, "end")));
    for (const std::string& date : days.dates) {
      long d = day_number(date).value_or(0);
      if (d < *start)
        number[date] = 0;
      else if (end && d > *end)
        number[date] = -1;
      else
        number[date] = static_cast<int>(d - *start + 1);
    }
    days.first = 1;
  } else {
    // Without a trip start, only dates that have footage are counted. With dayStart 3 and shots on
    // 1 and 4 May, these become days 3 and 4.
    days.first = static_cast<int>(loose_number(get_or_null(settings, "dayStart")).value_or(1));
    for (size_t i = 0; i < days.dates.size(); ++i) number[days.dates[i]] = static_cast<int>(i) + days.first;
  }
  // Each shot's date went into `dates` and so has a number by now; the lookup does not insert new
  // entries.
  for (auto& [id, day] : days.by_clip) day.n = number[day.date];
  return days;
}

// Days outside the trip have a number of 0 or below and are titled by their date: "2024-05-09"
// becomes "09.05". The general wording remains for a date too short to cut up.
std::string _day_title(int n, std::string_view date, bool en) {
  if (n > 0) return (en ? "Day " : "День ") + std::to_string(n);
  if (date.size() >= 10) return std::string(date.substr(8, 2)) + "." + std::string(date.substr(5, 2));
  return en ? "Outside main days" : "Вне основных дней";
}

std::string _day_en(const Days& days, std::string_view date) {
  auto it = days.number.find(std::string(date));
  // Both markers for days outside the trip, 0 and -1, fail this test and read the same as an
  // unknown date.
  if (it != days.number.end() && it->second > 0) return "Day " + std::to_string(it->second);
  return "outside the main shooting days";
}

// ---- Records ----

std::string _status(const Json& doc, std::string_view clip_id) {
  std::string s = text_of(get_or_null(clip_record(doc, clip_id), "status"));
  // Anything except the two known marks, including a missing record, reads as "none", so callers
  // have three values to handle.
  return s == "must" || s == "out" ? s : "none";
}

// Compares ids as JSON values, so the text "1" does not match the number 1. The pointer leads into
// `doc` and must not be used after the clip's fragments have been changed.
const Json* _seg(const Json& doc, std::string_view clip_id, const Json& seg_id) {
  if (seg_id.is_null()) return nullptr;
  for (const Json& seg : arr_at(clip_record(doc, clip_id), "segs"))
    if (seg.is_object() && get_or_null(seg, "id") == seg_id) return &seg;
  return nullptr;
}

// The clip's own length comes first, then the project setting, then 4 seconds. A stored 0 counts
// as not set at both levels.
double _photo_dur(const Json& doc, std::string_view clip_id) {
  const Json& own = get_or_null(clip_record(doc, clip_id), "photoDur");
  if (truthy(own) && own.is_number()) return own.get<double>();
  return num_or(get_or_null(obj_at(doc, "settings"), "photoDur"), 4);
}

// Start and end in seconds within the card's source, from which _card derives the shown length. A
// card whose clip is not in the library gets an empty range instead of an error.
std::pair<double, double> _range(Ctx& ctx, const Json& doc, const Json& card) {
  std::string type = text_of(get_or_null(card, "type"));
  if (type == "asset") {
    double start = num_of(get_or_null(card, "in"));
    const Json& out = get_or_null(card, "out");
    if (out.is_number()) return {start, out.get<double>()};
    // Without an end point, the length comes from the card, then from the source, then is 5
    // seconds. A card with in 2 and dur 3 gives 2 to 5.
    double len = num_or(get_or_null(card, "dur"), num_or(get_or_null(card, "srcDur"), 5));
    return {start, start + len};
  }
  std::string clip = text_of(get_or_null(card, "clip"));
  const Item* it = clip.empty() ? nullptr : ctx.item(clip);
  if (!it) return {0, 0};
  if (!it->is_video()) return {0, num_or(get_or_null(card, "dur"), _photo_dur(doc, clip))};
  // A fragment id that matches nothing falls through to the whole clip, the same as a card without
  // a fragment.
  if (const Json* seg = _seg(doc, clip, get_or_null(card, "seg")))
    return {num_of(get_or_null(*seg, "in")), num_of(get_or_null(*seg, "out"))};
  return {0, it->dur.value_or(0)};
}

Json _tr_default(const Json& doc) {
  const Json& tr = get_or_null(obj_at(doc, "settings"), "transition");
  if (truthy(tr)) return tr;
  return Json{{"type", "auto (by film wishes)"}};
}

Json _card(Ctx& ctx, const Json& doc, const Json& card, size_t index) {
  Json v = Json::object();
  std::string type = text_of(get_or_null(card, "type"));
  // Positions shown to assistants start at 1, which is how _find_card reads them back.
  v["n"] = index + 1;
  v["id"] = get_or_null(card, "uid");
  v["type"] = get_or_null(card, "type");
  if (type == "chapter") {
    v["title"] = text_of(get_or_null(card, "title"));
  } else if (type == "gap") {
    v["placeholder_for_claude"] = get_or_null(card, "note");
    v["approx_seconds"] = get_or_null(card, "dur");
  } else if (type == "asset") {
    auto [a, b] = _range(ctx, doc, card);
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
      // A photo's range starts at 0, so its end is also its length.
      v["seconds"] = round_to(_range(ctx, doc, card).second, 2);
    } else {
      auto [a, b] = _range(ctx, doc, card);
      v["start"] = round_to(a, 2);
      v["end"] = round_to(b, 2);
      v["seconds"] = round_to(b - a, 2);
      if (const Json* seg = _seg(doc, clip, get_or_null(card, "seg"))) {
        v["fragment_id"] = get_or_null(*seg, "id");
        if (truthy(get_or_null(*seg, "label"))) v["label"] = get_or_null(*seg, "label");
      } else {
        v["whole_clip"] = true;
      }
    }
    if (text_of(get_or_null(clip_record(doc, clip), "status")) == "must") v["must"] = true;
  }
  static const std::pair<const char*, const char*> sound_keys[] = {
      {"speed", "speed"}, {"motion", "motion"},       {"vol", "volume"},
      {"gain", "level_gain"}, {"env", "volume_line"}, {"denoise", "denoise"}};
  for (auto [key, name] : sound_keys) {
    const Json& val = get_or_null(card, key);
    // These settings cannot be tested with truthy, because 0 may be a real value: a card with vol
    // 0 has to report volume 0. Only null, an empty text and false count as absent.
    bool absent = val.is_null() || (val.is_string() && val.get_ref<const std::string&>().empty()) ||
                  (val.is_boolean() && !val.get<bool>());
    if (!absent) v[name] = val;
  }
  if (truthy(get_or_null(card, "note"))) v["note"] = get_or_null(card, "note");
  if (!get_or_null(card, "tr").is_null()) v["transition_before"] = get_or_null(card, "tr");
  // The truthy test also proves that the key exists, which the indexing of a const object below
  // relies on.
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

// Builds fresh entries from the known fields, so other keys do not get through and each entry
// receives a new id, even if one was sent. Entries that are not objects or have a blank text are
// dropped, whereas a start or duration of the wrong type fails the whole call.
Json _norm_texts(const Json& texts) {
  Json out = Json::array();
  if (!texts.is_array()) return out;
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
    // The style has to be settled before the duration, because the default duration depends on it:
    // 2.5 seconds for a subtitle, 3 for the others.
    if (style != "caption" && style != "title" && style != "subtitle") style = "caption";
    double start = std::max(0.0, number(t, "start", 0));
    // The minimum applies to given values: 0.1 becomes 0.3. A duration of 0 counts as not given
    // and takes the default instead.
    double dur = std::max(0.3, number(t, "dur", style == "subtitle" ? 2.5 : 3));
    Json n{{"id", _uid()},
           {"text", text},
           {"style", style},
           {"start", round_half_even(start, 2)},
           {"dur", round_half_even(dur, 2)}};
    std::string pos = text_of(get_or_null(t, "pos"));
    if (pos == "bottom" || pos == "center" || pos == "top") n["pos"] = pos;
    out.push_back(std::move(n));
  }
  return out;
}

std::optional<Json> _norm_tr(const Json& tr) {
  // An empty optional means that the card has no transition of its own and follows the project's
  // default. It is distinct from "cut", which asks explicitly for none.
  if (tr.is_null() || tr == "" || tr == "default") return std::nullopt;
  static const char* const types[] = {"cut", "dissolve", "black", "white", "wipe", "slide", "zoom"};
  auto refuse = [] {
    return ToolError(
        "transition: type one of ['cut', 'dissolve', 'black', 'white', 'wipe', 'slide', 'zoom'], dur (s), ease "
        "(linear | in/out/inOut + Sine/Quad/Cubic/Expo/Back)");
  };
  if (!tr.is_object()) throw refuse();
  std::string type = text_of(get_or_null(tr, "type"));
  if (std::find(std::begin(types), std::end(types), type) == std::end(types)) throw refuse();
  // A cut has no length, so any duration or ease sent with it is dropped.
  if (type == "cut") return Json{{"type", "cut"}, {"dur", 0}, {"ease", "linear"}};
  const Json& given = get_or_null(tr, "dur");
  double dur = 0.8;
  // Missing, 0 and "0" keep 0.8 seconds. Other values, as numbers or numeric texts, are limited to
  // 0.1 to 5: 9 becomes 5. A text that is not a number is refused.
  if (truthy(given)) {
    std::optional<double> d = loose_number(given);
    if (!d) throw refuse();
    if (*d != 0) dur = std::clamp(*d, 0.1, 5.0);
  }
  std::string ease = text_of(get_or_null(tr, "ease"));
  return Json{{"type", type}, {"dur", dur}, {"ease", ease.empty() ? "inOutCubic" : ease}};
}

// Tells whether the board holds more than chapter headings. A draft does not count as busy,
// because its edits stay private until finish_draft, which tests the base board in the same way.
bool _board_busy(const Json& doc, const Ctx& ctx) {
  if (ctx.draft) return false;
  for (const Json& card : arr_at(doc, "board"))
    if (text_of(get_or_null(card, "type")) != "chapter") return true;
  return false;
}

// Text that two boards share when the listed fields match card by card. The card's uid is not
// among them, so removing a card and adding an equal one in its place leaves the signature
// unchanged.
std::string board_sig(const Json& doc) {
  Json list = Json::array();
  for (const Json& card : arr_at(doc, "board")) {
    Json s = Json::object();
    for (const char* key : {"type", "clip", "title", "path", "dur", "tr", "texts", "note"})
      s[key] = get_or_null(card, key);
    const Json& seg_id = get_or_null(card, "seg");
    if (truthy(seg_id)) {
      const Json* seg = _seg(doc, text_of(get_or_null(card, "clip")), seg_id);
      // The fragment enters by its bounds, not its id. Moving a fragment's edge therefore changes
      // the signature of a board that uses it, even though the card itself was not edited. An id
      // without a fragment gives two nulls, which still differs from a card with no fragment at
      // all.
      s["r"] = seg ? Json::array({get_or_null(*seg, "in"), get_or_null(*seg, "out")}) : Json::array({nullptr, nullptr});
    }
    list.push_back(std::move(s));
  }
  std::string out;
  dump_sorted(list, out);
  return out;
}

// Turns cards into the item format of a layout offer, the one _cut_item also produces. References
// are resolved on the way: a fragment id becomes its in and out times, so the offer does not
// depend on ids in the document.
Json board_to_cut(Ctx& ctx, const Json& doc) {
  Json items = Json::array();
  for (const Json& card : arr_at(doc, "board")) {
    std::string type = text_of(get_or_null(card, "type"));
    Json x = Json::object();
    if (type == "chapter") {
      x = Json{{"type", "chapter"}, {"title", text_of(get_or_null(card, "title"))}};
    } else if (type == "gap") {
      const Json& dur = get_or_null(card, "dur");
      x = Json{{"type", "gap"}, {"note", text_of(get_or_null(card, "note"))}, {"dur", truthy(dur) ? dur : Json(5)}};
    } else if (type == "asset") {
      x = Json{{"type", "asset"}, {"file", get_or_null(card, "path")}, {"title", get_or_null(card, "title")}};
      for (const char* key : {"in", "out", "dur"})
        if (!get_or_null(card, key).is_null()) x[key] = card[key];
    } else {
      std::string clip = text_of(get_or_null(card, "clip"));
      const Item* it = ctx.item(clip);
      // A card whose file the library does not have is left out, so an item's position in the
      // offer can be lower than its card's position on the board.
      if (!it) continue;
      if (!it->is_video()) {
        x = Json{{"type", "photo"}, {"file", clip}};
        if (!get_or_null(card, "dur").is_null()) x["dur"] = card["dur"];
      } else {
        x = Json{{"type", "clip"}, {"file", clip}};
        if (const Json* seg = _seg(doc, clip, get_or_null(card, "seg"))) {
          x["in"] = get_or_null(*seg, "in");
          x["out"] = get_or_null(*seg, "out");
          if (truthy(get_or_null(*seg, "label"))) x["label"] = (*seg)["label"];
        }
      }
    }
    // A gap already carries its note from above, where an empty one is kept as well.
    if (type != "gap" && truthy(get_or_null(card, "note"))) x["note"] = card["note"];
    if (truthy(get_or_null(card, "tr"))) x["transition"] = card["tr"];
    if (!get_or_null(card, "texts").is_null()) x["texts"] = card["texts"];
    items.push_back(std::move(x));
  }
  return items;
}

namespace {
std::string numbers_text(std::vector<size_t> numbers) {
  // The list is taken by value so it can be sorted here. {3, 1, 3} becomes "#1, #3".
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

// Describes the step from one board to another in a short sentence, in the interface language.
// Cards are matched by uid, so a moved card is not reported as removed and added.
std::string board_change_summary(Ctx&, const Json& base, const Json& now) {
  const bool ru = lang_is_ru();
  const Json& old_board = arr_at(base, "board");
  const Json& new_board = arr_at(now, "board");
  std::unordered_map<std::string, size_t> old_at, new_at;
  // emplace keeps the first position if a uid occurs twice.
  for (size_t i = 0; i < old_board.size(); ++i) old_at.emplace(text_of(get_or_null(old_board[i], "uid")), i);
  for (size_t i = 0; i < new_board.size(); ++i) new_at.emplace(text_of(get_or_null(new_board[i], "uid")), i);

  std::vector<std::string> parts;
  std::vector<size_t> removed, added;
  // Removed cards are numbered by their place on the old board, since they have none on the new
  // one. The other numbers in the summary refer to the new board.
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
  // `on` selects the preposition: "text on #2" but "transition of #2". The order matters too,
  // because the fragment check below refers to the "seg" row by its index.
  static const Label labels[] = {{"texts", "text", "текст", true},        {"note", "note", "заметка", true},
                                 {"tr", "transition", "переход", false},  {"dur", "duration", "длительность", false},
                                 {"seg", "piece", "кусок", false},        {"title", "title", "название", false}};
  // A vector rather than a map, so the kinds of change appear in the order in which they were
  // first met.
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
    const Json& seg_id = get_or_null(card, "seg");
    // Covers a card that still points to the same fragment while the fragment's own bounds have
    // moved. If the id itself differs, the loop above has already filed the card under the same
    // label, so nothing is counted twice.
    if (truthy(seg_id) && seg_id == get_or_null(before, "seg")) {
      const Json* a = _seg(base, text_of(get_or_null(before, "clip")), seg_id);
      const Json* b = _seg(now, text_of(get_or_null(card, "clip")), seg_id);
      auto bounds = [](const Json* s) {
        return s ? Json::array({get_or_null(*s, "in"), get_or_null(*s, "out")}) : Json::array({nullptr, nullptr});
      };
      if (bounds(a) != bounds(b)) file(&labels[4], i + 1);
    }
  }
  for (auto& [label, nums] : filed)
    parts.push_back(std::string(ru ? label->ru : label->en) + " " +
                    (ru ? (label->on ? "на" : "у") : (label->on ? "on" : "of")) + " " + numbers_text(nums));
  // Shared cards keep their order if their old positions still rise. Old A B C and new C A B give
  // 2, 0, 1, a reorder; dropping B gives 0, 2, which is not one.
  if (!std::is_sorted(common_old.begin(), common_old.end()))
    parts.push_back(ru ? "поменял порядок" : "changed the order");

  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += "; ";
    out += p;
  }
  return out;
}

// ---- Clip records and fragments ----

bool long_enough(double start, double end) { return end - start >= 0.2 - 1e-9; }

// Creates what is missing and leaves existing values alone: a container or record of the wrong
// type is replaced, but a present key keeps its value, even null. The reference points into `doc`,
// so use it before other clips are added or removed.
Json& _clip_state(Json& doc, const std::string& clip_id) {
  if (!doc["clips"].is_object()) doc["clips"] = Json::object();
  Json& rec = doc["clips"][clip_id];
  if (!rec.is_object()) rec = Json::object();
  static const std::pair<const char*, Json> defaults[] = {{"status", nullptr},       {"note", ""},
                                                          {"tags", Json::array()},   {"segs", Json::array()},
                                                          {"audio", ""},             {"place", ""}};
  for (const auto& [key, value] : defaults)
    if (!rec.contains(key)) rec[key] = value;
  return rec;
}

Json _ensure_seg(Json& doc, const Item& clip, double start, double end, const std::string& label, bool exact,
                 std::string_view src) {
  start = round_half_even(std::max(0.0, start), 2);
  end = round_half_even(std::min(clip.dur.value_or(1e9), end), 2);
  // Checked after clamping and rounding, since the clip's end can shorten the piece: 9.9 to 12 in
  // a clip of 10 seconds leaves 0.1 and is refused. The tolerance in long_enough admits 1.0 to
  // 1.2, whose difference in floating point is slightly below 0.2.
  if (!long_enough(start, end)) throw ToolError("the piece is shorter than 0.2 s");
  Json& rec = _clip_state(doc, clip.id);
  if (!rec["segs"].is_array()) rec["segs"] = Json::array();
  Json& segs = rec["segs"];
  // A fragment with both ends within 0.06 seconds is reused, so asking for 3.05 to 4.96 returns an
  // existing 3.00 to 5.00 with its own label and mode. The number tests matter because num_of
  // reads a missing bound as 0, which could match a piece near the start.
  for (const Json& seg : segs)
    if (seg.is_object() && std::abs(num_of(get_or_null(seg, "in")) - start) <= 0.06 + 1e-9 &&
        std::abs(num_of(get_or_null(seg, "out")) - end) <= 0.06 + 1e-9 && get_or_null(seg, "in").is_number() &&
        get_or_null(seg, "out").is_number())
      return seg;
  Json seg{{"id", _uid()},   {"in", start},      {"out", end}, {"label", label},
           {"mode", exact ? "exact" : "loose"}, {"audio", ""}, {"src", src}};
  // The list gets a copy, so `seg` still holds the new fragment after the sort has moved the
  // elements. Fragments stay ordered by start, and equal starts keep the order in which they were
  // added.
  segs.push_back(seg);
  std::stable_sort(segs.begin(), segs.end(), [](const Json& a, const Json& b) {
    return num_of(get_or_null(a, "in")) < num_of(get_or_null(b, "in"));
  });
  return seg;
}

// ---- Wishes ----

std::optional<double> target_minutes(const Json& doc) {
  const Json& t = get_or_null(obj_at(doc, "settings"), "targetMin");
  std::optional<double> minutes;
  if (t.is_number()) {
    minutes = t.get<double>();
  } else if (t.is_string()) {
    // Takes the first number found in free text: "about 12,5 min" gives 12.5 and "10-15" gives 10.
    const std::string& s = t.get_ref<const std::string&>();
    auto digit = [&](size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
    size_t a = 0;
    while (a < s.size() && !digit(a)) ++a;
    if (a == s.size()) return std::nullopt;
    size_t b = a;
    while (digit(b)) ++b;
    std::string number = s.substr(a, b - a);
    // A dot or comma belongs to the number only if a digit follows, so "12, maybe more" stays 12.
    // The comma is rewritten as a dot for strtod.
    if (b < s.size() && (s[b] == '.' || s[b] == ',') && digit(b + 1)) {
      size_t c = b + 1;
      while (digit(c)) ++c;
      number += "." + s.substr(b + 1, c - b - 1);
    }
    minutes = std::strtod(number.c_str(), nullptr);
  }
  if (!minutes || !std::isfinite(*minutes) || *minutes <= 0) return std::nullopt;
  return minutes;
}

// ---- Lookups ----

const Item& _clip_or_fail(Ctx& ctx, std::string_view name) {
  // Every id ends with the empty text, so a blank name would pick the only clip of a small library.
  if (trim(name).empty()) throw ToolError("no clip “" + std::string(name) + "”");
  // The exact id wins at once, even if it is also the ending of another clip's id.
  if (const Item* exact = ctx.item(name)) return *exact;
  std::string want = to_lower(name);
  std::vector<const Item*> found;
  // Otherwise the name may be the end of an id or a full file name, in any letter case, and must
  // lead to exactly one clip. If "a/img_1.jpg" and "b/img_1.jpg" both exist, "img_1.jpg" is
  // refused with the count of similar clips rather than resolved to the first.
  for (const Item* it : ctx.items())
    if (ends_with(to_lower(it->id), want) || to_lower(it->name) == want) found.push_back(it);
  if (found.size() == 1) return *found.front();
  std::string msg = "no clip “" + std::string(name) + "”";
  if (found.size() >= 2) msg += " (similar: " + std::to_string(found.size()) + ")";
  throw ToolError(msg);
}

// Accepts a position or a uid and returns an index from 0. The reference is first turned into
// text, so 3, "3" and "#3" all lead to index 2, and the error can quote it as it was sent.
size_t _find_card(const Json& doc, const Json& ref) {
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
  r.erase(0, r.find_first_not_of('#') == std::string::npos ? r.size() : r.find_first_not_of('#'));
  r = trim(r);
  const Json& board = arr_at(doc, "board");
  // The length limit keeps stoul far from overflow. A number outside the board is not refused yet:
  // it falls through to the search below, since a uid may consist of digits. Within the board's
  // size the position takes precedence.
  if (!r.empty() && r.size() < 10 && std::all_of(r.begin(), r.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    size_t n = std::stoul(r);
    if (n >= 1 && n <= board.size()) return n - 1;
  }
  for (size_t i = 0; i < board.size(); ++i)
    if (text_of(get_or_null(board[i], "uid")) == r && !r.empty()) return i;
  throw ToolError("no card " + text + " (the storyboard has " + std::to_string(board.size()) + ")");
}

std::string _fmt_sec(double seconds) {
  // Times come from assistants as they please (1e308): past a billion seconds the label stops growing,
  // so the minutes always fit their integer.
  if (!std::isfinite(seconds)) seconds = 0;
  seconds = std::clamp(seconds, -1e9, 1e9);
  double m = std::floor(seconds / 60);
  double rest = seconds - m * 60;
  char buf[64];
  // The seconds are padded to two digits before the point, so 65.5 becomes "1:05.5".
  std::snprintf(buf, sizeof buf, "%d:%04.1f", static_cast<int>(m), rest);
  return buf;
}

Json fragment_view(const Json& seg) {
  return Json{{"id", get_or_null(seg, "id")},
              {"start", get_or_null(seg, "in")},
              {"end", get_or_null(seg, "out")},
              {"label", get_or_null(seg, "label")},
              {"exact", text_of(get_or_null(seg, "mode")) == "exact"}};
}

// ---- Layout offers ----

Json _cut_item(Ctx& ctx, const Json& doc, const Json& item) {
  // Reads one item of a layout as an assistant writes it, with clip, seconds and start or end, and
  // gives it the form board_to_cut uses. A missing type means a clip, and an unknown type is
  // handled as one too, so it needs a clip name that can be found.
  std::string type = to_lower(text_of(get_or_null(item, "type")));
  if (type.empty()) type = "clip";
  Json x = Json::object();
  if (type == "chapter") {
    x = Json{{"type", "chapter"}, {"title", text_of(get_or_null(item, "title"))}, {"note", text_of(get_or_null(item, "note"))}};
  } else if (type == "gap") {
    const Json& secs = get_or_null(item, "seconds");
    x = Json{{"type", "gap"}, {"note", text_of(get_or_null(item, "note"))}, {"dur", truthy(secs) ? secs : Json(5)}};
  } else if (type == "asset") {
    x = Json{{"type", "asset"},
             {"file", get_or_null(item, "file")},
             {"title", get_or_null(item, "title")},
             {"dur", get_or_null(item, "seconds")}};
  } else {
    const Item& it = _clip_or_fail(ctx, text_of(get_or_null(item, "clip")));
    if (!it.is_video()) {
      x = Json{{"type", "photo"}, {"file", it.id}};
      if (!get_or_null(item, "seconds").is_null()) x["dur"] = item["seconds"];
    } else {
      x = Json{{"type", "clip"}, {"file", it.id}};
      const Json& frag = get_or_null(item, "fragment_id");
      // A fragment id takes precedence over start and end. An id that does not exist is an error
      // here, whereas _range falls back to the whole clip.
      if (truthy(frag)) {
        const Json* seg = _seg(doc, it.id, frag);
        if (!seg) throw ToolError("the clip has no fragment " + text_of(frag));
        x["in"] = get_or_null(*seg, "in");
        x["out"] = get_or_null(*seg, "out");
        if (truthy(get_or_null(*seg, "label"))) x["label"] = (*seg)["label"];
      } else if (!get_or_null(item, "start").is_null() || !get_or_null(item, "end").is_null()) {
        // One bound is enough: a missing start becomes 0 and a missing end becomes the clip's
        // length. With neither, no bounds are written, as for a whole-clip card in board_to_cut.
        x["in"] = num_of(get_or_null(item, "start"));
        const Json& end = get_or_null(item, "end");
        x["out"] = end.is_null() ? Json(it.dur.value_or(0)) : end;
      }
    }
  }
  if (truthy(get_or_null(item, "note"))) x["note"] = item["note"];
  if (get_or_null(item, "transition").is_object()) x["transition"] = item["transition"];
  return x;
}

void _propose(Ctx& ctx, const Json& items, std::string_view title, std::string_view note) {
  Json offer{{"title", title}, {"note", note}, {"items", items}};
  // The name is fixed, so a new offer takes the place of the previous one. The temporary file is
  // in the same folder and therefore on the same file system as its target.
  std::filesystem::path path = ctx.work() / "claude_cut.json";
  atomic_write_via(path, ctx.work() / "claude_cut.json.tmp", dump_indent1(offer));
}

// Carries a draft over to the live document and reports how its board was handled: "applied",
// "proposed", or "other" when the layout stayed the same. Nothing is returned for a store that is
// not a draft or a draft without edits. The live document may have moved on since the snapshot, so
// the draft's differences from `base` are replayed on it rather than the whole draft being written
// over it.
std::optional<std::string> finish_draft(Ctx& ctx, std::optional<std::string> title) {
  auto* draft = dynamic_cast<DraftStore*>(ctx.store.get());
  if (!draft || !draft->changed) return std::nullopt;
  const Json& base = draft->base;
  const Json& now = draft->s;
  const bool board_changed = board_sig(now) != board_sig(base);
  // Chapters alone still count as an empty board, judged on the snapshot the draft started from.
  bool empty = true;
  for (const Json& card : arr_at(base, "board"))
    if (text_of(get_or_null(card, "type")) != "chapter") empty = false;

  LiveStore live(draft->live);
  live.mutate(
      [&](Json& doc) {
        // Merged per key: a clip changed only in the live document stays as it is there. If both
        // sides changed the same clip, the draft's whole record replaces the live one.
        for (const char* section : {"clips", "settings"}) {
          const Json& was = obj_at(base, section);
          const Json& is = obj_at(now, section);
          if (!doc[section].is_object()) doc[section] = Json::object();
          Json& target = doc[section];
          for (auto it = was.begin(); it != was.end(); ++it)
            if (!is.contains(it.key())) target.erase(it.key());
          for (auto it = is.begin(); it != is.end(); ++it)
            if (!was.contains(it.key()) || was[it.key()] != it.value()) target[it.key()] = it.value();
        }
        // Notes are merged by id. With base 1, 2, draft 2, 3 and live 1, 2, 4, the result is 2, 4,
        // 3: the draft's deletion and addition are carried over, and the note that appeared in the
        // meantime survives. A note known to both sides keeps its live content.
        std::unordered_set<std::string> base_ids, draft_ids;
        for (const Json& n : arr_at(base, "notes")) base_ids.insert(text_of(get_or_null(n, "id")));
        for (const Json& n : arr_at(now, "notes")) draft_ids.insert(text_of(get_or_null(n, "id")));
        Json notes = Json::array();
        for (const Json& n : arr_at(doc, "notes")) {
          std::string id = text_of(get_or_null(n, "id"));
          if (base_ids.count(id) && !draft_ids.count(id)) continue;
          notes.push_back(n);
        }
        for (const Json& n : arr_at(now, "notes"))
          if (!base_ids.count(text_of(get_or_null(n, "id")))) notes.push_back(n);
        doc["notes"] = std::move(notes);
        if (board_changed && empty) {
          // The current live board is saved before the next line replaces it. A missing board is
          // stored as an empty list, so prevBoard does not become null.
          doc["prevBoard"] = get_or_null(doc, "board").is_null() ? Json::array() : doc["board"];
          doc["board"] = arr_at(now, "board");
        }
        return Json();
      },
      tl("правки ассистента", "assistant edits"));

  // A board that already had content is not overwritten; the new layout goes out as an offer. The
  // clips, settings and notes have been merged by this point, and if that write throws, no offer
  // is made.
  if (board_changed && !empty) {
    std::string summary = board_change_summary(ctx, base, now);
    ctx.change_summary = summary;
    _propose(ctx, board_to_cut(ctx, now), title.value_or(tl("Раскладка ассистента", "Assistant layout")),
             summary.empty() ? tl("правки ассистента", "assistant edits") : summary);
    return "proposed";
  }
  return board_changed ? "applied" : "other";
}

}  // namespace montra

// The rough-cut builder: a deterministic first storyboard from the marks, fragments and analysis.
//
// Everything comes from the library records, the document and the stored analysis summaries; no media
// is decoded, so a cut of thousands of clips takes milliseconds. The builder never overwrites pieces
// the user arranged: a storyboard that holds any is left alone and the cut is offered instead.

#include "project/roughcut.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/text.h"
#include "library/library.h"
#include "project/cards.h"
#include "project/context.h"
#include "project/cut_export.h"
#include "project/days.h"
#include "project/store.h"
#include "project/tools/args.h"
#include "project/tools/handlers.h"

namespace montra {

namespace {

double r2(double x) { return round_half_even(x, 2); }
// Whole seconds for an assistant: halves to even, an integer while it fits one.
Json whole(double x) {
  double r = round_half_even(x);
  if (std::abs(r) < 9e15) return static_cast<long long>(r);
  return r;
}
std::string joined(const Json& list) {
  std::string out;
  if (!list.is_array()) return out;
  for (const Json& v : list) {
    if (!v.is_string()) continue;
    if (!out.empty()) out += ' ';
    out += v.get_ref<const std::string&>();
  }
  return out;
}

// "[2, 3]", as the day lists appear in the builder's error and warnings.
std::string day_list(const std::set<long long>& days) {
  std::string out = "[";
  for (long long d : days) {
    if (out.size() > 1) out += ", ";
    out += std::to_string(d);
  }
  return out + "]";
}

// The `days` argument: integers, also as integral numbers or numeric texts.
std::optional<std::set<long long>> days_arg(const Json& args) {
  const Json& v = get_or_null(args, "days");
  if (v.is_null()) return std::nullopt;
  if (!v.is_array()) throw ToolError("days must be a list of integers");
  std::set<long long> days;
  for (const Json& d : v) {
    std::optional<long long> n = arg_int(Json{{"day", d}}, "day");
    if (!n) throw ToolError("days must be a list of integers");
    days.insert(*n);
  }
  // An empty list names no day, which is the same as naming none: the whole film.
  if (days.empty()) return std::nullopt;
  return days;
}

// Query words: lower case, split at runs of blanks, commas and semicolons, longer than two characters.
std::vector<std::string> query_words(const std::string& query) {
  std::vector<std::string> words;
  std::string lower = to_lower(query), word;
  auto flush = [&] {
    if (utf8_length(word) > 2) words.push_back(word);
    word.clear();
  };
  for (char c : lower) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ',' || c == ';')
      flush();
    else
      word += c;
  }
  flush();
  return words;
}

// A word's stem: less its last two characters, never shorter than its first three, so a plural finds
// the singular ("lakes" → "lak").
std::string stem_of(const std::string& word) {
  size_t n = utf8_length(word);
  return utf8_prefix(word, std::max<size_t>(3, n - 2));
}

// The photo defects that keep a photo out of a cut (blown-out photos still make it).
bool unusable_photo(const Json& issues) {
  if (!issues.is_array()) return false;
  for (const Json& i : issues) {
    std::string kind = i.is_string() ? i.get<std::string>() : text_of(get_or_null(i, "kind"));
    if (kind == "темно" || kind == "размыто") return true;
  }
  return false;
}

// Seconds of a video covered by its time-ranged defects.
double bad_seconds(const Json& issues) {
  double bad = 0;
  if (!issues.is_array()) return bad;
  for (const Json& i : issues) {
    auto a = number_or_null(get_or_null(i, "a")), b = number_or_null(get_or_null(i, "b"));
    if (a && b && *b > *a) bad += *b - *a;
  }
  return bad;
}

struct Best {
  double a = 0, b = 0;
  std::optional<double> score;
};

// The earliest suggested best piece with usable bounds.
std::optional<Best> first_best(const Json& best) {
  std::optional<Best> first;
  if (!best.is_array()) return first;
  for (const Json& p : best) {
    auto a = number_or_null(get_or_null(p, "a")), b = number_or_null(get_or_null(p, "b"));
    if (!a || !b || *b <= *a) continue;
    if (!first || *a < first->a) first = Best{*a, *b, number_or_null(get_or_null(p, "score"))};
  }
  return first;
}

struct Piece {
  enum Kind { Photo, Fragment, Auto };
  int day = 0;
  double time = 0;
  double score = 0;
  bool must = false;
  const Item* item = nullptr;
  Kind kind = Auto;
  std::string seg;      // a fragment's id
  double a = 0, b = 0;  // a fragment's or an automatic piece's bounds
  double len = 0;
  int hit = 0;
};

// The automatic piece of a video of length `dur`: (start, end, quality).
std::tuple<double, double, double> auto_piece(double dur, const std::optional<Best>& best,
                                              std::optional<double> piece_seconds) {
  if (piece_seconds) {
    double len = std::max(2.0, std::min(*piece_seconds, dur > 3 ? dur - 0.6 : dur));
    double centre = best ? (best->a + best->b) / 2 : dur / 2;
    double start = std::max(std::min(0.3, dur * 0.1), std::min(centre - len / 2, dur - 0.3 - len));
    // The 2-second floor is longer than a clip under 2 seconds: such a piece ends with its clip.
    double end = std::min(start + len, dur);
    return {start, end, best ? best->score.value_or(0.6) : 0.6};
  }
  if (best) return {std::max(0.0, best->a), std::min(dur, best->b), best->score.value_or(0.7)};
  if (dur <= 8) return {std::min(0.3, dur * 0.1), std::max(dur - 0.3, dur * 0.9), 0.5};
  return {dur / 2 - 2.5, dur / 2 + 2.5, 0.45};
}

// The clip's fragment with that id, to change in place; null when there is none.
Json* own_seg(Json& doc, const std::string& clip, const Json& seg_id) {
  if (seg_id.is_null() || !doc["clips"].is_object()) return nullptr;
  auto rec = doc["clips"].find(clip);
  if (rec == doc["clips"].end() || !rec->is_object()) return nullptr;
  auto segs = rec->find("segs");
  if (segs == rec->end() || !segs->is_array()) return nullptr;
  for (Json& seg : *segs)
    if (seg.is_object() && get_or_null(seg, "id") == seg_id) return &seg;
  return nullptr;
}

Json auto_storyboard_tool(Ctx& ctx, const Json& args) {
  return Json::array({json_block(auto_storyboard(ctx, args))});
}

}  // namespace

Json auto_storyboard(Ctx& ctx, const Json& args) {
  std::optional<double> minutes = arg_num(args, "minutes");
  std::optional<std::set<long long>> requested = days_arg(args);
  std::string query = arg_str(args, "query").value_or("");
  const bool photos = arg_bool(args, "photos").value_or(true);
  const bool chapters = arg_bool(args, "chapters").value_or(true);
  std::optional<double> piece_seconds = arg_num(args, "piece_seconds");
  if (piece_seconds && *piece_seconds <= 0) piece_seconds.reset();

  const Json doc = ctx.state();
  const Days days = shooting_days(ctx, doc);
  const Json& settings_v = get_or_null(doc, "settings");
  const Json settings = settings_v.is_object() ? settings_v : Json::object();

  // A target of 0 or below means nothing; the wishes' target or 4 minutes take its place.
  if (minutes && *minutes <= 0) minutes.reset();
  const double target = minutes.value_or(target_minutes(doc).value_or(4)) * 60;
  const std::vector<std::string> words = query_words(query);
  std::vector<std::string> stems;
  for (const std::string& w : words) stems.push_back(stem_of(w));
  const double photo_len = [&] {
    const Json& d = get_or_null(settings, "photoDur");
    return number_or(d, 4.0, Missing::Falsy);
  }();
  const double tz = number_or_null(get_or_null(settings, "tz")).value_or(0);
  const bool trip = truthy(get_or_null(settings, "trip"));
  // The document keeps its keys in order, so finding a key walks the object: index the clip records once.
  std::unordered_map<std::string_view, const Json*> records;
  if (const Json& clips = get_or_null(doc, "clips"); clips.is_object()) {
    records.reserve(clips.size());
    for (auto r = clips.begin(); r != clips.end(); ++r) records.emplace(r.key(), &r.value());
  }
  const auto& hidden = ctx.hidden();

  // ---- Candidates ----
  std::vector<Piece> pieces;
  int topic_hits = 0;
  for (const Item* it : ctx.items()) {
    const ShotDay& sd = days.by_clip.at(it->id);
    if (requested ? !requested->count(sd.n) : trip && sd.n <= 0) continue;
    if (hidden.count(it->id)) continue;
    static const Json no_record = Json::object();
    auto found = records.find(it->id);
    const Json& rec = found == records.end() ? no_record : *found->second;
    const std::string status = text_of(get_or_null(rec, "status"));
    if (status == "out") continue;
    const bool must = status == "must";
    double base = must ? 3.0 : status == "in" ? 2.0 : 0.0;
    const Json brief = ctx.index ? ctx.index->short_of(*it) : Json::object();
    const std::string desc = text_of(get_or_null(brief, "desc"));

    int hit = 0;
    if (!stems.empty()) {
      std::string hay = to_lower(
          desc + " " + joined(get_or_null(brief, "tags")) + " " + text_of(get_or_null(brief, "speech")) +
          " " + text_of(get_or_null(rec, "note")) + " " + text_of(get_or_null(rec, "place")));
      for (const std::string& s : stems) hit += hay.find(s) != std::string::npos;
      if (hit > 0) {
        base += 1.5 + 0.5 * hit;
        ++topic_hits;
      }
    }
    const double ts = shot_time(*it, tz);
    Piece p;
    p.day = sd.n;
    p.must = must;
    p.item = it;
    p.hit = hit;

    if (!it->is_video()) {
      if (!photos && status != "must" && status != "in") continue;
      if (unusable_photo(get_or_null(brief, "issues"))) continue;
      p.kind = Piece::Photo;
      p.time = ts;
      p.score = base + 0.25;
      p.len = photo_len;
      pieces.push_back(std::move(p));
      continue;
    }
    const double dur = it->dur.value_or(0);
    if (!(dur >= 1.5)) continue;

    bool had_fragment = false;
    static const Json no_segs = Json::array();
    const Json& segs_v = get_or_null(rec, "segs");
    for (const Json& seg : segs_v.is_array() ? segs_v : no_segs) {
      auto a = number_or_null(get_or_null(seg, "in")), b = number_or_null(get_or_null(seg, "out"));
      const std::string id = text_of(get_or_null(seg, "id"));
      // A fragment without an id or with no length cannot be put on a card as a piece.
      if (id.empty() || !a || !b || *b <= *a) continue;
      had_fragment = true;
      Piece f = p;
      f.kind = Piece::Fragment;
      f.seg = id;
      f.a = *a;
      f.b = *b;
      f.len = *b - *a;
      f.time = ts + *a;
      f.score = base + 1.0;
      pieces.push_back(std::move(f));
    }
    if (had_fragment) continue;

    const Json& issues = get_or_null(brief, "issues");
    auto [start, end, quality] = auto_piece(dur, first_best(get_or_null(brief, "best")), piece_seconds);
    p.kind = Piece::Auto;
    p.a = r2(start);
    p.b = r2(end);
    p.len = p.b - p.a;
    p.time = ts + p.a;
    p.score =
        base + quality - std::min(1.0, bad_seconds(issues) / std::max(dur, 1.0)) + (desc.empty() ? 0 : 0.1);
    pieces.push_back(std::move(p));
  }

  // ---- Topic filter ----
  size_t dropped = 0;
  const bool topic_filter =
      !stems.empty() && std::any_of(pieces.begin(), pieces.end(), [](const Piece& p) { return p.hit > 0; });
  if (topic_filter) {
    size_t before = pieces.size();
    std::erase_if(pieces, [](const Piece& p) { return p.hit == 0 && !p.must; });
    dropped = before - pieces.size();
  }
  if (pieces.empty()) {
    std::string msg = "no suitable footage";
    if (requested) msg += " for days " + day_list(*requested);
    throw ToolError(msg);
  }

  // ---- Day budgets ----
  std::vector<int> day_order;
  std::unordered_map<int, std::vector<size_t>> by_day;
  double material = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    auto [pos, fresh] = by_day.try_emplace(pieces[i].day);
    if (fresh) day_order.push_back(pieces[i].day);
    pos->second.push_back(i);
    material += pieces[i].len;
  }
  if (material == 0) material = 1;
  std::map<int, double> material_by_day;
  std::vector<size_t> chosen;
  for (int day : day_order) {
    std::vector<size_t>& list = by_day[day];
    double day_material = 0;
    for (size_t i : list) day_material += pieces[i].len;
    material_by_day[day] = day_material;
    const double budget = target * day_material / material;
    std::stable_sort(list.begin(), list.end(), [&](size_t x, size_t y) {
      if (pieces[x].must != pieces[y].must) return pieces[x].must;
      return pieces[x].score > pieces[y].score;
    });
    double used = 0;
    bool any = false;
    for (size_t i : list) {
      const Piece& p = pieces[i];
      // ★ always; others while they fit the budget with 5 % slack; a day never goes empty. Shorter
      // pieces after one that did not fit may still fit.
      if (p.must || used + p.len <= budget * 1.05 + 1e-9 || !any) {
        chosen.push_back(i);
        used += p.len;
        any = true;
      }
    }
  }
  std::stable_sort(chosen.begin(), chosen.end(), [&](size_t x, size_t y) {
    if (pieces[x].day != pieces[y].day) return pieces[x].day < pieces[y].day;
    return pieces[x].time < pieces[y].time;
  });
  double total = 0;
  std::set<int> chosen_days;
  for (size_t i : chosen) {
    total += pieces[i].len;
    chosen_days.insert(pieces[i].day);
  }

  // ---- Layout: a chapter before each day's first piece, then the pieces ----
  const bool en = names_in_english(settings);
  const bool with_chapters = chapters && chosen_days.size() > 1;
  struct Slot {
    const Piece* piece = nullptr;  // null: a chapter
    std::string title;
  };
  std::vector<Slot> layout;
  std::optional<int> open_day;
  for (size_t i : chosen) {
    const Piece& p = pieces[i];
    if (with_chapters && open_day != p.day) {
      layout.push_back({nullptr, day_title(p.day, days.by_clip.at(p.item->id).date, en)});
      open_day = p.day;
    }
    layout.push_back({&p, {}});
  }

  // Pieces the user arranged are never replaced: a storyboard that holds any gets an offer instead. The
  // store is asked again under its lock, since a page save may have filled the storyboard since the read.
  bool busy = board_busy(doc, ctx);
  size_t cards = 0;
  if (!busy) {
    const std::string n = std::to_string(chosen.size());
    const std::optional<Json> laid = ctx.store->mutate_if(
          [&](Json& d) -> std::optional<Json> {
            if (board_busy(d, ctx)) return std::nullopt;
            Json board = Json::array();
            for (const Slot& s : layout) {
              if (!s.piece) {
                board.push_back(Json{{"uid", new_uid()}, {"type", "chapter"}, {"title", s.title}, {"note", ""}});
                continue;
              }
              const Piece& p = *s.piece;
              Json seg = nullptr;
              if (p.kind == Piece::Fragment)
                seg = p.seg;
              else if (p.kind == Piece::Auto)
                seg = ensure_fragment(d, *p.item, p.a, p.b, "", false, "claude")["id"];
              board.push_back(
                  Json{{"uid", new_uid()}, {"type", "clip"}, {"clip", p.item->id}, {"seg", seg}, {"note", ""}});
            }
            cards = board.size();
            d["prevBoard"] = d.contains("board") ? d["board"] : Json::array();
            d["board"] = std::move(board);
            return Json();
          },
          tl("черновая сборка: " + n + " кусков", "rough cut: " + n + " pieces"));
    busy = !laid.has_value();
  }
  if (busy) {
    Json items = Json::array();
    for (const Slot& s : layout) {
      if (!s.piece) {
        items.push_back(Json{{"type", "chapter"}, {"title", s.title}});
      } else if (s.piece->kind == Piece::Photo) {
        items.push_back(Json{{"type", "photo"}, {"file", s.piece->item->id}});
      } else {
        items.push_back(
            Json{{"type", "clip"}, {"file", s.piece->item->id}, {"in", s.piece->a}, {"out", s.piece->b}});
      }
    }
    const std::string min_text = fmt_fixed(total / 60, 1);
    propose_offer(ctx, items, tl("Черновая сборка · " + min_text + " мин", "Rough cut · " + min_text + " min"),
             "auto_storyboard");
    cards = chosen.size();
  }

  // ---- Warnings and the closing note ----
  Json warnings = Json::array();
  if (total < 0.6 * target) {
    std::string w = "Only " + whole(total).dump() + " s of usable material";
    if (requested) w += " in days " + day_list(*requested);
    w +=
        " — the target " + whole(target).dump() +
        " s is not reachable. Tell the user; if they did not ask for specific days, call again without days.";
    warnings.push_back(w);
  }
  if (!stems.empty() && topic_hits == 0) {
    std::string w = "No shot matched the topic";
    double described = ctx.index ? number_or_null(get_or_null(ctx.index->counts(), "vision")).value_or(0) : 0;
    if (described <= 0)
      w +=
          " — shot descriptions were never made (run footage analysis with a local vision model), so the cut "
          "ignores the topic";
    warnings.push_back(w + ". Tell the user.");
  }
  const std::string secs = whole(total).dump();
  std::string note = busy ? "The storyboard was not empty, so the rough cut (" + secs +
                                " s) is offered: the user presses “Accept layout” to load it. "
                          : "Rough cut is in the storyboard: " + secs + " s. ";
  note += "Tell the user the real length and any warnings; don't claim more.";

  Json material_json = Json::object();
  for (const auto& [day, secs_of_day] : material_by_day)
    material_json[std::to_string(day)] = whole(secs_of_day);
  Json result{{"ok", true},
              {"cards", cards},
              {"proposed", busy},
              {"pieces", chosen.size()},
              {"seconds", round_half_even(total, 1)},
              {"target_seconds", whole(target)},
              {"days", Json(std::vector<int>(chosen_days.begin(), chosen_days.end()))},
              {"material_seconds_by_day", material_json}};
  if (topic_filter && dropped > 0)
    result["topic"] = "only shots matching the topic: " + std::to_string(topic_hits) + " clips; " +
                      std::to_string(dropped) + " off-topic pieces left out";
  result["warnings"] = warnings;
  result["note"] = note;
  return result;
}

int resize_cards(Ctx& ctx, double seconds, const std::optional<std::vector<long long>>& cards) {
  const double lo = cards ? 0.5 : 1.5, hi = cards ? 60.0 : 20.0;
  const double len_wanted = std::isfinite(seconds) ? std::clamp(seconds, lo, hi) : hi;
  const std::string l = fmt_g(len_wanted);
  return ctx.store
      ->mutate(
          [&](Json& doc) {
            if (!doc["board"].is_array()) return Json(0);
            Json& board = doc["board"];
            std::vector<size_t> which;
            if (cards) {
              for (long long n : *cards)
                if (n >= 1 && static_cast<size_t>(n) <= board.size())
                  which.push_back(static_cast<size_t>(n - 1));
              std::sort(which.begin(), which.end());
              which.erase(std::unique(which.begin(), which.end()), which.end());
            } else {
              for (size_t i = 0; i < board.size(); ++i) which.push_back(i);
            }
            int changed = 0;
            for (size_t i : which) {
              Json& card = board[i];
              if (text_of(get_or_null(card, "type")) != "clip") continue;
              const std::string clip = text_of(get_or_null(card, "clip"));
              const Item* it = ctx.item(clip);
              if (!it) continue;
              if (!it->is_video()) {
                card["dur"] = round_half_even(cards ? len_wanted : std::min(len_wanted, 10.0), 1);
                ++changed;
                continue;
              }
              const double dur = it->dur.value_or(0);
              if (!(dur > 0)) continue;
              auto [a, b] = card_range(ctx, doc, card);
              const double len = std::min(len_wanted, std::max(0.5, dur - 0.2));
              const double start = std::max(0.0, std::min((a + b) / 2 - len / 2, dur - len));
              const Json seg_id = get_or_null(card, "seg");
              Json* seg = own_seg(doc, clip, seg_id);
              bool shared = false;
              for (size_t k = 0; k < board.size() && seg; ++k)
                if (k != i && text_of(get_or_null(board[k], "clip")) == clip &&
                    get_or_null(board[k], "seg") == seg_id)
                  shared = true;
              if (seg && text_of(get_or_null(*seg, "src")) == "claude" && !shared) {
                (*seg)["in"] = r2(start);
                (*seg)["out"] = r2(start + len);
                Json& segs = doc["clips"][clip]["segs"];
                std::stable_sort(segs.begin(), segs.end(), [](const Json& x, const Json& y) {
                  return number_or_null(get_or_null(x, "in")).value_or(0) <
                         number_or_null(get_or_null(y, "in")).value_or(0);
                });
              } else {
                card["seg"] = ensure_fragment(doc, *it, start, start + len, "", false, "claude")["id"];
              }
              ++changed;
            }
            return Json(changed);
          },
          tl("длина кусков ≈" + l + " с", "piece length ≈" + l + " s"))
      .get<int>();
}

const HandlerList& roughcut_tool_handlers() {
  static const HandlerList handlers = {{"auto_storyboard", auto_storyboard_tool}};
  return handlers;
}

}  // namespace montra

// The shortcut that builds the film or edits it from a plan: the model reads the request into a plan under a
// JSON schema, the request's plain words win over it, the conversation's saved plan fills what it leaves
// open, and the rough-cut builder does the rest; the model then checks the fresh cut.

#include "agent/shortcuts.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "agent/shortcut_prompts.h"
#include "agent/shortcut_util.h"
#include "agent/shortcut_words.h"
#include "core/clock.h"
#include "core/fs.h"
#include "core/openai.h"
#include "core/text.h"
#include "library/library.h"
#include "project/cards.h"
#include "project/context.h"
#include "project/days.h"
#include "project/film_plan.h"
#include "project/roughcut.h"
#include "project/store.h"
#include "project/tools/tool_table.h"

namespace montra {

using namespace shortcut;

// ---- review of a rough cut ----

std::optional<std::string> Shortcuts::review(const std::string& request, const std::string& topic) {
  // An empty list means there is nothing to judge, so the model is not asked. Every early return
  // here leaves the cut as it was built.
  const std::string list = board_list();
  if (list.empty()) return std::nullopt;
  const ChatAnswer a = ask(
      Json::array({{{"role", "system"}, {"content", prompts::review_system(lang_is_ru())}},
                   {{"role", "user"},
                    {"content", "Request: " + request + "\nTopic: " + (topic.empty() ? "—" : topic) +
                                    "\n\nStoryboard:\n" + list}}}),
      0, 300, 180, prompts::review_format());
  // A failed call, text that is not JSON and JSON that is not an object are treated alike: no
  // verdict, so nothing is removed.
  if (!a.ok()) return std::nullopt;
  auto parsed = try_parse_json(a.content);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto c = ctx();
  const Json state = c->state();
  const Json& board = array_or_empty(get_or_null(state, "board"));
  // Chapter cards are left out of this count because they are not pieces of film. Counting them
  // would raise the number of cards the 40% limit below lets the model remove.
  size_t pieces = 0;
  for (const Json& card : board) pieces += get_or_null(card, "type") != "chapter";
  std::set<long long> cards;
  // The model answers with the "#" numbers of board_list, which start at 1, so number n is board[n
  // - 1]; the range test has to come before that access. The set drops repeated numbers. With 10
  // pieces, 4 removals pass the limit below (4 > 4.0 is false) and 5 are refused.
  for (const Json& n : array_or_empty(get_or_null(*parsed, "remove_cards")))
    if (n.is_number_integer() && n.get<long long>() >= 1 &&
        n.get<long long>() <= static_cast<long long>(board.size()) &&
        get_or_null(board[n.get<long long>() - 1], "type") != "chapter")
      cards.insert(n.get<long long>());
  // A judge that wants to throw out much of the film has misread the request: keep the cut as built.
  if (cards.empty() || static_cast<double>(cards.size()) > 0.4 * static_cast<double>(pieces))
    return std::nullopt;
  const std::string why = text_or(get_or_null(*parsed, "why"), "");
  // When the removal does not go through, the result is empty too, so review_built does not
  // recount and the user is not told of a removal.
  if (!remove_cards({cards.begin(), cards.end()}, {{"why", why}})) return std::nullopt;
  return tl("убрал ", "removed ") + std::to_string(cards.size()) + tl(" карт. (", " cards (") +
         utf8_prefix(why, 160) + ")";
}

// ---- plans ----

std::string Shortcuts::board_list() {
  // Lists the board for the model, one line a card. The number is the card's position with
  // chapters counted in, and review and edit turn the model's numbers back into cards by it, so a
  // card must never be skipped without using up its number. Cards after the 80th are not listed.
  auto c = ctx();
  const Json doc = c->state();
  std::string out;
  const Json& board = array_or_empty(get_or_null(doc, "board"));
  for (size_t i = 0; i < board.size() && i < 80; ++i) {
    const Json& card = board[i];
    const std::string n = "#" + std::to_string(i + 1);
    if (get_or_null(card, "type") == "chapter") {
      out += n + " [chapter] " + text_or(get_or_null(card, "title"), "") + "\n";
      continue;
    }
    // The card is described by the best text at hand: the clip's short description cut to 90, else
    // the clip's id, else the card's path. A clip id that finds no item stays as the text.
    std::string what = text_or(get_or_null(card, "clip"), "", Missing::Falsy);
    if (const Item* item = what.empty() ? nullptr : c->item(what)) {
      const std::string desc = text_or(get_or_null(c->short_of(*item), "desc"), "", Missing::Falsy);
      if (!desc.empty()) what = utf8_prefix(desc, 90);
    }
    if (what.empty()) what = text_or(get_or_null(card, "path"), "");
    out += n + " " + one_decimal(card_length(*c, doc, card)) + " s — " + what + "\n";
  }
  return out;
}

// Builds the chat as system prompt, worked examples, then one user message holding the storyboard,
// the recent conversation if there is one, and the request last. The result is empty when the call
// fails or the answer is not a JSON object; build then gives up without touching the project.
std::optional<Json> Shortcuts::plan_for(const std::string& request) {
  Json messages = Json::array({{{"role", "system"}, {"content", prompts::PLAN_SYSTEM}}});
  for (const Json& m : prompts::plan_examples()) messages.push_back(m);
  const std::string list = board_list();
  std::string last = list.empty() ? "The storyboard is empty.\n\n" : "Storyboard now:\n" + list + "\n";
  if (!conversation.empty()) last += "Recent conversation:\n" + conversation + "\n\n";
  last += "Request: " + request;
  messages.push_back({{"role", "user"}, {"content", last}});
  const ChatAnswer a = ask(messages, 0, 300, 120, prompts::plan_format());
  if (!a.ok()) return std::nullopt;
  auto parsed = try_parse_json(a.content);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

// Carries out the plan on the present storyboard in a fixed order: removals, then piece lengths,
// then transitions, so the later steps work on the cards that are left. Each step that did
// something adds a phrase to `done`; with no phrases the result is empty and the run is not marked
// as edited.
std::optional<std::string> Shortcuts::edit(const Json& plan) {
  std::vector<std::string> done;
  auto c = ctx();
  const size_t cards = array_or_empty(get_or_null(c->state(), "board")).size();
  // The same 1-based numbers as in review, but chapters pass this filter and there is no 40%
  // limit.
  std::set<long long> remove;
  for (const Json& n : array_or_empty(get_or_null(plan, "remove_cards")))
    if (n.is_number_integer() && n.get<long long>() >= 1 &&
        n.get<long long>() <= static_cast<long long>(cards))
      remove.insert(n.get<long long>());
  // Each removed card is named with what it showed, so the user can tell whether the model read the
  // request right.
  std::string removed;
  {
    // The names are collected before the removal, while the model's numbers still match the board.
    // Once cards are gone, the positions after them shift and the removed cards can no longer be
    // read.
    const Json doc = c->state();
    const Json& board = array_or_empty(get_or_null(doc, "board"));
    for (long long n : remove) {
      std::string one = "#" + std::to_string(n);
      const std::string clip = text_of(get_or_null(board[n - 1], "clip"));
      if (const Item* item = clip.empty() || !c->index ? nullptr : c->item(clip))
        if (const std::string desc = text_of(get_or_null(c->short_of(*item), "desc")); !desc.empty())
          one += " («" + utf8_prefix(desc, 50) + "…»)";
      removed += (removed.empty() ? "" : ", ") + one;
    }
  }
  if (remove_cards({remove.begin(), remove.end()})) done.push_back(tl("убрал ", "removed ") + removed);
  if (const Json& ps = get_or_null(plan, "piece_seconds"); ps.is_number()) {
    // Keeps the length within 2 to 15 seconds: a plan asking for 1 gives 2, one asking for 40
    // gives 15.
    const double len = std::clamp(ps.get<double>(), 2.0, 15.0);
    tool_entry("resize", {{"seconds", len}});
    const int n = resize_cards(*ctx(), len);
    done.push_back((len >= 5 ? tl("куски удлинил до ~", "made pieces longer, ~")
                             : tl("куски укоротил до ~", "made pieces shorter, ~")) +
                   fmt_g(len) + tl(" с (", " s (") + std::to_string(n) + tl(" шт.)", ")"));
  }
  const std::string tr = text_or(get_or_null(plan, "transition"), "none");
  if (tr != "none") {
    const Json& secs = get_or_null(plan, "transition_seconds");
    done.push_back(
        apply_transition(tr, secs.is_number() ? std::optional<double>(secs.get<double>()) : std::nullopt));
    // Only the two transition keys are replaced, so the days, topic and lengths saved by an
    // earlier build survive for the next one. A file that is missing or does not hold an object
    // counts as empty.
    Json saved = try_read_json_file(spec_file).value_or(Json::object());
    if (!saved.is_object()) saved = Json::object();
    saved["transition"] = tr;
    // This may be null, which overwrites a length saved for an earlier transition, so that length
    // is not carried over to the new one.
    saved["transition_seconds"] = secs;
    // A failed write costs only the memory for later builds; the edit is already made, so the
    // error is dropped.
    try {
      atomic_write(spec_file, dump_compact(saved));
    } catch (const std::exception&) {
    }
  }
  if (done.empty()) return std::nullopt;
  // The film's length is summed from a context taken after the changes, so it reflects the removed
  // and resized cards.
  auto after = ctx();
  const Json doc = after->state();
  double film = 0;
  for (const Json& card : array_or_empty(get_or_null(doc, "board")))
    if (get_or_null(card, "type") != "chapter") film += card_length(*after, doc, card);
  std::string joined;
  for (auto& d : done) joined += (joined.empty() ? "" : "; ") + d;
  run.local["edited"] = true;
  return tl("Подготовил правку: ", "Prepared an edit: ") + joined +
         tl(". Фильм будет ≈", ". The film will be ≈") + mss(film) +
         tl(" (без учёта перекрытия переходов).", " (not counting transition overlaps).");
}

// A topic is found through the shot descriptions, so before building, the clips it could pick that the
// vision model has not looked at properly are described now (a few frames each, bounded in time).
void Shortcuts::describe_candidates(const Json& days, const std::string& topic) {
  // Without an index there are no descriptions to add to, and the build goes on with what it has.
  auto c = ctx();
  if (!c->index) return;
  const Json doc = c->state();
  const Days shot_days = shooting_days(*c, doc);
  std::set<long long> chosen;
  for (const Json& d : array_or_empty(days))
    if (d.is_number_integer()) chosen.insert(d.get<long long>());
  const bool trip = truthy(get_or_null(get_or_null(doc, "settings"), "trip"));
  const auto& hidden = c->hidden();
  // Inside this function the name hides the `wanted` that build reads the request from. The
  // pointers are not owned; `c` stays in scope until describe_now is done with them.
  std::vector<const Item*> wanted;
  for (const Item* it : c->items()) {
    if (wanted.size() == 400) break;
    if (hidden.count(it->id)) continue;
    // Day 0 stands for a clip with no known shooting day.
    const int day = shot_days.by_clip.count(it->id) ? shot_days.by_clip.at(it->id).n : 0;
    // With chosen days, only their clips pass: for days 2 and 3, a clip of day 2 stays and an
    // undated one is skipped. With no chosen days, undated clips are skipped only when the
    // project's trip setting is on.
    if (!chosen.empty() ? !chosen.count(day) : trip && day <= 0) continue;
    // A video of unknown length counts as 0 seconds and is skipped with the short ones.
    if (it->is_video() && it->dur.value_or(0) < 1.5) continue;
    if (!c->index->needs_description(*it)) continue;
    wanted.push_back(it);
  }
  if (wanted.empty() || !c->index->vision_ready()) return;
  const int n = static_cast<int>(wanted.size());
  // The estimate takes 7 seconds a clip and shows at least a minute: 40 clips give 280 / 60,
  // rounded to 5, while 3 clips give 0.35, shown as 1.
  const long long minutes = std::max<long long>(1, std::llround(n * 7 / 60.0));
  studio.add(run.conv,
             {{"k", "sys"},
              {"text",
               tl("Смотрю кадры: описываю ", "Looking at frames: describing ") + std::to_string(n) +
                   tl(" клипов по 3 кадра, чтобы найти «", " clips, 3 frames each, to find “") + topic +
                   tl("» (≈", "” (≈") + std::to_string(minutes) + tl(" мин)…", " min)…")}});
  // The limit is 900 seconds from now, whatever the estimate said. Progress goes to the chat
  // through the callback, since the build waits here.
  const int described = c->index->describe_now(wanted, 3, now_seconds() + 900, [&](int i, int total) {
    studio.add(run.conv, {{"k", "sys"},
                          {"text", tl("описано ", "described ") + std::to_string(i) +
                                       tl(" из ", " of ") + std::to_string(total)}});
  });
  studio.add(run.conv,
             {{"k", "sys"},
              {"text", tl("Описано кадров: ", "Frames described: ") + std::to_string(described)}});
}

namespace {

// The model's plan with the request's plain words over it: "this" is about one card, not the pieces'
// length, and words for the pieces or the transitions say what they say.
void prefer_words(Json& plan, const std::string& request) {
  // A number the model gave is dropped here, so a request about one card does not resize them all.
  // The words for calm or lively pieces are not looked at in this case.
  if (matches(words::THIS, request)) {
    plan["piece_seconds"] = nullptr;
  } else if (!get_or_null(plan, "piece_seconds").is_number()) {
    // These words only fill a gap: a number already in the plan stays. Calm is tested first, so a
    // request with both kinds of words gets 7 seconds.
    const std::string low = to_lower(request);
    if (matches(words::CALM_PIECES, low))
      plan["piece_seconds"] = 7;
    else if (matches(words::LIVELY_PIECES, low))
      plan["piece_seconds"] = 3;
  }
  // Here the words do replace the model's choice of transition. Its length is replaced only if the
  // words name one; otherwise the plan's length stays.
  if (auto tr = tr_from_text(request)) {
    plan["transition"] = tr->first;
    if (tr->second) plan["transition_seconds"] = *tr->second;
  }
}

}  // namespace

// What a build uses: the plan's values, and for what the plan leaves open, the conversation's saved ones.
struct Shortcuts::BuildPlan {
  // Empty `days` means all days and an empty `topic` means none. `seconds` and `piece` count only
  // when they are numbers; anything else means left open.
  Json days, topic, seconds, piece;
  std::string transition;  // "none" for no change
  Json transition_seconds;
  std::string topic_words;  // the topic as one search
};

// Merges plan and saved values field by field and saves the outcome for the next request. If the
// file holds days [2] and 120 seconds and the new plan sets only 3-second pieces, the build uses
// day 2, 120 seconds and 3-second pieces.
Shortcuts::BuildPlan Shortcuts::remembered(const Json& plan) {
  Json saved = try_read_json_file(spec_file).value_or(Json::object());
  if (!saved.is_object()) saved = Json::object();
  BuildPlan p;
  p.days = array_or_empty(get_or_null(plan, "days"));
  // An empty list alone reads as "days not mentioned" and brings back the saved ones. The all_days
  // flag is what lets a request return to the whole project.
  if (p.days.empty() && !truthy(get_or_null(plan, "all_days"))) p.days = array_or_empty(get_or_null(saved, "days"));
  p.topic = Json::array();
  for (const Json& w : array_or_empty(get_or_null(plan, "topic")))
    if (w.is_string() && !trim(w.get<std::string>()).empty() && p.topic.size() < 6)
      p.topic.push_back(trim(w.get<std::string>()));
  // The topic is replaced whole, never mixed: one usable word in the plan is enough to set the
  // saved topic aside.
  if (p.topic.empty()) p.topic = array_or_empty(get_or_null(saved, "topic"));
  p.seconds = get_or_null(plan, "seconds");
  if (!p.seconds.is_number()) p.seconds = get_or_null(saved, "seconds");
  p.transition = text_or(get_or_null(plan, "transition"), "none");
  p.transition_seconds = get_or_null(plan, "transition_seconds");
  // The transition and its length are taken as a pair from one source, so a saved length never
  // ends up on a newly chosen transition.
  if (p.transition == "none") {
    p.transition = text_or(get_or_null(saved, "transition"), "none", Missing::Falsy);
    p.transition_seconds = get_or_null(saved, "transition_seconds");
  }
  p.piece = get_or_null(plan, "piece_seconds");
  if (!p.piece.is_number()) p.piece = get_or_null(saved, "piece_seconds");
  // The file is written anew with just these six keys, and before the build runs, so the wishes
  // are remembered even if building fails. No transition is stored as null, which reads back as
  // "none" above.
  const Json merged = {{"days", p.days},
                       {"topic", p.topic},
                       {"seconds", p.seconds},
                       {"piece_seconds", p.piece},
                       {"transition", p.transition == "none" ? Json(nullptr) : Json(p.transition)},
                       {"transition_seconds", p.transition_seconds}};
  try {
    atomic_write(spec_file, dump_compact(merged));
  } catch (const std::exception&) {
  }
  // Topic words ["sea", "boat"] become the single query "sea boat".
  for (const Json& w : p.topic) p.topic_words += (p.topic_words.empty() ? "" : " ") + w.get<std::string>();
  return p;
}

void Shortcuts::announce(const BuildPlan& p) {
  std::string what =
      p.days.empty() ? tl("все дни", "all days") : tl("дни ", "days ") + dump_compact(p.days);
  what += ", " + (p.seconds.is_number() ? "≈" + mss(p.seconds.get<double>())
                                        : tl("длина — из пожеланий", "length from the wishes"));
  if (!p.topic_words.empty()) what += tl(", тема «", ", topic «") + p.topic_words + "»";
  studio.add(run.conv, {{"k", "sys"}, {"text", tl("Собираю: ", "Building: ") + what}});
}

std::string Shortcuts::built_summary(const Json& result, const std::string& topic_words) const {
  std::string summary = tl("Собрал черновик: ", "Built a rough cut: ") +
                        dump_compact(get_or_null(result, "pieces")) + tl(" кусков, ", " pieces, ") +
                        mss(number_or(get_or_null(result, "seconds"), 0));
  const double target = number_or(get_or_null(result, "target_seconds"), 0);
  // The target is mentioned only when the cut misses it by more than 20 seconds: for a target of
  // 180, a cut of 165 passes without remark and one of 150 gets the note.
  if (target > 0 && std::abs(target - number_or(get_or_null(result, "seconds"), 0)) > 20)
    summary += tl(" (цель ", " (target ") + mss(target) + ")";
  if (const Json& built_days = array_or_empty(get_or_null(result, "days")); !built_days.empty()) {
    std::string list;
    for (const Json& d : built_days) list += (list.empty() ? "" : ", ") + dump_compact(d);
    summary += tl(", дни ", ", days ") + list;
  }
  // The builder's own `topic` result decides the wording: set, the cut is said to hold only
  // matching shots; not set, the topic is merely named.
  if (truthy(get_or_null(result, "topic")))
    summary += tl(", только кадры про «", ", only shots of “") + topic_words + tl("»", "”");
  else if (!topic_words.empty())
    summary += tl(", тема «", ", topic “") + topic_words + tl("»", "”");
  summary += tl(". Порядок — как снимали, лучшие куски по картинке.",
                      ". The order is as shot, the best pieces by picture.");
  return summary;
}

// The model's check of the fresh cut; when it removed cards, the rough cut's counts are taken again.
std::optional<std::string> Shortcuts::review_built(const std::string& request, const std::string& topic_words) {
  // Needs `*rough_cut` to hold the build's result already, because the new counts are written into
  // it. With no cards removed, the builder's counts stand.
  auto checked = review(request, topic_words);
  if (!checked) return std::nullopt;
  auto c = ctx();
  // The board is read again after the removal, leaving out chapters, so the stored counts match
  // what is left. The seconds are kept to a tenth: 83.46 becomes 83.5.
  const Json doc = c->state();
  double total = 0;
  int n = 0;
  for (const Json& card : array_or_empty(get_or_null(doc, "board")))
    if (get_or_null(card, "type") != "chapter") {
      total += card_length(*c, doc, card);
      ++n;
    }
  (*rough_cut)->operator[]("pieces") = n;
  (*rough_cut)->operator[]("seconds") = std::round(total * 10) / 10;
  return checked;
}

// An empty result means this shortcut has no answer to the request; a string is the reply,
// including the one for a failed build. The plain words are laid over the plan before its action
// and values are read.
std::optional<std::string> Shortcuts::build() {
  const std::string& request = wanted;
  auto plan = plan_for(request);
  if (!plan) return std::nullopt;
  prefer_words(*plan, request);
  const std::string action = text_or(get_or_null(*plan, "action"), "other");
  // An edit leaves before remembered is called, so it does not rewrite the saved days, topic or
  // lengths.
  if (action == "edit") return edit(*plan);
  if (action != "build") return std::nullopt;

  const BuildPlan p = remembered(*plan);
  announce(p);
  // This has to come before the storyboard is built, since the topic search can find only clips
  // that are already described.
  if (!p.topic_words.empty()) describe_candidates(p.days, p.topic_words);

  Json args = Json::object();
  if (!p.days.empty()) args["days"] = p.days;
  // Seconds become minutes with two decimals: 200 seconds are passed as 3.33.
  if (p.seconds.is_number()) args["minutes"] = std::round(p.seconds.get<double>() / 60.0 * 100) / 100;
  if (!p.topic_words.empty()) args["query"] = p.topic_words;
  if (p.piece.is_number()) args["piece_seconds"] = p.piece;
  tool_entry("auto_storyboard", args);
  Json result;
  try {
    auto c = ctx();
    result = auto_storyboard(*c, args);
  } catch (const std::exception& e) {
    // The error is shown in the chat and also returned as the answer, and `*rough_cut` is left
    // untouched.
    studio.add(run.conv, {{"k", "toolres"}, {"err", true}, {"text", e.what()}});
    const std::string failed = tl("Не получилось собрать: ", "Could not build: ") + e.what();
    studio.add(run.conv, {{"k", "claude"}, {"text", failed}});
    return failed;
  }
  studio.add(
      run.conv,
      {{"k", "toolres"},
       {"err", false},
       {"text", dump_compact(get_or_null(result, "pieces")) + tl(" кусков, ", " pieces, ") +
                    fmt_g(std::round(number_or(get_or_null(result, "seconds"), 0))) + tl(" с", " s")}});
  *rough_cut = result;

  // The summary uses the builder's own counts, taken before the check; cards the check removes are
  // reported in the closing phrase instead.
  std::string summary = built_summary(result, p.topic_words);
  const std::optional<std::string> checked = review_built(request, p.topic_words);
  // Transitions come after the check, so they are applied to the cards that stayed. The value may
  // come from an earlier request through the saved plan.
  if (!p.transition.empty() && p.transition != "none") {
    const std::string t = apply_transition(p.transition, p.transition_seconds.is_number()
                                                             ? std::optional<double>(p.transition_seconds.get<double>())
                                                             : std::nullopt);
    summary += " " + capitalised(t) + ".";
  }
  if (checked && !checked->empty())
    summary += tl(" Проверил результат: ", " Checked the result: ") + *checked + ".";
  return summary;
}

}  // namespace montra

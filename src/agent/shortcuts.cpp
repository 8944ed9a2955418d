// The local assistant's shortcuts: common requests carried out by the program, with the model used only
// for narrow jobs it does reliably (a plan under a JSON schema, an answer from tutorial sections). A
// shortcut that cannot do its job says so, and the message falls through to the next one or to the tool
// loop.

#include "agent/shortcuts.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include "agent/shortcut_prompts.h"
#include "agent/shortcut_words.h"
#include "core/clock.h"
#include "core/fs.h"
#include "core/openai.h"
#include "core/regex.h"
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

namespace fs = std::filesystem;

namespace {

const Regex& rx(const char* pattern) {
  // Patterns are fixed texts: each compiled once, caseless, for the life of the program.
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<Regex>> cache;
  std::lock_guard guard(mu);
  auto& slot = cache[pattern];
  if (!slot) slot = std::make_unique<Regex>(pattern, Regex::Options{.caseless = true});
  return *slot;
}

bool matches(const char* pattern, std::string_view text) { return rx(pattern).search(text).has_value(); }

std::optional<double> number_in(const std::string& s) {
  std::string t = s;
  std::replace(t.begin(), t.end(), ',', '.');
  try {
    return std::stod(t);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string one_decimal(double x) { return fmt_fixed(x, 1); }

std::string mss(double seconds) {
  const long long s = std::llround(seconds);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
  return buf;
}

// A card's length as the storyboard plays it.
double card_length(Ctx& ctx, const Json& doc, const Json& card) {
  auto [a, b] = _range(ctx, doc, card);
  return std::max(0.0, b - a);
}

// The first letter in capitals: Latin, or the Cyrillic lower-case letters а–я.
std::string capitalised(std::string s) {
  if (s.empty()) return s;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    s[0] = static_cast<char>(std::toupper(b0));
  } else if (s.size() > 1) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b0 == 0xD0 && b1 >= 0xB0 && b1 <= 0xBF)
      s[1] = static_cast<char>(b1 - 0x20);
    else if (b0 == 0xD1 && b1 >= 0x80 && b1 <= 0x8F)
      s[0] = static_cast<char>(0xD0), s[1] = static_cast<char>(b1 + 0x20);
  }
  return s;
}

}  // namespace

// ---- pieces every shortcut shares ----

std::optional<std::string> Shortcuts::remove_cards(const std::vector<long long>& cards, const Json& note) {
  if (cards.empty()) return std::nullopt;
  Json list = Json::array();
  std::string names;
  for (long long n : cards) {
    list.push_back(n);
    names += (names.empty() ? "#" : ", #") + std::to_string(n);
  }
  Json shown = {{"cards", list}};
  for (const auto& [k, v] : object_or_empty(note).items()) shown[k] = v;
  tool_entry("storyboard_remove", shown);
  if (tool_call(ctx, "storyboard_remove", {{"cards", list}}).is_error) return std::nullopt;
  return names;
}

std::optional<long long> Shortcuts::target_card() const {
  if (auto m = rx(words::CARD_NUMBER).search(text)) return std::stoll(m->str(1));
  if (auto m = rx(words::SELECTED_CARD).search(prompt))
    return std::stoll(m->str(2));
  return std::nullopt;
}

void Shortcuts::tool_entry(const std::string& name, const Json& args) {
  ++run.ncmd;
  studio.add(run.conv,
             {{"k", "tool"}, {"name", "montra." + name}, {"text", utf8_prefix(dump_compact(args), 300)}});
}

ChatAnswer Shortcuts::ask(const Json& messages, double temperature, int max_tokens, int seconds,
                          const std::optional<Json>& schema) const {
  Json body = {{"model", model.model},
               {"messages", messages},
               {"temperature", temperature},
               {"max_tokens", max_tokens}};
  if (schema) body["response_format"] = *schema;
  return chat_completion(OpenAiEndpoint{model.url, model.key}, body, std::chrono::seconds(seconds));
}

std::string intent_text(const std::string& text, const Json& history) {
  if (matches(words::BUILD, text) || !matches(words::GO, text) || utf8_length(text) >= 60) return text;
  for (size_t i = history.size(); i-- > 0;) {
    const Json& m = history[i];
    if (get_or_null(m, "role") != "user" || !get_or_null(m, "content").is_string()) continue;
    const std::string earlier = m["content"].get<std::string>();
    if (matches(words::BUILD, earlier)) return earlier + "\n" + text;
    break;
  }
  return text;
}

// ---- the shortcut table ----

namespace {

using Handler = std::optional<std::string> (Shortcuts::*)();

// Which of a message's words a row reads.
enum class Words { Text, Wanted };
// What a row asks of the brief sent with the message.
enum class Brief { Any, WithoutNotes, WithNotesOrEdits };

// One way to choose an intent: the words match every pattern of `all` and none of `none`, are shorter
// than `max_chars` characters (0: any length) and come with the brief it asks for. An intent may have
// several rows; its shortcut runs once, however many of them choose it.
struct IntentRule {
  Intent intent;
  Words on;
  std::vector<const char*> all;
  std::vector<const char*> none;
  size_t max_chars;
  Brief brief;
  Handler handler;
};

// In the order the shortcuts are tried: a help question first, then the brief's comments, then one
// card's length or caption, and building the film last, since its words are the broadest.
const std::vector<IntentRule>& intent_rules() {
  static const std::vector<IntentRule> rules = {
      {Intent::Help, Words::Text, {words::HELP_TAG}, {}, 0, Brief::Any, &Shortcuts::help},
      // A how-to question inside a brief with notes is about those notes, not about the program.
      {Intent::Help, Words::Text, {words::HOWTO}, {}, 220, Brief::WithoutNotes, &Shortcuts::help},
      {Intent::Comments, Words::Text, {}, {}, 0, Brief::WithNotesOrEdits, &Shortcuts::comments},
      {Intent::Resize, Words::Text, {words::LENGTH, words::THIS}, {}, 0, Brief::Any, &Shortcuts::resize_one},
      {Intent::Caption, Words::Text, {words::TEXT}, {words::REMOVE}, 0, Brief::Any, &Shortcuts::caption},
      {Intent::Build, Words::Wanted, {words::BUILD}, {}, 0, Brief::Any, &Shortcuts::build},
  };
  return rules;
}

bool chooses(const IntentRule& rule, const MessageFacts& message) {
  switch (rule.brief) {
    case Brief::Any:
      break;
    case Brief::WithoutNotes:
      if (message.notes) return false;
      break;
    case Brief::WithNotesOrEdits:
      if (!message.notes && !message.edits) return false;
      break;
  }
  const std::string_view words = rule.on == Words::Text ? message.text : message.wanted;
  if (rule.max_chars && utf8_length(words) >= rule.max_chars) return false;
  for (const char* p : rule.all)
    if (!matches(p, words)) return false;
  for (const char* p : rule.none)
    if (matches(p, words)) return false;
  return true;
}

}  // namespace

const char* intent_name(Intent intent) {
  switch (intent) {
    case Intent::Help:
      return "help";
    case Intent::Comments:
      return "comments";
    case Intent::Resize:
      return "resize";
    case Intent::Caption:
      return "caption";
    case Intent::Build:
      return "build";
  }
  return "?";
}

std::vector<Intent> intents_for(const MessageFacts& message) {
  std::vector<Intent> out;
  for (const IntentRule& rule : intent_rules())
    if (std::find(out.begin(), out.end(), rule.intent) == out.end() && chooses(rule, message))
      out.push_back(rule.intent);
  return out;
}

std::optional<std::string> Shortcuts::try_all() {
  const MessageFacts message{text, wanted, !run.brief_notes.empty(), run.brief_edits};
  std::vector<Intent> tried;
  for (const IntentRule& rule : intent_rules()) {
    if (std::find(tried.begin(), tried.end(), rule.intent) != tried.end() || !chooses(rule, message)) continue;
    tried.push_back(rule.intent);
    if (auto answer = (this->*rule.handler)()) return answer;
  }
  return std::nullopt;
}

// ---- help from the tutorial ----

std::optional<std::string> Shortcuts::help() {
  // A question from the help panel comes after its tag; any other is the message itself.
  std::string question = text;
  if (matches(words::HELP_TAG, text)) {
    const std::string lead = trim(text);
    question = trim(lead.substr(lead.find(']') + 1));
  }

  struct Section {
    std::string file, title, body;
  };
  std::vector<Section> sections;
  const bool ru = matches(words::CYRILLIC, question) && fs::is_directory(tutorials / "ru");
  const fs::path folder = ru ? tutorials / "ru" : tutorials;
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().extension() == ".md") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    const std::string body = read_file(f).value_or("");
    const std::string name = (ru ? "ru/" : "") + f.filename().string();
    std::string title = f.filename().string();
    for (const auto& line : split(body, '\n'))
      if (line.starts_with("# ")) {
        title = trim(line.substr(2));
        break;
      }
    std::string piece;
    for (const auto& line : split(body, '\n')) {
      if (line.starts_with("## ") && !trim(piece).empty()) {
        sections.push_back({name, title, trim(piece)});
        piece.clear();
      }
      piece += line + "\n";
    }
    if (!trim(piece).empty()) sections.push_back({name, title, trim(piece)});
  }
  // Stems: the first five letters of the question's longer words.
  std::vector<std::string> stems;
  const Regex word("[a-zа-яё]{4,}", Regex::Options{.caseless = true});
  const std::string lower = to_lower(question);
  for (size_t at = 0; auto m = word.search(lower, at);) {
    stems.push_back(utf8_prefix(m->str(0), 5));
    at = m->spans[0].second;
  }
  std::vector<std::pair<size_t, size_t>> scored;  // (hits, index)
  for (size_t i = 0; i < sections.size(); ++i) {
    const std::string low = to_lower(sections[i].body);
    size_t hits = 0;
    for (const auto& s : stems)
      for (size_t p = low.find(s); p != std::string::npos; p = low.find(s, p + s.size())) ++hits;
    if (hits) scored.push_back({hits, i});
  }
  std::stable_sort(scored.begin(), scored.end(), [](auto& a, auto& b) { return a.first > b.first; });
  if (scored.size() > 3) scored.resize(3);
  if (scored.empty()) {
    const std::string none =
        studio.L("В учебнике про это не нашёл. Открой «Справка → Учебник» или спроси иначе.",
                 "Nothing about this in the tutorial. Open “Help → Tutorial” or ask differently.");
    studio.add(run.conv, {{"k", "claude"}, {"text", none}});
    return none;
  }
  std::string context;
  for (const auto& [hits, i] : scored)
    context += (context.empty() ? "" : "\n\n---\n\n") +
               ("[" + sections[i].file + " · " + sections[i].title + "]\n" + sections[i].body);
  context = utf8_prefix(context, 7000);
  const ChatAnswer a = ask(Json::array({{{"role", "system"}, {"content", prompts::help_system(context)}},
                                        {{"role", "user"}, {"content", question}}}),
                           0.2, 700, 180);
  std::string answer = a.ok() ? trim(a.content) : "";
  if (answer.empty()) answer = sections[scored[0].second].body;
  for (size_t p = answer.find("](img/"); p != std::string::npos; p = answer.find("](img/", p + 7))
    answer.replace(p, 6, "](help:img/");
  // A chapter is linked once, however many of its sections matched.
  std::string links;
  std::vector<std::string> linked;
  for (size_t k = 0; k < scored.size() && linked.size() < 2; ++k) {
    const auto& sec = sections[scored[k].second];
    if (std::find(linked.begin(), linked.end(), sec.file) != linked.end()) continue;
    links += (linked.empty() ? "" : " · ") + ("[" + sec.title + "](help:" + sec.file + ")");
    linked.push_back(sec.file);
  }
  studio.add(run.conv, {{"k", "claude"}, {"text", answer + "\n\n" + links}});
  return answer;
}

// ---- one card's length ----

std::optional<std::string> Shortcuts::resize_one() {
  const auto n = target_card();
  if (!n) return std::nullopt;
  auto c = ctx();
  const Json doc = c->state();
  const Json& board = array_or_empty(get_or_null(doc, "board"));
  if (*n < 1 || *n > static_cast<long long>(board.size())) return std::nullopt;
  const Json& card = board[*n - 1];
  if (text_or(get_or_null(card, "type"), "clip") != "clip" || !get_or_null(card, "clip").is_string())
    return std::nullopt;
  const double now = card_length(*c, doc, card);
  const std::string low = to_lower(text);
  const bool longer = matches(words::LONGER, low);
  double len = now * (longer ? 1.4 : 0.7);
  if (auto m = rx(words::LENGTH_TO).search(low)) {
    len = number_in(m->str(1)).value_or(len);
  } else if (auto m2 = rx(words::LENGTH_BY).search(low)) {
    const double x = number_in(m2->str(1)).value_or(0);
    len = longer ? now + x : now - x;
  } else if (auto m3 = rx(words::LENGTH_TIMES).search(low)) {
    const double k = m3->groups.size() > 2 && m3->groups[2] ? number_in(m3->str(2)).value_or(2) : 2;
    len = longer ? now * k : now / k;
  }
  len = std::max(0.5, len);
  tool_entry("resize", {{"card", *n}, {"seconds", std::round(len * 10) / 10}});
  if (resize_cards(*c, len, std::vector<long long>{*n}) == 0) return std::nullopt;
  run.local["edited"] = true;
  // The piece stays inside its clip, so it may come out shorter than asked: say what it is.
  {
    auto after = ctx();
    const Json now_doc = after->state();
    const Json& now_board = array_or_empty(get_or_null(now_doc, "board"));
    if (*n <= static_cast<long long>(now_board.size())) len = card_length(*after, now_doc, now_board[*n - 1]);
  }
  return studio.L("Подготовил правку: карточка #", "Prepared an edit: card #") + std::to_string(*n) + " — " +
         one_decimal(now) + studio.L(" с → ", " s → ") + one_decimal(len) +
         studio.L(" с, остальные не трогал.", " s, the others are untouched.");
}

// ---- one card's caption ----

std::optional<std::string> Shortcuts::caption() {
  const auto n = target_card();
  if (!n) return std::nullopt;
  const ChatAnswer a = ask(Json::array({{{"role", "system"}, {"content", prompts::CAPTION_SYSTEM}},
                                        {{"role", "user"}, {"content", text}}}),
                           0.6, 400, 180);
  if (!a.ok()) return std::nullopt;
  std::string body = trim(a.content);
  if (body.starts_with("```"))
    body = body.find('\n') == std::string::npos ? "" : body.substr(body.find('\n') + 1);
  if (body.ends_with("```")) body = body.substr(0, body.size() - 3);
  body = trim(body);
  for (const char* q : {"«", "»", "\"", "'", "“", "”"}) {
    const std::string quote = q;
    while (body.starts_with(quote)) body = body.substr(quote.size());
    while (body.ends_with(quote)) body = body.substr(0, body.size() - quote.size());
  }
  std::vector<std::string> lines;
  for (const auto& l : split(body, '\n'))
    if (!trim(l).empty()) lines.push_back(trim(l));
  std::string joined;
  for (auto& l : lines) joined += (joined.empty() ? "" : "\n") + l;
  joined = utf8_prefix(joined, 600);
  if (joined.empty()) return std::nullopt;
  auto c = ctx();
  const Json doc = c->state();
  const Json& board = array_or_empty(get_or_null(doc, "board"));
  if (*n < 1 || *n > static_cast<long long>(board.size())) return std::nullopt;
  const std::string type = text_or(get_or_null(board[*n - 1], "type"), "clip");
  if (type == "chapter" || type == "gap") return std::nullopt;
  const double len = card_length(*c, doc, board[*n - 1]);
  const bool several = lines.size() > 1;
  Json t = {
      {"id", "t" + std::to_string(static_cast<long long>(now_seconds() * 1000) % 100000000)},
      {"style", several || utf8_length(joined) > 40 ? "caption" : "title"},
      {"text", joined},
      {"start", 0},
      {"dur",
       std::round(std::max(2.0, std::min(len, 2.5 + 1.5 * static_cast<double>(lines.size()))) * 10) / 10}};
  if (several) {
    t["x"] = 0.5;
    t["y"] = 0.5;
    t["size"] = 0.05;
  }
  tool_entry("storyboard_update", {{"card", *n}, {"texts", "+1"}});
  c->store->mutate(
      [&](Json& d) {
        Json& card = d["board"][*n - 1];
        if (!card.contains("texts") || !card["texts"].is_array()) card["texts"] = Json::array();
        card["texts"].push_back(t);
        return Json(true);
      },
      studio.L("текст на кадре", "text on the frame"));
  run.local["edited"] = true;
  std::string first = utf8_prefix(lines[0], 60) + (utf8_length(lines[0]) > 60 ? "…" : "");
  return studio.L("Сочинил текст для карточки #", "Wrote text for card #") + std::to_string(*n) +
         studio.L(": «", ": “") + first +
         studio.L("». После применения его можно поправить прямо на кадре.",
                  "”. After applying it, you can edit it right on the frame.");
}

// ---- review of a rough cut ----

std::optional<std::string> Shortcuts::review(const std::string& request, const std::string& topic) {
  const std::string list = board_list();
  if (list.empty()) return std::nullopt;
  const ChatAnswer a = ask(
      Json::array({{{"role", "system"}, {"content", prompts::review_system(studio.lang() == "ru")}},
                   {{"role", "user"},
                    {"content", "Request: " + request + "\nTopic: " + (topic.empty() ? "—" : topic) +
                                    "\n\nStoryboard:\n" + list}}}),
      0, 300, 180, prompts::review_format());
  if (!a.ok()) return std::nullopt;
  auto parsed = try_parse_json(a.content);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto c = ctx();
  const Json state = c->state();
  const Json& board = array_or_empty(get_or_null(state, "board"));
  size_t pieces = 0;
  for (const Json& card : board) pieces += get_or_null(card, "type") != "chapter";
  std::set<long long> cards;
  for (const Json& n : array_or_empty(get_or_null(*parsed, "remove_cards")))
    if (n.is_number_integer() && n.get<long long>() >= 1 &&
        n.get<long long>() <= static_cast<long long>(board.size()) &&
        get_or_null(board[n.get<long long>() - 1], "type") != "chapter")
      cards.insert(n.get<long long>());
  // A judge that wants to throw out much of the film has misread the request: keep the cut as built.
  if (cards.empty() || static_cast<double>(cards.size()) > 0.4 * static_cast<double>(pieces))
    return std::nullopt;
  const std::string why = text_or(get_or_null(*parsed, "why"), "");
  if (!remove_cards({cards.begin(), cards.end()}, {{"why", why}})) return std::nullopt;
  return studio.L("убрал ", "removed ") + std::to_string(cards.size()) + studio.L(" карт. (", " cards (") +
         utf8_prefix(why, 160) + ")";
}

// ---- the rough-cut builder's warnings, as the user reads them ----

std::string user_warning(const Studio& studio, const std::string& w) {
  static const Regex only("^Only (\\d+) s of usable material(?: in days ([^—]+?))? — the target (\\d+) s");
  if (auto m = only.search(w)) {
    if (studio.lang() != "ru") return w;
    std::string days = m->groups[2] ? " (дни " + trim(m->str(2)) + ")" : "";
    return "Материала хватило только на " + m->str(1) + " с" + days + " — до нужных " + m->str(3) +
           " с не дотянуть. Если дни посчитаны не так — настройки проекта.";
  }
  if (w.starts_with("No shot matched the topic")) {
    if (w.find("never made") != std::string::npos)
      return studio.L(
          "Тема не учтена: описаний кадров нет. «Анализ материала» → «Описание кадров» — после этого "
          "сборка и поиск будут понимать, что в кадре (горы, озеро…).",
          "The topic was ignored: there are no shot descriptions. “Footage analysis” → “Shot "
          "descriptions” — then building and search understand what's in the shot (mountains, a lake…).");
    return studio.L("Ни один кадр не подошёл под тему.", "No shot matched the topic.");
  }
  return w;
}

// ---- transitions ----

std::optional<std::pair<std::string, std::optional<double>>> tr_from_text(const std::string& text) {
  const std::string low = to_lower(text);
  if (!matches(words::TRANSITION, low)) return std::nullopt;
  if (matches(words::NO_TRANSITION, low)) return std::pair<std::string, std::optional<double>>{"cut", std::nullopt};
  std::string kind = matches(words::WHITE, low) ? "white" : matches(words::BLACK, low) ? "black" : "fade";
  std::optional<double> seconds;
  if (auto m = rx(words::SECONDS).search(low))
    seconds = number_in(m->str(1));
  else if (matches(words::ONE_SECOND, low))
    seconds = 1.0;
  else if (matches(words::SLOW, low))
    seconds = 1.5;
  return std::pair<std::string, std::optional<double>>{kind, seconds};
}

std::string Shortcuts::apply_transition(const std::string& kind, std::optional<double> seconds) {
  static const std::map<std::string, std::string> type = {
      {"fade", "dissolve"}, {"black", "black"}, {"white", "white"}, {"cut", "cut"}};
  const std::string t = type.count(kind) ? type.at(kind) : "dissolve";
  const double dur = t == "cut" ? 0.0 : seconds.value_or(1.0);
  tool_entry("set_look", {{"transition", {{"type", t}, {"dur", dur}}}});
  auto c = ctx();
  c->store->mutate(
      [&](Json& doc) {
        doc["settings"]["transition"] = {
            {"type", t}, {"dur", dur}, {"ease", t == "cut" ? "linear" : "inOutSine"}};
        for (Json& card : doc["board"])
          if (card.is_object()) card.erase("tr");
        return Json(true);
      },
      studio.L("переходы", "transitions"));
  const std::string d = fmt_g(dur);
  if (t == "dissolve")
    return studio.L("переходы — плавное растворение ", "transitions — smooth dissolve ") + d +
           studio.L(" с", " s");
  if (t == "black")
    return studio.L("переходы — фейд через чёрный ", "transitions — fade through black ") + d +
           studio.L(" с", " s");
  if (t == "white")
    return studio.L("переходы — фейд через белый ", "transitions — fade through white ") + d +
           studio.L(" с", " s");
  return studio.L("без переходов, прямые склейки", "no transitions, straight cuts");
}

// ---- plans ----

std::string Shortcuts::board_list() {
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

std::optional<std::string> Shortcuts::edit(const Json& plan) {
  std::vector<std::string> done;
  auto c = ctx();
  const size_t cards = array_or_empty(get_or_null(c->state(), "board")).size();
  std::set<long long> remove;
  for (const Json& n : array_or_empty(get_or_null(plan, "remove_cards")))
    if (n.is_number_integer() && n.get<long long>() >= 1 &&
        n.get<long long>() <= static_cast<long long>(cards))
      remove.insert(n.get<long long>());
  // Each removed card is named with what it showed, so the user can tell whether the model read the
  // request right.
  std::string removed;
  {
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
  if (remove_cards({remove.begin(), remove.end()})) done.push_back(studio.L("убрал ", "removed ") + removed);
  if (const Json& ps = get_or_null(plan, "piece_seconds"); ps.is_number()) {
    const double len = std::clamp(ps.get<double>(), 2.0, 15.0);
    tool_entry("resize", {{"seconds", len}});
    const int n = resize_cards(*ctx(), len);
    done.push_back((len >= 5 ? studio.L("куски удлинил до ~", "made pieces longer, ~")
                             : studio.L("куски укоротил до ~", "made pieces shorter, ~")) +
                   fmt_g(len) + studio.L(" с (", " s (") + std::to_string(n) + studio.L(" шт.)", ")"));
  }
  const std::string tr = text_or(get_or_null(plan, "transition"), "none");
  if (tr != "none") {
    const Json& secs = get_or_null(plan, "transition_seconds");
    done.push_back(
        apply_transition(tr, secs.is_number() ? std::optional<double>(secs.get<double>()) : std::nullopt));
    Json saved = try_read_json_file(spec_file).value_or(Json::object());
    if (!saved.is_object()) saved = Json::object();
    saved["transition"] = tr;
    saved["transition_seconds"] = secs;
    try {
      atomic_write(spec_file, dump_compact(saved));
    } catch (const std::exception&) {
    }
  }
  if (done.empty()) return std::nullopt;
  auto after = ctx();
  const Json doc = after->state();
  double film = 0;
  for (const Json& card : array_or_empty(get_or_null(doc, "board")))
    if (get_or_null(card, "type") != "chapter") film += card_length(*after, doc, card);
  std::string joined;
  for (auto& d : done) joined += (joined.empty() ? "" : "; ") + d;
  run.local["edited"] = true;
  return studio.L("Подготовил правку: ", "Prepared an edit: ") + joined +
         studio.L(". Фильм будет ≈", ". The film will be ≈") + mss(film) +
         studio.L(" (без учёта перекрытия переходов).", " (not counting transition overlaps).");
}

// A topic is found through the shot descriptions, so before building, the clips it could pick that the
// vision model has not looked at properly are described now (a few frames each, bounded in time).
void Shortcuts::describe_candidates(const Json& days, const std::string& topic) {
  auto c = ctx();
  if (!c->index) return;
  const Json doc = c->state();
  const Days shot_days = _days(*c, doc);
  std::set<long long> chosen;
  for (const Json& d : array_or_empty(days))
    if (d.is_number_integer()) chosen.insert(d.get<long long>());
  const bool trip = truthy(get_or_null(get_or_null(doc, "settings"), "trip"));
  const auto& hidden = c->hidden();
  std::vector<const Item*> wanted;
  for (const Item* it : c->items()) {
    if (wanted.size() == 400) break;
    if (hidden.count(it->id)) continue;
    const int day = shot_days.by_clip.count(it->id) ? shot_days.by_clip.at(it->id).n : 0;
    if (!chosen.empty() ? !chosen.count(day) : trip && day <= 0) continue;
    if (it->is_video() && it->dur.value_or(0) < 1.5) continue;
    if (!c->index->needs_description(*it)) continue;
    wanted.push_back(it);
  }
  if (wanted.empty() || !c->index->vision_ready()) return;
  const int n = static_cast<int>(wanted.size());
  const long long minutes = std::max<long long>(1, std::llround(n * 7 / 60.0));
  studio.add(run.conv,
             {{"k", "sys"},
              {"text",
               studio.L("Смотрю кадры: описываю ", "Looking at frames: describing ") + std::to_string(n) +
                   studio.L(" клипов по 3 кадра, чтобы найти «", " clips, 3 frames each, to find “") + topic +
                   studio.L("» (≈", "” (≈") + std::to_string(minutes) + studio.L(" мин)…", " min)…")}});
  const int described = c->index->describe_now(wanted, 3, now_seconds() + 900, [&](int i, int total) {
    studio.add(run.conv, {{"k", "sys"},
                          {"text", studio.L("описано ", "described ") + std::to_string(i) +
                                       studio.L(" из ", " of ") + std::to_string(total)}});
  });
  studio.add(run.conv,
             {{"k", "sys"},
              {"text", studio.L("Описано кадров: ", "Frames described: ") + std::to_string(described)}});
}

namespace {

// The model's plan with the request's plain words over it: "this" is about one card, not the pieces'
// length, and words for the pieces or the transitions say what they say.
void prefer_words(Json& plan, const std::string& request) {
  if (matches(words::THIS, request)) {
    plan["piece_seconds"] = nullptr;
  } else if (!get_or_null(plan, "piece_seconds").is_number()) {
    const std::string low = to_lower(request);
    if (matches(words::CALM_PIECES, low))
      plan["piece_seconds"] = 7;
    else if (matches(words::LIVELY_PIECES, low))
      plan["piece_seconds"] = 3;
  }
  if (auto tr = tr_from_text(request)) {
    plan["transition"] = tr->first;
    if (tr->second) plan["transition_seconds"] = *tr->second;
  }
}

}  // namespace

// What a build uses: the plan's values, and for what the plan leaves open, the conversation's saved ones.
struct Shortcuts::BuildPlan {
  Json days, topic, seconds, piece;
  std::string transition;  // "none" for no change
  Json transition_seconds;
  std::string topic_words;  // the topic as one search
};

Shortcuts::BuildPlan Shortcuts::remembered(const Json& plan) {
  Json saved = try_read_json_file(spec_file).value_or(Json::object());
  if (!saved.is_object()) saved = Json::object();
  BuildPlan p;
  p.days = array_or_empty(get_or_null(plan, "days"));
  if (p.days.empty() && !truthy(get_or_null(plan, "all_days"))) p.days = array_or_empty(get_or_null(saved, "days"));
  p.topic = Json::array();
  for (const Json& w : array_or_empty(get_or_null(plan, "topic")))
    if (w.is_string() && !trim(w.get<std::string>()).empty() && p.topic.size() < 6)
      p.topic.push_back(trim(w.get<std::string>()));
  if (p.topic.empty()) p.topic = array_or_empty(get_or_null(saved, "topic"));
  p.seconds = get_or_null(plan, "seconds");
  if (!p.seconds.is_number()) p.seconds = get_or_null(saved, "seconds");
  p.transition = text_or(get_or_null(plan, "transition"), "none");
  p.transition_seconds = get_or_null(plan, "transition_seconds");
  if (p.transition == "none") {
    p.transition = text_or(get_or_null(saved, "transition"), "none", Missing::Falsy);
    p.transition_seconds = get_or_null(saved, "transition_seconds");
  }
  p.piece = get_or_null(plan, "piece_seconds");
  if (!p.piece.is_number()) p.piece = get_or_null(saved, "piece_seconds");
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
  for (const Json& w : p.topic) p.topic_words += (p.topic_words.empty() ? "" : " ") + w.get<std::string>();
  return p;
}

void Shortcuts::announce(const BuildPlan& p) {
  std::string what =
      p.days.empty() ? studio.L("все дни", "all days") : studio.L("дни ", "days ") + dump_compact(p.days);
  what += ", " + (p.seconds.is_number() ? "≈" + mss(p.seconds.get<double>())
                                        : studio.L("длина — из пожеланий", "length from the wishes"));
  if (!p.topic_words.empty()) what += studio.L(", тема «", ", topic «") + p.topic_words + "»";
  studio.add(run.conv, {{"k", "sys"}, {"text", studio.L("Собираю: ", "Building: ") + what}});
}

std::string Shortcuts::built_summary(const Json& result, const std::string& topic_words) const {
  std::string summary = studio.L("Собрал черновик: ", "Built a rough cut: ") +
                        dump_compact(get_or_null(result, "pieces")) + studio.L(" кусков, ", " pieces, ") +
                        mss(number_or(get_or_null(result, "seconds"), 0));
  const double target = number_or(get_or_null(result, "target_seconds"), 0);
  if (target > 0 && std::abs(target - number_or(get_or_null(result, "seconds"), 0)) > 20)
    summary += studio.L(" (цель ", " (target ") + mss(target) + ")";
  if (const Json& built_days = array_or_empty(get_or_null(result, "days")); !built_days.empty()) {
    std::string list;
    for (const Json& d : built_days) list += (list.empty() ? "" : ", ") + dump_compact(d);
    summary += studio.L(", дни ", ", days ") + list;
  }
  if (truthy(get_or_null(result, "topic")))
    summary += studio.L(", только кадры про «", ", only shots of “") + topic_words + studio.L("»", "”");
  else if (!topic_words.empty())
    summary += studio.L(", тема «", ", topic “") + topic_words + studio.L("»", "”");
  summary += studio.L(". Порядок — как снимали, лучшие куски по картинке.",
                      ". The order is as shot, the best pieces by picture.");
  return summary;
}

// The model's check of the fresh cut; when it removed cards, the rough cut's counts are taken again.
std::optional<std::string> Shortcuts::review_built(const std::string& request, const std::string& topic_words) {
  auto checked = review(request, topic_words);
  if (!checked) return std::nullopt;
  auto c = ctx();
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

std::optional<std::string> Shortcuts::build() {
  const std::string& request = wanted;
  auto plan = plan_for(request);
  if (!plan) return std::nullopt;
  prefer_words(*plan, request);
  const std::string action = text_or(get_or_null(*plan, "action"), "other");
  if (action == "edit") return edit(*plan);
  if (action != "build") return std::nullopt;

  const BuildPlan p = remembered(*plan);
  announce(p);
  if (!p.topic_words.empty()) describe_candidates(p.days, p.topic_words);

  Json args = Json::object();
  if (!p.days.empty()) args["days"] = p.days;
  if (p.seconds.is_number()) args["minutes"] = std::round(p.seconds.get<double>() / 60.0 * 100) / 100;
  if (!p.topic_words.empty()) args["query"] = p.topic_words;
  if (p.piece.is_number()) args["piece_seconds"] = p.piece;
  tool_entry("auto_storyboard", args);
  Json result;
  try {
    auto c = ctx();
    result = auto_storyboard(*c, args);
  } catch (const std::exception& e) {
    studio.add(run.conv, {{"k", "toolres"}, {"err", true}, {"text", e.what()}});
    const std::string failed = studio.L("Не получилось собрать: ", "Could not build: ") + e.what();
    studio.add(run.conv, {{"k", "claude"}, {"text", failed}});
    return failed;
  }
  studio.add(
      run.conv,
      {{"k", "toolres"},
       {"err", false},
       {"text", dump_compact(get_or_null(result, "pieces")) + studio.L(" кусков, ", " pieces, ") +
                    fmt_g(std::round(number_or(get_or_null(result, "seconds"), 0))) + studio.L(" с", " s")}});
  *rough_cut = result;

  std::string summary = built_summary(result, p.topic_words);
  const std::optional<std::string> checked = review_built(request, p.topic_words);
  if (!p.transition.empty() && p.transition != "none") {
    const std::string t = apply_transition(p.transition, p.transition_seconds.is_number()
                                                             ? std::optional<double>(p.transition_seconds.get<double>())
                                                             : std::nullopt);
    summary += " " + capitalised(t) + ".";
  }
  if (checked && !checked->empty())
    summary += studio.L(" Проверил результат: ", " Checked the result: ") + *checked + ".";
  return summary;
}

// ---- the brief's comments ----

namespace {

// A time as hours, minutes and seconds separated by colons (or fewer parts), in seconds.
std::optional<double> clock_time(const std::string& t) {
  double total = 0;
  for (const auto& part : split(t, ':')) {
    auto n = number_in(part);
    if (!n) return std::nullopt;
    total = total * 60 + *n;
  }
  return total;
}

}  // namespace

std::vector<long long> Shortcuts::note_cards(const std::string& note) {
  auto c = ctx();
  const Json doc = c->state();
  const Json& board = array_or_empty(get_or_null(doc, "board"));
  if (auto m = rx(words::NOTE_CARD).search(note)) {
    const long long n = std::stoll(m->str(1));
    if (n >= 1 && n <= static_cast<long long>(board.size())) return {n};
    return {};
  }
  if (auto m = rx(words::NOTE_CLIP_AT).search(note)) {
    const auto at = clock_time(m->str(2));
    std::vector<long long> all, hit;
    for (size_t i = 0; i < board.size(); ++i) {
      if (get_or_null(board[i], "clip") != m->str(1)) continue;
      all.push_back(static_cast<long long>(i + 1));
      auto [a, b] = _range(*c, doc, board[i]);
      if (at && *at >= a - 0.05 && *at <= b + 0.05) hit.push_back(static_cast<long long>(i + 1));
    }
    return hit.empty() ? all : hit;
  }
  // A moment of a rendered film: the card that played then, by the film's own plan of pieces, however
  // the storyboard has moved since. Without the plan (another renderer's film, a film deleted) the card
  // cannot be told.
  if (auto ref = film_note_ref(note)) {
    const FilmNotePlace place = place_film_note(doc, c->lib->work(), *ref);
    if (place.why == FilmNotePlace::Why::Placed) return {static_cast<long long>(place.card) + 1};
  }
  return {};
}

// A gap card filled from the footage: the clip whose description, tags or note match the gap's words
// best takes its place, with a piece as long as the gap asked for.
std::optional<std::string> Shortcuts::fill_gap(long long n, const std::string& note, double seconds) {
  auto c = ctx();
  if (!c->index) return std::nullopt;
  std::set<std::string> stems;
  const std::string low = to_lower(note);
  for (size_t at = 0; auto m = rx(words::SEARCH_WORD).search(low, at);) {
    const std::string w = m->str(0);
    at = m->spans[0].second;
    if (words::GAP_STOP.count(w)) continue;
    stems.insert(utf8_prefix(w, std::max<size_t>(4, utf8_length(w) - 2)));
  }
  if (stems.empty()) return std::nullopt;
  std::string query;
  for (const auto& st : stems) query += (query.empty() ? "" : " ") + st;
  const ToolResult found = tool_call(ctx, "search_footage", {{"query", query}, {"limit", 8}});
  if (found.is_error || found.content.empty()) return std::nullopt;
  const Json answer = try_parse_json(text_of(get_or_null(found.content[0], "text"))).value_or(Json::object());
  const Json doc = c->state();
  std::set<std::string> on_board;
  for (const Json& card : array_or_empty(get_or_null(doc, "board")))
    if (const std::string clip = text_of(get_or_null(card, "clip")); !clip.empty()) on_board.insert(clip);
  std::vector<Json> rows;
  for (const Json& row : array_or_empty(get_or_null(answer, "clips"))) {
    const Json& why = array_or_empty(get_or_null(row, "matched"));
    const bool seen = std::any_of(why.begin(), why.end(),
                                  [](const Json& m) { return m == "desc" || m == "note" || m == "tags"; });
    if (seen) rows.push_back(row);
  }
  std::stable_partition(rows.begin(), rows.end(),
                        [&](const Json& r) { return !on_board.count(text_of(get_or_null(r, "clip"))); });
  if (rows.empty()) return std::nullopt;
  const Json& row = rows.front();
  const Item* item = c->item(text_of(get_or_null(row, "clip")));
  if (!item) return std::nullopt;
  tool_entry("search_footage", {{"query", query}, {"limit", 8}});
  const double length = std::max(2.0, seconds > 0 ? seconds : 5.0);
  const std::optional<Json> placed = c->store->mutate_if(
      [&](Json& d) -> std::optional<Json> {
        Json& board = d["board"];
        if (!board.is_array() || n < 1 || n > static_cast<long long>(board.size()) ||
            get_or_null(board[n - 1], "type") != "gap")
          return std::nullopt;
        Json card = {{"uid", _uid()}, {"type", "clip"}, {"clip", item->id}, {"note", ""}};
        if (!item->is_video()) {
          card["dur"] = std::round(std::min(length, 8.0) * 10) / 10;
        } else {
          const double clip_len = item->dur.value_or(length);
          const Json& best = array_or_empty(get_or_null(row, "best"));
          const double a = !best.empty() && get_or_null(best[0], "a").is_number()
                               ? best[0]["a"].get<double>()
                               : std::max(0.0, clip_len / 2 - length / 2);
          card["seg"] = _ensure_seg(d, *item, a, std::min(a + length, clip_len), utf8_prefix(note, 30), false,
                                    "claude")["id"];
        }
        board[n - 1] = std::move(card);
        return Json(true);
      },
      studio.L("вставка из материала", "fragment from the footage"));
  if (!placed) return std::nullopt;
  std::string out = "#" + std::to_string(n) + " «" + utf8_prefix(note, 40) + "» → " + item->name;
  if (const std::string desc = text_of(get_or_null(row, "desc")); !desc.empty())
    out += " (" + utf8_prefix(desc, 60) + "…)";
  return out;
}

std::string Shortcuts::place_film_notes(std::vector<std::string>& notes) {
  // A note on a moment of a rendered film is a note on the card that played then. One that cannot be
  // placed is listed as such and is never a reason to leave the user's own request undone: without
  // other notes the message goes on to the other shortcuts and the model.
  std::vector<std::string> unplaced;
  {
    auto c = ctx();
    const Json doc = c->state();
    const bool ru = studio.lang() == "ru";
    for (const std::string& note : run.brief_notes) {
      const std::optional<FilmNoteRef> ref = film_note_ref(note);
      if (!ref) {
        notes.push_back(note);
        continue;
      }
      const FilmNotePlace place = place_film_note(doc, c->lib->work(), *ref);
      if (place.why == FilmNotePlace::Why::Placed) {
        notes.push_back(placed_note_line(doc, c->lib->work(), note, ru).value_or(note));
        continue;
      }
      unplaced.push_back("«" + utf8_prefix(ref->text.empty() ? note : ref->text, 50) + "» (" + ref->film + " @ " +
                         fmt_fixed(ref->t, 1) + studio.L(" с — ", " s — ") + unplaced_reason(place.why, ru) + ")");
    }
  }
  if (unplaced.empty()) return "";
  std::string list;
  for (const auto& u : unplaced) list += (list.empty() ? "" : "; ") + u;
  const std::string not_placed =
      studio.L("Не привязал к карточке пометки к фильму: ", "Notes on a film not placed on a card: ") + list + ".";
  studio.add(run.conv, {{"k", "sys"}, {"text", not_placed}});
  return not_placed;
}

std::optional<std::string> Shortcuts::comments() {
  std::vector<std::string> notes;
  const std::string not_placed = place_film_notes(notes);
  if (notes.empty() && !run.brief_edits) return std::nullopt;
  auto answer = comment_notes(notes);
  if (answer && !not_placed.empty()) *answer += " " + not_placed;
  return answer;
}

// The brief's notes sorted by what can be done with them: gaps filled, cards to remove, one card's
// length or caption, and the rest.
struct Shortcuts::NoteWork {
  struct Left {
    std::string note, body;
    std::vector<long long> cards;
  };
  std::vector<long long> removing;  // in order, never a chapter
  std::vector<Left> left;
  std::vector<std::string> gaps_left, gaps_filled;
  std::vector<std::string> done;
};

std::optional<std::string> Shortcuts::one_card(const std::string& words) {
  const std::string saved = text;
  text = words;
  std::optional<std::string> answer;
  for (const IntentRule& rule : intent_rules())
    if ((rule.intent == Intent::Resize || rule.intent == Intent::Caption) && chooses(rule, {text, text}))
      if ((answer = (this->*rule.handler)())) break;
  text = saved;
  return answer;
}

// A brief with manual edits and no notes.
std::optional<std::string> Shortcuts::edits_only() {
  // The page sends the brief with every message, so its edits list is no request of its own: a message
  // that asks for something is carried out by the next shortcut or the tool loop.
  if (!trim(text).empty() && !(matches(words::GO, text) && utf8_length(text) < 60)) return std::nullopt;
  const std::string done = studio.L(
      "Твои правки уже в сториборде, пометок к моментам нет — менять нечего. Напиши, что ещё поправить.",
      "Your edits are already in the storyboard and there are no comments — nothing to change. Write what "
      "else to fix.");
  studio.add(run.conv, {{"k", "claude"}, {"text", done}});
  return done;
}

Shortcuts::NoteWork Shortcuts::sort_notes(const std::vector<std::string>& brief_notes) {
  auto c = ctx();
  const Json doc = c->state();
  const Json& board = array_or_empty(get_or_null(doc, "board"));
  NoteWork work;
  std::set<long long> remove;
  for (const std::string& note : brief_notes) {
    const auto cards = note_cards(note);
    const size_t colon = note.rfind(": ");
    const std::string body = colon == std::string::npos ? note : note.substr(colon + 2);
    if (cards.size() == 1 && get_or_null(board[cards[0] - 1], "type") == "gap") {
      const Json& gap = board[cards[0] - 1];
      const std::string gap_note = text_or(get_or_null(gap, "note"), "", Missing::Falsy);
      if (auto got =
              fill_gap(cards[0], gap_note.empty() ? body : gap_note, number_or(get_or_null(gap, "dur"), 0)))
        work.gaps_filled.push_back(*got);
      else
        work.gaps_left.push_back(
            "«" + (gap_note.empty() ? studio.L("вставка", "fragment") : utf8_prefix(gap_note, 50)) + "»");
      continue;
    }
    if (!cards.empty() && cards.size() <= 3 && matches(words::REMOVE, body)) {
      remove.insert(cards.begin(), cards.end());
      continue;
    }
    // One card's length or caption, asked by the note's words about that card.
    if (cards.size() == 1)
      if (auto r = one_card(body + " #" + std::to_string(cards[0]))) {
        work.done.push_back(*r);
        continue;
      }
    work.left.push_back({note, body, cards});
  }
  // Chapters are the film's structure, not a piece a comment can throw away.
  for (long long n : remove)
    if (get_or_null(board[n - 1], "type") != "chapter") work.removing.push_back(n);
  return work;
}

std::string Shortcuts::gap_summary(const NoteWork& work) {
  std::string summary;
  if (!work.gaps_filled.empty()) {
    std::string filled;
    for (auto& g : work.gaps_filled) filled += (filled.empty() ? "" : "; ") + g;
    summary = studio.L("Заполнил вставки из твоего материала: ", "Filled AI fragments from your footage: ") +
              filled + ". ";
  }
  if (!work.gaps_left.empty()) {
    std::string names;
    for (auto& g : work.gaps_left) names += (names.empty() ? "" : ", ") + g;
    summary +=
        studio.L("В материале не нашлось для ", "Nothing in the footage for ") + names +
        studio.L(
            " — такую вставку сделает Claude или ChatGPT: они могут скачать фото или видео из интернета или "
            "собрать анимацию. Вставка осталась в «Комментариях для AI» — переключись на Claude и отправь "
            "её.",
            " — Claude or ChatGPT can make such a fragment: they can download a photo or video from the "
            "internet or build an animation. It stays in “Comments for AI” — switch to Claude and send it.");
  }
  if (!summary.empty()) {
    summary = trim(summary);
    studio.add(run.conv, {{"k", "claude"}, {"text", summary}});
  }
  return summary;
}

// The notes left, as a request to the model's plan of edits; their cards renumbered past the removed ones.
std::optional<std::string> Shortcuts::edit_from_notes(NoteWork& work) {
  auto renumber = [&](long long n) {
    long long before = 0;
    for (long long r : work.removing) before += r < n;
    return n - before;
  };
  std::string request = "The user's comments on the film — do each one:";
  for (auto& l : work.left) {
    for (auto& n : l.cards) n = renumber(n);
    std::string line = l.note;
    if (!line.starts_with("#") && !l.cards.empty()) {
      std::string refs;
      for (long long n : l.cards) refs += (refs.empty() ? "#" : ", #") + std::to_string(n);
      line = "card " + refs + ": " + line;
    }
    request += "\n- " + line;
  }
  studio.add(run.conv,
             {{"k", "sys"},
              {"text", studio.L("Комментариев для AI: ", "Comments for AI: ") + std::to_string(work.left.size()) +
                           studio.L(" — разбираю", " — working on them")}});
  if (auto plan = plan_for(request); plan && text_or(get_or_null(*plan, "action"), "") == "edit") return edit(*plan);
  return std::nullopt;
}

// What no edit can do goes to the render tasks, on the card's comment; what names no card is listed.
std::string Shortcuts::render_tasks(const NoteWork& work) {
  std::string tasks, lost;
  for (const auto& l : work.left) {
    if (l.cards.empty()) {
      lost += (lost.empty() ? "" : "; ") + ("«" + utf8_prefix(l.body, 50) + "»");
      continue;
    }
    const long long n = l.cards[0];
    tasks += (tasks.empty() ? "" : "; ") + ("#" + std::to_string(n) + " «" + utf8_prefix(l.body, 50) + "»");
    // The page sends the card's comment with every message: a task already on the card stays one task.
    auto cc = ctx();
    const std::string task = "[render] " + l.body;
    const Json now = cc->state();
    const Json& cards_now = array_or_empty(get_or_null(now, "board"));
    if (n > static_cast<long long>(cards_now.size()) ||
        text_or(get_or_null(cards_now[n - 1], "note"), "").find(task) != std::string::npos)
      continue;
    tool_entry("storyboard_update", {{"card", n}, {"note", "+[render]"}});
    cc->store->mutate(
        [&](Json& d) {
          Json& card = d["board"][n - 1];
          const std::string old = text_or(get_or_null(card, "note"), "");
          card["note"] = old + (old.empty() ? "" : "\n") + task;
          return Json(true);
        },
        "render task");
  }
  std::string out;
  if (!tasks.empty())
    out +=
        studio.L("В монтаже это не сделать — перенёс в задачи на рендер: ",
                 "This can't be done in the edit — moved to render tasks: ") +
        tasks +
        studio.L(
            ". Их выполнит Claude или ChatGPT при предпросмотре/рендере через ассистента (встроенный рендер "
            "такое не умеет).",
            ". Claude or ChatGPT will do them at preview/render via the assistant (the built-in render "
            "can't).");
  if (!lost.empty())
    out += (out.empty() ? "" : " ") +
           studio.L("Не понял, к какой карточке относится: ", "Couldn't tell which card this is for: ") +
           lost +
           studio.L(" — поставь комментарий на карточке сториборда.",
                    " — put the comment on a storyboard card.");
  if (out.empty()) out = studio.L("Нечего делать.", "Nothing to do.");
  studio.add(run.conv, {{"k", "claude"}, {"text", out}});
  return out;
}

std::optional<std::string> Shortcuts::comment_notes(const std::vector<std::string>& brief_notes) {
  if (run.brief_edits)
    studio.add(
        run.conv,
        {{"k", "sys"},
         {"text",
          studio.L("Ручные правки уже в сториборде — их отправлять и переделывать не нужно.",
                   "Your manual edits are already in the storyboard — no need to send or redo them.")}});
  if (brief_notes.empty()) return edits_only();
  NoteWork work = sort_notes(brief_notes);
  std::string summary = gap_summary(work);
  for (auto& d : work.done) summary += (summary.empty() ? "" : " ") + d;
  if (auto names = remove_cards(work.removing)) {
    const std::string removed = studio.L("Убрал по пометкам: ", "Removed per the comments: ") + *names + ".";
    studio.add(run.conv, {{"k", "claude"}, {"text", removed}});
    summary += (summary.empty() ? "" : " ") + removed;
  }
  if (work.left.empty()) return summary.empty() ? studio.L("Готово.", "Done.") : summary;
  if (auto edited = edit_from_notes(work)) return summary.empty() ? *edited : summary + " " + *edited;
  const std::string out = render_tasks(work);
  return summary.empty() ? out : summary + " " + out;
}

}  // namespace montra

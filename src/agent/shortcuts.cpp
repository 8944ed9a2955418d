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

constexpr const char* BUILD_RX =
    "(собер|собир|собрат|сделай|делай|смонтир|монтир|склей|нарежь|фильм|ролик|клип "
    "на|сториборд|раскладк|убер|"
    "убра|удал|подольш|подлинн|длинн|короч|рван|переход|фейд|растворен|затемн|плавн|build|assemble|make "
    "(a|the) "
    "(film|video|cut)|rough cut)";
constexpr const char* GO_RX =
    "^\\W*(давай|начинай|начни|делай|го|ок|окей|да|поехали|запускай|вперёд|вперед|ну давай|сделай "
    "это|go|ok|yes|"
    "do it)\\b";
constexpr const char* RM_RX = "(убер|убра|удал|выкин|выреж|вырез|не нуж|лишн|remove|delete|cut (it|this))";
constexpr const char* TEXT_RX = "(напиши|написать|надпис|подпис|текст|стих|цитат|титр|caption|write)";
constexpr const char* DUR_RX =
    "(укорот|покороче|короче|сократи|урежь|удлин|длиннее|подольше|продли|растян|shorter|longer)";
constexpr const char* THIS_RX = "(\\b(этот|эту|этого|этом|этой|эта)\\b|#\\d+|\\bthis\\b)";
constexpr const char* HOWTO_RX =
    "^\\s*(как(\\s+(мне|тут|здесь|в "
    "montra))?\\s+(сделать|добавить|поставить|включить|выключить|убрать|удалить|"
    "настроить|работать|пользоваться|выбрать|поменять|изменить|открыть|сохранить|отменить|вернуть|"
    "переключить|"
    "подключить|экспортировать|отрендерить)|где\\s+(тут|найти|находится|кнопка)|что\\s+(значит|означает|"
    "такое|"
    "делает)|зачем|для чего|можно ли|how do|how to|how can|where is|where can)";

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
  if (auto m = rx("#(\\d+)").search(text)) return std::stoll(m->str(1));
  if (auto m = rx("(выбрана карточка|selected card|storyboard card) #(\\d+)").search(prompt))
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
  if (matches(BUILD_RX, text) || !matches(GO_RX, text) || utf8_length(text) >= 60) return text;
  for (size_t i = history.size(); i-- > 0;) {
    const Json& m = history[i];
    if (get_or_null(m, "role") != "user" || !get_or_null(m, "content").is_string()) continue;
    const std::string earlier = m["content"].get<std::string>();
    if (matches(BUILD_RX, earlier)) return earlier + "\n" + text;
    break;
  }
  return text;
}

// ---- help from the tutorial ----

std::optional<std::string> Shortcuts::help() {
  std::string question;
  const std::string lead = trim(text);
  if (lead.starts_with("[Справка]") || lead.starts_with("[Help]"))
    question = trim(lead.substr(lead.find(']') + 1));
  else if (matches(HOWTO_RX, text) && utf8_length(text) < 220 && run.brief_notes.empty())
    question = text;
  else
    return std::nullopt;

  struct Section {
    std::string file, title, body;
  };
  std::vector<Section> sections;
  const bool ru = matches("[а-яё]", question) && fs::is_directory(tutorials / "ru");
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
        tl("В учебнике про это не нашёл. Открой «Справка → Учебник» или спроси иначе.",
           "Nothing about this in the tutorial. Open “Help → Tutorial” or ask differently.");
    studio.add(run.conv, {{"k", "claude"}, {"text", none}});
    return none;
  }
  std::string context;
  for (const auto& [hits, i] : scored)
    context += (context.empty() ? "" : "\n\n---\n\n") +
               ("[" + sections[i].file + " · " + sections[i].title + "]\n" + sections[i].body);
  context = utf8_prefix(context, 7000);
  const std::string system =
      "You are the helper for the Montra app. Answer in the language of the question, briefly and step by "
      "step, "
      "only from the sections below, keeping the names of buttons as they are. Where a picture of a section "
      "fits, "
      "insert it as ![caption](help:img/file). If the sections hold no answer, say so.\n\n" +
      context;
  const ChatAnswer a =
      ask(Json::array({{{"role", "system"}, {"content", system}}, {{"role", "user"}, {"content", question}}}),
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
  if (!matches(DUR_RX, text) || !matches(THIS_RX, text)) return std::nullopt;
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
  const bool longer = matches("(удлин|длиннее|подольше|продли|растян|longer)", low);
  double len = now * (longer ? 1.4 : 0.7);
  if (auto m = rx("\\bдо\\s+(\\d+(?:[.,]\\d+)?)\\s*(с|сек)").search(low)) {
    len = number_in(m->str(1)).value_or(len);
  } else if (auto m2 = rx("\\bна\\s+(\\d+(?:[.,]\\d+)?)\\s*(с|сек)").search(low)) {
    const double x = number_in(m2->str(1)).value_or(0);
    len = longer ? now + x : now - x;
  } else if (auto m3 =
                 rx("(вдвое|в два раза|наполовину|пополам|half|twice)|\\bв\\s+(\\d+)\\s+раз").search(low)) {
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
  return tl("Подготовил правку: карточка #", "Prepared an edit: card #") + std::to_string(*n) + " — " +
         one_decimal(now) + tl(" с → ", " s → ") + one_decimal(len) +
         tl(" с, остальные не трогал.", " s, the others are untouched.");
}

// ---- one card's caption ----

std::optional<std::string> Shortcuts::caption() {
  if (!matches(TEXT_RX, text) || matches(RM_RX, text)) return std::nullopt;
  const auto n = target_card();
  if (!n) return std::nullopt;
  const ChatAnswer a = ask(
      Json::array(
          {{{"role", "system"},
            {"content",
             "You write text that will be placed as a caption right on a film frame. Return ONLY the text "
             "itself — no quotes, explanations or headings, at most 8 short lines, in the language of the "
             "request. If asked for a poem by a known author — give the real lines (the beginning of the "
             "poem), not the author's name."}},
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
      tl("текст на кадре", "text on the frame"));
  run.local["edited"] = true;
  std::string first = utf8_prefix(lines[0], 60) + (utf8_length(lines[0]) > 60 ? "…" : "");
  return tl("Сочинил текст для карточки #", "Wrote text for card #") + std::to_string(*n) + tl(": «", ": “") +
         first +
         tl("». После применения его можно поправить прямо на кадре.",
            "”. After applying it, you can edit it right on the frame.");
}

// ---- review of a rough cut ----

std::optional<std::string> Shortcuts::review(const std::string& request, const std::string& topic) {
  const std::string list = board_list();
  if (list.empty()) return std::nullopt;
  static const Json schema =
      Json::parse(R"({"type":"object","additionalProperties":false,"required":["remove_cards","why"],
    "properties":{"remove_cards":{"type":"array","items":{"type":"integer"}},"why":{"type":"string"}}})");
  const std::string system =
      "You check a rough cut of a travel film. Find the cards that do not fit the request: off the topic, a "
      "close-up "
      "face or a selfie unless people were asked for, defects (dark, blurry), nearly identical shots in a "
      "row (keep "
      "the best of them). Never chapters. An empty list when everything fits. Say why briefly, in " +
      std::string(lang_is_ru() ? "Russian" : "English") + ".";
  const ChatAnswer a = ask(
      Json::array({{{"role", "system"}, {"content", system}},
                   {{"role", "user"},
                    {"content", "Request: " + request + "\nTopic: " + (topic.empty() ? "—" : topic) +
                                    "\n\nStoryboard:\n" + list}}}),
      0, 300, 180, Json{{"type", "json_schema"}, {"json_schema", {{"name", "review"}, {"schema", schema}}}});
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
  return tl("убрал ", "removed ") + std::to_string(cards.size()) + tl(" карт. (", " cards (") +
         utf8_prefix(why, 160) + ")";
}

// ---- the rough-cut builder's warnings, as the user reads them ----

std::string user_warning(const Studio&, const std::string& w) {
  static const Regex only("^Only (\\d+) s of usable material(?: in days ([^—]+?))? — the target (\\d+) s");
  if (auto m = only.search(w)) {
    if (!lang_is_ru()) return w;
    std::string days = m->groups[2] ? " (дни " + trim(m->str(2)) + ")" : "";
    return "Материала хватило только на " + m->str(1) + " с" + days + " — до нужных " + m->str(3) +
           " с не дотянуть. Если дни посчитаны не так — настройки проекта.";
  }
  if (w.starts_with("No shot matched the topic")) {
    if (w.find("never made") != std::string::npos)
      return tl(
          "Тема не учтена: описаний кадров нет. «Анализ материала» → «Описание кадров» — после этого "
          "сборка и поиск будут понимать, что в кадре (горы, озеро…).",
          "The topic was ignored: there are no shot descriptions. “Footage analysis” → “Shot "
          "descriptions” — then building and search understand what's in the shot (mountains, a lake…).");
    return tl("Ни один кадр не подошёл под тему.", "No shot matched the topic.");
  }
  return w;
}

// ---- transitions ----

std::optional<std::pair<std::string, std::optional<double>>> tr_from_text(const std::string& text) {
  const std::string low = to_lower(text);
  if (!matches("(переход|фейд|fade|растворен|затемн|склейк|transition)", low)) return std::nullopt;
  if (matches("(без переход|прямые склейк|только склейк|no transition|hard cut)", low))
    return std::pair<std::string, std::optional<double>>{"cut", std::nullopt};
  std::string kind = matches("(бел|white)", low)              ? "white"
                     : matches("(ч[её]рн|затемн|black)", low) ? "black"
                                                              : "fade";
  std::optional<double> seconds;
  if (auto m = rx("(\\d+(?:[.,]\\d+)?)\\s*(сек|с|s)\\b").search(low))
    seconds = number_in(m->str(1));
  else if (matches("(по секунд|секундн)", low))
    seconds = 1.0;
  else if (matches("(медлен|долг|плавн)", low))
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
      tl("переходы", "transitions"));
  const std::string d = fmt_g(dur);
  if (t == "dissolve")
    return tl("переходы — плавное растворение ", "transitions — smooth dissolve ") + d + tl(" с", " s");
  if (t == "black")
    return tl("переходы — фейд через чёрный ", "transitions — fade through black ") + d + tl(" с", " s");
  if (t == "white")
    return tl("переходы — фейд через белый ", "transitions — fade through white ") + d + tl(" с", " s");
  return tl("без переходов, прямые склейки", "no transitions, straight cuts");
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

std::optional<Json> Shortcuts::intent(const std::string& request) {
  static const Json schema = Json::parse(R"({"type":"object","additionalProperties":false,
    "required":["action","all_days","days","seconds","topic","remove_cards","piece_seconds","transition","transition_seconds"],
    "properties":{"action":{"type":"string","enum":["build","edit","other"]},"all_days":{"type":"boolean"},
    "days":{"type":"array","items":{"type":"integer"}},"seconds":{"type":["integer","null"]},
    "topic":{"type":"array","items":{"type":"string"}},"remove_cards":{"type":"array","items":{"type":"integer"}},
    "piece_seconds":{"type":["number","null"]},"transition":{"type":"string","enum":["none","fade","black","white","cut"]},
    "transition_seconds":{"type":["number","null"]}}})");
  const std::string system =
      "You turn a request about a travel film into a plan. action: build (make the film anew), edit (change "
      "the "
      "storyboard as it is) or other. days: the shooting days named (\"third day\" → [3]); all_days only "
      "when said. "
      "seconds: the whole film's length (\"2-3 minutes\" → 150, \"a minute\" → 60). topic: nouns of the "
      "request in its "
      "language. remove_cards: card numbers to remove, reading the descriptions (\"the shot with my face\"). "
      "piece_seconds: 7 for longer or less choppy pieces, 3 for shorter or more dynamic ones. transition: "
      "fade, "
      "black, white, cut or none, and transition_seconds (\"smooth\" → 1.0). Take values only from the "
      "request, the "
      "conversation and the storyboard list.";
  auto example = [](const char* request, const char* plan) {
    return Json::array(
        {{{"role", "user"}, {"content", request}}, {{"role", "assistant"}, {"content", plan}}});
  };
  Json messages = Json::array({{{"role", "system"}, {"content", system}}});
  const char* empty =
      R"("all_days":false,"days":[],"seconds":null,"topic":[],"remove_cards":[],"piece_seconds":null,"transition":"none","transition_seconds":null)";
  auto plan = [&](std::string fields) {
    Json base = Json::parse(std::string("{\"action\":\"other\",") + empty + "}");
    const Json given = Json::parse(fields);
    for (auto& [k, v] : given.items()) base[k] = v;
    return dump_compact(base);
  };
  for (const Json& m : example("Make a one-minute clip about the lake",
                               plan(R"({"action":"build","seconds":60,"topic":["lake"]})").c_str()))
    messages.push_back(m);
  for (const Json& m : example("убери последний кусок и сделай переходы через чёрный",
                               plan(R"({"action":"edit","remove_cards":[9],"transition":"black"})").c_str()))
    messages.push_back(m);
  for (const Json& m : example("the pieces are too choppy, make them longer",
                               plan(R"({"action":"edit","piece_seconds":7})").c_str()))
    messages.push_back(m);
  for (const Json& m :
       example("собери фильм из 5 дня минуты на 3 с закатом",
               plan(R"({"action":"build","days":[5],"seconds":180,"topic":["закат"]})").c_str()))
    messages.push_back(m);
  const std::string list = board_list();
  std::string last = list.empty() ? "The storyboard is empty.\n\n" : "Storyboard now:\n" + list + "\n";
  if (!conversation.empty()) last += "Recent conversation:\n" + conversation + "\n\n";
  last += "Request: " + request;
  messages.push_back({{"role", "user"}, {"content", last}});
  const ChatAnswer a =
      ask(messages, 0, 300, 120,
          Json{{"type", "json_schema"}, {"json_schema", {{"name", "plan"}, {"schema", schema}}}});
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
  if (remove_cards({remove.begin(), remove.end()})) done.push_back(tl("убрал ", "removed ") + removed);
  if (const Json& ps = get_or_null(plan, "piece_seconds"); ps.is_number()) {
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
  return tl("Подготовил правку: ", "Prepared an edit: ") + joined +
         tl(". Фильм будет ≈", ". The film will be ≈") + mss(film) +
         tl(" (без учёта перекрытия переходов).", " (not counting transition overlaps).");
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
              {"text", tl("Смотрю кадры: описываю ", "Looking at frames: describing ") + std::to_string(n) +
                           tl(" клипов по 3 кадра, чтобы найти «", " clips, 3 frames each, to find “") +
                           topic + tl("» (≈", "” (≈") + std::to_string(minutes) + tl(" мин)…", " min)…")}});
  const int described = c->index->describe_now(wanted, 3, now_seconds() + 900, [&](int i, int total) {
    studio.add(run.conv, {{"k", "sys"},
                          {"text", tl("описано ", "described ") + std::to_string(i) + tl(" из ", " of ") +
                                       std::to_string(total)}});
  });
  studio.add(run.conv, {{"k", "sys"},
                        {"text", tl("Описано кадров: ", "Frames described: ") + std::to_string(described)}});
}

std::optional<std::string> Shortcuts::build(const std::string& request) {
  auto plan = intent(request);
  if (!plan) return std::nullopt;
  // The words win over the model where they are plain.
  if (matches(THIS_RX, request)) {
    (*plan)["piece_seconds"] = nullptr;
  } else if (!get_or_null(*plan, "piece_seconds").is_number()) {
    const std::string low = to_lower(request);
    if (matches("(не (слишком |очень )?быстр|медленн|подольш|подлинн|длинн\\w* "
                "(кадр|кус)|спокойн|неторопл|менее рван|не рван|плавн\\w* смен)",
                low))
      (*plan)["piece_seconds"] = 7;
    else if (matches("(динамичн|быстр\\w* смен|покороч|короче|рубле|энергичн)", low))
      (*plan)["piece_seconds"] = 3;
  }
  if (auto tr = tr_from_text(request)) {
    (*plan)["transition"] = tr->first;
    if (tr->second) (*plan)["transition_seconds"] = *tr->second;
  }
  const std::string action = text_or(get_or_null(*plan, "action"), "other");
  if (action == "edit") return edit(*plan);
  if (action != "build") return std::nullopt;

  Json saved = try_read_json_file(spec_file).value_or(Json::object());
  if (!saved.is_object()) saved = Json::object();
  Json days = array_or_empty(get_or_null(*plan, "days"));
  if (days.empty() && !truthy(get_or_null(*plan, "all_days")))
    days = array_or_empty(get_or_null(saved, "days"));
  Json topic = Json::array();
  for (const Json& w : array_or_empty(get_or_null(*plan, "topic")))
    if (w.is_string() && !trim(w.get<std::string>()).empty() && topic.size() < 6)
      topic.push_back(trim(w.get<std::string>()));
  if (topic.empty()) topic = array_or_empty(get_or_null(saved, "topic"));
  Json seconds = get_or_null(*plan, "seconds");
  if (!seconds.is_number()) seconds = get_or_null(saved, "seconds");
  std::string tr = text_or(get_or_null(*plan, "transition"), "none");
  Json tr_seconds = get_or_null(*plan, "transition_seconds");
  if (tr == "none") {
    tr = text_or(get_or_null(saved, "transition"), "none", Missing::Falsy);
    tr_seconds = get_or_null(saved, "transition_seconds");
  }
  Json piece = get_or_null(*plan, "piece_seconds");
  if (!piece.is_number()) piece = get_or_null(saved, "piece_seconds");
  const Json merged = {{"days", days},
                       {"topic", topic},
                       {"seconds", seconds},
                       {"piece_seconds", piece},
                       {"transition", tr == "none" ? Json(nullptr) : Json(tr)},
                       {"transition_seconds", tr_seconds}};
  try {
    atomic_write(spec_file, dump_compact(merged));
  } catch (const std::exception&) {
  }
  std::string topic_words;
  for (const Json& w : topic) topic_words += (topic_words.empty() ? "" : " ") + w.get<std::string>();
  std::string what = days.empty() ? tl("все дни", "all days") : tl("дни ", "days ") + dump_compact(days);
  what += ", " + (seconds.is_number() ? "≈" + mss(seconds.get<double>())
                                      : tl("длина — из пожеланий", "length from the wishes"));
  if (!topic_words.empty()) what += tl(", тема «", ", topic «") + topic_words + "»";
  studio.add(run.conv, {{"k", "sys"}, {"text", tl("Собираю: ", "Building: ") + what}});

  if (!topic_words.empty()) describe_candidates(days, topic_words);

  Json args = Json::object();
  if (!days.empty()) args["days"] = days;
  if (seconds.is_number()) args["minutes"] = std::round(seconds.get<double>() / 60.0 * 100) / 100;
  if (!topic_words.empty()) args["query"] = topic_words;
  if (piece.is_number()) args["piece_seconds"] = piece;
  tool_entry("auto_storyboard", args);
  Json result;
  try {
    auto c = ctx();
    result = auto_storyboard(*c, args);
  } catch (const std::exception& e) {
    studio.add(run.conv, {{"k", "toolres"}, {"err", true}, {"text", e.what()}});
    const std::string failed = tl("Не получилось собрать: ", "Could not build: ") + e.what();
    studio.add(run.conv, {{"k", "claude"}, {"text", failed}});
    return failed;
  }
  studio.add(run.conv, {{"k", "toolres"},
                        {"err", false},
                        {"text", dump_compact(get_or_null(result, "pieces")) + tl(" кусков, ", " pieces, ") +
                                     fmt_g(std::round(number_or(get_or_null(result, "seconds"), 0))) +
                                     tl(" с", " s")}});
  *rough_cut = result;
  std::string summary_review;
  std::string summary = tl("Собрал черновик: ", "Built a rough cut: ") +
                        dump_compact(get_or_null(result, "pieces")) + tl(" кусков, ", " pieces, ") +
                        mss(number_or(get_or_null(result, "seconds"), 0));
  const double target = number_or(get_or_null(result, "target_seconds"), 0);
  if (target > 0 && std::abs(target - number_or(get_or_null(result, "seconds"), 0)) > 20)
    summary += tl(" (цель ", " (target ") + mss(target) + ")";
  if (const Json& built_days = array_or_empty(get_or_null(result, "days")); !built_days.empty()) {
    std::string list;
    for (const Json& d : built_days) list += (list.empty() ? "" : ", ") + dump_compact(d);
    summary += tl(", дни ", ", days ") + list;
  }
  if (truthy(get_or_null(result, "topic")))
    summary += tl(", только кадры про «", ", only shots of “") + topic_words + tl("»", "”");
  else if (!topic_words.empty())
    summary += tl(", тема «", ", topic “") + topic_words + tl("»", "”");
  summary += tl(". Порядок — как снимали, лучшие куски по картинке.",
                ". The order is as shot, the best pieces by picture.");
  if (auto checked = review(request, topic_words)) {
    // Recount what is left after the review.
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
    summary_review = *checked;
  }
  if (!tr.empty() && tr != "none") {
    const std::string t = apply_transition(
        tr, tr_seconds.is_number() ? std::optional<double>(tr_seconds.get<double>()) : std::nullopt);
    summary += " " + capitalised(t) + ".";
  }
  if (!summary_review.empty())
    summary += tl(" Проверил результат: ", " Checked the result: ") + summary_review + ".";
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
  if (auto m = rx("^#(\\d+)").search(note)) {
    const long long n = std::stoll(m->str(1));
    if (n >= 1 && n <= static_cast<long long>(board.size())) return {n};
    return {};
  }
  if (auto m = rx("^`([^`]+)` @ ([\\d:.,]+)").search(note)) {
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
  static const std::set<std::string> GAP_STOP = {
      "сам",    "тут",     "виды",    "кадр",     "надо",     "сама",     "сюда",     "хочу",     "этом",
      "этот",   "будет",   "видов",   "видом",    "здесь",    "кадры",    "какой",    "кусок",    "место",
      "много",  "можно",   "нужно",   "пусть",    "вставь",   "добавь",   "кадров",   "нибудь",   "покажи",
      "сделай", "заполни", "немного", "вставить", "добавить", "красивые", "красивый", "красивых", "показать"};
  auto c = ctx();
  if (!c->index) return std::nullopt;
  std::set<std::string> stems;
  const std::string low = to_lower(note);
  for (size_t at = 0; auto m = rx("[a-zа-яё0-9-]{4,}").search(low, at);) {
    const std::string w = m->str(0);
    at = m->spans[0].second;
    if (GAP_STOP.count(w)) continue;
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
      tl("вставка из материала", "fragment from the footage"));
  if (!placed) return std::nullopt;
  std::string out = "#" + std::to_string(n) + " «" + utf8_prefix(note, 40) + "» → " + item->name;
  if (const std::string desc = text_of(get_or_null(row, "desc")); !desc.empty())
    out += " (" + utf8_prefix(desc, 60) + "…)";
  return out;
}

std::optional<std::string> Shortcuts::comments() {
  if (run.brief_notes.empty() && !run.brief_edits) return std::nullopt;
  // A note on a moment of a rendered film is a note on the card that played then. One that cannot be
  // placed is listed as such and is never a reason to leave the user's own request undone: without
  // other notes the message goes on to the other shortcuts and the model.
  std::vector<std::string> notes, unplaced;
  {
    auto c = ctx();
    const Json doc = c->state();
    const bool ru = lang_is_ru();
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
      unplaced.push_back("«" + utf8_prefix(ref->text.empty() ? note : ref->text, 50) + "» (" + ref->film +
                         " @ " + fmt_fixed(ref->t, 1) + tl(" с — ", " s — ") +
                         unplaced_reason(place.why, ru) + ")");
    }
  }
  std::string not_placed;
  if (!unplaced.empty()) {
    std::string list;
    for (const auto& u : unplaced) list += (list.empty() ? "" : "; ") + u;
    not_placed = tl("Не привязал к карточке пометки к фильму: ", "Notes on a film not placed on a card: ") +
                 list + ".";
    studio.add(run.conv, {{"k", "sys"}, {"text", not_placed}});
  }
  if (notes.empty() && !run.brief_edits) return std::nullopt;
  auto answer = comment_notes(notes);
  if (answer && !not_placed.empty()) *answer += " " + not_placed;
  return answer;
}

std::optional<std::string> Shortcuts::comment_notes(const std::vector<std::string>& brief_notes) {
  if (run.brief_edits)
    studio.add(
        run.conv,
        {{"k", "sys"},
         {"text", tl("Ручные правки уже в сториборде — их отправлять и переделывать не нужно.",
                     "Your manual edits are already in the storyboard — no need to send or redo them.")}});
  if (brief_notes.empty()) {
    // The page sends the brief with every message, so its edits list is no request of its own: a message
    // that asks for something is carried out by the next shortcut or the tool loop.
    if (!trim(text).empty() && !(matches(GO_RX, text) && utf8_length(text) < 60)) return std::nullopt;
    const std::string done = tl(
        "Твои правки уже в сториборде, пометок к моментам нет — менять нечего. Напиши, что ещё поправить.",
        "Your edits are already in the storyboard and there are no comments — nothing to change. Write what "
        "else to fix.");
    studio.add(run.conv, {{"k", "claude"}, {"text", done}});
    return done;
  }
  auto c = ctx();
  const Json doc = c->state();
  const Json& board = array_or_empty(get_or_null(doc, "board"));
  struct Left {
    std::string note, body;
    std::vector<long long> cards;
  };
  std::set<long long> remove;
  std::vector<Left> left;
  std::vector<std::string> gaps_left, gaps_filled;
  std::vector<std::string> done;
  for (const std::string& note : brief_notes) {
    const auto cards = note_cards(note);
    const size_t colon = note.rfind(": ");
    const std::string body = colon == std::string::npos ? note : note.substr(colon + 2);
    if (cards.size() == 1 && get_or_null(board[cards[0] - 1], "type") == "gap") {
      const Json& gap = board[cards[0] - 1];
      const std::string gap_note = text_or(get_or_null(gap, "note"), "", Missing::Falsy);
      if (auto got =
              fill_gap(cards[0], gap_note.empty() ? body : gap_note, number_or(get_or_null(gap, "dur"), 0)))
        gaps_filled.push_back(*got);
      else
        gaps_left.push_back("«" + (gap_note.empty() ? tl("вставка", "fragment") : utf8_prefix(gap_note, 50)) +
                            "»");
      continue;
    }
    if (!cards.empty() && cards.size() <= 3 && matches(RM_RX, body)) {
      remove.insert(cards.begin(), cards.end());
      continue;
    }
    // One card's length or caption, asked by the note's words about that card.
    auto one_card = [&](std::optional<std::string> (Shortcuts::*shortcut)()) {
      const std::string saved_text = text;
      text = body + " #" + std::to_string(cards[0]);
      auto r = (this->*shortcut)();
      text = saved_text;
      if (r) done.push_back(*r);
      return r.has_value();
    };
    if (cards.size() == 1 && matches(DUR_RX, body) && one_card(&Shortcuts::resize_one)) continue;
    if (cards.size() == 1 && matches(TEXT_RX, body) && one_card(&Shortcuts::caption)) continue;
    left.push_back({note, body, cards});
  }
  std::string summary;
  if (!gaps_filled.empty()) {
    std::string filled;
    for (auto& g : gaps_filled) filled += (filled.empty() ? "" : "; ") + g;
    summary = tl("Заполнил вставки из твоего материала: ", "Filled AI fragments from your footage: ") +
              filled + ". ";
  }
  if (!gaps_left.empty()) {
    std::string names;
    for (auto& g : gaps_left) names += (names.empty() ? "" : ", ") + g;
    summary +=
        tl("В материале не нашлось для ", "Nothing in the footage for ") + names +
        tl(" — такую вставку сделает Claude или ChatGPT: они могут скачать фото или видео из интернета или "
           "собрать анимацию. Вставка осталась в «Комментариях для AI» — переключись на Claude и отправь "
           "её.",
           " — Claude or ChatGPT can make such a fragment: they can download a photo or video from the "
           "internet or build an animation. It stays in “Comments for AI” — switch to Claude and send it.");
  }
  if (!summary.empty()) {
    summary = trim(summary);
    studio.add(run.conv, {{"k", "claude"}, {"text", summary}});
  }
  for (auto& d : done) summary += (summary.empty() ? "" : " ") + d;
  // Chapters are the film's structure, not a piece a comment can throw away.
  std::vector<long long> removing;
  for (long long n : remove)
    if (get_or_null(board[n - 1], "type") != "chapter") removing.push_back(n);
  if (auto names = remove_cards(removing)) {
    const std::string removed = tl("Убрал по пометкам: ", "Removed per the comments: ") + *names + ".";
    studio.add(run.conv, {{"k", "claude"}, {"text", removed}});
    summary += (summary.empty() ? "" : " ") + removed;
  }
  if (left.empty()) return summary.empty() ? tl("Готово.", "Done.") : summary;

  // What is left becomes a plan of edits; what no edit can do goes to the render tasks.
  auto renumber = [&](long long n) {
    long long before = 0;
    for (long long r : removing) before += r < n;
    return n - before;
  };
  std::string request = "The user's comments on the film — do each one:";
  for (auto& l : left) {
    for (auto& n : l.cards) n = renumber(n);
    std::string line = l.note;
    if (!line.starts_with("#") && !l.cards.empty()) {
      std::string refs;
      for (long long n : l.cards) refs += (refs.empty() ? "#" : ", #") + std::to_string(n);
      line = "card " + refs + ": " + line;
    }
    request += "\n- " + line;
  }
  studio.add(run.conv, {{"k", "sys"},
                        {"text", tl("Комментариев для AI: ", "Comments for AI: ") +
                                     std::to_string(left.size()) + tl(" — разбираю", " — working on them")}});
  if (auto plan = intent(request); plan && text_or(get_or_null(*plan, "action"), "") == "edit")
    if (auto edited = edit(*plan)) return summary.empty() ? *edited : summary + " " + *edited;

  std::string tasks, lost;
  for (const auto& l : left) {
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
        tl("В монтаже это не сделать — перенёс в задачи на рендер: ",
           "This can't be done in the edit — moved to render tasks: ") +
        tasks +
        tl(". Их выполнит Claude или ChatGPT при предпросмотре/рендере через ассистента (встроенный рендер "
           "такое не умеет).",
           ". Claude or ChatGPT will do them at preview/render via the assistant (the built-in render "
           "can't).");
  if (!lost.empty())
    out += (out.empty() ? "" : " ") +
           tl("Не понял, к какой карточке относится: ", "Couldn't tell which card this is for: ") + lost +
           tl(" — поставь комментарий на карточке сториборда.", " — put the comment on a storyboard card.");
  if (out.empty()) out = tl("Нечего делать.", "Nothing to do.");
  studio.add(run.conv, {{"k", "claude"}, {"text", out}});
  return summary.empty() ? out : summary + " " + out;
}

std::optional<std::string> Shortcuts::try_all() {
  if (auto s = help()) return s;
  if (auto s = comments()) return s;
  if (auto s = resize_one()) return s;
  if (auto s = caption()) return s;
  if (matches(BUILD_RX, wanted)) return build(wanted);
  return std::nullopt;
}

}  // namespace montra

// The local assistant's shortcuts: common requests carried out by the program, with the model used only
// for narrow jobs it does reliably (a plan under a JSON schema, an answer from tutorial sections). A
// shortcut that cannot do its job says so, and the message falls through to the next one or to the tool
// loop. Here: the table that chooses a shortcut by the message's words, and the shortcuts for help and
// for one card; building the film is in shortcut_build.cpp, the brief's comments in shortcut_comments.cpp.

#include "agent/shortcuts.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include "agent/shortcut_prompts.h"
#include "agent/shortcut_util.h"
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

namespace shortcut {

// The returned reference outlives the lock: map nodes do not move when others are added, nothing
// is erased, and the Regex sits behind a unique_ptr. Erasing or replacing entries here would leave
// callers with dangling references.
const Regex& rx(const char* pattern) {
  // Patterns are fixed texts: each compiled once, caseless, for the life of the program.
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<Regex>> cache;
  std::lock_guard guard(mu);
  auto& slot = cache[pattern];
  // An empty slot means the pattern is new. If compiling throws, the slot stays empty and the next
  // call tries again.
  if (!slot) slot = std::make_unique<Regex>(pattern, Regex::Options{.caseless = true});
  return *slot;
}

// A search, not a full match: the pattern may hit anywhere in the text unless it anchors itself
// with ^, as GO and HELP_TAG do.
bool matches(const char* pattern, std::string_view text) { return rx(pattern).search(text).has_value(); }

// The comma becomes a point first, so "1,5" gives 1.5. std::stod reads the longest number at the
// start and ignores what follows, so "4 s" gives 4; text that doesn't start with a number, empty
// text and values out of range throw and come back as nullopt.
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
  // Rounded to whole seconds before splitting, so 59.6 comes out as "1:00" and not "0:60".
  const long long s = std::llround(seconds);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
  return buf;
}

double card_length(Ctx& ctx, const Json& doc, const Json& card) {
  auto [a, b] = card_range(ctx, doc, card);
  return std::max(0.0, b - a);
}

std::string capitalised(std::string s) {
  if (s.empty()) return s;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    s[0] = static_cast<char>(std::toupper(b0));
  } else if (s.size() > 1) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    // In UTF-8 а–п are D0 B0–BF and their capitals D0 90–9F, so only the second byte drops by
    // 0x20. р–я are D1 80–8F but their capitals D0 A0–AF, so the lead byte changes as well: "я" D1
    // 8F becomes "Я" D0 AF. Other two-byte letters, ё among them, are left as they are.
    if (b0 == 0xD0 && b1 >= 0xB0 && b1 <= 0xBF)
      s[1] = static_cast<char>(b1 - 0x20);
    else if (b0 == 0xD1 && b1 >= 0x80 && b1 <= 0x8F)
      s[0] = static_cast<char>(0xD0), s[1] = static_cast<char>(b1 + 0x20);
  }
  return s;
}

}  // namespace shortcut

using namespace shortcut;

// ---- pieces every shortcut shares ----

std::optional<std::string> Shortcuts::remove_cards(const std::vector<long long>& cards, const Json& note) {
  // Returns the removed cards as "#3, #5", or nullopt when the list is empty or the tool reports
  // an error. All the numbers go in one call, because a card's number is its place on the board
  // and removing cards one by one would shift the later ones.
  if (cards.empty()) return std::nullopt;
  Json list = Json::array();
  std::string names;
  for (long long n : cards) {
    list.push_back(n);
    names += (names.empty() ? "#" : ", #") + std::to_string(n);
  }
  // The fields of `note` are added only to the entry shown in the chat; the tool itself gets the
  // card list alone.
  Json shown = {{"cards", list}};
  for (const auto& [k, v] : object_or_empty(note).items()) shown[k] = v;
  tool_entry("storyboard_remove", shown);
  if (tool_call(ctx, "storyboard_remove", {{"cards", list}}).is_error) return std::nullopt;
  return names;
}

std::optional<long long> Shortcuts::target_card() const {
  // A number in the message wins over the card selected on the page, which is looked up in the
  // prompt. The number is not checked against the board here, so callers have to do that before
  // indexing.
  if (auto m = rx(words::CARD_NUMBER).search(text)) return std::stoll(m->str(1));
  if (auto m = rx(words::SELECTED_CARD).search(prompt))
    return std::stoll(m->str(2));
  return std::nullopt;
}

void Shortcuts::tool_entry(const std::string& name, const Json& args) {
  // Only records a call: it counts it in run.ncmd and shows it in the chat, cut to 300 characters.
  // Running the tool or changing the store is up to the caller, and an entry added beforehand
  // remains if that step then fails.
  ++run.ncmd;
  studio.add(run.conv,
             {{"k", "tool"}, {"name", "montra." + name}, {"text", utf8_prefix(dump_compact(args), 300)}});
}

// With a schema the request carries it as `response_format`; without one the reply is free text.
// Failures come back in the ChatAnswer, so callers test ok() before using the content.
ChatAnswer Shortcuts::ask(const Json& messages, double temperature, int max_tokens, int seconds,
                          const std::optional<Json>& schema) const {
  Json body = {{"model", model.model},
               {"messages", messages},
               {"temperature", temperature},
               {"max_tokens", max_tokens}};
  if (schema) body["response_format"] = *schema;
  return chat_completion(OpenAiEndpoint{model.url, model.key}, body, std::chrono::seconds(seconds));
}

// Joins a short go-ahead to the request it answers: "ok" after "make the film about the lake"
// gives both, on two lines. A text that already has building words, is no go-ahead or has 60
// characters or more is returned unchanged. `history` must hold earlier turns only, as the
// go-ahead itself would end the search.
std::string intent_text(const std::string& text, const Json& history) {
  if (matches(words::BUILD, text) || !matches(words::GO, text) || utf8_length(text) >= 60) return text;
  for (size_t i = history.size(); i-- > 0;) {
    const Json& m = history[i];
    // Turns by others and user turns without plain text are skipped. Of the rest only the latest
    // is examined: when it has no building words the loop stops, so an older request is not
    // revived.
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
enum class Source { Text, Wanted };
// What a row asks of the brief sent with the message.
enum class Brief { Any, WithoutNotes, WithNotesOrEdits };

// One way to choose an intent: the words match every pattern of `all` and none of `none`, are shorter
// than `max_chars` characters (0: any length) and come with the brief it asks for. An intent may have
// several rows, all naming its shortcut, which runs once however many of them choose it.
struct IntentRule {
  Intent intent;
  Source on;
  std::vector<const char*> all;
  std::vector<const char*> none;
  size_t max_chars;
  Brief brief;
  Handler handler;
};

// In the order the shortcuts are tried: a help question first, then the brief's comments, then one
// card's length or caption, and building the film last, since its words are the broadest.
const std::vector<IntentRule>& intent_rules() {
  // The Comments row has no patterns, so a message with notes or edits reaches it whatever it
  // says, and comments() returns nullopt to let the message go on. Caption refuses removal words,
  // so that "remove the text on #3" does not get new text written. It does not ask for a card in
  // the words either, since target_card may find the selected one.
  static const std::vector<IntentRule> rules = {
      {Intent::Help, Source::Text, {words::HELP_TAG}, {}, 0, Brief::Any, &Shortcuts::help},
      // A how-to question inside a brief with notes is about those notes, not about the program.
      {Intent::Help, Source::Text, {words::HOWTO}, {}, 220, Brief::WithoutNotes, &Shortcuts::help},
      {Intent::Comments, Source::Text, {}, {}, 0, Brief::WithNotesOrEdits, &Shortcuts::comments},
      {Intent::Resize, Source::Text, {words::LENGTH, words::THIS}, {}, 0, Brief::Any, &Shortcuts::resize_one},
      {Intent::Caption, Source::Text, {words::TEXT}, {words::REMOVE}, 0, Brief::Any, &Shortcuts::caption},
      {Intent::Build, Source::Wanted, {words::BUILD}, {}, 0, Brief::Any, &Shortcuts::build},
  };
  return rules;
}

// The brief is tested before any pattern is run. The length limit is exclusive and counted in
// characters, so a how-to question of exactly 220 is refused and Cyrillic text, two bytes a
// letter, gets the same room as Latin. An empty `all` lets any text through.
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
  const std::string_view subject = rule.on == Source::Text ? message.text : message.wanted;
  if (rule.max_chars && utf8_length(subject) >= rule.max_chars) return false;
  for (const char* p : rule.all)
    if (!matches(p, subject)) return false;
  for (const char* p : rule.none)
    if (matches(p, subject)) return false;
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

// Applies the same test as try_all without running a handler, so it gives the order in which
// shortcuts would be tried if each declined. Changes to the choice belong in `chooses` or the
// table, to keep the two in step.
std::vector<Intent> intents_for(const MessageFacts& message) {
  std::vector<Intent> out;
  for (const IntentRule& rule : intent_rules())
    if (std::find(out.begin(), out.end(), rule.intent) == out.end() && chooses(rule, message))
      out.push_back(rule.intent);
  return out;
}

// The first handler to return an answer ends the search; nullopt passes the message to the next
// row. An intent is marked as tried only once a row has chosen it, so a row that does not match
// leaves a later row of the same intent its chance.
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

// The handlers read the member `text`, so it is swapped for the note's words while they run and
// put back afterwards. sort_notes appends the card, as in "shorter #4", which satisfies THIS and
// lets target_card find the number. Only the Resize and Caption rows are used: admitting Comments
// would lead back into sort_notes. If resizing declines, the caption row may still answer.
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
  // With the error code, a folder that cannot be opened gives an empty loop instead of an
  // exception, and the question ends in the "nothing in the tutorial" answer.
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().extension() == ".md") files.push_back(e.path());
  // Directory order is unspecified. Sorting fixes the order of the sections, which later decides
  // between equal scores.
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
    // Cuts a chapter at its "## " headings, each section keeping its heading line. Text above the
    // first heading forms a section of its own unless it is blank, and "### " headings do not
    // match, so they stay inside their section.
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
  // Each search starts where the last match ended. Cutting to five letters lets different endings
  // meet: "transitions" becomes "trans", which is also found in "transition". A four-letter word
  // is kept whole.
  for (size_t at = 0; auto m = word.search(lower, at);) {
    stems.push_back(utf8_prefix(m->str(0), 5));
    at = m->spans[0].second;
  }
  std::vector<std::pair<size_t, size_t>> scored;  // (hits, index)
  for (size_t i = 0; i < sections.size(); ++i) {
    const std::string low = to_lower(sections[i].body);
    size_t hits = 0;
    // Counts every occurrence, inside longer words too, so a section that keeps returning to the
    // subject ranks higher. A stem that occurs twice in the question counts twice.
    for (const auto& s : stems)
      for (size_t p = low.find(s); p != std::string::npos; p = low.find(s, p + s.size())) ++hits;
    if (hits) scored.push_back({hits, i});
  }
  // The stable sort leaves equal scores in chapter order.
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
  // The sections run from best to weakest, so the limit of 7000 characters cuts the end of the
  // least relevant text.
  context = utf8_prefix(context, 7000);
  const ChatAnswer a = ask(Json::array({{{"role", "system"}, {"content", prompts::help_system(context)}},
                                        {{"role", "user"}, {"content", question}}}),
                           0.2, 700, 180);
  std::string answer = a.ok() ? trim(a.content) : "";
  // When the model fails or returns nothing, the best section is shown as written, so help still
  // answers.
  if (answer.empty()) answer = sections[scored[0].second].body;
  // Tutorial pictures are written as img/…, while the help links need help:img/…. The next search
  // starts at p + 7, inside the 11 characters just put in, so it neither finds the same link again
  // nor jumps over the next one.
  for (size_t p = answer.find("](img/"); p != std::string::npos; p = answer.find("](img/", p + 7))
    answer.replace(p, 6, "](help:img/");
  // A chapter is linked once, however many of its sections matched.
  std::string links;
  std::vector<std::string> linked;
  // At most two chapters are linked, best match first. The links go only into the chat entry; the
  // returned answer is without them.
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
  // A card without a type counts as a clip. Anything else, or a clip card that names no file, is
  // declined and the message passes on.
  if (text_or(get_or_null(card, "type"), "clip") != "clip" || !get_or_null(card, "clip").is_string())
    return std::nullopt;
  const double now = card_length(*c, doc, card);
  const std::string low = to_lower(text);
  const bool longer = matches(words::LONGER, low);
  // Without a stated amount the card grows by 1.4 or shrinks to 0.7. The forms below are tried in
  // order: a target length, which ignores the direction, then a difference, then a factor. For a 6
  // s card being shortened, "на 2 с" gives 4 s, "в 3 раза" gives 2 s, and "shorter" alone 4.2 s.
  double len = now * (longer ? 1.4 : 0.7);
  if (auto m = rx(words::LENGTH_TO).search(low)) {
    len = number_in(m->str(1)).value_or(len);
  } else if (auto m2 = rx(words::LENGTH_BY).search(low)) {
    const double x = number_in(m2->str(1)).value_or(0);
    len = longer ? now + x : now - x;
  } else if (auto m3 = rx(words::LENGTH_TIMES).search(low)) {
    // The second group is set only by "в N раз"; "вдвое", "half" and the like leave it unset and
    // mean 2.
    const double k = m3->groups.size() > 2 && m3->groups[2] ? number_in(m3->str(2)).value_or(2) : 2;
    len = longer ? now * k : now / k;
  }
  // Keeps a large difference from reaching zero or below: 2 s shortened by 3 s would be -1 and
  // becomes 0.5.
  len = std::max(0.5, len);
  tool_entry("resize", {{"card", *n}, {"seconds", std::round(len * 10) / 10}});
  if (resize_cards(*c, len, std::vector<long long>{*n}) == 0) return std::nullopt;
  run.local["edited"] = true;
  // The piece stays inside its clip, so it may come out shorter than asked: say what it is.
  {
    // `doc` was read before the edit, so the state is read again to measure the card. If the card
    // is no longer there, the length asked for is reported.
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
  const auto n = target_card();
  if (!n) return std::nullopt;
  // The model is asked before the board is read. The answer may take up to 180 seconds, and the
  // card checks below then run on the board as it is afterwards.
  const ChatAnswer a = ask(Json::array({{{"role", "system"}, {"content", prompts::CAPTION_SYSTEM}},
                                        {{"role", "user"}, {"content", text}}}),
                           0.6, 400, 180);
  if (!a.ok()) return std::nullopt;
  std::string body = trim(a.content);
  // Drops the whole opening fence line, with any language name on it. A fenced answer without a
  // line break becomes empty and the shortcut declines.
  if (body.starts_with("```"))
    body = body.find('\n') == std::string::npos ? "" : body.substr(body.find('\n') + 1);
  if (body.ends_with("```")) body = body.substr(0, body.size() - 3);
  body = trim(body);
  // Compared as strings because most of these marks take several bytes. Each mark is stripped from
  // both ends on its own, so an opening « and a closing » go without having to form a pair.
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
  // Past this point `lines` has at least one entry, which the use of lines[0] below relies on.
  if (joined.empty()) return std::nullopt;
  auto c = ctx();
  const Json doc = c->state();
  const Json& board = array_or_empty(get_or_null(doc, "board"));
  if (*n < 1 || *n > static_cast<long long>(board.size())) return std::nullopt;
  const std::string type = text_or(get_or_null(board[*n - 1], "type"), "clip");
  // Chapters and gaps are declined, but other card types are accepted, unlike in resize_one, which
  // wants a clip.
  if (type == "chapter" || type == "gap") return std::nullopt;
  const double len = card_length(*c, doc, board[*n - 1]);
  const bool several = lines.size() > 1;
  // The text stays for 2.5 s plus 1.5 s a line, but no longer than the card and never under 2 s.
  // One line on a 3 s card gets 3 s, four lines on a 20 s card get 8.5 s, and a 1 s card still
  // gets 2 s.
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
        // Texts already on the card are kept and the new one goes after them; a missing or
        // malformed list is replaced by an empty one first.
        if (!card.contains("texts") || !card["texts"].is_array()) card["texts"] = Json::array();
        card["texts"].push_back(t);
        return Json(true);
      },
      tl("текст на кадре", "text on the frame"));
  run.local["edited"] = true;
  std::string first = utf8_prefix(lines[0], 60) + (utf8_length(lines[0]) > 60 ? "…" : "");
  return tl("Сочинил текст для карточки #", "Wrote text for card #") + std::to_string(*n) +
         tl(": «", ": “") + first +
         tl("». После применения его можно поправить прямо на кадре.",
                  "”. After applying it, you can edit it right on the frame.");
}

// ---- the rough-cut builder's warnings, as the user reads them ----

std::string user_warning(const Studio&, const std::string& w) {
  // This pattern and the prefix below follow the builder's English wording. If that wording
  // changes, the warning is no longer recognised and reaches Russian users in English. "Only 45 s
  // of usable material in days 2, 3 — the target 60 s" yields 45, "2, 3" and 60; the days group is
  // unset when none are named.
  static const Regex only("^Only (\\d+) s of usable material(?: in days ([^—]+?))? — the target (\\d+) s");
  if (auto m = only.search(w)) {
    if (!lang_is_ru()) return w;
    std::string days = m->groups[2] ? " (дни " + trim(m->str(2)) + ")" : "";
    return "Материала хватило только на " + m->str(1) + " с" + days + " — до нужных " + m->str(3) +
           " с не дотянуть. Если дни посчитаны не так — настройки проекта.";
  }
  if (w.starts_with("No shot matched the topic")) {
    // Tells apart two causes behind one opening: descriptions that don't exist yet, where the user
    // is told how to make them, and descriptions among which nothing fits the topic.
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
  // nullopt means the text doesn't speak of transitions. Refusals are tested before colours,
  // because "no transition" contains a transition word itself and would otherwise end up as a
  // fade.
  const std::string low = to_lower(text);
  if (!matches(words::TRANSITION, low)) return std::nullopt;
  if (matches(words::NO_TRANSITION, low)) return std::pair<std::string, std::optional<double>>{"cut", std::nullopt};
  std::string kind = matches(words::WHITE, low) ? "white" : matches(words::BLACK, low) ? "black" : "fade";
  std::optional<double> seconds;
  // A stated number wins over the vaguer words: "плавные переходы 2 сек" gives fade with 2 s,
  // while "плавные переходы" alone gives 1.5 s. With no hint at all the seconds stay unset, and
  // apply_transition then takes 1 s.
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
  // A kind outside the table becomes a dissolve, and that includes the plan's "none", so a caller
  // with no transition to set must not call this. A cut has length 0 even when seconds are given.
  const std::string t = type.count(kind) ? type.at(kind) : "dissolve";
  const double dur = t == "cut" ? 0.0 : seconds.value_or(1.0);
  tool_entry("set_look", {{"transition", {{"type", t}, {"dur", dur}}}});
  auto c = ctx();
  c->store->mutate(
      [&](Json& doc) {
        doc["settings"]["transition"] = {
            {"type", t}, {"dur", dur}, {"ease", t == "cut" ? "linear" : "inOutSine"}};
        // Each card's own `tr` is erased in the same change, so that no card keeps a separate
        // transition beside the new film-wide one.
        for (Json& card : doc["board"])
          if (card.is_object()) card.erase("tr");
        return Json(true);
      },
      tl("переходы", "transitions"));
  const std::string d = fmt_g(dur);
  if (t == "dissolve")
    return tl("переходы — плавное растворение ", "transitions — smooth dissolve ") + d +
           tl(" с", " s");
  if (t == "black")
    return tl("переходы — фейд через чёрный ", "transitions — fade through black ") + d +
           tl(" с", " s");
  if (t == "white")
    return tl("переходы — фейд через белый ", "transitions — fade through white ") + d +
           tl(" с", " s");
  return tl("без переходов, прямые склейки", "no transitions, straight cuts");
}

}  // namespace montra

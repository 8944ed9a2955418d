/*
 * Asks language models for the words of a query and cleans what they answer. expand builds one
 * prompt, lists the models it may ask, and calls them in turn until parse_groups and sane_groups
 * leave at least one group. The ask_ helpers report failure by throwing; expand catches that,
 * notes the reason and goes on to the next model. The notes become the error text when no model
 * gave a usable answer. The command-line tools each run in a scratch folder that lives as long as
 * the call.
 */
#include "analysis/search_expand.h"

#include <stdlib.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "core/fs.h"
#include "core/openai.h"
#include "core/process.h"
#include "core/regex.h"
#include "core/text.h"

namespace montra {

namespace fs = std::filesystem;

namespace {

// sane_groups compares these with cleaned words, so they have to stay in lower case and match the
// words the prompt offers.
const char* const DAYPARTS[] = {"morning", "afternoon", "evening", "night"};

std::string last_chars(const std::string& s, size_t n) { return s.size() > n ? s.substr(s.size() - n) : s; }

// A fresh folder under the system's temporary folder, removed at scope end.
struct ScratchDir {
  fs::path path;
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "montra-q-XXXXXX").string();
    // mkdtemp creates the folder and writes its real name over the X's in tmpl, which is why the
    // buffer is writable and path is set afterwards.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a temporary folder");
    path = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    // The error_code form does not throw on a file system error, which inside a destructor would
    // end the program.
    fs::remove_all(path, ec);
  }
};

// Picks the most telling text at hand: a timeout or a failed start first, then the end of stderr,
// then the end of stdout, and the tool's bare name when both are blank.
std::string failure_text(const ProcessResult& r, const char* name) {
  if (r.end == ProcessResult::End::TimedOut) return "timed out";
  if (r.end == ProcessResult::End::FailedToStart) return r.error.empty() ? name : r.error;
  const std::string err = trim(r.err), out = trim(r.out);
  return !err.empty() ? last_chars(err, 300) : !out.empty() ? last_chars(out, 300) : name;
}

std::string ask_local(const Json& info, const std::string& prompt) {
  const OpenAiEndpoint endpoint{text_of(get_or_null(info, "url")), text_of(get_or_null(info, "key"))};
  const Json body{{"model", get_or_null(info, "model")},
                  {"temperature", 0.2},
                  {"max_tokens", 200},
                  {"messages", Json::array({Json{{"role", "user"}, {"content", prompt}}})}};
  const ChatAnswer a = chat_completion(endpoint, body, std::chrono::seconds(40));
  if (!a.ok()) throw std::runtime_error(a.error.empty() ? "no answer" : a.error);
  return a.content;
}

std::string ask_claude(const ExpandTools& tools, const fs::path& exe, const std::string& prompt) {
  ScratchDir dir;
  ProcessOptions o;
  o.argv = {exe.string(),
            "-p",
            prompt,
            "--output-format",
            "text",
            "--model",
            "haiku",
            "--tools",
            "",
            "--no-session-persistence",
            "--strict-mcp-config",
            "--setting-sources",
            ""};
  o.cwd = dir.path;
  // Without an env function o.env keeps its default; path_tools leaves it unset.
  if (tools.env) o.env = tools.env(exe);
  o.timeout = tools.claude_timeout;
  const ProcessResult r = run_process(o);
  if (!r.ok()) throw std::runtime_error(failure_text(r, "claude"));
  return r.out;
}

std::string ask_codex(const ExpandTools& tools, const fs::path& exe, const std::string& prompt) {
  ScratchDir dir;
  const fs::path answer = dir.path / "answer.txt";
  ProcessOptions o;
  o.argv = {exe.string(), "exec", "--skip-git-repo-check", "--ephemeral", "-s",
            "read-only",  "-o",   answer.string(),         prompt};
  o.cwd = dir.path;
  if (tools.env) o.env = tools.env(exe);
  o.timeout = tools.codex_timeout;
  const ProcessResult r = run_process(o);
  // The answer is taken from the file, not from stdout, and before r is looked at: a run that
  // wrote its answer and then failed or timed out still counts. It has to be read here, since dir
  // removes the folder on return.
  if (const auto text = read_file(answer)) return *text;
  throw std::runtime_error(failure_text(r, "codex"));
}

}  // namespace

std::string expand_prompt(std::string_view q, const std::vector<std::string>& vocab) {
  const std::string query = utf8_prefix(trim(q), 200);
  std::string vocab_line;
  if (!vocab.empty()) {
    vocab_line = "Tags that exist in the library: ";
    for (size_t i = 0; i < vocab.size() && i < 120; ++i) vocab_line += (i ? ", " : "") + vocab[i];
    vocab_line += "\n";
  }
  return "You help search a library of travel/hiking video clips. Each clip has a short frame description "
         "and "
         "tags in English, its shooting date as DD.MM (e.g. 21.08) and time of day: morning / afternoon / "
         "evening "
         "/ night.\n"
         "User's search query (any language): " +
         query + "\n" + vocab_line +
         "Split the query into its concepts (usually 1–3). For each concept give 2–6 English words that "
         "would "
         "appear in a description of a matching shot: the translation, synonyms, closely related things "
         "(e.g. "
         "«вечер» → evening, sunset, dusk, twilight). Only if the query names a date, add a group with just "
         "that "
         "date as DD.MM. Only if it names a part of the day, add a group with the matching word(s) from: "
         "morning, "
         "afternoon, evening, night. Never add groups the query doesn't ask for. Single lowercase words, "
         "nothing "
         "unrelated. A shot matches if it has a word from every group. Reply with JSON only: {\"groups\": "
         "[[\"horse\", \"horses\"], [\"evening\", \"sunset\", \"dusk\"]]}";
}

// Repeats are looked for after cleaning, so "Dusk" and "dusk." count once. A phrase stays one
// entry with its space: "Golden/hour" becomes "golden hour".
std::vector<std::string> clean_group(const std::vector<std::string>& words) {
  static const Regex other(R"([^\w.\-]+)");
  std::vector<std::string> out;
  for (const std::string& word : words) {
    std::string w = other.replace_all(to_lower(word), " ");
    const size_t a = w.find_first_not_of(" .");
    if (a == std::string::npos) continue;
    w = w.substr(a, w.find_last_not_of(" .") - a + 1);
    if (w.empty() || utf8_length(w) > 40 || std::find(out.begin(), out.end(), w) != out.end()) continue;
    out.push_back(std::move(w));
    if (out.size() == 8) break;
  }
  return out;
}

WordGroups parse_groups(std::string_view text) {
  const std::string t = trim(text);
  std::optional<Json> obj;
  // The span from the first { to the last } drops any prose or code fence a model puts around its
  // JSON.
  const size_t a = t.find('{'), b = t.rfind('}');
  if (a != std::string::npos && b != std::string::npos && a < b)
    obj = try_parse_json(std::string_view(t).substr(a, b - a + 1));
  Json list;
  // A groups key settles the matter even when its value is unusable: null there ends in no groups,
  // without a look at words or at the plain text.
  if (obj && obj->is_object() && obj->contains("groups")) {
    list = (*obj)["groups"];
  } else {
    if (obj && obj->is_object() && truthy(get_or_null(*obj, "words"))) list = (*obj)["words"];
    if (list.is_null()) {
      const size_t c = t.find('['), d = t.rfind(']');
      if (c != std::string::npos && d != std::string::npos && c < d)
        if (auto parsed = try_parse_json(std::string_view(t).substr(c, d - c + 1)); parsed && truthy(*parsed))
          list = *parsed;
    }
    // Last resort: "horse, horses" on one line and "foal" on the next give three strings, which
    // the flat case below makes one group.
    if (list.is_null()) {
      list = Json::array();
      for (const std::string& line : split(t, '\n'))
        for (const std::string& piece : split(line, ',')) list.push_back(piece);
    }
  }
  if (list.is_string()) list = Json::array({list});
  if (!list.is_array()) return {};
  const bool flat = std::all_of(list.begin(), list.end(), [](const Json& g) { return !g.is_array(); });
  if (flat) list = Json::array({list});
  WordGroups groups;
  for (const Json& g : list) {
    std::vector<std::string> words;
    // In a mixed list such as [["horse"], "dusk"] the loose string becomes a group of its own. The
    // limit of four below counts groups that still have words after cleaning.
    if (g.is_string()) words.push_back(g.get<std::string>());
    for (const Json& w : array_or_empty(g))
      if (w.is_string()) words.push_back(w.get<std::string>());
    std::vector<std::string> clean = clean_group(words);
    if (!clean.empty()) groups.push_back(std::move(clean));
    if (groups.size() == 4) break;
  }
  return groups;
}

WordGroups sane_groups(WordGroups groups, std::string_view q) {
  const bool query_has_digit = std::any_of(q.begin(), q.end(), [](char c) { return c >= '0' && c <= '9'; });
  WordGroups out;
  for (auto& g : groups) {
    // A group goes when all its words are made of digits, dots, dashes and spaces: ["21.08"] is
    // dropped for "horses at dusk" but kept for a query with a digit in it. ["21.08", "august"]
    // stays in either case.
    const bool dates = std::all_of(g.begin(), g.end(), [](const std::string& w) {
      return w.find_first_not_of("0123456789.- ") == std::string::npos;
    });
    if (dates && !query_has_digit) continue;
    const bool all_day = std::all_of(std::begin(DAYPARTS), std::end(DAYPARTS), [&](const char* part) {
      return std::find(g.begin(), g.end(), part) != g.end();
    });
    if (all_day) continue;
    out.push_back(std::move(g));
  }
  return out;
}

ExpandTools path_tools() {
  ExpandTools t;
  t.find = [](const std::string& name) { return find_executable(name); };
  return t;
}

Json expand(std::string_view q, std::string_view engine, const std::vector<std::string>& vocab,
            const std::function<std::optional<Json>()>& local_info, const ExpandTools* tools) {
  // Tested before the engine, so a blank query gives empty groups and no error even with "none".
  if (trim(q).empty()) return Json{{"groups", Json::array()}, {"by", nullptr}};
  if (engine == "none") return Json{{"error", "AI off"}};
  const std::string prompt = expand_prompt(q, vocab);

  struct Try {
    std::string by;
    std::function<std::string()> ask;
  };
  std::vector<Try> tries;
  // The local model goes first whichever engine is chosen. info is copied into the lambda because
  // it ends with this if; prompt outlives the tries and is held by reference.
  if (const std::optional<Json> info = local_info ? local_info() : std::nullopt)
    tries.push_back({"local", [info, &prompt] { return ask_local(*info, prompt); }});
  if (engine != "local" && tools && tools->find) {
    // The engine sets which tool is looked for first, not which one must run: "codex" with just
    // claude installed asks claude. Anything but "codex" starts with claude.
    const std::vector<std::string> order = engine == "codex" ? std::vector<std::string>{"codex", "claude"}
                                                             : std::vector<std::string>{"claude", "codex"};
    for (const std::string& name : order)
      if (const auto exe = tools->find(name)) {
        if (name == "claude")
          tries.push_back({name, [tools, exe, &prompt] { return ask_claude(*tools, *exe, prompt); }});
        else
          tries.push_back({name, [tools, exe, &prompt] { return ask_codex(*tools, *exe, prompt); }});
        // One tool at most joins the list, so when it fails the other one is not asked.
        break;
      }
  }
  std::vector<std::string> records;
  for (const Try& t : tries) {
    try {
      // An answer whose groups were all filtered out counts as a failure too, and the next model
      // gets its turn.
      WordGroups groups = sane_groups(parse_groups(t.ask()), q);
      if (!groups.empty()) return Json{{"groups", groups}, {"by", t.by}};
      records.push_back(t.by + ": empty answer");
    } catch (const std::exception& e) {
      records.push_back(t.by + ": " + e.what());
    }
  }
  if (records.empty()) return Json{{"error", "no model"}};
  std::string joined;
  // Two failures read like "local: no answer; claude: timed out".
  for (const std::string& r : records) joined += (joined.empty() ? "" : "; ") + r;
  return Json{{"error", joined}};
}

}  // namespace montra

#pragma once
// The local assistant's shortcuts: requests the program carries out itself, in order — a help question
// answered from the tutorial, one card made longer or shorter, and building or editing the film from a
// plan the model parses under a JSON schema (days, length, topic, cards to remove, piece length,
// transitions). Everything goes to the message's draft.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/openai.h"
#include "project/tools/tool_table.h"
#include "studio/studio.h"

namespace montra {

// A transition the words ask for: kind ("fade", "black", "white", "cut") and seconds when named.
std::optional<std::pair<std::string, std::optional<double>>> tr_from_text(const std::string& text);

// What a message asks for: its text, or, for a bare go-ahead ("ok", "давай") after a request to build,
// that request and the text.
std::string intent_text(const std::string& text, const Json& history);

// A warning of the rough-cut builder in the user's words (its English text is written for assistants).
std::string user_warning(const Studio& studio, const std::string& warning);

// What a message asks the shortcuts for. Each intent has a row in the shortcut table (shortcuts.cpp):
// the words that choose it and the shortcut that carries it out.
enum class Intent { Help, Comments, Resize, Caption, Build };
const char* intent_name(Intent intent);

// What the table reads of a message.
struct MessageFacts {
  std::string_view text;    // the user's own words
  std::string_view wanted;  // what the message asks for (see intent_text)
  bool notes = false;       // the brief carries comments on moments
  bool edits = false;       // the brief carries manual edits
};

// The intents a message's words choose, in the order their shortcuts are tried; a shortcut that cannot
// do its job passes the message on to the next.
std::vector<Intent> intents_for(const MessageFacts& message);

struct Shortcuts {
  Studio& studio;
  ChatRun& run;
  const LocalModelInfo& model;
  CtxFactory ctx;                   // a tool context over the message's draft
  std::string prompt;               // the whole prompt, with the page's context line
  std::string text;                 // the user's own words
  std::string wanted;               // what the message asks for (a bare "ok" takes the earlier request)
  std::string conversation;         // the last few lines of the conversation, for the plan
  std::filesystem::path spec_file;  // the conversation's saved build plan
  std::filesystem::path tutorials;  // the tutorial folder (ru/ beside)
  std::optional<Json>* rough_cut;   // set when a shortcut built a rough cut

  // The summary of the shortcut that handled the message, or nothing.
  std::optional<std::string> try_all();

  // The shortcuts the table runs, each on the message's words.
  std::optional<std::string> help();
  std::optional<std::string> resize_one();
  // The brief's comments: notes on moments of a film are placed first (see comment_notes), then handled.
  std::optional<std::string> comments();
  std::optional<std::string> caption();
  // Builds the film from what the message asks for (`wanted`), or edits it when the plan says so.
  std::optional<std::string> build();

  // The brief's comments as placed: notes on cards, clips and the rest.
  std::optional<std::string> comment_notes(const std::vector<std::string>& notes);
  // The model's check of a fresh rough cut; what it removed, or nothing when it changed nothing.
  std::optional<std::string> review(const std::string& request, const std::string& topic);
  // The cards a brief comment is about: "#n", "`file` @ time" or "[render <film> @ film time]" at its start
  // (the card that played then by the film's saved plan; none without one).
  std::vector<long long> note_cards(const std::string& note);
  // Fills the gap card `card` from the footage matching `note`; the result line, or nothing.
  std::optional<std::string> fill_gap(long long card, const std::string& note, double seconds);
  void describe_candidates(const Json& days, const std::string& topic);
  std::optional<std::string> edit(const Json& plan);
  // The model's plan for a request, read under its schema; nothing when the model gave none.
  std::optional<Json> plan_for(const std::string& request);
  std::string apply_transition(const std::string& kind, std::optional<double> seconds);
  std::string board_list();
  std::optional<long long> target_card() const;
  void tool_entry(const std::string& name, const Json& args);
  // Removes these cards (1-based) from the draft with the storyboard tool; "#a, #b" when it did. `note`
  // adds to what the chat shows of the call.
  std::optional<std::string> remove_cards(const std::vector<long long>& cards,
                                          const Json& note = Json::object());
  ChatAnswer ask(const Json& messages, double temperature, int max_tokens, int seconds,
                 const std::optional<Json>& schema = std::nullopt) const;

 private:
  // The steps of building: the plan completed from the conversation's saved one (and saved), said in the
  // chat, the summary of the fresh cut, and the model's check of it.
  struct BuildPlan;
  BuildPlan remembered(const Json& plan);
  void announce(const BuildPlan& plan);
  std::string built_summary(const Json& result, const std::string& topic_words) const;
  std::optional<std::string> review_built(const std::string& request, const std::string& topic_words);
  // The steps of the brief's comments. Places the notes on moments of a film among `notes`; the line
  // listing those it could not.
  std::string place_film_notes(std::vector<std::string>& notes);
  // The one-card shortcuts (length, caption) the table chooses for these words, run on them.
  std::optional<std::string> one_card(const std::string& words);
  std::optional<std::string> edits_only();
  struct NoteWork;
  NoteWork sort_notes(const std::vector<std::string>& notes);
  std::string gap_summary(const NoteWork& work);
  std::optional<std::string> edit_from_notes(NoteWork& work);
  std::string render_tasks(const NoteWork& work);
};

}  // namespace montra

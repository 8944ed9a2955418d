/*
 * Supplies the fixed side of the model requests: system texts, answer schemas and worked plan
 * examples. The help and review texts are built per call, since one takes in the tutorial sections
 * and the other names the answer's language; the remaining texts are constants. The two schemas
 * and the examples are built on first use and then shared by reference. PLAN_SYSTEM, plan_format
 * and plan_examples describe one set of fields, so a field added or renamed in one has to be
 * carried into the others, including the `empty` plan inside plan_examples.
 */
#include "agent/shortcut_prompts.h"

#include <utility>

namespace montra::prompts {

namespace {

// The schema is parsed at run time, so a slip in one of the raw strings does not stop the build;
// it shows when the format is first asked for.
Json json_schema_format(const char* name, const char* schema) {
  return Json{{"type", "json_schema"}, {"json_schema", {{"name", name}, {"schema", Json::parse(schema)}}}};
}

}  // namespace

std::string help_system(const std::string& sections) {
  return "You are the helper for the Montra app. Answer in the language of the question, briefly and step by "
         "step, "
         "only from the sections below, keeping the names of buttons as they are. Where a picture of a section "
         "fits, "
         "insert it as ![caption](help:img/file). If the sections hold no answer, say so.\n\n" +
         sections;
}

const char* const CAPTION_SYSTEM =
    "You write text that will be placed as a caption right on a film frame. Return ONLY the text "
    "itself — no quotes, explanations or headings, at most 8 short lines, in the language of the "
    "request. If asked for a poem by a known author — give the real lines (the beginning of the "
    "poem), not the author's name.";

std::string review_system(bool russian) {
  return "You check a rough cut of a travel film. Find the cards that do not fit the request: off the topic, a "
         "close-up "
         "face or a selfie unless people were asked for, defects (dark, blurry), nearly identical shots in a "
         "row (keep "
         "the best of them). Never chapters. An empty list when everything fits. Say why briefly, in " +
         std::string(russian ? "Russian" : "English") + ".";
}

const Json& review_format() {
  // A function-local static is initialised once even when several threads make the first call
  // together, and the reference handed out stays valid until the program ends.
  static const Json format = json_schema_format(
      "review", R"({"type":"object","additionalProperties":false,"required":["remove_cards","why"],
    "properties":{"remove_cards":{"type":"array","items":{"type":"integer"}},"why":{"type":"string"}}})");
  return format;
}

const char* const PLAN_SYSTEM =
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

const Json& plan_format() {
  // Every field is required, so a request that leaves something open still has to fill it: null
  // for the numbers, an empty list for days, topic and cards, "none" for the transition. "none"
  // means nothing was asked about transitions, while "cut" asks for straight cuts.
  static const Json format = json_schema_format("plan", R"({"type":"object","additionalProperties":false,
    "required":["action","all_days","days","seconds","topic","remove_cards","piece_seconds","transition","transition_seconds"],
    "properties":{"action":{"type":"string","enum":["build","edit","other"]},"all_days":{"type":"boolean"},
    "days":{"type":"array","items":{"type":"integer"}},"seconds":{"type":["integer","null"]},
    "topic":{"type":"array","items":{"type":"string"}},"remove_cards":{"type":"array","items":{"type":"integer"}},
    "piece_seconds":{"type":["number","null"]},"transition":{"type":"string","enum":["none","fade","black","white","cut"]},
    "transition_seconds":{"type":["number","null"]}}})");
  return format;
}

const Json& plan_examples() {
  static const Json examples = [] {
    // Each example's plan is written as the fields it sets over a plan that sets nothing, so the examples
    // show the model every field in the order the schema lists them.
    const char* empty =
        R"("all_days":false,"days":[],"seconds":null,"topic":[],"remove_cards":[],"piece_seconds":null,"transition":"none","transition_seconds":null)";
    // Overwrites the named fields of a plan that has them all. {"action":"edit","piece_seconds":7}
    // changes those two and leaves days as [], seconds as null and transition as "none". A
    // misspelt key would be added as an extra field, not reported.
    auto plan = [&](const char* fields) {
      Json base = Json::parse(std::string("{\"action\":\"other\",") + empty + "}");
      const Json given = Json::parse(fields);
      for (auto& [k, v] : given.items()) base[k] = v;
      return dump_compact(base);
    };
    const std::pair<const char*, std::string> pairs[] = {
        {"Make a one-minute clip about the lake", plan(R"({"action":"build","seconds":60,"topic":["lake"]})")},
        {"убери последний кусок и сделай переходы через чёрный",
         plan(R"({"action":"edit","remove_cards":[9],"transition":"black"})")},
        {"the pieces are too choppy, make them longer", plan(R"({"action":"edit","piece_seconds":7})")},
        {"собери фильм из 5 дня минуты на 3 с закатом",
         plan(R"({"action":"build","days":[5],"seconds":180,"topic":["закат"]})")},
    };
    // Each pair becomes a user turn followed by an assistant turn, so the four pairs give eight
    // messages. The answer is the plan dumped as text, the form in which the model has to reply.
    Json out = Json::array();
    for (const auto& [request, answer] : pairs) {
      out.push_back({{"role", "user"}, {"content", request}});
      out.push_back({{"role", "assistant"}, {"content", answer}});
    }
    return out;
  }();
  return examples;
}

}  // namespace montra::prompts

#pragma once
// What the local model is told for the shortcuts' narrow jobs: the system texts, the JSON schemas its
// answers are held to, and the worked examples of a plan. They are written in English whatever the
// user's language, since small models follow English instructions best; each says in which language
// to answer.

#include <string>

#include "core/json.h"

namespace montra::prompts {

// Answering a help question from the tutorial sections in `sections`.
std::string help_system(const std::string& sections);

// Writing a caption for one frame.
extern const char* const CAPTION_SYSTEM;

// Checking a fresh rough cut: which cards do not fit the request, and why in Russian or English.
std::string review_system(bool russian);
// The answer's form: {"remove_cards": [n…], "why": text}, as a `response_format`.
const Json& review_format();

// Turning a request about the film into a plan (action, days, length, topic, cards to remove, piece
// length, transition).
extern const char* const PLAN_SYSTEM;
// The answer's form, as a `response_format`.
const Json& plan_format();
// The worked examples the model sees before the request: user and assistant turns, in order.
const Json& plan_examples();

}  // namespace montra::prompts

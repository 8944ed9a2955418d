#pragma once
// What the program tells the page travels as a code with its arguments; the page has the words for it in
// the user's language. The English words ride along for outside clients (assistants, scripts) and for
// the log, which is English. Nothing may match on the words: they are for people.
//
// On the wire:
//   an error answer   {"error": "<English>", "code": "<code>", "args": {...}}
//   a progress stage  {"stage": "<English>", "stage_code": "<code>", "stage_args": {...}}
// A field `x` that carries words the page shows gets `x_code` and `x_args` beside it in the same way.

#include <string>

#include "core/json.h"

namespace montra {

struct Said {
  std::string code;          // stable, snake_case; the page's key for its words
  Json args = Json::object();  // what the words are built from: numbers, names, files
  std::string en;            // the English words, for clients that show text as it comes and for the log

  bool empty() const { return code.empty() && en.empty(); }
};

// {"error": en, "code": code, "args": args}.
Json said_error(const Said& s);
// Sets obj[field] = en, obj[field + "_code"] = code, obj[field + "_args"] = args.
void put_said(Json& obj, const std::string& field, const Said& s);
// Reads back what put_said wrote (for a record kept on disk and shown later); empty when absent.
Said get_said(const Json& obj, const std::string& field);

}  // namespace montra

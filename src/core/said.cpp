/*
 * Moves a message between its struct and JSON: args that are not an object are written as an empty
 * object, so readers always find one.
 */
#include "core/said.h"

namespace montra {

Json said_error(const Said& s) {
  Json out = Json::object();
  out["error"] = s.en;
  out["code"] = s.code;
  out["args"] = s.args.is_object() ? s.args : Json::object();
  return out;
}

void put_said(Json& obj, const std::string& field, const Said& s) {
  obj[field] = s.en;
  obj[field + "_code"] = s.code;
  obj[field + "_args"] = s.args.is_object() ? s.args : Json::object();
}

Said get_said(const Json& obj, const std::string& field) {
  Said s;
  // Each part is checked separately, so one of the wrong type keeps its default while the others
  // still load.
  if (const Json& en = get_or_null(obj, field); en.is_string()) s.en = en.get<std::string>();
  if (const Json& code = get_or_null(obj, field + "_code"); code.is_string()) s.code = code.get<std::string>();
  if (const Json& args = get_or_null(obj, field + "_args"); args.is_object()) s.args = args;
  return s;
}

}  // namespace montra

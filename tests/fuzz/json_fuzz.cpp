// JSON texts from requests and files: the parser, its lenient twin and both writers. A text that parses
// must come back the same through either dump, since state.json and every answer go through them.

#include <cstdlib>

#include "core/json.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace montra;
  const std::string_view text = fuzz::as_text(data, size);

  std::optional<Json> parsed;
  try {
    parsed = parse_json(text);
  } catch (const JsonError&) {
  }
  if (try_parse_json(text).has_value() != parsed.has_value())
    montra::fuzz::fail("parse_json and try_parse_json disagree", text);
  if (!parsed) return 0;

  for (const std::string& dumped : {dump_compact(*parsed), dump_indent1(*parsed)}) {
    auto again = try_parse_json(dumped);
    if (!again) montra::fuzz::fail("a dump does not parse again", dumped);
    if (*again != *parsed) montra::fuzz::fail("a dump parses to another value", dumped);
  }
  text_of(get_or_null(*parsed, "a"));
  number_or_null(get_or_null(*parsed, "a"));
  return 0;
}

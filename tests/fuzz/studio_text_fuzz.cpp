// The texts of other programs the studio reads: a Codex config.toml (its default model line), the output
// of `codex login status`, the JSON form of a brief, and the
// ids and model names that arrive in the chat list and the page's requests.

#include <string>

#include "fuzz/fuzz_support.h"
#include "studio/studio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace montra;
  const std::string_view text = fuzz::as_text(data, size);

  // A model name is the text between the quotes of one line: no quote and no line break inside.
  if (auto model = toml_model_line(text)) {
    if (model->find('"') != std::string::npos || model->find('\n') != std::string::npos)
      fuzz::fail("toml_model_line reaches past its quotes", text);
    if (text.find("model") == std::string_view::npos) fuzz::fail("toml_model_line without a model key", text);
  }

  const CodexLogin login = codex_login_state(text);
  if (login.auth_method && login.logged_in != true) fuzz::fail("a sign-in method without a sign-in", text);
  if (login.auth_method && *login.auth_method != "chatgpt" && *login.auth_method != "api")
    fuzz::fail("an unknown sign-in method", text);

  // The brief's comments, when the text is a JSON document: only non-blank texts, trimmed.
  if (auto doc = try_parse_json(text)) {
    const BriefParts parts = brief_parts(*doc);
    for (const auto& n : parts.notes)
      if (n.empty() || n.front() == ' ' || n.back() == ' ') fuzz::fail("a note empty or with blanks", text);
    if (parts.edits && !get_or_null(*doc, "my_edits").is_array()) fuzz::fail("edits without a list", text);
  }

  // An id that passes can name a file and follow a flag: no separator, no dot, never a leading "-".
  if (plain_id(text)) {
    if (text.empty() || text.size() > 128 || text.front() == '-' || text.front() == '_')
      fuzz::fail("plain_id passes an id that could be a flag or is out of bounds", text);
    for (char c : text)
      if (c == '/' || c == '\\' || c == '.' || c == '\0' || c == ' ' || c == '=')
        fuzz::fail("plain_id passes a separator", text);
  }
  if (plain_model_name(text)) {
    if (text.empty() || text.front() == '-') fuzz::fail("plain_model_name passes a flag", text);
    for (char c : text)
      if (static_cast<unsigned char>(c) <= 0x20) fuzz::fail("plain_model_name passes a blank", text);
  }
  return 0;
}

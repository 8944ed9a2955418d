// The command-line assistants' event streams, line by line, through both readers the chat uses. The tools
// are outside programs: a newer version, a crash mid-line or a confused model prints anything.

#include "core/json.h"
#include "fuzz/fuzz_support.h"
#include "studio/chat_events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace montra;
  const std::string_view text = fuzz::as_text(data, size);
  ChatRun run;
  size_t added = 0;
  ChatEventSink sink{.add =
                         [&](Json entry, std::string) {
                           // Every entry says what it is; the page shows its text.
                           if (!entry.is_object() || !entry.contains("k") || !entry["k"].is_string())
                             montra::fuzz::fail("an entry without its kind", entry.dump());
                           if (entry.contains("text") && !entry["text"].is_string())
                             montra::fuzz::fail("an entry whose text is no text", entry.dump());
                           ++added;
                         },
                     .session = [](const std::string&) {}};
  for (std::string_view line : fuzz::lines_of(text)) {
    auto event = try_parse_json(line);
    if (!event) continue;
    on_claude_event(*event, run, sink);
    on_codex_event(*event, run, sink);
  }
  (void)added;
  return 0;
}

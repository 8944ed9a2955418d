// A model server's answers, as the OpenAI-compatible client reads them: the model list and a chat
// answer. The server may be any program on the user's machine or an outside API, so any bytes.

#include "core/openai.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace montra;
  const std::string_view text = fuzz::as_text(data, size);
  for (long status : {200L, 404L}) {
    const ModelList list = read_model_list(status, text);
    // Either a list or a reason, never both or neither; no empty ids.
    if (list.ok() == !list.error.empty()) fuzz::fail("a list and an error at once", text);
    if (status != 200 && list.ok()) fuzz::fail("a refused list read as a list", text);
    for (const std::string& id : list.ids)
      if (id.empty()) fuzz::fail("an empty model id", text);
    const ChatAnswer chat = read_chat_answer(status, text);
    if (chat.ok() == !chat.error.empty()) fuzz::fail("an answer and an error at once", text);
    if (!chat.ok() && !chat.content.empty()) fuzz::fail("text from a failed answer", text);
  }
  return 0;
}

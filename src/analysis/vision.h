#pragma once
// Shot descriptions by a vision model behind an OpenAI-compatible API: the settings file shared by the
// speech and vision engines (`ml.json`), the model check, the request for one key frame and the reading
// of the model's answer.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/openai.h"

namespace montra {

// ---- Settings (`ml.json` in the per-user configuration folder) ----

// {"vision": {"url", "model", "key"?}, "whisper": {"model", "device", "python"?}} with the defaults for
// a missing group; a file that cannot be read counts as empty.
Json ml_settings(const std::filesystem::path& config_dir);
// Merges `patch` into the stored settings (a group given as an object updates the stored group key by
// key; anything else replaces it), writes the file readable by the user alone (it may hold the model
// server's key) and answers the new settings with defaults.
Json set_ml_settings(const std::filesystem::path& config_dir, const Json& patch);

// ---- The vision model ----

inline constexpr int PROMPT_V = 3;
extern const std::string_view VISION_PROMPT;

// The endpoint of the vision settings (the bearer is "local" when no key is set).
OpenAiEndpoint vision_endpoint(const Json& settings);

// {"url", "model", "ok", "models", "error"?, "ollama"}: whether the server lists the configured model
// (or a model with the same name before its first ":"), in the interface language when not.
Json vision_check(const Json& settings, bool ollama_installed);

// The chat request for one key frame.
Json vision_request(std::string_view model, std::string_view jpeg);

// Which of `count` key frames to send when at most `max_frames` may go (never more than 4): the middle
// one for a single frame, else the first ones.
std::vector<size_t> vision_frames_to_send(size_t count, int max_frames);

struct VisionAnswer {
  std::string desc;
  std::vector<std::string> tags;
};
// The description and tags in a model's answer: the JSON block in it when there is one (also under
// the Russian keys), else the text itself, collapsed and cut.
VisionAnswer parse_vision(std::string_view text);

}  // namespace montra

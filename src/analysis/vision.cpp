/*
 * Keeps the model settings, checks that the configured vision model is on its server, and builds
 * and reads the exchange for a key frame. Settings travel as plain Json: they are read from disk,
 * completed with defaults, and then handed by the caller to the endpoint and the check, which do
 * not open the file themselves. Nothing read is cached, so a changed file counts from the next
 * call. The request asks for JSON, but the reading of the answer also accepts plain prose.
 */
#include "analysis/vision.h"

#include <algorithm>
#include "core/fs.h"

#include "core/text.h"

namespace montra {

namespace fs = std::filesystem;

namespace {

const Json& defaults() {
  static const Json d = {{"vision", {{"url", "http://127.0.0.1:11434/v1"}, {"model", "qwen2.5vl:7b"}}},
                         {"whisper", {{"model", "small"}, {"device", "auto"}}}};
  return d;
}

fs::path settings_file(const fs::path& config_dir) { return config_dir / "ml.json"; }

// Valid JSON that is not an object, such as a list, also counts as empty, so callers can index the
// result by group.
Json stored(const fs::path& config_dir) {
  auto j = try_read_json_file(settings_file(config_dir));
  return j && j->is_object() ? *j : Json::object();
}

// Works by whole groups: a stored vision group holding only "model" is already an object and gets
// no default "url".
Json with_defaults(Json s) {
  for (const auto& [group, d] : defaults().items())
    if (!s.contains(group) || !s[group].is_object()) s[group] = d;
  return s;
}

// Lower case, trimmed, empty ones dropped, at most eight.
std::vector<std::string> clean_tags(const Json& v) {
  std::vector<std::string> raw;
  if (v.is_string())
    raw = split(v.get<std::string>(), ',');
  else if (v.is_array())
    for (const Json& t : v)
      if (t.is_string()) raw.push_back(t.get<std::string>());
  std::vector<std::string> tags;
  for (const std::string& t : raw) {
    std::string x = to_lower(trim(t));
    // The limit counts kept tags, so blanks use up no place: "Lake, ,SKY" gives "lake" and "sky".
    // Repeats stay.
    if (!x.empty() && tags.size() < 8) tags.push_back(std::move(x));
  }
  return tags;
}

}  // namespace

const std::string_view VISION_PROMPT =
    "This is a frame from an amateur travel or hiking video. Describe in English what is actually visible, "
    "in one "
    "or two sentences (place, people, action, weather, time of day). Do not guess or add anything that is "
    "not in "
    "the frame. Then give 3–6 short English tags — only things clearly visible in THIS frame (landscape, "
    "objects, "
    "animals, people, activity). Reply with JSON only: {\"desc\": \"…\", \"tags\": [\"…\"]}";

Json ml_settings(const fs::path& config_dir) { return with_defaults(stored(config_dir)); }

Json set_ml_settings(const fs::path& config_dir, const Json& patch) {
  Json s = stored(config_dir);
  if (patch.is_object())
    for (const auto& [group, value] : patch.items()) {
      // Patching only "model" keeps the stored "url" and "key". A null group replaces the stored
      // one, and with_defaults then answers with the defaults for it.
      if (value.is_object() && s.contains(group) && s[group].is_object())
        for (const auto& [k, v] : value.items()) s[group][k] = v;
      else
        s[group] = value;
    }
  // Defaults go into the answer but not into the file, so a group nobody has set keeps following
  // defaults().
  atomic_write_private(settings_file(config_dir), s.dump(1) + "\n");
  return with_defaults(std::move(s));
}

OpenAiEndpoint vision_endpoint(const Json& settings) {
  const Json& v = get_or_null(settings, "vision");
  return {text_of(get_or_null(v, "url")), text_of(get_or_null(v, "key"))};
}

Json vision_check(const Json& settings, bool ollama_installed) {
  const OpenAiEndpoint ep = vision_endpoint(settings);
  // The trimmed copy is only for the answer; list_models gets the endpoint as it was set.
  std::string url = ep.url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  const std::string model = text_of(get_or_null(get_or_null(settings, "vision"), "model"));
  Json out{
      {"url", url}, {"model", model}, {"ok", false}, {"models", Json::array()}, {"ollama", ollama_installed}};
  const ModelList list = list_models(ep, std::chrono::seconds(3));
  if (!list.ok()) {
    out["error"] =
        list.failure == HttpAnswer::Failure::Connect || list.failure == HttpAnswer::Failure::Timeout
            ? tl("сервер модели не отвечает", "the model server does not answer")
            : list.error;
    return out;
  }
  // Without a colon, find gives npos and the whole name is the family. "qwen2.5vl:7b" gives
  // "qwen2.5vl", so a listed "qwen2.5vl:3b" also counts as found.
  const std::string family = model.substr(0, model.find(':'));
  bool found = false;
  for (const std::string& id : list.ids) {
    out["models"].push_back(id);
    if (id == model || id.substr(0, id.find(':')) == family) found = true;
  }
  out["ok"] = found;
  if (!found) {
    std::string error = tl("модели " + model + " нет на сервере", "the server has no model " + model);
    if (!list.ids.empty()) {
      std::string some;
      // Names at most six models to keep the message short; "models" carries the full list.
      for (size_t i = 0; i < list.ids.size() && i < 6; ++i) some += (i ? ", " : "") + list.ids[i];
      error += tl(" (есть: " + some + ")", " (available: " + some + ")");
    }
    out["error"] = error;
  }
  return out;
}

Json vision_request(std::string_view model, std::string_view jpeg) {
  return Json{
      {"model", model},
      {"temperature", 0.2},
      {"max_tokens", 300},
      {"messages",
       Json::array({Json{{"role", "user"}, {"content", {text_part(VISION_PROMPT), jpeg_part(jpeg)}}}})}};
}

std::vector<size_t> vision_frames_to_send(size_t count, int max_frames) {
  // A negative limit becomes 0, and then no frame is chosen.
  const size_t most = static_cast<size_t>(std::clamp(max_frames, 0, 4));
  // Five frames give index 2, four also give 2. A lone frame falls through to the loop and gives
  // index 0.
  if (most == 1 && count > 1) return {count / 2};
  std::vector<size_t> out;
  for (size_t i = 0; i < count && i < most; ++i) out.push_back(i);
  return out;
}

VisionAnswer parse_vision(std::string_view text) {
  const std::string t = trim(text);
  // Taking the first "{" to the last "}" skips a code fence or prose around the JSON. A stray
  // brace outside the block makes the parse fail, and the answer is then read as prose.
  const size_t a = t.find('{'), b = t.rfind('}');
  if (a != std::string::npos && b != std::string::npos && b > a) {
    if (auto j = try_parse_json(std::string_view(t).substr(a, b - a + 1)); j && j->is_object()) {
      VisionAnswer out;
      const Json& d = j->contains("desc") ? (*j)["desc"] : get_or_null(*j, "описание");
      out.desc = trim(text_of(d));
      // The first key present wins even when its list turns out empty.
      for (const char* key : {"tags", "tags_en", "теги"})
        if (j->contains(key)) {
          out.tags = clean_tags((*j)[key]);
          break;
        }
      return out;
    }
  }
  std::string collapsed;
  bool space = false;
  for (char c : t) {
    const bool ws = c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
    if (ws) {
      space = true;
      continue;
    }
    // A run of whitespace is written as one space, and only once another character follows it.
    if (space && !collapsed.empty()) collapsed += ' ';
    space = false;
    collapsed += c;
  }
  return {utf8_prefix(collapsed, 300), {}};
}

}  // namespace montra

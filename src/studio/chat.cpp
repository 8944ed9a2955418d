// Runs of the assistant engines and the chat log.
#include "studio/studio.h"

namespace montra {

Studio::~Studio() {
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void Studio::load_convs() {}
void Studio::save_convs() {}
Json* Studio::conv_record(std::string_view) { return nullptr; }
Json& Studio::entries_of(std::string_view id) { return logs_[std::string(id)]; }
void Studio::finish(const std::shared_ptr<ChatRun>&, int) {}
bool Studio::run() const {
  if (options.run_check) return options.run_check();
  std::lock_guard guard(lock_);
  return run_ != nullptr;
}
Json Studio::send(const Json&) { return {{"error", "not available yet"}}; }
bool Studio::stop() { return false; }
Json Studio::new_conv(std::string_view) { return Json::object(); }
std::optional<Json> Studio::conv(std::string_view) const { return std::nullopt; }
Json Studio::convs() const { return convs_; }
bool Studio::rename(std::string_view, std::string_view) { return false; }
Json Studio::chat_log(std::string_view, size_t since) {
  return {{"entries", Json::array()}, {"next", since}, {"running", false}, {"busy", run()}};
}
void Studio::add(std::string_view, Json, std::string_view) {}
void Studio::set_lang(std::string_view lang) {
  std::lock_guard guard(lock_);
  if (lang == "ru" || lang == "en") lang_ = lang;
}
std::string Studio::lang() const {
  std::lock_guard guard(lock_);
  return lang_;
}
std::string Studio::L(std::string_view ru, std::string_view en) const { return std::string(lang() == "ru" ? ru : en); }
Json Studio::run_info() const {
  std::lock_guard guard(lock_);
  if (!run_) return {{"running", false}, {"conv", ""}, {"vid", ""}, {"hint", ""}};
  return {{"running", true}, {"conv", run_->conv}, {"vid", run_->vid}, {"hint", run_->hint}};
}

}  // namespace montra

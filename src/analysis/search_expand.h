#pragma once
// Search by meaning: a query in any language becomes groups of English words, one group per concept,
// that the page matches against the shot descriptions and tags (a clip matches when it has a word of
// every group). A language model does the turning: the local model when it runs, else the Claude Code
// or Codex command-line tool. Only the query and the library's tags go to the model.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace montra {

using WordGroups = std::vector<std::vector<std::string>>;

// The three-line prompt for a query (trimmed, cut to 200 characters) and the first 120 tags.
std::string expand_prompt(std::string_view q, const std::vector<std::string>& vocab);

// The groups in a model's answer: a JSON object's `groups`, else its `words`, a JSON list, or the plain
// text split at commas and line breaks; a flat list is one group. Each group is cleaned; at most 4.
WordGroups parse_groups(std::string_view text);
// Lower case; runs of anything but letters, digits, "_", "-" and "." become spaces; spaces and dots
// trimmed at both ends; empty, longer than 40 characters and repeated words dropped; at most 8.
std::vector<std::string> clean_group(const std::vector<std::string>& words);
// Drops a group of dates when the query names no number, and a group holding all four parts of the
// day (both copied from the prompt's example by weak models).
WordGroups sane_groups(WordGroups groups, std::string_view q);

// How to find and run the command-line assistants.
struct ExpandTools {
  // The path of "claude" or "codex", or nothing when it is not installed.
  std::function<std::optional<std::filesystem::path>(const std::string& name)> find;
  // The whole environment ("NAME=value" list) for running the tool at that path; nothing inherits the
  // desk's own.
  std::function<std::optional<std::vector<std::string>>(const std::filesystem::path& tool)> env;
  std::chrono::seconds claude_timeout{90};
  std::chrono::seconds codex_timeout{120};
};
// The tools found on PATH, run in the desk's own environment.
ExpandTools path_tools();

// {"groups", "by": "local"|"claude"|"codex"} or {"error"}; {"groups": [], "by": null} for an empty
// query. engine is the window's assistant: "claude", "codex", "local" or "none". local_info gives the
// running local model ({url, model, key}) or nothing; without tools only the local model is tried.
Json expand(std::string_view q, std::string_view engine, const std::vector<std::string>& vocab,
            const std::function<std::optional<Json>()>& local_info, const ExpandTools* tools);

}  // namespace montra

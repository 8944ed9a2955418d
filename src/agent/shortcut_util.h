#pragma once
// What the shortcut files (shortcuts.cpp, shortcut_build.cpp, shortcut_comments.cpp) share: matching their
// words and the few number forms they read and write. Not for other modules.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/regex.h"

namespace montra {

struct Ctx;

namespace shortcut {

// A fixed pattern of shortcut_words.h, compiled once, caseless, for the life of the program.
const Regex& rx(const char* pattern);
bool matches(const char* pattern, std::string_view text);

// A number as people type it, with a comma or a point.
std::optional<double> number_in(const std::string& s);
std::string one_decimal(double x);
// Minutes and seconds, "m:ss".
std::string mss(double seconds);
// A card's length as the storyboard plays it.
double card_length(Ctx& ctx, const Json& doc, const Json& card);
// The first letter in capitals: Latin, or the Cyrillic lower-case letters а–я.
std::string capitalised(std::string s);

}  // namespace shortcut
}  // namespace montra

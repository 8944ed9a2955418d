#pragma once
// The storyboard's records as the tools read and write them: a clip's record and fragments, a card's
// time range and its view for an assistant, transitions and on-screen texts in stored form, the target
// length, and the lookups of clips and cards by what an assistant calls them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.h"

namespace montra {

class Ctx;
struct Item;

std::string clip_status(const Json& doc, std::string_view clip_id);
const Json* find_seg(const Json& doc, std::string_view clip_id, const Json& seg_id);
double photo_duration(const Json& doc, std::string_view clip_id);
std::pair<double, double> card_range(Ctx& ctx, const Json& doc, const Json& card);
Json film_transition(const Json& doc);
Json card_summary(Ctx& ctx, const Json& doc, const Json& card, size_t index);
Json normalized_texts(const Json& texts);
// A transition as an assistant gives it, in stored form: nothing for null, "" and "default" (the card
// or the film falls back to its default); a cut as {cut, 0, linear}; any other of the seven types with
// `dur` (0.8 when missing or 0) clamped to 0.1 … 5 s and `ease` ("inOutCubic" when missing). Anything
// else is ToolError with the list of types.
std::optional<Json> normalized_transition(const Json& tr);
// The clip's record in `doc`, created when missing, with every missing default added (status null, note
// "", tags [], segs [], audio "", place "").
Json& clip_state(Json& doc, const std::string& clip_id);
// The clip's fragment for [start, end] (start floored at 0, end capped at the clip's length, both to
// 2 decimals): an existing one whose bounds are each within 0.06 s, else a new one appended and the
// fragments re-sorted by `in`. ToolError "the piece is shorter than 0.2 s". Returns a copy of it.
Json ensure_fragment(Json& doc, const Item& clip, double start, double end, const std::string& label, bool exact,
                 std::string_view src = "mcp");
// The target length in minutes from `settings.targetMin`: the number itself, or the first number in its
// text (digits with an optional decimal part after a point or a comma, so "3,5 min" is 3.5). Nothing
// when there is no such number or it is not above 0.
std::optional<double> target_minutes(const Json& doc);
// Whether [start, end] is long enough for a fragment: at least 0.2 s, with the bounds already rounded to
// hundredths (so 12.00–12.20 counts although its difference is 0.19999… in binary).
bool long_enough(double start, double end);
// Lookups shared by the tools.
const Item& clip_or_fail(Ctx& ctx, std::string_view name);
// The index of a card by its number (#3, 3, "3") or its uid.
size_t find_card(const Json& doc, const Json& ref);
// 75.25 → "1:15.2".
std::string fmt_seconds(double seconds);
// A fragment view: id, start, end, label, exact.
Json fragment_view(const Json& seg);

}  // namespace montra

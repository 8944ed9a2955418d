#pragma once
// The rough-cut builder: a first storyboard made without a language model from the user's marks, the
// fragments they cut and the footage analysis, and the piece resizing the local assistant uses.

#include <optional>
#include <vector>

#include "core/json.h"

namespace montra {

class Ctx;

// `auto_storyboard`: builds the cut and writes it into an empty storyboard, or offers it as
// claude_cut.json when the storyboard holds pieces. Returns the tool's result record (ok, cards,
// proposed, pieces, seconds, …). Throws ToolError "no suitable footage…" when nothing can be used, and
// for arguments of the wrong type.
Json auto_storyboard(Ctx& ctx, const Json& args);

// Makes the storyboard's pieces about `seconds` long around their middles, staying inside their clips:
// only the cards with these 1-based numbers when `cards` is given (numbers without a card are
// skipped), else every card. A fragment only the builder made and only this card uses is moved; any
// other fragment stays as it is and the card gets a new one. Returns how many cards were changed.
int resize_cards(Ctx& ctx, double seconds, const std::optional<std::vector<long long>>& cards = std::nullopt);

}  // namespace montra

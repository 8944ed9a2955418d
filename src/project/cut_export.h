#pragma once
// How a new layout reaches the user without overwriting their storyboard: the storyboard's signature
// and its export to the offered layout `claude_cut.json`, the change summary, and the local assistant's
// drafts, which end as an applied change or an offer.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace montra {

class Ctx;

bool board_busy(const Json& doc, const Ctx& ctx);
std::string board_sig(const Json& doc);
Json board_to_cut(Ctx& ctx, const Json& doc);
std::string board_change_summary(Ctx& ctx, const Json& base, const Json& now);
Json cut_item(Ctx& ctx, const Json& doc, const Json& item);
void propose_offer(Ctx& ctx, const Json& items, std::string_view title, std::string_view note);
// "proposed", "applied", "other", or nothing when the context has no changed draft.
std::optional<std::string> finish_draft(Ctx& ctx, std::optional<std::string> title = std::nullopt);

}  // namespace montra

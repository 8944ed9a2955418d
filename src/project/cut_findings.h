#pragma once
// What the cut checker (`check_cut` in sound.h) can find, as one table: each finding's kind, severity
// and text in both interface languages. Texts name their values as "{name}"; `finding_text` fills them.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace montra {

// Ranked in this order: the checker lists errors first, then warnings, then notes.
enum class Severity { Error, Warn, Info };

// "error", "warn", "info": the name in the checker's JSON.
std::string_view severity_name(Severity s);

enum class CutFinding {
  Slot,
  SlowmoChoppy,
  Flash,
  Duplicate,
  Jump,
  Defect,
  Excluded,
  TextShort,
  TextOverflow,
  TextSafe,
  TextSmall,
  MustMissing,
  Length,
  MusicOverSpeech,
};

struct CutFindingRow {
  CutFinding id;
  std::string_view kind;  // the name in the checker's JSON
  Severity severity;
  std::string_view ru, en;
};

// One row per finding, in the order of `CutFinding`.
inline constexpr CutFindingRow CUT_FINDINGS[] = {
    // Shown in English in either language.
    {CutFinding::Slot, "slot", Severity::Info, "“AI fragment” is not filled", "“AI fragment” is not filled"},
    {CutFinding::SlowmoChoppy, "slowmo_choppy", Severity::Warn,
     "замедление {speed}× при исходнике {fps} fps даст ~{got} кадров/с — рывки; включи «плавно» или возьми "
     "замедление слабее",
     "slow motion {speed}× of a {fps} fps source gives ~{got} frames/s — it will stutter; turn on “smooth” "
     "or slow down less"},
    {CutFinding::Flash, "flash", Severity::Warn, "кусок {seconds} с — мелькнёт вспышкой; сделай ≥1 с или убери",
     "piece of {seconds} s — a flash frame; make it ≥1 s or remove it"},
    {CutFinding::Duplicate, "duplicate", Severity::Warn, "тот же кусок, что и {card}",
     "the same piece as {card}"},
    {CutFinding::Jump, "jump", Severity::Warn,
     "соседний кусок того же клипа почти встык — будет «прыжок»; разнеси или склей в один",
     "the neighboring piece of the same clip nearly touches — a jump cut; separate them or join into one"},
    {CutFinding::Defect, "defect", Severity::Warn, "{defect} {span} с в исходнике — возьми другой кусок клипа",
     "{defect} {span} s in the source — take another piece of the clip"},
    {CutFinding::Excluded, "excluded", Severity::Error, "клип отмечен ✕ «не брать»",
     "the clip is marked ✕ “exclude”"},
    {CutFinding::TextShort, "text_short", Severity::Warn,
     "надпись «{text}» висит {shown} с — на чтение нужно ≥{needed} с",
     "text “{text}” stays {shown} s — reading needs ≥{needed} s"},
    {CutFinding::TextOverflow, "text_overflow", Severity::Warn, "надпись дольше куска — обрежется на склейке",
     "the text is longer than the piece — it gets cut at the edit"},
    {CutFinding::TextSafe, "text_safe", Severity::Warn,
     "надпись у края кадра — выйдет за безопасную зону на телефонах/ТВ",
     "the text is at the frame edge — outside the safe area on phones/TV"},
    {CutFinding::TextSmall, "text_small", Severity::Warn, "надпись мелкая — на телефоне не прочитать",
     "the text is small — unreadable on a phone"},
    {CutFinding::MustMissing, "must_missing", Severity::Error,
     "★ «{name}» отмечен обязательным, но его нет в фильме",
     "★ “{name}” is marked must-have but is not in the film"},
    {CutFinding::Length, "length", Severity::Warn, "длина ≈{minutes} мин, цель {target} мин",
     "length ≈{minutes} min, target {target} min"},
    {CutFinding::MusicOverSpeech, "music_over_speech", Severity::Warn,
     "дорожка «{name}» не приглушается под речь (речь на {cards})",
     "track “{name}” is not ducked under speech (speech on {cards})"},
};

constexpr bool cut_findings_in_order() {
  for (size_t i = 0; i < std::size(CUT_FINDINGS); ++i)
    if (static_cast<size_t>(CUT_FINDINGS[i].id) != i) return false;
  return true;
}
static_assert(cut_findings_in_order(), "CUT_FINDINGS must list its rows in the order of CutFinding");

constexpr const CutFindingRow& cut_finding(CutFinding f) { return CUT_FINDINGS[static_cast<size_t>(f)]; }

// A value for a "{name}" in a finding's text.
using TextValue = std::pair<std::string_view, std::string>;

// The finding's text in the interface language with every "{name}" replaced by its value. Throws
// std::logic_error for a "{name}" without a value, which only a mistake in the table can cause.
std::string finding_text(CutFinding f, std::initializer_list<TextValue> values = {});

// The "{name}"s of a text, in order of appearance (a rule the table keeps: both languages name the same).
std::vector<std::string_view> placeholders(std::string_view text);

}  // namespace montra

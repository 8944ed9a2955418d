#pragma once
// Which card played when in a rendered film. The built-in renderer saves a film's plan of pieces when it
// finishes the film, so that a note left at a moment of the film can later be put on the card that played
// then, however the storyboard has moved since. The plan lives in the service folder
// (render_plans/<film>.json) rather than beside the film in the renders folder, which assistants write to
// and list; it is read back as outside input, since the service folder may come from someone else.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace montra {

// One piece of the film: the card it came from and when it plays, in film seconds. Neighbours overlap
// while a transition blends them.
struct FilmPiece {
  std::string uid;
  double start = 0, end = 0;
};
struct FilmPlan {
  std::vector<FilmPiece> pieces;  // in film order
  double length = 0;              // film seconds
};

// The plan file of a film in the service folder `work`; empty when `film` is no plain file name (a path,
// "..", a name with control characters).
std::filesystem::path film_plan_path(const std::filesystem::path& work, std::string_view film);
// {"length", "pieces": [{"uid", "start", "end"}]}, times rounded to milliseconds.
Json film_plan_json(const FilmPlan& plan);
// A plan file's text. Nothing when it is not a plan: not a JSON object, no pieces list, a time that is
// not a finite number, a piece that ends before it starts or lies outside the film, more than
// FILM_PLAN_MAX_PIECES pieces. Pieces without a card (no uid) are kept with an empty uid.
inline constexpr size_t FILM_PLAN_MAX_PIECES = 20000;
std::optional<FilmPlan> parse_film_plan(std::string_view text);
// Writes the plan atomically; throws what the write throws.
void write_film_plan(const std::filesystem::path& work, std::string_view film, const FilmPlan& plan);
// The saved plan of a film; nothing when there is none or it cannot be read.
std::optional<FilmPlan> read_film_plan(const std::filesystem::path& work, std::string_view film);

// The piece that plays at film time `t` and how far into it `t` lies. Pieces are [start, end); the last
// one also holds the film's very end, where a player stops. While a transition blends two pieces, the
// one coming in is the answer: the storyboard keeps a transition on the card it brings in, so a note on
// the blend is a note on that card's entrance. Nothing before 0 or after the end.
struct FilmMoment {
  size_t piece = 0;
  double into = 0;
};
std::optional<FilmMoment> piece_at(const FilmPlan& plan, double t);

// A note's reference to a moment of a film at its start, as the brief writes it:
// "[render <film> @ <time>] <text>" (or "[рендер …"), the time as seconds ("21.5s", "21,5 с") or as
// minutes and seconds ("1:12", "1:02:05.5").
struct FilmNoteRef {
  std::string film;  // the film's name as written
  double t = 0;      // film seconds
  std::string text;  // what follows the reference
};
std::optional<FilmNoteRef> film_note_ref(std::string_view note);

// Where a note on a film lands on the storyboard `doc` now.
struct FilmNotePlace {
  enum class Why { Placed, NoPlan, PastEnd, CardGone };
  Why why = Why::NoPlan;
  size_t card = 0;  // 0-based index in `board` when placed
  double into = 0;  // seconds into the card when placed
};
// The exact time of the note comes from the project's own note on that film with the same text when
// there is one (the brief rounds it for reading), else from the reference.
FilmNotePlace place_film_note(const Json& doc, const std::filesystem::path& work, const FilmNoteRef& ref);
// Why a note could not be placed, for an assistant to read (`ru` picks the Russian words).
std::string unplaced_reason(FilmNotePlace::Why why, bool ru);
// The note line an assistant reads for a placed note: "#5 (1.2 s into the card; render v002.mp4 @ 21.5s): text"
// (Russian words when `ru`), or nothing when the note is no film note or could not be placed.
std::optional<std::string> placed_note_line(const Json& doc, const std::filesystem::path& work,
                                            std::string_view note, bool ru);
// A brief's Markdown with every film note of its comments placed: a placed one rewritten by
// placed_note_line, one that cannot be placed kept with " (not placed: <why>)" added.
std::string place_brief_notes(std::string_view md, const Json& doc, const std::filesystem::path& work, bool ru);

}  // namespace montra

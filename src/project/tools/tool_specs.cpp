// The tool table's data: every tool's name, the words assistants read, and its argument schema. The
// texts are what assistants see, so they change only together with the tools' behaviour.

#include <initializer_list>

#include "project/tools/handlers.h"
#include "project/tools/tool_table.h"

namespace montra {

namespace {

// ---- Argument schemas ----

Json typed(Json type, std::string_view description) {
  // The type is a Json value and not a string so that it can also be a list: typed("string", d)
  // allows one type, while a list of "number" and "null" allows either.
  Json s{{"type", std::move(type)}};
  // An empty description leaves the key out altogether, so arguments whose name says enough add no
  // empty text to the schema.
  if (!description.empty()) s["description"] = description;
  return s;
}
// The short helpers exist to keep the table below readable as data. A call without words relies on
// the default empty view, which typed turns into a schema with nothing but its type.
Json str(std::string_view d = {}) { return typed("string", d); }
// For values that must be whole, such as positions, counts and day numbers. Use number for
// seconds, since an integer schema refuses 2.5.
Json integer(std::string_view d = {}) { return typed("integer", d); }
// Accepts whole numbers and fractions. No minimum or maximum can be given here, so a range is
// stated only in the words, and the handler has to enforce it, as set_sound does by clamping
// volumes to 0–1.5.
Json number(std::string_view d = {}) { return typed("number", d); }
// An optional flag has three states for a handler: true, false and not given. In set_sound, for
// instance, leaving out duck keeps the track's setting, while false turns it off. A default
// belongs in the description, because the schema itself carries none.
Json boolean(std::string_view d = {}) { return typed("boolean", d); }
// A card reference: its number or its id.
Json str_or_int(std::string_view d = {}) { return typed(Json::array({"string", "integer"}), d); }

// A closed choice of strings. A value outside the list does not fit the schema, so a new choice in
// a handler has to be added here as well before assistants can send it. Matching is exact,
// including case.
Json one_of(std::initializer_list<const char*> values, std::string_view d = {}) {
  // The enum starts as an empty array and is filled in the order given, so the choices reach the
  // assistant in the order they are written in the table.
  Json s{{"type", "string"}, {"enum", Json::array()}};
  for (const char* v : values) s["enum"].push_back(v);
  if (!d.empty()) s["description"] = d;
  return s;
}

// Describes a list whose elements all follow one schema. The description belongs to the list as a
// whole; words about a single element go into the items schema. No length is set, so an empty list
// is valid, and several tools give it a meaning, such as clearing a volume line.
Json array_of(Json items, std::string_view d = {}) {
  Json s{{"type", "array"}, {"items", std::move(items)}};
  if (!d.empty()) s["description"] = d;
  return s;
}

// One named argument of an object schema, written in the table as a short brace list: {"note",
// str()} is optional, and {"clip", str(), true} must be given.
struct Arg {
  // Only a pointer is kept, so it has to be a string that outlives the call, which the literals in
  // the table do. The spelling is the key the handler reads from its arguments.
  const char* name;
  Json schema;
  // Optional unless a third value is given, so forgetting it makes a needed argument look optional
  // to the assistant.
  bool required = false;
};

// An object schema; `closed` adds additionalProperties false, as every tool's own input has.
Json object(std::initializer_list<Arg> args, bool closed, std::string_view d = {}) {
  Json s{{"type", "object"}};
  if (!d.empty()) s["description"] = d;
  // Set even when there are no arguments, so that input({}) still gives a full object schema with
  // empty properties rather than one without the key.
  s["properties"] = Json::object();
  Json required = Json::array();
  for (const Arg& a : args) {
    // The elements of an initializer list are const, so the schema is copied here. Using one name
    // twice in a list would leave only the later schema.
    s["properties"][a.name] = a.schema;
    if (a.required) required.push_back(a.name);
  }
  // Names are collected during the loop and added only when there are some; an object with purely
  // optional arguments has no required key at all.
  if (!required.empty()) s["required"] = required;
  // With this set, a misspelled or invented argument does not fit the schema instead of passing
  // unnoticed. The nested objects below are left open, so an extra key inside a card or track
  // entry does not make the whole call invalid.
  if (closed) s["additionalProperties"] = false;
  return s;
}

// Wraps the arguments of a tool. Being closed, it ties the table to the handlers: an argument that
// a handler starts to read must be declared here too, or a call that sends it breaks the schema.
Json input(std::initializer_list<Arg> args) { return object(args, true); }

// ---- Nested schemas shared by several tools ----

Json card_item() {
  // One flat object serves four kinds of card, and which fields go with which kind is told only in
  // the words. No field is marked as required, not even type, so the schema alone accepts a
  // chapter without a title. storyboard_add and storyboard_replace share it, so a change here
  // reaches both.
  return object(
      {{"type", one_of({"clip", "chapter", "gap", "asset"})},
       {"clip", str()},
       {"fragment_id", str()},
       {"label", str()},
       {"title", str()},
       {"note", str()},
       {"file", str()},
       {"start", number()},
       {"end", number()},
       {"seconds", number()},
       {"exact", boolean()}},
      false,
      "type=clip: clip (file path or name), optional start/end seconds (makes a fragment) or "
      "fragment_id, label, exact; type=chapter: title; type=gap: note (what Claude should fill in), "
      "seconds; type=asset: file (relative to _montra), title, seconds. Any item may have note.");
}

Json transition() {
  // The object form of a transition. Only type is a closed list; ease is free text whose usual
  // names are given in the description below, and no field is required.
  Json record = object({{"type", one_of({"cut", "dissolve", "black", "white", "wipe", "slide", "zoom"})},
                        {"dur", number()},
                        {"ease", str()}},
                       false);
  // Either the object or the single word "default" is valid, for example {"type": "dissolve",
  // "dur": 0.5} or "default". The description stands beside anyOf, so it covers both forms.
  // storyboard_update uses this for one card and set_look for the whole film, so the two accept
  // the same transitions.
  return Json{{"anyOf", Json::array({record, one_of({"default"})})},
              {"description",
               "{type: cut|dissolve|black|white|wipe|slide|zoom, dur: seconds, ease: linear | inOutCubic, "
               "outQuad, inSine…} or \"default\""}};
}

Json on_screen_texts() {
  // Only the text itself is required. The list stands for all the texts of a card:
  // storyboard_update replaces what was there, so an assistant that wants to add one has to send
  // the old ones too. start and dur are film seconds counted from the card's start.
  return array_of(object({{"text", str(), true},
                          {"style", one_of({"caption", "title", "subtitle"})},
                          {"start", number()},
                          {"dur", number()},
                          {"pos", one_of({"bottom", "center", "top"})}},
                         false));
}

// A list of lists of numbers, such as [[0, 1], [2.5, 0.3]] for a level that falls to 0.3 by 2.5 s.
// The schema does not fix the inner length at two; norm_line drops shorter entries and reads only
// the first two numbers of longer ones.
Json number_pairs(std::string_view d = {}) { return array_of(array_of(number()), d); }

// The clip and its description are required, while tags may be left out. The items form a list so
// that one call can describe a batch of clips.
Json shot_descriptions() {
  return array_of(object({{"clip", str(), true}, {"desc", str(), true}, {"tags", array_of(str())}}, false));
}

// volume is the one field here that allows null, because set_sound reads null as "back to
// automatic" and an absent key as "leave it". Narrowing the type to number would take away the
// only way to clear a card's volume. The card is required, as each entry is applied to the card it
// names.
Json sound_cards() {
  return array_of(
      object({{"card", str_or_int(), true},
              {"volume", typed(Json::array({"number", "null"}), {})},
              {"denoise", boolean()},
              {"volume_line", number_pairs("volume inside this card: [[seconds from the card's start, "
                                           "level 0–1.5]], e.g. a dip under a sudden loud noise; [] "
                                           "clears")}},
             false));
}

Json sound_tracks() {
  return array_of(object({{"id", str(), true},
                          {"volume", number()},
                          {"fade_in", number()},
                          {"fade_out", number()},
                          {"duck", boolean()},
                          {"loop", boolean()},
                          {"volume_line", number_pairs()}},
                         false));
}

// Joins the words and schema of a tool to the code that runs it. The handler is looked up by name,
// so the same spelling must stand here and in a handler list such as the one in sound_tools.cpp;
// renaming a tool means changing both places together.
ToolSpec tool(const char* name, bool read_only, const char* description, Json schema) {
  // The values are matched to the fields of ToolSpec by position, so their order has to follow its
  // declaration. The schema is moved because nested schemas can be large and the parameter is not
  // used again.
  return ToolSpec{name, description, std::move(schema), read_only, tool_handler(name)};
}

// Named constants in place of a bare true or false, so that a table row shows at a glance how the
// tool is declared. The value ends up as the read_only argument of tool.
constexpr bool RO = true;
// For tools not declared read-only. Besides edits of the storyboard this takes in tools that act
// on the open window or start work there, such as show_in_montra, build_film and render.
constexpr bool RW = false;

}  // namespace

// Gives the complete table in the order written below, which puts project_overview, the suggested
// starting point, first. To add a tool, write a row here and register a handler under the same
// name. To change an argument, change its schema, its words and the handler's reading of it
// together: level_audio, for example, looks for exactly target_lufs and music_below, and repeats
// the defaults -20 and 8 that the row promises.
const std::vector<ToolSpec>& tool_table() {
  // Built on the first call and not at program start, so the handler lookups run only when the
  // table is needed, and do not depend on the order in which source files set up their globals.
  // The language guarantees that threads calling at the same time get one finished table.
  static const std::vector<ToolSpec> table = {
      tool(
          "project_overview", RO,
          "Overview of the open Montra film project: folder, footage (videos/photos/days), marks, storyboard "
          "length, the user's wishes (length, style, music, subtitles), default transition, color grade, "
          "renders, whether the built-in Claude is busy. Start here.",
          input({})),
      tool(
          "search_footage", RO,
          "Find shots by content: searches the local analysis of the footage (what's in the frame — "
          "description and tags from a local vision model, speech transcripts) plus the user's notes, places "
          "and tags. Words are matched as substrings (Russian or English). Returns clips with the matching "
          "description/speech, quality issues and suggested best pieces.",
          input({{"query", str("words, e.g. 'озеро лама' or 'палатка закат'"), true},
                 {"limit", integer("default 30")}})),
      tool("auto_storyboard", RW,
           "Build a rough cut automatically (deterministic, fast): picks pieces by the user's marks (★ must "
           "always, ✕ never, the rest — default), fragments, and the local analysis (best pieces, no "
           "defects), "
           "keeps shooting order, adds a chapter per day. Use it first when asked to build/assemble the film "
           "or "
           "a storyboard for some days, then refine with storyboard_* tools. Replaces the storyboard "
           "(previous "
           "is restorable).",
           input(
               {{"minutes", number("target film length, default from the user's wishes or 4")},
                {"days",
                 array_of(integer(), "ONLY if the user named specific days; otherwise omit (= all days)")},
                {"query", str("what the shots should show, e.g. 'горы озеро' — prefers matching shots (needs "
                              "shot descriptions from footage analysis)")},
                {"photos", boolean("also use photos (default true)")},
                {"chapters", boolean("chapter per day (default true)")},
                {"piece_seconds",
                 number("length of each piece, e.g. 7 for calmer longer shots (default: 3–6 by "
                        "picture quality)")}})),
      tool("list_clips", RO,
           "List footage clips with day, time, duration, status (must/in/none/out), note, fragments, "
           "storyboard "
           "positions and (if analysed) a short description. Filter to keep it short.",
           input({{"day", integer("day number as shown in Montra")},
                  {"status", one_of({"must", "none", "out"})},
                  {"kind", one_of({"video", "photo"})},
                  {"query", str("substring of file name, note, tag or fragment label")},
                  {"in_storyboard", boolean()},
                  {"with_fragments", boolean()},
                  {"limit", integer("default 60")},
                  {"offset", integer()}})),
      tool("get_clip", RO,
           "Full details of one clip: metadata, status, note, tags, fragments (with ids), speech transcript, "
           "storyboard cards using it, notes on it.",
           input({{"clip", str("file path relative to the project, or just the file name"), true}})),
      tool("view_frames", RO,
           "Look at footage: returns JPEG frames of a clip (or of one of Claude's renders) at given seconds, "
           "or "
           "evenly spaced if no times. Use it to judge shots before editing.",
           input({{"clip", str()},
                  {"render", str("render file name instead of a clip, e.g. v031_preview.mp4")},
                  {"times", array_of(number(), "seconds, up to 6")},
                  {"count", integer("evenly spaced frames if no times (default 4, max 6)")}})),
      tool("mark_clips", RW,
           "Set marks on clips: status must (must be in the film) / none (default — Claude decides) / out "
           "(never use); note, place, tags, audio.",
           input({{"clips", array_of(str()), true},
                  {"status", one_of({"must", "none", "out"})},
                  {"note", str()},
                  {"place", str()},
                  {"tags_add", array_of(str())},
                  {"tags_remove", array_of(str())},
                  {"audio", one_of({"", "voice", "keep", "duck", "mute"})}})),
      tool("add_fragment", RW,
           "Cut a fragment (a specific piece) of a video clip by seconds. Claude uses exactly these pieces. "
           "exact=true: bounds must not move.",
           input({{"clip", str(), true},
                  {"start", number(), true},
                  {"end", number(), true},
                  {"label", str()},
                  {"exact", boolean()}})),
      tool("update_fragment", RW,
           "Change a fragment's bounds, label or exactness. Storyboard cards using it update too.",
           input({{"clip", str(), true},
                  {"fragment_id", str(), true},
                  {"start", number()},
                  {"end", number()},
                  {"label", str()},
                  {"exact", boolean()}})),
      tool("delete_fragment", RW, "Delete a fragment; storyboard cards that use it are removed as well.",
           input({{"clip", str(), true}, {"fragment_id", str(), true}})),
      tool("get_storyboard", RO,
           "The storyboard = the film's order of pieces: numbered cards (clip pieces, photos, chapters, "
           "Claude's "
           "animations, placeholders), durations, transitions, total length, mode.",
           input({})),
      tool("storyboard_add", RW, "Insert cards into the storyboard at a position (1-based, default: end).",
           input({{"items", array_of(card_item()), true}, {"position", integer()}})),
      tool("storyboard_remove", RW, "Remove cards by number (#5) or id.",
           input({{"cards", array_of(str_or_int()), true}})),
      tool("storyboard_move", RW, "Move a card to a new position (1-based).",
           input({{"card", str_or_int(), true}, {"to", integer(), true}})),
      tool("storyboard_update", RW,
           "Change a card: note, chapter title, start/end of its piece (seconds in the source clip), "
           "photo/placeholder seconds, transition before it, on-screen texts (replace the card's list; [] "
           "clears; used by the built-in render: caption = place/altitude bottom-left, title = big centered, "
           "subtitle = speech at the bottom; start/dur — seconds from the card's start).",
           input({{"card", str_or_int(), true},
                  {"note", str()},
                  {"title", str()},
                  {"start", number()},
                  {"end", number()},
                  {"seconds", number()},
                  {"transition", transition()},
                  {"texts", on_screen_texts()},
                  {"motion", one_of({"none", "zoomin", "zoomout", "panleft", "panright"},
                                    "slow push-in / pull-out / pan inside the shot (video cards; subtle, for "
                                    "static long shots)")},
                  {"speed",
                   number("playback speed of a video piece: 0.25–8 (0.5 slow motion — smooth only if the "
                          "source has a high fps; 2–8 speed-up/timelapse)")}})),
      tool("storyboard_replace", RW,
           "Replace the whole storyboard with a new layout (the previous one stays restorable with “Restore "
           "previous”). Use for a full rebuild; for small edits prefer add/remove/move/update.",
           input({{"items", array_of(card_item()), true},
                  {"mode", one_of({"strict", "anchors", "loose"})},
                  {"title", str()}})),
      tool("list_notes", RO,
           "The user's review notes (comments tied to moments of the film, clips or renders) that still have "
           "to "
           "be addressed. A note with range_seconds is about the whole range starting at its moment.",
           input({})),
      tool("add_note", RW,
           "Leave a note at a moment: on a storyboard card (seconds from the card's start), a clip (source "
           "seconds) or a render.",
           input({{"text", str(), true},
                  {"card", str_or_int()},
                  {"clip", str()},
                  {"render", str()},
                  {"at", number("seconds")}})),
      tool("delete_note", RW, "Delete a note by id (e.g. after it was addressed).",
           input({{"id", str(), true}})),
      tool("set_wishes", RW,
           "Update the film's overall wishes: title, target length (minutes), style & pace, music, "
           "language/subtitles, general instructions.",
           input({{"title", str()},
                  {"target_minutes", str()},
                  {"style", str()},
                  {"music", str()},
                  {"language", str()},
                  {"general", str()}})),
      tool("set_look", RW,
           "Film-wide look: default transition (mode claude = Claude decides, auto = from wishes, or a "
           "concrete "
           "transition) and color grade (preset natural|warm|cine|alpine|film|vivid|matte|bw|none, strength "
           "0–1, "
           "on/off).",
           input({{"transition_mode", one_of({"claude", "auto", "set"})},
                  {"transition", transition()},
                  {"grade_on", boolean()},
                  {"grade_mode",
                   one_of({"set", "ai", "off"},
                          "set = the preset below for the whole film; ai = the assistant picks the "
                          "grade itself at render; off")},
                  {"grade_preset",
                   one_of({"none", "natural", "warm", "cine", "alpine", "film", "vivid", "matte", "bw"})},
                  {"grade_strength", number()}})),
      tool("set_descriptions", RW,
           "Record what is in the shot for clips you have LOOKED AT yourself (frames / contact sheets): a "
           "short "
           "description (1–2 sentences, in English — all markup is stored in English) and English noun tags. "
           "Overwrites the small local model's guesses (desc_by=local), so search, rough cut and the local "
           "assistant work on better data. Call it whenever you have looked at clips, in batches.",
           input({{"by", one_of({"claude", "chatgpt"}), true}, {"items", shot_descriptions(), true}})),
      tool("show_in_montra", RW,
           "Show a card, clip or render in the open Montra window (selects it and seeks).",
           input({{"card", str_or_int()}, {"clip", str()}, {"render", str()}, {"at", number()}})),
      tool("build_film", RW,
           "Ask Montra's built-in Claude Code to build or update the film edit (storyboard layout) from the "
           "current marks, wishes, edits and notes. Runs in the open Montra window; edit only, no render.",
           input({{"instructions", str()}})),
      tool(
          "add_audio_track", RW,
          "Put a sound file on the film's audio tracks (music, ambience, voice-over) at a film time or from "
          "a "
          "storyboard card. The file must be inside the project's _montra (e.g. download music to "
          "_montra/audio/ first) or the footage folder. Appears immediately as a track under the storyboard; "
          "the built-in render mixes it (fades, volume, quieter under speech).",
          input(
              {{"file",
                str("path relative to _montra, e.g. audio/track.mp3 (or absolute inside the project)"), true},
               {"start", number("film seconds where it starts (default 0)")},
               {"card", str_or_int("start at this card (#n or id) — the track then moves with the card")},
               {"seconds", number("how long it plays (default: to the end of the film or the file)")},
               {"file_start", number("skip this many seconds of the file")},
               {"volume", number("0–1.5, default 0.5 for music")},
               {"fade_in", number()},
               {"fade_out", number()},
               {"duck", boolean("quieter when the footage has speech (default true)")},
               {"loop", boolean()},
               {"title", str()}})),
      tool(
          "check_cut", RW,
          "Check the storyboard for craft mistakes before you show it: flash frames, repeated/jump cuts, "
          "defects (dark, blown out, blurry, shaky) inside pieces, missing ★ clips, excluded ✕ clips, length "
          "vs target, unreadable or unsafe on-screen text, music over speech. Also says where music fits and "
          "where it doesn't (speech share, cards with speech). ALWAYS run it after building or editing and "
          "fix "
          "what it finds.",
          input({})),
      tool("music_beats", RW,
           "Tempo, beats, downbeats and sections of an audio file (a music track) — cut on beats/downbeats, "
           "change chapters on sections, end on a phrase. file: path relative to _montra (audio/…) or inside "
           "the project.",
           input({{"file", str(), true}})),
      tool("montra_help", RW,
           "How to use Montra itself: returns the relevant sections of the built-in tutorial (buttons, keys, "
           "workflows) for a question like 'how do I add music' or 'what are comments for AI'. Use it to "
           "explain the app to the user; images are referenced as help:img/… (in the Montra chat they render "
           "inline).",
           input({{"query", str("the user's question or a topic"), true}})),
      tool("level_audio", RW,
           "Level the sound like a sound editor (the same as the Level button in Montra): measures the "
           "loudness "
           "(EBU R128) of every video piece in the storyboard and of every audio track, sets each piece's "
           "gain "
           "so they all sit at the target (default -20 LUFS), lowers sudden loud spots inside a piece (a dip "
           "on "
           "the card's volume line) and puts music the given LU below speech. Use it when the user asks to "
           "level "
           "/ even out / fix the sound volume; then fine-tune with set_sound.",
           input({{"target_lufs", number("default -20")},
                  {"music_below", number("how many LU music sits under the footage sound, default 8")}})),
      tool(
          "set_sound", RW,
          "Change sound levels (shown immediately under the storyboard and used by the render): per card "
          "volume (0–1.5, null = auto), a volume line inside a card (dips under sudden loud noises) and "
          "wind/noise removal; the clip-sound volume line over the film (points [film_seconds, level 0–1.5], "
          "e.g. dip to 0.3 under music, back to 1 for speech; [] = flat); audio tracks: volume, fades, "
          "quieter "
          "under speech, loop, a volume line (points [seconds from the track's start, level]); denoise for "
          "the "
          "whole film.",
          input({{"cards", sound_cards()},
                 {"clip_sound_line", number_pairs("[[film_seconds, level], …] — replaces the line")},
                 {"tracks", sound_tracks()},
                 {"denoise_all", boolean()}})),
      tool("remove_audio_track", RW, "Remove an audio track by id (see get_storyboard → audio_tracks).",
           input({{"id", str(), true}})),
      tool("render", RW,
           "Render the storyboard as it is: preview (quick 720p draft from proxies) or final (full quality "
           "from "
           "originals). engine=builtin (default): Montra's own ffmpeg renderer — cards, transitions with "
           "easing, "
           "color look, on-screen texts (card texts), music from the render settings; no AI involved. "
           "engine=assistant: Montra's built-in Claude/ChatGPT renders it (can add map animations etc.; "
           "comment "
           "goes to it). Runs in the open window; check render_status.",
           input({{"kind", one_of({"preview", "final"}), true},
                  {"engine", one_of({"builtin", "assistant"})},
                  {"comment", str()}})),
      tool("render_status", RO, "Progress of a running render and the list of finished renders.", input({})),
  };
  // A reference to the one shared table, which is const and lives until the program ends. Callers
  // may keep pointers to its rows, since nothing is added or removed after it is built.
  return table;
}

}  // namespace montra

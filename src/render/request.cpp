/*
 * Reads the request's JSON into a RenderRequest of typed values, settling defaults and ranges on
 * the way. read_render_request goes through the settings, the pieces, the sound tracks or music,
 * and last the styles, subtitles and warnings. Numbers pass through `required` and `optional`,
 * which turn a bad one into a RenderRequestError, so the first such fault ends the whole reading.
 * A Place goes along with each of these reads, so that the problem can tell which piece or track
 * it was in. Bad envelopes, by contrast, are dropped without an error.
 */
#include "render/request.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <utility>

#include "render/filters.h"

namespace montra {

namespace {

using Part = RequestProblem::Part;

// Where the value being read sits, for the words of a problem.
struct Place {
  Part part;
  // Counts from 1 for pieces and tracks. Settings and music pass 0, and en() leaves the number out
  // for them.
  size_t number;
};

// Being [[noreturn]], it lets the catch branches below end without returning a value.
[[noreturn]] void refuse(Place at, std::string_view field, bool missing) {
  throw RenderRequestError(RequestProblem{at.part, at.number, std::string(field), missing});
}

// A number the request must hold.
double required(const Json& obj, std::string_view field, Place at) {
  // An item that is no object at all is reported as lacking the field, the same as an object
  // without the key.
  if (!obj.is_object()) refuse(at, field, true);
  const auto it = obj.find(std::string(field));
  if (it == obj.end()) refuse(at, field, true);
  try {
    return to_number(*it);
  } catch (const JsonError&) {
    refuse(at, field, false);
  }
}

// A number with its default; one that is there but no number is refused.
double optional(const Json& obj, std::string_view field, double fallback, Missing when, Place at) {
  try {
    return to_number_or(get_or_null(obj, field), fallback, when);
  } catch (const JsonError&) {
    refuse(at, field, false);
  }
}

// Fixed words for the coded form of a problem; en() has its own wording, such as "sound track" for
// "track".
const char* part_name(Part p) {
  switch (p) {
    case Part::Settings: return "settings";
    case Part::Piece: return "piece";
    case Part::Track: return "track";
    case Part::Music: return "music";
  }
  return "piece";
}

}  // namespace

std::string RequestProblem::fault() const {
  return "\"" + field + "\"" + (missing ? " is missing" : " is not a number");
}

Said RequestProblem::fault_said() const {
  return {"request_field", Json{{"field", field}, {"problem", missing ? "missing" : "not_number"}}, fault()};
}

std::string RequestProblem::en() const {
  switch (part) {
    case Part::Settings: return fault();
    case Part::Piece: return "piece " + std::to_string(number) + ": " + fault();
    case Part::Track: return "sound track " + std::to_string(number) + ": " + fault();
    case Part::Music: return "music: " + fault();
  }
  return fault();
}

// Carries the same facts twice: as separate arguments under a code, and as the finished English
// sentence.
Said RequestProblem::said() const {
  return {"render_request",
          Json{{"part", part_name(part)},
               {"n", number},
               {"field", field},
               {"problem", missing ? "missing" : "not_number"}},
          en()};
}

// The base class is initialised before the member, so en() reads `problem` before it is moved
// from.
RenderRequestError::RenderRequestError(RequestProblem problem)
    : std::runtime_error(problem.en()), problem_(std::move(problem)) {}

RenderSettings read_settings(const Json& spec) {
  RenderSettings s;
  // Anything other than "final" counts as a preview. This is read first because the defaults for
  // size, quality and audio rate depend on it.
  const bool final = text_of(get_or_null(spec, "kind")) == "final";
  s.kind = final ? "final" : "preview";
  // Fractions are cut off, not rounded: an fps of 29.97 becomes 29.
  auto whole = [&](std::string_view key, int fallback) {
    // Kept within int's range first: converting a number beyond it is undefined.
    const double x = std::trunc(optional(spec, key, fallback, Missing::Falsy, {Part::Settings, 0}));
    return static_cast<int>(std::clamp(x, -2147483648.0, 2147483647.0));
  };
  // 1081 becomes 1080 and -3 becomes -4. The added 2 is needed because -3 % 2 is -1 in C++. Pixel
  // formats such as yuv420p need even sides.
  auto even = [](int v) { return v - (((v % 2) + 2) % 2); };  // rounds down, also below zero
  s.width = even(whole("width", final ? 1920 : 1280));
  s.height = even(whole("height", final ? 1080 : 720));
  s.fps = whole("fps", 30);
  s.fit = text_or(get_or_null(spec, "fit"), "blur", Missing::Falsy);
  s.quality = text_or(get_or_null(spec, "quality"), final ? "standard" : "draft", Missing::Falsy);
  // A preview ignores the requested codec.
  s.h265 = final && text_of(get_or_null(spec, "codec")) == "h265";
  s.abr = whole("abr", final ? 192 : 128);
  return s;
}

// Dropped items leave no gap, so piece numbers count only the items kept: in [a, null, b], b is
// piece 2. A missing or malformed list gives no pieces and no error.
std::vector<Json> read_items(const Json& spec) {
  std::vector<Json> out;
  if (!spec.is_object()) return out;
  auto it = spec.find("items");
  if (it == spec.end() || !it->is_array()) return out;
  for (const Json& item : *it)
    if (truthy(item)) out.push_back(item);
  return out;
}

const std::string& RenderPiece::tr_type() const {
  // Static, so that the returned reference stays valid when the piece has no transition.
  static const std::string none;
  return tr ? tr->type : none;
}

// `in` and `out` are the only fields that must be there; `in` is read first, so a piece lacking
// both is reported for `in`.
RenderPiece read_piece(const Json& item, size_t number) {
  const Place at{Part::Piece, number};
  RenderPiece p;
  p.in = required(item, "in", at);
  p.out = required(item, "out", at);
  p.uid = text_of(get_or_null(item, "uid"));
  p.kind = text_of(get_or_null(item, "kind"));
  const Json& src = get_or_null(item, "src");
  // The test comes before `src["asset"]`, which has no fallback for a missing key.
  if (src.is_object() && truthy(get_or_null(src, "asset"))) {
    const Json& asset = src["asset"];
    // An asset that is not a string is kept as its JSON text, so the number 12 becomes "12".
    p.asset = asset.is_string() ? asset.get<std::string>() : asset.dump();
  }
  p.clip = text_of(get_or_null(src, "clip"));
  p.speed = std::clamp(optional(item, "speed", 1, Missing::Falsy, at), 0.25, 8.0);
  p.vol = optional(item, "vol", 1, Missing::Null, at);
  p.motion = text_of(get_or_null(item, "motion"));
  p.motion_amount = std::clamp(optional(item, "motionAmt", 0.12, Missing::Null, at), 0.03, 0.4);
  p.filters = text_of(get_or_null(item, "filters"));
  p.smooth = truthy(get_or_null(item, "smooth"));
  p.denoise = truthy(get_or_null(item, "denoise"));
  // env_expr turns the envelope into finished ffmpeg text here, so nothing later needs the points.
  p.env = env_expr(get_or_null(item, "env"));
  if (const Json& tr = get_or_null(item, "tr"); tr.is_object()) {
    PieceTransition t;
    t.type = text_of(get_or_null(tr, "type"));
    // Only a transition that blends takes time of its own; the length of a cut is never read.
    if (XFADE().count(t.type)) t.dur = optional(tr, "dur", 0.8, Missing::Falsy, at);
    t.ease = text_or(get_or_null(tr, "ease"), "linear", Missing::Falsy);
    p.tr = std::move(t);
  }
  if (const Json& texts = get_or_null(item, "texts"); texts.is_array()) p.texts = texts;
  return p;
}

SoundTrack read_track(const Json& t, size_t number) {
  const Place at{Part::Track, number};
  SoundTrack s;
  s.number = number;
  s.path = text_of(get_or_null(t, "path"));
  s.start = std::max(0.0, optional(t, "start", 0, Missing::Falsy, at));
  s.in = std::max(0.0, optional(t, "in", 0, Missing::Falsy, at));
  // Always set, with 0 when missing, and track_play gives nothing for a length of 0. Only the
  // music, which leaves it unset, plays for the film's length.
  s.len = optional(t, "len", 0, Missing::Falsy, at);
  s.vol = std::clamp(optional(t, "vol", 1, Missing::Null, at), 0.0, 3.0);
  s.fade_in = optional(t, "fadeIn", 0, Missing::Falsy, at);
  // A fade-out of 0 is a choice; one that is not there at all lets the film's end choose.
  if (!get_or_null(t, "fadeOut").is_null()) s.fade_out = optional(t, "fadeOut", 0, Missing::Falsy, at);
  s.loop = truthy(get_or_null(t, "loop"));
  s.duck = truthy(get_or_null(t, "duck"));
  // Kept apart because `curve` itself falls back to "tri" and then no longer shows whether the
  // request gave one.
  s.curve_given = truthy(get_or_null(t, "curve"));
  s.curve = text_or(get_or_null(t, "curve"), "tri", Missing::Falsy);
  // The curve's name goes into the graph text; anything but a plain name would rewire it.
  if (!std::all_of(s.curve.begin(), s.curve.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
    s.curve = "tri";
  s.env = env_expr(get_or_null(t, "env"));
  return s;
}

RenderRequest read_render_request(const Json& spec) {
  RenderRequest r;
  r.settings = read_settings(spec);
  const std::vector<Json> items = read_items(spec);
  r.pieces.reserve(items.size());
  // Numbered from 1, as the problem texts show them.
  for (size_t i = 0; i < items.size(); ++i) r.pieces.push_back(read_piece(items[i], i + 1));

  // Sound tracks, or the single music file when there are none.
  const Json& audio = get_or_null(spec, "audio");
  // A list with entries decides alone: the music is not looked at, even when none of the entries
  // can be used.
  if (audio.is_array() && !audio.empty()) {
    for (size_t n = 0; n < audio.size(); ++n) {
      const Json& t = audio[n];
      // Unusable entries are skipped but still counted, so a track's number is its place in the
      // request's list: in [null, t], t is track 2.
      if (t.is_object() && get_or_null(t, "path").is_string()) r.tracks.push_back(read_track(t, n + 1));
    }
  } else if (const Json& music = get_or_null(spec, "music");
             music.is_object() && get_or_null(music, "path").is_string()) {
    // `len` stays unset, so track_play lets the music run for the film's length, with fixed fades
    // of 1 s in and 3 s out.
    SoundTrack m;
    m.path = music["path"].get<std::string>();
    m.vol = std::clamp(optional(music, "vol", 0.35, Missing::Falsy, {Part::Music, 0}), 0.0, 3.0);
    m.fade_in = 1;
    m.fade_out = 3;
    // Only a missing key means true; a null that is written out goes through truthy like any other
    // value.
    m.duck = music.contains("duck") ? truthy(music["duck"]) : true;
    m.loop = true;
    r.tracks.push_back(std::move(m));
  }

  r.clip_env = env_expr(get_or_null(spec, "clipEnv"));
  r.text_style = text_of(get_or_null(spec, "textStyle"));
  r.sub_style = text_of(get_or_null(spec, "subStyle"));
  const Json& subs = get_or_null(spec, "subtitles");
  r.subs_mode = text_of(get_or_null(subs, "mode"));
  r.subs_lang = text_or(get_or_null(subs, "lang"), "orig", Missing::Falsy);

  for (const Json& w : array_or_empty(get_or_null(spec, "warnings")))
    if (w.is_string()) r.warnings.push_back(w.get<std::string>());
  if (const Json& coded = get_or_null(spec, "warning_codes"); coded.is_array()) {
    // Set before the loop, so a list with no usable entry gives an empty vector, distinct from no
    // list at all.
    r.warning_codes.emplace();
    // Entries beyond the first 1000 usable ones are dropped without notice.
    for (const Json& w : coded)
      if (w.is_object() && get_or_null(w, "code").is_string() && r.warning_codes->size() < 1000)
        r.warning_codes->push_back(w);
  }
  return r;
}

}  // namespace montra

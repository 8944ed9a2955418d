#pragma once
// The render request read once, at the edge, into types: the film's settings, its pieces and its sound
// tracks, with every default the renderer plays them with. The renderer, the timeline export and the
// ASS writer take this form and never look at the request's JSON again. A value that cannot be read
// ends the reading with this program's own words ("piece 3: \"in\" is missing"), as a code the page can
// word and an English text for everyone else.

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/said.h"

namespace montra {

// What in a request could not be read: which part, its 1-based number among the request's entries
// (pieces count the non-empty entries of "items"; tracks their place in "audio"), the field, and
// whether it is missing or not a number.
struct RequestProblem {
  enum class Part { Settings, Piece, Track, Music };
  Part part = Part::Piece;
  size_t number = 0;  // 0 for the settings and the music
  std::string field;
  bool missing = false;  // else the value is not a number

  // The field and the fault alone: "\"in\" is missing".
  std::string fault() const;
  // The same as a code: request_field {field, problem: "missing"|"not_number"}.
  Said fault_said() const;
  // With the part in front: "piece 3: \"in\" is missing".
  std::string en() const;
  // render_request {part: "settings"|"piece"|"track"|"music", n, field, problem: "missing"|"not_number"}.
  Said said() const;
};

class RenderRequestError : public std::runtime_error {
 public:
  explicit RenderRequestError(RequestProblem problem);
  const RequestProblem& problem() const { return problem_; }

 private:
  RequestProblem problem_;
};

// The film-wide settings of a render request, every default applied.
struct RenderSettings {
  std::string kind;     // "preview" or "final"
  int width = 0;        // even
  int height = 0;       // even
  int fps = 30;
  std::string fit;      // as given ("fit", "blur", "fill" or anything, which acts as "fit")
  std::string quality;  // "draft" / "standard" / "high" or anything
  bool h265 = false;    // only ever true for a final
  int abr = 128;        // kbit/s
};
// Throws RenderRequestError for a number that is no number.
RenderSettings read_settings(const Json& spec);
// The non-empty entries of `items` (null, empty objects, empty arrays and empty texts dropped).
std::vector<Json> read_items(const Json& spec);

// The transition into a piece as the request names it.
struct PieceTransition {
  std::string type;            // "dissolve", "black", … or anything (then it is a cut)
  double dur = 0.8;            // as asked ("dur", 0.8 when missing or 0); read only for a blending type
  std::string ease = "linear";  // the easing curve's name
};

// One piece of the film.
struct RenderPiece {
  std::string uid;                   // the card it came from ("" when the request names none)
  std::string kind;                  // "video", "photo", …
  std::string clip;                  // the library id ("src.clip")
  std::optional<std::string> asset;  // an asset's name ("src.asset"); the piece is the asset then
  double in = 0, out = 0;            // source seconds
  double speed = 1;                  // within 0.25…8; 1 when missing or 0
  double vol = 1;                    // its own sound as a multiplier (0 and below: silent)
  std::string motion;                // "zoomin", "zoomout", "pan", "panleft", "panright" or ""
  double motion_amount = 0.12;       // within 0.03…0.4
  std::string filters;               // a colour grade's filter text ("" for none); checked when rendered
  bool smooth = false;               // motion-interpolated slow motion
  bool denoise = false;
  std::optional<std::string> env;    // the volume envelope as an expression (env_expr); nothing when flat
  std::optional<PieceTransition> tr;  // when "tr" is an object
  Json texts = Json::array();         // the on-screen texts, each an object of looks as the page wrote it

  bool photo() const { return kind == "photo"; }
  // The transition's type, "" when there is none.
  const std::string& tr_type() const;
};
// Reads one entry of "items"; `number` is its 1-based place among the non-empty ones.
RenderPiece read_piece(const Json& item, size_t number);

// One sound track under the film as asked: from "audio", or the "music" file as one track when there
// are none.
struct SoundTrack {
  size_t number = 0;          // 1-based place in "audio"; 0 for the music
  std::string path;           // as given; resolved inside the project when played
  double start = 0;           // film seconds, at least 0
  double in = 0;              // seconds into the file, at least 0
  std::optional<double> len;  // seconds asked; nothing = the whole film (the music)
  double vol = 1;             // within 0…3
  double fade_in = 0;
  std::optional<double> fade_out;  // nothing when the track has none of its own
  bool loop = false;
  bool duck = false;
  std::string curve = "tri";  // the fades' curve, a plain name
  bool curve_given = false;   // the track names its curve
  std::optional<std::string> env;  // the volume envelope as an expression
};
// Reads one entry of "audio" (an object with a text "path"); `number` as above.
SoundTrack read_track(const Json& track, size_t number);

struct RenderRequest {
  RenderSettings settings;
  std::vector<RenderPiece> pieces;
  std::vector<SoundTrack> tracks;
  std::optional<std::string> clip_env;  // the envelope over the clips' joined sound
  std::string text_style, sub_style;    // the general looks of texts and subtitles, in words
  std::string subs_mode;                // "off", "auto" or ""
  std::string subs_lang = "orig";
  // The request's own warnings: its sentences and, when it sends them, their coded form.
  std::vector<std::string> warnings;
  std::optional<std::vector<Json>> warning_codes;
};
// The whole request; anything that is not an object reads as an empty request. Throws
// RenderRequestError.
RenderRequest read_render_request(const Json& spec);

}  // namespace montra

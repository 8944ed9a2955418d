/*
 * Turns a render request into a list of pieces and sounds with resolved file paths, then writes
 * that list as an MLT XML project and a CMX 3600 edit list. The request is read and checked first.
 * Times stay in seconds until place_timeline rounds the renderer's plan to whole film frames, and
 * both writers take their cuts and dissolves from that placement, so they agree on every cut.
 * Problems in the request come back as an error value, and the two files are written last, under
 * one shared base name.
 */
#include "render/timeline_export.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <exception>
#include <map>
#include <numeric>
#include <set>
#include <system_error>

#include "core/fs.h"
#include "core/text.h"
#include "library/audio.h"
#include "library/library.h"
#include "library/utf8_fix.h"
#include "render/builtin_render.h"
#include "render/filters.h"
#include "render/request.h"

namespace montra {

namespace {

using Kind = TimelineError::Kind;

// Seconds beyond this are no storyboard's; refusing them keeps every frame number far from overflow.
constexpr double MAX_SECONDS = 1e6;
// A looping track repeats its file at most this often; a longer loop plays once.
constexpr double MAX_REPEATS = 10000;
// The level fades start from and end at, as editors write it.
constexpr double FADE_FLOOR_DB = -60;

// Rejects NaN and infinities as well as large magnitudes of either sign, so values that pass can
// be multiplied by a frame rate and rounded to a 64-bit integer.
bool sane(double x) { return std::isfinite(x) && std::abs(x) <= MAX_SECONDS; }

// Rounds to the nearest frame, halves away from zero. Callers pass positions measured from the
// film's or the file's start, so rounding errors do not add up from piece to piece.
int64_t frames_of(double seconds, int fps) { return std::llround(seconds * fps); }

// The renderer leaves the picture's speed alone this close to 1.
bool changed_speed(double speed) { return std::abs(speed - 1) > 0.001; }

std::string num(int64_t v) { return std::to_string(v); }

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A multiplier as the dB level MLT's volume filter takes; silence as far down as it matters.
double level_db(double multiplier) { return multiplier <= 1e-5 ? -100.0 : 20 * std::log10(multiplier); }

// Gives the renderer's planner one entry per piece: its duration, whether it overlaps the piece
// before, and the transition length as asked. The first piece never overlaps, having nothing
// before it, and a transition type missing from XFADE() counts as a cut, whatever its length.
TimingPlan timing_of(const Timeline& t) {
  std::vector<PieceTiming> pieces;
  pieces.reserve(t.pieces.size());
  for (size_t i = 0; i < t.pieces.size(); ++i) {
    const TimelinePiece& p = t.pieces[i];
    pieces.push_back(
        {planned_duration(p.out - p.in, p.photo, p.speed), i > 0 && XFADE().count(p.tr_type) > 0, p.tr_dur});
  }
  return plan_piece_timing(pieces);
}

// ---- Reading the request ----

TimelineBuild failed(Kind kind, size_t number = 0, Said detail = {}) {
  TimelineBuild b;
  b.error = TimelineError{kind, number, std::move(detail)};
  return b;
}

// The file of a piece, as the renderer finds it for a final film: the asset, or the clip's original.
std::optional<std::filesystem::path> piece_file(const RenderPiece& piece, const Library& lib,
                                                const TimelineOptions& o) {
  // An asset takes precedence over a clip id. An empty asset callback counts as not found rather
  // than being called.
  if (piece.asset) {
    auto found = o.asset ? o.asset(lib, *piece.asset) : std::nullopt;
    if (!found) return std::nullopt;
    return found->full;
  }
  const Item* item = lib.find_by_id(piece.clip);
  if (!item) return std::nullopt;
  return std::filesystem::path(item->full);
}

// The sound tracks as the renderer's assembly takes them, each cut to the film.
std::optional<TimelineError> read_sounds(const std::vector<SoundTrack>& tracks, const Library& lib,
                                         const TimelineOptions& o, double length, std::vector<TimelineSound>& out) {
  for (const SoundTrack& t : tracks) {
    auto file = o.sound ? o.sound(lib, t.path) : std::nullopt;
    // A track whose file does not resolve is dropped without an error, unlike a piece, whose
    // missing file fails the whole build.
    if (!file) continue;
    TimelineSound s;
    s.path = file->full;
    // Placed and faded by the renderer's own rule, so the export ends its music as the film does.
    const std::optional<TrackPlay> play = track_play(t, length);
    if (!play) continue;
    s.start = play->start;
    s.len = play->len;
    s.vol = t.vol;
    s.in = t.in;
    s.fade_in = play->fade_in;
    s.fade_out = play->fade_out;
    // The number is raised to at least 1 because errors about tracks are 1-based, with 1 also
    // standing for the music.
    if (!sane(s.in)) return TimelineError{Kind::BadTrack, std::max<size_t>(t.number, 1),
                           {"export_position_out_of_reach", Json::object(), "a file position beyond reach"}};
    if (t.loop) {
      // The file's length is needed only for looping tracks, so others are never measured. The
      // lower bound of 0.05 s rules out division by zero, and the repeat limit bounds the number
      // of entries written: 600 s over a 0.05 s file would be 12000 repeats, so that track keeps
      // no loop length and is written as one run.
      const std::optional<double> file_len = o.sound_length ? o.sound_length(s.path) : audio_duration(s.path);
      if (file_len && sane(*file_len) && *file_len >= 0.05 && s.len / *file_len <= MAX_REPEATS)
        s.loop_length = *file_len;
    }
    out.push_back(std::move(s));
  }
  return std::nullopt;
}

// ---- The EDL's small forms ----

// Non-drop timecode at a whole frame rate.
std::string timecode(int64_t frames, int fps) {
  // Negative positions are shown as zero. At 30 fps, frame 3725 is 124 seconds and 5 frames,
  // written 00:02:04:05.
  frames = std::max<int64_t>(0, frames);
  const int64_t f = frames % fps, s = frames / fps;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60),
                static_cast<long long>(f));
  return buf;
}

// Text for a title or comment line: valid UTF-8 on one line, at most `limit` characters (0: all).
std::string edl_text(std::string_view text, size_t limit) {
  // Invalid bytes are replaced first, so the later cut counts characters of valid text. Control
  // characters, line breaks among them, become spaces because a break inside a title or path would
  // start a new line of the edit list.
  std::string clean = utf8_replace_invalid(text);
  for (char& c : clean)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  clean = trim(clean);
  return limit ? utf8_prefix(clean, limit) : clean;
}

// Reel names: at most eight upper-case letters and digits from the file's name, one per file.
class Reels {
 public:
  // The same path gets the same reel each time, and different paths get different reels even when
  // their names reduce to the same letters. The returned reference stays valid while more files
  // are added, since std::map does not move its elements.
  const std::string& of(const std::filesystem::path& file) {
    auto known = by_file_.find(file.string());
    if (known != by_file_.end()) return known->second;
    std::string base;
    for (char c : file.stem().string()) {
      if (base.size() == 8) break;
      if (std::isalnum(static_cast<unsigned char>(c)))
        base += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (base.empty()) base = "AX";
    std::string reel = base;
    // The counter replaces the end of the name when there is no room to append it: holidays-a.mp4
    // gives HOLIDAYS, then holidays-b.mp4 gives HOLIDAY2. A shorter base keeps all its letters, so
    // a second AX becomes AX2.
    for (int k = 2; taken_.count(reel); ++k) {
      const std::string tail = std::to_string(k);
      reel = base.substr(0, 8 - std::min<size_t>(8, tail.size())) + tail;
    }
    taken_.insert(reel);
    return by_file_.emplace(file.string(), reel).first->second;
  }

 private:
  std::map<std::string, std::string> by_file_;
  std::set<std::string> taken_;
};

// Lays one event out in fixed-width columns: number, reel, channel, type, transition length, then
// source in and out and record in and out. An empty length still fills its three columns, which
// keeps the timecodes of cuts and dissolves aligned.
std::string event_line(int event, const std::string& reel, const std::string& channel,
                       const std::string& type, const std::string& dur, const std::string& src_in,
                       const std::string& src_out, const std::string& rec_in, const std::string& rec_out) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "%03d  %-8s %-5s %-4s %3s %s %s %s %s\n", event, reel.c_str(),
                channel.c_str(), type.c_str(), dur.c_str(), src_in.c_str(), src_out.c_str(), rec_in.c_str(),
                rec_out.c_str());
  return buf;
}

}  // namespace

// ---- Building ----

TimelineBuild build_timeline(const Json& request, const Library& lib, const TimelineOptions& options) {
  if (!request.is_object()) return failed(Kind::NotObject);
  // Tested before the full reading, so a storyboard without items is reported as Empty even when
  // its settings would be refused too.
  if (read_items(request).empty()) return failed(Kind::Empty);
  try {
    // The reader reports faults by throwing. The handler below turns each into an error value that
    // keeps the part at fault and, for pieces and tracks, its number.
    return build_timeline(read_render_request(request), lib, options);
  } catch (const RenderRequestError& e) {
    const RequestProblem& p = e.problem();
    switch (p.part) {
      case RequestProblem::Part::Settings: return failed(Kind::BadSettings, 0, p.fault_said());
      case RequestProblem::Part::Piece: return failed(Kind::BadPiece, p.number, p.fault_said());
      case RequestProblem::Part::Track: return failed(Kind::BadTrack, p.number, p.fault_said());
      case RequestProblem::Part::Music: return failed(Kind::BadTrack, 1, p.fault_said());
    }
    return failed(Kind::BadPiece, p.number, p.fault_said());
  }
}

TimelineBuild build_timeline(const RenderRequest& request, const Library& lib, const TimelineOptions& options) {
  if (request.pieces.empty()) return failed(Kind::Empty);
  TimelineBuild b;
  Timeline& t = b.timeline;
  t.fps = request.settings.fps;
  t.width = request.settings.width;
  t.height = request.settings.height;
  if (t.fps < 1 || t.fps > 240) return failed(Kind::BadSettings, 0,
                  {"export_fps", Json{{"fps", t.fps}}, "frame rate " + std::to_string(t.fps)});
  if (t.width < 16 || t.width > 16384 || t.height < 16 || t.height > 16384)
    return failed(Kind::BadSettings, 0,
                  {"export_frame", Json{{"width", t.width}, {"height", t.height}},
                   "frame " + std::to_string(t.width) + "x" + std::to_string(t.height)});

  for (size_t i = 0; i < request.pieces.size(); ++i) {
    const RenderPiece& piece = request.pieces[i];
    TimelinePiece p;
    p.in = piece.in;
    p.out = piece.out;
    p.photo = piece.photo();
    // Photos are forced to speed 1 so that timing and both writers treat them as plain stills,
    // whatever speed the request holds.
    p.speed = p.photo ? 1.0 : piece.speed;
    p.vol = piece.vol;
    if (piece.tr) {
      p.tr_type = piece.tr->type;
      // The type is kept even when it is not a known crossfade. The length then stays at its
      // default, which has no effect because timing_of marks such a piece as not overlapping.
      if (XFADE().count(p.tr_type)) p.tr_dur = piece.tr->dur;
    }
    auto file = piece_file(piece, lib, options);
    if (!file) return failed(Kind::NoFile, i + 1);
    p.path = std::move(*file);
    // The transition length need only be finite, because the renderer's plan shortens it where
    // needed. The other values go straight into frame or level arithmetic and must be within
    // range.
    if (!sane(p.in) || !sane(p.out) || !sane(p.vol) || !std::isfinite(p.tr_dur))
      return failed(Kind::BadPiece, i + 1, {"export_out_of_reach", Json::object(), "a number beyond reach"});
    t.pieces.push_back(std::move(p));
  }

  // Must follow the loop above: sounds are cut to the film's length, which is known only once all
  // pieces are in the timeline.
  if (auto error = read_sounds(request.tracks, lib, options, timing_of(t).length, t.sounds)) {
    b.error = std::move(error);
    return b;
  }
  return b;
}

// ---- Placing ----

TimelinePlan place_timeline(const Timeline& t) {
  // Walks the pieces in order, each one placed against the end and the dissolve of the piece
  // before it. The result keeps head at or after start, and end at or after head.
  const TimingPlan plan = timing_of(t);
  const int fps = std::max(1, t.fps);
  TimelinePlan out;
  out.length = plan.length;
  int64_t prev_alone = 0;  // the first frame where the previous piece is seen alone
  for (size_t i = 0; i < t.pieces.size(); ++i) {
    const TimelinePiece& p = t.pieces[i];
    PlacedPiece at;
    // Both edges are rounded from their positions in the film, not from a rounded duration, so
    // neighbours meeting at the same second meet at the same frame.
    at.start = frames_of(plan.s[i], fps);
    at.end = frames_of(plan.s[i] + plan.d[i], fps);
    at.head = at.start;
    if (i > 0 && plan.o[i] > 0) {
      const int64_t prev_end = out.pieces.back().end;
      // Delays a dissolve until the one before it has finished, but never past the previous
      // piece's end. Say A covers frames 0 to 100, B 80 to 110 and C starts at 95. B's dissolve
      // ends at 100, so C's head moves from 95 to 100, its overlap is 110 − 100 = 10, and the 5
      // frames it lost are skipped in its source.
      at.head = std::min(std::max(at.start, prev_alone), prev_end);
      at.overlap = prev_end - at.head;
    }
    at.end = std::max(at.end, at.head);
    prev_alone = at.head + at.overlap;
    const int64_t skipped = at.head - at.start;
    if (p.photo)
      at.first = skipped;
    else if (changed_speed(p.speed))
      at.first = std::llround(std::max(0.0, p.in) * fps / p.speed) + skipped;
    else
      at.first = frames_of(std::max(0.0, p.in), fps) + skipped;
    out.pieces.push_back(at);
  }
  out.frames = out.pieces.empty() ? 0 : out.pieces.back().end;
  return out;
}

// ---- MLT XML ----

std::string mlt_xml(const Timeline& t) {
  const TimelinePlan plan = place_timeline(t);
  const size_t n = t.pieces.size();
  // The frame of piece i's producer shown at film frame f.
  auto source = [&](size_t i, int64_t f) { return plan.pieces[i].first + (f - plan.pieces[i].head); };
  auto prop = [](std::string_view name, std::string_view value, std::string_view indent = "    ") {
    return std::string(indent) + "<property name=\"" + std::string(name) + "\">" + xml_escape(value) +
           "</property>\n";
  };
  auto entry = [](const std::string& producer, int64_t in, int64_t out, std::string_view indent = "    ") {
    return std::string(indent) + "<entry producer=\"" + producer + "\" in=\"" + num(in) + "\" out=\"" +
           num(out) + "\"/>\n";
  };

  std::string x = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  x += "<mlt LC_NUMERIC=\"C\" version=\"7.0.0\" producer=\"main\">\n";
  // Reduces the display aspect to lowest terms: 1920x1080 has a divisor of 120 and gives 16:9. The
  // floor of 1 prevents a division by zero for a frame of 0x0.
  const int g = std::max(1, std::gcd(t.width, t.height));
  x += "  <profile description=\"" + num(t.width) + "x" + num(t.height) + " " + num(t.fps) +
       " fps\" width=\"" + num(t.width) + "\" height=\"" + num(t.height) +
       "\" progressive=\"1\" sample_aspect_num=\"1\" sample_aspect_den=\"1\" display_aspect_num=\"" +
       num(t.width / g) + "\" display_aspect_den=\"" + num(t.height / g) + "\" frame_rate_num=\"" +
       num(t.fps) + "\" frame_rate_den=\"1\" colorspace=\"709\"/>\n";

  for (size_t i = 0; i < n; ++i) {
    const TimelinePiece& p = t.pieces[i];
    const std::string path = p.path.string();
    const std::string id = "piece" + num(static_cast<int64_t>(i + 1));
    if (p.photo) {
      // Counted from start rather than head, because the still's first frame is the number of
      // frames skipped between the two. MLT's in and out points are both inclusive, hence len - 1
      // below.
      const int64_t len = std::max<int64_t>(1, plan.pieces[i].end - plan.pieces[i].start);
      x += "  <producer id=\"" + id + "\" in=\"0\" out=\"" + num(len - 1) + "\">\n";
      x += prop("length", num(len));
      // No service named: the loader takes whichever image reader this MLT has.
      x += prop("resource", path);
    } else if (changed_speed(p.speed)) {
      x += "  <producer id=\"" + id + "\">\n";
      // Formatted once so that the resource prefix and warp_speed hold exactly the same text.
      const std::string speed = fmt_g(p.speed);
      x += prop("resource", speed + ":" + path);
      x += prop("mlt_service", "timewarp");
      x += prop("warp_speed", speed);
      x += prop("warp_resource", path);
    } else {
      x += "  <producer id=\"" + id + "\">\n";
      x += prop("resource", path);
      x += prop("mlt_service", "avformat");
    }
    // Photos have no sound to adjust, and a level of about 1 needs no filter. A multiplier of 0.5
    // is written as -6.02, while 0 or less becomes -100.00.
    if (!p.photo && std::abs(p.vol - 1) > 0.001) {
      x += "    <filter>\n";
      x += prop("mlt_service", "volume", "      ");
      x += prop("level", fmt_fixed(level_db(std::max(0.0, p.vol)), 2), "      ");
      x += "    </filter>\n";
    }
    x += "  </producer>\n";
  }
  for (size_t k = 0; k < t.sounds.size(); ++k) {
    x += "  <producer id=\"sound" + num(static_cast<int64_t>(k + 1)) + "\">\n";
    x += prop("resource", t.sounds[k].path.string());
    x += prop("mlt_service", "avformat");
    x += "  </producer>\n";
  }

  // A dissolve is a small tractor of the outgoing piece's tail over the incoming piece's head, which the
  // video track plays in between the two: a luma transition without a wipe file is a cross-dissolve,
  // and the mix transition fades the sound across. The fades through black or white and the wipes,
  // slides and zooms become plain dissolves here, the nearest thing every editor opening the file has.
  for (size_t i = 1; i < n; ++i) {
    const PlacedPiece& at = plan.pieces[i];
    // A cut gets no tractor. The video playlist below uses the same test, so it never names a
    // dissolve that was not defined.
    if (at.overlap <= 0) continue;
    const std::string k = num(static_cast<int64_t>(i + 1));
    const std::string last = num(at.overlap - 1);
    x += "  <playlist id=\"tail" + k + "\">\n";
    // The tail runs from the incoming piece's head to the outgoing piece's last frame, which is
    // exactly overlap frames, so both playlists of the tractor have the same length.
    x += entry("piece" + num(static_cast<int64_t>(i)), source(i - 1, at.head),
               source(i - 1, plan.pieces[i - 1].end - 1));
    x += "  </playlist>\n";
    x += "  <playlist id=\"head" + k + "\">\n";
    x += entry("piece" + k, at.first, at.first + at.overlap - 1);
    x += "  </playlist>\n";
    x += "  <tractor id=\"dissolve" + k + "\" in=\"0\" out=\"" + last + "\">\n";
    x += "    <multitrack>\n";
    x += "      <track producer=\"tail" + k + "\"/>\n";
    x += "      <track producer=\"head" + k + "\"/>\n";
    x += "    </multitrack>\n";
    x += "    <transition in=\"0\" out=\"" + last + "\">\n";
    x += prop("a_track", "0", "      ") + prop("b_track", "1", "      ") +
         prop("mlt_service", "luma", "      ");
    x += "    </transition>\n";
    x += "    <transition in=\"0\" out=\"" + last + "\">\n";
    x += prop("a_track", "0", "      ") + prop("b_track", "1", "      ") + prop("start", "0", "      ") +
         prop("end", "1", "      ") + prop("mlt_service", "mix", "      ");
    x += "    </transition>\n";
    x += "  </tractor>\n";
  }

  x += "  <playlist id=\"video\">\n";
  for (size_t i = 0; i < n; ++i) {
    const PlacedPiece& at = plan.pieces[i];
    if (at.overlap > 0) x += entry("dissolve" + num(static_cast<int64_t>(i + 1)), 0, at.overlap - 1);
    // The piece plays alone from the end of the dissolve into it up to the next piece's head,
    // where the next dissolve or cut takes over. A piece wholly used up by its two dissolves, say
    // with from and to both at frame 100, gets no entry of its own.
    const int64_t from = at.head + at.overlap;
    const int64_t to = i + 1 < n ? plan.pieces[i + 1].head : at.end;
    if (to > from) x += entry("piece" + num(static_cast<int64_t>(i + 1)), source(i, from), source(i, to - 1));
  }
  x += "  </playlist>\n";

  const int fps = std::max(1, t.fps);
  for (size_t k = 0; k < t.sounds.size(); ++k) {
    const TimelineSound& s = t.sounds[k];
    const std::string producer = "sound" + num(static_cast<int64_t>(k + 1));
    const int64_t start = frames_of(s.start, fps);
    const int64_t len = std::max<int64_t>(1, frames_of(s.len, fps));
    x += "  <playlist id=\"track" + num(static_cast<int64_t>(k + 1)) + "\">\n";
    if (start > 0) x += "    <blank length=\"" + num(start) + "\"/>\n";
    // Rounded down so that an entry never asks for a partial frame at the end of the file, and at
    // least 1 so that the modulo and the loop below work. Zero means the track plays once.
    const int64_t file_frames =
        s.loop_length ? std::max<int64_t>(1, static_cast<int64_t>(std::floor(*s.loop_length * fps))) : 0;
    if (file_frames > 0) {
      // The renderer loops the file from its start and reads from `in` on: the same, in whole files.
      int64_t at = frames_of(s.in, fps) % file_frames;
      // Only the first pass starts inside the file. With a 100-frame file, an in point of 30 and
      // 250 frames to fill, the entries are 30 to 99, 0 to 99 and 0 to 79.
      for (int64_t left = len; left > 0;) {
        const int64_t take = std::min(left, file_frames - at);
        x += entry(producer, at, at + take - 1);
        left -= take;
        at = 0;
      }
    } else {
      const int64_t in = frames_of(s.in, fps);
      x += entry(producer, in, in + len - 1);
    }
    // The level and fades on the track, in film frames.
    const double level = level_db(s.vol);
    const int64_t fade_in = frames_of(s.fade_in, fps), fade_out = frames_of(s.fade_out, fps);
    std::vector<std::pair<int64_t, double>> keys;
    // Keeps keyframes strictly increasing by dropping one that does not lie after the last. For 60
    // frames from 0 with two 30-frame fades, the fade-out would begin at 29, before the fade-in's
    // end at 30. That key is dropped, leaving the level at 30 and the floor at 59.
    auto key = [&](int64_t at, double value) {
      if (keys.empty() || at > keys.back().first) keys.emplace_back(at, value);
    };
    if (fade_in > 0) key(start, FADE_FLOOR_DB);
    key(start + fade_in, level);
    if (fade_out > 0) {
      key(start + len - 1 - fade_out, level);
      key(start + len - 1, FADE_FLOOR_DB);
    }
    // A track without fades at practically 0 dB needs no filter. A single key is written below as
    // a plain number, without a frame, since the level is then constant.
    if (keys.size() > 1 || std::abs(level) > 0.005) {
      std::string value;
      for (const auto& [at, db] : keys)
        value += (value.empty() ? "" : ";") + num(at) + "=" + fmt_fixed(db, 2);
      if (keys.size() == 1) value = fmt_fixed(level, 2);
      x += "    <filter>\n";
      x += prop("mlt_service", "volume", "      ");
      x += prop("level", value, "      ");
      x += "    </filter>\n";
    }
    x += "  </playlist>\n";
  }

  x += "  <tractor id=\"main\" in=\"0\" out=\"" + num(std::max<int64_t>(0, plan.frames - 1)) + "\">\n";
  x += "    <multitrack>\n";
  x += "      <track producer=\"video\"/>\n";
  // The order matters: video is track 0, so sound k + 1 sits at track index k + 1, the number the
  // mix transitions below use. Hiding the video keeps a sound file's own picture out of the film.
  for (size_t k = 0; k < t.sounds.size(); ++k)
    x += "      <track producer=\"track" + num(static_cast<int64_t>(k + 1)) + "\" hide=\"video\"/>\n";
  x += "    </multitrack>\n";
  // Tracks below the first are heard only through a mix into it.
  for (size_t k = 0; k < t.sounds.size(); ++k) {
    x += "    <transition>\n";
    // Summing adds each sound to what track 0 already carries, and always_active keeps the mix
    // running for the whole film, so no in and out points are needed.
    x += prop("a_track", "0", "      ") + prop("b_track", num(static_cast<int64_t>(k + 1)), "      ") +
         prop("mlt_service", "mix", "      ") + prop("always_active", "1", "      ") +
         prop("sum", "1", "      ");
    x += "    </transition>\n";
  }
  x += "  </tractor>\n";
  x += "</mlt>\n";
  return x;
}

// ---- CMX 3600 ----

std::string cmx3600_edl(const Timeline& t, std::string_view title) {
  // Record times come from the same placement as the MLT project, while source times are worked
  // out anew here, because an edit list counts frames of the untouched file and not those of a
  // sped-up producer.
  const TimelinePlan plan = place_timeline(t);
  const int fps = std::max(1, t.fps);
  std::string e = "TITLE: " + edl_text(title, 60) + "\n";
  e += "FCM: NON-DROP FRAME\n\n";
  Reels reels;
  const size_t n = t.pieces.size();
  // Where the previous event stopped in its source, and on which reel. A dissolve has to name both
  // before it can bring in the new piece.
  int64_t prev_src_out = 0;
  std::string prev_reel;
  for (size_t i = 0; i < n; ++i) {
    const TimelinePiece& p = t.pieces[i];
    const PlacedPiece& at = plan.pieces[i];
    const int event = static_cast<int>(i + 1);
    const std::string& reel = reels.of(p.path);
    const bool warped = !p.photo && changed_speed(p.speed);
    const int64_t rec_in = at.head;
    const int64_t rec_out = i + 1 < n ? plan.pieces[i + 1].head : at.end;
    // Source frames count from the file's start (or the still's first frame) at the film's rate.
    const int64_t src_in =
        p.photo ? at.head - at.start
                : std::llround(std::max(0.0, p.in) * fps +
                               static_cast<double>(at.head - at.start) * (warped ? p.speed : 1.0));
    // An event's source and record lengths agree; the M2 line gives the speed the source really plays at.
    const int64_t src_out = src_in + (rec_out - rec_in);
    // B stands for picture and sound together, V for picture alone, which suits stills and
    // silenced clips.
    const std::string channel = p.photo || p.vol <= 0 ? "V" : "B";
    // The first line is a cut of no length that holds the outgoing reel where its event ended, and
    // the second dissolves from there to the new reel. Both share one event number. The first
    // piece has no overlap, so prev_reel is set whenever this branch runs.
    if (at.overlap > 0) {
      e += event_line(event, prev_reel, channel, "C", "", timecode(prev_src_out, fps),
                      timecode(prev_src_out, fps), timecode(rec_in, fps), timecode(rec_in, fps));
      char dur[24];
      std::snprintf(dur, sizeof dur, "%03lld", static_cast<long long>(at.overlap));
      e += event_line(event, reel, channel, "D", dur, timecode(src_in, fps), timecode(src_out, fps),
                      timecode(rec_in, fps), timecode(rec_out, fps));
    } else {
      e += event_line(event, reel, channel, "C", "", timecode(src_in, fps), timecode(src_out, fps),
                      timecode(rec_in, fps), timecode(rec_out, fps));
    }
    if (warped) {
      char speed[32];
      // The M2 rate is in source frames per second of film: speed 1.5 at 30 fps is written 045.0.
      std::snprintf(speed, sizeof speed, "%05.1f", fps * p.speed);
      char line[96];
      std::snprintf(line, sizeof line, "M2   %-8s       %s                %s\n", reel.c_str(), speed,
                    timecode(src_in, fps).c_str());
      e += line;
    }
    e += "* FROM CLIP NAME: " + edl_text(p.path.filename().string(), 60) + "\n";
    e += "* SOURCE FILE: " + edl_text(p.path.string(), 0) + "\n";
    e += "\n";
    prev_src_out = src_out;
    prev_reel = reel;
  }
  return e;
}

// ---- Writing ----

TimelineExport export_timeline(const Json& request, const Library& lib,
                               const TimelineExportOptions& options) {
  TimelineExport r;
  // A request that cannot be built returns here with its error, before any file name is chosen or
  // anything is written.
  TimelineBuild b = build_timeline(request, lib, options.read);
  if (!b.ok()) {
    r.error = std::move(b.error);
    return r;
  }
  r.length = place_timeline(b.timeline).length;

  // A name that starts with a dot would hide the files.
  std::string name = clean_file_name(utf8_prefix(options.name, 50), "");
  const size_t shown = name.find_first_not_of('.');
  name = shown == std::string::npos ? "film" : name.substr(shown);
  const std::time_t when = options.when ? options.when : std::time(nullptr);
  std::tm tm{};
  localtime_r(&when, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string base = name + "-" + stamp;
  std::error_code ec;
  // Both names are tested so that the pair always shares one base and a lone leftover of either
  // kind is not replaced. With the error code overload a failed check counts as a free name
  // instead of throwing, and any real trouble then shows up in the write.
  for (int k = 2; std::filesystem::exists(options.dir / (base + ".mlt"), ec) ||
                  std::filesystem::exists(options.dir / (base + ".edl"), ec);
       ++k)
    base = name + "-" + stamp + "-" + std::to_string(k);
  r.mlt = options.dir / (base + ".mlt");
  r.edl = options.dir / (base + ".edl");
  try {
    atomic_write(r.mlt, mlt_xml(b.timeline));
    atomic_write(r.edl, cmx3600_edl(b.timeline, options.name));
  } catch (const std::exception& e) {
    // Removes the project when either step fails, so an export does not leave an MLT file without
    // its edit list. A failure of the removal itself is ignored, and the reason reported stays
    // that of the write.
    std::filesystem::remove(r.mlt, ec);
    r.error = TimelineError{Kind::WriteFailed, 0, {"export_write_failed", Json{{"reason", e.what()}}, e.what()}};
  }
  return r;
}

}  // namespace montra

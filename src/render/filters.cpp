/*
 * Turns values of the render request into ffmpeg filter text and answers two questions about the
 * installed tools. ease_expr fills a form from EASE_IN with a progress text and xfade_args wraps
 * the result in a custom xfade expression, while env_expr nests if() calls from envelope points;
 * ffmpeg evaluates these strings later, while it renders. grade_filter_error takes a grade apart
 * with ff_token at two levels, filters first and then their options, and returns a refusal or
 * nothing. Apart from constant tables and compiled patterns, the state kept between calls is the
 * ffmpeg major version, measured on first use.
 */
#include "render/filters.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "core/regex.h"
#include "core/text.h"
#include "library/ffmpeg_run.h"

namespace montra {

namespace {

// Copies the text between matches and puts `with` in place of each match. Inserted text is not
// searched again, so a replacement that holds `what` cannot loop. `what` must not be empty: an
// empty match would leave `pos` where it is.
std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t at = text.find(what, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out.append(with);
    pos = at + what.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

namespace {

// Reads one token the way ffmpeg's av_get_token does: stops at an unquoted, unescaped character of
// `stop`; a backslash takes the next character as it is; single quotes take everything up to the
// next quote as it is; blanks around the token are dropped, quoted or escaped ones kept.
std::string ff_token(std::string_view& text, std::string_view stop) {
  static constexpr std::string_view BLANKS = " \n\t\r";
  size_t i = 0;
  while (i < text.size() && BLANKS.find(text[i]) != std::string_view::npos) ++i;
  std::string out;
  size_t keep = 0;  // length of `out` that trailing-blank trimming must not cut into
  while (i < text.size() && stop.find(text[i]) == std::string_view::npos) {
    char c = text[i++];
    if (c == '\\') {
      // A lone backslash at the very end adds nothing. Moving `keep` past the escaped character
      // lets an escaped blank survive the trimming.
      if (i < text.size()) out += text[i++];
      keep = out.size();
    } else if (c == '\'') {
      while (i < text.size() && text[i] != '\'') out += text[i++];
      // Steps over the closing quote; a quote that is never closed runs to the end of the text.
      if (i < text.size()) ++i;
      keep = out.size();
    } else {
      out += c;
      if (BLANKS.find(c) == std::string_view::npos) keep = out.size();
    }
  }
  // The stop character stays at the front of `text`, so the caller can see what ended the token.
  // For " eq =1" read up to "=", `out` is "eq ", `keep` is 2, the result is "eq" and `text`
  // becomes "=1".
  out.resize(keep);
  text.remove_prefix(i);
  return out;
}

// The slash belongs to a key so that "/name" comes out whole and its first character can be
// tested. The cast is needed because isalnum is undefined for negative char values.
bool is_key_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '/' || c == '.';
}

struct GradeFilter {
  std::string_view name;
  // Options that name a file; positional values are then allowed only for the first option, since
  // later positions can reach the file option.
  std::array<std::string_view, 2> file_options{};
  // Looks at the first slot only, so a filter with a single file option must list it there.
  bool names_files() const { return !file_options[0].empty(); }
};

// Colour and tone, sharpness, blur, grain, vignette: what a grade is made of. None of them opens a
// file except through the options listed.
constexpr GradeFilter GRADE_FILTERS[] = {
    {"eq", {}},           {"curves", {"psfile", "plot"}}, {"colorbalance", {}},
    {"colorchannelmixer", {}}, {"colorcontrast", {}},      {"colorcorrect", {}},
    {"colorlevels", {}},  {"colortemperature", {}},       {"colorize", {}},
    {"exposure", {}},     {"hue", {}},                    {"huesaturation", {}},
    {"lut", {}},          {"lutrgb", {}},                 {"lutyuv", {}},
    {"monochrome", {}},   {"negate", {}},                 {"selectivecolor", {"psfile"}},
    {"vibrance", {}},     {"grayworld", {}},              {"unsharp", {}},
    {"vignette", {}},     {"gblur", {}},                  {"boxblur", {}},
    {"smartblur", {}},    {"noise", {}},                  {"deband", {}},
    {"hqdn3d", {}},       {"format", {}},                 {"null", {}},
};

}  // namespace

// Checks the characters, then takes one filter after another off the front of `rest` and returns
// at the first refusal. For "curves='psfile=x'" the graph level strips the quotes and leaves
// "psfile=x" as the arguments; the option level then finds the key psfile and refuses it. Reading
// one level only would miss that key.
std::optional<Said> grade_filter_error(std::string_view filters) {
  auto refuse = [](std::string code, Json args, std::string why) {
    return std::optional<Said>(Said{std::move(code), std::move(args), std::move(why)});
  };
  auto about = [](std::string_view filter, std::string_view option = {}) {
    Json a{{"filter", filter}};
    if (!option.empty()) a["option"] = option;
    return a;
  };
  // These characters are refused even inside quotes. The parsing below depends on it: a name can
  // then end only at "=" or a comma, and arguments only at a comma.
  for (char c : filters) {
    if (c == ';' || c == '[' || c == ']')
      return refuse("grade_chains", Json::object(), "labels and separate chains are not allowed");
    if (static_cast<unsigned char>(c) < 0x20 && c != ' ' && c != '\t')
      return refuse("grade_control", Json::object(), "control characters");
  }
  std::string_view rest = filters;
  while (true) {
    // The graph level: a filter's name, then its arguments up to the next unquoted comma.
    std::string name = ff_token(rest, "=,;[");
    std::string args;
    if (!rest.empty() && rest.front() == '=') {
      rest.remove_prefix(1);
      args = ff_token(rest, "[],;");
    }
    // Catches an empty grade, two commas in a row and a comma at the end, after which the loop
    // comes back with nothing left to read.
    if (name.empty()) return refuse("grade_empty", Json::object(), "an empty filter");
    // ffmpeg lets an instance name follow the filter, as in "eq@one"; only the part before "@" is
    // looked up. Without an "@", find gives npos and the whole name is kept.
    std::string_view bare = std::string_view(name).substr(0, name.find('@'));
    const GradeFilter* known = nullptr;
    for (const GradeFilter& f : GRADE_FILTERS)
      if (f.name == bare) known = &f;
    if (!known)
      return refuse("grade_not_grade", about(bare),
                    "the filter " + std::string(bare) + " is not a colour grade filter");

    // The filter's own level: "key=value" or positional values separated by colons.
    std::string_view a = args;
    // Counts the options read so far, named ones included. In "curves=vintage" the bare value
    // stands at 0 and passes; in "curves=preset=vintage:x" the x stands at 1 and is refused.
    size_t position = 0;
    while (!a.empty()) {
      // The key is read from a copy, so that when no "=" follows, `a` still holds the whole
      // positional value for ff_token.
      std::string_view probe = a;
      while (!probe.empty() && (probe.front() == ' ' || probe.front() == '\t' || probe.front() == '\n'))
        probe.remove_prefix(1);
      size_t k = 0;
      while (k < probe.size() && is_key_char(probe[k])) ++k;
      std::string_view key = probe.substr(0, k);
      std::string_view after = probe.substr(k);
      while (!after.empty() && (after.front() == ' ' || after.front() == '\t' || after.front() == '\n'))
        after.remove_prefix(1);
      if (!key.empty() && !after.empty() && after.front() == '=') {
        // Newer ffmpeg reads the value of an option written "/name=path" from the file at path.
        if (key.front() == '/')
          return refuse("grade_reads_file", about(bare, key),
                        "the option " + std::string(key) + " of " + std::string(bare) + " reads a file");
        // Compared in lower case, so "PSFILE" is refused as well; unused slots are skipped.
        for (std::string_view file_option : known->file_options)
          if (!file_option.empty() && to_lower_ascii(key) == file_option)
            return refuse("grade_names_file", about(bare, key),
                          "the option " + std::string(key) + " of " + std::string(bare) + " names a file");
        after.remove_prefix(1);
        a = after;
      } else if (known->names_files() && position > 0) {
        return refuse("grade_by_name", about(bare), "give the options of " + std::string(bare) + " by name");
      }
      // Only the place where the value ends matters, so the token is dropped. A colon inside
      // quotes does not start a new option. Each pass takes at least one character off `a`, so the
      // loop ends.
      ff_token(a, ":");
      if (!a.empty()) a.remove_prefix(1);
      ++position;
    }

    if (rest.empty()) break;
    rest.remove_prefix(1);  // the comma
  }
  return std::nullopt;
}

std::string f3(double x) { return fmt_fixed(x, 3); }

// A 30 s track starting at 50 in a 60 s film has 10 s of room: `cut` is set, `len` is 10 and each
// fade may take at most 5 s. With no fade-out of its own it gets the 3 s of TRACK_END_FADE.
std::optional<TrackPlay> track_play(const SoundTrack& track, double film_length) {
  TrackPlay p;
  p.start = track.start;
  const double asked = track.len.value_or(film_length);
  const double room = film_length - p.start;
  p.cut = asked > room;
  p.len = std::min(asked, room);
  // A start at or past the film's end leaves no room and ends here. The negated form also turns
  // away a NaN length, which a plain "less than" would let through.
  if (!(p.len >= 0.05)) return std::nullopt;
  const double fi = std::min(track.fade_in, p.len / 2);
  // A track's fade-out of 0 is a choice; one that has none at all still must not stop dead at the end.
  const double own_out = track.fade_out.value_or(p.cut ? TRACK_END_FADE : 0);
  const double fo = std::min(own_out, p.len / 2);
  // Negative fades become 0 here too.
  p.fade_in = fi > 0.01 ? fi : 0;
  p.fade_out = fo > 0.01 ? fo : 0;
  return p;
}

// Built on first use, so it is ready whenever it is called. The keys also decide in read_piece
// which transitions have a duration, so a new type affects the reading of requests as well as
// xfade_args.
const std::map<std::string, std::string, std::less<>>& XFADE() {
  static const std::map<std::string, std::string, std::less<>> table{
      {"dissolve", "fade"}, {"black", "fadeblack"}, {"white", "fadewhite"},
      {"wipe", "wipeleft"}, {"slide", "slideleft"}, {"zoom", "zoomin"}};
  return table;
}

// Each form must give 0 at 0 and 1 at 1, because ease_expr mirrors and joins them at those ends.
// "expo" needs its own case at 0, where the power alone would give about 0.001. Keys are lower
// case because ease_expr lowers the family name before the lookup.
const std::map<std::string, std::string, std::less<>>& EASE_IN() {
  static const std::map<std::string, std::string, std::less<>> table{
      {"linear", "({q})"},
      {"sine", "(1-cos(({q})*PI/2))"},
      {"quad", "pow({q},2)"},
      {"cubic", "pow({q},3)"},
      {"expo", "if(lte({q},0),0,pow(2,10*({q})-10))"},
      {"back", "(2.70158*pow({q},3)-1.70158*pow({q},2))"}};
  return table;
}

// Builds from the last point back to the first, putting each segment's line in an if() around
// everything later. [[0,1],[2,0.5]] starts as "0.500", becomes
// "if(lt(t,2.000),1.000+(-0.500)*(t-0.000)/2.000,0.500)" and is then wrapped in the test for times
// before 0. One bad point drops the whole envelope instead of raising an error.
std::optional<std::string> env_expr(const Json& points) {
  if (!points.is_array() || points.empty()) return std::nullopt;
  std::vector<std::pair<double, double>> pts;
  try {
    for (const Json& p : points) {
      if (!p.is_array() || p.size() != 2) return std::nullopt;
      double t = to_number(p[0]);
      double v = std::max(0.0, to_number(p[1]));
      if (!std::isfinite(t) || !std::isfinite(v)) return std::nullopt;
      pts.emplace_back(t, v);
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The nested tests need rising times, while the points may come in any order.
  std::sort(pts.begin(), pts.end());
  if (std::all_of(pts.begin(), pts.end(), [](const auto& p) { return std::abs(p.second - 1.0) <= 0.001; }))
    return std::nullopt;
  std::string rest = f3(pts.back().second);
  for (size_t i = pts.size() - 1; i-- > 0;) {
    auto [ta, va] = pts[i];
    auto [tb, vb] = pts[i + 1];
    // Two points at the same time would put a division by zero into the text. With the floor the
    // value simply jumps there, since the segment between them covers no time.
    double span = std::max(0.001, tb - ta);
    rest = "if(lt(t," + f3(tb) + ")," + f3(va) + "+(" + f3(vb - va) + ")*(t-" + f3(ta) + ")/" + f3(span) + "," +
           rest + ")";
  }
  // Before the first point its value is held, as the last one's is after the end; a single point
  // gives a constant.
  return "if(lt(t," + f3(pts.front().first) + ")," + f3(pts.front().second) + "," + rest + ")";
}

// With quad and progress 0.25, "inQuad" gives 0.0625, "outQuad" gives 1-0.75² = 0.4375 and
// "inOutQuad" gives 0.5²/2 = 0.125. A name that does not match, or an unknown family, becomes
// linear.
std::string ease_expr(std::string_view key, std::string_view q) {
  // "inOut" stands before "in", or "inOutSine" would be read as "in" with the unknown family
  // "outsine".
  static const Regex pattern("^(inOut|in|out)(\\w+)$");
  std::string mode = "in";
  std::string family = "linear";
  if (auto m = pattern.search(key)) {
    std::string fam = to_lower(m->str(2));
    if (EASE_IN().count(fam)) {
      mode = m->str(1);
      family = fam;
    }
  }
  const std::string& form = EASE_IN().find(family)->second;
  auto f = [&](std::string_view x) { return replace_all(form, "{q}", x); };
  const std::string qs(q);
  if (family == "linear" || mode == "in") return f(qs);
  if (mode == "out") return "(1-" + f("(1-(" + qs + "))") + ")";
  // Two half-size copies of the curve, the second one mirrored, meet at 0.5.
  return "if(lt(" + qs + ",0.5)," + f("(2*(" + qs + "))") + "/2,1-" + f("(2-2*(" + qs + "))") + "/2)";
}

std::string xfade_args(const PieceTransition& tr) {
  const std::string& type = tr.type;
  auto it = XFADE().find(type);
  if (it == XFADE().end()) throw std::invalid_argument("no xfade transition for type '" + type + "'");
  const std::string& ease = tr.ease;
  // These cases use ffmpeg's built-in transition; slide and zoom do so whatever their easing,
  // which is then ignored.
  if (ease == "linear" || type == "slide" || type == "zoom") return "transition=" + it->second;
  // In xfade expressions P falls from 1 to 0, so this is the progress that rises from 0 to 1.
  const std::string q = "(1-P)";
  const std::string e = ease_expr(ease, q);
  if (type == "dissolve") return "transition=custom:expr='A*(1-" + e + ")+B*" + e + "'";
  if (type == "black" || type == "white") {
    // The flat colour between the two pictures, per plane: luma 16 or 235 and neutral chroma 128,
    // in limited-range YUV.
    const std::string k = type == "black" ? "if(eq(PLANE,0),16,128)" : "if(eq(PLANE,0),235,128)";
    // Each half has its own eased progress from 0 to 1: the first leads from A to the flat colour,
    // the second from there to B. The single quotes around the expression keep its commas from
    // splitting the filter chain.
    const std::string e1 = ease_expr(ease, "(2*" + q + ")");
    const std::string e2 = ease_expr(ease, "(2*" + q + "-1)");
    return "transition=custom:expr='if(lt(" + q + ",0.5),A+(" + k + "-A)*" + e1 + "," + k + "+(B-" + k + ")*" +
           e2 + ")'";
  }
  if (type == "wipe") return "transition=custom:expr='if(lt(X,W*" + e + "),B,A)'";
  return "transition=" + it->second;
}

std::string xfade_args(const Json& tr) {
  PieceTransition t;
  t.type = text_of(get_or_null(tr, "type"));
  t.ease = text_or(get_or_null(tr, "ease"), "linear", Missing::Falsy);
  return xfade_args(t);
}

int parse_ffmpeg_major(std::string_view version_output) {
  static const Regex pattern("ffmpeg version n?(\\d+)\\.");
  if (auto m = pattern.search(version_output)) {
    const std::string digits = m->str(1);
    // At most six digits, so that stoi cannot overflow.
    if (digits.size() <= 6) return std::stoi(digits);
  }
  return 6;
}

int ffmpeg_major() {
  static std::once_flag once;
  static int major = 6;
  // A failed run leaves 6 in place and is not tried again. Concurrent first callers wait here
  // until the value is set.
  std::call_once(once, [] {
    FfmpegRunOptions o;
    o.argv = {"ffmpeg", "-version"};
    o.timeout = std::chrono::seconds(20);
    o.capture_stdout = true;
    const FfmpegRunResult r = run_ffmpeg(o);
    if (r.ok()) major = parse_ffmpeg_major(r.out);
  });
  return major;
}

// ffmpeg 7 brought the general "-/option file" form; older versions need the dedicated script
// option.
std::vector<std::string> graph_file_args(const std::string& name, int major) {
  if (major >= 7) return {"-/filter_complex", name};
  return {"-filter_complex_script", name};
}

std::vector<std::string> graph_file_args(const std::string& name) { return graph_file_args(name, ffmpeg_major()); }

bool has_audio_stream(const std::filesystem::path& path) {
  FfmpegRunOptions o;
  o.argv = {"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries", "stream=index", "-of", "csv=p=0",
            path.string()};
  o.timeout = std::chrono::seconds(20);
  o.capture_stdout = true;
  const FfmpegRunResult r = run_ffmpeg(o);
  // ffprobe prints one index for each audio stream, so blank output from a good run means there is
  // none.
  return r.ok() && !trim(r.out).empty();
}

}  // namespace montra

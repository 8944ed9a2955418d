/*
 * Turns the on-screen texts and speech subtitles of a film into one ASS file. write_ass drives it:
 * for each piece it settles a text's kind and times, asks AssStyles for a style row and queues an
 * event with its override tags in front. AssStyles reads a look from words through parse_style and
 * merge_style, or from a text's explicit properties, and hands back an existing row's name when
 * the look repeats. Rows are added while events are gathered, so the file is put together only
 * after the last piece. missing_fonts is a separate path that asks fontconfig which families would
 * be replaced by others.
 */
#include "render/texts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <chrono>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include "core/fs.h"
#include "core/process.h"
#include "core/regex.h"
#include "core/text.h"
#include "render/filters.h"

namespace montra {

namespace {

// Searches `text` for the pattern, compiling it on first use. The cache keeps its own copy of the
// pattern and compares by content, so a caller may pass a temporary string, as parse_style does
// for the colours.
bool has(std::string_view text, const char* pattern) {
  // Patterns are built once; the descriptions are short and few.
  static std::vector<std::pair<std::string, std::unique_ptr<Regex>>> cache;
  static std::mutex mu;
  // Held through the match as well as the lookup: another thread's emplace_back could move the
  // vector's entries while this one still refers to them.
  std::lock_guard lock(mu);
  for (auto& [p, rx] : cache)
    if (p == pattern) return rx->found_in(text);
  cache.emplace_back(pattern, std::make_unique<Regex>(pattern));
  return cache.back().second->found_in(text);
}

struct ColourWord {
  const char* rx;
  const char* rgb;
};
// The order decides: parse_style stops at the first row that matches, wherever the word stands in
// the description. "black text, white box" therefore gives FFFFFF, because the white row comes
// before the black one.
constexpr ColourWord COLORS[] = {
    {"бел", "FFFFFF"},          {"white", "FFFFFF"},        {"ч[её]рн", "101010"},
    {"black", "101010"},        {"жёлт|желт|yellow", "FFD84A"}, {"оранж|orange", "FF9A3C"},
    {"красн|red", "FF4D4D"},    {"зел[её]н|green", "6BE07A"}, {"голуб|бирюз|cyan", "6CD3FF"},
    {"син|blue", "4D8DFF"},     {"розов|pink", "FF8AD0"},   {"сер|gray|grey", "C8C8C8"},
    {"золот|gold", "F2C14E"},
};

int rounded(double x) { return static_cast<int>(round_half_even(x)); }

// A font name goes into a comma-separated style row: commas and control characters would break it.
std::string clean_font(std::string_view f) {
  std::string out;
  // The cast keeps UTF-8 names whole: where char is signed, bytes from 0x80 up are negative and
  // would fail the comparison with 0x20.
  for (char c : f)
    if (c != ',' && static_cast<unsigned char>(c) >= 0x20) out += c;
  return trim(out);
}

// The zero padding matters, since the result becomes the alpha pair of an eight-digit ASS colour.
// Values must be within 0 to 255 to stay at two digits; user_style clamps before calling.
std::string hex2(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02X", v);
  return buf;
}

bool given_text(const Json& tx, const char* key) {
  auto it = tx.find(key);
  return it != tx.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

bool truthy_key(const Json& tx, const char* key) {
  auto it = tx.find(key);
  return it != tx.end() && truthy(*it);
}

}  // namespace

// The returned pointer refers to a static object and stays valid for the whole run. A null result
// is also how the rest of the code tests whether a kind is known.
const KindStyle* ASS_STYLE(std::string_view kind) {
  static const KindStyle caption{0.05, true, 2.2, 1}, title{0.085, true, 2.6, 5}, subtitle{0.045, false, 2.2, 2};
  if (kind == "caption") return &caption;
  if (kind == "title") return &title;
  if (kind == "subtitle") return &subtitle;
  return nullptr;
}

// Captions sit in the left column of the keypad layout, the other kinds in the middle one: "top"
// gives 7 for a caption and 8 for a title. An unknown kind or position gives 0, which write_ass
// takes as "ask the next source".
int POS_ALIGN(std::string_view pos, std::string_view kind) {
  const int col = kind == "caption" ? 0 : 1;
  if (!ASS_STYLE(kind)) return 0;
  if (pos == "bottom") return col ? 2 : 1;
  if (pos == "center") return col ? 5 : 4;
  if (pos == "top") return col ? 8 : 7;
  return 0;
}

std::optional<std::string> ass_color(std::string_view rgb) {
  if (!rgb.empty() && rgb[0] == '#') rgb.remove_prefix(1);
  if (rgb.size() != 6 || !std::all_of(rgb.begin(), rgb.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  std::string up;
  for (char c : rgb) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // ASS stores blue first and red last, and its leading pair is transparency, with 00 opaque.
  // "#FFD84A" becomes "&H004AD8FF".
  return "&H00" + up.substr(4, 2) + up.substr(2, 2) + up.substr(0, 2);
}

// Each group of checks fills one property and leaves it unset when no word speaks of it, so that
// merge_style can tell silence from a choice. The order within a group matters, because some
// phrases contain the shorter word that means the opposite.
TextLook parse_style(std::string_view desc) {
  TextLook p;
  const std::string d = to_lower(desc);
  for (const ColourWord& c : COLORS) {
    const std::string rx = std::string("(") + c.rx + ")\\w*\\s*(текст|букв|цвет|ом\\b|ым\\b|ой\\b)|\\b(" + c.rx + ")";
    if (has(d, rx.c_str())) {
      p.color = ass_color(c.rgb);
      break;
    }
  }
  if (has(d, "огромн|очень крупн|huge"))
    p.scale = 1.7;
  else if (has(d, "крупн|больш|large|big"))
    p.scale = 1.35;
  else if (has(d, "мелк|маленьк|small"))
    p.scale = 0.75;
  if (has(d, "жирн|bold")) p.bold = true;
  // Must follow the bold check: "не жирн" also contains "жирн", so the first line sets true and
  // this one corrects it to false.
  if (has(d, "тонк|light|не жирн|обычн")) p.bold = false;
  if (has(d, "курсив|italic")) p.italic = true;
  if (has(d, "плашк|подложк|на фоне|на т[её]мном|box|background")) p.box = true;
  // The negative phrase is tested first because it contains the stem that the next branch looks
  // for.
  if (has(d, "без обводк|no outline"))
    p.bord = 0;
  else if (has(d, "обводк|outline|контур"))
    p.bord = 3;
  if (has(d, "тен|shadow")) p.shad = 3;
  // Runs after the shadow check for the same reason: "без тени" matches "тен" there, gets 3, and
  // is set back to 0 here.
  if (has(d, "без тени")) p.shad = 0;
  // The horizontal part is a column from 1 to 3; the row then adds 6 for the top, 3 for the middle
  // and 0 for the bottom. "top right" gives 6 + 3 = 9, and "left" alone gives 1. "снизу по центру"
  // is kept out of the middle branch, so it reaches the bottom one and gives 2. With no word of
  // place the alignment stays unset.
  const int h = has(d, "слева|left") ? 1 : has(d, "справа|right") ? 3 : 2;
  if (has(d, "сверху|вверху|наверху|top"))
    p.align = 6 + h;
  else if (has(d, "по центру|в центре|посередин|center|middle") && !has(d, "снизу по центру|внизу по центру"))
    p.align = 3 + h;
  else if (has(d, "снизу|внизу|bottom") || h != 2)
    p.align = h;
  if (has(d, "без анимац|резко|сразу|no anim")) p.noanim = true;
  if (has(d, "моноширин|печатн\\w* машин|mono"))
    p.font = "DejaVu Sans Mono";
  else if (has(d, "с засечк|serif|классич"))
    p.font = "DejaVu Serif";
  return p;
}

TextLook merge_style(std::string_view general, std::string_view own) {
  TextLook g = parse_style(general);
  const TextLook o = parse_style(own);
  // The tests on optionals ask whether the text said something, not whether the value is true: a
  // text's own "не жирн" (false) or "no outline" (0) overrides the general look. A scale of 1.0
  // counts as unsaid. Italic, box and no animation are plain flags, so a text's own words can
  // switch them on but cannot switch off what the general look set.
  if (o.color) g.color = o.color;
  if (o.scale != 1.0) g.scale = o.scale;
  if (o.bold) g.bold = o.bold;
  if (o.italic) g.italic = true;
  if (o.box) g.box = true;
  if (o.bord) g.bord = o.bord;
  if (o.shad) g.shad = o.shad;
  if (o.align) g.align = o.align;
  if (o.noanim) g.noanim = true;
  if (o.font) g.font = o.font;
  return g;
}

std::string font_name() {
#if defined(__APPLE__)
  return "Helvetica Neue";
#elif defined(_WIN32)
  return "Segoe UI";
#else
  return "DejaVu Sans";
#endif
}

std::filesystem::path system_fonts_dir() {
#if defined(__APPLE__)
  return "/System/Library/Fonts";
#elif defined(_WIN32)
  return "C:/Windows/Fonts";
#else
  return "/usr/share/fonts";
#endif
}

// A small state machine over each line: a backslash makes the next character part of the name, a
// bare comma ends the name. `A\, B,C` gives the two names "A, B" and "C". Carriage returns are
// dropped unless escaped, and empty names are left out.
std::vector<std::vector<std::string>> font_family_lines(std::string_view output) {
  std::vector<std::vector<std::string>> lines;
  for (const std::string& raw : split(output, '\n')) {
    std::vector<std::string> names;
    std::string name;
    bool escaped = false;
    auto close = [&] {
      std::string n = trim(name);
      if (!n.empty()) names.push_back(std::move(n));
      name.clear();
    };
    for (char c : raw) {
      if (escaped) {
        name += c;
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == ',') {
        close();
      } else if (c != '\r') {
        name += c;
      }
    }
    // The last name on a line has no comma after it, so it is closed here.
    close();
    if (!names.empty()) lines.push_back(std::move(names));
  }
  return lines;
}

namespace {

// Error output is discarded and the run is limited to 20 seconds. Callers must check ok() before
// reading the output.
ProcessResult run_fontconfig(std::vector<std::string> argv) {
  ProcessOptions o;
  o.argv = std::move(argv);
  o.stderr_mode = ProcessOptions::Out::Discard;
  o.timeout = std::chrono::seconds(20);
  return run_process(o);
}

// fontconfig reads "-", ":" and "," in a name as parts of a pattern (size, properties, another family),
// and "\\" as their escape.
std::string font_pattern(std::string_view family) {
  std::string out;
  for (char c : family) {
    if (c == '\\' || c == '-' || c == ':' || c == ',') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// First collects the families in the user's folder, then asks fc-match about each remaining one. A
// scan that fails leaves the set empty, so those families are judged by fc-match alone.
std::vector<FontFallback> missing_fonts(const std::vector<std::string>& fonts,
                                        const std::filesystem::path& own_folder) {
  std::vector<FontFallback> out;
  if (fonts.empty()) return out;
  std::set<std::string> own;
  std::error_code ec;
  if (!own_folder.empty() && std::filesystem::is_directory(own_folder, ec)) {
    const ProcessResult scan = run_fontconfig({"fc-scan", "--format", "%{family}\n", "--", own_folder.string()});
    if (scan.ok())
      for (const auto& names : font_family_lines(scan.out))
        for (const std::string& n : names) own.insert(to_lower(n));
  }
  for (const std::string& font : fonts) {
    if (own.count(to_lower(font))) continue;
    const ProcessResult match = run_fontconfig({"fc-match", "--format", "%{family}\n", "--", font_pattern(font)});
    if (!match.ok()) {
      // A tool that cannot start says nothing about any family, so the whole answer is empty.
      // Other failures skip only the family being asked about.
      if (match.end == ProcessResult::End::FailedToStart) return {};
      continue;
    }
    const auto lines = font_family_lines(match.out);
    if (lines.empty()) continue;
    const auto& names = lines.front();
    // fc-match answers with the nearest font even when the family is absent, so success alone
    // proves nothing. The family counts as installed only if one of the names in the answer is the
    // one asked for; a font may carry several, so all of them are compared.
    const bool installed = std::any_of(names.begin(), names.end(),
                                       [&](const std::string& n) { return to_lower(n) == to_lower(font); });
    if (!installed) out.push_back({font, names.front()});
  }
  return out;
}

std::string ass_time(double t) {
  // Whole hundredths first, so that 59.999 s becomes 1:00.00 rather than 0:60.00.
  const long long cs = static_cast<long long>(round_half_even(std::max(0.0, t) * 100));
  const long long h = cs / 360000, m = cs / 6000 % 60, s = cs / 100 % 60, c = cs % 100;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld.%02lld", h, m, s, c);
  return buf;
}

// Braces would open an override block and hide what is inside them, and a raw line break would end
// the Dialogue row. Carriage returns are dropped, so "\r\n" yields a single \N.
std::string ass_text(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '{')
      out += '(';
    else if (c == '}')
      out += ')';
    else if (c == '\n')
      out += "\\N";
    else if (c == '\r')
      continue;
    else
      out += c;
  }
  return out;
}

// Returns the name already held under `key`, or writes a new row under `name`. The key must
// therefore cover everything that can differ between two rows of one file; the frame size is left
// out because it is fixed for the object. On a repeated key the other arguments are ignored, the
// proposed name included.
std::string AssStyles::add(std::string key, std::string name, const std::string& font, int size,
                           const std::string& colour, bool bold, bool italic, int border, double outline,
                           double shadow, int align, const std::optional<std::string>& bg) {
  for (const auto& [k, n] : keys_)
    if (k == key) return n;
  const bool box = border == 3;
  // An explicit background fills both colours. Without one, a box gets a half-transparent black
  // (alpha 90 hex, 144 of 255), and plain text a fainter outline and shadow.
  const std::string outline_colour = bg ? *bg : box ? "&H90000000" : "&HA0000000";
  const std::string back_colour = bg ? *bg : box ? "&H90000000" : "&H64000000";
  // The fields follow the order of the Format line that write_ass puts above the rows, so the two
  // must change together. Bold and italic use -1 for true. Margins scale with the frame: 1920 by
  // 1080 gives 96 at the sides and 76 vertically.
  lines_.push_back("Style: " + name + "," + font + "," + std::to_string(size) + "," + colour + ",&H00FFFFFF," +
                   outline_colour + "," + back_colour + "," + (bold ? "-1" : "0") + "," + (italic ? "-1" : "0") +
                   ",0,0,100,100,0,0," + std::to_string(border) + "," + fmt_g(round_half_even(outline, 1)) + "," +
                   fmt_g(shadow) + "," + std::to_string(align) + "," + std::to_string(rounded(W_ * 0.05)) + "," +
                   std::to_string(rounded(W_ * 0.05)) + "," + std::to_string(rounded(H_ * 0.07)) + ",1");
  keys_.emplace_back(std::move(key), name);
  if (std::find(fonts_.begin(), fonts_.end(), font) == fonts_.end()) fonts_.push_back(font);
  return name;
}

// `kind` must be one that ASS_STYLE knows, since its result is dereferenced unchecked. The row
// always carries the kind's own alignment; a described alignment goes back to the caller, which
// writes it as a tag on each event, so texts that differ only in place share a row.
AssStyles::Described AssStyles::described(std::string_view kind, bool literal, std::string_view general,
                                          std::string_view own, const std::string& font) {
  const KindStyle& k = *ASS_STYLE(kind);
  const std::string base(kind);
  if (literal) {
    std::string name = add("lit|" + base, base + "_lit", font, rounded(k.size * H_), "&H00FFFFFF", false, false, 1,
                           2, 1, k.align, std::nullopt);
    return {name, "", k.align};
  }
  const TextLook p = merge_style(general, own);
  const std::string f = p.font ? *p.font : font;
  const std::string colour = p.color ? *p.color : "&H00FFFFFF";
  const bool bold = p.bold ? *p.bold : k.bold;
  // Explicit outline words win over the box. With a box the outline width acts as its padding:
  // 0.012 of a 1080 frame is 12.96, written as 13.
  const double outline = p.bord ? *p.bord : p.box ? H_ * 0.012 : k.outline;
  const double shadow = p.shad ? *p.shad : 1;
  const std::string key = "d|" + base + "|" + f + "|" + colour + "|" + (p.box ? "1" : "0") + (bold ? "1" : "0") +
                          (p.italic ? "1" : "0") + "|" + fmt_fixed(p.scale, 2) + "|" + fmt_g(outline) + "|" +
                          fmt_g(shadow);
  // The number of rows so far makes the name unique, as it is read before the new row is added.
  // The size combines kind, frame and words: a title at 1080 with scale 1.35 is 0.085 * 1080 *
  // 1.35, rounded to 124.
  std::string name = add(key, base + "_" + std::to_string(lines_.size()), f, rounded(k.size * H_ * p.scale), colour,
                         bold, p.italic, p.box ? 3 : 1, outline, shadow, k.align, std::nullopt);
  return {name, p.noanim ? "" : "\\fad(300,300)", p.align};
}

// Properties set on the text come first, then the words, then defaults. From the words only
// colour, weight, box, font and the lack of animation are used. `kind` must be a known one here
// too.
std::pair<std::string, std::string> AssStyles::user_style(std::string_view kind, const Json& tx, bool literal,
                                                          std::string_view text_style, const std::string& font,
                                                          std::string_view fade) {
  const KindStyle& k = *ASS_STYLE(kind);
  const std::string base(kind);
  const TextLook p = literal ? parse_style("") : merge_style(text_style, text_of(get_or_null(tx, "styleDesc")));
  std::optional<std::string> own_colour = given_text(tx, "color") ? ass_color(tx["color"].get<std::string>()) : std::nullopt;
  const std::string colour = own_colour ? *own_colour : p.color ? *p.color : "&H00FFFFFF";
  // Only a real boolean counts as the text's choice. When neither it nor the words decide, the
  // text is bold for every kind, unlike in described, which falls back to the kind's weight.
  const bool bold = tx.contains("bold") && tx["bold"].is_boolean() ? tx["bold"].get<bool>() : p.bold ? *p.bold : true;
  std::optional<std::string> bg;
  if (given_text(tx, "bg") && ass_color(tx["bg"].get<std::string>())) {
    // `bgA` is opacity while ASS stores transparency, hence the inversion: 0.8 gives 0.2 * 255 =
    // 51, or 33 hex. substr(4) drops the "&H00" of the converted colour, so "#102030" ends as
    // "&H33302010". Clamping keeps an out-of-range opacity at two digits.
    const double bga = to_number_or(get_or_null(tx, "bgA"), 0.8);
    const int alpha = std::clamp(rounded((1 - bga) * 255), 0, 255);
    bg = "&H" + hex2(alpha) + ass_color(tx["bg"].get<std::string>())->substr(4);
  }
  const bool box = bg.has_value() || truthy_key(tx, "box") || (!literal && p.box);
  std::string f = given_text(tx, "font") ? clean_font(tx["font"].get<std::string>()) : p.font ? *p.font : font;
  // A name made only of commas or control characters is empty after cleaning and would leave the
  // row without a family.
  if (f.empty()) f = font;
  const double outline = box ? H_ * 0.012 : literal ? 2 : k.outline;
  // Outline and shadow are not in the key because they follow from the kind, the box and the
  // literal flag, which are.
  const std::string key = "u|" + base + "|" + f + "|" + colour + "|" + (bold ? "1" : "0") + (box ? "1" : "0") +
                          (literal ? "1" : "0") + "|" + bg.value_or("");
  std::string name = add(key, base + "_u" + std::to_string(lines_.size()), f, rounded(k.size * H_), colour, bold,
                         false, box ? 3 : 1, outline, literal ? 0 : 1, k.align, bg);
  std::string out_fade;
  if (!literal && !p.noanim) out_fade = fade.empty() ? "\\fad(300,300)" : std::string(fade);
  return {name, out_fade};
}

// `starts` needs a place for each piece; at() throws when it is shorter.
AssResult write_ass(const RenderRequest& request, const std::vector<double>& starts, int W, int H,
                    const std::filesystem::path& path, const SubsLoader& subs_loader) {
  const std::string font = font_name();
  const std::string& mode = request.subs_mode;
  AssStyles styles(W, H);
  struct Event {
    double a, b;
    std::string style, text;
  };
  std::vector<Event> events;
  AssResult result;
  for (size_t i = 0; i < request.pieces.size(); ++i) {
    const RenderPiece& piece = request.pieces[i];
    const double s = starts.at(i);
    const double in = piece.in;
    const double out = piece.out;
    const double len = out - in;
    for (const Json& tx : piece.texts) {
      if (!tx.is_object()) continue;
      const std::string text = trim(text_of(get_or_null(tx, "text")));
      std::string kind = text_or(get_or_null(tx, "style"), "caption", Missing::Falsy);
      // Besides giving unknown kinds a look, this keeps the later calls valid, as they dereference
      // the result of ASS_STYLE.
      if (!ASS_STYLE(kind)) kind = "caption";
      if (text.empty() || (kind == "subtitle" && mode == "off")) continue;
      const double a = s + std::max(0.0, to_number_or(get_or_null(tx, "start"), 0, Missing::Falsy));
      // The 0.3 second minimum applies before the cut at the end, so a text can still come out
      // shorter. With s = 10, len = 4, a start of 2 and a duration of 3, it runs from 12 to
      // min(14, 15) = 14.
      const double b = std::min(s + len, a + std::max(0.3, to_number_or(get_or_null(tx, "dur"), 3, Missing::Falsy)));
      const bool literal = tx.contains("stylize") && tx["stylize"] == Json(false);
      const std::string& general = kind == "subtitle" ? request.sub_style : request.text_style;
      // Needed even when an explicit look replaces the name below: its alignment is used for texts
      // without a full position, and its fade is passed on to user_style.
      auto d = styles.described(kind, literal, general, text_of(get_or_null(tx, "styleDesc")), font);
      std::string name = d.name, fade = d.fade;
      const bool has_x = tx.contains("x") && !tx["x"].is_null();
      const bool has_y = tx.contains("y") && !tx["y"].is_null();
      // A text with an `x` is treated as literal whatever `stylize` says, so it takes no look from
      // words and no fade.
      if (has_x) {
        std::tie(name, fade) = styles.user_style(kind, tx, true, request.text_style, font, "");
      } else if (given_text(tx, "font") || given_text(tx, "color") || (tx.contains("bold") && tx["bold"].is_boolean()) ||
                 truthy_key(tx, "box") || given_text(tx, "bg")) {
        std::tie(name, fade) = styles.user_style(kind, tx, literal, request.text_style, font, fade);
      }
      if (has_x && has_y) {
        // Positions are fractions of the frame and \an5 makes the point the text's centre: 0.5 and
        // 0.25 on 1920 by 1080 give \pos(960,270). Both coordinates are required; with only one,
        // the text falls through to alignment. \fs overrides the row's size for this event alone.
        const int X = rounded(to_number(tx["x"]) * W), Y = rounded(to_number(tx["y"]) * H);
        std::string fs;
        if (tx.contains("size") && !tx["size"].is_null()) fs = "\\fs" + std::to_string(rounded(to_number(tx["size"]) * H));
        events.push_back({a, b, name,
                          "{\\an5\\pos(" + std::to_string(X) + "," + std::to_string(Y) + ")" + fs + fade + "}" +
                              ass_text(text)});
        continue;
      }
      int align = POS_ALIGN(text_of(get_or_null(tx, "pos")), kind);
      // The text's own `pos` comes first, then the place read from its words, then the kind's
      // default.
      if (!align) align = d.align ? *d.align : ASS_STYLE(kind)->align;
      events.push_back({a, b, name, "{\\an" + std::to_string(align) + fade + "}" + ass_text(text)});
    }
    if (mode == "auto" && piece.kind == "video" && !piece.clip.empty() && subs_loader) {
      std::optional<Json> lines = subs_loader(piece.clip, request.subs_lang);
      if (!lines) {
        // Counted per piece, so a clip used in two pieces without a translation adds two. The
        // continue moves on to the next piece; this one's texts are already queued.
        ++result.missing_subs;
        continue;
      }
      auto d = styles.described("subtitle", false, request.sub_style, "", font);
      const int align = d.align ? *d.align : 2;
      // Anything but an array reads as no lines. The conditional yields a temporary copy, which
      // the loop keeps alive until it ends.
      for (const Json& line : lines->is_array() ? *lines : Json::array()) {
        if (!line.is_object()) continue;
        const double ls = to_number_or(get_or_null(line, "s"), 0), le = to_number_or(get_or_null(line, "e"), 0);
        const std::string t = trim(text_of(get_or_null(line, "t")));
        // Keeps the lines that overlap the piece's source range and trims them to it. With in = 5,
        // out = 9 and s = 20, a line from 4 to 6 is shown from 20 to 21.
        if (le <= in || ls >= out || t.empty()) continue;
        events.push_back({s + std::max(0.0, ls - in), s + std::min(out, le) - in, d.name,
                          "{\\an" + std::to_string(align) + "}" + ass_text(t)});
      }
    }
  }
  // Comparing all four fields makes the output repeatable: events that still tie are identical, so
  // their order cannot show in the file.
  std::sort(events.begin(), events.end(), [](const Event& x, const Event& y) {
    return std::tie(x.a, x.b, x.style, x.text) < std::tie(y.a, y.b, y.style, y.text);
  });
  // The script resolution equals the frame size, so font sizes, margins and \pos values computed
  // above are in frame pixels.
  std::string file = "[Script Info]\nScriptType: v4.00+\nPlayResX: " + std::to_string(W) +
                     "\nPlayResY: " + std::to_string(H) + "\nWrapStyle: 0\nScaledBorderAndShadow: yes\n\n";
  file += "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
          "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, "
          "Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n";
  // The rows can be written only now, since each described or user_style call above may have added
  // one.
  for (const auto& l : styles.lines()) file += l + "\n";
  file += "\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
  for (const Event& e : events)
    file += "Dialogue: 0," + ass_time(e.a) + "," + ass_time(e.b) + "," + e.style + ",,0,0,0,," + e.text + "\n";
  atomic_write(path, file);
  result.events = static_cast<int>(events.size());
  // Only the looks of texts that are drawn matter; a style row is made for each text that is.
  if (!events.empty()) result.fonts = styles.fonts();
  // Taken after sorting, so the spans stand in the same order as the Dialogue rows.
  for (const Event& e : events) result.spans.emplace_back(e.a, e.b);
  return result;
}

}  // namespace montra

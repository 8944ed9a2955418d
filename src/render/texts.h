#pragma once
// On-screen texts and subtitles of a film: looks read from descriptions in words (Russian or English —
// the vocabulary below is what users write, read in either language, not words the program says),
// explicit looks, and the ASS file that libass burns into the picture during the assembly.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "render/request.h"

namespace montra {

// The base look of each kind of text.
struct KindStyle {
  double size;  // fraction of the frame height
  bool bold;
  double outline;
  int align;  // numeric-keypad layout
};
// "caption", "title", "subtitle"; nothing for other kinds.
const KindStyle* ASS_STYLE(std::string_view kind);
// The alignment of a text's `pos` ("bottom", "center", "top") for a kind; 0 when there is none.
int POS_ALIGN(std::string_view pos, std::string_view kind);

// A look read from words.
struct TextLook {
  std::optional<std::string> color;  // ASS colour
  double scale = 1.0;
  std::optional<bool> bold;
  bool italic = false;
  bool box = false;
  std::optional<double> bord;
  std::optional<double> shad;
  std::optional<int> align;
  bool noanim = false;
  std::optional<std::string> font;
};
TextLook parse_style(std::string_view desc);
// The text's own description overrides the general one where it says something.
TextLook merge_style(std::string_view general, std::string_view own);

// "RRGGBB" (with or without "#") → "&H00BBGGRR"; nothing when it is not six hexadecimal digits.
std::optional<std::string> ass_color(std::string_view rgb);
// Hours, minutes with two digits, seconds with two decimals: 3725.456 → "1:02:05.46".
std::string ass_time(double t);
// Backslashes doubled, braces turned into parentheses, line breaks into \N.
std::string ass_text(std::string_view s);

// The style rows of one ASS file, made on demand and shared between texts with equal looks.
class AssStyles {
 public:
  AssStyles(int W, int H) : W_(W), H_(H) {}
  struct Described {
    std::string name, fade;
    std::optional<int> align;
  };
  // The kind's literal style, or the style described by the general and the text's own words.
  Described described(std::string_view kind, bool literal, std::string_view general, std::string_view own,
                      const std::string& font);
  // A style from the text's explicit properties: (name, fade).
  // `text_style` is the request's general look of texts, in words.
  std::pair<std::string, std::string> user_style(std::string_view kind, const Json& tx, bool literal,
                                                 std::string_view text_style, const std::string& font,
                                                 std::string_view fade);
  const std::vector<std::string>& lines() const { return lines_; }
  // The families the style rows name, each once, in order of first use.
  const std::vector<std::string>& fonts() const { return fonts_; }

 private:
  std::string add(std::string key, std::string name, const std::string& font, int size, const std::string& colour,
                  bool bold, bool italic, int border, double outline, double shadow, int align,
                  const std::optional<std::string>& bg);
  int W_, H_;
  std::vector<std::pair<std::string, std::string>> keys_;  // sharing key → name, in order of creation
  std::vector<std::string> lines_;
  std::vector<std::string> fonts_;
};

// The platform's default font family and system font folder for on-screen texts.
std::string font_name();
std::filesystem::path system_fonts_dir();

// The families fontconfig's tools print with --format "%{family}\n": one line per font, its names
// separated by commas (a comma inside a name escaped with a backslash), blank lines left out.
std::vector<std::vector<std::string>> font_family_lines(std::string_view output);
// A family the texts ask for that is not installed, and the family drawn in its place.
struct FontFallback {
  std::string font, used;
};
// The families of `fonts` that neither fontconfig nor `own_folder` (the user's downloaded fonts, when it
// is a folder) holds, each with the family fontconfig puts in its place — the one libass then draws
// with. Names compare without regard to case. Without fontconfig's tools nothing can be told: none.
std::vector<FontFallback> missing_fonts(const std::vector<std::string>& fonts,
                                        const std::filesystem::path& own_folder);

// The subtitle lines {s, e, t} of a clip in a language; nothing when that translation is missing.
using SubsLoader = std::function<std::optional<Json>(const std::string& clip, const std::string& lang)>;

struct AssResult {
  int events = 0;
  int missing_subs = 0;
  std::vector<std::string> fonts;  // the families the written styles name, each once
  std::vector<std::pair<double, double>> spans;  // each event's [start, end] in the film, in seconds
};
// Writes the ASS file of a film's texts and speech subtitles; `starts` are the pieces' places in the film.
AssResult write_ass(const RenderRequest& request, const std::vector<double>& starts, int W, int H,
                    const std::filesystem::path& path, const SubsLoader& subs_loader);

}  // namespace montra

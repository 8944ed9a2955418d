/*
 * Lists the fonts a user can choose and installs further families from a fixed table. list_fonts
 * runs fc-list once and hands its output to parse_font_list, which falls back to common names when
 * it gets nothing usable. extra_fonts and install_font both walk FONT_FAMILIES and treat a file's
 * presence in the given folder as proof that it is installed, so no separate record is kept.
 * Downloads pass through font_problem, which relies on font_magic.
 */
#include "desk/fonts.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>

#include "core/download.h"
#include "core/said.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"

namespace montra {

namespace fs = std::filesystem;

// Each entry is a family name and its file paths in the repository, separated by "|" when regular
// and bold are separate files. Only the part after the last slash names the local file, so those
// names must differ across the table.
const std::array<FontFamily, 27> FONT_FAMILIES = {{
    {"Montserrat", "montserrat/Montserrat[wght].ttf"},
    {"Roboto", "roboto/Roboto[wdth,wght].ttf"},
    {"Open Sans", "opensans/OpenSans[wdth,wght].ttf"},
    {"PT Sans", "ptsans/PT_Sans-Web-Regular.ttf|ptsans/PT_Sans-Web-Bold.ttf"},
    {"PT Serif", "ptserif/PT_Serif-Web-Regular.ttf|ptserif/PT_Serif-Web-Bold.ttf"},
    {"Oswald", "oswald/Oswald[wght].ttf"},
    {"Playfair Display", "playfairdisplay/PlayfairDisplay[wght].ttf"},
    {"Lora", "lora/Lora[wght].ttf"},
    {"Rubik", "rubik/Rubik[wght].ttf"},
    {"Comfortaa", "comfortaa/Comfortaa[wght].ttf"},
    {"Lobster", "lobster/Lobster-Regular.ttf"},
    {"Caveat", "caveat/Caveat[wght].ttf"},
    {"Amatic SC", "amaticsc/AmaticSC-Regular.ttf|amaticsc/AmaticSC-Bold.ttf"},
    {"Russo One", "russoone/RussoOne-Regular.ttf"},
    {"Exo 2", "exo2/Exo2[wght].ttf"},
    {"Merriweather", "merriweather/Merriweather[opsz,wdth,wght].ttf"},
    {"Raleway", "raleway/Raleway[wght].ttf"},
    {"Yanone Kaffeesatz", "yanonekaffeesatz/YanoneKaffeesatz[wght].ttf"},
    {"Press Start 2P", "pressstart2p/PressStart2P-Regular.ttf"},
    {"Marck Script", "marckscript/MarckScript-Regular.ttf"},
    {"Neucha", "neucha/Neucha.ttf"},
    {"Cormorant Garamond", "cormorantgaramond/CormorantGaramond[wght].ttf"},
    {"Fira Sans", "firasans/FiraSans-Regular.ttf|firasans/FiraSans-Bold.ttf"},
    {"Roboto Condensed", "robotocondensed/RobotoCondensed[wght].ttf"},
    {"Nunito", "nunito/Nunito[wght].ttf"},
    {"Jost", "jost/Jost[wght].ttf"},
    {"Kurale", "kurale/Kurale-Regular.ttf"},
}};

namespace {

// Offered when the system's list cannot be read or is empty.
constexpr std::array<std::string_view, 8> FALLBACK_FAMILIES = {
    "Segoe UI", "Courier New", "Helvetica Neue", "Times New Roman",
    "Arial",    "Georgia",     "Verdana",        "Helvetica"};

std::vector<std::string> files_of(const FontFamily& f) { return split(f.files, '|'); }

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is returned.
std::string base_name(std::string_view path) { return std::string(path.substr(path.rfind('/') + 1)); }

bool case_less(const std::string& a, const std::string& b) { return to_lower_ascii(a) < to_lower_ascii(b); }

}  // namespace

fs::path fonts_dir() { return data_dir() / "fonts"; }

std::vector<std::string> parse_font_list(std::string_view out) {
  std::set<std::string> seen;
  std::vector<std::string> families;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string_view::npos) end = out.size();
    std::string_view line = out.substr(start, end - start);
    start = end + 1;
    // fc-list may give several names for one font, separated by commas: "Noto Sans,Noto Sans
    // Light" is kept as "Noto Sans".
    std::string name = trim(std::string(line.substr(0, line.find(','))));
    if (name.empty() || name.find("CJK") != std::string::npos || name[0] == '.') continue;
    // fc-list prints a line per font, so a family with several styles repeats; the set lets its
    // name through once.
    if (seen.insert(name).second) families.push_back(name);
  }
  if (families.empty()) families.assign(FALLBACK_FAMILIES.begin(), FALLBACK_FAMILIES.end());
  std::sort(families.begin(), families.end(), case_less);
  return families;
}

std::vector<std::string> list_fonts() {
  static std::once_flag once;
  static std::vector<std::string> families;
  // Callers on other threads wait here until the first run ends. The list then stays for the life
  // of the process, so a font added to the system later shows up after a restart.
  std::call_once(once, [] {
    ProcessOptions o;
    o.argv = {"fc-list", ":lang=ru", "family"};
    o.timeout = std::chrono::seconds(10);
    const ProcessResult r = run_process(o);
    // A failed run passes empty text, which parse_font_list turns into the fallback names.
    families = parse_font_list(r.ok() ? std::string_view(r.out) : std::string_view());
  });
  return families;
}

Json extra_fonts(const fs::path& dir) {
  Json list = Json::array();
  for (const FontFamily& f : FONT_FAMILIES) {
    Json files = Json::array();
    bool installed = true;
    for (const std::string& path : files_of(f)) {
      const std::string name = base_name(path);
      std::error_code ec;
      // One missing file is enough: PT Sans with its regular but not its bold file is reported as
      // not installed, though both names are still listed.
      if (!fs::is_regular_file(dir / name, ec)) installed = false;
      files.push_back(name);
    }
    list.push_back(Json{{"family", f.family}, {"installed", installed}, {"files", std::move(files)}});
  }
  return list;
}

bool font_magic(std::string_view head) {
  // The first signature contains zero bytes, so its length is given; taken as a plain C string it
  // would end at the first one and be empty.
  static constexpr std::array<std::string_view, 6> MAGIC = {
      std::string_view("\x00\x01\x00\x00", 4), "true", "OTTO", "ttcf", "wOFF", "wOF2"};
  return head.size() >= 4 && std::find(MAGIC.begin(), MAGIC.end(), head.substr(0, 4)) != MAGIC.end();
}

namespace {

// Whatever answers at the font address (an error page of a proxy, a moved file) is not stored as a font
// that the renderer and the page would then load.
std::optional<std::string> font_problem(const fs::path& file) {
  std::error_code ec;
  const uint64_t size = fs::file_size(file, ec);
  std::string head(4, '\0');
  std::ifstream in(file, std::ios::binary);
  in.read(head.data(), 4);
  // Cut to the bytes really read, so that a file of two bytes is not compared with zero padding. A
  // file that cannot be opened leaves the head empty and fails font_magic.
  head.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  if (ec || size < FONT_MIN_BYTES || size > FONT_MAX_BYTES || !font_magic(head))
    return "the file is not a font (" + file.filename().replace_extension().string() + ")";
  return std::nullopt;
}

}  // namespace

Json install_font(std::string_view family, const fs::path& dir, std::string_view base_url) {
  // The name must equal a table entry exactly, and the address and file names below are built from
  // that entry, not from the caller's text.
  const auto it = std::find_if(FONT_FAMILIES.begin(), FONT_FAMILIES.end(),
                               [&](const FontFamily& f) { return f.family == family; });
  if (it == FONT_FAMILIES.end()) return said_error({"no_such_font", {{"family", family}}, "no such font"});
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::string base(base_url);
  if (!base.empty() && base.back() != '/') base += '/';
  for (const std::string& path : files_of(*it)) {
    const fs::path target = dir / base_name(path);
    // Files already present are kept, so a repeated call after a failed second file fetches just
    // that one.
    if (fs::is_regular_file(target, ec)) continue;
    DownloadOptions o;
    o.url = base + "google/fonts/main/ofl/" + url_path_encode(path);
    o.target = target;
    o.headers = {"User-Agent: Montra"};
    o.timeout = std::chrono::seconds(60);
    // Limits the transfer itself, while font_problem checks the size and signature of what
    // arrived.
    o.max_bytes = FONT_MAX_BYTES;
    o.check = font_problem;
    const DownloadResult r = download_file(o);
    if (!r.ok)
      return said_error({"font_download_failed", {{"reason", r.error}}, "could not download the font: " + r.error});
  }
  return Json{{"ok", true}};
}

std::string font_repository() {
  const char* given = std::getenv("MONTRA_FONTS_URL");
  // A variable that is set but empty counts as unset.
  return given && *given ? given : "https://raw.githubusercontent.com/";
}

}  // namespace montra

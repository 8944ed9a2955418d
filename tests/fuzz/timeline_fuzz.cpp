// The timeline export on arbitrary request bodies: the request read into a timeline against a small
// library of its own (two clips and a still under awkward names, an asset and a sound file), then both
// writers. Apart from crashes and hangs it checks what the files' readers rely on: pieces placed in
// order without gaps, every markup character of a path or name escaped in the MLT project, and every
// EDL line one of the forms the format knows.

#include <algorithm>
#include <cctype>
#include <memory>

#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"
#include "fuzz/fuzz_support.h"
#include "library/library.h"
#include "render/timeline_export.h"

namespace {

namespace fs = std::filesystem;
using namespace montra;

const Library& library() {
  static const std::unique_ptr<Library> lib = [] {
    const fs::path root = fuzz::scratch_dir() / "trip";
    auto l = std::make_unique<Library>(root, root / "_montra");
    auto item = [&](const char* id, const char* kind, const std::string& full) {
      Item it;
      it.id = id;
      it.name = id;
      it.kind = kind;
      it.full = full;
      return it;
    };
    l->adopt({item("a.mp4", "video", (root / "Tom & Jerry's <\"best\">" / "a.mp4").string()),
              item("b.mov", "video", (root / "ночь\n2.mov").string()),
              item("c.jpg", "photo", (root / "Дача.jpg").string())});
    atomic_write(root / "_montra" / "card.png", "");
    atomic_write(root / "_montra" / "audio" / "song.mp3", "");
    return l;
  }();
  return *lib;
}

size_t count(std::string_view text, char c) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), c));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const std::optional<Json> request = try_parse_json(text);
  if (!request) return 0;
  TimelineOptions options;
  options.sound_length = [](const fs::path&) { return std::optional<double>(1.5); };
  const TimelineBuild built = build_timeline(*request, library(), options);
  if (!built.ok()) return 0;
  const Timeline& t = built.timeline;

  const TimelinePlan plan = place_timeline(t);
  int64_t played = 0, last_head = 0;
  for (size_t i = 0; i < plan.pieces.size(); ++i) {
    const PlacedPiece& p = plan.pieces[i];
    if (p.head < last_head || p.head < p.start || p.end < p.head || p.overlap < 0 || p.first < 0)
      fuzz::fail("a piece out of place", text);
    played += (i + 1 < plan.pieces.size() ? plan.pieces[i + 1].head : p.end) - p.head;
    last_head = p.head;
  }
  if (played != plan.frames) fuzz::fail("the pieces do not fill the film", text);

  const std::string mlt = mlt_xml(t);
  if (count(mlt, '<') != count(mlt, '>')) fuzz::fail("a markup character reached the MLT project", text);

  const std::string title = text_of(get_or_null(*request, "title"));
  for (const std::string& line : split(cmx3600_edl(t, title), '\n')) {
    const bool known = line.empty() || line.starts_with("TITLE: ") || line.starts_with("FCM: ") ||
                       line.starts_with("* ") || line.starts_with("M2   ") ||
                       (line.size() > 3 && std::isdigit(static_cast<unsigned char>(line[0])));
    if (!known) fuzz::fail("an EDL line of no known form", line);
  }
  return 0;
}

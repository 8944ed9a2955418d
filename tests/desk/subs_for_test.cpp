// The subtitle loader the built-in renderer gets: the clip's own transcript, a stored translation, and
// nothing when a translation is missing or unreadable (so the renderer can report it).

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/json.h"
#include "desk/project.h"
#include "fixtures/temp_dir.h"
#include "library/library.h"

namespace montra {
namespace {

class SubsFor : public ::testing::Test {
 protected:
  test::TempDir tmp;
  std::filesystem::path root = tmp.path() / "trip";
  std::filesystem::path work = root / "_montra";
  std::unique_ptr<Library> lib;

  void SetUp() override {
    std::filesystem::create_directories(work);
    lib = std::make_unique<Library>(root, work);
    auto item = [&](const char* name, const char* kind) {
      Item it;
      it.id = it.name = name;
      it.kind = kind;
      it.full = (root / name).string();
      return it;
    };
    lib->adopt({item("talk.mp4", "video"), item("quiet.mp4", "video"), item("pic.jpg", "photo")});
    atomic_write(work / "transcripts" / "talk.json", R"([{"start":1,"end":2,"text":"hello"}])");
    atomic_write(work / "transcripts" / "pic.json", R"([{"start":1,"end":2,"text":"never"}])");
  }
};

TEST_F(SubsFor, Table) {
  atomic_write(work / "transcripts" / "talk.en.json",
               R"([{"start":1,"end":2,"text":" Hi "},{"start":3,"end":4}])");
  atomic_write(work / "transcripts" / "talk.de.json", R"([{"start":1,"text":"x"}])");
  atomic_write(work / "transcripts" / "talk.fr.json", "[{");
  // A language naming a way out of the transcripts folder through an existing folder.
  std::filesystem::create_directories(work / "transcripts" / "talk.x");
  atomic_write(work / "es.json", R"([{"start":1,"end":2,"text":"fuera"}])");
  struct Case {
    const char* clip;
    const char* lang;
    std::optional<Json> want;
  } cases[] = {
      {"talk.mp4", "", Json::parse(R"([{"s":1.0,"e":2.0,"t":"hello"}])")},
      {"talk.mp4", "orig", Json::parse(R"([{"s":1.0,"e":2.0,"t":"hello"}])")},
      {"talk.mp4", "en", Json::parse(R"([{"s":1,"e":2,"t":" Hi "},{"s":3,"e":4,"t":""}])")},
      {"talk.mp4", "it", std::nullopt},          // the clip speaks, the translation is missing
      {"talk.mp4", "de", std::nullopt},          // an entry without an end
      {"talk.mp4", "fr", std::nullopt},          // not JSON
      {"talk.mp4", "x/../../es", std::nullopt},  // outside the transcripts folder
      {"quiet.mp4", "en", Json::array()},        // nothing said, nothing to translate
      {"pic.jpg", "", Json::array()},
      {"gone.mp4", "", Json::array()},
  };
  for (const auto& c : cases) EXPECT_EQ(subs_for(*lib, c.clip, c.lang), c.want) << c.clip << " " << c.lang;
}

}  // namespace
}  // namespace montra

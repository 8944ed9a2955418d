// Downloads land whole under their name or not at all.

#include "core/download.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fixtures/file_server.h"
#include "fixtures/temp_dir.h"

namespace montra::test {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Download, AFileArrivesWholeOrLeavesNothing) {
  TempDir dir;
  FileServer server({{"/a.ttf", {200, std::string(100'000, 'x')}}, {"/gone.ttf", {404, "no"}}});
  const DownloadResult ok = download_file({server.url() + "a.ttf", dir / "a.ttf", {"User-Agent: Montra"}});
  EXPECT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(slurp(dir / "a.ttf"), std::string(100'000, 'x'));
  EXPECT_FALSE(fs::exists(dir / "a.ttf.part"));

  const DownloadResult missing = download_file({server.url() + "gone.ttf", dir / "gone.ttf", {}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.error, "HTTP 404");
  EXPECT_FALSE(fs::exists(dir / "gone.ttf"));
  EXPECT_FALSE(fs::exists(dir / "gone.ttf.part"));

  const DownloadResult nobody = download_file({"http://127.0.0.1:1/x.ttf", dir / "x.ttf", {}});
  EXPECT_FALSE(nobody.ok);
  EXPECT_FALSE(nobody.error.empty());
  EXPECT_FALSE(fs::exists(dir / "x.ttf.part"));
}

TEST(Download, PathsAreEncodedKeepingSlashes) {
  EXPECT_EQ(url_path_encode("montserrat/Montserrat[wght].ttf"), "montserrat/Montserrat%5Bwght%5D.ttf");
  EXPECT_EQ(url_path_encode("merriweather/Merriweather[opsz,wdth,wght].ttf"),
            "merriweather/Merriweather%5Bopsz%2Cwdth%2Cwght%5D.ttf");
  EXPECT_EQ(url_path_encode("a b/ü~_-."), "a%20b/%C3%BC~_-.");
}

}  // namespace
}  // namespace montra::test

namespace montra::test {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::string body_of(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  return s;
}

constexpr size_t MIB = size_t{1} << 20;

TEST(ResumableDownload, ACancelKeepsThePartAndTheNextAttemptAsksForTheRest) {
  TempDir dir;
  const std::string body = body_of(3 * MIB + 100);
  FileServer server({{"/m.gguf", {200, body, true}}});
  ResumableDownloadOptions o;
  o.url = server.url() + "m.gguf";
  o.target = dir / "m.gguf";
  o.headers = {"User-Agent: Montra"};
  std::vector<uint64_t> seen;
  o.on_progress = [&](const DownloadProgress& p) {
    seen.push_back(p.done);
    EXPECT_EQ(p.total, std::optional<uint64_t>(body.size()));
    return p.done < MIB;  // stop once the first chunk is on disk
  };
  const ResumableDownloadResult cut = download_resumable(o);
  EXPECT_EQ(cut.end, ResumableDownloadResult::End::Cancelled);
  EXPECT_FALSE(fs::exists(dir / "m.gguf"));
  ASSERT_TRUE(fs::exists(dir / "m.gguf.part"));
  EXPECT_EQ(fs::file_size(dir / "m.gguf.part"), MIB);
  EXPECT_EQ(seen, (std::vector<uint64_t>{0, MIB}));

  seen.clear();
  o.on_progress = [&](const DownloadProgress& p) {
    seen.push_back(p.done);
    return true;
  };
  const ResumableDownloadResult rest = download_resumable(o);
  ASSERT_TRUE(rest.ok()) << rest.error;
  EXPECT_EQ(rest.status, 206);
  EXPECT_EQ(rest.size, body.size());
  EXPECT_EQ(slurp(dir / "m.gguf"), body);
  EXPECT_FALSE(fs::exists(dir / "m.gguf.part"));
  EXPECT_EQ(server.ranges(), (std::vector<std::string>{"", "bytes=1048576-"}));
  // Progress goes on from the resumed bytes, once per whole chunk.
  EXPECT_EQ(seen, (std::vector<uint64_t>{MIB, 2 * MIB, 3 * MIB}));
}

TEST(ResumableDownload, HowTheServerAnswersAResumedRequest) {
  const std::string body = body_of(5000);
  struct Case {
    const char* what;
    FileServer::Answer answer;
    std::string part;                   // held before
    std::optional<uint64_t> size_hint;  // the catalogue's size
    ResumableDownloadResult::End end;
    std::string file;  // what lands under the name ("" = nothing)
    bool part_after;
  };
  const Case cases[] = {
      {"416: the part was already whole",
       {200, body, true},
       body,
       {},
       ResumableDownloadResult::End::Done,
       body,
       false},
      {"200 to a resumed request starts over",
       {200, body},
       "zzzz",
       {},
       ResumableDownloadResult::End::Done,
       body,
       false},
      {"a short 206 whose sizes add up",
       {200, body, true},
       body.substr(0, 1000),
       9'000'000,
       ResumableDownloadResult::End::Done,
       body,
       false},
      {"no length, near the expected size",
       {200, body, false, true},
       "",
       5100,
       ResumableDownloadResult::End::Done,
       body,
       false},
      {"no length, far from the expected size",
       {200, body, false, true},
       "",
       9000,
       ResumableDownloadResult::End::Incomplete,
       "",
       true},
      {"an error status writes nothing and keeps the part",
       {404, "gone"},
       "abc",
       {},
       ResumableDownloadResult::End::Failed,
       "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    FileServer server({{"/f", c.answer}});
    if (!c.part.empty()) put(dir / "f.part", c.part);
    ResumableDownloadOptions o;
    o.url = server.url() + "f";
    o.target = dir / "f";
    o.size_hint = c.size_hint;
    const ResumableDownloadResult r = download_resumable(o);
    EXPECT_EQ(r.end, c.end) << r.error;
    EXPECT_EQ(fs::exists(dir / "f"), !c.file.empty());
    if (!c.file.empty()) {
      EXPECT_EQ(slurp(dir / "f"), c.file);
    }
    EXPECT_EQ(fs::exists(dir / "f.part"), c.part_after);
    if (c.end == ResumableDownloadResult::End::Failed) {
      EXPECT_EQ(slurp(dir / "f.part"), c.part);
    }
    if (!c.part.empty()) {
      EXPECT_EQ(server.ranges().at(0), "bytes=" + std::to_string(c.part.size()) + "-");
    }
  }
}

}  // namespace
}  // namespace montra::test

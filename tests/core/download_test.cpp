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

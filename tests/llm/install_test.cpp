// Installing a server build reads three kinds of outside input: the release listing, the published
// digest and the archive. None of them may lead to a wrong build or a file written outside its folder.

#include "llm/install.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/crypto.h"
#include "fixtures/archive_writer.h"
#include "fixtures/temp_dir.h"

namespace montra::test {
namespace {

namespace fs = std::filesystem;

const char* LISTING = R"([
  {"tag_name": "b5001", "assets": [
    {"name": "llama-b5001-bin-ubuntu-vulkan-x64.tar.gz", "size": 10, "digest": "sha256:aa",
     "browser_download_url": "https://example/v.tar.gz"},
    {"name": "llama-b5001-bin-win-cpu-x64.zip", "size": 20, "browser_download_url": "https://example/w.zip"}]},
  {"tag_name": "b5000", "assets": [
    {"name": "llama-b5000-bin-ubuntu-x64.tar.gz", "size": 30, "digest": "sha256:bb",
     "browser_download_url": "https://example/u.tar.gz"},
    {"name": "llama-b5000-bin-ubuntu-x64.tar.gz.sig", "size": 1, "browser_download_url": "https://example/s"}]}
])";

TEST(ServerInstall, TheNewestAssetOfTheBuildIsChosen) {
  struct Case {
    std::string pattern, build, name;
  };
  const Case cases[] = {
      {"ubuntu-vulkan-x64", "b5001", "llama-b5001-bin-ubuntu-vulkan-x64.tar.gz"},
      {"ubuntu-x64", "b5000", "llama-b5000-bin-ubuntu-x64.tar.gz"},
      {"win-cpu-x64", "b5001", "llama-b5001-bin-win-cpu-x64.zip"},
      {"macos-arm64", "", ""},
      {"ubuntu-.*", "", ""},  // the pattern is taken literally
  };
  for (const Case& c : cases) {
    const auto a = find_server_asset(LISTING, c.pattern);
    EXPECT_EQ(a.has_value(), !c.build.empty()) << c.pattern;
    if (!a) continue;
    EXPECT_EQ(a->build, c.build);
    EXPECT_EQ(a->name, c.name);
  }
  const auto u = find_server_asset(LISTING, "ubuntu-x64");
  EXPECT_EQ(u->url, "https://example/u.tar.gz");
  EXPECT_EQ(u->digest, "sha256:bb");
  EXPECT_EQ(u->size, 30u);
  EXPECT_EQ(find_server_asset(LISTING, "win-cpu-x64")->digest, "");
  for (const char* broken : {"", "{}", "[1, 2]", R"([{"assets": {"name": 1}}])", "[[[", "null"})
    EXPECT_FALSE(find_server_asset(broken, "ubuntu-x64")) << broken;
}

TEST(ServerInstall, OnlyTheExactPublishedDigestVerifies) {
  const std::string sum = sha256_hex("archive");
  EXPECT_TRUE(digest_matches("sha256:" + sum, sum));
  std::string upper = sum;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(digest_matches("sha256:" + upper, sum));
  EXPECT_FALSE(digest_matches("", sum));
  EXPECT_FALSE(digest_matches(sum, sum));
  EXPECT_FALSE(digest_matches("sha512:" + sum, sum));
  EXPECT_FALSE(digest_matches("sha256:" + sha256_hex("other"), sum));
  EXPECT_FALSE(digest_matches("sha256:" + sum.substr(0, 63), sum.substr(0, 63)));
}

TEST(ServerInstall, EntryPathsAndLinkTargets) {
  EXPECT_EQ(safe_entry_path("build/bin/llama-server"), fs::path("build/bin/llama-server"));
  EXPECT_EQ(safe_entry_path("./build//bin/"), fs::path("build/bin"));
  for (const char* bad :
       {"", "/etc/passwd", "../x", "a/../../x", "a/..", "C:/x", "\\\\host\\x", "a\\..\\x", ".", "./"})
    EXPECT_FALSE(safe_entry_path(bad)) << bad;

  EXPECT_TRUE(link_stays_inside("build/bin/libllama.so", "libllama.so.1"));
  EXPECT_TRUE(link_stays_inside("build/bin/x", "../lib/y"));
  EXPECT_TRUE(link_stays_inside("build/x", ".."));
  EXPECT_FALSE(link_stays_inside("build/x", "../.."));
  EXPECT_FALSE(link_stays_inside("x", ".."));
  EXPECT_FALSE(link_stays_inside("x", "/etc/passwd"));
  EXPECT_FALSE(link_stays_inside("a/x", "b/../../../y"));
  EXPECT_FALSE(link_stays_inside("x", ""));
}

TEST(ServerInstall, AGoodArchiveUnpacksWhateverItsForm) {
  for (const char* name : {"b.tar.gz", "b.zip"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    write_archive(
        dir / name,
        {dir_entry("build/"), file_entry("build/bin/llama-server", "#!/bin/sh\n", 04755),
         file_entry("build/bin/libggml.so.1", "elf"), link_entry("build/bin/libggml.so", "libggml.so.1")});
    const UnpackResult r = unpack_archive(dir / name, dir / "out");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.files, 2);
    std::ifstream in(dir / "out" / "build/bin/libggml.so");
    std::string text;
    in >> text;
    EXPECT_EQ(text, "elf");
    // No set-id bits come out of an archive.
    const auto perms = fs::status(dir / "out" / "build/bin/llama-server").permissions();
    EXPECT_EQ(perms & fs::perms::set_uid, fs::perms::none);
  }
}

TEST(ServerInstall, HostileArchivesAreRefusedWithoutWritingOutside) {
  struct Case {
    const char* what;
    std::vector<ArchiveEntry> entries;
  };
  const Case cases[] = {
      {"a parent step", {file_entry("ok.txt", "x"), file_entry("../escaped.txt", "x")}},
      {"a deeper parent step", {file_entry("a/b/../../../escaped.txt", "x")}},
      {"an absolute path", {file_entry("/tmp/escaped-absolute.txt", "x")}},
      {"a link leading out", {link_entry("link", ".."), file_entry("link/escaped.txt", "x")}},
      {"an absolute link", {link_entry("link", "/tmp")}},
      {"a link through an earlier link", {link_entry("a/up", ".."), link_entry("b", "a/up/..")}},
      {"a hard link out", {link_entry("h", "../escaped.txt", true)}},
      {"a device-like entry", {fifo_entry("fifo")}},
  };
  for (const char* ext : {".tar.gz", ".zip"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ext);
      // Zip has no hard links or special files: its writer stores them as plain files.
      if (std::string(ext) == ".zip" &&
          (std::string(c.what) == "a device-like entry" || std::string(c.what) == "a hard link out"))
        continue;
      TempDir dir;
      const fs::path archive = dir / (std::string("a") + ext);
      write_archive(archive, c.entries);
      const fs::path out = dir / "deep" / "out";
      const UnpackResult r = unpack_archive(archive, out);
      EXPECT_FALSE(r.ok);
      EXPECT_FALSE(r.error.empty());
      EXPECT_FALSE(fs::exists(dir / "deep" / "escaped.txt"));
      EXPECT_FALSE(fs::exists(dir / "escaped.txt"));
      EXPECT_FALSE(fs::exists("/tmp/escaped-absolute.txt"));
      // Whatever was made lies inside the folder.
      for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
        if (e.path() == archive) continue;
        EXPECT_TRUE(e.path().string().rfind(out.string(), 0) == 0 ||
                    out.string().rfind(e.path().string(), 0) == 0)
            << e.path();
      }
    }
  }
}

TEST(ServerInstall, ABrokenArchiveIsAnError) {
  TempDir dir;
  std::ofstream(dir / "x.tar.gz") << "this is not an archive";
  const UnpackResult r = unpack_archive(dir / "x.tar.gz", dir / "out");
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.empty());
}

}  // namespace
}  // namespace montra::test

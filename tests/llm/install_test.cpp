// Installing a server build reads three kinds of outside input: the release listing, the published
// digest and the archive. None of them may lead to a wrong build or a file written outside its folder.

#include "llm/install.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "core/crypto.h"
#include "core/fs.h"
#include "fixtures/archive_writer.h"
#include "fixtures/temp_dir.h"

namespace montra::test {
namespace {

namespace fs = std::filesystem;

// The newest release comes first and lacks the plain Linux build, so a search for that one has to
// go on to the older release. The ".sig" entry contains the full name of an archive and must not
// be taken for it.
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
  // "ubuntu-x64" is no part of "ubuntu-vulkan-x64", so the newer release does not match and b5000
  // is chosen. An empty build means that nothing may be found.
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
  // A missing digest becomes empty text, which digest_matches below turns down, so such an archive
  // cannot pass as verified.
  EXPECT_EQ(find_server_asset(LISTING, "win-cpu-x64")->digest, "");
  // The listing comes from outside, so text that is not JSON and JSON of the wrong shape both have
  // to end in "nothing found" and not in an exception.
  for (const char* broken : {"", "{}", "[1, 2]", R"([{"assets": {"name": 1}}])", "[[[", "null"})
    EXPECT_FALSE(find_server_asset(broken, "ubuntu-x64")) << broken;
}

TEST(ServerInstall, OnlyTheExactPublishedDigestVerifies) {
  const std::string sum = sha256_hex("archive");
  EXPECT_TRUE(digest_matches("sha256:" + sum, sum));
  std::string upper = sum;
  // toupper is undefined for negative values, hence the step through unsigned char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(digest_matches("sha256:" + upper, sum));
  EXPECT_FALSE(digest_matches("", sum));
  // The algorithm has to be named: the bare sum is refused although its digits are right.
  EXPECT_FALSE(digest_matches(sum, sum));
  EXPECT_FALSE(digest_matches("sha512:" + sum, sum));
  EXPECT_FALSE(digest_matches("sha256:" + sha256_hex("other"), sum));
  // Both sides agree here, but 63 digits are no SHA-256 sum, so comparing the two texts would not
  // be enough.
  EXPECT_FALSE(digest_matches("sha256:" + sum.substr(0, 63), sum.substr(0, 63)));
}

TEST(ServerInstall, EntryPathsAndLinkTargets) {
  EXPECT_EQ(safe_entry_path("build/bin/llama-server"), fs::path("build/bin/llama-server"));
  // Single dots, doubled slashes and the closing slash are dropped, so later checks see one form
  // of each path.
  EXPECT_EQ(safe_entry_path("./build//bin/"), fs::path("build/bin"));
  // "a/..", "." and "./" do not lead out but name the folder itself, which is no entry.
  // Backslashes and drive letters are refused on every system, since Windows would read them as
  // separators and roots.
  for (const char* bad :
       {"", "/etc/passwd", "../x", "a/../../x", "a/..", "C:/x", "\\\\host\\x", "a\\..\\x", ".", "./"})
    EXPECT_FALSE(safe_entry_path(bad)) << bad;

  EXPECT_TRUE(link_stays_inside("build/bin/libllama.so", "libllama.so.1"));
  // The target counts from the folder that holds the link: build/bin plus ../lib/y is build/lib/y,
  // still inside.
  EXPECT_TRUE(link_stays_inside("build/bin/x", "../lib/y"));
  // This ends at the top folder itself, which is allowed; one step more, as in the next line, is
  // not.
  EXPECT_TRUE(link_stays_inside("build/x", ".."));
  EXPECT_FALSE(link_stays_inside("build/x", "../.."));
  EXPECT_FALSE(link_stays_inside("x", ".."));
  EXPECT_FALSE(link_stays_inside("x", "/etc/passwd"));
  // The target goes down before it goes up, so checking its first part would miss that
  // a/b/../../../y ends above the top.
  EXPECT_FALSE(link_stays_inside("a/x", "b/../../../y"));
  EXPECT_FALSE(link_stays_inside("x", ""));
}

TEST(ServerInstall, AGoodArchiveUnpacksWhateverItsForm) {
  for (const char* name : {"b.tar.gz", "b.zip"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    // The mode 04755 carries the set-user-id bit, which is looked for after unpacking. The library
    // link comes after its target, as in an ordinary archive.
    write_archive(
        dir / name,
        {dir_entry("build/"), file_entry("build/bin/llama-server", "#!/bin/sh\n", 04755),
         file_entry("build/bin/libggml.so.1", "elf"), link_entry("build/bin/libggml.so", "libggml.so.1")});
    const UnpackResult r = unpack_archive(dir / name, dir / "out");
    ASSERT_TRUE(r.ok) << r.error;
    // The folder and the link are not counted, just the two regular files.
    EXPECT_EQ(r.files, 2);
    // Opened through the link, so the text arrives only if the link was made and points to the
    // right file.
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
  // In the case with two links each passes when judged by its text: a/up goes to the top folder,
  // and a/up/.. reads as a. On disk, however, a/up already is the top folder, so b would lead
  // above it. Links made earlier must therefore be taken into account.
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
      // Two levels deep, so that an escape by one or two steps still lands in the temporary
      // folder, where the checks below can see it.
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
        // An entry may lie below the output folder, so that its path begins with that folder's, or
        // be one of its parents, such as "deep", so that the output path begins with the entry's.
        EXPECT_TRUE(e.path().string().rfind(out.string(), 0) == 0 ||
                    out.string().rfind(e.path().string(), 0) == 0)
            << e.path();
      }
    }
  }
}

// What is left in `dir` besides the archive: the names of its entries.
std::vector<std::string> left_in(const fs::path& dir, const fs::path& archive) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path() != archive) out.push_back(fs::relative(e.path(), dir).string());
  // Folder iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ServerInstall, AnArchiveBeyondTheLimitsLeavesNothingUnpacked) {
  std::vector<ArchiveEntry> many = {dir_entry("build/")};
  // With the folder entry this makes 10001 entries, one more than the default allows. The files
  // are empty, so the byte limit cannot be what stops them.
  for (int i = 0; i < 10'000; ++i) many.push_back(file_entry("build/f" + std::to_string(i), ""));
  struct Case {
    const char* what;
    std::vector<ArchiveEntry> entries;
    UnpackLimits limits;
    std::string error;
  };
  // In the second case each file has 614400 bytes and is within the limit of 1048576; together
  // they have 1228800. The bytes must therefore be added up over the whole archive.
  const Case cases[] = {
      // A few kilobytes of archive that unpack to 3 MiB.
      {"too many bytes in one file",
       {dir_entry("build/"), file_entry("build/zeros", std::string(3 << 20, '\0'))},
       {.bytes = 1 << 20},
       "the archive unpacks to more than 1048576 bytes"},
      {"too many bytes together",
       {file_entry("a", std::string(600 << 10, 'a')), file_entry("b", std::string(600 << 10, 'b'))},
       {.bytes = 1 << 20},
       "the archive unpacks to more than 1048576 bytes"},
      {"too many entries for a build", many, {}, "the archive holds more than 10000 entries"},
  };
  for (const char* ext : {".tar.gz", ".zip"})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ext);
      TempDir dir;
      const fs::path archive = dir / (std::string("a") + ext);
      write_archive(archive, c.entries);
      // Shows that the size of the archive says nothing about what comes out of it: the limit has
      // to be applied while unpacking.
      EXPECT_LT(fs::file_size(archive), c.limits.bytes);  // the archive itself is within them
      // An earlier build in the folder stays as it was.
      write_text(dir / "out" / "kept", "earlier");
      const UnpackResult r = unpack_archive(archive, dir / "out", c.limits);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, c.error);
      // Neither a half-filled folder nor a working folder is left, and the earlier build is still
      // in place. The new files may take its place only after the last entry has been accepted.
      EXPECT_EQ(left_in(dir.path(), archive), (std::vector<std::string>{"out", "out/kept"}));
      // Within the limits the same archive unpacks, in place of the earlier folder.
      UnpackLimits wide = c.limits;
      wide.bytes = 4 << 20;
      wide.entries = 10'001;
      const UnpackResult fits = unpack_archive(archive, dir / "out", wide);
      ASSERT_TRUE(fits.ok) << fits.error;
      // The earlier folder is replaced as a whole, not merged, so no file of an old build mixes
      // with the new one.
      EXPECT_FALSE(fs::exists(dir / "out" / "kept"));
      EXPECT_FALSE(fs::exists(dir / ".out.unpacking"));
    }
}

TEST(ServerInstall, TheModelHubListingGivesEachFilesSizeAndDigest) {
  const std::string sum = sha256_hex("model");
  std::string upper = sum;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The raw text is closed and reopened around each sum, which puts the computed digest between
  // the JSON quotes. Where a file has an "lfs" part, the size and digest in it describe the real
  // content; the outer size of 135 belongs to the small pointer file.
  const std::string listing = R"([
    {"type": "file", "oid": "aa", "size": 1519, "path": ".gitattributes"},
    {"type": "file", "oid": "bb", "size": 135, "path": "m.gguf",
     "lfs": {"oid": ")" + sum + R"(", "size": 1107409952, "pointerSize": 135}},
    {"type": "file", "size": 20, "path": "upper.gguf", "lfs": {"oid": ")" + upper + R"(", "size": 21}},
    {"type": "file", "size": 30, "path": "short-oid.gguf", "lfs": {"oid": "abc", "size": 31}},
    {"type": "directory", "oid": "cc", "size": 0, "path": "docs"},
    {"type": "file", "size": -1, "path": "negative"},
    {"type": "file", "size": 1.5, "path": "fraction"},
    {"type": "file", "size": "12", "path": "text"},
    {"type": "file", "size": 12, "path": ""},
    {"type": "file", "size": 12},
    {"type": "file", "path": "pointer-without-size", "size": 12, "lfs": {"oid": ")" + sum + R"("}},
    "junk", 7
  ])";
  const std::map<std::string, HubFile> files = read_hub_listing(listing);
  std::vector<std::string> names;
  for (const auto& [name, f] : files) names.push_back(name);
  // Folders, entries without a usable path and sizes that are not whole, non-negative numbers are
  // left out. So is a file whose "lfs" part lacks a size, since the outer size would be that of
  // the pointer. The map keeps the names sorted.
  EXPECT_EQ(names, (std::vector<std::string>{".gitattributes", "m.gguf", "short-oid.gguf", "upper.gguf"}));
  EXPECT_EQ(files.at(".gitattributes").size, 1519u);
  EXPECT_EQ(files.at(".gitattributes").sha256, "");  // a git object id is no file digest
  EXPECT_EQ(files.at("m.gguf").size, 1107409952u);
  EXPECT_EQ(files.at("m.gguf").sha256, sum);
  // The listing had this sum in capitals; it is stored in lower case, the form sha256_hex gives.
  EXPECT_EQ(files.at("upper.gguf").sha256, sum);
  EXPECT_EQ(files.at("upper.gguf").size, 21u);
  // An object id of the wrong length costs the file its digest but not its place in the list.
  EXPECT_EQ(files.at("short-oid.gguf").sha256, "");
  for (const char* broken : {"", "{}", "null", "[[[", R"({"path": "m.gguf", "size": 1})"})
    EXPECT_TRUE(read_hub_listing(broken).empty()) << broken;
}

TEST(ServerInstall, ABrokenArchiveIsAnError) {
  TempDir dir;
  // The stream is a temporary that closes at the end of this statement, so the text is on disk
  // before the archive is opened.
  std::ofstream(dir / "x.tar.gz") << "this is not an archive";
  const UnpackResult r = unpack_archive(dir / "x.tar.gz", dir / "out");
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.empty());
}

}  // namespace
}  // namespace montra::test

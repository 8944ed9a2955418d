/*
 * Exercises the file helpers on a real file system: atomic replacement, private modes, failed
 * writes, path containment, temporary names, reading, home expansion and modification times. Tests
 * that touch the disk each make their own TempDir. Most files are put in place with atomic_write
 * and read back through read_file, often by way of content(), so a fault in either helper can show
 * in several tests.
 */
#include "core/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/temp_dir.h"

namespace fs = std::filesystem;
using montra::test::TempDir;

namespace {
// A failed read becomes a visible marker, so a comparison fails with a readable value.
std::string content(const fs::path& p) { return montra::read_file(p).value_or("<missing>"); }
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits. If stat fails, the zeroed struct gives 0, which cannot pass
  // for 0600.
  return st.st_mode & 0777;
}
}  // namespace

TEST(Fs, AtomicWriteCreatesParentsAndReplaces) {
  TempDir dir;
  auto target = dir.path() / "a" / "b" / "state.json";
  montra::atomic_write(target, "first");
  EXPECT_EQ(content(target), "first");
  // Contents go from 5 bytes to 29 to none, so leftovers of an earlier version would show.
  montra::atomic_write(target, "second, longer than the first");
  EXPECT_EQ(content(target), "second, longer than the first");
  montra::atomic_write(target, "");
  EXPECT_EQ(content(target), "");
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
  // A count of one also catches a temporary file left under a name other than state.json.tmp.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

TEST(Fs, PrivateFilesAreForTheUserAlone) {
  TempDir dir;
  auto key = dir.path() / "billing.json";
  // The target must already exist with wider permissions: the private write has to narrow 0644 to
  // 0600, not just keep the old mode.
  montra::atomic_write(key, "old");
  ::chmod(key.c_str(), 0644);
  montra::atomic_write_private(key, "{\"key\": \"secret\"}");
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(content(key), "{\"key\": \"secret\"}");
  montra::atomic_write_private(dir.path() / "new.json", "x");
  EXPECT_EQ(mode_of(dir.path() / "new.json"), 0600u);
}

TEST(Fs, FailedWriteThrowsAndKeepsTheOldFile) {
  TempDir dir;
  // Permission bits do not stop root, so the failures are made with folders in the way.
  auto blocked_tmp = dir.path() / "a.json";
  montra::atomic_write(blocked_tmp, "old a");
  fs::create_directories(dir.path() / "a.json.tmp" / "x");  // the temporary file cannot be created

  auto folder_target = dir.path() / "b";
  fs::create_directories(folder_target / "x");  // the rename over the target fails

  auto under_file = dir.path() / "a.json" / "c.json";  // a parent that is a file

  for (const auto& target : {blocked_tmp, folder_target, under_file}) {
    SCOPED_TRACE(target.string());
    EXPECT_THROW(montra::atomic_write(target, "new"), std::system_error);
  }
  EXPECT_EQ(content(blocked_tmp), "old a");
  EXPECT_TRUE(fs::is_directory(folder_target / "x"));
  // Of the three targets, only this one gets as far as a written temporary file before failing, so
  // cleanup is checked here.
  EXPECT_FALSE(fs::exists(dir.path() / "b.tmp")) << "the temporary file was left behind";
}

TEST(Fs, PathWithin) {
  TempDir dir;
  auto root = dir.path() / "root";
  auto outside = dir.path() / "outside";
  fs::create_directories(root / "sub");
  fs::create_directories(outside);
  fs::create_directories(dir.path() / "root2");
  fs::create_directory_symlink(outside, root / "escape");
  fs::create_directory_symlink(root / "sub", dir.path() / "link-in");

  // Answers follow the resolved location, not the spelling: root/sub/../../outside climbs from sub
  // to root, then to its parent, and ends in the sibling folder. Paths need not exist.
  struct Case {
    fs::path path;
    bool within;
  } cases[] = {
      {root / "sub" / "clip.mp4", true},
      {root, true},
      {root / "not-yet" / "there.txt", true},
      {root / "sub" / ".." / ".." / "outside", false},
      {dir.path() / "root2" / "x", false},   // a name that merely starts the same
      {root / "escape" / "x", false},        // a link inside that points outside
      {dir.path() / "link-in" / "x", true},  // a link outside that points inside
      {"/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(montra::path_within(c.path, root), c.within) << c.path;
}

// Temporary names of racing writers: unique across threads, and marked with this process.
TEST(Fs, UniqueSuffix) {
  // Sized up front so that threads need no lock: thread 2 writes only slots 200 to 299, and the
  // vector never reallocates.
  std::vector<std::string> seen(400);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&seen, t] {
      for (int i = 0; i < 100; ++i) seen[static_cast<size_t>(t * 100 + i)] = montra::unique_suffix();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
  for (const std::string& s : seen) EXPECT_TRUE(s.starts_with(std::to_string(::getpid()) + "-")) << s;
}

TEST(Fs, ReadFile) {
  TempDir dir;
  EXPECT_FALSE(montra::read_file(dir.path() / "missing").has_value());
  EXPECT_FALSE(montra::read_file(dir.path()).has_value());
  try {
    montra::read_file_or_throw(dir.path() / "missing");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find((dir.path() / "missing").string()), std::string::npos);
  }
  // The explicit length keeps the zero byte; without it the string would end after "a".
  std::string bytes("a\0b\xff", 4);
  montra::atomic_write(dir.path() / "bin", bytes);
  EXPECT_EQ(montra::read_file_or_throw(dir.path() / "bin"), bytes);
}

TEST(Fs, ExpandUserAndMtime) {
  TempDir dir;
  {
    montra::test::ScopedEnv home("HOME", dir.path().c_str());
    EXPECT_EQ(montra::expand_user("~"), dir.path());
    EXPECT_EQ(montra::expand_user("~/Videos/a.mp4"), dir.path() / "Videos" / "a.mp4");
    // A tilde counts only as the whole first component.
    EXPECT_EQ(montra::expand_user("/x/~/y"), fs::path("/x/~/y"));
    EXPECT_EQ(montra::expand_user("~other"), fs::path("~other"));
  }

  EXPECT_FALSE(montra::mtime_of(dir.path() / "missing").has_value());
  montra::atomic_write(dir.path() / "f", "x");
  // The first entry is the access time, left alone; the second sets 1700000000 s plus half a
  // second, which a double holds exactly.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() / "f").c_str(), times, 0), 0);
  EXPECT_DOUBLE_EQ(*montra::mtime_of(dir.path() / "f"), 1700000000.5);
}

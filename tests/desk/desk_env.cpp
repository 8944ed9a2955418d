/*
 * Gives the whole test process one temporary folder tree, points HOME, the XDG folders and
 * MONTRA_DATA_DIR into it before the first test runs, and deletes it after the last.
 */
#include "desk/desk_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace montra::test {

namespace {

std::filesystem::path make_root() {
  std::string pattern = (std::filesystem::temp_directory_path() / "montra-desk-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the pattern must be a writable buffer.
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

class DeskEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const auto& root = test_root();
    for (const char* d : {"home", "config", "data", "program"}) std::filesystem::create_directories(root / d);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("MONTRA_DATA_DIR", test_program_dir().c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    // With an error code passed in, a failed cleanup does not throw.
    std::filesystem::remove_all(test_root(), ec);
  }
};

// Registered before main runs; gtest owns and deletes the object.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new DeskEnvironment);

}  // namespace

const std::filesystem::path& test_root() {
  static const std::filesystem::path root = make_root();
  return root;
}

std::filesystem::path test_program_dir() { return test_root() / "program"; }

}  // namespace montra::test

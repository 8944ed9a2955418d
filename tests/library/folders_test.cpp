// Which folders of a project folder are the program's own and which no walk over the footage enters.

#include "library/folders.h"

#include <gtest/gtest.h>

namespace montra::test {
namespace {

TEST(Folders, ServiceAndHiddenFoldersAreSkippedAndNothingElse) {
  struct Case {
    const char* name;
    bool service, skipped;
  } cases[] = {
      {"_montra", true, true},  {"_editbay", true, true},   {".git", false, true},
      {".", false, true},       {"..", false, true},        {"", false, true},
      {"Day 1", false, false},  {"_montra2", false, false}, {"montra", false, false},
      {"_Montra", false, false}, {"день_2", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_service_folder(c.name), c.service) << c.name;
    EXPECT_EQ(is_skipped_folder(c.name), c.skipped) << c.name;
  }
}

}  // namespace
}  // namespace montra::test

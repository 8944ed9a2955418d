/*
 * Checks the log's local time stamp and the Python-like text of its values.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include "fixtures/temp_dir.h"

#include <cstdlib>
#include <ctime>

TEST(Log, StampIsLocalHoursMinutesSeconds) {
  {
    // 3723 s is 1 h, 2 min and 3 s; tzset makes the C library reread TZ.
    montra::test::ScopedEnv tz("TZ", "UTC");
    ::tzset();
    EXPECT_EQ(montra::log_stamp(3723), "[01:02:03]");
  }
  {
    montra::test::ScopedEnv tz("TZ", "UTC-3");  // three hours east
    ::tzset();
    EXPECT_EQ(montra::log_stamp(3723), "[04:02:03]");
  }
  ::tzset();
}

TEST(Log, PartsAreWrittenAsPythonWould) {
  EXPECT_EQ(montra::log_text(2.0), "2.0");
  EXPECT_EQ(montra::log_text(true), "True");
  EXPECT_EQ(montra::log_text(42), "42");
  EXPECT_EQ(montra::log_text(std::filesystem::path("/a/b")), "/a/b");

  testing::internal::CaptureStdout();
  montra::log("scan", 3, "files", 1.5, false);
  std::string line = testing::internal::GetCapturedStdout();
  // The 10-character stamp varies, so it is cut off; substr would throw on a shorter line.
  ASSERT_GE(line.size(), 11u);
  EXPECT_EQ(line.substr(10), " scan 3 files 1.5 False\n");
}

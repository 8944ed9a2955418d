/*
 * Checks montra::Regex on UTF-8 text: what counts as a word character or digit, how groups and
 * positions are reported, and how the options, find_all and replace_all behave. A search gives an
 * optional match that is empty when nothing is found, while a pattern that cannot be compiled
 * throws from the constructor.
 */
#include "core/regex.h"

#include <gtest/gtest.h>

using montra::Regex;

TEST(Regex, UnicodeWordCharacters) {
  struct Case {
    const char* pattern;
    const char* subject;
    std::optional<std::string> found;
  } cases[] = {
      {R"(\w+)", "  Привет, мир", "Привет"},
      {R"(\bмир\b)", "Привет, мир!", "мир"},
      {R"(\bмир\b)", "Привет, мирный", std::nullopt},
      {R"(\d+)", "кадр ٣٤ 12", "٣٤"},  // Unicode digits count as digits
      {R"(b)", "abc", "b"},            // a search, not a whole match
      {R"(b)",
       "a\xff"
       "b",
       "b"},  // invalid UTF-8 is searched, not refused
      {R"(x)",
       "a\xff"
       "b",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    std::optional<Regex::Match> m;
    ASSERT_NO_THROW(m = Regex(c.pattern).search(c.subject));
    if (c.found) {
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->str(0), *c.found);
    } else {
      EXPECT_FALSE(m.has_value());
    }
  }
}

TEST(Regex, GroupsAndPositions) {
  auto m = Regex("(a)|(b)").search("xb");
  ASSERT_TRUE(m);
  // Group 1 took no part in the match: it is nullopt in groups, "" through str(1), and its span
  // starts at npos.
  EXPECT_FALSE(m->groups[1].has_value());
  EXPECT_EQ((*m)[2], "b");
  EXPECT_EQ(m->str(1), "");
  EXPECT_EQ(m->spans[0], (std::pair<size_t, size_t>{1, 2}));
  EXPECT_EQ(m->spans[1].first, std::string::npos);

  Regex re("b");
  // match_at accepts a match only at the given offset, 0 by default, and "b" stands at offset 1.
  EXPECT_FALSE(re.match_at("abc").has_value());
  EXPECT_TRUE(re.match_at("abc", 1).has_value());
  EXPECT_FALSE(re.search("abc", 2).has_value());
  // A start beyond the end of the text means no match, not an error.
  EXPECT_FALSE(re.search("abc", 10).has_value());
}

TEST(Regex, OptionsFindAllAndReplace) {
  EXPECT_TRUE(Regex("привет", {.caseless = true}).found_in("ПРИВЕТ"));
  EXPECT_FALSE(Regex("привет").found_in("ПРИВЕТ"));
  EXPECT_TRUE(Regex("^b", {.multiline = true}).found_in("a\nb"));
  EXPECT_TRUE(Regex("a.b", {.dotall = true}).found_in("a\nb"));

  auto all = Regex(R"(\w+)").find_all("один два, три");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].str(0), "три");
  // The matches are an empty one before "ё", then "x", then an empty one at the end. Stepping by
  // bytes would add a fourth inside the two-byte "ё".
  EXPECT_EQ(Regex("x*").find_all("ёx").size(), 3u);  // empty matches step over whole characters

  EXPECT_EQ(Regex(R"((\w+)@(\w+))").replace_all("кот@дом и a@b", "$2:$1"), "дом:кот и b:a");
}

TEST(Regex, BadPatternThrows) {
  try {
    Regex bad("(unclosed");
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    // rfind with position 0 can match only at the start, so this checks that the message begins
    // with the pattern.
    EXPECT_EQ(std::string(e.what()).rfind("(unclosed: ", 0), 0u) << e.what();
  }
}

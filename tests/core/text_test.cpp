/*
 * Checks the text helpers against fixed answers: rounding and number forms, character counts over
 * UTF-8, shell quoting, lower case and the choice between Russian and English. Most of it runs
 * from an input straight to a result, but the language tests work on shared state: set_lang
 * changes a setting of the whole process, and a LangScope overrides it on its own thread until the
 * scope ends. Those tests finish by setting English again.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <string>

// Expected values are what Python prints for the same input (round(), repr(), shlex.quote()).

TEST(Text, RoundHalfEvenOnTheBinaryValue) {
  struct Case {
    double x;
    // A negative count rounds to the left of the point: with -2, 1250 is a tie between 1200 and
    // 1300 and goes to the even 12 hundreds, while 1350 goes to 14.
    int digits;
    double expected;
  } cases[] = {
      {0.125, 2, 0.12},                    // an exact tie goes to the even neighbour
      {0.375, 2, 0.38}, {2.675, 2, 2.67},  // 2.675 is stored a little below the tie
      {0.5, 0, 0.0},    {1.5, 0, 2.0},      {2.5, 0, 2.0},        {-2.5, 0, -2.0},
      {1.005, 2, 1.0},  {12.3456, 1, 12.3}, {1250.0, -2, 1200.0}, {1350.0, -2, 1400.0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(montra::round_half_even(c.x, c.digits), c.expected) << c.x << " " << c.digits;
}

TEST(Text, NumberForms) {
  struct Case {
    double x;
    // This form drops the ".0" that py keeps for whole numbers. Both change to an exponent at 1e16
    // and at 1.5e-05, but not yet at 0.0001.
    const char* g;
    const char* py;
  } cases[] = {
      {12.0, "12", "12.0"},
      {2.5, "2.5", "2.5"},
      {-5.0, "-5", "-5.0"},
      {0.0, "0", "0.0"},
      {0.1, "0.1", "0.1"},
      {29.97, "29.97", "29.97"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {1e20, "1e+20", "1e+20"},
      {1e16, "1e+16", "1e+16"},
      {1.5e-05, "1.5e-05", "1.5e-05"},
      {0.0001, "0.0001", "0.0001"},
      {123456789.0, "123456789", "123456789.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(montra::fmt_g(c.x), c.g);
    EXPECT_EQ(montra::py_float(c.x), c.py);
  }
  EXPECT_EQ(montra::fmt_fixed(2.345, 1), "2.3");
  // The tie goes to the even zero, and the sign of the input is kept.
  EXPECT_EQ(montra::fmt_fixed(-0.5, 0), "-0");
}

TEST(Text, ShortTextCountsCharactersNotBytes) {
  struct Case {
    std::string s;
    // "Привет мир" has 10 characters, so a limit of 3 leaves "+7", while a limit of exactly 10
    // returns the text unchanged with no mark.
    size_t n;
    std::string expected;
  } cases[] = {
      {"Привет мир", 3, "При… (+7)"},
      {"Привет мир", 10, "Привет мир"},
      {"abcdef", 4, "abcd… (+2)"},
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(montra::short_text(c.s, c.n), c.expected);
  EXPECT_EQ(montra::utf8_length("Привет"), 6u);
  // The literal is split because "b" is a hex digit and would otherwise become part of the \xff
  // escape.
  EXPECT_EQ(montra::utf8_length("a\xff"
                                "b"),
            3u);  // a stray byte counts as one character
  EXPECT_EQ(montra::utf8_prefix("Привет", 2), "Пр");
}

TEST(Text, ShellQuoteMatchesShlex) {
  struct Case {
    std::string arg;
    // A single quote cannot be escaped inside single quotes, so for it's the quoting is closed,
    // the quote is added in double quotes, and the quoting is opened again.
    std::string expected;
  } cases[] = {
      {"", "''"},
      {"abc", "abc"},
      {"a_b@%+=:,./-", "a_b@%+=:,./-"},
      {"a b", "'a b'"},
      {"it's", "'it'\"'\"'s'"},
      {"Привет", "'Привет'"},
      {"$(rm -rf /)", "'$(rm -rf /)'"},
  };
  for (const auto& c : cases) EXPECT_EQ(montra::shell_quote(c.arg), c.expected);
  EXPECT_EQ(montra::shell_join({"ffmpeg", "-i", "my clip.mp4"}), "ffmpeg -i 'my clip.mp4'");
}

TEST(Text, InterfaceLanguage) {
  montra::set_lang("ru");
  EXPECT_EQ(montra::tl("да", "yes"), "да");
  montra::set_lang("de");  // not a language we speak: unchanged
  EXPECT_TRUE(montra::lang_is_ru());
  montra::set_lang("en");
  EXPECT_EQ(montra::tl("да", "yes"), "yes");
  EXPECT_EQ(montra::lang(), "en");
}

TEST(Text, EachRequestReadsItsOwnLanguage) {
  montra::set_lang("ru");
  // Two requests answered at the same time on two threads, in two languages: each keeps its own even
  // while the other sets the process-wide language.
  std::atomic<int> step{0};
  std::string first, second;
  std::thread a([&] {
    montra::LangScope speaks("en");
    step = 1;
    while (step != 2) std::this_thread::yield();
    first = montra::tl("да", "yes");
  });
  std::thread b([&] {
    while (step != 1) std::this_thread::yield();
    montra::set_lang("ru");
    montra::LangScope speaks("ru");
    second = montra::tl("да", "yes");
    step = 2;
  });
  a.join();
  b.join();
  EXPECT_EQ(first, "yes");
  EXPECT_EQ(second, "да");
  {
    montra::LangScope outer("en");
    {
      montra::LangScope inner("ru");
      EXPECT_EQ(montra::lang(), "ru");
    }
    EXPECT_EQ(montra::lang(), "en");
    montra::LangScope unknown("de");  // not a language we speak: the scope around it holds
    EXPECT_EQ(montra::lang(), "en");
  }
  EXPECT_EQ(montra::lang(), "ru") << "outside every scope the process-wide language speaks";
  montra::set_lang("en");
}

TEST(Text, SmallHelpers) {
  EXPECT_EQ(montra::trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(montra::trim(" \n"), "");
  // Only A to Z change here; to_lower() is the one that handles other alphabets.
  EXPECT_EQ(montra::to_lower_ascii("AbC Привет"), "abc Привет");
  EXPECT_EQ(montra::split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  // An empty text gives one empty field, not an empty list.
  EXPECT_EQ(montra::split("", ','), (std::vector<std::string>{""}));
}

TEST(Text, LowerCaseByUnicodeRules) {
  EXPECT_EQ(montra::to_lower("Озеро ЛАМА Ёлка"), "озеро лама ёлка");
  // The "ß" is a lower-case letter already and must stay one letter, not become "ss".
  EXPECT_EQ(montra::to_lower("ÉCOLE Straße ΑΘΗΝΑ"), "école straße αθηνα");
  EXPECT_EQ(montra::to_lower("MiXeD_123.MP4"), "mixed_123.mp4");
  // Broken UTF-8 passes through byte for byte.
  EXPECT_EQ(montra::to_lower(std::string("A\xff\xd0" "B")), std::string("a\xff\xd0" "b"));
}


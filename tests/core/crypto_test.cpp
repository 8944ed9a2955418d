/*
 * Pins the digests, the Base64 variants and the random tokens to exact values or sizes. The
 * digests are lowercase hex, and empty input is valid throughout. Tokens differ from run to run,
 * so only their length, alphabet and inequality are checked.
 */
#include "core/crypto.h"

#include <gtest/gtest.h>

TEST(Crypto, KnownDigests) {
  EXPECT_EQ(montra::sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(montra::sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(montra::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(montra::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Two bytes fb ff split into the six-bit values 62, 63 and 60. The first two are where the
// alphabets differ: "-_8" for URLs, "+/8=" in the standard form.
TEST(Crypto, Base64) {
  struct Case {
    std::string data;
    const char* url;
    const char* url_padded;
    const char* standard;
  } cases[] = {
      {"", "", "", ""},
      {"f", "Zg", "Zg==", "Zg=="},
      {"fo", "Zm8", "Zm8=", "Zm8="},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "-_8", "-_8=", "+/8="},
      {"\xfb\xef\xbe\xff\xff\xff", "----____", "----____", "++++////"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(montra::base64url(c.data), c.url);
    EXPECT_EQ(montra::base64url(c.data, true), c.url_padded);
    EXPECT_EQ(montra::base64(c.data), c.standard);
  }
}

TEST(Crypto, RandomTokens) {
  auto a = montra::random_token(), b = montra::random_token();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 43u);  // 32 bytes, unpadded
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(montra::random_bytes(16).size(), 16u);
  EXPECT_EQ(montra::random_bytes(0), "");
}

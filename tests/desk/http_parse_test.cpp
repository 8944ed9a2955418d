/*
 * Pins down how raw request text becomes values the desk can act on: a byte range, path segments
 * with a head and key, decoded query pairs, and a yes or no on the Host, Origin and fetch-site
 * values. The functions are called directly with strings, so no socket or file is involved and the
 * tests share no state. Where there are many inputs, a test walks a table and names the current
 * row with SCOPED_TRACE. The checks are EXPECT, so one failing row does not hide the rows after
 * it.
 */
#include "desk/http_parse.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace montra {
namespace {

// A header of nullopt means the request had no Range at all, which is distinct from an empty one.
// The length is a byte count, not an end position, and both start and length are 0 when the status
// is 416.
struct RangeCase {
  std::optional<std::string> header;
  uint64_t size;
  int status;
  uint64_t start;
  uint64_t length;
};

// The end in the header is inclusive and is cut to the last byte: "bytes=500-5000" of 1000 bytes
// ends at 999, so the length is 999 - 500 + 1 = 500. A number too large for 64 bits counts as past
// the end: as a start it gives 416, as an end it is cut like any other.
TEST(ParseRange, FirstRangeOfTheBytesFormOnly) {
  const std::vector<RangeCase> cases = {
      {std::nullopt, 1000, 200, 0, 1000},
      {"bytes=0-", 1000, 206, 0, 1000},
      {"bytes=-100", 1000, 206, 900, 100},
      {"bytes=500-5000", 1000, 206, 500, 500},
      {"bytes=0-0", 1000, 206, 0, 1},
      {"bytes=999-999", 1000, 206, 999, 1},
      {"bytes=1000-", 1000, 416, 0, 0},
      {"bytes=-5000", 1000, 206, 0, 1000},  // more than the file: all of it
      {"bytes=-", 1000, 206, 0, 1000},
      {"bytes=0-99,200-299", 1000, 206, 0, 100},
      {"bytes=500-100", 1000, 416, 0, 0},  // end before start
      {"bytes=99999999999999999999999-", 1000, 416, 0, 0},
      {"bytes=0-99999999999999999999999", 1000, 206, 0, 1000},
      {"bytes=0-", 0, 416, 0, 0},
      {"bytes=-100", 0, 416, 0, 0},
      {std::nullopt, 0, 200, 0, 0},
      // Other forms are ignored: the whole file.
      {"bytes=abc", 1000, 200, 0, 1000},
      {"items=0-99", 1000, 200, 0, 1000},
      {"Bytes=0-99", 1000, 200, 0, 1000},
      {"bytes= 0-99", 1000, 200, 0, 1000},
      {"bytes=5", 1000, 200, 0, 1000},
      {"", 1000, 200, 0, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)") + " on " + std::to_string(c.size));
    std::optional<std::string_view> h;
    // The view borrows the text held by the case, which outlives the call.
    if (c.header) h = *c.header;
    ByteRange r = parse_range(h, c.size);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.start, c.start);
    EXPECT_EQ(r.length, c.length);
  }
}

// Splitting comes before decoding, or "a%2Fb" would fall into two segments. Slashes at both ends
// are dropped while an empty segment in the middle stays. The key is the second segment up to its
// first dot, so "a.b.c" gives "a" and "../../etc" gives an empty key.
TEST(RoutePath, GetSplitsDecodesAndTakesTheKey) {
  struct Case {
    std::string target;
    std::vector<std::string> segments;
    std::string head, key;
  };
  const std::vector<Case> cases = {
      {"/", {""}, "", ""},
      {"", {""}, "", ""},
      {"/index.html", {"index.html"}, "index.html", ""},
      {"/api/ping?x=1", {"api", "ping"}, "api", "ping"},
      {"//thumb/ab12.jpg//", {"thumb", "ab12.jpg"}, "thumb", "ab12"},
      {"/thumb/ab12", {"thumb", "ab12"}, "thumb", "ab12"},
      {"/thumb/a.b.c", {"thumb", "a.b.c"}, "thumb", "a"},
      {"/help/ru/%D0%BF%D1%83%D1%82%D1%8C.md", {"help", "ru", "путь.md"}, "help", "ru"},
      // An encoded "/" stays inside its segment; "+" is no blank in a path.
      {"/render/a%2Fb/c+d", {"render", "a/b", "c+d"}, "render", "a/b"},
      {"/a//b", {"a", "", "b"}, "a", ""},
      {"/font/x.ttf#frag", {"font", "x.ttf"}, "font", "x"},
      {"/render/..%2F..%2Fetc", {"render", "../../etc"}, "render", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RoutePath p = route_path_get(c.target);
    EXPECT_EQ(p.segments, c.segments);
    EXPECT_EQ(p.head, c.head);
    EXPECT_EQ(p.key, c.key);
  }
}

// Nothing is decoded or cut at "?" here, so the query stays attached to the last segment. The
// closing slash is still dropped, even when it stands after the query.
TEST(RoutePath, PostKeepsTheRawTargetWithItsQuery) {
  RoutePath p = route_path_raw("/api/bump/ab%20c?x=1/");
  EXPECT_EQ(p.segments, (std::vector<std::string>{"api", "bump", "ab%20c?x=1"}));
  EXPECT_EQ(p.head, "api");
  EXPECT_EQ(route_path_raw("/api/state/").segments, (std::vector<std::string>{"api", "state"}));
  EXPECT_EQ(route_path_raw("/api/restart?now=1").segments,
            (std::vector<std::string>{"api", "restart?now=1"}));
}

TEST(PercentDecode, BytesEscapesAndBrokenText) {
  struct Case {
    std::string in;
    bool plus;
    std::string out;
  };
  // Broken UTF-8 becomes U+FFFD, written here as EF BF BD. A sequence that starts validly but is
  // cut short gives one mark, while bytes that can't form a character give one each, so "%C0%AF"
  // gives two. The "A" is a literal of its own because a hex escape would take it in as another
  // digit. The zero byte needs the counted constructor, since a plain literal would end at it.
  const std::vector<Case> cases = {
      {"a%20b", false, "a b"},
      {"a+b", false, "a+b"},
      {"a+b", true, "a b"},
      {"%2b", true, "+"},  // an encoded plus is a plus
      {"100%", false, "100%"},
      {"%zz%4", false, "%zz%4"},
      {"%e2%82%ac", false, "€"},
      {"%E2%82", false, "\xEF\xBF\xBD"},  // cut sequence: one replacement
      {"%ff%41", false,
       "\xEF\xBF\xBD"
       "A"},                                                         // invalid lead byte
      {"%C0%AF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // overlong "/" must not come out as "/"
      {"%ED%A0%80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"%00", false, std::string(1, '\0')},
      {"день", false, "день"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percent_decode(c.in, c.plus), c.out);
  }
}

// A pair splits at its first "=", so "y=a=b" gives the value "a=b", and the empty piece in "&&" is
// passed over. An empty value does not take the name: "a=&a=2" gives "2", while "a=1&a=2" keeps
// "1".
TEST(ParseQuery, FormDecodedFirstNonEmptyValues) {
  struct Case {
    std::string query;
    Query expected;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"p=a%2Fb+c.mp4", {{"p", "a/b c.mp4"}}},
      {"cmd=5&ui=1", {{"cmd", "5"}, {"ui", "1"}}},
      {"cmd=5&ui=", {{"cmd", "5"}}},  // an empty value counts as absent
      {"ui", {}},                     // so does a name without "="
      {"a=1&a=2", {{"a", "1"}}},
      {"a=&a=2", {{"a", "2"}}},
      {"x=%D0%B4%D0%B5%D0%BD%D1%8C&&y=a=b", {{"x", "день"}, {"y", "a=b"}}},
      {"na%20me=v", {{"na me", "v"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(parse_query(c.query), c.expected);
  }
}

TEST(SplitTarget, PathAndQuery) {
  auto t = split_target("/api/rev?cmd=5&ui=1#x");
  EXPECT_EQ(t.path, "/api/rev");
  EXPECT_EQ(t.query, "cmd=5&ui=1");
  // The fragment is cut first, so a "?" behind "#" starts no query.
  EXPECT_EQ(split_target("/a#b?c").query, "");
}

// The name ignores case, but the port must be present and match as text: "08765" is refused
// although its number is equal. A name that merely begins with localhost does not pass.
TEST(HostAllowed, OnlyThisServerByNameAndPort) {
  struct Case {
    std::string host;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:8765", true},     {"localhost:8765", true},
      {"LocalHost:8765", true},     {"127.0.0.1:8766", false},
      {"127.0.0.1", false},         {"localhost", false},
      {"evil.example:8765", false}, {"localhost.evil.example:8765", false},
      {"127.0.0.1:08765", false},   {"[::1]:8765", false},
      {"0.0.0.0:8765", false},      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(host_allowed(c.host, 8765), c.ok);
  }
}

// The whole origin has to match, including the scheme. The ports 87650 and 876 guard against a
// comparison by prefix in either direction, and even a closing slash is refused. Browsers send
// "null" for a page with an opaque origin.
TEST(OriginAllowed, OnlyTheDesksOwnPage) {
  struct Case {
    std::string origin;
    bool ok;
  };
  // The desk listens on 8765 in these cases.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8765", true},
      {"http://localhost:8765", true},
      {"http://LOCALHOST:8765", true},
      // Another local web app, or the desk's address without its port, is another origin.
      {"http://localhost:3000", false},
      {"http://127.0.0.1:9999", false},
      {"http://127.0.0.1", false},
      {"https://127.0.0.1:8765", false},
      {"http://127.0.0.1:87650", false},
      {"http://127.0.0.1:876", false},
      {"http://evil.example", false},
      {"http://localhost.evil.example:8765", false},
      {"http://127.0.0.1.evil.example:8765", false},
      {"http://localhost:8765/", false},
      {"null", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(origin_allowed(c.origin, 8765), c.ok);
  }
}

// Either value may be absent, but one that is present has to pass, so a foreign origin fails even
// without a site value. "same-site" is not enough, because a site does not take the port into
// account.
TEST(SameOriginFetch, BrowserRequestsCountOnlyFromTheDesk) {
  using O = std::optional<std::string_view>;
  struct Case {
    O origin, site;
    bool ok;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, true},  // curl and other programs
      {std::nullopt, "same-origin", true},
      {std::nullopt, "none", true},  // typed into the address bar
      {"http://127.0.0.1:8765", "same-origin", true},
      {std::nullopt, "same-site", false},  // another port of 127.0.0.1
      {std::nullopt, "cross-site", false},
      {"http://evil.example", std::nullopt, false},
      {"http://localhost:3000", "same-site", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.origin.value_or("-")) + " " + std::string(c.site.value_or("-")));
    EXPECT_EQ(same_origin_fetch(c.origin, c.site, 8765), c.ok);
  }
}

}  // namespace
}  // namespace montra

// What the native window does with an address: only the desk's exact origin stays in it, web addresses
// elsewhere go to the system browser, everything else is refused.

#include "desk/app/navigation.h"

#include <gtest/gtest.h>

namespace montra {
namespace {

TEST(Navigation, OnlyTheDesksOwnOriginStays) {
  struct Case {
    const char* url;
    Navigation expected;
  } cases[] = {
      {"http://127.0.0.1:8766/", Navigation::Stay},
      {"http://127.0.0.1:8766", Navigation::Stay},
      {"http://127.0.0.1:8766/api/fs?path=/tmp#x", Navigation::Stay},
      {"HTTP://127.0.0.1:8766/help/x.md", Navigation::Stay},
      // Another host, port or scheme is another origin, even on this computer.
      {"http://localhost:8766/", Navigation::Outside},
      {"http://127.0.0.1:8767/", Navigation::Outside},
      {"http://127.0.0.1/", Navigation::Outside},
      {"https://127.0.0.1:8766/", Navigation::Outside},
      {"http://127.0.0.1.:8766/", Navigation::Outside},
      {"http://[::1]:8766/", Navigation::Outside},
      {"https://example.org/trip?a=1", Navigation::Outside},
      // The desk's address as user info in front of another host.
      {"http://127.0.0.1:8766@evil.example/", Navigation::Refuse},
      {"http://user@127.0.0.1:8766/", Navigation::Refuse},
      // Spellings a browser would reinterpret are not taken as they stand.
      {"http://127.0.0.1:8766\\@evil.example/", Navigation::Refuse},
      {"http://127.0.0.1:8766 /", Navigation::Refuse},
      {"http://127.0.0.1:99999/", Navigation::Refuse},
      {"http://127.0.0.1:0/", Navigation::Refuse},
      {"http://127.0.0.1:/", Navigation::Refuse},
      {"http://127.0.0.1:+8766/", Navigation::Refuse},
      {"http://127.0.0.%31:8766/", Navigation::Refuse},
      {"http:///127.0.0.1:8766/", Navigation::Refuse},
      {"http:127.0.0.1:8766/", Navigation::Refuse},
      {"//127.0.0.1:8766/", Navigation::Refuse},
      // Schemes that are no web address never leave for the browser.
      {"file:///etc/passwd", Navigation::Refuse},
      {"file://127.0.0.1:8766/etc/passwd", Navigation::Refuse},
      {"javascript:alert(1)", Navigation::Refuse},
      {"data:text/html,<p>x", Navigation::Refuse},
      {"about:blank", Navigation::Refuse},
      // A file the desk's page builds to be saved is the desk's; anybody else's blob is refused.
      {"blob:http://127.0.0.1:8766/5a1c", Navigation::Stay},
      {"BLOB:http://127.0.0.1:8766/5a1c", Navigation::Stay},
      {"blob:https://example.org/5a1c", Navigation::Refuse},
      {"blob:blob:http://127.0.0.1:8766/5a1c", Navigation::Refuse},
      {"blob:", Navigation::Refuse},
      {"ftp://example.org/", Navigation::Refuse},
      {"", Navigation::Refuse},
  };
  for (const auto& c : cases) EXPECT_EQ(navigation_for(c.url, 8766), c.expected) << c.url;
}

TEST(Navigation, WithoutADeskNothingStays) {
  EXPECT_EQ(navigation_for("http://127.0.0.1:8766/", 0), Navigation::Outside);
  EXPECT_EQ(navigation_for("http://127.0.0.1:80/", 0), Navigation::Outside);
}

TEST(UrlOrigin, ReadsSchemeHostAndPort) {
  const auto o = url_origin("HTTPS://Example.ORG/a:b@c");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->scheme, "https");
  EXPECT_EQ(o->host, "example.org");
  EXPECT_EQ(o->port, 443);
  const auto v6 = url_origin("http://[::1]:9000/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "[::1]");
  EXPECT_EQ(v6->port, 9000);
}

}  // namespace
}  // namespace montra

// Downloads land whole under their name or not at all, and only as the file expected.

#include "core/download.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fixtures/file_server.h"
#include "fixtures/temp_dir.h"

namespace montra::test {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so the tests ask for existence separately
// where the difference matters.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Download, AFileArrivesWholeOrLeavesNothing) {
  TempDir dir;
  FileServer server({{"/a.ttf", {200, std::string(100'000, 'x')}}, {"/gone.ttf", {404, "no"}}});
  // The server's url() ends in a slash, so the name is appended bare, although the server lists it
  // as "/a.ttf".
  const DownloadResult ok = download_file({server.url() + "a.ttf", dir / "a.ttf", {"User-Agent: Montra"}});
  EXPECT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(slurp(dir / "a.ttf"), std::string(100'000, 'x'));
  EXPECT_FALSE(fs::exists(dir / "a.ttf.part"));

  const DownloadResult missing = download_file({server.url() + "gone.ttf", dir / "gone.ttf", {}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.error, "HTTP 404");
  EXPECT_FALSE(fs::exists(dir / "gone.ttf"));
  EXPECT_FALSE(fs::exists(dir / "gone.ttf.part"));

  // No HTTP answer comes from this port, so there is no status to compare, and the wording of the
  // error is left open.
  const DownloadResult nobody = download_file({"http://127.0.0.1:1/x.ttf", dir / "x.ttf", {}});
  EXPECT_FALSE(nobody.ok);
  EXPECT_FALSE(nobody.error.empty());
  EXPECT_FALSE(fs::exists(dir / "x.ttf.part"));
}

// Letters, digits and "~_-." stay as they are along with the slash. Other characters are encoded
// byte by byte, so "ü", two bytes in UTF-8, becomes %C3%BC.
TEST(Download, PathsAreEncodedKeepingSlashes) {
  EXPECT_EQ(url_path_encode("montserrat/Montserrat[wght].ttf"), "montserrat/Montserrat%5Bwght%5D.ttf");
  EXPECT_EQ(url_path_encode("merriweather/Merriweather[opsz,wdth,wght].ttf"),
            "merriweather/Merriweather%5Bopsz%2Cwdth%2Cwght%5D.ttf");
  EXPECT_EQ(url_path_encode("a b/ü~_-."), "a%20b/%C3%BC~_-.");
}

// Unlike the path encoder this one encodes the slash too, and "%" itself becomes %25, so the text
// comes back unchanged when it is decoded.
TEST(Download, TextIsEncodedWholeForADataUrl) {
  struct Case {
    const char* text;
    const char* encoded;
  } cases[] = {
      {"<p>Ошибка: a/b?c=d&e#f</p>", "%3Cp%3E%D0%9E%D1%88%D0%B8%D0%B1%D0%BA%D0%B0%3A%20a%2Fb%3Fc%3Dd%26e%23f%3C%2Fp%3E"},
      {"Az09-._~", "Az09-._~"},
      {"100% \n", "100%25%20%0A"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_encode(c.text), c.encoded) << c.text;
}

}  // namespace
}  // namespace montra::test

namespace montra::test {
namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the bytes are on disk before a
// download looks for them.
void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// The letters shift by one more step every 1000 bytes, so a piece resumed at the wrong offset
// shows up in a comparison: byte 1000 is 'h', where the plain pattern would give 'g'.
std::string body_of(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  return s;
}

// The step in which progress is reported, and so the size of the part left by the cancel below.
constexpr size_t MIB = size_t{1} << 20;

TEST(ResumableDownload, ACancelKeepsThePartAndTheNextAttemptAsksForTheRest) {
  TempDir dir;
  // Three whole chunks and a tail of 100 bytes, which gets no progress call of its own.
  const std::string body = body_of(3 * MIB + 100);
  // The third field lets the server honour a Range header; without it a resumed request gets the
  // whole body with a 200.
  FileServer server({{"/m.gguf", {200, body, true}}});
  ResumableDownloadOptions o;
  o.url = server.url() + "m.gguf";
  o.target = dir / "m.gguf";
  o.headers = {"User-Agent: Montra"};
  std::vector<uint64_t> seen;
  // The first call comes with 0 bytes done, before any chunk, and the total is known by then.
  // Returning false cancels, which happens here at the second call.
  o.on_progress = [&](const DownloadProgress& p) {
    seen.push_back(p.done);
    EXPECT_EQ(p.total, std::optional<uint64_t>(body.size()));
    return p.done < MIB;  // stop once the first chunk is on disk
  };
  const ResumableDownloadResult cut = download_resumable(o);
  EXPECT_EQ(cut.end, ResumableDownloadResult::End::Cancelled);
  EXPECT_FALSE(fs::exists(dir / "m.gguf"));
  ASSERT_TRUE(fs::exists(dir / "m.gguf.part"));
  EXPECT_EQ(fs::file_size(dir / "m.gguf.part"), MIB);
  EXPECT_EQ(seen, (std::vector<uint64_t>{0, MIB}));

  // The same options serve the second attempt, with only the callback changed; where to go on
  // follows from the part on disk.
  seen.clear();
  o.on_progress = [&](const DownloadProgress& p) {
    seen.push_back(p.done);
    return true;
  };
  const ResumableDownloadResult rest = download_resumable(o);
  ASSERT_TRUE(rest.ok()) << rest.error;
  EXPECT_EQ(rest.status, 206);
  // The size is that of the whole file, not of the bytes fetched by this attempt.
  EXPECT_EQ(rest.size, body.size());
  EXPECT_EQ(slurp(dir / "m.gguf"), body);
  EXPECT_FALSE(fs::exists(dir / "m.gguf.part"));
  // An empty entry is a request without a Range header. The second one starts at 1048576, the
  // length of the part held.
  EXPECT_EQ(server.ranges(), (std::vector<std::string>{"", "bytes=1048576-"}));
  // Progress goes on from the resumed bytes, once per whole chunk.
  EXPECT_EQ(seen, (std::vector<uint64_t>{MIB, 2 * MIB, 3 * MIB}));
}

TEST(ResumableDownload, HowTheServerAnswersAResumedRequest) {
  const std::string body = body_of(5000);
  struct Case {
    const char* what;
    FileServer::Answer answer;
    std::string part;                   // held before
    // A hint is only an estimate: it helps to judge a body sent without a length and does not
    // overrule sizes the server states.
    std::optional<uint64_t> size_hint;  // the catalogue's size
    ResumableDownloadResult::End end;
    std::string file;  // what lands under the name ("" = nothing)
    bool part_after;
  };
  // A part of 5000 bytes asks for "bytes=5000-", past the end, and the 416 then confirms it as
  // whole. With 1000 bytes held, the 206 brings the other 4000, and the sum counts although the
  // hint says 9,000,000. Without a length, 5000 bytes pass for an expected 5100 but not for 9000,
  // where they stay as a part.
  const Case cases[] = {
      {"416: the part was already whole",
       {200, body, true},
       body,
       {},
       ResumableDownloadResult::End::Done,
       body,
       false},
      {"200 to a resumed request starts over",
       {200, body},
       "zzzz",
       {},
       ResumableDownloadResult::End::Done,
       body,
       false},
      {"a short 206 whose sizes add up",
       {200, body, true},
       body.substr(0, 1000),
       9'000'000,
       ResumableDownloadResult::End::Done,
       body,
       false},
      {"no length, near the expected size",
       {200, body, false, true},
       "",
       5100,
       ResumableDownloadResult::End::Done,
       body,
       false},
      {"no length, far from the expected size",
       {200, body, false, true},
       "",
       9000,
       ResumableDownloadResult::End::Incomplete,
       "",
       true},
      {"an error status writes nothing and keeps the part",
       {404, "gone"},
       "abc",
       {},
       ResumableDownloadResult::End::Failed,
       "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    FileServer server({{"/f", c.answer}});
    // An empty string stands for no part at all, so no empty file is made.
    if (!c.part.empty()) put(dir / "f.part", c.part);
    ResumableDownloadOptions o;
    o.url = server.url() + "f";
    o.target = dir / "f";
    o.size_hint = c.size_hint;
    const ResumableDownloadResult r = download_resumable(o);
    EXPECT_EQ(r.end, c.end) << r.error;
    EXPECT_EQ(fs::exists(dir / "f"), !c.file.empty());
    if (!c.file.empty()) {
      EXPECT_EQ(slurp(dir / "f"), c.file);
    }
    EXPECT_EQ(fs::exists(dir / "f.part"), c.part_after);
    // The body of an error page must not be appended to the part: "abc" stays "abc", without
    // "gone".
    if (c.end == ResumableDownloadResult::End::Failed) {
      EXPECT_EQ(slurp(dir / "f.part"), c.part);
    }
    if (!c.part.empty()) {
      // The first request has to start right behind the bytes held; at() throws if the server was
      // not asked at all.
      EXPECT_EQ(server.ranges().at(0), "bytes=" + std::to_string(c.part.size()) + "-");
    }
  }
}

}  // namespace
}  // namespace montra::test

namespace montra::test {
namespace {

namespace fs = std::filesystem;

TEST(Download, ContentRangeValues) {
  struct Case {
    std::string value;
    std::optional<ContentRange> range;
  };
  const Case cases[] = {
      {"bytes 0-99/100", ContentRange{0, 99, 100}},
      {"bytes 1048576-3145827/3145828", ContentRange{1048576, 3145827, 3145828}},
      {" Bytes 5-9/* \r\n", ContentRange{5, 9, std::nullopt}},
      {"bytes */5000", ContentRange{std::nullopt, std::nullopt, 5000}},
      {"", std::nullopt},
      {"bytes", std::nullopt},
      {"bytes */*", std::nullopt},
      {"bytes 9-5/100", std::nullopt},   // ends before it starts
      {"bytes 0-99/99", std::nullopt},   // ends beyond the file
      {"bytes 0-99", std::nullopt},
      {"items 0-1/2", std::nullopt},
      {"bytes -1-5/10", std::nullopt},
      {"bytes 0-99/100x", std::nullopt},
      {"bytes +0-99/100", std::nullopt},
      {"bytes  0-1/2", std::nullopt},
      {"bytes 0-99999999999999999999/*", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto got = parse_content_range(c.value);
    // Both sides are known to agree here, so past the next line got and c.range can both be
    // dereferenced.
    ASSERT_EQ(got.has_value(), c.range.has_value());
    if (!got) continue;
    EXPECT_EQ(got->first, c.range->first);
    EXPECT_EQ(got->last, c.range->last);
    EXPECT_EQ(got->total, c.range->total);
  }
}

// Two letters alternate, and the pair moves on every 100 bytes: byte 0 is 'a', byte 1 is 'n', byte
// 100 is 'b'. Only lowercase letters occur.
std::string bytes_of(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 13 + i / 100) % 26);
  return s;
}

TEST(ResumableDownload, AnswersAndPartsThatDoNotFitNeverBecomeTheFile) {
  using End = ResumableDownloadResult::End;
  const std::string body = bytes_of(5000);
  const auto range = [](const std::string& value) { return "Content-Range: bytes " + value + "\r\n"; };
  // Same length as the body but with a last byte that bytes_of never makes, so sizes cannot tell
  // the two apart and only the check can.
  std::string damaged = body;
  damaged.back() = '#';
  struct Case {
    const char* what;
    FileServer::Answer answer;
    std::string part;             // held before
    // Unlike a hint this size is binding: a server that announces another one, or sends more, ends
    // the download as failed.
    std::optional<uint64_t> size;  // known beforehand
    End end;
    std::string file;        // what lands under the name ("" = nothing)
    std::string part_after;  // what the part holds afterwards ("" = no part)
    // The Range headers in the order of the requests. {"bytes=3-", ""} means that the attempt to
    // resume was given up and the file asked for once more from its start.
    std::vector<std::string> ranges;
    std::string error;
  };
  // A 206 has to begin where the part ends and reach the end of the file. With "abc" held, 0-4999
  // begins wrongly, but the second request wants the file from 0, so the same answer then fits.
  // 3-999/5000 begins rightly but stops short, and as an answer to the second request it begins
  // wrongly too. A size that contradicts the known one is refused before writing, so "abc"
  // survives. A part of 5004 bytes cannot belong to a file of 5000 and is dropped without asking
  // for a range.
  const Case cases[] = {
      {"a 206 from another place starts the file over",
       {206, body, false, false, 0, range("0-4999/5000")}, "abc", {}, End::Done, body, "", {"bytes=3-", ""}, ""},
      {"a 206 from another place twice fails",
       {206, body.substr(100), false, false, 0, range("100-4999/5000")}, "abc", {}, End::Failed, "", "",
       {"bytes=3-", ""}, "the server sent bytes of another place (Content-Range: bytes 100-4999/5000)"},
      {"a 206 that does not reach the end of the file is thrown away",
       {206, body.substr(3, 997), false, false, 0, range("3-999/5000")}, "abc", {}, End::Failed, "", "",
       {"bytes=3-", ""}, "the server sent bytes of another place (Content-Range: bytes 3-999/5000)"},
      {"a 206 of a file of another size writes nothing",
       {206, bytes_of(8997), false, false, 0, range("3-8999/9000")}, "abc", 5000, End::Failed, "", "abc",
       {"bytes=3-"}, "the server announced 9000 bytes, expected 5000"},
      {"a shorter file than published writes nothing",
       {200, body.substr(0, 3000)}, "", 5000, End::Failed, "", "", {""},
       "the server announced 3000 bytes, expected 5000"},
      {"a shorter file without a length stays a part",
       {200, body.substr(0, 3000), false, true}, "", 5000, End::Incomplete, "", body.substr(0, 3000), {""},
       "got 3000 bytes"},
      {"a longer file without a length is cut off and thrown away",
       {200, body + "more", false, true}, "", 5000, End::Failed, "", "", {""},
       "more bytes than the 5000 announced"},
      {"a leftover part the server calls whole must pass the check",
       {200, body, true}, damaged, 5000, End::Rejected, "", "", {"bytes=5000-"}, "not the file"},
      {"a short leftover part the server calls whole is no file",
       {416, ""}, "abc", 5000, End::Failed, "", "", {"bytes=3-", ""}, "HTTP 416"},
      {"a short leftover part a 416 tells the size of is no file either",
       {416, "", false, false, 0, range("*/5000")}, "abc", {}, End::Failed, "", "", {"bytes=3-", ""}, "HTTP 416"},
      {"a part longer than the file starts over",
       {200, body, true}, body + "tail", 5000, End::Done, body, "", {""}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    FileServer server({{"/f", c.answer}});
    if (!c.part.empty()) put(dir / "f.part", c.part);
    ResumableDownloadOptions o;
    o.url = server.url() + "f";
    o.target = dir / "f";
    o.size = c.size;
    // Runs on the part before it gets its final name; a returned text rejects the file and becomes
    // the error of the result.
    o.check = [&](const fs::path& part) -> std::optional<std::string> {
      if (slurp(part) != body) return "not the file";
      return std::nullopt;
    };
    const ResumableDownloadResult r = download_resumable(o);
    EXPECT_EQ(r.end, c.end) << r.error;
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(fs::exists(dir / "f"), !c.file.empty());
    if (!c.file.empty()) {
      EXPECT_EQ(slurp(dir / "f"), c.file);
    }
    EXPECT_EQ(fs::exists(dir / "f.part"), !c.part_after.empty());
    if (!c.part_after.empty()) {
      EXPECT_EQ(slurp(dir / "f.part"), c.part_after);
    }
    // The whole list is compared, so a retry too many fails the test as well as a wrong offset.
    EXPECT_EQ(server.ranges(), c.ranges);
  }
}

// Both download functions face a link at the place of their part, once with a file behind it and
// once with nothing. Writing through it would overwrite "precious" in the first case and create
// the file elsewhere in the second.
TEST(ResumableDownload, APartThatIsALinkIsReplacedNeverWrittenThrough) {
  const std::string body = bytes_of(3000);
  for (const bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "a link to nothing yet" : "a link to a file");
    TempDir dir;
    const fs::path elsewhere = dir / "elsewhere";
    if (!dangling) put(elsewhere, "precious");
    fs::create_directories(dir / "llm");
    FileServer server({{"/f", {200, body, true}}, {"/a.ttf", {200, body}}});
    fs::create_symlink(elsewhere, dir / "llm" / "f.part");
    fs::create_symlink(elsewhere, dir / "llm" / "a.ttf.part");

    ResumableDownloadOptions o;
    o.url = server.url() + "f";
    o.target = dir / "llm" / "f";
    const ResumableDownloadResult r = download_resumable(o);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(slurp(dir / "llm" / "f"), body);
    const DownloadResult plain = download_file({server.url() + "a.ttf", dir / "llm" / "a.ttf", {}});
    ASSERT_TRUE(plain.ok) << plain.error;
    EXPECT_EQ(slurp(dir / "llm" / "a.ttf"), body);

    // The link's bytes were not taken as held, and nothing went where it pointed.
    EXPECT_EQ(server.ranges(), (std::vector<std::string>{"", ""}));
    EXPECT_EQ(fs::exists(elsewhere), !dangling);
    if (!dangling) {
      EXPECT_EQ(slurp(elsewhere), "precious");
    }
    // symlink_status looks at the link itself; a plain exists() follows it and would report a
    // leftover dangling link as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "llm" / "f.part")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "llm" / "a.ttf.part")));
  }
}

TEST(Download, ABodyTooLargeOrRefusedByItsCheckLeavesNothing) {
  TempDir dir;
  FileServer server({{"/a.ttf", {200, std::string(100'000, 'x')}}});
  DownloadOptions big{server.url() + "a.ttf", dir / "a.ttf", {}};
  // The limit is far below the 100,000 bytes served, so the download has to be given up and its
  // part removed.
  big.max_bytes = 1000;
  const DownloadResult too_large = download_file(big);
  EXPECT_FALSE(too_large.ok);
  EXPECT_EQ(too_large.error, "more than 1000 bytes");
  // The same target is used again, which works because the refused download before it left nothing
  // there.
  DownloadOptions checked{server.url() + "a.ttf", dir / "a.ttf", {}};
  std::string seen;
  // The check keeps a copy of what it was given, because the part is deleted once the check
  // refuses it.
  checked.check = [&](const fs::path& part) -> std::optional<std::string> {
    seen = slurp(part);
    return "not a font";
  };
  const DownloadResult refused = download_file(checked);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "not a font");
  EXPECT_EQ(seen, std::string(100'000, 'x'));  // the check saw the whole file
  EXPECT_FALSE(fs::exists(dir / "a.ttf"));
  EXPECT_FALSE(fs::exists(dir / "a.ttf.part"));
}

}  // namespace
}  // namespace montra::test

/*
 * Feeds built JPEG bytes, file names and ffprobe JSON to the metadata readers and compares whole
 * results, so a surplus member fails a test just as a missing one does. The EXIF reader and the
 * probe reader each give a small Json record; times_for takes both, with the file's name and
 * mtime, and picks the shooting time and its source. Most tests are tables with one rule per row.
 * Truncated and randomly changed JPEGs then check that damage still ends in a usable record.
 */
#include "library/metadata.h"

#include <gtest/gtest.h>

#include <random>

#include "fixtures/jpeg_writer.h"
#include "fixtures/temp_dir.h"

namespace montra {
namespace {

using test::jpeg_bytes;
using test::JpegSpec;

// ------------------------------------------------------------------------------------------------
// EXIF

struct ExifCase {
  const char* what;
  JpegSpec spec;
  Json expected;
};

// Lets a table row build its spec in place: the lambda changes a default spec, which is returned
// by value. An untouched spec gives orientation 1 and neither a size nor a time, so each row
// states only what it is about.
JpegSpec spec_with(auto&& change) {
  JpegSpec s;
  change(s);
  return s;
}

TEST(ReadExif, Table) {
  const ExifCase cases[] = {
      {"orientation 6 turns a 4000x3000 frame upright",
       spec_with([](JpegSpec& s) {
         // Orientations 5 to 8 include a quarter turn, so the reader swaps the sides and reports
         // the size as seen: 4000x3000 becomes 3000x4000.
         s.orientation = 6;
         s.frame = {{4000, 3000}};
       }),
       {{"orient", 6}, {"w", 3000}, {"h", 4000}}},
      {"orientation 8 swaps, big-endian",
       spec_with([](JpegSpec& s) {
         s.big_endian = true;
         s.orientation = 8;
         s.frame = {{640, 480}};
       }),
       {{"orient", 8}, {"w", 480}, {"h", 640}}},
      {"orientation 3 keeps the size",
       spec_with([](JpegSpec& s) {
         // Orientation 3 is a half turn, which leaves width and height as they are.
         s.orientation = 3;
         s.frame = {{640, 480}};
       }),
       {{"orient", 3}, {"w", 640}, {"h", 480}}},
      {"no EXIF at all: orientation 1 and the frame size",
       spec_with([](JpegSpec& s) {
         s.with_exif = false;
         s.frame = {{320, 200}};
       }),
       {{"orient", 1}, {"w", 320}, {"h", 200}}},
      {"progressive frame header, frame before the EXIF block",
       spec_with([](JpegSpec& s) {
         // The size is met before the orientation here. Swapping can only happen once both are
         // known: a reader that decided at the frame header would report 100x50 instead of 50x100.
         s.frame_marker = 0xC2;
         s.frame_before_exif = true;
         s.orientation = 5;
         s.frame = {{100, 50}};
       }),
       {{"orient", 5}, {"w", 50}, {"h", 100}}},
      {"extended frame header C1",
       spec_with([](JpegSpec& s) {
         s.frame_marker = 0xC1;
         s.frame = {{12, 34}};
       }),
       {{"orient", 1}, {"w", 12}, {"h", 34}}},
      {"a DHT-like marker C4 is no frame header",
       spec_with([](JpegSpec& s) {
         // C4 lies among the frame header markers C0 to CF but announces Huffman tables. Taking
         // the whole range as frames would report a size of 12x34.
         s.frame_marker = 0xC4;
         s.frame = {{12, 34}};
       }),
       {{"orient", 1}}},
      {"time and offset, little-endian",
       spec_with([](JpegSpec& s) {
         s.date_time_original = "2024:05:12 10:30:15";
         s.offset_time_original = "+02:00";
       }),
       {{"orient", 1}, {"dto", "2024:05:12 10:30:15"}, {"offset", "+02:00"}}},
      {"time and offset, big-endian",
       spec_with([](JpegSpec& s) {
         // Byte order applies to every number in the block, including the offsets that lead to the
         // texts, so this row repeats the time and offset case with the other order.
         s.big_endian = true;
         s.orientation = 1;
         s.date_time_original = "2023:01:02 03:04:05";
         s.offset_time_original = "-05:30";
         s.frame = {{8, 6}};
       }),
       {{"orient", 1}, {"w", 8}, {"h", 6}, {"dto", "2023:01:02 03:04:05"}, {"offset", "-05:30"}}},
      {"time without offset",
       spec_with([](JpegSpec& s) { s.date_time_original = "2024:05:12 10:30:15"; }),
       {{"orient", 1}, {"dto", "2024:05:12 10:30:15"}}},
      {"IFD0 DateTime stands in when the Exif IFD has no original time",
       spec_with([](JpegSpec& s) { s.date_time = "2020:01:01 00:00:01"; }),
       {{"orient", 1}, {"dto", "2020:01:01 00:00:01"}}},
      {"the original time beats IFD0 DateTime",
       spec_with([](JpegSpec& s) {
         // Both times are present, so the row fails if the reader takes the first one it meets.
         s.date_time = "2020:01:01 00:00:01";
         s.date_time_original = "2024:05:12 10:30:15";
       }),
       {{"orient", 1}, {"dto", "2024:05:12 10:30:15"}}},
      {"without an Exif IFD pointer no time is read",
       spec_with([](JpegSpec& s) {
         // The orientation sits in IFD0 and is read without the pointer. DateTime sits there too,
         // yet it is not used, as the time is only settled when the Exif IFD is there.
         s.exif_ifd = false;
         s.orientation = 6;
         s.date_time = "2020:01:01 00:00:01";
       }),
       {{"orient", 6}}},
      {"texts of four bytes or less sit in the value field",
       spec_with([](JpegSpec& s) { s.offset_time_original = "+01"; }),
       {{"orient", 1}, {"offset", "+01"}}},
      {"non-ASCII bytes are dropped from texts",
       spec_with([](JpegSpec& s) { s.date_time_original = "2024:05:12\xC3\xA9 10:30:15"; }),
       {{"orient", 1}, {"dto", "2024:05:12 10:30:15"}}},
  };
  // The short offset +01 makes four bytes with its closing zero, just enough for TIFF to keep it
  // in the entry instead of behind an offset. In the last row the two bytes of the accented letter
  // vanish and the text around them closes up.
  for (const auto& c : cases) {
    EXPECT_EQ(read_exif_bytes(jpeg_bytes(c.spec)), c.expected) << c.what;
  }
}

TEST(ReadExif, NotAJpegGivesOrientationOne) {
  // Lengths are given where the bytes contain zeros, because a plain literal would end at the
  // first one. The PNG start is 8 signature bytes, 4 length bytes and the 4 letters IHDR, 16 in
  // all.
  const std::string inputs[] = {
      "",
      std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16),
      "RIFF\x10\0\0\0WEBPVP8 ",
      std::string("\xFF", 1),
      std::string("\xFF\xD8", 2),
      std::string("\xFF\xD8\x00\x00\x00\x00\x00", 7),  // no marker after SOI
  };
  // The record has its orient member even when nothing could be read, so callers need not test for
  // it.
  for (const auto& in : inputs) EXPECT_EQ(read_exif_bytes(in), (Json{{"orient", 1}}));
}

TEST(ReadExif, DamageKeepsWhatWasReadBefore) {
  JpegSpec s;
  s.orientation = 6;
  s.date_time_original = "2024:05:12 10:30:15";
  s.frame = {{4000, 3000}};
  std::string good = jpeg_bytes(s);

  // Point the Exif IFD beyond the block: the orientation from IFD0 stays, the time is lost, and the
  // frame header after the block is still found.
  std::string tiff = test::tiff_bytes(s);
  // The length 6 is needed to search for both zero bytes after Exif; as a plain literal the text
  // would end before them.
  size_t app1 = good.find(std::string("Exif\0\0", 6));
  ASSERT_NE(app1, std::string::npos);
  std::string bad = good;
  // IFD0 holds orientation then the Exif pointer; the pointer's value field is the last 4 bytes of its
  // entry: TIFF header 8 + count 2 + entry 12 + tag/type/count 8.
  size_t pointer_value = app1 + 6 + 8 + 2 + 12 + 8;
  // The default spec is little-endian, so these are the two low bytes of the offset. It becomes at
  // least 0xFFF0, or 65520, far behind the end of this small block.
  bad[pointer_value] = '\xF0';
  bad[pointer_value + 1] = '\xFF';
  EXPECT_EQ(read_exif_bytes(bad), (Json{{"orient", 6}, {"w", 3000}, {"h", 4000}}));

  // A text whose offset leads out of the block.
  JpegSpec t;
  // No orientation is set in this spec, so IFD0 holds the Exif pointer as its one entry. The
  // position worked out below depends on that.
  t.date_time_original = "2024:05:12 10:30:15";
  t.frame = {{10, 20}};
  std::string text_bad = jpeg_bytes(t);
  app1 = text_bad.find(std::string("Exif\0\0", 6));
  // Exif IFD: after IFD0 (2 + 12 + 4); its one entry's value field is at +2 + 8.
  size_t text_offset = app1 + 6 + 8 + 2 + 12 + 4 + 2 + 8;
  // Changing the second byte raises the little-endian offset to at least 0x7F00, or 32512, which
  // is beyond the block. Only the text is lost; the size after the block is still read.
  text_bad[text_offset + 1] = '\x7F';
  EXPECT_EQ(read_exif_bytes(text_bad), (Json{{"orient", 1}, {"w", 10}, {"h", 20}}));

  // Cut in the middle of the frame header: no size, the EXIF before it stays.
  size_t sof = good.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  // A frame header has 2 marker, 2 length, 1 precision and 2 height bytes before the width. Eight
  // bytes therefore keep the height and half of the width, and the reader must then report neither
  // side.
  EXPECT_EQ(read_exif_bytes(good.substr(0, sof + 8)), (Json{{"orient", 6}, {"dto", "2024:05:12 10:30:15"}}));
}

TEST(ReadExif, TruncationAtEveryLengthNeverFails) {
  JpegSpec s;
  s.orientation = 6;
  s.date_time = "2021:02:03 04:05:06";
  s.date_time_original = "2024:05:12 10:30:15";
  s.offset_time_original = "+02:00";
  s.frame = {{4000, 3000}};
  std::string good = jpeg_bytes(s);
  Json full = read_exif_bytes(good);
  ASSERT_EQ(
      full,
      (Json{{"orient", 6}, {"w", 3000}, {"h", 4000}, {"dto", "2024:05:12 10:30:15"}, {"offset", "+02:00"}}));
  // The cut runs from nothing up to and including the whole file, and string_view makes each
  // prefix without copying.
  for (size_t n = 0; n <= good.size(); ++n) {
    Json r = read_exif_bytes(std::string_view(good).substr(0, n));
    ASSERT_TRUE(r.contains("orient")) << n;
    // A cut file never yields anything the whole file does not say.
    for (auto& [k, v] : r.items()) {
      // orient is left out because a file cut before its EXIF block reports the default 1 while
      // the whole file says 6. The sharp case is dto: the spec holds two times, and a cut that
      // loses the original must not put the 2021 one in its place.
      if (k != "orient") {
        EXPECT_EQ(v, full[k]) << "cut at " << n << " member " << k;
      }
    }
  }
}

TEST(ReadExif, MutatedBytesNeverCrash) {
  JpegSpec s;
  s.orientation = 6;
  s.date_time = "2021:02:03 04:05:06";
  s.date_time_original = "2024:05:12 10:30:15";
  s.offset_time_original = "+02:00";
  s.frame = {{4000, 3000}};
  const std::string seeds[] = {jpeg_bytes(s), jpeg_bytes(spec_with([](JpegSpec& x) {
                                 x.big_endian = true;
                                 x.orientation = 8;
                                 x.date_time_original = "2024:05:12 10:30:15";
                                 x.frame = {{10, 20}};
                               }))};
  // A fixed seed gives the same numbers on every run, so a failing round can be repeated.
  std::mt19937 rng(20240512);
  for (int round = 0; round < 4000; ++round) {
    std::string bytes = seeds[round % 2];
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      // The first two bytes stay untouched so that the input still starts as a JPEG and the reader
      // goes on into the segments. This needs more than two bytes, or the remainder would be taken
      // by zero.
      size_t at = 2 + rng() % (bytes.size() - 2);
      switch (rng() % 3) {
        case 0:
          bytes[at] = static_cast<char>(rng());
          break;
        case 1:
          // FF starts a marker and 00 turns up in lengths and offsets, so these two values reach
          // more branches of the parser than random bytes do.
          bytes[at] = static_cast<char>(rng() % 2 ? 0xFF : 0x00);
          break;
        default:
          bytes.resize(at);
          break;
      }
      // The cut above can leave just the two start bytes; stopping here keeps the next edit from
      // dividing by zero.
      if (bytes.size() < 3) break;
    }
    Json r = read_exif_bytes(bytes);
    ASSERT_TRUE(r.is_object());
    ASSERT_TRUE(r["orient"].is_number_integer());
    // Width and height come as a pair: a damaged file may lose both, but must not give one without
    // the other.
    ASSERT_EQ(r.contains("w"), r.contains("h"));
  }
}

TEST(ReadExif, ReadsOnlyTheFirst256KiB) {
  test::TempDir dir;
  // Padding segments push the EXIF block to at least the given distance from the start.
  auto file_with_exif_at = [&](size_t distance) {
    std::string head("\xFF\xD8", 2);
    // Each round adds 60004 bytes: a 2-byte marker and the 60002 its length counts. Asking for
    // 100000 takes two rounds and puts the block at 120010, so the distance is a lower bound and
    // not the exact place.
    while (head.size() < distance) {
      head += std::string("\xFF\xE2\xEA\x62", 4);  // APP2 whose length 60002 counts itself
      head += std::string(60000, 'p');
    }
    JpegSpec s;
    // The rest is glued on behind the padding without its own two start bytes, as head already has
    // them.
    s.jfif = false;
    s.orientation = 6;
    s.frame = {{40, 30}};
    std::string rest = jpeg_bytes(s).substr(2);
    auto path = dir / ("at" + std::to_string(distance) + ".jpg");
    test::write_text(path, head + rest);
    return read_exif(path);
  };
  EXPECT_EQ(file_with_exif_at(100000), (Json{{"orient", 6}, {"w", 30}, {"h", 40}}));
  // Four rounds put the block at 240018, which leaves about 22 KB below the limit of 262144 for
  // the EXIF block and the frame header.
  EXPECT_EQ(file_with_exif_at(262144 - 30000), (Json{{"orient", 6}, {"w", 30}, {"h", 40}}));
  // Five rounds put the block at 300022, past the limit, so neither orientation nor size is seen.
  EXPECT_EQ(file_with_exif_at(270000), (Json{{"orient", 1}}));
  // A missing file and a folder are treated like a file without EXIF; no error reaches the caller.
  EXPECT_EQ(read_exif(dir / "missing.jpg"), (Json{{"orient", 1}}));
  EXPECT_EQ(read_exif(dir.path()), (Json{{"orient", 1}}));
}

// ------------------------------------------------------------------------------------------------
// Shooting time

struct TimeCase {
  const char* name;
  Json exif;
  Json probe;
  ShootingTime expected;
};

// A quarter can be stored exactly in a double, so plain equality works, and the fraction shows
// that mtime is passed through without rounding.
constexpr double MTIME = 1600000000.25;

TEST(TimesFor, Table) {
  const Json no = Json::object();
  // A null offset leaves the member out altogether, which is how the EXIF reader reports a photo
  // without one.
  auto exif = [](const char* dto, const char* offset = nullptr) {
    Json e{{"orient", 1}, {"dto", dto}};
    if (offset) e["offset"] = offset;
    return e;
  };
  auto created = [](const char* c) { return Json{{"creation", c}}; };
  // The instant is clock time minus offset: 10:30:15 at -05:30 is 16:00:15 UTC, 27000 seconds
  // after 08:30:15, hence 1715529615. Without a readable offset only the clock text is known and
  // the instant stays unset; a bare Z does not count as an offset here.
  const TimeCase cases[] = {
      // EXIF: offset gives the instant (2024-05-12T08:30:15Z = 1715502615).
      {"IMG_1.jpg", exif("2024:05:12 10:30:15", "+02:00"), no, {1715502615.0, "2024-05-12T10:30:15", "exif"}},
      {"IMG_1.jpg", exif("2024:05:12 10:30:15", "-05:30"), no, {1715529615.0, "2024-05-12T10:30:15", "exif"}},
      {"IMG_1.jpg", exif("2024:05:12 10:30:15"), no, {std::nullopt, "2024-05-12T10:30:15", "exif"}},
      {"IMG_1.jpg", exif("2024:05:12 10:30:15", "Z"), no, {std::nullopt, "2024-05-12T10:30:15", "exif"}},
      {"IMG_1.jpg",
       exif("2024:05:12 10:30:15.123 extra", "+02:00 tail"),
       no,
       {1715502615.0, "2024-05-12T10:30:15", "exif"}},
      // EXIF beats a time in the name.
      {"PXL_20200101_000000000.jpg",
       exif("2024:05:12 10:30:15"),
       no,
       {std::nullopt, "2024-05-12T10:30:15", "exif"}},
      {"IMG_20200101_000000.jpg",
       exif("2024:05:12 10:30:15"),
       no,
       {std::nullopt, "2024-05-12T10:30:15", "exif"}},
      // An EXIF time that names no real day: kept as clock text without offset, skipped with one.
      {"IMG_1.jpg", exif("2024:13:45 10:30:15"), no, {std::nullopt, "2024-13-45T10:30:15", "exif"}},
      {"IMG_20240512_103015.jpg",
       exif("2024:13:45 10:30:15", "+02:00"),
       no,
       {std::nullopt, "2024-05-12T10:30:15", "name-local"}},
      // A dto that does not fit falls through.
      {"IMG_20240512_103015.jpg",
       exif("    :  :     :  :  "),
       no,
       {std::nullopt, "2024-05-12T10:30:15", "name-local"}},
      {"IMG_20240512_103015.jpg",
       exif("2024-05-12 10:30:15"),
       no,
       {std::nullopt, "2024-05-12T10:30:15", "name-local"}},
      // PXL names are UTC and beat the dated-name rule.
      {"PXL_20240512_083015123.mp4", no, no, {1715502615.0, std::nullopt, "name-utc"}},
      {"trip/PXL_20240512_083015123.MP.jpg", no, no, {1715502615.0, std::nullopt, "name-utc"}},
      {"PXL_20241345_083015.mp4",
       no,
       created("2024-06-01T12:00:00Z"),
       {1717243200.0, std::nullopt, "meta-utc"}},
      // Dated names are local clock time.
      {"IMG_20240512_103015.jpg", no, no, {std::nullopt, "2024-05-12T10:30:15", "name-local"}},
      {"VID_20240512-103015.mp4", no, no, {std::nullopt, "2024-05-12T10:30:15", "name-local"}},
      {"20240512103015.mp4", no, no, {std::nullopt, "2024-05-12T10:30:15", "name-local"}},
      {"Screenshot_20240229-235959.png", no, no, {std::nullopt, "2024-02-29T23:59:59", "name-local"}},
      {"IMG_20230229_120000.jpg", no, no, {MTIME, std::nullopt, "mtime"}},
      {"IMG_20240512_250000.jpg", no, no, {MTIME, std::nullopt, "mtime"}},
      {"x_20241345_103015.mp4",
       no,
       created("2024-06-01T12:00:00.000000Z"),
       {1717243200.0, std::nullopt, "meta-utc"}},
      {"x_20241345_103015.mp4", no, no, {MTIME, std::nullopt, "mtime"}},
      {"120240512_103015.mp4", no, no, {MTIME, std::nullopt, "mtime"}},
      {"20240512_1030151.mp4", no, no, {MTIME, std::nullopt, "mtime"}},
      {"19990512_103015.mp4", no, no, {MTIME, std::nullopt, "mtime"}},
      // Container time, UTC; fractions and zone ignored; 1970 means "no clock".
      {"clip.mp4", no, created("2024-05-12T08:30:15.000000Z"), {1715502615.0, std::nullopt, "meta-utc"}},
      {"clip.mp4", no, created("2024-05-12 08:30:15+02:00"), {1715502615.0, std::nullopt, "meta-utc"}},
      {"clip.mp4", no, created("1970-01-01T00:00:00.000000Z"), {MTIME, std::nullopt, "mtime"}},
      {"clip.mp4", no, created("1970-06-01T00:00:00Z"), {MTIME, std::nullopt, "mtime"}},
      {"clip.mp4", no, created("2024-02-30T00:00:00Z"), {MTIME, std::nullopt, "mtime"}},
      {"clip.mp4", no, created("garbage"), {MTIME, std::nullopt, "mtime"}},
      {"clip.mp4", no, Json{{"creation", nullptr}}, {MTIME, std::nullopt, "mtime"}},
      {"clip.mp4", Json(), Json(), {MTIME, std::nullopt, "mtime"}},
  };
  // A source that gives no real date hands over to the next one: x_20241345 would be month 13, so
  // the container time is used, and without that the mtime. Digits touching the date or the time
  // spoil a name, as in 120240512_103015 and 20240512_1030151.
  for (const auto& c : cases) {
    EXPECT_EQ(times_for(c.name, "video", c.exif, c.probe, MTIME), c.expected)
        << c.name << " exif " << c.exif.dump() << " probe " << c.probe.dump();
  }
}

TEST(TimesFor, KindDoesNotMatter) {
  // The EXIF record here has no orient member, so times_for must not depend on it.
  Json e{{"dto", "2024:05:12 10:30:15"}};
  EXPECT_EQ(times_for("a.jpg", "photo", e, Json(), 1), times_for("a.jpg", "video", e, Json(), 1));
}

TEST(UtcSeconds, CalendarEdges) {
  EXPECT_EQ(utc_seconds(1970, 1, 1, 0, 0, 0), 0.0);
  // One second before the year 2000 begins, which checks the carry through every field.
  EXPECT_EQ(utc_seconds(1999, 12, 31, 23, 59, 59), 946684799.0);
  EXPECT_EQ(utc_seconds(2024, 2, 29, 23, 59, 59), 1709251199.0);
  EXPECT_EQ(utc_seconds(2000, 2, 29, 0, 0, 0).has_value(), true);
  // 1900 can be divided by 100 but not by 400, so it has no 29 February, while 2000 has one. Dates
  // that do not exist give no value instead of rolling over into the next month.
  EXPECT_EQ(utc_seconds(1900, 2, 29, 0, 0, 0), std::nullopt);
  EXPECT_EQ(utc_seconds(0, 1, 1, 0, 0, 0), std::nullopt);
  EXPECT_EQ(utc_seconds(2024, 4, 31, 0, 0, 0), std::nullopt);
  // Seconds end at 59, so a leap second is refused as well.
  EXPECT_EQ(utc_seconds(2024, 1, 1, 0, 0, 60), std::nullopt);
  EXPECT_EQ(utc_seconds(9999, 12, 31, 23, 59, 59), 253402300799.0);
}

// ------------------------------------------------------------------------------------------------
// Probe records

TEST(ParseRate, Table) {
  // Zero stands for an unknown rate, and whatever cannot be read ends there: a zero divisor, a
  // second slash, letters or nan. Blanks around the number are allowed, and a negative rate is
  // passed on as it is.
  const std::pair<const char*, double> cases[] = {
      {"30000/1001", 30000.0 / 1001.0},
      {"25/1", 25.0},
      {"0/0", 0.0},
      {"1/0", 0.0},
      {"25", 25.0},
      {"2.5", 2.5},
      {" 24 ", 24.0},
      {"abc", 0.0},
      {"", 0.0},
      {"1/2/3", 0.0},
      {"x/2", 0.0},
      {"nan", 0.0},
      {"-30/1", -30.0},
  };
  for (auto [text, expected] : cases) EXPECT_DOUBLE_EQ(parse_rate(text), expected) << text;
}

struct ProbeCase {
  const char* what;
  const char* ffprobe;
  Json expected;  // members that differ from the empty record
};

TEST(ProbeFromJson, Table) {
  // A quarter turn in either direction swaps the sides, so 90, -90 and 270 turn 1920x1080 upright
  // while 180 keeps it. Rates are rounded, 30000/1001 to 29.97 and 24000/1001 to 23.976. A cover
  // picture is passed over even when it is the first video stream.
  const ProbeCase cases[] = {
      {"nothing", "{}", Json::object()},
      {"garbage shapes", R"({"streams": "x", "format": 5})", Json::object()},
      {"a plain clip",
       R"({"streams":[{"codec_type":"video","codec_name":"h264","width":1920,"height":1080,"pix_fmt":"yuv420p",
            "avg_frame_rate":"25/1","r_frame_rate":"25/1","duration":"9.5"},{"codec_type":"audio"}],
           "format":{"duration":"10.000000","tags":{"creation_time":"2024-05-12T08:30:15.000000Z"}}})",
       {{"dur", 10.0},
        {"w", 1920},
        {"h", 1080},
        {"fps", 25.0},
        {"vcodec", "h264"},
        {"pix", "yuv420p"},
        {"audio", true},
        {"creation", "2024-05-12T08:30:15.000000Z"}}},
      {"phone clip with a rotate tag",
       R"({"streams":[{"codec_type":"video","width":1920,"height":1080,"tags":{"rotate":"90"}}]})",
       {{"w", 1080}, {"h", 1920}, {"rot", 90}}},
      {"phone clip with display matrix side data",
       R"({"streams":[{"codec_type":"video","width":1920,"height":1080,
            "side_data_list":[{"side_data_type":"Display Matrix","rotation":-90}]}]})",
       {{"w", 1080}, {"h", 1920}, {"rot", -90}}},
      {"the last side data rotation wins over the tag; unreadable ones are skipped",
       R"({"streams":[{"codec_type":"video","width":1920,"height":1080,"tags":{"rotate":"90"},
            "side_data_list":[{"rotation":-90},{"rotation":180},{"rotation":"x"},{"other":1}]}]})",
       {{"w", 1920}, {"h", 1080}, {"rot", 180}}},
      {"a fractional rotate tag is cut",
       R"({"streams":[{"codec_type":"video","width":4,"height":2,"tags":{"rotate":"270.9"}}]})",
       {{"w", 2}, {"h", 4}, {"rot", 270}}},
      {"an unreadable rotate tag is 0",
       R"({"streams":[{"codec_type":"video","width":4,"height":2,"tags":{"rotate":"up"}}]})",
       {{"w", 4}, {"h", 2}}},
      {"rotation without a known size",
       R"({"streams":[{"codec_type":"video","width":4,"tags":{"rotate":"90"}}]})",
       {{"w", 4}, {"rot", 90}}},
      {"only a cover picture",
       R"({"streams":[{"codec_type":"audio","codec_name":"mp3"},
            {"codec_type":"video","codec_name":"mjpeg","width":600,"height":600,"disposition":{"attached_pic":1}}],
           "format":{"duration":"200.5"}})",
       {{"dur", 200.5}, {"audio", true}}},
      {"a cover picture before the real video",
       R"({"streams":[{"codec_type":"video","codec_name":"png","width":600,"height":600,"disposition":{"attached_pic":1}},
            {"codec_type":"video","codec_name":"hevc","width":3840,"height":2160,"disposition":{"attached_pic":0}}]})",
       {{"w", 3840}, {"h", 2160}, {"vcodec", "hevc"}}},
      {"NTSC rate",
       R"({"streams":[{"codec_type":"video","avg_frame_rate":"30000/1001"}]})",
       {{"fps", 29.97}}},
      {"avg 0/0 counts as present",
       R"({"streams":[{"codec_type":"video","avg_frame_rate":"0/0","r_frame_rate":"25/1"}]})",
       Json::object()},
      {"missing avg falls back to r",
       R"({"streams":[{"codec_type":"video","r_frame_rate":"50/1"}]})",
       {{"fps", 50.0}}},
      {"empty avg falls back to r",
       R"({"streams":[{"codec_type":"video","avg_frame_rate":"","r_frame_rate":"24000/1001"}]})",
       {{"fps", 23.976}}},
      {"stream duration when the format has none",
       R"({"streams":[{"codec_type":"video","duration":"3.5"}],"format":{}})",
       {{"dur", 3.5}}},
      {"zero duration is unknown", R"({"format":{"duration":"0.000000"}})", Json::object()},
      {"unreadable duration",
       R"({"format":{"duration":"N/A"},"streams":[{"codec_type":"video","duration":"4"}]})", Json::object()},
      {"HLG", R"({"streams":[{"codec_type":"video","color_transfer":"arib-std-b67"}]})", {{"hdr", true}}},
      {"PQ", R"({"streams":[{"codec_type":"video","color_transfer":"smpte2084"}]})", {{"hdr", true}}},
      {"SDR", R"({"streams":[{"codec_type":"video","color_transfer":"bt709"}]})", Json::object()},
      {"audio only",
       R"({"streams":[{"codec_type":"audio"}],"format":{"duration":"1.5"}})",
       {{"dur", 1.5}, {"audio", true}}},
      {"a late first timestamp counted from zero by the container",
       R"({"streams":[{"codec_type":"video","start_time":"36000.000000","duration":"2.000000"}],
           "format":{"start_time":"36000.000000","duration":"36002.000000"}})",
       {{"dur", 2.0}}},
      {"a late start without a stream duration",
       R"({"streams":[{"codec_type":"video"}],"format":{"start_time":"36000","duration":"36002.5"}})",
       {{"dur", 2.5}}},
      {"a transport stream's duration already starts at its first timestamp",
       R"({"streams":[{"codec_type":"video","start_time":"36001.4","duration":"2.0"}],
           "format":{"start_time":"36001.400000","duration":"2.000000"}})",
       {{"dur", 2.0}}},
      {"a small start offset of a long clip is kept",
       R"({"streams":[{"codec_type":"video","start_time":"1.4","duration":"60.0"}],
           "format":{"start_time":"1.400000","duration":"60.000000"}})",
       {{"dur", 60.0}}},
  };
  // A fallback is taken for a missing value, not for a present one that is no use: avg 0/0 does
  // not lead to r_frame_rate, and a duration of N/A does not lead to the stream's. A late start is
  // taken off only where the container counted from zero: 36002.5 less 36000 gives 2.5, while 2.0
  // starting at 36001.4 stays 2.0.
  for (const auto& c : cases) {
    // Starting from the empty record lets a row name only its own members and still checks that
    // the others kept their defaults.
    Json expected = empty_probe();
    for (auto& [k, v] : c.expected.items()) expected[k] = v;
    EXPECT_EQ(probe_from_json(parse_json(c.ffprobe)), expected) << c.what;
  }
}

TEST(ProbeFromJson, MembersInRecordOrder) {
  Json r = probe_from_json(Json::object());
  std::vector<std::string> keys;
  for (auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"dur", "w", "h", "fps", "vcodec", "pix", "audio", "rot", "hdr",
                                            "creation"}));
  // Unknown values are null, but audio and hdr default to false and rot to 0, so their absence
  // cannot be told from a plain no or an upright clip.
  EXPECT_EQ(
      r.dump(),
      R"({"dur":null,"w":null,"h":null,"fps":null,"vcodec":null,"pix":null,"audio":false,"rot":0,"hdr":false,"creation":null})");
}

// ------------------------------------------------------------------------------------------------
// run_json

TEST(RunJson, Table) {
  // The folder stays empty, which makes sure that the program named in the last row does not
  // exist.
  test::TempDir dir;
  struct Case {
    std::vector<std::string> argv;
    Json expected;
  };
  // Anything but a JSON object gives an empty object, even a valid list, and so does a program
  // that cannot be started. The exit status is not held against the output: the sh row ends with 3
  // and its object still counts, with stderr kept apart. printf reads its argument as a format, so
  // a row's text must not contain a percent sign.
  const Case cases[] = {
      {{"printf", R"({"a": [1, 2]})"}, {{"a", {1, 2}}}},
      {{"printf", ""}, Json::object()},
      {{"printf", "not json"}, Json::object()},
      {{"printf", "[1, 2]"}, Json::object()},
      {{"sh", "-c", "echo '{\"b\": 1}'; echo noise >&2; exit 3"}, {{"b", 1}}},
      {{(dir / "no-such-program").string()}, Json::object()},
  };
  for (const auto& c : cases) EXPECT_EQ(run_json(c.argv), c.expected) << c.argv[0] << " " << c.argv.back();
}

}  // namespace
}  // namespace montra

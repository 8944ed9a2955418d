/*
 * Pins down how cached metadata is read from JSON text and written back. A text is parsed into a
 * flat record, its members are read by type, and the probe and exif writers turn the record into
 * text again, which is compared byte for byte. The last two tests go through files in temporary
 * directories: an index that hands back stored records by name, signature, version and kind, and
 * entries tied to one version of a file. Tests share no state, but many reuse one record or index
 * across inputs, so leftovers from an earlier parse or load would show up as failures.
 */
#include "library/cache.h"

#include <gtest/gtest.h>

#include <random>

#include "core/json.h"
#include "fixtures/temp_dir.h"
#include "library/metadata.h"
#include "library/stamp_cache.h"

namespace montra {
namespace {

std::string probe_text(const FlatRecord& r) {
  std::string out;
  append_probe_record(out, r);
  return out;
}
std::string exif_text(const FlatRecord& r) {
  std::string out;
  append_exif_record(out, r);
  return out;
}

TEST(FlatRecord, AcceptsExactlyValidObjects) {
  // Both texts are balanced, valid JSON and differ only in depth: 20 nested arrays must parse
  // while 5000 must be refused, so the reader has to keep a nesting limit somewhere between.
  std::string deep_ok = "{\"a\":" + std::string(20, '[') + std::string(20, ']') + "}";
  std::string too_deep = "{\"a\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
  const std::pair<std::string, bool> cases[] = {
      {"{}", true},
      {" {\"a\" : [1, {\"b\": null}], \"c\": \"x\\\"y\\u00e9\\/\" } \n", true},
      {"{\"n\":-0.5e+3,\"m\":0,\"t\":true,\"f\":false}", true},
      {deep_ok, true},
      {too_deep, false},
      {"", false},
      {"{", false},
      {"[1]", false},
      {"\"s\"", false},
      {"{\"a\":}", false},
      {"{\"a\":1,}", false},
      {"{,}", false},
      {"{\"a\" 1}", false},
      {"{'a':1}", false},
      {"{a:1}", false},
      {"{\"a\":01}", false},
      {"{\"a\":1.}", false},
      {"{\"a\":.5}", false},
      {"{\"a\":-}", false},
      {"{\"a\":1e}", false},
      {"{\"a\":+1}", false},
      {"{\"a\":tru}", false},
      {"{\"a\":nul}", false},
      {"{\"a\":\"x\ty\"}", false},
      {"{\"a\":\"\\q\"}", false},
      {"{\"a\":\"\\u12G4\"}", false},
      {"{\"a\":\"\\u12\"}", false},
      {"{\"a\":\"open}", false},
      {"{\"a\":1} x", false},
      {"{\"a\":1}{}", false},
      {"{\"a\":[1,]}", false},
      {"{\"a\":[1 2]}", false},
  };
  FlatRecord r;
  for (const auto& [text, valid] : cases) EXPECT_EQ(r.parse(text), valid) << text;
}

TEST(FlatRecord, AgreesWithAFullJsonReaderOnMutatedText) {
  const std::string seeds[] = {
      R"({"a.mp4":{"sig":"12:34","v":"1.4","meta":{"probe":{"dur":2.5,"w":160,"h":null,"audio":true,"x":[1,{"y":"z"}]}}}})",
      R"({"k":"caf\u00e9 \"q\" \\ \/","n":-12.5e-3,"e":[],"o":{},"b":false})",
  };
  // The fixed seed, with plain remainders instead of a library distribution, gives the same
  // mutations on every run, so a failure can be reproduced.
  std::mt19937 rng(1234);
  FlatRecord r;
  for (int round = 0; round < 20000; ++round) {
    std::string t = seeds[round % 2];
    int edits = 1 + static_cast<int>(rng() % 4);
    // An edit can empty the text, and the remainder by its size below would then divide by zero,
    // hence the second condition.
    for (int e = 0; e < edits && !t.empty(); ++e) {
      size_t at = rng() % t.size();
      switch (rng() % 4) {
        case 0:
          // Staying below 128 keeps the text ASCII, as both seeds are, so the two readers are
          // never compared on invalid UTF-8.
          t[at] = static_cast<char>(rng() % 128);
          break;
        case 1:
          t.erase(at, 1);
          break;
        case 2:
          // The literal holds 28 characters, so the remainder must change with it: a larger one
          // would index past the end, a smaller one would leave the last characters unused.
          t.insert(at, 1, "{}[]\",:\\0123456789.eE+-tfnu "[rng() % 28]);
          break;
        default:
          t.resize(at);
          break;
      }
    }
    // The reference accepts any JSON value, while the record takes objects alone. A text mutated
    // down to a bare number or string is valid JSON, so the expectation is narrowed to texts whose
    // first character after whitespace is an opening brace.
    bool reference = nlohmann::json::accept(t);
    if (reference) {
      auto first = t.find_first_not_of(" \t\r\n");
      reference = first != std::string::npos && t[first] == '{';
    }
    ASSERT_EQ(r.parse(t), reference) << t;
  }
}

TEST(FlatRecord, ReadsScalarMembers) {
  FlatRecord r;
  ASSERT_TRUE(r.parse(R"({"n":1.5,"i":42,"neg":-3,"e":1e3,"big":123456789012345678901,"inf":1e999,
                         "s":"h\u00e9 \"x\"","plain":"h264","b":true,"f":false,"z":null,"a":[1],"dup":1,"dup":2})"));
  EXPECT_EQ(r.number("n"), 1.5);
  EXPECT_EQ(r.integer("n"), std::nullopt);
  EXPECT_EQ(r.integer("i"), 42);
  EXPECT_EQ(r.number("i"), 42.0);
  EXPECT_EQ(r.integer("neg"), -3);
  EXPECT_EQ(r.number("e"), 1000.0);
  // A whole value is not enough for an integer: 1e3 reads as the number 1000 but gives no integer,
  // because of the way it is written.
  EXPECT_EQ(r.integer("e"), std::nullopt);
  // At 21 digits the value exceeds 64 bits, and the result is none rather than a wrapped or
  // clamped number. In the same way 1e999, too large for a double, gives no number instead of
  // infinity.
  EXPECT_EQ(r.integer("big"), std::nullopt);
  EXPECT_EQ(r.number("inf"), std::nullopt);
  EXPECT_EQ(r.text("s"), "h\xC3\xA9 \"x\"");
  EXPECT_EQ(r.text("plain"), "h264");
  EXPECT_EQ(r.text("i"), std::nullopt);
  EXPECT_EQ(r.boolean("b"), true);
  EXPECT_EQ(r.boolean("f"), false);
  EXPECT_EQ(r.boolean("z"), std::nullopt);
  EXPECT_EQ(r.number("z"), std::nullopt);
  EXPECT_EQ(r.number("a"), std::nullopt);
  EXPECT_EQ(r.raw("a"), "[1]");
  EXPECT_EQ(r.integer("dup"), 2);
  // An empty result can stand for a missing member because no JSON value has an empty text.
  EXPECT_EQ(r.raw("missing"), "");
}

TEST(CacheRecords, CanonicalFormIsAFixedPointOfTheProber) {
  const char* ffprobe_outputs[] = {
      "{}",
      R"({"streams":[{"codec_type":"video","codec_name":"h264","width":1920,"height":1080,"pix_fmt":"yuv420p",
          "avg_frame_rate":"30000/1001","tags":{"rotate":"90"},"color_transfer":"smpte2084"},{"codec_type":"audio"}],
          "format":{"duration":"12.345","tags":{"creation_time":"2024-05-12T08:30:15.000000Z \"odd\""}}})",
  };
  FlatRecord r;
  for (const char* out : ffprobe_outputs) {
    // The writer must reproduce this dump exactly, including member order, number format and
    // nulls, so a record reads the same whether it was just probed or came back through the cache.
    std::string text = dump_compact(probe_from_json(parse_json(out)));
    ASSERT_TRUE(r.parse(text));
    EXPECT_EQ(probe_text(r), text);
  }
  for (const Json& exif :
       {Json{{"orient", 1}},
        Json{{"orient", 6}, {"w", 30}, {"h", 40}, {"dto", "2024:05:12 10:30:15"}, {"offset", "+02:00"}}}) {
    std::string text = dump_compact(exif);
    ASSERT_TRUE(r.parse(text));
    EXPECT_EQ(exif_text(r), text);
  }
}

TEST(CacheRecords, WrongTypesTakeEmptyValues) {
  FlatRecord r;
  // A member of the wrong type counts as absent and is not converted: the string "160" leaves w
  // null, the number 1 leaves audio false, and -90.5, not being an integer, leaves rot at 0.
  // Unknown members are dropped, and the output order is the writer's own, so creation moves from
  // first to last.
  ASSERT_TRUE(r.parse(
      R"({"creation":"c","w":"160","h":90,"dur":2.5,"audio":1,"hdr":true,"rot":-90.5,"extra":5,"fps":[]})"));
  EXPECT_EQ(
      probe_text(r),
      R"({"dur":2.5,"w":null,"h":90,"fps":null,"vcodec":null,"pix":null,"audio":false,"rot":0,"hdr":true,"creation":"c"})");
  // Unlike the probe record, an exif record leaves out members it lacks instead of writing null;
  // orient alone is filled in, with 1.
  const std::pair<const char*, const char*> exif[] = {
      {R"({"w":30})", R"({"orient":1})"},
      {R"({"orient":"6","dto":5,"offset":"+01"})", R"({"orient":1,"offset":"+01"})"},
      {R"({"offset":"x","dto":"y","h":2,"w":1,"orient":3})",
       R"({"orient":3,"w":1,"h":2,"dto":"y","offset":"x"})"},
  };
  for (auto [in, out] : exif) {
    ASSERT_TRUE(r.parse(in));
    EXPECT_EQ(exif_text(r), out) << in;
  }
}

TEST(CacheText, StringsRoundTrip) {
  const std::pair<std::string, std::string> cases[] = {
      {"Day 1/GOPR0001.MP4", "\"Day 1/GOPR0001.MP4\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"Путь/кадр.mp4", "\"Путь/кадр.mp4\""},
      {"tab\there", "\"tab\\there\""},
      {std::string("bad\xFFutf8"), "\"bad\xEF\xBF\xBDutf8\""},
  };
  for (const auto& [in, token] : cases) {
    std::string out;
    append_json_string(out, in);
    EXPECT_EQ(out, token);
    // The unescaper takes the inside of a string token, so the surrounding quotes are cut off
    // first.
    auto back = json_unescape(std::string_view(out).substr(1, out.size() - 2));
    ASSERT_TRUE(back.has_value());
    // A replaced byte cannot be recovered, so the way back is compared only for inputs that were
    // valid UTF-8.
    if (token.find("\xEF\xBF\xBD") == std::string::npos) {
      EXPECT_EQ(*back, in);
    }
  }
  // Half of a surrogate pair encodes no character, so the whole string is refused.
  EXPECT_EQ(json_unescape("\\ud800"), std::nullopt);
}

TEST(CacheIndex, FindsReusableRecords) {
  test::TempDir dir;
  auto file = dir / "index.json";
  test::write_text(file, R"({"a.mp4":{"sig":"10:20","v":"1.4","meta":{"probe":{"dur":1}}},
    "a\"b.jpg":{"sig":"1:2","v":"1.4","meta":{"exif":{"orient":6}}},
    "caf\u00e9.jpg":{"sig":"1:2","v":"1.4","meta":{"exif":{"orient":3}}},
    "old.mp4":{"sig":"10:20","v":"1.3","meta":{"probe":{}}},
    "flat.mp4":{"sig":"10:20","v":"1.4","meta":{"probe":5}},
    "dup.mp4":{"sig":"1:1","v":"1.4","meta":{"probe":{"w":1}}},
    "dup.mp4":{"sig":"2:2","v":"1.4","meta":{"probe":{"w":2}}},
    "odd.mp4":[1,2]})");
  CacheIndex idx;
  idx.load(file);
  EXPECT_EQ(idx.reusable("a.mp4", "10:20", "1.4", "probe"), R"({"dur":1})");
  EXPECT_EQ(idx.reusable("a.mp4", "10:21", "1.4", "probe"), "");
  // This signature is a prefix of the stored 10:20, which catches a comparison that stops at the
  // shorter length.
  EXPECT_EQ(idx.reusable("a.mp4", "10:2", "1.4", "probe"), "");
  EXPECT_EQ(idx.reusable("a.mp4", "10:20", "1.4", "exif"), "");
  EXPECT_EQ(idx.reusable("a\"b.jpg", "1:2", "1.4", "exif"), R"({"orient":6})");
  // The key is stored with an escape but looked up by its UTF-8 bytes, so keys have to be
  // unescaped before they are compared.
  EXPECT_EQ(idx.reusable("caf\xC3\xA9.jpg", "1:2", "1.4", "exif"), R"({"orient":3})");
  EXPECT_EQ(idx.reusable("old.mp4", "10:20", "1.4", "probe"), "");
  EXPECT_EQ(idx.reusable("flat.mp4", "10:20", "1.4", "probe"), "");
  EXPECT_EQ(idx.reusable("dup.mp4", "2:2", "1.4", "probe"), R"({"w":2})");
  // The later of two equal keys replaces the earlier one completely; the first entry's signature
  // no longer finds anything.
  EXPECT_EQ(idx.reusable("dup.mp4", "1:1", "1.4", "probe"), "");
  EXPECT_EQ(idx.reusable("odd.mp4", "1:1", "1.4", "probe"), "");
  EXPECT_EQ(idx.reusable("missing.mp4", "10:20", "1.4", "probe"), "");

  for (const char* damaged : {"", "{\"a.mp4\":{\"sig\":\"10:20\"", "[]", "{\"a.mp4\":1}}", "null"}) {
    test::write_text(file, damaged);
    // The index still holds the good entries on the first round, so a failed load must clear them.
    // Nothing is salvaged from a damaged file, even where its beginning is readable.
    idx.load(file);
    EXPECT_EQ(idx.size(), 0u) << damaged;
    EXPECT_EQ(idx.text(), "") << damaged;
  }
  idx.load(dir / "missing.json");
  EXPECT_EQ(idx.size(), 0u);
}

// Answers kept per version of a file (waveforms, beat analyses): the same file and variant find the
// entry again; another variant or a changed file starts afresh; a damaged entry reads as none.
TEST(StampCache, EntryPerFileVersionAndVariant) {
  test::TempDir tmp;
  const std::filesystem::path file = tmp.path() / "song.wav", dir = tmp.path() / "peaks";
  test::write_text(file, "abc");
  const StampCache entry(dir, file, "10");
  EXPECT_EQ(entry.get(), std::nullopt);
  entry.put(Json{{"rate", 10}}, "the waveform");
  EXPECT_EQ(StampCache(dir, file, "10").get(), (Json{{"rate", 10}}));
  EXPECT_EQ(StampCache(dir, file, "2").get(), std::nullopt);
  EXPECT_EQ(StampCache(dir, file).get(), std::nullopt);

  // The first of these is valid JSON but not an object, and it has to read as no entry just like
  // the cut-off and empty texts.
  for (const char* damaged : {"[1]", "{\"rate\":", ""}) {
    test::write_text(entry.path(), damaged);
    EXPECT_EQ(StampCache(dir, file, "10").get(), std::nullopt) << damaged;
  }
  // A good entry is put back first, so the miss below can come only from the changed file and not
  // from the damage above.
  entry.put(Json{{"rate", 10}}, "the waveform");
  test::write_text(file, "abcd");  // another size
  EXPECT_EQ(StampCache(dir, file, "10").get(), std::nullopt);
}

}  // namespace
}  // namespace montra

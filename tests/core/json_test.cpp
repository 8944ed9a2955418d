#include "core/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "core/fs.h"
#include "core/said.h"
#include "fixtures/temp_dir.h"

using montra::Json;

TEST(Json, IndentOneMatchesPython) {
  auto j = Json::parse(R"({"name":"Привет","n":1,"list":[1,2.5,1.0,{"a":null}],"empty":{},"emptylist":[],)"
                       R"("t":true,"s":"a\n\"\u0001/"})");
  // json.dumps(x, indent=1, ensure_ascii=False) of the same object.
  const char* python =
      "{\n"
      " \"name\": \"Привет\",\n"
      " \"n\": 1,\n"
      " \"list\": [\n"
      "  1,\n"
      "  2.5,\n"
      "  1.0,\n"
      "  {\n"
      "   \"a\": null\n"
      "  }\n"
      " ],\n"
      " \"empty\": {},\n"
      " \"emptylist\": [],\n"
      " \"t\": true,\n"
      " \"s\": \"a\\n\\\"\\u0001/\"\n"
      "}";
  EXPECT_EQ(montra::dump_indent1(j), python);
  EXPECT_EQ(montra::dump_compact(Json::parse(R"({"b": [1, 2], "a": "ё"})")), R"({"b":[1,2],"a":"ё"})");
}

TEST(Json, InvalidUtf8IsReplacedNotThrown) {
  Json j = {{"name", std::string("a\xff"
                                 "b")}};
  std::string out;
  EXPECT_NO_THROW(out = montra::dump_compact(j));
  EXPECT_EQ(out,
            "{\"name\":\"a\xEF\xBF\xBD"
            "b\"}");
  EXPECT_NO_THROW(montra::dump_indent1(j));
}

TEST(Json, ParseErrors) {
  EXPECT_THROW(montra::parse_json("{\"a\":"), montra::JsonError);
  EXPECT_EQ(montra::parse_json("[1]"), Json::array({1}));
  EXPECT_FALSE(montra::try_parse_json("nope").has_value());
  EXPECT_EQ(montra::try_parse_json("{}"), Json::object());
}

TEST(Json, FileErrorsNameThePath) {
  montra::test::TempDir dir;
  auto bad = dir.path() / "bad.json";
  montra::atomic_write(bad, "{oops");
  for (const auto& path : {dir.path() / "missing.json", bad}) {
    try {
      montra::read_json_file(path);
      ADD_FAILURE() << "no exception for " << path;
    } catch (const montra::JsonError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(path.string() + ": ", 0), 0u) << e.what();
    }
    EXPECT_FALSE(montra::try_read_json_file(path).has_value());
  }
  montra::atomic_write(dir.path() / "ok.json", R"({"z": 1, "a": 2})");
  EXPECT_EQ(montra::dump_compact(montra::read_json_file(dir.path() / "ok.json")), R"({"z":1,"a":2})");
}

// Every lenient reader over the same values, one row per value: the rules for null, false, 0, "",
// numeric texts and other types side by side.
TEST(Json, LenientReaders) {
  using namespace montra;
  constexpr double FB = -7;  // the fallback, distinct from every value below
  struct Row {
    const char* json;
    bool truthy;
    const char* text;        // text_or(v, "fb")
    const char* text_falsy;  // text_or(v, "fb", Missing::Falsy)
    double number;           // number_or(v, FB)
    double number_falsy;     // number_or(v, FB, Missing::Falsy)
    std::optional<double> loose;
    // to_number_or(v, FB) and with Missing::Falsy; nothing = throws JsonError
    std::optional<double> convert, convert_falsy;
  };
  const Row rows[] = {
      {"null", false, "fb", "fb", FB, FB, {}, FB, FB},
      {"false", false, "fb", "fb", FB, FB, {}, 0.0, FB},
      {"true", true, "fb", "fb", FB, FB, {}, 1.0, 1.0},
      {"0", false, "fb", "fb", 0, FB, 0.0, 0.0, FB},
      {"2.5", true, "fb", "fb", 2.5, 2.5, 2.5, 2.5, 2.5},
      {"-3", true, "fb", "fb", -3, -3, -3.0, -3.0, -3.0},
      {R"("")", false, "", "fb", FB, FB, {}, {}, FB},
      {R"("x")", true, "x", "x", FB, FB, {}, {}, {}},
      {R"(" 2.5 ")", true, " 2.5 ", " 2.5 ", FB, FB, 2.5, 2.5, 2.5},
      {R"("0")", true, "0", "0", FB, FB, 0.0, 0.0, FB},
      {R"("0x10")", true, "0x10", "0x10", FB, FB, {}, {}, {}},
      {R"("inf")", true, "inf", "inf", FB, FB, {}, {}, {}},
      {R"("nan")", true, "nan", "nan", FB, FB, {}, {}, {}},
      {R"("3 min")", true, "3 min", "3 min", FB, FB, {}, {}, {}},
      {"[]", false, "fb", "fb", FB, FB, {}, {}, FB},
      {"[1]", true, "fb", "fb", FB, FB, {}, {}, {}},
      {"{}", false, "fb", "fb", FB, FB, {}, {}, FB},
  };
  auto converted = [](const Json& v, Missing when) -> std::optional<double> {
    try {
      return to_number_or(v, FB, when);
    } catch (const JsonError&) {
      return std::nullopt;
    }
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.json);
    const Json v = Json::parse(r.json);
    EXPECT_EQ(truthy(v), r.truthy);
    EXPECT_EQ(text_or(v, "fb"), r.text);
    EXPECT_EQ(text_or(v, "fb", Missing::Falsy), r.text_falsy);
    EXPECT_EQ(text_of(v), v.is_string() ? r.text : "");
    EXPECT_EQ(number_or(v, FB), r.number);
    EXPECT_EQ(number_or(v, FB, Missing::Falsy), r.number_falsy);
    EXPECT_EQ(number_or_null(v), v.is_number() ? std::optional<double>(r.number) : std::nullopt);
    EXPECT_EQ(loose_number(v), r.loose);
    EXPECT_EQ(converted(v, Missing::Null), r.convert);
    EXPECT_EQ(converted(v, Missing::Falsy), r.convert_falsy);
  }
  // The messages a failed conversion shows.
  EXPECT_THAT([] { to_number(Json("abc")); },
              ::testing::ThrowsMessage<JsonError>(::testing::StrEq("could not convert string to float: 'abc'")));
  EXPECT_THAT([] { to_number(Json::array()); },
              ::testing::ThrowsMessage<JsonError>(::testing::HasSubstr("not 'array'")));

  // Members: null for a missing key and for a value that is no object; containers of the wrong type read
  // as empty ones.
  const Json j = Json::parse(R"({"s": "x", "o": {"k": 1}, "a": [1]})");
  EXPECT_EQ(get_or_null(j, "s"), "x");
  EXPECT_TRUE(get_or_null(j, "missing").is_null());
  EXPECT_TRUE(get_or_null(Json::array({1}), "s").is_null());
  EXPECT_EQ(object_or_empty(get_or_null(j, "o")).size(), 1u);
  EXPECT_TRUE(object_or_empty(get_or_null(j, "a")).is_object());
  EXPECT_EQ(array_or_empty(get_or_null(j, "a")).size(), 1u);
  EXPECT_TRUE(array_or_empty(get_or_null(j, "o")).is_array());
}

// The one rule for numbers written as text, the same for every reader that takes them (tool output,
// side files, form fields, environment values).
TEST(Json, DecimalTextRules) {
  using montra::decimal_text;
  const struct {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"12", 12.0},
      {" -0.5\t\r\n", -0.5},
      {"+3", 3.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e3", 1000.0},
      {"-2.5E-1", -0.25},
      {"0012", 12.0},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {".", std::nullopt},
      {"+-3", std::nullopt},
      {"--3", std::nullopt},
      {"0x10", std::nullopt},  // hexadecimal: strtod would read 16
      {"0x1p3", std::nullopt},
      {"inf", std::nullopt},
      {"-Infinity", std::nullopt},
      {"nan", std::nullopt},
      {"1,5", std::nullopt},  // a decimal comma is no number here
      {"3 min", std::nullopt},
      {"1 2", std::nullopt},
      {"1e400", std::nullopt},  // beyond a double, either way
      {"1e-400", std::nullopt},
      {"N/A", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decimal_text(c.text), c.value) << "[" << c.text << "]";
}

// The readers that keep a member's type: integers that fit, texts, and whether a member holds anything.
TEST(Json, TypedMemberReaders) {
  using namespace montra;
  const struct {
    const char* json;
    std::optional<int> as_int;
    std::optional<long long> as_long;
    std::optional<std::string> text;
    bool filled;
  } cases[] = {
      {"7", 7, 7, std::nullopt, true},
      {"0", 0, 0, std::nullopt, true},
      {"-2147483648", -2147483647 - 1, -2147483648LL, std::nullopt, true},
      {"2147483648", std::nullopt, 2147483648LL, std::nullopt, true},
      {"18446744073709551615", std::nullopt, std::nullopt, std::nullopt, true},
      {"7.0", std::nullopt, std::nullopt, std::nullopt, true},
      {"true", std::nullopt, std::nullopt, std::nullopt, true},
      {R"("7")", std::nullopt, std::nullopt, "7", true},
      {R"("")", std::nullopt, std::nullopt, "", false},
      {"null", std::nullopt, std::nullopt, std::nullopt, false},
      {"[]", std::nullopt, std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const Json v = Json::parse(c.json);
    EXPECT_EQ(integer_or_null<int>(v), c.as_int);
    EXPECT_EQ(integer_or_null<long long>(v), c.as_long);
    EXPECT_EQ(text_or_null(v), c.text);
    EXPECT_EQ(filled(v), c.filled);
  }
  // A number no JSON text holds (made in code) is no number to a reader.
  const Json infinite = std::numeric_limits<double>::infinity();
  EXPECT_EQ(number_or_null(infinite), std::nullopt);
  EXPECT_EQ(loose_number(infinite), std::nullopt);
  EXPECT_EQ(json_or_null(std::optional<double>(2.5)), Json(2.5));
  EXPECT_EQ(json_or_null(std::optional<double>()), Json());
}

TEST(ParseJson, NestingIsLimited) {
  using namespace montra;
  auto nested = [](size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_EQ(json_depth(parse_json(nested(JSON_MAX_DEPTH, '[', ']'))), JSON_MAX_DEPTH);
  // Tens of thousands of levels used to overflow the stack once the tree was copied or written.
  for (size_t depth : {JSON_MAX_DEPTH + 1, size_t{70000}}) {
    SCOPED_TRACE(depth);
    EXPECT_THROW(parse_json(nested(depth, '[', ']')), JsonError);
    EXPECT_FALSE(try_parse_json(nested(depth, '[', ']')));
    std::string objects;
    for (size_t i = 0; i < depth; ++i) objects += R"({"a":)";
    objects += "1" + std::string(depth, '}');
    EXPECT_FALSE(try_parse_json(objects));
  }
  try {
    parse_json(nested(JSON_MAX_DEPTH + 1, '[', ']'));
  } catch (const JsonError& e) {
    EXPECT_NE(std::string(e.what()).find("nested deeper"), std::string::npos) << e.what();
  }
  EXPECT_EQ(json_depth(Json(1)), 0u);
  EXPECT_EQ(json_depth(Json{{"a", Json::array({1, Json::object()})}}), 3u);
}

TEST(ParseJson, BuildsTheSameTreeAsTheLibraryParser) {
  const std::string texts[] = {
      R"({"a": [1, -2, 3.5, 1e300, 18446744073709551615, true, null, "Привет"], "b": {"c": {}, "d": []}, "e": ""})",
      R"([[[]], {}, [{"x": [{"y": 1}]}], "\u00e9\ud83d\ude00"])",
      R"("just text")",
      "42",
      // Repeated names keep the first place and the last value.
      R"({"a": 1, "b": 2, "a": 3, "c": {"k": 1, "k": 2}})",
  };
  for (const auto& t : texts)
    EXPECT_EQ(montra::dump_compact(montra::parse_json(t)), montra::dump_compact(Json::parse(t))) << t;
  EXPECT_EQ(montra::dump_compact(montra::parse_json(R"({"a": 1, "b": 2, "a": 3})")), R"({"a":3,"b":2})");
}

TEST(ParseJson, LargeObjectsKeepTheirOrder) {
  std::string text = "{";
  for (int i = 9999; i >= 0; --i)
    text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + (i ? "," : "}");
  Json j = montra::parse_json(text);
  ASSERT_EQ(j.size(), 10000u);
  EXPECT_EQ(j.begin().key(), "k9999");
  EXPECT_EQ(j["k0"], 0);
  EXPECT_FALSE(montra::try_parse_json(text.substr(0, text.size() - 1)).has_value());
}

// A message for the page keeps its code and arguments beside the English words, and reads back the same.
TEST(Said, ErrorAndFieldForms) {
  const montra::Said s{"render_piece", Json{{"i", 4}, {"n", 11}}, "piece 4 of 11"};
  EXPECT_EQ(montra::said_error(s), (Json{{"error", "piece 4 of 11"}, {"code", "render_piece"}, {"args", {{"i", 4}, {"n", 11}}}}));
  Json status = Json::object();
  montra::put_said(status, "stage", s);
  EXPECT_EQ(status["stage"], "piece 4 of 11");
  EXPECT_EQ(status["stage_code"], "render_piece");
  const montra::Said back = montra::get_said(status, "stage");
  EXPECT_EQ(back.code, s.code);
  EXPECT_EQ(back.args, s.args);
  EXPECT_EQ(back.en, s.en);
  // A record from before codes, or of the wrong types, reads as what it has.
  const montra::Said old = montra::get_said(Json{{"stage", "done"}, {"stage_code", 3}, {"stage_args", "x"}}, "stage");
  EXPECT_EQ(old.en, "done");
  EXPECT_TRUE(old.code.empty());
  EXPECT_EQ(old.args, Json::object());
  EXPECT_TRUE(montra::get_said(Json::array(), "stage").empty());
}

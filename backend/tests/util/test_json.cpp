/*
 * Checks the three written forms of JSON, the number formatting and rounding behind them, and the
 * parser's depth limit. The indented file form and the spaced line form are compared byte for byte
 * with what Python prints after reading the same file, while the compact wire form is compared
 * with fixed text. Malformed UTF-8 must come out of each writer as text that parse_json accepts.
 * The depth tests treat the two sides differently: the parser refuses deep nesting, but the
 * writers must cope with it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "support/command.h"
#include "util/json.h"

using velmora::Json;

namespace {

// The code is placed between single quotes for the shell, so it must hold none itself; the callers
// use double quotes for their Python strings.
std::string python(const std::string& code) {
  return velmora::testing::run_command("python3 -c '" + code + "'", velmora::testing::Stderr::Keep).output;
}

}  // namespace

TEST(JsonForms, FloatsPrintLikeTheReference) {
  // The cases sit on both sides of the switch to exponent form: 0.0001 and 1e15 are written out,
  // 1e-05 and 1e16 are not. Whole values keep ".0" so that they read back as floats.
  struct Case {
    double value;
    const char* text;
  } cases[] = {{0.95, "0.95"},
               {1.0, "1.0"},
               {0.947, "0.947"},
               {100.0, "100.0"},
               {1e-05, "1e-05"},
               {0.0001, "0.0001"},
               {1e16, "1e+16"},
               {1.5e16, "1.5e+16"},
               {1e15, "1000000000000000.0"},
               {123456789.125, "123456789.125"},
               {-0.5, "-0.5"},
               {0.0, "0.0"},
               {2.5e-7, "2.5e-07"},
               {1.0 / 3, "0.3333333333333333"}};
  for (const auto& c : cases) EXPECT_EQ(velmora::format_json_float(c.value), c.text) << c.text;
}

TEST(JsonForms, FileFormMatchesPythonIndentedAscii) {
  Json v = Json::object();
  v["name"] = "Zo\xC3\xAB \xF0\x9F\x98\x80 \"q\" \\ \x7f";
  v["n"] = 3;
  v["f"] = 0.5;
  v["empty_list"] = Json::array();
  v["empty_obj"] = Json::object();
  v["list"] = Json::array({1, "two", nullptr, true});
  v["nested"] = Json{{"b", 1}, {"a", Json::array({Json::object()})}};
  std::string ours = velmora::dump_json_file(v);
  // Round-trip through python's json with the same settings must give identical bytes.
  std::string path = ::testing::TempDir() + "/form.json";
  // The unnamed stream is closed at the end of this statement, so the file is complete before
  // Python opens it.
  std::ofstream(path) << ours;
  // Python keeps the key order it reads, so both sides list the keys alike. The empty end argument
  // stops print from adding a newline that our form does not have.
  std::string ref = python("import json;print(json.dumps(json.load(open(\"" + path + "\")), indent=2), end=\"\")");
  EXPECT_EQ(ours, ref);
  for (unsigned char c : ours) EXPECT_LT(c, 0x80);
  // U+1F600 lies above U+FFFF, so ASCII output needs a surrogate pair: 0xF600 remains after taking
  // off 0x10000, which splits into d83d and de00.
  EXPECT_NE(ours.find("\\ud83d\\ude00"), std::string::npos);
}

TEST(JsonForms, LineFormMatchesPythonDumps) {
  Json v = Json{{"ts", "2026-01-01T00:00:00+00:00"},
                {"event", "x"},
                {"v", Json::array({1, 2.5, "\xC3\xA9"})},
                {"o", Json::object()}};
  std::string ours = velmora::dump_json_line(v);
  std::string path = ::testing::TempDir() + "/line.json";
  std::ofstream(path) << ours;
  std::string ref = python("import json;print(json.dumps(json.load(open(\"" + path + "\"))), end=\"\")");
  EXPECT_EQ(ours, ref);
}

TEST(JsonForms, WireFormKeepsUtf8AndIsCompact) {
  Json v = Json{{"a", "\xC3\xA9"}, {"b", Json::array({1, 2})}};
  EXPECT_EQ(velmora::dump_json_wire(v), "{\"a\":\"\xC3\xA9\",\"b\":[1,2]}");
}

TEST(JsonForms, MalformedUtf8IsWrittenAsReplacementAndAlwaysReadsBack) {
  // A file name from an upload can hold any bytes; a state file written with it must parse.
  struct Case {
    const char* name;
    std::string bytes;
    std::string read_back;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // Each byte that cannot be decoded gives its own U+FFFD: the cut-off E2 82 gives two and the
  // surrogate ED A0 80 three. Literals are split after some escapes because a hex escape would
  // swallow a following hex digit such as "b".
  const std::vector<Case> cases = {
      {"stray continuation",
       "a\x80"
       "b",
       "a" + fffd + "b"},
      {"truncated", "a\xE2\x82", "a" + fffd + fffd},
      {"lead byte past U+10FFFF",
       "\xF7"
       "1, x",
       fffd + "1, x"},
      {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"overlong", "\xC0\xAF", fffd + fffd},
      {"well formed", "Z\xC3\xBCrich \xF0\x9F\x98\x80", "Z\xC3\xBCrich \xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json value = Json::object();
    // The same bytes serve as key and value, since keys and values must both be repaired.
    value[c.bytes] = c.bytes;
    for (const std::string& written :
         {velmora::dump_json_file(value), velmora::dump_json_line(value), velmora::dump_json_wire(value)}) {
      auto back = velmora::parse_json(written);
      ASSERT_TRUE(back) << written;
      EXPECT_EQ(*back, (Json{{c.read_back, c.read_back}})) << written;
    }
  }
}

TEST(JsonForms, RoundToHalfEvenOnBinaryValue) {
  // Results are compared exactly, so round_to must return the very double that the decimal literal
  // gives, not one merely close to it.
  EXPECT_EQ(velmora::round_to(2.675, 2), 2.67);    // stored just below the tie
  EXPECT_EQ(velmora::round_to(0.0625, 3), 0.062);  // an exact tie goes to even
  EXPECT_EQ(velmora::round_to(0.94736842, 3), 0.947);
  EXPECT_EQ(velmora::round_to(2.5, 0), 2.0);
}

TEST(JsonDepth, ParserRefusesNestingBeyondTheLimit) {
  // Wraps the number 1 in `depth` containers: depth 2 with braces gives {"k":{"k":1}}. Objects
  // need the key to be valid JSON, so that only the depth can cause a refusal.
  auto nested = [](size_t depth, char open, char close) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += open == '{' ? std::string("{\"k\":") : std::string(1, open);
    text += "1";
    text.append(depth, close);
    return text;
  };
  // The limit itself is still accepted, and one level more is refused, for arrays and objects
  // alike.
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {nested(velmora::MAX_JSON_DEPTH, '[', ']'), true},
      {nested(velmora::MAX_JSON_DEPTH + 1, '[', ']'), false},
      {nested(velmora::MAX_JSON_DEPTH, '{', '}'), true},
      {nested(velmora::MAX_JSON_DEPTH + 1, '{', '}'), false},
      {std::string(40000, '['), false},
      {nested(40000, '[', ']'), false},
      // Brackets inside strings, escaped quotes included, are text, not nesting.
      {"[\"" + std::string(40000, '[') + "\\\"" + std::string(40000, '{') + "\"]", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(velmora::parse_json(c.text).has_value(), c.accepted)
        << c.text.substr(0, 40) << " (" << c.text.size() << ")";
  }
}

TEST(JsonDepth, WritersHandleAnyDepthInEveryForm) {
  // Values built in code can nest deeper than the parser allows; the writers must not recurse.
  const size_t depth = 100000;
  Json deep = 1;
  // Builds from the inside out, objects on even steps and arrays on odd ones, so 100,000 levels
  // hold 50,000 of each. Moving the value avoids copying the whole nest at each step.
  for (size_t i = 0; i < depth; ++i) {
    Json outer = i % 2 ? Json::array() : Json::object();
    if (outer.is_array())
      outer.push_back(std::move(deep));
    else
      outer["k"] = std::move(deep);
    deep = std::move(outer);
  }
  std::string wire = velmora::dump_json_wire(deep);
  EXPECT_EQ(std::count(wire.begin(), wire.end(), '['), static_cast<std::ptrdiff_t>(depth / 2));
  EXPECT_EQ(std::count(wire.begin(), wire.end(), '{'), static_cast<std::ptrdiff_t>(depth / 2));
  // Each container holds one item, so no commas occur and the line form differs only by one blank
  // after each of the 50,000 colons.
  EXPECT_EQ(velmora::dump_json_line(deep).size(), wire.size() + depth / 2);  // ": " after each key
  // The indented form grows with the square of the depth, so it is shown on a shallower value.
  Json shallower = 1;
  // At two blanks per level, on opening and closing lines, 3,000 levels already take about 18
  // million blanks.
  for (size_t i = 0; i < 3000; ++i) shallower = Json::array({std::move(shallower)});
  std::string file = velmora::dump_json_file(shallower);
  EXPECT_EQ(file.substr(0, 7), "[\n  [\n ");
  EXPECT_EQ(file.back(), ']');
}

TEST(JsonDepth, IterativeWriterKeepsTheFormsOfNestedValues) {
  // Mixes empty containers, which must stay [] and {} even when indented, with items that follow a
  // closed container, where the writer must return to the parent and still place the comma.
  Json v = Json::parse(R"({"a":[1,{"b":[],"c":{}},[[2],[]]],"d":{"e":{"f":null}}})");
  EXPECT_EQ(velmora::dump_json_wire(v), R"({"a":[1,{"b":[],"c":{}},[[2],[]]],"d":{"e":{"f":null}}})");
  EXPECT_EQ(velmora::dump_json_line(v), R"({"a": [1, {"b": [], "c": {}}, [[2], []]], "d": {"e": {"f": null}}})");
  EXPECT_EQ(
      velmora::dump_json_file(v),
      "{\n  \"a\": [\n    1,\n    {\n      \"b\": [],\n      \"c\": {}\n    },\n    [\n      [\n        2\n      ],\n"
      "      []\n    ]\n  ],\n  \"d\": {\n    \"e\": {\n      \"f\": null\n    }\n  }\n}");
}

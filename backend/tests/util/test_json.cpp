#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "support/command.h"
#include "util/json.h"

using velmora::Json;

namespace {

std::string python(const std::string& code) {
  return velmora::testing::run_command("python3 -c '" + code + "'", velmora::testing::Stderr::Keep).output;
}

}  // namespace

TEST(JsonForms, FloatsPrintLikeTheReference) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {{0.95, "0.95"},       {1.0, "1.0"},        {0.947, "0.947"},    {100.0, "100.0"},
               {1e-05, "1e-05"},     {0.0001, "0.0001"},  {1e16, "1e+16"},     {1.5e16, "1.5e+16"},
               {1e15, "1000000000000000.0"}, {123456789.125, "123456789.125"}, {-0.5, "-0.5"}, {0.0, "0.0"},
               {2.5e-7, "2.5e-07"}, {1.0 / 3, "0.3333333333333333"}};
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
  std::ofstream(path) << ours;
  std::string ref = python("import json;print(json.dumps(json.load(open(\"" + path + "\")), indent=2), end=\"\")");
  EXPECT_EQ(ours, ref);
  for (unsigned char c : ours) EXPECT_LT(c, 0x80);
  EXPECT_NE(ours.find("\\ud83d\\ude00"), std::string::npos);
}

TEST(JsonForms, LineFormMatchesPythonDumps) {
  Json v = Json{{"ts", "2026-01-01T00:00:00+00:00"}, {"event", "x"}, {"v", Json::array({1, 2.5, "\xC3\xA9"})},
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
  const std::vector<Case> cases = {
      {"stray continuation", "a\x80" "b", "a" + fffd + "b"},
      {"truncated", "a\xE2\x82", "a" + fffd + fffd},
      {"lead byte past U+10FFFF", "\xF7" "1, x", fffd + "1, x"},
      {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"overlong", "\xC0\xAF", fffd + fffd},
      {"well formed", "Z\xC3\xBCrich \xF0\x9F\x98\x80", "Z\xC3\xBCrich \xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json value = Json::object();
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
  EXPECT_EQ(velmora::round_to(2.675, 2), 2.67);  // stored just below the tie
  EXPECT_EQ(velmora::round_to(0.0625, 3), 0.062);  // an exact tie goes to even
  EXPECT_EQ(velmora::round_to(0.94736842, 3), 0.947);
  EXPECT_EQ(velmora::round_to(2.5, 0), 2.0);
}

#pragma once
// The client of the encoded-original tests, and the python-docx tool that makes and reads
// their Word files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "parsers/parser_test_support.h"
#include "tokens/entity_map.h"
#include "tokens/known_values.h"
#include "util/json.h"

namespace velmora::testing {

/// Harriet Quinlan [[PERSON:001]] (also "Quinlan"), Abernathy and Cole [[ORG:001]] (also
/// "Abernathy and Cole LLP"), 42 Larkspur Avenue [[ADDRESS:001]].
inline engine::EntityMap client_map() {
  engine::EntityMap map;
  map.encode("PERSON", "Harriet Quinlan");
  map.add_alias("[[PERSON:001]]", "Quinlan");
  map.encode("ORG", "Abernathy and Cole");
  map.add_alias("[[ORG:001]]", "Abernathy and Cole LLP");
  map.encode("ADDRESS", "42 Larkspur Avenue");
  return map;
}

/// Words of the client's values that no encoded output may hold.
inline const std::vector<std::string>& client_words() {
  static const std::vector<std::string> words = {"harriet", "quinlan", "abernathy", "larkspur"};
  return words;
}

inline std::string docx_tool() {
  return system_python() + " '" + std::string(VELMORA_TEST_DATA) + "/originals/docx_tool.py'";
}

/// Runs a docx_tool command and parses what it printed.
inline Json docx_tool_json(const std::string& args) {
  CommandResult r = run_command(docx_tool() + " " + args, Stderr::Keep);
  EXPECT_EQ(r.status, 0) << args << "\n" << r.output;
  auto parsed = parse_json(r.output);
  return parsed ? *parsed : Json();
}

/// A Word file made by the tool ("make" or "returned").
inline std::string made_docx(const ScratchDir& dir, const std::string& kind) {
  const auto path = dir.path() / (kind + ".docx");
  CommandResult r = run_command(docx_tool() + " " + kind + " '" + path.string() + "'");
  EXPECT_EQ(r.status, 0) << r.output;
  return read_file(path.string());
}

/// A scratch directory and the client's map, for the rewriter tests.
class RewriterTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  engine::EntityMap map = client_map();
  engine::KnownValues known{map, engine::EntityScope::Active};
};

}  // namespace velmora::testing

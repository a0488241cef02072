#pragma once
// The Word file with a value in every part (tests/data/parsers/docx_parts.py), for the
// reader's, the routes' and the encoded originals' tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/command.h"
#include "util/json.h"
#include "util/text.h"

namespace velmora::testing {

/// The tool's command line, ready for a subcommand and its arguments.
inline std::string docx_parts_tool() {
  return system_python() + " '" + std::string(VELMORA_TEST_DATA) + "/parsers/docx_parts.py'";
}

struct PartsDocx {
  std::string bytes;
  /// [kind, value]: the kind of part each value is read under ("removed": left out).
  std::vector<std::pair<std::string, std::string>> values;
};

/// Makes the file in `dir` (as parts.docx) and reads what the tool placed in it.
inline PartsDocx made_parts_docx(const std::filesystem::path& dir) {
  const auto out = dir / "parts.docx";
  auto r = run_command(docx_parts_tool() + " make '" + out.string() + "'");
  EXPECT_EQ(r.status, 0) << r.output;
  PartsDocx f;
  f.bytes = read_file(out.string());
  if (auto parsed = parse_json(r.output))
    for (const auto& v : (*parsed)["values"]) f.values.emplace_back(v[0].get<std::string>(), v[1].get<std::string>());
  return f;
}

}  // namespace velmora::testing

#include <gtest/gtest.h>

#include "parser_test_support.h"
#include "parsers/zip_reader.h"

namespace velmora::parsers {
namespace {

using testing::python_zip;

TEST(ZipReader, ReadsEntriesByNameAndKnowsWhatIsMissing) {
  const std::string bytes = python_zip("z.writestr('a.xml', '<a/>')\nz.writestr('dir/b.txt', 'b' * 5000)");
  ZipReader zip(bytes);
  EXPECT_EQ(zip.names(), (std::vector<std::string>{"a.xml", "dir/b.txt"}));
  EXPECT_EQ(zip.read("a.xml"), "<a/>");
  EXPECT_EQ(zip.read("dir/b.txt"), std::string(5000, 'b'));
  EXPECT_EQ(zip.read("c"), std::nullopt);
  EXPECT_EQ(zip.total_inflated(), 5004u);
  EXPECT_THROW(ZipReader("not a zip at all"), ZipError);
  EXPECT_THROW(ZipReader(""), ZipError);
}

TEST(ZipReader, LimitsOnTotalSizeAndRatio) {
  ZipLimits limits;
  limits.max_total_inflated = 64 << 10;
  limits.max_ratio = 10;
  limits.ratio_grace = 4 << 10;
  // Incompressible bytes, so only the total can stop them.
  const std::string noise = "bytes(((i * 7919) ^ (i >> 3)) % 251 for i in range(40_000))";
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> reads;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"small and repetitive, within the grace", "z.writestr('a', b'0' * 4000)", {"a"}, false},
      {"repetitive past the grace", "z.writestr('a', b'0' * 100_000)", {"a"}, true},
      {"one entry within the total", "z.writestr('a', " + noise + ")", {"a"}, false},
      {"stored past the total", "z.writestr('a', " + noise + " * 2, compress_type=zipfile.ZIP_STORED)", {"a"}, true},
      {"two entries past the total together",
       "z.writestr('a', " + noise + ")\nz.writestr('b', " + noise + ")",
       {"a", "b"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = python_zip(c.body);
    ZipReader zip(bytes, limits);
    auto read_all = [&] {
      for (const auto& name : c.reads) ASSERT_TRUE(zip.read(name));
    };
    if (c.refused) {
      EXPECT_THROW(read_all(), ZipLimitError);
      EXPECT_LE(zip.total_inflated(), limits.max_total_inflated);
    } else {
      EXPECT_NO_THROW(read_all());
    }
  }
}

}  // namespace
}  // namespace velmora::parsers

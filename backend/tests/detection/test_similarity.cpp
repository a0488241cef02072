#include "detection/similarity.h"

#include <gtest/gtest.h>

#include "util/json.h"
#include "util/text.h"

namespace velmora::engine {
namespace {

TEST(SimilarityRatio, KnownFigures) {
  EXPECT_DOUBLE_EQ(round_to(similarity_ratio("john smith", "jon smith"), 3), 0.947);
  EXPECT_DOUBLE_EQ(round_to(similarity_ratio("Acme Holdings LLC", "Acme Holdings, LLC"), 4), 0.9714);
  EXPECT_DOUBLE_EQ(similarity_ratio("jane doe", "john doe"), 0.75);
  EXPECT_DOUBLE_EQ(similarity_ratio("", ""), 1.0);
  EXPECT_DOUBLE_EQ(similarity_ratio("", "abc"), 0.0);
}

TEST(SimilarityRatio, CountsCodePointsNotBytes) {
  // "ü" vs "u": two bytes against one, but one differing code point each.
  EXPECT_DOUBLE_EQ(similarity_ratio("müller", "muller"), 10.0 / 12.0);
  EXPECT_DOUBLE_EQ(similarity_ratio(U"北京市", U"北京"), 0.8);
}

// pairs.json was produced by difflib.SequenceMatcher(None, a, b).ratio() (make_pairs.py beside
// it); the results must agree bit for bit, including long second texts where difflib leaves
// frequent characters out of the block search.
TEST(SimilarityRatio, AgreesWithDifflibOnTable) {
  const std::string raw = read_file(std::string(VELMORA_TEST_DATA) + "/similarity/pairs.json");
  const auto table = parse_json(raw);
  ASSERT_TRUE(table.has_value());
  ASSERT_GT(table->size(), 300u);
  int long_pairs = 0;
  for (const auto& row : *table) {
    const std::string a = row["a"].get<std::string>();
    const std::string b = row["b"].get<std::string>();
    if (code_point_count(b) >= 200) ++long_pairs;
    EXPECT_EQ(similarity_ratio(a, b), row["ratio"].get<double>()) << "a=" << a << "\nb=" << b;
  }
  EXPECT_GT(long_pairs, 50);
}

}  // namespace
}  // namespace velmora::engine

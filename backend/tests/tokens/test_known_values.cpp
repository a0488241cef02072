#include "tokens/known_values.h"

#include <gtest/gtest.h>

#include "redaction/leak_check.h"
#include "util/text.h"

namespace velmora::engine {
namespace {

// Harriet Quinlan [[PERSON:001]] (alias "Ms. Quinlan"), Abernathy and Cole [[ORG:001]],
// Ann [[PERSON:002]], then Old Name [[PERSON:003]] retired and Merged Co [[ORG:002]] merged.
EntityMap sample_map() {
  EntityMap map;
  map.encode("PERSON", "Harriet Quinlan");
  map.add_alias("[[PERSON:001]]", "Ms. Quinlan");
  map.encode("ORG", "Abernathy and Cole");
  map.encode("PERSON", "Ann");
  map.encode("PERSON", "Old Name");
  map.remove_entity("Old Name");
  map.encode("ORG", "Merged Co");
  map.merge_entities("Abernathy and Cole", "Merged Co");
  return map;
}

TEST(KnownValues, EncodesWholeWordsWhateverTheCaseAndSpacing) {
  const EntityMap map = sample_map();
  const KnownValues known(map, EntityScope::Active);
  struct Case {
    std::string text;
    std::string encoded;
  } cases[] = {
      {"Dear Harriet Quinlan,", "Dear [[PERSON:001]],"},
      {"HARRIET   quinlan and harriet\nQuinlan", "[[PERSON:001]] and [[PERSON:001]]"},
      {"Harriet\r\n\t Quinlan", "[[PERSON:001]]"},
      {"Ms. Quinlan wrote to Abernathy and Cole.", "[[PERSON:001]] wrote to [[ORG:001]]."},
      // Whole words only: a value inside a longer word stays.
      {"Annual report by Ann; Anne and Joann stay.", "Annual report by [[PERSON:002]]; Anne and Joann stay."},
      {"Ann_x and xAnn and Ann1 stay, (Ann) goes", "Ann_x and xAnn and Ann1 stay, ([[PERSON:002]]) goes"},
      // Tokens are never matched into, and the longer value wins.
      {"[[PERSON:001]] Harriet Quinlan", "[[PERSON:001]] [[PERSON:001]]"},
      // Retired values are not encoded; a merged value is the keeper's alias.
      {"Old Name and Merged Co", "Old Name and [[ORG:001]]"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(known.encode(std::string_view(c.text)), c.encoded) << c.text;
}

TEST(KnownValues, HitsAreCodePointOffsetsOfTheSearchedText) {
  const EntityMap map = sample_map();
  const KnownValues known(map, EntityScope::Any);
  const std::u32string text = to_u32("Zoë met Old  Name and Ann.");
  const auto hits = known.find(text);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(to_utf8(text.substr(hits[0].start, hits[0].end - hits[0].start)), "Old  Name");
  EXPECT_EQ(hits[0].token, "[[PERSON:003]]");
  EXPECT_EQ(hits[1].start, 22u);
  EXPECT_EQ(hits[1].token, "[[PERSON:002]]");
  EXPECT_TRUE(known.knows(" old name "));
  EXPECT_FALSE(KnownValues(map, EntityScope::Active).knows("Old Name"));
}

TEST(KnownValues, AnActiveRecordWinsOverARetiredOneWithTheSameValue) {
  EntityMap map;
  map.encode("PERSON", "Jane Roe");
  map.remove_entity("Jane Roe");
  map.encode("PERSON", "Jane Roe");  // a new entity, [[PERSON:002]]
  EXPECT_EQ(KnownValues(map, EntityScope::Any).encode(std::string_view("Jane Roe")), "[[PERSON:002]]");
}

PIIRedactionService detecting(std::vector<Detection> detections) {
  return PIIRedactionService([detections](std::string_view, int sensitivity) {
    EXPECT_EQ(sensitivity, 5);
    return detections;
  });
}

Detection detection(const std::string& text, size_t start) {
  Detection d;
  d.text = text;
  d.category = "PERSON";
  d.start = start;
  d.end = start + to_u32(text).size();
  return d;
}

TEST(LeakCheck, ReportsKnownValuesOfAnyStateAndOtherDetectionsApart) {
  const EntityMap map = sample_map();
  const std::string text = "Old Name met Ann and Bob Stone, then ann again.";
  // "Ann" at 13 overlaps a known occurrence; "ann" is a known value by its key; Bob is new.
  const auto service = detecting({detection("Ann", 13), detection("Bob Stone", 21), detection("ann", 37)});
  const LeakReport report = leak_check(text, map, service);
  ASSERT_EQ(report.known_values.size(), 3u);
  EXPECT_EQ(report.known_values[0].token, "[[PERSON:003]]");  // retired, still the client's data
  ASSERT_EQ(report.possible.size(), 1u);
  EXPECT_EQ(report.possible[0].text, "Bob Stone");
  EXPECT_FALSE(report.clean());
  EXPECT_EQ(report.findings(), 4u);

  const LeakReport clean = leak_check("[[PERSON:001]] wrote.", map, detecting({}));
  EXPECT_TRUE(clean.clean());
}

}  // namespace
}  // namespace velmora::engine

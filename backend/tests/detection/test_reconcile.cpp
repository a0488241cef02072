// Reconciliation: overlaps, person variants, roles and ambiguity flags.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "detection/reconcile.h"
#include "util/text.h"

namespace velmora::engine {
namespace {

Detection make(std::string text, std::string category, double confidence, std::string source, size_t start,
               size_t end) {
  Detection d;
  d.text = std::move(text);
  d.category = std::move(category);
  d.confidence = confidence;
  d.source = std::move(source);
  d.start = start;
  d.end = end;
  return d;
}

// A text long enough for the offsets used below, with no role words in it.
const std::u32string kFiller(200, U'.');

TEST(Reconcile, EmptyStaysEmpty) { EXPECT_TRUE(reconcile_detections({}, U"text").empty()); }

TEST(Reconcile, OverlapKeepsTheMoreConfidentOfOneCategory) {
  auto out = reconcile_detections({make("123 Main Street Miami", "ADDRESS", 0.85, "regex", 10, 40),
                                   make("Main Street Miami", "ADDRESS", 0.9, "gliner", 12, 40)},
                                  kFiller);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].source, "gliner");

  // Equal confidences: the earlier-sorted one stays.
  out = reconcile_detections(
      {make("b", "ADDRESS", 0.85, "gliner", 12, 40), make("a", "ADDRESS", 0.85, "regex", 10, 40)}, kFiller);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, "a");
}

TEST(Reconcile, OnlyTheLastKeptDetectionIsCompared) {
  auto out = reconcile_detections(
      {make("Ann Lee Kim", "PERSON", 0.9, "gliner", 0, 10), make("Lee Kim Holdings", "ORG", 0.9, "gliner", 5, 20),
       make("Kim Park", "PERSON", 0.9, "gliner", 8, 15)},
      kFiller);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].text, "Kim Park");
}

TEST(Reconcile, SortIsByStartThenConfidenceAndStable) {
  auto out = reconcile_detections(
      {make("x@y.io", "EMAIL", 0.95, "regex", 50, 56), make("Acme Holdings", "ORG", 0.7, "spacy", 10, 23),
       make("Acme", "LOCATION", 0.9, "spacy", 10, 14), make("555 123 4567", "PHONE", 0.9, "regex", 30, 42),
       make("555 123 4567", "SSN", 0.9, "regex", 30, 42)},
      kFiller);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].category, "LOCATION");
  EXPECT_EQ(out[1].category, "ORG");
  EXPECT_EQ(out[2].category, "PHONE");
  EXPECT_EQ(out[3].category, "SSN");
  EXPECT_EQ(out[4].category, "EMAIL");
}

TEST(Reconcile, PersonVariantsGroupUnderTheLongestName) {
  auto out = reconcile_detections(
      {make("John Smith", "PERSON", 0.75, "spacy", 0, 10), make("J. Smith", "PERSON", 0.75, "spacy", 20, 28),
       make("Smith", "PERSON", 0.55, "spacy", 40, 45), make("Mr. John Smith", "PERSON", 0.75, "spacy", 60, 74)},
      kFiller);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].aliases, (std::vector<std::string>{"Mr. John Smith", "J. Smith", "Smith"}));
  EXPECT_DOUBLE_EQ(out[0].confidence, std::min(1.0, 0.75 + 0.05 + 0.05 + 0.05));
  for (size_t i = 1; i < 4; ++i) EXPECT_TRUE(out[i].aliases.empty());
  EXPECT_DOUBLE_EQ(out[1].confidence, 0.75);
}

TEST(Reconcile, ConfidenceRaiseStopsAtOneAndCountsIdenticalTexts) {
  auto out = reconcile_detections(
      {make("Jane Roe", "PERSON", 0.97, "gliner", 0, 8), make("Jane Roe", "PERSON", 0.9, "gliner", 20, 28)}, kFiller);
  EXPECT_TRUE(out[0].aliases.empty());
  EXPECT_DOUBLE_EQ(out[0].confidence, 1.0);
}

TEST(Reconcile, GroupingRules) {
  struct Row {
    const char* longer;
    const char* shorter;
    bool grouped;
  };
  const std::vector<Row> rows = {
      {"Joanne Baker", "Anne", true},                           // substring, even inside a word
      {"Jane Doe", "John Doe", false},                          // ratio 0.75
      {"John Smith", "Jon Smith", false},                       // ratio 0.947, but Jon is not John: two people
      {"John Smith", "John Smyth", false},                      // ratio 0.9, but another surname
      {"Johnathan Smith", "J. R. Smith", true},                 // initial
      {"John Smith", "Jo Smith", false},                        // not an initial, and another given name
      {"Margaret E. Whitcombe", "M. Whitcombe", true},          // initial
      {"Thomas A. Whitcombe", "Margaret E. Whitcombe", false},  // two people of one surname
      {"Mary Ann Lee", "Ann Lee", false},                       // two words: no substring rule, ratio 0.737
      {"Jane Q. Public", "Public", true},                       // single word inside a longer name
      {"Alexandra Stone", "Stoner", false},                     // not a substring, ratio 0.476
  };
  for (const auto& row : rows) {
    auto out = reconcile_detections(
        {make(row.longer, "PERSON", 0.8, "gliner", 0, 20), make(row.shorter, "PERSON", 0.8, "gliner", 30, 40)},
        kFiller);
    bool grouped = !out[0].aliases.empty();
    EXPECT_EQ(grouped, row.grouped) << row.longer << " / " << row.shorter;
  }
}

TEST(Reconcile, TheLongerNameOpensTheGroup) {
  // "J. R. Smith" is longer than "John Smith", so it opens the group and "John Smith" is
  // tested against it: not an initial form of it, and too different by ratio.
  auto out = reconcile_detections(
      {make("John Smith", "PERSON", 0.8, "gliner", 0, 10), make("J. R. Smith", "PERSON", 0.8, "gliner", 30, 41)},
      kFiller);
  EXPECT_TRUE(out[0].aliases.empty());
  EXPECT_TRUE(out[1].aliases.empty());
}

TEST(Reconcile, InitialMatch) {
  EXPECT_TRUE(name_initial_match("J. Smith", "John Smith"));
  EXPECT_TRUE(name_initial_match("J Smith", "john SMITH"));
  EXPECT_TRUE(name_initial_match("J. R. Smith", "John Smith"));
  EXPECT_TRUE(name_initial_match("j.. smith", "John Smith"));
  EXPECT_FALSE(name_initial_match("Jo Smith", "John Smith"));
  EXPECT_FALSE(name_initial_match("J. Smith", "John"));
  EXPECT_FALSE(name_initial_match("J.", "John Smith"));
  EXPECT_FALSE(name_initial_match("K. Smith", "John Smith"));
}

TEST(Reconcile, RolePairs) {
  struct Row {
    const char* text;
    std::vector<std::pair<std::string, std::string>> pairs;
  };
  const std::vector<Row> rows = {
      {"Plaintiff John Smith filed", {{"Plaintiff", "John Smith"}}},
      {"John Smith (the Plaintiff) and Jane Roe, Defendant", {{"Plaintiff", "John Smith"}, {"Defendant", "Jane Roe"}}},
      {"PLAINTIFF JOHN SMITH", {}},
      {"Honorable Ruth Ann Baker presiding", {{"Honorable", "Ruth Ann Baker"}}},
      {"Jane Roe, Esq. appeared", {{"Esq", "Jane Roe"}}},
      {"Attorney General Smith Jones", {{"Attorney", "General Smith Jones"}}},
      // A name that itself holds a role keyword is no name.
      {"Clerk Courtney Smith", {}},
      {"the defendant:  Mary Major and Bob Doe the appellee", {{"defendant", "Mary Major"}, {"appellee", "Bob Doe"}}},
      // Role keywords match inside words on the left: there is no boundary before the role.
      {"prejudge Ann Lee", {{"judge", "Ann Lee"}}},
  };
  for (const auto& row : rows) {
    auto pairs = find_role_pairs(to_u32(row.text));
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& p : pairs) got.emplace_back(p.role, p.name);
    EXPECT_EQ(got, row.pairs) << row.text;
  }
}

TEST(Reconcile, RolesAreSetInTitleCase) {
  const std::u32string text = to_u32("PLAINTIFF John Smith v. Jane Roe, guardian ad litem for the minor.");
  auto out = reconcile_detections(
      {make("John Smith", "PERSON", 0.75, "spacy", 10, 20), make("Jane Roe", "PERSON", 0.75, "spacy", 24, 32)}, text);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].role, "Plaintiff");
  EXPECT_EQ(out[1].role, "Guardian Ad Litem");
  // to_dict shows the role only when set.
  EXPECT_EQ(out[0].to_dict()["role"], "Plaintiff");

  // A pair sets the first person that contains the name or is contained in it.
  out = reconcile_detections({make("Acme", "ORG", 0.9, "gliner", 0, 4), make("Smith", "PERSON", 0.75, "spacy", 5, 10),
                              make("John Smith", "PERSON", 0.75, "spacy", 10, 20)},
                             to_u32("Defendant John Smith"));
  EXPECT_FALSE(out[0].role);
  EXPECT_EQ(out[1].role, "Defendant");
  EXPECT_FALSE(out[2].role);
}

TEST(Reconcile, TitleCaseFollowsPython) {
  EXPECT_EQ(title_case("PLAINTIFF"), "Plaintiff");
  EXPECT_EQ(title_case("guardian ad litem"), "Guardian Ad Litem");
  EXPECT_EQ(title_case("esq"), "Esq");
  EXPECT_EQ(title_case("PLA\xC4\xB0NTIFF"), "Plai\xCC\x87ntiff");  // dotted capital I lower-cases to i + dot
}

TEST(Reconcile, AmbiguityFlags) {
  struct Row {
    Detection d;
    bool ambiguous;
  };
  const std::vector<Row> rows = {
      {make("Smith", "PERSON", 0.55, "spacy", 0, 5), true},
      {make("John Smith", "PERSON", 0.75, "spacy", 0, 10), false},
      {make("Madonna", "PERSON", 0.95, "gliner", 0, 7), true},  // one word
      {make("Escrow Bay", "LOCATION", 0.6, "spacy", 0, 10), true},
      {make("Miami", "LOCATION", 0.6, "spacy", 0, 5), false},
      {make("Escrow Bay", "LOCATION", 0.65, "builtin", 0, 10), false},  // at threshold + 0.1
      {make("Escrow Bay", "LOCATION", 0.64, "builtin", 0, 10), true},
      {make("123456789", "SSN", 0.65, "regex", 0, 9), true},
      {make("123456789", "SSN", 0.9, "regex", 0, 9), false},
      {make("Trust Co", "ORG", 0.6, "regex", 0, 8), false},  // the legal-term rule is for recognisers only
      {make("Something", "OTHER", 0.64, "gliner", 0, 9), true},
      {make("Acme LLC", "ORG", 0.55, "spacy", 0, 8), true},
  };
  for (const auto& row : rows) {
    auto out = reconcile_detections({row.d}, kFiller);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ambiguous, row.ambiguous) << row.d.text << " " << row.d.category << " " << row.d.confidence;
  }
}

}  // namespace
}  // namespace velmora::engine

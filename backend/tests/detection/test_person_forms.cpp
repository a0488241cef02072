// Every form of a detected person: titles with the surname, the caption's capitals, the bare
// surname of the only person who has it; linked as aliases and encoded with one token.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "detection/ner_interface.h"
#include "detection/person_forms.h"
#include "detection/pipeline.h"
#include "redaction/redaction_service.h"
#include "support/person_step.h"
#include "util/text.h"

namespace velmora::engine {
namespace {

using NamesStep = velmora::testing::NamedPersonsStep;

class PersonForms : public ::testing::Test {
 protected:
  void SetUp() override {
    set_ner_step(std::make_shared<NamesStep>(std::vector<std::u32string>{
        U"Gretchen L. Abernathy", U"Eleanor Marsh Whitcombe", U"Robert Kline", U"Susan Kline"}));
  }
  void TearDown() override { set_ner_step(nullptr); }

  static const Detection* find(const std::vector<Detection>& found, const std::string& text) {
    for (const auto& d : found)
      if (d.text == text) return &d;
    return nullptr;
  }
  static size_t count(const std::vector<std::string>& list, const std::string& item) {
    return static_cast<size_t>(std::count(list.begin(), list.end(), item));
  }
};

const std::string kOpinion = R"(GRETCHEN L. ABERNATHY,
        Plaintiff-Appellant,
v.
BRENTWOOD LOGISTICS LLC, Defendant-Appellee.

JUSTICE FARROW delivered the judgment of the court. Justice Farrow also wrote separately.

Plaintiff Gretchen L. Abernathy was treated by Eleanor Marsh Whitcombe. Dr Whitcombe testified that
Ms. Abernathy could not lift more than ten pounds; Mrs Whitcombe later repeated it, and Whitcombe's notes
agree. Dr. Whitcombe was cross-examined by counsel for GRETCHEN L.
ABERNATHY. Robert Kline and Susan Kline, the warehouse managers, disagreed; Mr. Kline said nothing.
The Attorney General and Judge Advocate took no part.
)";

TEST_F(PersonForms, EveryFormIsADetectionLinkedToItsPerson) {
  const auto found = run_detection(to_u32(kOpinion), 3).detections;

  const Detection* whitcombe = find(found, "Eleanor Marsh Whitcombe");
  ASSERT_NE(whitcombe, nullptr);
  for (const char* form : {"Dr Whitcombe", "Mrs Whitcombe", "Dr. Whitcombe", "Whitcombe"}) {
    SCOPED_TRACE(form);
    const Detection* d = find(found, form);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->category, "PERSON");
    EXPECT_EQ(count(whitcombe->aliases, form), 1u) << "listed once";
  }
  EXPECT_TRUE(find(found, "Whitcombe")->ambiguous) << "a bare surname is checked by the user";
  EXPECT_FALSE(find(found, "Dr Whitcombe")->ambiguous);

  // The caption's capitals, and the same name broken over a line, are the same person.
  const Detection* gretchen = find(found, "Gretchen L. Abernathy");
  ASSERT_NE(gretchen, nullptr);
  ASSERT_NE(find(found, "GRETCHEN L. ABERNATHY"), nullptr);
  ASSERT_NE(find(found, "GRETCHEN L.\nABERNATHY"), nullptr);
  EXPECT_EQ(count(gretchen->aliases, "GRETCHEN L. ABERNATHY"), 1u);
  EXPECT_EQ(count(gretchen->aliases, "Ms. Abernathy"), 1u);
  EXPECT_EQ(gretchen->aliases.size(), 2u) << ::testing::PrintToString(gretchen->aliases);

  // A judge named only by title is a person of his own, in both letter cases.
  const Detection* farrow = find(found, "JUSTICE FARROW");
  ASSERT_NE(farrow, nullptr);
  EXPECT_FALSE(farrow->ambiguous);
  EXPECT_EQ(farrow->aliases, std::vector<std::string>{"Justice Farrow"});
  ASSERT_NE(find(found, "Justice Farrow"), nullptr);

  // Two Klines: "Mr. Kline" is found but left to the user, linked to neither.
  const Detection* mr_kline = find(found, "Mr. Kline");
  ASSERT_NE(mr_kline, nullptr);
  EXPECT_TRUE(mr_kline->ambiguous);
  EXPECT_EQ(count(find(found, "Robert Kline")->aliases, "Mr. Kline"), 0u);
  EXPECT_EQ(count(find(found, "Susan Kline")->aliases, "Mr. Kline"), 0u);
  EXPECT_EQ(find(found, "Kline"), nullptr) << "a surname two persons share is nobody's alone";

  // Offices are not persons.
  EXPECT_EQ(find(found, "Attorney General"), nullptr);
  EXPECT_EQ(find(found, "Judge Advocate"), nullptr);

  // The result stays in text order.
  EXPECT_TRUE(std::is_sorted(found.begin(), found.end(),
                             [](const Detection& a, const Detection& b) { return a.start < b.start; }));
}

TEST_F(PersonForms, EncodingGivesEveryFormThePersonsToken) {
  const PIIRedactionService service;
  // Without annotations: what detection found, with its links.
  EntityMap map;
  const std::string encoded = service.encode_text(kOpinion, map);
  const std::string token = map.encode("PERSON", "Eleanor Marsh Whitcombe");
  for (const char* form : {"Dr Whitcombe", "Mrs Whitcombe", "Whitcombe's", "Dr. Whitcombe"})
    EXPECT_EQ(encoded.find(form), std::string::npos) << form;
  EXPECT_NE(encoded.find("testified that"), std::string::npos);
  EXPECT_EQ(map.encode("PERSON", "Dr Whitcombe"), token);
  EXPECT_EQ(map.encode("PERSON", "Whitcombe"), token);
  const std::string abernathy = map.encode("PERSON", "Gretchen L. Abernathy");
  EXPECT_EQ(map.encode("PERSON", "GRETCHEN L. ABERNATHY"), abernathy);
  EXPECT_EQ(encoded.find("ABERNATHY"), std::string::npos) << "the caption and the broken line are encoded too";

  // With annotations: the person and the forms the review sent with it.
  EntityMap annotated;
  const auto result =
      service.encode_text_with_annotations("Dr Whitcombe and Mrs Whitcombe met Eleanor Marsh Whitcombe.", annotated,
                                           {{"Eleanor Marsh Whitcombe", "PERSON", {"Dr Whitcombe", "Mrs Whitcombe"}}});
  EXPECT_EQ(result.text, "[[PERSON:001]] and [[PERSON:001]] met [[PERSON:001]].");
  EXPECT_EQ(result.tokens_used.size(), 1u);
  EXPECT_EQ(annotated.all_active()[0]["aliases"], (Json{"Dr Whitcombe", "Mrs Whitcombe"}));
}

TEST(PersonFormsList, EachFormOnce) {
  EXPECT_EQ(distinct_forms({"J. Smith", "J.  Smith", "John\nSmith", "JOHN SMITH", "J. Smith", " "}, "John Smith"),
            (std::vector<std::string>{"J. Smith", "JOHN SMITH"}));
}

}  // namespace
}  // namespace velmora::engine

// When two forms of a name are one person or one organisation, and what the map does with a
// form it does not hold yet.
#include <gtest/gtest.h>

#include "detection/person_variants.h"
#include "redaction/identities.h"

namespace velmora::engine {
namespace {

bool compatible(const char* a, const char* b) {
  auto x = parse_person_name(a), y = parse_person_name(b);
  return x && y && persons_compatible(*x, *y);
}

TEST(NameCompatibility, PeopleAgreeNameByNameOrByInitial) {
  struct Row {
    const char* a;
    const char* b;
    bool one;
  };
  const std::vector<Row> rows = {
      {"Margaret Whitcombe", "MARGARET E. WHITCOMBE", true},
      {"Margaret E. Whitcombe", "Margaret Eleanor Whitcombe", true},
      {"M. E. Whitcombe", "Margaret Eleanor Whitcombe", true},
      {"M.E. Whitcombe", "Margaret Eleanor Whitcombe", true},
      {"Mrs Whitcombe", "Margaret Whitcombe", true},
      {"Whitcombe", "Thomas A. Whitcombe", true},  // a bare surname could be anyone of it
      {"WHITCOMBE, MARGARET E.", "Margaret Whitcombe", true},
      {"Thomas A. Whitcombe Jr.", "Thomas Whitcombe", true},
      {"Hon. Ruth Bader", "Ruth Bader", true},
      {"Zoë Müller", "ZOË MÜLLER", true},
      {"Whitcombe's", "Margaret Whitcombe", true},
      {"Thomas A. Whitcombe", "Margaret E. Whitcombe", false},
      {"Mrs Whitcombe", "Thomas A. Whitcombe", false},  // a woman's title, a man's name
      {"Mr Whitcombe", "Mrs Whitcombe", false},
      {"John Smith", "Jon Smith", false},
      {"John Smith", "John Smyth", false},
      {"Margaret Eleanor Whitcombe", "Margaret Elise Whitcombe", false},
      {"T. Whitcombe", "Margaret Whitcombe", false},
  };
  for (const auto& r : rows) EXPECT_EQ(compatible(r.a, r.b), r.one) << r.a << " / " << r.b;
}

TEST(NameCompatibility, OrganisationsDifferingOnlyInFormAreOne) {
  struct Row {
    const char* a;
    const char* b;
    bool one;
  };
  const std::vector<Row> rows = {
      {"HALLORAN & PIKE LLP", "Halloran & Pike", true},
      {"Halloran and Pike", "Halloran & Pike, LLP", true},
      {"The Sterling Fidelity Bank, N.A.", "Sterling Fidelity Bank", true},
      {"Acme Holdings, Inc.", "ACME HOLDINGS INC", true},
      {"Acme Holdings", "Acme Holding", false},
      {"Hudson Valley Trust Company", "Hudson Valley Trust", false},
      {"LLC", "Inc.", false},
  };
  for (const auto& r : rows) {
    const std::string x = organisation_key(r.a), y = organisation_key(r.b);
    EXPECT_EQ(!x.empty() && x == y, r.one) << r.a << " / " << r.b;
  }
}

TEST(NameCompatibility, RunningTextCase) {
  EXPECT_EQ(running_text_case("MARGARET E. WHITCOMBE"), "Margaret E. Whitcombe");
  EXPECT_EQ(running_text_case("O'BRIEN-SMITH III"), "O'Brien-Smith III");
  EXPECT_EQ(running_text_case("MCDONALD", {"Ann McDonald"}), "McDonald");
  EXPECT_EQ(running_text_case("Margaret van der Berg"), "Margaret van der Berg");
}

TEST(MatterIdentities, AFormJoinsTheOnePersonItCanBeAndNeverOneOfTwo) {
  EntityMap map;
  MatterIdentities ids(map);
  const std::string margaret = encode_identity(map, ids, "PERSON", "Margaret Whitcombe");
  // The caption's fuller form joins her and becomes the canonical value, in running text.
  EXPECT_EQ(encode_identity(map, ids, "PERSON", "MARGARET ELEANOR WHITCOMBE"), margaret);
  EXPECT_EQ(map.decode(margaret), "Margaret Eleanor Whitcombe");
  EXPECT_EQ(encode_identity(map, ids, "PERSON", "Whitcombe"), margaret);  // the only Whitcombe so far

  const std::string thomas = encode_identity(map, ids, "PERSON", "THOMAS A. WHITCOMBE");
  EXPECT_NE(thomas, margaret);
  EXPECT_EQ(map.decode(thomas), "Thomas A. Whitcombe");
  // Titles choose between the two; "Dr Whitcombe" could be either: a token of its own.
  EXPECT_EQ(encode_identity(map, ids, "PERSON", "Mrs Whitcombe"), margaret);
  EXPECT_EQ(encode_identity(map, ids, "PERSON", "Mr. Whitcombe"), thomas);
  const IdentityMatch doctor = ids.match("PERSON", "Dr Whitcombe");
  EXPECT_FALSE(doctor.token);
  EXPECT_EQ(doctor.candidates.size(), 2u);
  // The bare surname is hers in the map, but now two people share it: the review asks.
  const IdentityMatch bare = ids.match("PERSON", "Whitcombe");
  EXPECT_TRUE(bare.shared_surname);
  EXPECT_EQ(bare.candidates.size(), 2u);

  const std::string firm = encode_identity(map, ids, "ORG", "HALLORAN & PIKE LLP");
  EXPECT_EQ(encode_identity(map, ids, "ORG", "Halloran and Pike"), firm);
  EXPECT_EQ(map.decode(firm), "Halloran and Pike");  // capitals give way to running text
  EXPECT_EQ(map.active_count(), 3u);
}

TEST(MatterIdentities, MarksShowTheMapsTokenTheCandidatesAndTheTitle) {
  EntityMap map;
  MatterIdentities ids(map);
  const std::string margaret = encode_identity(map, ids, "PERSON", "Margaret Whitcombe");
  map.add_alias(margaret, "Whitcombe");
  const std::u32string text = U"I, Thomas Whitcombe, saw Mrs Whitcombe and Whitcombe.";
  Json records = Json::array({
      Json{{"text", "Thomas Whitcombe"}, {"category", "PERSON"}, {"ambiguous", false}, {"start", 3}, {"end", 19}},
      Json{{"text", "Whitcombe"}, {"category", "PERSON"}, {"ambiguous", true}, {"start", 29}, {"end", 38}},
      Json{{"text", "Whitcombe"}, {"category", "PERSON"}, {"ambiguous", true}, {"start", 43}, {"end", 52}},
  });
  EXPECT_EQ(mark_from_map(map, records, text), 1);
  EXPECT_FALSE(records[0].contains("map_token"));  // a new person
  EXPECT_EQ(records[1]["text"], "Mrs Whitcombe");  // the title taken in
  EXPECT_EQ(records[1]["start"], 25);
  EXPECT_EQ(records[1]["map_token"], margaret);
  EXPECT_EQ(records[1]["ambiguous"], false);
  EXPECT_FALSE(records[2].contains("map_token"));  // could be either of them
  EXPECT_EQ(records[2]["ambiguous"], true);
  ASSERT_TRUE(records[2].contains("map_candidates"));
  EXPECT_EQ(records[2]["map_candidates"][0]["token"], margaret);
}

}  // namespace
}  // namespace velmora::engine

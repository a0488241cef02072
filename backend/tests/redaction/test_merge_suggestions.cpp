// Merge suggestions: the same pairs as comparing every two entities of a category, numbers
// and addresses paired only with the same digits, the limit, and stopping early.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "detection/person_variants.h"
#include "detection/similarity.h"
#include "redaction/merge_suggestions.h"
#include "util/text.h"

namespace velmora::engine {
namespace {

/// Every pair i < j of one category, as a plain double loop does it; people only when they
/// can be one person.
Json all_pairs(const EntityMap& map, double threshold) {
  // Groups stay in the order their categories first appear in the map, and values in map order.
  // The tests compare whole dumps, so pairs of equal similarity must come out in a repeatable
  // order; a map keyed by category would sort the groups instead.
  std::vector<std::pair<Json, std::vector<std::string>>> groups;
  std::map<std::string, std::string> token_of;
  for (const auto& record : map.entities()) {
    if (!EntityMap::is_active(record)) continue;
    // A record without a category falls into the group of the empty text and is still compared
    // there.
    const Json category = record.value("category", Json(""));
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == category; });
    if (group == groups.end()) group = groups.emplace(groups.end(), category, std::vector<std::string>{});
    group->second.push_back(record.at("canonical").get<std::string>());
    token_of[record.at("canonical").get<std::string>()] = EntityMap::token_of(record);
  }
  std::vector<std::pair<double, Json>> found;
  for (const auto& [category, values] : groups)
    for (size_t i = 0; i < values.size(); ++i)
      for (size_t j = i + 1; j < values.size(); ++j) {
        // Lower case serves only the comparison; the values reported keep their own letters.
        const std::string a = to_lower(values[i]), b = to_lower(values[j]);
        const double ratio = similarity_ratio(a, b);
        // The threshold meets the unrounded ratio: at 0.75, a ratio of 0.7496 is dropped although
        // it would be reported as 0.75.
        if (ratio < threshold) continue;
        if (category == Json("PERSON")) {
          const auto x = parse_person_name(values[i]), y = parse_person_name(values[j]);
          // A name that does not parse pairs with nobody, however alike the spelling.
          if (!x || !y || !persons_compatible(*x, *y)) continue;
        }
        Json s = Json::object();
        s["category"] = category;
        s["entity_a"] = values[i];
        s["entity_b"] = values[j];
        s["similarity"] = round_to(ratio, 3);
        // The longer value is kept, counted in code points so that "Zoë" is three and not four; on
        // equal length the earlier one in the map wins.
        s["suggested_keep"] = code_point_count(a) >= code_point_count(b) ? values[i] : values[j];
        s["token_a"] = token_of[values[i]];
        s["token_b"] = token_of[values[j]];
        found.emplace_back(round_to(ratio, 3), std::move(s));
      }
  // The key is the rounded ratio, so 0.8241 and 0.8239 tie at 0.824, and the stable sort leaves
  // such pairs in the order the loops found them.
  std::stable_sort(found.begin(), found.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  Json out = Json::array();
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

// Fills a map with near-duplicate names for a given seed. The values need not be known beforehand,
// since the tests compute what they expect from the same map. Repeated values can share an entity,
// so count is the number of encode calls and not of entities.
EntityMap generated_map(unsigned seed, size_t count) {
  static const char* first[] = {"John", "Jon", "Joanne", "Maria", "Mario", "David", "Grace", "Luis", "Louis", "Zoë"};
  static const char* last[] = {"Smith", "Smyth", "Gonzalez", "González", "Rossi", "Rossini", "Baker", "Becker"};
  static const char* org[] = {"Acme Holdings", "Acme Holding", "Brentwood Logistics", "Brentwood Logistic", "Coastal"};
  static const char* suffix[] = {" LLC", ", LLC", " Inc.", " Corp", ""};
  std::mt19937 rng(seed);
  auto pick = [&](const auto& list) { return std::string(list[rng() % std::size(list)]); };
  EntityMap map;
  for (size_t k = 0; k < count; ++k) {
    switch (rng() % 4) {
      case 0:
        // The number from 0 to 96 sets apart names that would otherwise repeat; k = 5 and k = 102
        // both give 5.
        map.encode("PERSON", pick(first) + " " + pick(last) + " " + std::to_string(k % 97));
        break;
      case 1:
        // The sum is an integer, so the cast is needed to append it as a letter, 0 giving A and 25
        // giving Z.
        map.encode("PERSON", pick(first) + " " + static_cast<char>('A' + rng() % 26) + ". " + pick(last));
        break;
      case 2:
        map.encode("ORG", pick(org) + pick(suffix) + (rng() % 3 ? "" : " of " + pick(last)));
        break;
      default:
        map.encode("LOCATION", pick(last) + (rng() % 2 ? "ville" : " City"));
        break;
    }
  }
  return map;
}

TEST(MergeSuggestions, SameAsComparingEveryPair) {
  for (unsigned seed : {1u, 2u}) {
    const EntityMap map = generated_map(seed, 900);
    const Json expected = all_pairs(map, 0.75);
    // Guards against a pass on an empty or nearly empty list.
    ASSERT_GT(expected.size(), 100u);
    // Equality here holds the default options to a threshold of 0.75 and to a limit that cuts none
    // of this map's pairs.
    const MergeSuggestions got = suggest_merges(map);
    EXPECT_EQ(got.total, expected.size());
    EXPECT_EQ(got.suggestions.dump(), expected.dump());
    EXPECT_EQ(find_similar_entities(map, 0.9).dump(), all_pairs(map, 0.9).dump());
  }
}

// The order of the digits counts too: 004512 and 004521 hold the same ones and stay unpaired.
TEST(MergeSuggestions, NumbersAndAddressesPairOnlyWithTheSameDigits) {
  struct Case {
    const char* category;
    const char* a;
    const char* b;
    bool paired;
  };
  const std::vector<Case> cases = {
      {"PHONE", "(305) 555-0100", "(305) 555-0101", false},
      {"PHONE", "(305) 555-0100", "305-555-0100", true},
      {"SSN", "123-45-6789", "123-45-6788", false},
      {"ACCOUNT", "4000-1234-5678", "4000-1234-5679", false},
      {"CASE_NUMBER", "2021-CA-004512", "2021-CA-004521", false},
      {"CASE_NUMBER", "2021-CA-004512", "2021 CA 004512", true},
      {"PARCEL", "01-23-45-678-0001", "01-23-45-678-0002", false},
      {"ADDRESS", "100 Biscayne Blvd, Miami", "101 Biscayne Blvd, Miami", false},
      {"ADDRESS", "100 Biscayne Blvd, Miami", "100 Biscayne Boulevard, Miami", true},
      {"ADDRESS", "Biscayne Boulevard", "Biscayne Blvd.", true},  // no digits on either side: the ratio decides
      {"ADDRESS", "Biscayne Boulevard", "Ocean Drive", false},
      {"PERSON", "John Smith", "J. Smith", true},                 // may be one person
      {"PERSON", "Jane Doe", "John Doe", false},                  // alike, but two people
      {"PERSON", "THOMAS A. WHITCOMBE", "Mrs Whitcombe", false},  // a woman's title is not Thomas
      {"PERSON", "Thomas A. Whitcombe", "Margaret E. Whitcombe", false},
  };
  for (const auto& c : cases) {
    // A fresh map for each case leaves one possible pair, so the result is one suggestion or none.
    // A paired row also needs encode to keep its two spellings as separate entities.
    EntityMap map;
    map.encode(c.category, c.a);
    map.encode(c.category, c.b);
    EXPECT_EQ(suggest_merges(map).suggestions.size(), c.paired ? 1u : 0u) << c.category << ": " << c.a << " / " << c.b;
  }
}

TEST(MergeSuggestions, LimitKeepsTheMostSimilarAndCountsAll) {
  const EntityMap map = generated_map(3, 600);
  const Json everything = all_pairs(map, 0.75);
  ASSERT_GT(everything.size(), 20u);
  MergeSuggestionOptions options;
  options.limit = 20;
  const MergeSuggestions got = suggest_merges(map, options);
  // The total is counted before the limit cuts the list.
  EXPECT_EQ(got.total, everything.size());
  ASSERT_EQ(got.suggestions.size(), 20u);
  // The kept pairs must be the head of the full ranking, ties included.
  for (size_t k = 0; k < 20; ++k) EXPECT_EQ(got.suggestions[k].dump(), everything[k].dump());
  EXPECT_FALSE(got.stopped);
}

TEST(MergeSuggestions, StopsWhenAsked) {
  const EntityMap map = generated_map(4, 3000);
  size_t asked = 0;
  MergeSuggestionOptions options;
  // Answers false three times and true from the fourth call on, so the map must be large enough
  // for the search to ask at least four times.
  options.should_stop = [&] { return ++asked > 3; };
  const MergeSuggestions got = suggest_merges(map, options);
  EXPECT_TRUE(got.stopped);
  // A stopped search reports only what it had counted by then, which must fall short of the full
  // run.
  EXPECT_LT(got.total, suggest_merges(map).total);
}

}  // namespace
}  // namespace velmora::engine

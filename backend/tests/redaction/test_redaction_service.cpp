#include "redaction/redaction_service.h"

#include <gtest/gtest.h>

#include <random>

#include "tokens/tokens.h"
#include "util/text.h"

namespace velmora::engine {
namespace {

Detection detection(const std::string& text, const std::string& category) {
  Detection d;
  d.text = text;
  d.category = category;
  d.confidence = 0.9;
  return d;
}

// A service whose detection reports fixed records, so encoding is tested on its own.
PIIRedactionService fixed_service(std::vector<Detection> detections) {
  return PIIRedactionService([detections](std::string_view, int) { return detections; });
}

const PIIRedactionService& plain_service() {
  static const PIIRedactionService service = fixed_service({});
  return service;
}

TEST(RedactionService, FlatDetectionKeepsFirstOrderAndDropsRepeats) {
  auto service = fixed_service({detection("John Smith", "PERSON"), detection("Acme LLC", "ORG"),
                                detection("John Smith", "PERSON"), detection("john smith", "PERSON")});
  const FlatDetections flat = service.detect_entities("irrelevant");
  ASSERT_EQ(flat.size(), 2u);
  EXPECT_EQ(flat[0].category, "PERSON");
  EXPECT_EQ(flat[0].values, (std::vector<std::string>{"John Smith", "john smith"}));
  EXPECT_EQ(flat[1].category, "ORG");
  EXPECT_EQ(flat[1].values, std::vector<std::string>{"Acme LLC"});
}

TEST(RedactionService, AnnotationsReplaceLongestFirst) {
  EntityMap map;
  auto result = plain_service().encode_text_with_annotations("Mr. John Smith and Smith Street", map,
                                                             {{"Smith", "LOCATION"}, {"John Smith", "PERSON"}});
  EXPECT_EQ(result.text, "Mr. [[PERSON:001]] and [[LOCATION:001]] Street");
  EXPECT_EQ(result.tokens_used, (std::unordered_set<std::string>{"[[PERSON:001]]", "[[LOCATION:001]]"}));

  // A surname the annotations also give as a whole name is that person, whatever the order.
  for (const auto& annotations : {std::vector<Annotation>{{"Smith", "PERSON"}, {"John Smith", "PERSON"}},
                                  std::vector<Annotation>{{"John Smith", "PERSON"}, {"Smith", "PERSON"}}}) {
    EntityMap other;
    result = plain_service().encode_text_with_annotations("Mr. John Smith and Mrs. Smith", other, annotations);
    EXPECT_EQ(result.text, "Mr. [[PERSON:001]] and Mrs. [[PERSON:001]]");
    EXPECT_EQ(other.all_active()[0]["canonical"], "John Smith");
    EXPECT_EQ(other.all_active()[0]["aliases"], Json::array({"Smith"}));
  }
}

TEST(RedactionService, AnnotationsIgnoreLetterCaseAndKeepExistingTokens) {
  EntityMap map;
  auto result = plain_service().encode_text_with_annotations("ACME LLC and Acme LLC; Person [[PERSON:001]]", map,
                                                             {{"acme llc", "ORG"}, {"person", "PERSON"}});
  EXPECT_EQ(result.text, "[[ORG:001]] and [[ORG:001]]; [[PERSON:001]] [[PERSON:001]]");
  // Values never match into tokens, neither the input's nor those inserted a moment ago.
  EntityMap second;
  result = plain_service().encode_text_with_annotations(
      "Org One [[SSN:001]] and 001", second, {{"Org One", "ORG"}, {"org", "ORG"}, {"001", "SSN"}, {"SSN", "ORG"}});
  EXPECT_EQ(result.text, "[[ORG:001]] [[SSN:001]] and [[SSN:001]]");
}

TEST(RedactionService, AnnotationsMatchUnicodeCaseCharacterByCharacter) {
  EntityMap map;
  auto result = plain_service().encode_text_with_annotations(
      "MÜLLER, müller, STRASSE, ΣΟΦΟΣ, ſun", map,
      {{"müller", "PERSON"}, {"straße", "LOCATION"}, {"σοφος", "PERSON"}, {"sun", "ORG"}});
  EXPECT_EQ(result.text, "[[PERSON:001]], [[PERSON:001]], STRASSE, [[PERSON:002]], [[ORG:001]]");
}

TEST(RedactionService, AnnotationsOnePerValueKeyAndCategory) {
  EntityMap map;
  auto result = plain_service().encode_text_with_annotations(
      "John Smith", map,
      {{"John Smith", "PERSON"}, {"john smith ", "PERSON"}, {"John Smith", "PERSON"}, {"JOHN SMITH", "ORG"}});
  EXPECT_EQ(map.active_count(), 1u);
  EXPECT_EQ(result.tokens_used, std::unordered_set<std::string>{"[[PERSON:001]]"});
  EXPECT_EQ(result.text, "[[PERSON:001]]");
}

TEST(RedactionService, BlankAndAbsentAnnotations) {
  EntityMap map;
  auto result =
      plain_service().encode_text_with_annotations("a  b", map, {{"  ", "PERSON"}, {"Nobody Here", "PERSON"}});
  EXPECT_EQ(result.text, "a  b");
  EXPECT_EQ(result.tokens_used, (std::unordered_set<std::string>{"  ", "[[PERSON:001]]"}));
  EXPECT_EQ(map.active_count(), 1u);
}

TEST(RedactionService, EncodeTextUsesDetectionAndExactCase) {
  auto service =
      fixed_service({detection("Smith", "PERSON"), detection("John Smith", "PERSON"), detection("555-12-3456", "SSN")});
  EntityMap map;
  // Detected values are replaced as written; the surname is John Smith's, and what the map
  // then knows is replaced in any letter case as well.
  const std::string out = service.encode_text("John Smith, SMITH, Smith; SSN 555-12-3456", map);
  EXPECT_EQ(out, "[[PERSON:001]], [[PERSON:001]], [[PERSON:001]]; SSN [[SSN:001]]");
  EXPECT_EQ(map.active_count(), 2u);
}

TEST(RedactionService, DetectionErrorsReachTheCaller) {
  PIIRedactionService failing(
      [](std::string_view, int) -> std::vector<Detection> { throw std::runtime_error("boom"); });
  EntityMap map;
  EXPECT_THROW(failing.encode_text("x", map), std::runtime_error);
  EXPECT_EQ(map.active_count(), 0u);
}

// The one-pass finder must give what replacing value after value gives.
std::u32string replace_one_by_one(std::u32string_view text, const std::vector<Replacement>& pairs) {
  std::vector<bool> taken(text.size(), false);
  for (const auto& span : find_tokens(text))
    for (size_t i = span.start; i < span.end; ++i) taken[i] = true;
  std::vector<std::pair<size_t, const Replacement*>> cuts;
  for (const auto& pair : pairs) {
    const size_t n = pair.value.size();
    if (n == 0) continue;
    for (size_t start = 0; start + n <= text.size();) {
      bool ok = text.substr(start, n) == pair.value;
      for (size_t i = start; ok && i < start + n; ++i) ok = !taken[i];
      if (!ok) {
        ++start;
        continue;
      }
      for (size_t i = start; i < start + n; ++i) taken[i] = true;
      cuts.emplace_back(start, &pair);
      start += n;
    }
  }
  std::sort(cuts.begin(), cuts.end());
  std::u32string out;
  size_t last = 0;
  for (const auto& [start, pair] : cuts) {
    out.append(text.substr(last, start - last));
    out += to_u32(pair->token);
    last = start + pair->value.size();
  }
  out.append(text.substr(last));
  return out;
}

TEST(RedactionService, ReplaceValuesAgreesWithOneByOneReplacement) {
  std::mt19937 rng(7);
  const std::u32string alphabet = U"aab ba[]É";
  // Single blanks only: a run of white space matches any other run (checked on its own below),
  // which the literal reference does not model.
  auto random_text = [&](size_t n) {
    std::u32string s;
    for (size_t i = 0; i < n; ++i) {
      const char32_t c = alphabet[rng() % alphabet.size()];
      if (c == U' ' && !s.empty() && s.back() == U' ') continue;
      s += c;
    }
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    std::u32string text = random_text(rng() % 60);
    if (rng() % 2) text.insert(rng() % (text.size() + 1), U"[[PERSON:001]]");
    std::vector<Replacement> pairs;
    const size_t count = 1 + rng() % 6;
    for (size_t k = 0; k < count; ++k) pairs.push_back({random_text(1 + rng() % 4), "<" + std::to_string(k) + ">"});
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return a.value.size() > b.value.size(); });
    EXPECT_EQ(to_utf8(replace_values(text, pairs, LetterCase::Exact)), to_utf8(replace_one_by_one(text, pairs)))
        << "text: " << to_utf8(text);
  }
}

TEST(RedactionService, AValueBrokenOverALineIsTheSameValue) {
  // Annotated with a blank, found across a line break, a page break or doubled blanks; the
  // whole run of white space goes with the value.
  const PIIRedactionService service([](std::string_view, int) { return std::vector<Detection>{}; });
  EntityMap map;
  const auto result = service.encode_text_with_annotations(
      "Brentwood\nLogistics LLC, BRENTWOOD  LOGISTICS\fLLC and Brentwood Logistics LLC.", map,
      {{"Brentwood Logistics LLC", "ORG"}, {"DANIEL R.\nFITZGERALD", "PERSON"}});
  EXPECT_EQ(result.text, "[[ORG:001]], [[ORG:001]] and [[ORG:001]].");
  EXPECT_EQ(map.encode("PERSON", "Daniel R. Fitzgerald"), "[[PERSON:001]]");
  // The stored value keeps its white space (only the comparison folds it), in the letter
  // case of running text.
  EXPECT_EQ(map.all_active()[1]["canonical"], "Daniel R.\nFitzgerald");
  EXPECT_EQ(to_utf8(replace_values(U"a \t\n b", {{U"a b", "<1>"}}, LetterCase::Exact)), "<1>");
  EXPECT_EQ(to_utf8(replace_values(U"ab", {{U"a b", "<1>"}}, LetterCase::Exact)), "ab");
}

TEST(RedactionService, FindSimilarEntities) {
  EntityMap map;
  map.encode("PERSON", "John Smith");
  map.encode("PERSON", "Jon Smith");
  map.encode("PERSON", "Jane Doe");
  map.encode("PERSON", "John Doe");
  map.encode("ORG", "Jon Smith Inc");  // other categories are never paired
  map.encode("ORG", "Totally Different");
  map.encode("PERSON", "J. Smith");
  map.encode("PERSON", "Smyth");
  // John and Jon, Jane and John are different people however alike they look; J. Smith may
  // be John (or Jon) Smith.
  const Json suggestions = find_similar_entities(map, 0.7);
  ASSERT_EQ(suggestions.size(), 2u) << suggestions.dump();
  EXPECT_EQ(suggestions[0].dump(), R"({"category":"PERSON","entity_a":"Jon Smith","entity_b":"J. Smith",)"
                                   R"("similarity":0.824,"suggested_keep":"Jon Smith",)"
                                   R"("token_a":"[[PERSON:002]]","token_b":"[[PERSON:005]]"})");
  EXPECT_EQ(suggestions[1]["entity_a"], "John Smith");
  EXPECT_EQ(suggestions[1]["entity_b"], "J. Smith");
  EXPECT_TRUE(find_similar_entities(map, 0.95).empty());
  // Retired entities take no part, nor a pair the user kept apart.
  map.remove_entity("Jon Smith");
  EXPECT_EQ(find_similar_entities(map, 0.7).size(), 1u);
  map.keep_apart("[[PERSON:005]]", "[[PERSON:001]]");
  EXPECT_TRUE(find_similar_entities(map, 0.7).empty());
}

TEST(RedactionService, FindSimilarComparesLowerCasedValues) {
  Json stored = {{"entities", Json::array({
                                  Json{{"type", "PERSON"}, {"ordinal", 1}, {"canonical", "ACME"}, {"status", "active"}},
                                  Json{{"type", "PERSON"}, {"ordinal", 2}, {"canonical", "acme"}, {"status", "active"}},
                              })}};
  const Json suggestions = find_similar_entities(EntityMap::from_dict(stored));
  ASSERT_EQ(suggestions.size(), 1u);
  EXPECT_EQ(suggestions[0]["category"], "");  // no category: grouped under the empty text
  EXPECT_EQ(suggestions[0]["similarity"], 1.0);
}

}  // namespace
}  // namespace velmora::engine

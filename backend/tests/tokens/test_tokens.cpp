/*
 * Pins down the written form of tokens such as [[PERSON:007]] at each stage of their use.
 * make_token writes the form that find_tokens must accept, normalize_token_variants brings loose
 * spellings back to it, and detect_prose_rewrites reports places where the brackets are gone and
 * only words and a number remain. A label outside the table, such as SALARY, is neither found nor
 * repaired.
 */
#include "tokens/tokens.h"

#include <gtest/gtest.h>

#include "util/text.h"

namespace velmora::engine {
namespace {

TEST(Tokens, MakeTokenPadsToThreeDigits) {
  EXPECT_EQ(make_token("PERSON", 7), "[[PERSON:007]]");
  EXPECT_EQ(make_token("ORG", 42), "[[ORG:042]]");
  // Three digits is a minimum width, so 1234 keeps its four digits.
  EXPECT_EQ(make_token("CASE_NUM", 1234), "[[CASE_NUM:1234]]");
  EXPECT_EQ(make_token("DATE", 1), "[[DATE:001]]");
}

TEST(Tokens, LabelForCategory) {
  EXPECT_EQ(token_label_for("CASE_NUMBER"), "CASE_NUM");
  EXPECT_EQ(token_label_for("PERSON"), "PERSON");
  EXPECT_EQ(token_label_for("date"), "DATE");
  EXPECT_EQ(token_label_for("straße"), "STRASSE");  // full Unicode upper-casing
}

TEST(Tokens, PatternSourceJoinsLabelsInTableOrder) {
  // The whole string is compared, so adding, removing or moving a label in the table means
  // changing this text too.
  EXPECT_EQ(
      to_utf8(token_pattern_source()),
      "\\[\\[(?:PERSON|ORG|LOCATION|ADDRESS|SSN|PHONE|EMAIL|CASE_NUM|ACCOUNT|PARCEL|DATE|ID|VEHICLE|NET|DEMOGRAPHIC):"
      "\\d{3,4}\\]\\]");
}

TEST(Tokens, CanonicalGrammar) {
  struct Case {
    const char* text;
    bool matches;
  } cases[] = {
      {"[[PERSON:001]]", true},    {"[[CASE_NUM:1234]]", true}, {"[[PERSON:1000]]", true},
      {"[[PERSON:10000]]", false}, {"[[PERSON:01]]", false},    {"[[person:001]]", false},
      {"[[ PERSON:001]]", false},  {"[[SALARY:001]]", false},   {"[[CASE_NUMBER:001]]", false},
      {"[PERSON:001]", false},
  };
  for (const auto& c : cases) {
    const auto spans = find_tokens(to_u32(c.text));
    // A match must be the only span and cover the whole text. Finding a token inside a longer
    // string would not count as accepting that string.
    const bool whole = spans.size() == 1 && spans[0].start == 0 && spans[0].end == to_u32(c.text).size();
    EXPECT_EQ(whole, c.matches) << c.text;
  }
}

TEST(Tokens, FindTokensGivesCodePointOffsets) {
  const auto spans = find_tokens(U"é [[ORG:002]] ü [[SSN:010]]");
  ASSERT_EQ(spans.size(), 2u);
  // é and the blank take offsets 0 and 1, so the token starts at 2 and its 11 characters end
  // before 13. In UTF-8 bytes the start would be 3, as é takes two.
  EXPECT_EQ(spans[0].start, 2u);
  EXPECT_EQ(spans[0].end, 13u);
  EXPECT_EQ(spans[1].start, 16u);
}

// The count covers only tokens whose text changed: in the first case the second token is already
// in form, so the result is 1, not 2.
TEST(Tokens, NormalizeTokenVariants) {
  struct Case {
    const char* in;
    const char* out;
    int count;
  } cases[] = {
      {"[[ person : 1 ]] and [[PERSON:001]]", "[[PERSON:001]] and [[PERSON:001]]", 1},
      {"[[PERSON:0001]]", "[[PERSON:001]]", 1},
      {"[[PERSON:10000]]", "[[PERSON:10000]]", 0},
      {"[[PERSON:001]]", "[[PERSON:001]]", 0},
      {"[ [\n Case_Num :\t12 ]\n]", "[[CASE_NUM:012]]", 1},
      {"[[ORG:1234]] [[org:1234]]", "[[ORG:1234]] [[ORG:1234]]", 1},
      {"[[SALARY:1]] [[PERSON 1]]", "[[SALARY:1]] [[PERSON 1]]", 0},
      {"[[ date : 7 ]] [[id:12]] [[NET:3]]", "[[DATE:007]] [[ID:012]] [[NET:003]]", 3},
      // Python's \s also covers the information separators; a tool that emits them still
      // gets its token repaired.
      {"[[\x1fPERSON:2]]", "[[PERSON:002]]", 1},
  };
  for (const auto& c : cases) {
    auto [text, count] = normalize_token_variants(std::string_view(c.in));
    EXPECT_EQ(text, c.out) << c.in;
    EXPECT_EQ(count, c.count) << c.in;
  }
}

TEST(Tokens, NormalizeReadsDigitsOfAnyScript) {
  // int() reads Arabic-Indic digits; the repaired token carries ASCII digits.
  auto [text, count] = normalize_token_variants(std::u32string_view(U"[[PERSON: \u0661\u0662 ]]"));
  EXPECT_EQ(to_utf8(text), "[[PERSON:012]]");
  EXPECT_EQ(count, 1);
}

TEST(Tokens, DetectProseRewrites) {
  auto warnings =
      detect_prose_rewrites(std::string_view("Person 1 met Organization 12; person 3, Case\n0042 and Casey 5"));
  // "person 3" is passed over for its small letter and "Casey 5" because Case must end there.
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0], "Possible rewritten token: \"Person 1\" (AI may have expanded a token)");
  EXPECT_EQ(warnings[1], "Possible rewritten token: \"Organization 12\" (AI may have expanded a token)");
  EXPECT_EQ(warnings[2], "Possible rewritten token: \"Case\n0042\" (AI may have expanded a token)");
  EXPECT_TRUE(detect_prose_rewrites(std::string_view("Person 12345 and Person 1a and XPerson 1")).empty());
  // Repeats are reported once per occurrence, not merged.
  EXPECT_EQ(detect_prose_rewrites(std::string_view("Phone 2, Phone 2")).size(), 2u);
  // Any Unicode white space separates (NEL and no-break space too); word characters do not.
  EXPECT_EQ(detect_prose_rewrites(std::u32string_view(U"Person\u00851 Person\u00a02 Person_3 Person 4_")).size(), 2u);
}

}  // namespace
}  // namespace velmora::engine

// Plausibility filters: each predicate over a table of names that legal documents produce.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "detection/filters.h"

namespace velmora::engine {
namespace {

// Holds the plausibility filters to tables of sample names: each row pairs a text with the answer
// its predicate must give, and check() runs a predicate over the rows. Separate tests pin the
// sizes of the word lists and the functions that take or return something else. Several rows
// record surprising answers on purpose, so a change in a filter or a list shows which names it
// affects.
struct Row {
  const char* text;
  bool expected;
};

// The rows share one EXPECT line, so the message carries the predicate and the text. A failing row
// does not stop the ones after it.
void check(const char* name, bool (*predicate)(std::string_view), const std::vector<Row>& rows) {
  for (const auto& row : rows) EXPECT_EQ(predicate(row.text), row.expected) << name << "(\"" << row.text << "\")";
}

TEST(Filters, WordListsHaveTheirSizes) {
  EXPECT_EQ(legal_role_keyword_set().size(), 39u);
  EXPECT_EQ(skip_persons().size(), 105u);
  EXPECT_EQ(skip_orgs().size(), 30u);
  EXPECT_EQ(legal_term_words().size(), 65u);
  EXPECT_EQ(common_words().size(), 59u);
  EXPECT_EQ(legal_entity_types().size(), 17u);
  EXPECT_EQ(entity_type_first_words().size(), 6u);
  EXPECT_EQ(org_indicators().size(), 42u);
  EXPECT_EQ(function_words().size(), 24u);
  // Entries with a space can match only a whole phrase and not a single word; 31 of the 105 are of
  // this kind.
  size_t multi_word = 0;
  for (std::string_view entry : skip_persons())
    if (entry.find(' ') != std::string_view::npos) ++multi_word;
  EXPECT_EQ(multi_word, 31u);
  // The role patterns try keywords in this order, so "honor" comes before "honorable".
  EXPECT_EQ(LEGAL_ROLE_KEYWORDS[0].keywords[3], "honor");
  // Here the longer form comes first, since "esq" is also the beginning of "esquire".
  EXPECT_EQ(LEGAL_ROLE_KEYWORDS[2].keywords[2], "esquire");
  EXPECT_EQ(LEGAL_ROLE_KEYWORDS[2].keywords[3], "esq");
}

TEST(Filters, LegalRoleIsASubstringTest) {
  // "Courtney Smith" is true because a keyword may match inside a longer word, so real surnames
  // can be caught as well.
  check("is_legal_role", is_legal_role,
        {{"Courtney Smith", true},
         {"Boardman LLC", true},
         {"PLAINTIFF", true},
         {"Guardian ad Litem", true},
         {"Tom Brown", false},
         {"", false}});
}

TEST(Filters, SkipPerson) {
  // Case and outer spaces are ignored. Several words are skipped when all of them are listed:
  // "Borrower Lender" is, "Borrower Smith" is not. Blank text counts as skipped.
  check("is_skip_person", is_skip_person,
        {{"Lender", true},
         {"Ann", true},
         {"trust", true},
         {"  Escrow Items ", true},
         {"Borrower Lender", true},
         {"June Friday", true},
         {"", true},
         {"Borrower Smith", false},
         {"Mae Jones", false},
         {"Jo Ann Lee", false},
         {"John Smith", false}});
}

TEST(Filters, LegalTermKeepsPunctuationOnWords) {
  // One listed word is enough, but "trust," with its comma is not the listed "trust".
  check("looks_like_legal_term", looks_like_legal_term,
        {{"the Smith Family Trust", true}, {"ESCROW Bay", true}, {"Smith trust,", false}, {"John Smith", false}});
}

TEST(Filters, OcrGarble) {
  check("looks_like_ocr_garble", looks_like_ocr_garble,
        {{"Bank of Avalon", true},
         {"City of Miami", true},
         {"Mark of Dover", true},
         {"John Lynch", true},
         {"xzqwrt", true},
         {"", true},
         {"   ", true},
         {"Kyle Wynn", false},
         {"Schwartz", false},
         {"John Smith", false},
         // A function word among long or listed words is fine.
         {"Office of Thrift Supervision", false},
         {"Bank of the West", true},
         {"Notice of Default", false},
         // Letters only count: digits and punctuation are dropped before the vowel test.
         {"Mr. T. Brown", false}});
}

TEST(Filters, ConsonantRunCountsEveryNonVowel) {
  // The letter y counts as a consonant, so "lynch" is a run of 5. The longest run in "schwartz" is
  // "schw", only 4. In "ab-c1d" the hyphen and the digit count too, which makes 5 after the a.
  EXPECT_TRUE(has_long_consonant_cluster(U"lynch", 5));
  EXPECT_FALSE(has_long_consonant_cluster(U"schwartz", 5));
  EXPECT_TRUE(has_long_consonant_cluster(U"ab-c1d", 4));
  EXPECT_FALSE(has_long_consonant_cluster(U"", 1));
}

TEST(Filters, CommonWordsOnly) {
  // One word outside the list is enough for false, as in "Principal Smith".
  check("is_common_word", is_common_word,
        {{"Principal", true}, {"the undersigned", false}, {"Hereby Executed", true}, {"Principal Smith", false}});
}

TEST(Filters, LegalEntityType) {
  // A leading article or state and a closing full stop or semicolon are allowed, while a trust
  // with a name of its own is not a mere type. Inner spacing must be exact, so two spaces fail.
  check("is_legal_entity_type", is_legal_entity_type,
        {{"a living trust", true},
         {"Delaware statutory trust.", true},
         {"New York Statutory Trust", true},
         {"Florida Irrevocable Trust", true},
         {"Limited Liability Company;", true},
         {"an irrevocable trust", true},
         {"Palm Avenue Hialeah Trust", false},
         {"Texas Holdings LLC", false},
         {"Delaware", false},
         {"a  living trust", false}});
}

TEST(Filters, OrgIndicator) {
  // For a single plain word the capital decides, "Acme" against "acme". Lower case text can still
  // pass through a company ending, as "the widget co." does.
  check("has_org_indicator", has_org_indicator,
        {{"Acme", true},
         {"acme", false},
         {"Principal", false},
         {"Ab Cd", false},
         {"Smith Jones", true},
         {"Trust", false},
         {"acme holdings, llc.", true},
         {"the widget co.", true},
         {"Principal Balance", false},
         {"", false}});
}

TEST(Filters, StripHonorific) {
  // Removes one title at most, so "Dr Mr. Smith" keeps its "Mr.". The title must be followed by a
  // space, which leaves "Mr.Smith", "Drew" and a lone "Mr" as they are.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"Mrs. Jane Doe", "Jane Doe"}, {"Hon. Judge Ray", "Judge Ray"}, {"Dr Mr. Smith", "Mr. Smith"},
      {"Mr.Smith", "Mr.Smith"},      {"MISS  Ada Lee", "Ada Lee"},    {"Mr", "Mr"},
      {"Drew Barry", "Drew Barry"},  {"atty. Sam Roe ", "Sam Roe"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(strip_honorific(in), out) << in;
}

}  // namespace
}  // namespace velmora::engine

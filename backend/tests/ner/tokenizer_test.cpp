/*
 * Checks how text is cut into tokens and that each token's offsets lead back to its own text.
 * Splitting is compared word by word after conversion to UTF-8, while offsets are checked on the
 * code point string itself. The letter and case helpers are tried on accented letters.
 */
#include <gtest/gtest.h>

#include "ner/tokenizer.h"
#include "util/text.h"

using namespace velmora::ner;

namespace {

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& t : tokenize(velmora::to_u32(text))) out.push_back(velmora::to_utf8(t.text));
  return out;
}

}  // namespace

TEST(NerTokenizer, SplitsLegalTextAsTheModelExpects) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  // A dot stays with an abbreviation or initial ("Esq.", "A.") but is split off at the end of a
  // sentence ("company", "."), and a run of dots is one token.
  const std::vector<Case> cases = {
      {"Acme Holdings, LLC, a Delaware company.",
       {"Acme", "Holdings", ",", "LLC", ",", "a", "Delaware", "company", "."}},
      {"Jane Roe, Esq. of Roe & Poe, P.C.", {"Jane", "Roe", ",", "Esq.", "of", "Roe", "&", "Poe", ",", "P.C."}},
      {"Mr. O'Brien's car", {"Mr.", "O'Brien", "'s", "car"}},
      {"John A. Doe v. AT&T Inc.", {"John", "A.", "Doe", "v.", "AT&T", "Inc."}},
      {"filed in the U.S. on 1,000.50", {"filed", "in", "the", "U.S.", "on", "1,000.50"}},
      {"He left.... Then", {"He", "left", "....", "Then"}},
      {"Smith-Jones (\"Buyer\")", {"Smith-Jones", "(", "\"", "Buyer", "\"", ")"}},
      {"", {}},
      {" \n\t ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(words_of(c.text), c.words) << c.text;
}

TEST(NerTokenizer, OffsetsAreCodePointsAndCoverTheText) {
  // Non-ASCII letters before and inside the words: UTF-8 byte offsets would drift here.
  const std::u32string text = velmora::to_u32("« Zoë Müller » of Zürich 😀 met José Núñez.");
  const auto toks = tokenize(text);
  ASSERT_FALSE(toks.empty());
  for (const auto& t : toks) {
    // Fatal, because the substr below is only meaningful within the text.
    ASSERT_LE(t.end, text.size());
    EXPECT_EQ(text.substr(t.start, t.end - t.start), t.text);
  }
  std::vector<std::string> words;
  for (const auto& t : toks) words.push_back(velmora::to_utf8(t.text));
  EXPECT_EQ(words,
            (std::vector<std::string>{"«", "Zoë", "Müller", "»", "of", "Zürich", "😀", "met", "José", "Núñez", "."}));
  // The quote mark is at 0 and the space at 1, so "Zoë" covers 2 to 5; in UTF-8 bytes it would
  // start at 3.
  EXPECT_EQ(toks[1].start, 2u);
  EXPECT_EQ(toks[1].end, 5u);
}

TEST(NerTokenizer, CaseHelpersHandleNonAscii) {
  EXPECT_EQ(lower(U"ÉLODIE MÜLLER"), U"élodie müller");
  EXPECT_EQ(upper(U"zoë"), U"ZOË");
  EXPECT_TRUE(is_letter(U'ß'));
  EXPECT_FALSE(is_letter(U'7'));
}

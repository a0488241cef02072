#include <gtest/gtest.h>

#include <algorithm>

#include "ner/features.h"

using namespace velmora::ner;

TEST(NerFeatures, WordShape) {
  const std::vector<std::pair<std::u32string, std::u32string>> cases = {
      {U"Smith", U"Xxx"}, {U"SMITH", U"XX"}, {U"McDonald", U"XxXxx"}, {U"1999", U"dd"}, {U"P.C.", U"X.X."},
      {U"Zoë", U"Xxx"},   {U"", U""},        {U"a-1", U"x-d"},
  };
  for (const auto& [word, shape] : cases) EXPECT_EQ(word_shape(word), shape);
}

TEST(NerFeatures, AllCaps) {
  EXPECT_TRUE(is_all_caps(U"ROE"));
  EXPECT_TRUE(is_all_caps(U"P.C."));
  EXPECT_TRUE(is_all_caps(U"ÉLODIE"));
  EXPECT_FALSE(is_all_caps(U"A"));  // a lone capital is an initial or a pronoun
  EXPECT_FALSE(is_all_caps(U"Roe"));
  EXPECT_FALSE(is_all_caps(U"1999"));
}

TEST(NerFeatures, OneKeyListPerTokenAndEmptyInput) {
  Lexicon lex;
  lex.add_builtin_lists();
  FeatureExtractor fx(lex);
  EXPECT_EQ(fx.extract({}).size(), 0u);
  auto f = fx.extract({U"Plaintiff", U"Jane", U"Roe", U"."});
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f.offsets.back(), f.keys.size());
  for (size_t i = 0; i < 4; ++i) EXPECT_LT(f.offsets[i], f.offsets[i + 1]);
}

TEST(NerFeatures, CapitalsContextChangesTheKeys) {
  // The same word in a caption and in running text must not look identical to the model:
  // in capitals, the word's shape says nothing about whether it is a name.
  Lexicon lex;
  lex.add_builtin_lists();
  FeatureExtractor fx(lex);
  auto running = fx.extract({U"the", U"claim", U"of", U"ROE", U"was", U"denied"});
  auto caption = fx.extract({U"JANE", U"ROE", U"V.", U"ACME", U"HOLDINGS", U"LLC"});
  auto keys = [](const SentenceFeatures& f, size_t i) {
    std::vector<uint64_t> k(f.keys.begin() + f.offsets[i], f.keys.begin() + f.offsets[i + 1]);
    std::sort(k.begin(), k.end());
    return k;
  };
  EXPECT_NE(keys(running, 3), keys(caption, 1));
}

TEST(NerFeatures, ListMembershipIsCaseInsensitiveAndIgnoresFinalDot) {
  Lexicon lex;
  lex.add(U"Inc.", kLegalForm);
  lex.add(U"New York", kUsPlace);
  FeatureExtractor fx(lex);
  EXPECT_TRUE(fx.word_flags(U"inc") & kLegalForm);
  EXPECT_TRUE(fx.word_flags(U"inc.") & kLegalForm);
  EXPECT_EQ(fx.word_flags(U"new"), 0u);
  // A listed place of two words marks both of its tokens.
  auto with = fx.extract({U"in", U"NEW", U"YORK", U"today"});
  auto without = fx.extract({U"in", U"NEW", U"YARK", U"today"});
  EXPECT_NE(with.offsets[2] - with.offsets[1], 0u);
  EXPECT_EQ(with.offsets[2] - with.offsets[1], without.offsets[2] - without.offsets[1] + 1);
}

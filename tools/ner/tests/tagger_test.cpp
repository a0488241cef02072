/*
 * Exercises the tagger from both ends: hand-set scores drive the tag rules and the decoder, while
 * a model trained on six short marked sentences drives learning, determinism and the model file.
 * The tiny model is built afresh in each test that needs it, so the tests share no state and can
 * run in any order. The corpus tests work on sentences written in place, apart from the one that
 * reads a CoNLL sample from the test data directory. Token spans and character spans are half-open
 * throughout.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "corpus.h"
#include "ner/builtin_recognizer.h"
#include "ner/model_file.h"
#include "util/text.h"

using namespace velmora::ner;

namespace {

// Plain ints, because the span structs and tag_of are given the class as an int.
constexpr int PER = static_cast<int>(EntityClass::kPerson);
constexpr int ORG = static_cast<int>(EntityClass::kOrg);
constexpr int LOC = static_cast<int>(EntityClass::kLoc);

// A small training set in the generator's way: marked character spans, our tokeniser.
std::vector<TrainSentence> tiny_data() {
  // Offsets count characters of the text, end exclusive. In the first row {18, 24} is "Boston"
  // without the full stop, whereas {21, 30} in the second takes in the dot of "Inc.", which our
  // tokeniser keeps on the word. The two rows without spans show capitalised role words that must
  // stay untagged.
  struct Row {
    std::u32string text;
    std::vector<CharSpan> spans;
  };
  const std::vector<Row> rows = {
      {U"Jane Roe lives in Boston.", {{0, 8, PER}, {18, 24, LOC}}},
      {U"John Smith works for Acme Inc. in Denver.", {{0, 10, PER}, {21, 30, ORG}, {34, 40, LOC}}},
      {U"The Borrower shall pay the Lender.", {}},
      {U"Mary Jones sued Globex Corp. in Austin.", {{0, 10, PER}, {16, 28, ORG}, {32, 38, LOC}}},
      {U"Plaintiff Peter Brown moved to Chicago.", {{10, 21, PER}, {31, 38, LOC}}},
      {U"The Lender may accelerate the Loan.", {}},
  };
  std::vector<TrainSentence> out;
  // Three passes over six rows give 18 sentences, so a feature that occurs at all is counted at
  // least three times.
  for (int copy = 0; copy < 3; ++copy)
    for (const auto& r : rows) out.push_back(to_train(label_text(r.text, r.spans)));
  return out;
}

// Covers the names and places used in the rows above. The legal forms are entered with their dots,
// since that is how the words come out of the tokeniser.
Lexicon tiny_lexicon() {
  Lexicon lex;
  lex.add_builtin_lists();
  for (auto n : {U"jane", U"john", U"mary", U"peter"}) lex.add(n, kFirstName);
  for (auto n : {U"roe", U"smith", U"jones", U"brown"}) lex.add(n, kSurname);
  for (auto n : {U"boston", U"denver", U"austin", U"chicago"}) lex.add(n, kUsPlace);
  for (auto n : {U"inc.", U"corp."}) lex.add(n, kLegalForm);
  return lex;
}

// The lexicon is filled before the extractor is made from it, and it stays in the model, so later
// extraction sees the same entries as training did. A minimum count of 1 drops no feature. The
// temperature is set after training and is read back by the round-trip test.
ModelData train_tiny() {
  ModelData m;
  m.id = "test-model";
  m.version = "0";
  m.lexicon = tiny_lexicon();
  FeatureExtractor fx(m.lexicon);
  TrainOptions opt;
  opt.epochs = 5;
  opt.min_feature_count = 1;
  train_perceptron(tiny_data(), fx, opt, m.tagger);
  m.tagger.set_temperature(2.0f);
  return m;
}

}  // namespace

TEST(NerTagger, TransitionConstraintsFollowBilou) {
  const int b_per = tag_of(PER, kB), i_per = tag_of(PER, kI), l_per = tag_of(PER, kL), u_org = tag_of(ORG, kU);
  const int i_org = tag_of(ORG, kI);
  EXPECT_TRUE(transition_allowed(-1, 0));
  EXPECT_TRUE(transition_allowed(-1, b_per));
  EXPECT_FALSE(transition_allowed(-1, i_per));
  EXPECT_TRUE(transition_allowed(b_per, i_per));
  EXPECT_TRUE(transition_allowed(b_per, l_per));
  EXPECT_FALSE(transition_allowed(b_per, i_org));
  EXPECT_FALSE(transition_allowed(b_per, 0));
  EXPECT_TRUE(transition_allowed(l_per, u_org));
  EXPECT_FALSE(transition_allowed(0, l_per));
  EXPECT_FALSE(can_end(b_per));
  EXPECT_TRUE(can_end(l_per));
}

// {5, 8} becomes B, I, L on tokens 5 to 7, and the one-token span {3, 4} becomes U. Tokens 2, 4
// and 8 are outside any span.
TEST(NerTagger, SpansAndTagsRoundTrip) {
  const std::vector<TagSpan> spans = {{0, 2, PER}, {3, 4, LOC}, {5, 8, ORG}};
  auto tags = tags_from_spans(spans, 9);
  EXPECT_EQ(tag_name(tags[0]), "B-PER");
  EXPECT_EQ(tag_name(tags[1]), "L-PER");
  EXPECT_EQ(tag_name(tags[3]), "U-LOC");
  EXPECT_EQ(tag_name(tags[6]), "I-ORG");
  auto back = spans_from_tags(tags);
  ASSERT_EQ(back.size(), spans.size());
  for (size_t i = 0; i < spans.size(); ++i) {
    EXPECT_EQ(back[i].begin, spans[i].begin);
    EXPECT_EQ(back[i].end, spans[i].end);
    EXPECT_EQ(back[i].cls, spans[i].cls);
  }
  // A broken sequence (B without L) yields no span rather than a wrong one.
  EXPECT_TRUE(spans_from_tags({tag_of(PER, kB), 0}).empty());
}

// Scores are laid out token by token, kNumTags to a row. Picking the best tag per token would give
// I-PER B-PER with 10.0, which is not well formed; B-PER L-PER is the best allowed path with 4.0 +
// 4.5 = 8.5.
TEST(NerTagger, ViterbiObeysConstraintsOverRawScores) {
  // Token 0 prefers I-PER, which cannot start a sentence; token 1 prefers B-PER, which
  // cannot end one. The decoder must find the best well-formed path: B-PER L-PER.
  Tagger t;
  std::vector<float> em(2 * kNumTags, 0.0f);
  em[tag_of(PER, kI)] = 5.0f;
  em[tag_of(PER, kB)] = 4.0f;
  em[kNumTags + tag_of(PER, kB)] = 5.0f;
  em[kNumTags + tag_of(PER, kL)] = 4.5f;
  auto path = t.viterbi(em, 2);
  EXPECT_EQ(tag_name(path[0]), "B-PER");
  EXPECT_EQ(tag_name(path[1]), "L-PER");
}

TEST(NerTagger, NoEntityBeginsOrEndsOnPunctuation) {
  // "Union Bank of California ,": the scores favour ending the organisation on the comma;
  // the decoder must end it on the word before.
  Tagger t;
  const int n = 3;
  std::vector<float> em(n * kNumTags, 0.0f);
  em[0 * kNumTags + tag_of(ORG, kB)] = 5.0f;
  em[1 * kNumTags + tag_of(ORG, kI)] = 5.0f;
  em[1 * kNumTags + tag_of(ORG, kL)] = 4.0f;
  em[2 * kNumTags + tag_of(ORG, kL)] = 5.0f;
  // A 1 bars that token from being the first or last of an entity. Without the mask B I L wins
  // with 15.0; with it, L-ORG falls on token 1 and the path B L O scores 9.0.
  const std::vector<uint8_t> no_edge = {0, 0, 1};
  auto free_path = t.viterbi(em, n);
  EXPECT_EQ(tag_name(free_path[2]), "L-ORG");
  auto path = t.viterbi(em, n, no_edge.data());
  EXPECT_EQ(tag_name(path[1]), "L-ORG");
  EXPECT_EQ(tag_name(path[2]), "O");
}

// Decodes the training sentences themselves, so this shows that the model can fit its data, not
// that it generalises.
TEST(NerTagger, LearnsTinyDataAndGivesProbabilities) {
  ModelData m = train_tiny();
  FeatureExtractor fx(m.lexicon);
  for (const auto& s : tiny_data()) {
    Decoded d = m.tagger.decode(fx.extract(s.words), true);
    EXPECT_EQ(d.tags, s.tags);
    for (float p : d.tag_prob) {
      EXPECT_GE(p, 0.0f);
      EXPECT_LE(p, 1.0f);
    }
  }
}

// Compares whole serialised models, so a result that hung on hash-table order or an unseeded
// shuffle would show up. The size check keeps two empty strings from passing as equal.
TEST(NerTagger, TrainingIsDeterministic) {
  const std::string a = serialize_model(train_tiny());
  const std::string b = serialize_model(train_tiny());
  EXPECT_EQ(a, b);
  EXPECT_GT(a.size(), 100u);
}

TEST(NerModelFile, SaveLoadRoundTrip) {
  ModelData m = train_tiny();
  const auto path = std::filesystem::temp_directory_path() / "velmora_ner_roundtrip.bin";
  save_model(m, path.string());
  ModelData back;
  load_model(path.string(), back);
  // Removed before the expectations run, so a failing one leaves no file behind.
  std::filesystem::remove(path);
  EXPECT_EQ(back.id, "test-model");
  EXPECT_EQ(back.tagger.temperature(), 2.0f);
  EXPECT_EQ(serialize_model(back), serialize_model(m));
  auto r1 = BuiltinRecognizer::from_model(m);
  // Moves the loaded model away, so the checks on it have to come before this line.
  auto r2 = BuiltinRecognizer::from_model(std::move(back));
  const std::u32string text = U"Mary Jones sued Globex Corp. in Austin.";
  auto p1 = r1->predict(text), p2 = r2->predict(text);
  ASSERT_EQ(p1.size(), p2.size());
  for (size_t i = 0; i < p1.size(); ++i) {
    EXPECT_EQ(p1[i].start, p2[i].start);
    EXPECT_EQ(p1[i].label, p2[i].label);
    EXPECT_EQ(p1[i].score, p2[i].score);
  }
}

// The extra "x" shows that the parser must use up its whole input, not just find a valid
// beginning. A file that can't be opened raises the same ModelError as bad content.
TEST(NerModelFile, RejectsForeignAndTruncatedFiles) {
  const std::string good = serialize_model(train_tiny());
  ModelData out;
  EXPECT_THROW(parse_model("not a model at all", out), ModelError);
  EXPECT_THROW(parse_model(good.substr(0, good.size() / 2), out), ModelError);
  EXPECT_THROW(parse_model(good + "x", out), ModelError);
  EXPECT_THROW(load_model("/nonexistent/velmora-ner.bin", out), ModelError);
}

TEST(NerCorpus, ReadsIob1AndIob2) {
  auto sents = read_conll(std::string(VELMORA_TEST_DATA) + "/ner/sample.conll");
  ASSERT_EQ(sents.size(), 2u);
  // IOB1: I- after O starts an entity; a comma separates the two places.
  ASSERT_EQ(sents[0].spans.size(), 4u);
  EXPECT_EQ(span_text_lower(sents[0], sents[0].spans[0]), U"jane roe");
  EXPECT_EQ(sents[0].spans[1].cls, ORG);
  EXPECT_EQ(span_text_lower(sents[0], sents[0].spans[3]), U"illinois");
  // IOB2 with lower-case types: B- starts a new entity even after one of the same type;
  // MISC is not learnt.
  ASSERT_EQ(sents[1].spans.size(), 3u);
  EXPECT_EQ(span_text_lower(sents[1], sents[1].spans[0]), U"paris hilton");
  // The class follows the corpus tag, however much the words look like a person.
  EXPECT_EQ(sents[1].spans[0].cls, LOC);
  EXPECT_EQ(span_text_lower(sents[1], sents[1].spans[1]), U"john");
  EXPECT_EQ(span_text_lower(sents[1], sents[1].spans[2]), U"mary smith");
}

// {0, 2} shrinks to "jdoe" and {3, 6} loses both quotes. {6, 7} holds only "!", so nothing is left
// of it and the span goes, leaving two.
TEST(NerCorpus, SpansAreTrimmedToWords) {
  LabeledSentence s;
  s.words = {U"@", U"jdoe", U"said", U"\"", U"Acme", U"\"", U"!"};
  s.spans = {{0, 2, PER}, {3, 6, ORG}, {6, 7, LOC}};
  trim_spans_to_words(s);
  ASSERT_EQ(s.spans.size(), 2u);
  EXPECT_EQ(span_text_lower(s, s.spans[0]), U"jdoe");
  EXPECT_EQ(span_text_lower(s, s.spans[1]), U"acme");
}

// "Borrower" goes although no entry for it is added here; only the legal form needs one. Words are
// left in place, so the surviving span still begins at 5.
TEST(NerCorpus, RoleTermsAreNotNames) {
  Lexicon lex;
  lex.add(U"LLC", kLegalForm);
  LabeledSentence s;
  s.words = {U"the", U"Borrower", U"and", U"LLC", U"and", U"Jane", U"Roe"};
  s.spans = {{1, 2, PER}, {3, 4, ORG}, {5, 7, PER}};
  drop_role_spans(s, lex);
  ASSERT_EQ(s.spans.size(), 1u);
  EXPECT_EQ(s.spans[0].begin, 5u);
}

// Offsets count code points, not UTF-8 bytes: "Zoë Müller" is 10 long, though it takes 12 bytes.
TEST(NerCorpus, LabelTextMapsCharacterSpansToTokens) {
  auto s = label_text(U"Zoë Müller, of Zürich.", {{0, 10, PER}, {15, 21, LOC}});
  ASSERT_EQ(s.spans.size(), 2u);
  EXPECT_EQ(s.spans[0].begin, 0u);
  EXPECT_EQ(s.spans[0].end, 2u);
  EXPECT_EQ(s.words[s.spans[1].begin], U"Zürich");
}

// The dot at token 2 cuts the person into "Richard G" and "Chleboski". The organisation loses "S"
// and "A" as well as its dots, while the person keeps its initial.
TEST(NerCorpus, DotSplitTokenisationSplitsSpansAtDots) {
  // As some annotated corpora cut words: the initial's dot is a token and not part of a name.
  auto s = label_text(U"Richard G. Chleboski of Acme S.A.", {{0, 20, PER}, {24, 33, ORG}}, true);
  std::vector<std::u32string> expected = {U"Richard", U"G", U".", U"Chleboski", U"of", U"Acme", U"S", U".", U"A", U"."};
  EXPECT_EQ(s.words, expected);
  ASSERT_EQ(s.spans.size(), 3u);
  EXPECT_EQ(span_text_lower(s, s.spans[0]), U"richard g");
  EXPECT_EQ(span_text_lower(s, s.spans[1]), U"chleboski");
  EXPECT_EQ(span_text_lower(s, s.spans[2]), U"acme");  // lone letters between dots are dropped
}

#pragma once
// Training and evaluation data: CoNLL-style corpora read into labelled sentences, and
// legal-shaped sentences generated from the name and place lists.
#include <string>
#include <vector>

#include "ner/lexicon.h"
#include "ner/tagger.h"
#include "training.h"

namespace velmora::ner {

struct LabeledSentence {
  std::vector<std::u32string> words;
  std::vector<TagSpan> spans;
  uint32_t doc = 0;  // document number within its file (-DOCSTART- lines)
};

/// Maps a corpus entity type (PER, person, ORG, corporation, LOC, location, ...) to a class,
/// or -1 for types the model does not learn (MISC, product, creative-work).
int class_of_corpus_type(std::string_view type);

/// Reads token-per-line data: the first column is the word, the last the tag (IOB1 or IOB2);
/// blank lines end sentences, -DOCSTART- lines are skipped.
std::vector<LabeledSentence> read_conll(const std::string& path);

/// Splits spans at tokens that are a lone dot: our tokeniser keeps the dot of an initial or
/// an abbreviation on its word, so a lone dot is never inside a name.
void split_spans_at_dots(LabeledSentence& s);

/// Entities begin and end on a word: spans lose leading and trailing tokens without a letter
/// or digit (the tweets' "@" before a user name), as the decoder requires.
void trim_spans_to_words(LabeledSentence& s);

/// Lower-cased text of a span's words joined by spaces.
std::u32string span_text_lower(const LabeledSentence& s, const TagSpan& span);

/// Removes spans that are defined terms rather than names ("Borrower", "Lender", "Bank") and
/// organisation spans that are nothing but a legal form ("LLC").
void drop_role_spans(LabeledSentence& s, const Lexicon& lexicon);

/// The filings often leave the surname after a split-off initial unmarked ("Nancy E" "."
/// "Funkhouser"); marks it as a person of its own.
void mark_surnames_after_initials(LabeledSentence& s);

/// Removes spans whose whole text is one of the given lower-case terms.
void drop_terms(std::vector<TagSpan>& spans, const std::vector<std::u32string>& words,
                const std::vector<std::u32string>& terms);

LabeledSentence upper_cased(const LabeledSentence& s);
TrainSentence to_train(const LabeledSentence& s);

/// Name and place lists the generator draws from.
struct NameLists {
  std::vector<std::u32string> first_common, first_all, surname_common, surname_all;
  std::vector<std::u32string> us_states, us_state_codes, us_counties, us_cities, world_cities;
};
NameLists load_name_lists(const std::string& gazetteer_dir);

/// Legal-shaped sentences (captions, parties, signature blocks, notices, citations, defined
/// terms) with their entities marked; deterministic for a given seed.
std::vector<LabeledSentence> generate_legal_sentences(const NameLists& lists, size_t count, uint64_t seed);

/// Turns text with marked character spans into a labelled sentence with the recogniser's own
/// tokeniser; a span covers the tokens that lie inside it.
struct CharSpan {
  uint32_t start, end;
  int cls;
};
/// With split_dots the words are cut as many annotated corpora do, a dot being a token of
/// its own ("G." -> "G" "."; "S.A." -> "S" "." "A" "."), and spans then split at the dots.
LabeledSentence label_text(std::u32string_view text, const std::vector<CharSpan>& spans, bool split_dots = false);

}  // namespace velmora::ner

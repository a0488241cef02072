#pragma once
// Turns a tokenised sentence into hashed feature keys, one list per token. The keys are what
// the tagger's weight table is indexed by, so any change here needs a retrained model (the
// model file records kFeatureVersion and refuses to load against another version).
#include <cstdint>
#include <string>
#include <vector>

#include "ner/lexicon.h"

namespace velmora::ner {

constexpr uint32_t kFeatureVersion = 3;

struct SentenceFeatures {
  std::vector<uint64_t> keys;     // all tokens' keys, token after token
  std::vector<uint32_t> offsets;  // token i owns keys[offsets[i] .. offsets[i + 1])
  std::vector<uint8_t> no_edge;   // 1: the token has no letter or digit, so no entity starts
                                  // or ends on it ("Union Bank of California ,")
  size_t size() const { return offsets.empty() ? 0 : offsets.size() - 1; }
};

/// "Xx" style shape: upper X, lower x, digit d, other characters as they are; runs of the
/// same class are cut after two marks ("Smith" -> "Xxx", "1999" -> "dd").
std::u32string word_shape(std::u32string_view word);

/// True when the token has at least two letters and no lower-case letter.
bool is_all_caps(std::u32string_view word);

class FeatureExtractor {
 public:
  explicit FeatureExtractor(const Lexicon& lexicon) : m_lexicon(lexicon) {}

  SentenceFeatures extract(const std::vector<std::u32string>& words) const;

  /// Flags of a single word, trying it without a final dot when the full form is unknown.
  uint32_t word_flags(std::u32string_view lower_word) const;

 private:
  const Lexicon& m_lexicon;
};

}  // namespace velmora::ner

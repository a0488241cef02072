#pragma once
// The sequence tagger: a linear model over BILOU tags with first-order transitions, trained
// as an averaged perceptron and decoded with Viterbi under the BILOU constraints. Scores
// become per-token tag probabilities through forward-backward over the scores divided by a
// temperature fitted on held-out data.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ner/features.h"

namespace velmora::ner {

// Entity classes the model tells apart; the recogniser maps them to OntoNotes labels.
enum class EntityClass : uint8_t { kPerson = 0, kOrg = 1, kLoc = 2 };
constexpr int kNumClasses = 3;
constexpr int kNumTags = 1 + 4 * kNumClasses;  // O, then B I L U for each class

enum Bilou : int { kB = 0, kI = 1, kL = 2, kU = 3 };
inline int tag_of(int cls, int bilou) { return 1 + cls * 4 + bilou; }
inline int tag_class(int tag) { return tag == 0 ? -1 : (tag - 1) / 4; }
inline int tag_bilou(int tag) { return tag == 0 ? -1 : (tag - 1) % 4; }
bool transition_allowed(int prev, int cur);  // prev -1 is the sentence start
bool can_end(int tag);
std::string tag_name(int tag);

struct TagSpan {
  uint32_t begin = 0;  // first token
  uint32_t end = 0;    // one past the last token
  int cls = 0;
};

/// Reads spans out of a BILOU tag sequence (the decoder only produces well-formed ones).
std::vector<TagSpan> spans_from_tags(const std::vector<int>& tags);
/// Writes spans as BILOU tags over n tokens.
std::vector<int> tags_from_spans(const std::vector<TagSpan>& spans, size_t n);

/// Feature-key to weight-row table with open addressing; rows hold one weight per tag.
class WeightTable {
 public:
  void build(std::vector<uint64_t> keys, std::vector<float> weights);
  const float* find(uint64_t key) const;
  const std::vector<uint64_t>& keys() const { return m_keys; }
  const std::vector<float>& weights() const { return m_weights; }
  size_t size() const { return m_keys.size(); }
  size_t memory_bytes() const;

 private:
  std::vector<uint64_t> m_keys;
  std::vector<float> m_weights;
  std::vector<uint32_t> m_slots;  // row index + 1; 0 is empty
  uint64_t m_mask = 0;
};

struct Decoded {
  std::vector<int> tags;
  std::vector<float> tag_prob;  // probability of the chosen tag at each token
};

/// The best tag path under the BILOU constraints over scores in double (n x kNumTags
/// emissions, kNumTags x kNumTags transitions); training decodes with it while it learns.
std::vector<int> viterbi_path(const double* emissions, size_t n, const double* transitions,
                              const uint8_t* no_edge = nullptr);

class Tagger {
 public:
  WeightTable& table() { return m_table; }
  const WeightTable& table() const { return m_table; }
  std::array<float, kNumTags * kNumTags>& transitions() { return m_trans; }
  const std::array<float, kNumTags * kNumTags>& transitions() const { return m_trans; }
  float temperature() const { return m_temperature; }
  void set_temperature(float t) { m_temperature = t; }

  /// Emission scores, n x kNumTags.
  std::vector<float> emissions(const SentenceFeatures& feats) const;
  /// no_edge (may be null): tokens on which no entity may begin or end.
  std::vector<int> viterbi(const std::vector<float>& emissions, size_t n, const uint8_t* no_edge = nullptr) const;
  /// Viterbi path plus the marginal probability of each chosen tag.
  Decoded decode(const SentenceFeatures& feats, bool with_probabilities) const;

 private:
  WeightTable m_table;
  std::array<float, kNumTags * kNumTags> m_trans{};
  float m_temperature = 1.0f;
};

}  // namespace velmora::ner

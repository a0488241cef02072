#pragma once
// Training of the name recogniser's tagger: an averaged perceptron over the tagger's
// features, deterministic so that the same data gives the same model file byte for byte.
// Only the training tool links it; the program itself loads and runs a trained model.
#include <cstdint>
#include <string>
#include <vector>

#include "ner/features.h"
#include "ner/tagger.h"

namespace velmora::ner {

struct TrainSentence {
  std::vector<std::u32string> words;
  std::vector<int> tags;
};

struct TrainOptions {
  int epochs = 8;
  uint64_t seed = 20261215;
  uint32_t min_feature_count = 2;  // rarer features are left out of the model
  float prune_below = 0.0f;        // rows whose largest |weight| is below this are dropped
  bool verbose = false;
};

/// Trains on the sentences in a deterministic order; same input, same weights.
void train_perceptron(const std::vector<TrainSentence>& data, const FeatureExtractor& fx, const TrainOptions& opt,
                      Tagger& out);

/// Deterministic pseudo-random numbers (splitmix64): the standard library's distributions
/// may differ between implementations, and the model must not.
class Rng {
 public:
  explicit Rng(uint64_t seed) : m_state(seed) {}
  uint64_t next();
  uint64_t below(uint64_t n) { return n == 0 ? 0 : next() % n; }
  double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }

 private:
  uint64_t m_state;
};

}  // namespace velmora::ner

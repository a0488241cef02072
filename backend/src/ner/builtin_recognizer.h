#pragma once
// Velmora's built-in English named-entity recogniser: finds persons, organisations and
// places offline with a model shipped in the repository (models/velmora-ner-en.bin).
//
//   auto rec = velmora::ner::BuiltinRecognizer::load(
//       velmora::ner::BuiltinRecognizer::default_model_path());
//   for (const auto& e : rec->predict(text)) { /* e.start, e.end, e.label, e.score */ }
//
// load() throws ModelError when the file is missing or not a model. predict() is const and
// keeps no state between calls, so one loaded recogniser serves any number of threads.
// Text in capitals (captions) is handled by the model itself: no case normalisation needed.
// predict() treats its text as one document (a company's defined short name counts
// everywhere in it) and cuts it into sentences at . ! ? ; and blank lines.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ner/model_file.h"

namespace velmora::ner {

struct EntitySpan {
  uint32_t start = 0;  // code-point offset into the text given to predict()
  uint32_t end = 0;    // one past the last code point
  std::string label;   // OntoNotes label: "PERSON", "ORG", "GPE" or "LOC"
  // Model probability of the span, 0..1: the smallest marginal probability of the span's
  // tags (forward-backward over the tagger's scores, temperature fitted on held-out data).
  // It ranks right above wrong spans far better than a fixed confidence would.
  double score = 0.0;
};

/// A span over a pre-tokenised sentence (token indices), for evaluation.
struct TokenEntity {
  uint32_t begin = 0;
  uint32_t end = 0;
  EntityClass cls = EntityClass::kPerson;
  double score = 0.0;
};

class BuiltinRecognizer {
 public:
  /// The model committed in the repository.
  static std::string default_model_path();
  static std::shared_ptr<const BuiltinRecognizer> load(const std::string& path);
  static std::shared_ptr<const BuiltinRecognizer> from_model(ModelData model);

  std::vector<EntitySpan> predict(std::u32string_view text) const;
  /// One pre-tokenised sentence on its own.
  std::vector<TokenEntity> predict_tokens(const std::vector<std::u32string>& words) const;
  /// The sentences of one document: each is tagged, then a company's defined short name
  /// (Ashford Hospitality LLC (the "Ashford")) is an organisation wherever else it appears.
  std::vector<std::vector<TokenEntity>> predict_document(
      const std::vector<std::vector<std::u32string>>& sentences) const;

  const std::string& model_id() const { return m_model.id; }
  const std::string& model_version() const { return m_model.version; }
  /// "<id> <version>", what the engine state reports as the model.
  std::string model_name() const { return m_model.id + " " + m_model.version; }
  /// Bytes held by the loaded weights and lists (an estimate for the benchmark).
  size_t memory_bytes() const;

 private:
  explicit BuiltinRecognizer(ModelData model);
  std::u32string initials(const std::vector<std::u32string>& words, uint32_t begin, uint32_t end) const;
  std::string label_for(EntityClass cls, const std::vector<std::u32string>& lower_words) const;

  ModelData m_model;
  FeatureExtractor m_features;
};

}  // namespace velmora::ner

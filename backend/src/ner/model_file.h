#pragma once
// The model file: one little-endian binary file holding the tagger's weights and the word
// lists its features consult, so that the recogniser needs nothing else at run time.
#include <stdexcept>
#include <string>

#include "ner/lexicon.h"
#include "ner/tagger.h"
#include "util/error.h"

namespace velmora::ner {

class ModelError : public Error {
 public:
  explicit ModelError(const std::string& message) : Error(Fault::Internal, message) {}
};

struct ModelData {
  std::string id;       // e.g. "velmora-ner-en"
  std::string version;  // e.g. "1.0"
  Tagger tagger;
  Lexicon lexicon;
};

/// Same model, same bytes: everything is written in sorted order.
std::string serialize_model(const ModelData& model);
void save_model(const ModelData& model, const std::string& path);
/// Throws ModelError for a missing, truncated or foreign file.
void load_model(const std::string& path, ModelData& out);
void parse_model(const std::string& bytes, ModelData& out);

}  // namespace velmora::ner

// The built-in recogniser (velmora_ner) behind the named-entity pass's seam.
#include "ner/builtin_recognizer.h"
#include "ner_pass/ner.h"
#include "util/text.h"

namespace velmora::engine {

namespace {

// Adapts a loaded recogniser to the entity source interface: the loader at the end builds one
// around the model at the default path, and each call turns predicted spans into entities that
// carry their own text.
class ShippedModel final : public BuiltinEntitySource {
 public:
  explicit ShippedModel(std::shared_ptr<const ner::BuiltinRecognizer> recognizer)
      : m_recognizer(std::move(recognizer)) {}

  std::vector<components::RawEntity> entities(std::u32string_view text) const override {
    std::vector<components::RawEntity> out;
    for (const auto& span : m_recognizer->predict(text)) {
      // Keeps the substr below in range: in a text of 10 characters a span 8 to 12 is skipped,
      // while an empty span 4 to 4 passes with empty text.
      if (span.end < span.start || span.end > text.size()) continue;
      components::RawEntity e;
      e.start = span.start;
      e.end = span.end;
      e.label = span.label;
      e.score = span.score;
      // Offsets count UTF-32 characters, but this copy is UTF-8, so its byte length can exceed end
      // minus start.
      e.text = to_utf8(text.substr(span.start, span.end - span.start));
      out.push_back(std::move(e));
    }
    return out;
  }

  std::string model_name() const override { return m_recognizer->model_name(); }

 private:
  std::shared_ptr<const ner::BuiltinRecognizer> m_recognizer;
};

}  // namespace

BuiltinLoader default_builtin_loader() {
  return []() -> std::shared_ptr<const BuiltinEntitySource> {
    auto recognizer = ner::BuiltinRecognizer::load(ner::BuiltinRecognizer::default_model_path());
    // A failed load reaches the caller as null, so no source ever wraps a null recogniser, which
    // its methods dereference unchecked.
    if (!recognizer) return nullptr;
    return std::make_shared<ShippedModel>(std::move(recognizer));
  };
}

}  // namespace velmora::engine

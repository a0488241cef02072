#include "ner/builtin_recognizer.h"

#include <algorithm>

namespace velmora::ner {

namespace {

// Sentences longer than this are cut: decoding cost grows with length and context beyond a
// few words does not help the features.
constexpr size_t kMaxSegment = 160;

bool ends_sentence(const std::u32string& w) {
  return w == U"." || w == U"!" || w == U"?" || w == U";" || w == U"..." || w == U"…";
}

// A blank line between two tokens separates paragraphs; a single line break does not, so
// that a caption split over lines ("JOHN DOE,\nPlaintiff,\nv.") stays one unit.
bool paragraph_break(std::u32string_view text, uint32_t from, uint32_t to) {
  int newlines = 0;
  for (uint32_t k = from; k < to; ++k)
    if (text[k] == U'\n' && ++newlines >= 2) return true;
  return false;
}

}  // namespace

BuiltinRecognizer::BuiltinRecognizer(ModelData model)
    : m_model(std::move(model)), m_features(m_model.lexicon) {}

std::string BuiltinRecognizer::default_model_path() {
  return std::string(VELMORA_ROOT) + "/models/velmora-ner-en.bin";
}

std::shared_ptr<const BuiltinRecognizer> BuiltinRecognizer::load(const std::string& path) {
  ModelData data;
  load_model(path, data);
  return from_model(std::move(data));
}

std::shared_ptr<const BuiltinRecognizer> BuiltinRecognizer::from_model(ModelData model) {
  return std::shared_ptr<const BuiltinRecognizer>(new BuiltinRecognizer(std::move(model)));
}

size_t BuiltinRecognizer::memory_bytes() const {
  return m_model.tagger.table().memory_bytes() + m_model.lexicon.memory_bytes();
}

std::vector<TokenEntity> BuiltinRecognizer::predict_tokens(const std::vector<std::u32string>& words) const {
  std::vector<TokenEntity> out;
  if (words.empty()) return out;
  SentenceFeatures feats = m_features.extract(words);
  Decoded d = m_model.tagger.decode(feats, true);
  for (const auto& s : spans_from_tags(d.tags)) {
    float p = 1.0f;
    for (uint32_t k = s.begin; k < s.end; ++k) p = std::min(p, d.tag_prob[k]);
    out.push_back({s.begin, s.end, static_cast<EntityClass>(s.cls), static_cast<double>(p)});
  }
  return out;
}

std::string BuiltinRecognizer::label_for(EntityClass cls, const std::vector<std::u32string>& low) const {
  switch (cls) {
    case EntityClass::kPerson:
      return "PERSON";
    case EntityClass::kOrg:
      return "ORG";
    case EntityClass::kLoc:
      break;
  }
  // Listed countries, states, counties and cities are political units (GPE); other places
  // (rivers, regions, streets) stay LOC.
  uint32_t f = m_model.lexicon.flags(phrase_hash(low, 0, low.size()));
  return (f & kPlaceMask) ? "GPE" : "LOC";
}

std::vector<EntitySpan> BuiltinRecognizer::predict(std::u32string_view text) const {
  std::vector<EntitySpan> out;
  std::vector<Token> tokens = tokenize(text);
  size_t begin = 0;
  while (begin < tokens.size()) {
    size_t end = begin;
    while (end < tokens.size() && end - begin < kMaxSegment) {
      if (end > begin && paragraph_break(text, tokens[end - 1].end, tokens[end].start)) break;
      ++end;
      if (ends_sentence(tokens[end - 1].text)) break;
    }
    std::vector<std::u32string> words;
    words.reserve(end - begin);
    for (size_t k = begin; k < end; ++k) words.push_back(tokens[k].text);
    for (const auto& e : predict_tokens(words)) {
      std::vector<std::u32string> low;
      for (uint32_t k = e.begin; k < e.end; ++k) low.push_back(lower(words[k]));
      EntitySpan span;
      span.start = tokens[begin + e.begin].start;
      span.end = tokens[begin + e.end - 1].end;
      span.label = label_for(e.cls, low);
      span.score = e.score;
      out.push_back(std::move(span));
    }
    begin = end;
  }
  return out;
}

}  // namespace velmora::ner

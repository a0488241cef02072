#include "ner/builtin_recognizer.h"

#include <algorithm>

#include "util/app_paths.h"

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

BuiltinRecognizer::BuiltinRecognizer(ModelData model) : m_model(std::move(model)), m_features(m_model.lexicon) {}

std::string BuiltinRecognizer::default_model_path() { return ner_model_path().string(); }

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

namespace {

bool opening_quote(std::u32string_view w) { return w == U"\"" || w == U"“" || w == U"``" || w == U"'"; }
bool closing_quote(const std::u32string& w) {
  return !w.empty() && (w[0] == U'"' || w[0] == U'”' || w == U"''" || w[0] == U'\'');
}

}  // namespace

// Lower-case initials of a name's capitalised words before its legal form ("Prudential
// Investment Management, Inc." -> "pim"); empty when fewer than two.
std::u32string BuiltinRecognizer::initials(const std::vector<std::u32string>& w, uint32_t begin, uint32_t end) const {
  std::u32string out;
  for (uint32_t t = begin; t < end; ++t) {
    if (w[t].empty() || !is_upper(w[t][0])) continue;
    if (m_features.word_flags(lower(w[t])) & kLegalForm) break;
    out.push_back(lower_char(w[t][0]));
  }
  return out.size() >= 2 ? out : std::u32string();
}

std::vector<std::vector<TokenEntity>> BuiltinRecognizer::predict_document(
    const std::vector<std::vector<std::u32string>>& sentences) const {
  std::vector<std::vector<TokenEntity>> out;
  out.reserve(sentences.size());
  for (const auto& words : sentences) out.push_back(predict_tokens(words));

  // Short names defined for organisations: an organisation span, then within a few words a
  // parenthesis holding one quoted word taken from that name. Role words ("the Borrower")
  // are defined the same way but name no one, so they are left alone.
  std::vector<std::pair<std::u32string, double>> short_names;
  constexpr uint32_t kWindow = 16;
  for (size_t si = 0; si < sentences.size(); ++si) {
    const auto& w = sentences[si];
    for (const auto& e : out[si]) {
      if (e.cls != EntityClass::kOrg) continue;
      for (uint32_t k = e.end; k < w.size() && k < e.end + kWindow; ++k) {
        // Text cut by other tools may join the parenthesis and the quote: ("PIM").
        const bool joined = w[k].size() == 2 && w[k][0] == U'(' && opening_quote(w[k].substr(1));
        if (w[k] != U"(" && !joined) continue;
        uint32_t j = k + 1;
        if (!joined && j < w.size() && lower(w[j]) == U"the") ++j;
        if (joined) --j;  // the quote is the parenthesis token itself
        if (j + 2 < w.size() && (joined || opening_quote(w[j])) && closing_quote(w[j + 2]) && is_upper(w[j + 1][0])) {
          std::u32string name = lower(w[j + 1]);
          bool in_name = false;
          for (uint32_t t = e.begin; t < e.end; ++t) in_name = in_name || lower(w[t]) == name;
          // Or the company's initials: Prudential Investment Management, Inc. ("PIM").
          in_name = in_name || name == initials(w, e.begin, e.end);
          uint32_t f = m_features.word_flags(name);
          if (in_name && name.size() >= 2 && !(f & (kRole | kFunctionWord | kLegalForm | kOrgWord)))
            short_names.emplace_back(std::move(name), e.score);
        }
        break;
      }
    }
  }
  // A company's first name word used alone ("Riverside" after "Riverside Mutual Insurance
  // Company") names the company, unless the words around it make it a place ("in Riverside",
  // "Riverside, California").
  std::vector<std::u32string> first_words;
  for (size_t si = 0; si < sentences.size(); ++si)
    for (const auto& e : out[si]) {
      if (e.cls != EntityClass::kOrg || e.end - e.begin < 2) continue;
      const std::u32string& w = sentences[si][e.begin];
      if (w.size() < 3 || !is_upper(w[0])) continue;
      std::u32string lw = lower(w);
      if (m_features.word_flags(lw) & (kFunctionWord | kOrgWord | kLocWord | kCountry | kUsState | kTitle)) continue;
      first_words.push_back(std::move(lw));
    }
  for (size_t si = 0; si < sentences.size() && !first_words.empty(); ++si) {
    const auto& w = sentences[si];
    for (auto& e : out[si]) {
      if (e.cls != EntityClass::kLoc || e.end - e.begin != 1) continue;
      if (std::find(first_words.begin(), first_words.end(), lower(w[e.begin])) == first_words.end()) continue;
      static const std::vector<std::u32string> kPlacePrepositions = {U"in", U"at",   U"from",   U"to",      U"near",
                                                                     U"of", U"into", U"within", U"outside", U"across"};
      bool place_before = e.begin > 0 && std::find(kPlacePrepositions.begin(), kPlacePrepositions.end(),
                                                   lower(w[e.begin - 1])) != kPlacePrepositions.end();
      bool place_after = e.end + 1 < w.size() && w[e.end] == U"," &&
                         (m_features.word_flags(lower(w[e.end + 1])) & (kUsState | kCountry | kStateCode));
      if (!place_before && !place_after) e.cls = EntityClass::kOrg;
    }
  }
  if (short_names.empty()) return out;

  for (size_t si = 0; si < sentences.size(); ++si) {
    const auto& w = sentences[si];
    auto& ents = out[si];
    std::vector<char> covered(w.size(), 0);
    for (auto& e : ents) {
      for (uint32_t k = e.begin; k < e.end; ++k) covered[k] = 1;
      // A defined short name tagged as a place or a person ("PIM" of Prudential Investment
      // Management, Inc. ("PIM")) names the company.
      if (e.end - e.begin != 1 || e.cls == EntityClass::kOrg) continue;
      std::u32string lw = lower(w[e.begin]);
      for (const auto& [name, score] : short_names)
        if (name == lw) e.cls = EntityClass::kOrg;
    }
    bool added = false;
    for (uint32_t k = 0; k < w.size(); ++k) {
      if (covered[k] || w[k].empty() || !is_upper(w[k][0])) continue;
      std::u32string lw = lower(w[k]);
      for (const auto& [name, score] : short_names) {
        if (name != lw) continue;
        ents.push_back({k, k + 1, EntityClass::kOrg, score});
        added = true;
        break;
      }
    }
    if (added)
      std::sort(ents.begin(), ents.end(), [](const TokenEntity& a, const TokenEntity& b) { return a.begin < b.begin; });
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
  std::vector<size_t> starts;  // first token of each segment
  std::vector<std::vector<std::u32string>> segments;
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
    for (size_t k = begin; k < end; ++k) {
      std::u32string& w = tokens[k].text;
      const bool ascii = std::all_of(w.begin(), w.end(), [](char32_t c) { return c < 0x80; });
      words.push_back(ascii ? std::move(w) : plain_latin(w));
    }
    starts.push_back(begin);
    segments.push_back(std::move(words));
    begin = end;
  }
  const auto found = predict_document(segments);
  for (size_t si = 0; si < segments.size(); ++si) {
    const size_t base = starts[si];
    for (const auto& e : found[si]) {
      std::vector<std::u32string> low;
      for (uint32_t k = e.begin; k < e.end; ++k) low.push_back(lower(segments[si][k]));
      EntitySpan span;
      span.start = tokens[base + e.begin].start;
      span.end = tokens[base + e.end - 1].end;
      span.label = label_for(e.cls, low);
      span.score = e.score;
      out.push_back(std::move(span));
    }
  }
  return out;
}

}  // namespace velmora::ner

#include "redaction/redaction_service.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "detection/person_variants.h"
#include "detection/pipeline.h"
#include "redaction/identities.h"
#include "tokens/known_values.h"
#include "tokens/tokens.h"
#include "tokens/value_finder.h"
#include "util/text.h"

namespace velmora::engine {

namespace {

// The text with every run of white space written as one blank, and for each of its
// characters the stretch of the original it stands for.
struct FoldedText {
  std::u32string text;
  std::vector<uint32_t> from;
  std::vector<uint32_t> to;
};

FoldedText fold_white_space(std::u32string_view original) {
  FoldedText f;
  f.text.reserve(original.size());
  f.from.reserve(original.size());
  f.to.reserve(original.size());
  size_t i = 0;
  while (i < original.size()) {
    size_t j = i + 1;
    if (is_space(original[i])) {
      while (j < original.size() && is_space(original[j])) ++j;
      f.text.push_back(U' ');
    } else {
      f.text.push_back(original[i]);
    }
    f.from.push_back(static_cast<uint32_t>(i));
    f.to.push_back(static_cast<uint32_t>(j));
    i = j;
  }
  return f;
}

std::u32string fold_white_space_only(std::u32string_view value) { return fold_white_space(value).text; }

}  // namespace

std::u32string replace_values(std::u32string_view text, const std::vector<Replacement>& pairs, LetterCase letter_case) {
  // Values with the same matching form share one entry of the finder.
  std::vector<std::u32string> distinct;
  std::vector<int> pattern_of(pairs.size(), -1);
  std::vector<size_t> folded_length(pairs.size(), 0);
  {
    std::unordered_map<std::u32string, int> index;
    for (size_t p = 0; p < pairs.size(); ++p) {
      const auto& pair = pairs[p];
      if (pair.value.empty() || to_utf8(pair.value) == pair.token) continue;
      std::u32string form = fold_white_space_only(pair.value);
      if (letter_case == LetterCase::Ignore)
        for (auto& c : form) c = fold_key_char(c);
      folded_length[p] = form.size();
      auto [it, inserted] = index.emplace(form, static_cast<int>(distinct.size()));
      if (inserted) distinct.push_back(std::move(form));
      pattern_of[p] = it->second;
    }
  }
  if (distinct.empty()) return std::u32string(text);

  // Matching runs on the folded text; cuts are mapped back to the original at the end.
  FoldedText folded = fold_white_space(text);
  std::u32string subject = folded.text;
  if (letter_case == LetterCase::Ignore)
    for (auto& c : subject) c = fold_key_char(c);
  const auto occurrences = ValueFinder(distinct).find_all(subject);

  // Tokens already in the text, and every replacement once made, are closed to later matches.
  // (A token holds no white space, so folding leaves every token whole.)
  std::vector<uint8_t> taken(subject.size(), 0);
  for (const auto& span : find_tokens(folded.text))
    std::fill(taken.begin() + static_cast<std::ptrdiff_t>(span.start),
              taken.begin() + static_cast<std::ptrdiff_t>(span.end), 1);
  struct Cut {
    size_t start, end;
    const std::string* token;
  };
  std::vector<Cut> cuts;
  for (size_t p = 0; p < pairs.size(); ++p) {
    if (pattern_of[p] < 0) continue;
    const size_t length = folded_length[p];
    size_t last_end = 0;
    for (size_t start : occurrences[static_cast<size_t>(pattern_of[p])]) {
      if (start < last_end) continue;
      const size_t end = start + length;
      if (std::find(taken.begin() + static_cast<std::ptrdiff_t>(start),
                    taken.begin() + static_cast<std::ptrdiff_t>(end),
                    1) != taken.begin() + static_cast<std::ptrdiff_t>(end))
        continue;
      std::fill(taken.begin() + static_cast<std::ptrdiff_t>(start), taken.begin() + static_cast<std::ptrdiff_t>(end),
                1);
      cuts.push_back({folded.from[start], folded.to[end - 1], &pairs[p].token});
      last_end = end;
    }
  }
  std::sort(cuts.begin(), cuts.end(), [](const Cut& a, const Cut& b) { return a.start < b.start; });

  std::u32string out;
  out.reserve(text.size() + cuts.size() * 8);
  size_t last = 0;
  for (const auto& cut : cuts) {
    out.append(text.substr(last, cut.start - last));
    out += to_u32(*cut.token);
    last = cut.end;
  }
  out.append(text.substr(last));
  return out;
}

bool may_become_entity(std::string_view value, LineBreaks line_breaks) {
  const std::string trimmed = strip(value);
  if (trimmed.empty()) return false;
  if (line_breaks == LineBreaks::Refuse &&
      (trimmed.find('\n') != std::string::npos || trimmed.find('\r') != std::string::npos ||
       trimmed.find('\f') != std::string::npos))
    return false;
  if (trimmed.find("[[") != std::string::npos || trimmed.find("]]") != std::string::npos) return false;
  // Words that head a field rather than name anyone.
  static const char* const kLabels[] = {
      "case no",    "case number", "account no", "account number", "acct no",   "re",        "tel",       "telephone",
      "phone",      "fax",         "email",      "e-mail",         "ref",       "attn",      "cc",        "dob",
      "ssn",        "no",          "docket no",  "file no",        "client no", "matter no", "policy no", "claim no",
      "invoice no", "subject",     "date",       "from",           "to"};
  std::string key = value_key(trimmed);
  while (!key.empty() && (key.back() == '.' || key.back() == ':' || key.back() == '#')) key.pop_back();
  for (const char* label : kLabels)
    if (key == label) return false;
  return true;
}

PIIRedactionService::PIIRedactionService()
    : PIIRedactionService(
          SettingsDetector([](std::string_view text, int sensitivity, const DetectionSettings& settings) {
            return engine::detect_entities_structured(text, sensitivity, settings);
          })) {
  m_engine = true;
}

PIIRedactionService::PIIRedactionService(Detector detector)
    : m_detector([detector = std::move(detector)](std::string_view text, int sensitivity, const DetectionSettings&) {
        return detector(text, sensitivity);
      }) {}

PIIRedactionService::PIIRedactionService(SettingsDetector detector) : m_detector(std::move(detector)) {}

std::vector<Detection> PIIRedactionService::detect_entities_structured(std::string_view text, int sensitivity,
                                                                       const DetectionSettings& settings) const {
  return m_detector(text, sensitivity, settings);
}

DetectionList PIIRedactionService::detect_structured_in_pieces(std::string_view text, int sensitivity,
                                                               const DetectionSettings& settings,
                                                               const std::function<void()>& between_pieces) const {
  if (m_engine) return detect_in_pieces(text, sensitivity, settings, TEXT_PIECE_BYTES, between_pieces);
  if (between_pieces) between_pieces();
  DetectionList found;
  const std::u32string wide = to_u32(text);
  for (const Detection& d : m_detector(text, sensitivity, settings)) found.add(d, wide, 0);
  return found;
}

namespace {

// Builds the flat form a detection at a time: each category's distinct values and alias links
// in order of first detection, looked up by hash so that a text of many distinct values stays
// linear.
class FlatBuilder {
 public:
  void add(const Detection& detection) {
    auto [at, fresh] = m_group_of.try_emplace(detection.category, m_flat.size());
    if (fresh) {
      m_flat.push_back({detection.category, {}});
      m_seen.emplace_back();
    }
    CategoryValues& group = m_flat[at->second];
    Seen& seen = m_seen[at->second];
    if (seen.values.insert(detection.text).second) group.values.push_back(detection.text);
    for (const auto& alias : detection.aliases) {
      std::string key = alias;
      key += '\0';
      key += detection.text;
      if (seen.links.insert(std::move(key)).second) group.aliases.push_back({alias, detection.text});
    }
  }

  FlatDetections take() { return std::move(m_flat); }

 private:
  struct Seen {
    std::unordered_set<std::string> values;
    std::unordered_set<std::string> links;  ///< alias, NUL, canonical
  };
  FlatDetections m_flat;
  std::vector<Seen> m_seen;
  std::unordered_map<std::string, size_t> m_group_of;
};

}  // namespace

FlatDetections flat_detections(const DetectionList& found, std::string_view text) {
  CodePointIndex index(text);
  FlatBuilder flat;
  for (size_t i = 0; i < found.size(); ++i) flat.add(found.without_context(i, index));
  return flat.take();
}

FlatDetections PIIRedactionService::detect_entities(std::string_view text, int sensitivity,
                                                    const DetectionSettings& settings,
                                                    const std::function<void()>& between_pieces) const {
  // The engine reads a long text a piece at a time and still groups a person's names, roles
  // and other forms over all of it (detect_in_pieces): "Mr. Okafor" late in a document takes
  // the token of the "Daniel Okafor" named early, as in a text read whole.
  if (m_engine) {
    const DetectionList found = detect_in_pieces(text, sensitivity, settings, TEXT_PIECE_BYTES, between_pieces);
    return flat_detections(found, text);
  }
  FlatBuilder flat;
  for (const TextPiece& piece : text_pieces(text, TEXT_PIECE_BYTES)) {
    if (between_pieces) between_pieces();
    for (const Detection& d :
         detect_entities_structured(text.substr(piece.start, piece.end - piece.start), sensitivity, settings))
      flat.add(d);
  }
  return flat.take();
}

namespace {

// Longer values first, so that a value containing another is replaced whole; equal lengths
// keep their order.
void order_longest_first(std::vector<Replacement>& pairs) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const Replacement& a, const Replacement& b) { return a.value.size() > b.value.size(); });
}

}  // namespace

std::string PIIRedactionService::encode_text(std::string_view text, EntityMap& map,
                                             const DetectionSettings& settings) const {
  return encode_detected(text, map, detect_entities(text, SENSITIVITY_DEFAULT, settings)).text;
}

namespace {

// A person named by surname alone (with or without a title).
bool surname_only(const std::string& category, const std::string& value) {
  if (category != "PERSON") return false;
  auto name = parse_person_name(value);
  return name && name->given.empty();
}

// Every value the map knows that still stands in clear in `text` gets its token; the tokens
// so placed are noted in `from_map` in order of first occurrence.
std::u32string encode_known_values(std::u32string subject, const KnownValues& known,
                                   std::vector<std::string>& from_map) {
  if (known.empty()) return subject;
  const auto hits = known.find(subject);
  if (hits.empty()) return subject;
  std::u32string out;
  out.reserve(subject.size());
  size_t last = 0;
  for (const auto& hit : hits) {
    out.append(subject, last, hit.start - last);
    out += to_u32(hit.token);
    last = hit.end;
    if (std::find(from_map.begin(), from_map.end(), hit.token) == from_map.end()) from_map.push_back(hit.token);
  }
  out.append(subject, last, std::u32string::npos);
  return out;
}

// The pairs' values replaced, then every other value the map knows (encode_known_values). A
// long text is handled a piece at a time, so that its wide working copies stay the size of
// a piece; pieces end at paragraph or line breaks, where no value is cut.
std::string replace_and_encode_known(std::string_view text, const std::vector<Replacement>& pairs,
                                     LetterCase letter_case, const EntityMap& map, std::vector<std::string>& from_map,
                                     const std::function<void()>& between_pieces) {
  const KnownValues known(map, EntityScope::Active);
  std::string out;
  for (const TextPiece& piece : text_pieces(text, TEXT_PIECE_BYTES)) {
    if (between_pieces) between_pieces();
    const std::u32string wide = to_u32(text.substr(piece.start, piece.end - piece.start));
    out += to_utf8(encode_known_values(replace_values(wide, pairs, letter_case), known, from_map));
  }
  return out;
}

// The token for one annotation, following the user's choices.
std::string token_for_annotation(EntityMap& map, MatterIdentities& identities, const Annotation& annotation) {
  if (annotation.token) {
    const Json* chosen = map.record_with_token(*annotation.token);
    if (chosen && EntityMap::is_active(*chosen)) {
      if (auto known = map.token_for(annotation.value)) return *known;  // another entity has it: it keeps it
      map.add_alias(*annotation.token, annotation.value);
      identities.add_form(*annotation.token, annotation.category, annotation.value);
      return *annotation.token;
    }
  }
  if (annotation.category_chosen) {
    if (auto token = map.recategorise(annotation.category, annotation.value)) {
      identities.add_form(*token, annotation.category, annotation.value);
      return *token;
    }
  }
  return encode_identity(map, identities, annotation.category, annotation.value);
}

}  // namespace

AnnotatedEncoding PIIRedactionService::encode_detected(std::string_view text, EntityMap& map,
                                                       const FlatDetections& detected,
                                                       const std::function<void()>& between_pieces) const {
  MatterIdentities identities(map);
  // Linked forms first take their canonical value's token, so that encoding them below finds it.
  for (const auto& group : detected)
    for (const auto& link : group.aliases)
      map.link_alias(encode_identity(map, identities, group.category, link.canonical), link.alias);
  std::vector<Replacement> pairs;
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& group : detected)
      for (const auto& value : group.values)
        if (surname_only(group.category, value) == (pass == 1))
          pairs.push_back({to_u32(value), encode_identity(map, identities, group.category, value)});
  order_longest_first(pairs);
  AnnotatedEncoding result;
  for (const auto& pair : pairs) result.tokens_used.insert(pair.token);
  result.text = replace_and_encode_known(text, pairs, LetterCase::Exact, map, result.from_map, between_pieces);
  result.tokens_used.insert(result.from_map.begin(), result.from_map.end());
  return result;
}

AnnotatedEncoding PIIRedactionService::encode_text_with_annotations(std::string_view text, EntityMap& map,
                                                                    const std::vector<Annotation>& annotations,
                                                                    const std::function<void()>& between_pieces) const {
  AnnotatedEncoding result;
  MatterIdentities identities(map);
  // Full names before bare surnames: "Mrs Whitcombe" must meet every Whitcombe of the request.
  std::vector<const Annotation*> order;
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& annotation : annotations)
      if (surname_only(annotation.category, annotation.value) == (pass == 1)) order.push_back(&annotation);

  std::vector<Replacement> pairs;
  // An annotation's other forms are registered before any annotation is encoded, so a form
  // that is also annotated on its own takes the entity's token whatever the order.
  std::vector<std::pair<std::string, std::string>> forms;  // form, token
  for (const Annotation* annotation : order) {
    if (annotation->aliases.empty()) continue;
    const std::string token = token_for_annotation(map, identities, *annotation);
    for (const auto& alias : annotation->aliases)
      if (map.link_alias(token, alias)) {
        identities.add_form(token, annotation->category, alias);
        forms.emplace_back(alias, token);
      }
  }
  std::set<std::pair<std::string, std::string>> seen;
  std::unordered_map<const Annotation*, std::string> token_of;
  // A category the user chose decides for every annotation of the same value.
  std::unordered_map<std::string, std::string> chosen;  // value key -> token
  for (const Annotation* annotation : order) {
    if (!annotation->category_chosen || !seen.emplace(value_key(annotation->value), annotation->category).second)
      continue;
    token_of[annotation] = token_for_annotation(map, identities, *annotation);
    chosen.emplace(value_key(annotation->value), token_of[annotation]);
  }
  for (const Annotation* annotation : order) {
    if (annotation->category_chosen) continue;
    if (auto it = chosen.find(value_key(annotation->value)); it != chosen.end()) {
      token_of[annotation] = it->second;
      continue;
    }
    if (!seen.emplace(value_key(annotation->value), annotation->category).second) continue;
    token_of[annotation] = token_for_annotation(map, identities, *annotation);
  }
  for (const auto& annotation : annotations) {  // replacement order follows the request
    auto it = token_of.find(&annotation);
    if (it == token_of.end()) continue;
    result.tokens_used.insert(it->second);
    pairs.push_back({to_u32(annotation.value), it->second});
  }
  for (auto& [form, token] : forms) {
    result.tokens_used.insert(token);
    pairs.push_back({to_u32(form), std::move(token)});
  }
  order_longest_first(pairs);
  result.text = replace_and_encode_known(text, pairs, LetterCase::Ignore, map, result.from_map, between_pieces);
  result.tokens_used.insert(result.from_map.begin(), result.from_map.end());
  return result;
}

}  // namespace velmora::engine

#include "engine/pii_engine/redaction_service.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>

#include "engine/pii_engine/pipeline.h"
#include "engine/pii_engine/tokens.h"
#include "engine/similarity.h"
#include "engine/value_finder.h"
#include "util/text.h"

namespace velmora::engine {

std::u32string replace_values(std::u32string_view text, const std::vector<Replacement>& pairs, LetterCase letter_case) {
  // Values with the same matching form share one entry of the finder.
  std::vector<std::u32string> distinct;
  std::vector<int> pattern_of(pairs.size(), -1);
  {
    std::unordered_map<std::u32string, int> index;
    for (size_t p = 0; p < pairs.size(); ++p) {
      const auto& pair = pairs[p];
      if (pair.value.empty() || to_utf8(pair.value) == pair.token) continue;
      std::u32string form = pair.value;
      if (letter_case == LetterCase::Ignore)
        for (auto& c : form) c = fold_char(c);
      auto [it, inserted] = index.emplace(form, static_cast<int>(distinct.size()));
      if (inserted) distinct.push_back(std::move(form));
      pattern_of[p] = it->second;
    }
  }
  if (distinct.empty()) return std::u32string(text);

  std::u32string folded;
  std::u32string_view subject = text;
  if (letter_case == LetterCase::Ignore) {
    folded.resize(text.size());
    for (size_t i = 0; i < text.size(); ++i) folded[i] = fold_char(text[i]);
    subject = folded;
  }
  const auto occurrences = ValueFinder(distinct).find_all(subject);

  // Tokens already in the text, and every replacement once made, are closed to later matches.
  std::vector<uint8_t> taken(text.size(), 0);
  for (const auto& span : find_tokens(text)) std::fill(taken.begin() + static_cast<std::ptrdiff_t>(span.start),
                                                        taken.begin() + static_cast<std::ptrdiff_t>(span.end), 1);
  struct Cut {
    size_t start, end;
    const std::string* token;
  };
  std::vector<Cut> cuts;
  for (size_t p = 0; p < pairs.size(); ++p) {
    if (pattern_of[p] < 0) continue;
    const size_t length = pairs[p].value.size();
    size_t last_end = 0;
    for (size_t start : occurrences[static_cast<size_t>(pattern_of[p])]) {
      if (start < last_end) continue;
      const size_t end = start + length;
      if (std::find(taken.begin() + static_cast<std::ptrdiff_t>(start), taken.begin() + static_cast<std::ptrdiff_t>(end), 1) !=
          taken.begin() + static_cast<std::ptrdiff_t>(end))
        continue;
      std::fill(taken.begin() + static_cast<std::ptrdiff_t>(start), taken.begin() + static_cast<std::ptrdiff_t>(end), 1);
      cuts.push_back({start, end, &pairs[p].token});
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

PIIRedactionService::PIIRedactionService()
    : PIIRedactionService([](std::string_view text, int sensitivity) {
        return engine::detect_entities_structured(text, sensitivity);
      }) {}

PIIRedactionService::PIIRedactionService(Detector detector) : m_detector(std::move(detector)) {}

std::vector<Detection> PIIRedactionService::detect_entities_structured(std::string_view text, int sensitivity) const {
  return m_detector(text, sensitivity);
}

FlatDetections PIIRedactionService::detect_entities(std::string_view text, int sensitivity) const {
  FlatDetections flat;
  for (const auto& detection : detect_entities_structured(text, sensitivity)) {
    auto group = std::find_if(flat.begin(), flat.end(), [&](const CategoryValues& g) { return g.category == detection.category; });
    if (group == flat.end()) {
      flat.push_back({detection.category, {}});
      group = flat.end() - 1;
    }
    if (std::find(group->values.begin(), group->values.end(), detection.text) == group->values.end())
      group->values.push_back(detection.text);
  }
  return flat;
}

namespace {

// Longer values first, so that a value containing another is replaced whole; equal lengths
// keep their order.
void order_longest_first(std::vector<Replacement>& pairs) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const Replacement& a, const Replacement& b) { return a.value.size() > b.value.size(); });
}

}  // namespace

std::string PIIRedactionService::encode_text(std::string_view text, EntityMap& map) const {
  return encode_detected(text, map, detect_entities(text, SENSITIVITY_DEFAULT));
}

std::string PIIRedactionService::encode_detected(std::string_view text, EntityMap& map,
                                                 const FlatDetections& detected) const {
  std::vector<Replacement> pairs;
  for (const auto& group : detected)
    for (const auto& value : group.values) pairs.push_back({to_u32(value), map.encode(group.category, value)});
  order_longest_first(pairs);
  return to_utf8(replace_values(to_u32(text), pairs, LetterCase::Exact));
}

AnnotatedEncoding PIIRedactionService::encode_text_with_annotations(std::string_view text, EntityMap& map,
                                                                    const std::vector<Annotation>& annotations) const {
  AnnotatedEncoding result;
  std::vector<Replacement> pairs;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& annotation : annotations) {
    if (!seen.emplace(value_key(annotation.value), annotation.category).second) continue;
    std::string token = map.encode(annotation.category, annotation.value);
    result.tokens_used.insert(token);
    pairs.push_back({to_u32(annotation.value), std::move(token)});
  }
  order_longest_first(pairs);
  result.text = to_utf8(replace_values(to_u32(text), pairs, LetterCase::Ignore));
  return result;
}

Json find_similar_entities(const EntityMap& map, double threshold) {
  struct Member {
    std::string canonical;
    std::u32string lowered;
  };
  std::vector<std::pair<Json, std::vector<Member>>> groups;
  for (const auto& record : map.entities()) {
    if (!EntityMap::is_active(record)) continue;
    auto it = record.find("category");
    const Json category = it == record.end() ? Json("") : *it;
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == category; });
    if (group == groups.end()) {
      groups.emplace_back(category, std::vector<Member>{});
      group = groups.end() - 1;
    }
    const std::string canonical = record.at("canonical").get<std::string>();
    group->second.push_back({canonical, to_lower(std::u32string_view(to_u32(canonical)))});
  }

  std::vector<std::pair<double, Json>> found;
  for (const auto& [category, members] : groups) {
    for (size_t i = 0; i < members.size(); ++i) {
      for (size_t j = i + 1; j < members.size(); ++j) {
        const auto& a = members[i];
        const auto& b = members[j];
        // 2*min/(la+lb) bounds the ratio from above; most pairs stop here.
        const size_t total = a.lowered.size() + b.lowered.size();
        if (total > 0 && 2.0 * static_cast<double>(std::min(a.lowered.size(), b.lowered.size())) /
                                 static_cast<double>(total) < threshold)
          continue;
        const double ratio = similarity_ratio(std::u32string_view(a.lowered), std::u32string_view(b.lowered));
        if (ratio < threshold) continue;
        const double rounded = round_to(ratio, 3);
        Json suggestion = Json::object();
        suggestion["category"] = category;
        suggestion["entity_a"] = a.canonical;
        suggestion["entity_b"] = b.canonical;
        suggestion["similarity"] = rounded;
        suggestion["suggested_keep"] = a.lowered.size() >= b.lowered.size() ? a.canonical : b.canonical;
        found.emplace_back(rounded, std::move(suggestion));
      }
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  Json out = Json::array();
  for (auto& [score, suggestion] : found) out.push_back(std::move(suggestion));
  return out;
}

}  // namespace velmora::engine

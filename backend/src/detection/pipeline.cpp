#include "detection/pipeline.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "detection/boundaries.h"
#include "detection/detection_list.h"
#include "detection/identifier_patterns.h"
#include "detection/legal_patterns.h"
#include "detection/ner_interface.h"
#include "detection/org_patterns.h"
#include "detection/patterns.h"
#include "detection/person_forms.h"
#include "detection/person_variants.h"
#include "detection/reconcile.h"
#include "util/log.h"
#include "util/text.h"

namespace velmora::engine {
namespace {

std::mutex g_ner_mutex;
std::shared_ptr<NerStep> g_ner_step;

const Logger& logger() {
  static const Logger log("velmora.engine.detection");
  return log;
}

}  // namespace

void set_ner_step(std::shared_ptr<NerStep> step) {
  std::lock_guard lock(g_ner_mutex);
  g_ner_step = std::move(step);
}

std::shared_ptr<NerStep> ner_step() {
  std::lock_guard lock(g_ner_mutex);
  return g_ner_step;
}

namespace {

// Gives up what `held` holds (assigning {} to a vector or a string keeps its storage).
template <typename T>
void let_go(T& held) {
  T().swap(held);
}

// Role pairs gathered over the pieces, each distinct pair once. A pair gives its role to the
// first person whose name fits it, whichever pairs came before, so a person's role is the
// one of the last pair that fits them: keeping each pair's last place in the sequence keeps
// every role, while a text that names a party by role on every line holds a few pairs.
class DistinctRolePairs {
 public:
  void add(std::vector<RolePair>& pairs) {
    for (RolePair& pair : pairs) {
      std::string key = pair.role;
      key += '\0';
      key += pair.name;
      auto [it, fresh] = m_index.try_emplace(std::move(key), m_pairs.size());
      if (fresh) {
        m_pairs.push_back(std::move(pair));
        m_last.push_back(m_next);
      } else {
        m_last[it->second] = m_next;
      }
      ++m_next;
    }
    pairs.clear();
  }

  /// The pairs in the order of their last places.
  std::vector<RolePair> take() {
    std::vector<size_t> order(m_pairs.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) { return m_last[x] < m_last[y]; });
    std::vector<RolePair> out;
    out.reserve(order.size());
    for (size_t k : order) out.push_back(std::move(m_pairs[k]));
    *this = DistinctRolePairs();
    return out;
  }

 private:
  std::unordered_map<std::string, size_t> m_index;
  std::vector<RolePair> m_pairs;
  std::vector<size_t> m_last;  ///< per pair, its last place in the sequence
  size_t m_next = 0;
};

// Everything detection finds in a piece of text on its own: the passes, the named-entity step,
// and the detections kept within their paragraphs and wanted by the settings.
std::vector<Detection> find_in_piece(std::u32string_view text, std::u32string_view masked, int sensitivity,
                                     const DetectionSettings& settings, std::vector<std::string>& warnings) {
  DetectionCollector collector(text);
  detect_patterns(masked, sensitivity, collector);
  drop_implausible_addresses(collector);
  detect_legal_patterns(masked, collector);
  if (settings.identifier_pass()) detect_identifiers(masked, IdentifierOptions{settings.all_dates()}, collector);
  const size_t earlier = warnings.size();
  detect_custom_patterns(masked, sensitivity, settings, collector, warnings);
  for (size_t w = earlier; w < warnings.size(); ++w) logger().warning(warnings[w]);

  if (auto step = settings.named_entities_enabled() ? ner_step() : nullptr) {
    NerStepResult ner = step->detect(masked, text, sensitivity);
    for (auto& d : ner.detections) collector.add(std::move(d));
    for (const auto& warning : ner.warnings) logger().warning(warning);
    warnings.insert(warnings.end(), ner.warnings.begin(), ner.warnings.end());
  }
  // Names of organisations are named entities: a configuration without them gets none.
  if (settings.identifier_pass() && settings.named_entities_enabled()) detect_organisations(masked, collector);
  std::vector<Detection> detections = collector.take();
  keep_within_boundaries(detections, text);
  drop_unwanted(detections, settings);
  return detections;
}

// The last steps, once the forms of each person are among the detections: the web addresses
// that name someone (their forms from `needles_of`), then the same checks as above and the
// confidence floors.
void finish_piece(std::vector<Detection>& detections, std::u32string_view masked, std::u32string_view text,
                  const DetectionSettings& settings, const std::function<std::vector<std::string>()>& needles_of) {
  if (settings.identifier_pass()) add_person_urls(detections, masked, text, needles_of);
  keep_within_boundaries(detections, text);
  drop_unwanted(detections, settings);
  drop_below_floors(detections, settings);
}

}  // namespace

DetectionResult run_detection(std::u32string_view text, int sensitivity, const DetectionSettings& settings) {
  sensitivity = clamp_sensitivity(sensitivity);
  const std::u32string masked = mask_tokens(text);
  DetectionResult result;
  std::vector<Detection> detections = find_in_piece(text, masked, sensitivity, settings, result.warnings);
  detections = reconcile_detections(std::move(detections), text);
  link_person_forms(detections, masked, text);
  finish_piece(detections, masked, text, settings, [&] { return person_url_needles(detections); });
  result.detections = std::move(detections);
  return result;
}

std::vector<Detection> detect_entities_structured(std::string_view text, int sensitivity,
                                                  const DetectionSettings& settings) {
  return run_detection(to_u32(text), sensitivity, settings).detections;
}

DetectionList detect_in_pieces(std::string_view text, int sensitivity, const DetectionSettings& settings,
                               size_t piece_bytes, const std::function<void()>& between_pieces) {
  const std::vector<TextPiece> pieces = text_pieces(text, piece_bytes);
  DetectionList found;
  if (pieces.size() <= 1) {
    if (between_pieces) between_pieces();
    const std::u32string wide = to_u32(text);
    for (const Detection& d : run_detection(wide, sensitivity, settings).detections) found.add(d, wide, 0);
    return found;
  }
  sensitivity = clamp_sensitivity(sensitivity);
  struct Piece {
    std::string_view text;
    size_t offset = 0;    // code points of the text before it
    DetectionList found;  // what it found on its own, reconciled as far as its detections go
  };
  std::vector<Piece> parts;
  std::vector<RolePair> role_first, name_first;
  DistinctRolePairs roles_before, roles_after;  // role first ("Plaintiff John Smith"), name first
  std::vector<std::string> warnings;
  size_t offset = 0;
  for (const TextPiece& piece : pieces) {
    if (between_pieces) between_pieces();
    Piece& part = parts.emplace_back();
    part.text = text.substr(piece.start, piece.end - piece.start);
    part.offset = offset;
    const std::u32string wide = to_u32(part.text);
    const std::u32string masked = mask_tokens(wide);
    std::vector<Detection> detections =
        reduce_overlapping(find_in_piece(wide, masked, sensitivity, settings, warnings));
    warnings.clear();
    for (Detection& d : detections)
      if (d.category != "PERSON") flag_ambiguity(d);
    for (const Detection& d : detections) part.found.add(d, wide, offset);
    part.found.shrink_to_fit();
    offset += wide.size();
  }

  // What needs every person of the text: variants grouped, and then the flags that depend on
  // the confidence grouping gives. Grouping reads every mention; roles and the forms below
  // need only the first mention of each name, since whatever they do to a name's mentions
  // they do to the first one (reconciliation makes it the canonical one).
  CodePointIndex index(text);
  // Each person of the pieces in turn, as (piece, detection).
  auto for_each_person = [&](const auto& visit) {
    for (size_t k = 0; k < parts.size(); ++k)
      for (size_t i = 0; i < parts[k].found.size(); ++i)
        if (parts[k].found.category(i) == "PERSON") visit(k, i);
  };
  // Each mention by its text, each distinct text held once: a long document names the same
  // few people tens of thousands of times.
  std::vector<std::string> person_texts;
  std::vector<uint32_t> mention_text;
  {
    std::unordered_map<std::string, uint32_t> of_text;
    for_each_person([&](size_t k, size_t i) {
      auto [it, fresh] = of_text.try_emplace(parts[k].found.without_context(i, index).text,
                                             static_cast<uint32_t>(person_texts.size()));
      if (fresh) person_texts.push_back(it->first);
      mention_text.push_back(it->second);
    });
  }
  std::vector<PersonGroup> groups = group_person_mentions(person_texts, mention_text);
  // The first mention of each name, in text order, with the group it opened (if any). Its
  // aliases list each member's text once here: the forms found below are what follows them,
  // and they are made distinct then anyway (when there was nothing to search, the full list
  // of the group is given back below).
  std::vector<Detection> persons;
  std::vector<std::pair<size_t, size_t>> person_at;  // piece, detection
  std::vector<size_t> person_group;
  {
    constexpr size_t kNoGroup = SIZE_MAX;
    std::vector<bool> named(person_texts.size(), false);
    std::vector<size_t> by_canonical(groups.size());  // the groups in the order of their canonical mentions
    for (size_t g = 0; g < groups.size(); ++g) by_canonical[g] = g;
    std::sort(by_canonical.begin(), by_canonical.end(),
              [&](size_t x, size_t y) { return groups[x].canonical < groups[y].canonical; });
    size_t m = 0, next = 0;
    for_each_person([&](size_t k, size_t i) {
      Detection d = parts[k].found.without_context(i, index);
      size_t group = kNoGroup;
      if (next < by_canonical.size() && groups[by_canonical[next]].canonical == m) {
        group = by_canonical[next++];
        d.confidence = grouped_confidence(d.confidence, groups[group].members);
        d.aliases.clear();
        std::unordered_set<uint32_t> listed;
        for (uint32_t t : groups[group].aliases)
          if (listed.insert(t).second) d.aliases.push_back(person_texts[t]);
      }
      if (!named[mention_text[m]]) {
        named[mention_text[m]] = true;
        persons.push_back(d);
        person_at.emplace_back(k, i);
        person_group.push_back(group);
      }
      flag_ambiguity(d);
      parts[k].found.set_marks(i, d);
      ++m;
    });
  }
  let_go(mention_text);

  // The forms of each person, looked for in every piece, and the roles named there (the role
  // patterns run only when there is someone to take a role).
  auto piece_detections = [&](const Piece& part, std::u32string_view wide) {
    std::vector<Detection> detections;
    detections.reserve(part.found.size());
    for (size_t i = 0; i < part.found.size(); ++i) detections.push_back(part.found.in_piece(i, wide, part.offset));
    return detections;
  };
  DetectionList forms;
  bool searched = false;
  {
    PersonFormLinker linker(persons);
    for (const Piece& part : parts) {
      if (between_pieces) between_pieces();
      const std::u32string wide = to_u32(part.text);
      linker.scan_piece(piece_detections(part, wide), mask_tokens(wide), wide, part.offset);
      if (!persons.empty()) {
        collect_role_pairs(wide, role_first, name_first);
        roles_before.add(role_first);
        roles_after.add(name_first);
      }
    }
    forms = linker.finish();
    searched = linker.searched();
  }
  role_first = roles_before.take();
  name_first = roles_after.take();
  role_first.insert(role_first.end(), std::make_move_iterator(name_first.begin()),
                    std::make_move_iterator(name_first.end()));
  let_go(name_first);
  assign_roles(persons, role_first);
  let_go(role_first);
  for (size_t p = 0; p < persons.size(); ++p) {
    const auto [k, i] = person_at[p];
    Detection d = parts[k].found.without_context(i, index);
    d.aliases = persons[p].aliases;
    if (!searched && person_group[p] != SIZE_MAX) {
      // Nothing was searched, so nothing made the group's list distinct: it stays whole.
      d.aliases.clear();
      for (uint32_t t : groups[person_group[p]].aliases) d.aliases.push_back(person_texts[t]);
    }
    d.role = persons[p].role;
    parts[k].found.set_marks(i, d);
  }
  let_go(person_at);
  let_go(groups);
  let_go(person_texts);

  // The forms a web address may name someone by come from every detection of the text: the
  // persons' and their forms' distinct texts, and the e-mail addresses.
  std::vector<std::string> needles;
  if (settings.identifier_pass()) {
    std::vector<Detection> named;
    std::unordered_set<std::string> seen;
    auto note = [&](const Detection& d) {
      if (!seen.insert(d.category + '\0' + d.text).second) return;
      named.emplace_back();
      named.back().text = d.text;
      named.back().category = d.category;
    };
    for (const Detection& d : persons) note(d);
    for (size_t i = 0; i < forms.size(); ++i) note(forms.without_context(i, index));
    for (const Piece& part : parts)
      for (size_t i = 0; i < part.found.size(); ++i)
        if (part.found.category(i) == "EMAIL") note(part.found.without_context(i, index));
    needles = person_url_needles(named);
  }
  let_go(persons);

  DetectionList result;
  size_t next_form = 0;
  for (Piece& part : parts) {
    if (between_pieces) between_pieces();
    const std::u32string wide = to_u32(part.text);
    const std::u32string masked = mask_tokens(wide);
    std::vector<Detection> detections = piece_detections(part, wide);
    part.found = {};
    std::vector<Detection> mine;
    for (; next_form < forms.size() && forms.start(next_form) < part.offset + wide.size(); ++next_form)
      mine.push_back(forms.in_piece(next_form, wide, part.offset));
    if (!mine.empty()) merge_by_start(detections, std::move(mine));
    if (searched)
      for (Detection& d : detections)
        if (!d.aliases.empty()) d.aliases = distinct_forms(d.aliases, d.text);
    finish_piece(detections, masked, wide, settings, [&] { return needles; });
    for (const Detection& d : detections) result.add(d, wide, part.offset);
  }
  return result;
}

}  // namespace velmora::engine

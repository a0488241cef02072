#include "detection/pipeline.h"

#include <iterator>
#include <mutex>
#include <optional>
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
  std::vector<PersonMention> mentions;
  for_each_person([&](size_t k, size_t i) {
    Detection d = parts[k].found.without_context(i, index);
    mentions.push_back({std::move(d.text), d.confidence, nullptr});
    if (!d.aliases.empty()) mentions.back().aliases = std::make_unique<std::vector<std::string>>(std::move(d.aliases));
  });
  group_person_variants(mentions);
  std::vector<Detection> persons;  // the first mention of each name, in text order
  std::vector<size_t> person_mention;
  std::vector<std::pair<size_t, size_t>> person_at;  // piece, detection
  {
    std::unordered_set<std::string_view> named;
    size_t m = 0;
    for_each_person([&](size_t k, size_t i) {
      if (named.insert(mentions[m].text).second) {
        persons.push_back(parts[k].found.without_context(i, index));
        persons.back().confidence = mentions[m].confidence;
        persons.back().aliases = mentions[m].aliases ? *mentions[m].aliases : std::vector<std::string>{};
        person_mention.push_back(m);
        person_at.emplace_back(k, i);
      }
      ++m;
    });
  }
  {
    size_t p = 0, m = 0;
    for_each_person([&](size_t k, size_t i) {
      const bool first = p < person_mention.size() && person_mention[p] == m;
      Detection d = first ? persons[p++] : parts[k].found.without_context(i, index);
      d.confidence = mentions[m].confidence;
      d.aliases = mentions[m].aliases ? std::move(*mentions[m].aliases) : std::vector<std::string>{};
      flag_ambiguity(d);
      parts[k].found.set_marks(i, d);
      ++m;
    });
  }
  person_mention = {};
  std::vector<PersonMention>().swap(mentions);

  // The forms of each person, looked for in every piece, and the roles named there (the role
  // patterns run only when there is someone to take a role).
  auto piece_detections = [&](const Piece& part, std::u32string_view wide) {
    std::vector<Detection> detections;
    detections.reserve(part.found.size());
    for (size_t i = 0; i < part.found.size(); ++i) detections.push_back(part.found.in_piece(i, wide, part.offset));
    return detections;
  };
  std::vector<Detection> forms;
  bool searched = false;
  {
    PersonFormLinker linker(persons);
    for (const Piece& part : parts) {
      if (between_pieces) between_pieces();
      const std::u32string wide = to_u32(part.text);
      linker.scan_piece(piece_detections(part, wide), mask_tokens(wide), wide, part.offset);
      if (!persons.empty()) collect_role_pairs(wide, role_first, name_first);
    }
    forms = linker.finish();
    searched = linker.searched();
  }
  role_first.insert(role_first.end(), std::make_move_iterator(name_first.begin()),
                    std::make_move_iterator(name_first.end()));
  name_first = {};
  assign_roles(persons, role_first);
  role_first = {};
  for (size_t p = 0; p < persons.size(); ++p) {
    const auto [k, i] = person_at[p];
    Detection d = parts[k].found.without_context(i, index);
    d.aliases = persons[p].aliases;
    d.role = persons[p].role;
    parts[k].found.set_marks(i, d);
  }
  person_at = {};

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
    for (const Detection& d : forms) note(d);
    for (const Piece& part : parts)
      for (size_t i = 0; i < part.found.size(); ++i)
        if (part.found.category(i) == "EMAIL") note(part.found.without_context(i, index));
    needles = person_url_needles(named);
  }
  persons = {};

  DetectionList result;
  size_t next_form = 0;
  for (Piece& part : parts) {
    if (between_pieces) between_pieces();
    const std::u32string wide = to_u32(part.text);
    const std::u32string masked = mask_tokens(wide);
    std::vector<Detection> detections = piece_detections(part, wide);
    part.found = {};
    std::vector<Detection> mine;
    for (; next_form < forms.size() && forms[next_form].start < part.offset + wide.size(); ++next_form) {
      Detection d = std::move(forms[next_form]);
      d.start -= part.offset;
      d.end -= part.offset;
      d.context = context_snippet(wide, d.start, d.end);
      mine.push_back(std::move(d));
    }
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

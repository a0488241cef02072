#pragma once
// Reconciliation, the last pass of detection: reduces overlapping detections of one
// category, links variant forms of a person's name, gives persons named next to a legal role
// that role, and flags what the user should look at twice.
#include <string>
#include <string_view>
#include <vector>

#include "detection/detection.h"

namespace velmora::engine {

/// Confidence below which a detection of `category` is ambiguous (0.65 for unknown ones).
double ambiguity_threshold(std::string_view category);

/// Whether a detection came from a named-entity recogniser ("gliner", "spacy", "builtin", or
/// any other recogniser): everything that is not the pattern pass's "regex".
bool is_named_entity_source(std::string_view source);

/// Similarity at or above which two person names are variants of one another.
inline constexpr double PERSON_VARIANT_SIMILARITY = 0.8;

/// Sorts by start (then confidence, highest first; stable), reduces overlaps, groups person
/// variants, sets roles from `text` (the unmasked text) and sets ambiguity flags. Records are
/// changed and removed, never created.
std::vector<Detection> reconcile_detections(std::vector<Detection> detections, std::u32string_view text);

struct RolePair {
  std::string role;  ///< the keyword as it appears in the text
  std::string name;  ///< the person's name, trimmed
};

/// The parts of reconcile_detections, for a text read in pieces. The first needs nothing but
/// the detections of its piece: sorted by start (then confidence, highest first; stable) and
/// overlaps reduced.
std::vector<Detection> reduce_overlapping(std::vector<Detection> detections);

/// Gives each role pair's role (pairs as find_role_pairs finds them in the whole text) to the
/// first person of `detections` (in text order) whose name holds the pair's or is held in it.
void assign_roles(std::vector<Detection>& detections, const std::vector<RolePair>& pairs);

/// Flags a detection the user should look at twice; a person's only once their variants are
/// grouped, since grouping raises the confidence.
void flag_ambiguity(Detection& detection);

/// Role-first matches ("Plaintiff John Smith") in text order, then name-first matches ("John
/// Smith, Defendant"), dropping pairs whose name itself contains a role keyword.
std::vector<RolePair> find_role_pairs(std::u32string_view text);

/// The two halves of find_role_pairs, appended to `role_first` and `name_first`: a text read
/// in pieces gathers each half over all its pieces.
void collect_role_pairs(std::u32string_view text, std::vector<RolePair>& role_first, std::vector<RolePair>& name_first);

/// True when `short_name` is an initial plus the surname of `full_name` ("J. Smith" and
/// "John Smith").
bool name_initial_match(std::string_view short_name, std::string_view full_name);

/// Python's str.title(): the first cased letter after an uncased character is title-cased,
/// the others lower-cased ("guardian ad litem" -> "Guardian Ad Litem").
std::string title_case(std::string_view text);

}  // namespace velmora::engine

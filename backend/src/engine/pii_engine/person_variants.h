#pragma once
// Person-name variants, the part of reconciliation that links "J. Smith", "Smith" and
// "Mr. John Smith" to "John Smith".
#include <vector>

#include "engine/pii_engine/detection.h"

namespace velmora::engine {

/// Groups the PERSON detections by their names with a leading honorific removed, longest name
/// first (stable). Each name not yet grouped opens a group, and every later one joins it that,
/// against the opening name in lower case, is equal, is an initial plus the same surname, is
/// a single word inside a name of several words, or has a similarity ratio of at least
/// PERSON_VARIANT_SIMILARITY. The opening detection gets the other members' differing texts
/// as aliases (group order) and 0.05 more confidence per member, up to 1.0; the members stay.
///
/// Runs in time about linear in the number of detections for real documents: identical
/// names are compared once, each rule looks its candidates up in an index, and a ratio is
/// only computed for names whose lengths and letters can reach the threshold.
void group_person_variants(std::vector<Detection>& detections);

}  // namespace velmora::engine

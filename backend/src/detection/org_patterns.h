#pragma once
// Organisations as lawyers write them, found after the named-entity step: courts ("the Warsaw
// District Court", "Kayseri Administrative Court"), prosecutors ("İzmir Public Prosecutor",
// "State's Attorneys Appellate Prosecutor's Office"), and public bodies ("Department of
// Children and Family Services", "Office of the Inspector General", "Board of Review"), with
// names in any Latin spelling, possessives and curly apostrophes. A finding covers and
// replaces a shorter organisation, place or person the recogniser saw inside it.
//
// An acronym defined after an organisation ("Department of Children and Family Services
// (DCFS)") becomes an alias of it, and each later use of the acronym is that organisation.
#include <string_view>

#include "detection/patterns.h"

namespace velmora::engine {

inline constexpr double ORG_PATTERN_CONFIDENCE = 0.8;

/// Runs over `masked` (tokens blanked) and the detections `out` holds so far.
void detect_organisations(std::u32string_view masked, DetectionCollector& out);

}  // namespace velmora::engine

#pragma once
// The detection pipeline: masks existing tokens, runs the pattern pass, the named-entity
// step (ner_interface.h) and reconciliation, and returns the records for review. Pure
// function of its input apart from the installed named-entity step; safe on many threads.
#include <string>
#include <string_view>
#include <vector>

#include "detection/detection.h"
#include "detection/detection_settings.h"

namespace velmora::engine {

struct DetectionResult {
  std::vector<Detection> detections;  ///< in the order reconciliation leaves them
  std::vector<std::string> warnings;  ///< from the named-entity step
};

/// Runs every pass over `text` (offsets in the result count its code points), as `settings`
/// say: the fixed pattern passes, the pass for the forms of real filings (legal_patterns.h),
/// the pass for identifiers (identifier_patterns.h), the user's patterns, the named-entity
/// step, reconciliation and the forms of each person (person_forms.h); no detection crosses a
/// paragraph, page, table cell or part (boundaries.h). The sensitivity is clamped to 1..5
/// first.
DetectionResult run_detection(std::u32string_view text, int sensitivity = SENSITIVITY_DEFAULT,
                              const DetectionSettings& settings = DetectionSettings::defaults());

/// The structured detection of the redaction service: run_detection over UTF-8 text.
std::vector<Detection> detect_entities_structured(std::string_view text, int sensitivity = SENSITIVITY_DEFAULT,
                                                  const DetectionSettings& settings = DetectionSettings::defaults());

}  // namespace velmora::engine

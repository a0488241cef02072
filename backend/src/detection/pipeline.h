#pragma once
// The detection pipeline: masks existing tokens, runs the pattern pass, the named-entity
// step (ner_interface.h) and reconciliation, and returns the records for review. Pure
// function of its input apart from the installed named-entity step; safe on many threads.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "detection/detection.h"
#include "detection/detection_list.h"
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

/// Structured detection of a text read in pieces of at most `piece_bytes` (text_pieces): what
/// each piece finds on its own is gathered compactly, then what needs all of them (variants
/// of a person's name, roles, each person's other forms, the web addresses naming them) runs
/// over the gathered detections and each piece again, so that the wide forms of the text are
/// only ever held for one piece. The result is run_detection's over the whole text: a text
/// that fits one piece is read whole, and offsets count the code points of the whole text.
/// Only what the text says across a piece's edge can differ (a role keyword and its name
/// split by the edge; a value broken over a line break where a piece had to end at one; what
/// the named-entity step reads of the neighbouring text). `between_pieces` runs before each
/// piece is read (it may throw to give the work up).
DetectionList detect_in_pieces(std::string_view text, int sensitivity, const DetectionSettings& settings,
                               size_t piece_bytes, const std::function<void()>& between_pieces = nullptr);

/// The structured detection of the redaction service: run_detection over UTF-8 text.
std::vector<Detection> detect_entities_structured(std::string_view text, int sensitivity = SENSITIVITY_DEFAULT,
                                                  const DetectionSettings& settings = DetectionSettings::defaults());

}  // namespace velmora::engine

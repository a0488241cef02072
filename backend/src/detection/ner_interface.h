#pragma once
// The seam between the detection pipeline and the named-entity pass. The pipeline does not
// know which recogniser (if any) is installed; it asks the process-wide step installed here.
// With no step installed, detection runs the pattern pass and reconciliation only.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "detection/detection.h"

namespace velmora::engine {

struct NerStepResult {
  /// Named-entity detections in the order the pass made them: text, category, confidence,
  /// source ("gliner", "spacy", "builtin", ...), start and end set. The pipeline refuses a
  /// record whose exact span an earlier detection took and cuts its context itself.
  std::vector<Detection> detections;
  /// Problems the pass worked around (a skipped chunk, ...); never document text.
  std::vector<std::string> warnings;
};

class NerStep {
 public:
  virtual ~NerStep() = default;

  /// Finds persons, organisations and places. `masked` is `text` with canonical tokens
  /// blanked out (same length, same offsets); `sensitivity` is already clamped to 1..5.
  /// May be called from several threads at once. Errors it cannot work around are thrown
  /// and reach the caller of detection, which reports the detection as failed.
  virtual NerStepResult detect(std::u32string_view masked, std::u32string_view text, int sensitivity) = 0;
};

/// Installs the process-wide step (nullptr removes it). Detections already running keep the
/// step they started with.
void set_ner_step(std::shared_ptr<NerStep> step);

/// The installed step, or nullptr when there is none.
std::shared_ptr<NerStep> ner_step();

}  // namespace velmora::engine

/*
 * Runs the detection passes over one text and hands their combined findings to reconciliation. The
 * passes search a copy put through mask_tokens, while the collector and reconciliation work from
 * the original text. The second pass runs only if a step has been installed, which may happen from
 * another thread.
 */
#include "engine/pii_engine/pipeline.h"

#include <mutex>

#include "engine/pii_engine/ner_interface.h"
#include "engine/pii_engine/patterns.h"
#include "engine/pii_engine/reconcile.h"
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

DetectionResult run_detection(std::u32string_view text, int sensitivity) {
  sensitivity = clamp_sensitivity(sensitivity);
  const std::u32string masked = mask_tokens(text);
  DetectionCollector collector(text);
  detect_patterns(masked, sensitivity, collector);

  DetectionResult result;
  // Holding its own shared_ptr keeps the step alive through detect even if set_ner_step swaps it
  // meanwhile, and the mutex is already released by then.
  if (auto step = ner_step()) {
    NerStepResult ner = step->detect(masked, text, sensitivity);
    for (auto& d : ner.detections) collector.add(std::move(d));
    for (const auto& warning : ner.warnings) logger().warning(warning);
    result.warnings = std::move(ner.warnings);
  }
  result.detections = reconcile_detections(collector.take(), text);
  return result;
}

std::vector<Detection> detect_entities_structured(std::string_view text, int sensitivity) {
  return run_detection(to_u32(text), sensitivity).detections;
}

}  // namespace velmora::engine

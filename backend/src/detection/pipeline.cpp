#include "detection/pipeline.h"

#include <mutex>

#include "detection/boundaries.h"
#include "detection/identifier_patterns.h"
#include "detection/legal_patterns.h"
#include "detection/ner_interface.h"
#include "detection/org_patterns.h"
#include "detection/patterns.h"
#include "detection/person_forms.h"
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

DetectionResult run_detection(std::u32string_view text, int sensitivity, const DetectionSettings& settings) {
  sensitivity = clamp_sensitivity(sensitivity);
  const std::u32string masked = mask_tokens(text);
  DetectionCollector collector(text);
  DetectionResult result;
  detect_patterns(masked, sensitivity, collector);
  drop_implausible_addresses(collector);
  detect_legal_patterns(masked, collector);
  if (settings.identifier_pass()) detect_identifiers(masked, IdentifierOptions{settings.all_dates()}, collector);
  detect_custom_patterns(masked, sensitivity, settings, collector, result.warnings);
  for (const auto& warning : result.warnings) logger().warning(warning);

  if (auto step = settings.named_entities_enabled() ? ner_step() : nullptr) {
    NerStepResult ner = step->detect(masked, text, sensitivity);
    for (auto& d : ner.detections) collector.add(std::move(d));
    for (const auto& warning : ner.warnings) logger().warning(warning);
    result.warnings.insert(result.warnings.end(), ner.warnings.begin(), ner.warnings.end());
  }
  // Names of organisations are named entities: a configuration without them gets none.
  if (settings.identifier_pass() && settings.named_entities_enabled()) detect_organisations(masked, collector);
  std::vector<Detection> detections = collector.take();
  keep_within_boundaries(detections, text);
  drop_unwanted(detections, settings);
  detections = reconcile_detections(std::move(detections), text);
  link_person_forms(detections, masked, text);
  if (settings.identifier_pass()) detect_person_urls(detections, masked, text);
  keep_within_boundaries(detections, text);
  drop_unwanted(detections, settings);
  drop_below_floors(detections, settings);
  result.detections = std::move(detections);
  return result;
}

std::vector<Detection> detect_entities_structured(std::string_view text, int sensitivity,
                                                  const DetectionSettings& settings) {
  return run_detection(to_u32(text), sensitivity, settings).detections;
}

}  // namespace velmora::engine

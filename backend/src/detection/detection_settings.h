#pragma once
// What detection takes from the detection configuration (detection_config.h): categories
// switched off, the user's own patterns, terms never to detect, per-category confidence
// floors, and whether the named-entity pass runs at all. Built once per request from the
// merged configuration (defaults, global file, matter file); the built-in defaults give
// exactly the detections of a run without settings.
//
// Keys read from the merged configuration:
//   categories.<CATEGORY>.enabled         false: no detections of that category
//   categories.<CATEGORY>.min_confidence  detections below it are dropped (absent: none)
//   categories.DATE.all_dates             true: every date, not only those of birth and death
//   skip_terms.global / .person / .organization
//                                         values never detected (compared by value key; a
//                                         person also without a leading honorific)
//   custom_patterns.patterns[]            {name, regex, category, min_sensitivity,
//                                          confidence?, enabled?}: run after the built-in
//                                         patterns, source "custom"
//   engines.ner.provider                  "regex_only": no named-entity pass
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "detection/detection.h"
#include "detection/patterns.h"
#include "tokens/regex.h"
#include "util/json.h"

namespace velmora::engine {

/// Confidence of a custom pattern's detections when the pattern names none.
inline constexpr double CUSTOM_PATTERN_CONFIDENCE = 0.9;

/// A user's pattern, compiled.
struct CustomPattern {
  std::string name;
  std::string category;
  int min_sensitivity = 1;  ///< runs when the request's sensitivity is at least this
  double confidence = CUSTOM_PATTERN_CONFIDENCE;
  std::shared_ptr<const Regex> regex;
};

class DetectionSettings {
 public:
  /// Everything on, nothing skipped or added: what a run without settings does.
  DetectionSettings() = default;

  /// From a merged configuration object. Entries that cannot be used (a pattern that does
  /// not compile or names an unknown category, a threshold that is not a number) are left
  /// out with a warning in the log; the rest still apply.
  static DetectionSettings from_config(const Json& config);

  /// The settings of the built-in defaults, built once.
  static const DetectionSettings& defaults();

  bool category_enabled(std::string_view category) const;
  /// The confidence floor of a category, when one is set.
  std::optional<double> min_confidence(std::string_view category) const;
  /// True when the detection's value is a skip term for its category.
  bool is_skip_term(const Detection& detection) const;
  bool is_skip_value(std::string_view text, std::string_view category) const;
  bool named_entities_enabled() const { return m_named_entities; }
  /// Whether every date is a DATE detection, or only dates of birth and death and ages.
  bool all_dates() const { return m_all_dates; }
  /// Whether the passes for identifiers and for organisations as lawyers write them
  /// (identifier_patterns.h, org_patterns.h) run; benchmarks compare detection with and
  /// without them.
  bool identifier_pass() const { return m_identifier_pass; }
  void set_identifier_pass(bool on) { m_identifier_pass = on; }
  const std::vector<CustomPattern>& custom_patterns() const { return m_patterns; }

 private:
  std::unordered_set<std::string> m_disabled;
  std::unordered_map<std::string, double> m_floors;
  std::unordered_set<std::string> m_skip_global, m_skip_person, m_skip_org;
  std::vector<CustomPattern> m_patterns;
  bool m_named_entities = true;
  bool m_all_dates = false;
  bool m_identifier_pass = true;
};

/// The settings of a matter (global and matter layers merged over the defaults), or of the
/// global configuration when no matter is given. The identifier must have passed the guard.
std::shared_ptr<const DetectionSettings> load_detection_settings(const std::optional<std::string>& matter_id);

/// Runs the custom patterns over `masked`, adding their detections (source "custom"). A
/// pattern that exhausts the matcher on this text is stopped with a warning; the others run.
void detect_custom_patterns(std::u32string_view masked, int sensitivity, const DetectionSettings& settings,
                            DetectionCollector& out, std::vector<std::string>& warnings);

/// Drops detections of switched-off categories and skip terms, and the aliases that are skip
/// terms.
void drop_unwanted(std::vector<Detection>& detections, const DetectionSettings& settings);

/// Drops detections below their category's confidence floor.
void drop_below_floors(std::vector<Detection>& detections, const DetectionSettings& settings);

}  // namespace velmora::engine

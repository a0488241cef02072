#pragma once
// The engine's face towards the API: detection in its structured and flat forms, and the
// encoding of text with a matter's entity map, either from the user's annotations or from
// detection. Beside it, find_similar_entities proposes merges of look-alike entities.
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/pii_engine/detection.h"
#include "engine/pii_engine/entity_map.h"
#include "engine/pii_engine/merge_suggestions.h"
#include "util/json.h"

namespace velmora::engine {

/// A value as the user selected it, and the category it was marked with.
struct Annotation {
  std::string value;
  std::string category;
};

/// Flat detection result: per category (in order of first detection) the distinct texts.
struct CategoryValues {
  std::string category;
  std::vector<std::string> values;
};
using FlatDetections = std::vector<CategoryValues>;

struct AnnotatedEncoding {
  std::string text;
  /// Tokens assigned or reused by this encoding (a blank value stands for itself).
  std::unordered_set<std::string> tokens_used;
};

/// A value and its replacement, applied longest value first.
struct Replacement {
  std::u32string value;
  std::string token;
};

enum class LetterCase { Exact, Ignore };

/// Replaces every occurrence of each value by its token, pairs taken in the order given,
/// each value's occurrences left to right without overlap. Canonical tokens already in the
/// text and tokens inserted by an earlier pair are never changed or matched into. With
/// LetterCase::Ignore, characters match when their simple case folds are equal, as a
/// case-insensitive literal pattern does. Values that are empty or equal to their token
/// change nothing and are skipped.
std::u32string replace_values(std::u32string_view text, const std::vector<Replacement>& pairs, LetterCase letter_case);

class PIIRedactionService {
 public:
  /// Structured detection over text and a sensitivity (clamped to 1..5).
  using Detector = std::function<std::vector<Detection>(std::string_view text, int sensitivity)>;

  /// Uses the engine's detection pipeline.
  PIIRedactionService();
  /// Uses `detector` instead (tests, tools).
  explicit PIIRedactionService(Detector detector);

  std::vector<Detection> detect_entities_structured(std::string_view text, int sensitivity = SENSITIVITY_DEFAULT) const;

  /// Per category, the distinct detected texts in order of first detection.
  FlatDetections detect_entities(std::string_view text, int sensitivity = SENSITIVITY_DEFAULT) const;

  /// Detects at sensitivity 5, registers every detected value in `map` and replaces each
  /// one (exact letter case), longest first.
  std::string encode_text(std::string_view text, EntityMap& map) const;

  /// The second half of encode_text, for callers that detect before taking the matter's
  /// lock: registers the detected values and replaces them.
  std::string encode_detected(std::string_view text, EntityMap& map, const FlatDetections& detected) const;

  /// Registers each distinct (value key, category) annotation in `map` and replaces every
  /// occurrence of its value, ignoring letter case, longest value first. Detection is not run.
  AnnotatedEncoding encode_text_with_annotations(std::string_view text, EntityMap& map,
                                                 const std::vector<Annotation>& annotations) const;

 private:
  Detector m_detector;
};

}  // namespace velmora::engine

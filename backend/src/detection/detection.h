#pragma once
// The detection record every pass produces and the detection API returns.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace velmora::engine {

/// Sensitivity used when a caller gives none.
inline constexpr int SENSITIVITY_DEFAULT = 5;

/// Sensitivity is 1 (least) to 5 (most); anything outside is pulled to the nearest bound.
int clamp_sensitivity(int sensitivity);

/// Characters of context kept on each side of a detection.
inline constexpr size_t CONTEXT_RADIUS = 40;

struct Detection {
  std::string text;      ///< Detected value, trimmed (UTF-8).
  std::string category;  ///< PERSON, ORG, LOCATION, ADDRESS, SSN, PHONE, EMAIL, CASE_NUMBER, ACCOUNT, PARCEL.
  double confidence = 0.0;
  bool ambiguous = false;
  std::string source;                ///< "regex" for patterns; the recogniser's name for named entities.
  size_t start = 0;                  ///< Code-point offset of the matched span in the detection text.
  size_t end = 0;                    ///< Code-point offset just past the span.
  std::string context;               ///< Unmasked text around the span (UTF-8).
  std::vector<std::string> aliases;  ///< Other forms of the same person's name.
  std::optional<std::string> role;   ///< Legal role of a person, e.g. "Plaintiff".

  /// JSON form: text, category, confidence (3 decimals), ambiguous, source, start, end,
  /// context; then aliases only when present and role only when set.
  Json to_dict() const;
};

/// UTF-8 form of a piece of detection text (fast for ASCII).
std::string utf8_of(std::u32string_view text);

/// The text from max(0, start - 40) to min(size, end + 40), as UTF-8.
std::string context_snippet(std::u32string_view text, size_t start, size_t end);

}  // namespace velmora::engine

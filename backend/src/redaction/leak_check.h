#pragma once
// The check run on text before it leaves the machine: values the matter already knows that
// still stand in clear, and what detection at its most sensitive finds besides.
#include <string_view>
#include <vector>

#include "redaction/redaction_service.h"
#include "tokens/known_values.h"

namespace velmora::engine {

struct LeakReport {
  /// Occurrences, outside tokens, of any value or alias of the map (active, retired or
  /// merged), offsets into the checked text.
  std::vector<ValueHit> known_values;
  /// Detections at sensitivity 5 that are not known values (tokens are never detected).
  std::vector<Detection> possible;

  bool clean() const { return known_values.empty() && possible.empty(); }
  size_t findings() const { return known_values.size() + possible.size(); }
};

/// Checks `text` against the map's values and the service's detection. A detection counts
/// as known, and is left out of `possible`, when it overlaps a known occurrence or its value
/// has the key of a known value.
LeakReport leak_check(std::string_view text, const EntityMap& map, const PIIRedactionService& service);

}  // namespace velmora::engine

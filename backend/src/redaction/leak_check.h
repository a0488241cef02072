#pragma once
// The check run on text before it leaves the machine: values the matter already knows that
// still stand in clear, and what detection at its most sensitive finds besides.
#include <functional>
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

/// The same check, handing each finding over as it is made instead of gathering them, for
/// callers that need only where findings are or how many: a text full of unknown values
/// then costs one piece's findings. Within a piece the detections come before the known
/// occurrences, so the two kinds each arrive in order of place. A known occurrence comes with
/// the text it covers.
void leak_check_each(std::string_view text, const EntityMap& map, const PIIRedactionService& service,
                     const std::function<void(ValueHit&&, std::u32string_view value)>& on_known,
                     const std::function<void(Detection&&)>& on_possible);

}  // namespace velmora::engine

#include "redaction/leak_check.h"

#include <algorithm>

#include "util/text.h"

namespace velmora::engine {

LeakReport leak_check(std::string_view text, const EntityMap& map, const PIIRedactionService& service) {
  LeakReport report;
  const KnownValues known(map, EntityScope::Any);
  report.known_values = known.find(to_u32(text));
  for (auto& detection : service.detect_entities_structured(text, 5)) {
    if (known.knows(detection.text)) continue;
    // What the user rejected, and spans no fix may turn into an entity, are not offered.
    if (map.is_rejected(detection.text) || !may_become_entity(detection.text, LineBreaks::Allow)) continue;
    // Known occurrences are sorted and apart, so their ends ascend too.
    auto hit = std::partition_point(report.known_values.begin(), report.known_values.end(),
                                    [&](const ValueHit& h) { return h.end <= detection.start; });
    const bool overlaps = hit != report.known_values.end() && hit->start < detection.end;
    if (!overlaps) report.possible.push_back(std::move(detection));
  }
  return report;
}

}  // namespace velmora::engine

#include "redaction/leak_check.h"

#include <algorithm>

#include "util/text.h"

namespace velmora::engine {

LeakReport leak_check(std::string_view text, const EntityMap& map, const PIIRedactionService& service) {
  LeakReport report;
  const KnownValues known(map, EntityScope::Any);
  // A long text is read a piece at a time, as detection and encoding read it: the wide copy
  // and the structured detections stay the size of a piece. Offsets count from the start of
  // the whole text.
  size_t offset = 0;
  for (const TextPiece& piece : text_pieces(text, TEXT_PIECE_BYTES)) {
    const std::string_view part = text.substr(piece.start, piece.end - piece.start);
    const std::u32string wide = to_u32(part);
    for (ValueHit& hit : known.find(wide)) {
      hit.start += offset, hit.end += offset;
      report.known_values.push_back(std::move(hit));
    }
    for (auto& detection : service.detect_entities_structured(part, 5)) {
      if (known.knows(detection.text)) continue;
      // What the user rejected, and spans no fix may turn into an entity, are not offered.
      if (map.is_rejected(detection.text) || !may_become_entity(detection.text, LineBreaks::Allow)) continue;
      detection.start += offset, detection.end += offset;
      // Known occurrences are sorted and apart, so their ends ascend too.
      auto hit = std::partition_point(report.known_values.begin(), report.known_values.end(),
                                      [&](const ValueHit& h) { return h.end <= detection.start; });
      const bool overlaps = hit != report.known_values.end() && hit->start < detection.end;
      if (!overlaps) report.possible.push_back(std::move(detection));
    }
    offset += wide.size();
  }
  return report;
}

}  // namespace velmora::engine

#include "redaction/leak_check.h"

#include <algorithm>

#include "util/text.h"

namespace velmora::engine {

void leak_check_each(std::string_view text, const EntityMap& map, const PIIRedactionService& service,
                     const std::function<void(ValueHit&&, std::u32string_view value)>& on_known,
                     const std::function<void(Detection&&)>& on_possible) {
  const KnownValues known(map, EntityScope::Any);
  // A long text is read a piece at a time, as detection and encoding read it: the wide copy,
  // the structured detections and the known occurrences are held for one piece only, so a
  // text full of unknown values costs what its piece costs. Offsets count from the start of
  // the whole text.
  size_t offset = 0;
  std::vector<ValueHit> hits;
  for (const TextPiece& piece : text_pieces(text, TEXT_PIECE_BYTES)) {
    const std::string_view part = text.substr(piece.start, piece.end - piece.start);
    const std::u32string wide = to_u32(part);
    hits = known.find(wide);
    for (auto& detection : service.detect_entities_structured(part, 5)) {
      if (known.knows(detection.text)) continue;
      // What the user rejected, and spans no fix may turn into an entity, are not offered.
      if (map.is_rejected(detection.text) || !may_become_entity(detection.text, LineBreaks::Allow)) continue;
      // Known occurrences are sorted and apart, so their ends ascend too.
      auto hit =
          std::partition_point(hits.begin(), hits.end(), [&](const ValueHit& h) { return h.end <= detection.start; });
      if (hit != hits.end() && hit->start < detection.end) continue;
      detection.start += offset, detection.end += offset;
      on_possible(std::move(detection));
    }
    for (ValueHit& hit : hits) {
      const std::u32string_view value = std::u32string_view(wide).substr(hit.start, hit.end - hit.start);
      hit.start += offset, hit.end += offset;
      on_known(std::move(hit), value);
    }
    offset += wide.size();
  }
}

LeakReport leak_check(std::string_view text, const EntityMap& map, const PIIRedactionService& service) {
  LeakReport report;
  leak_check_each(
      text, map, service, [&](ValueHit&& hit, std::u32string_view) { report.known_values.push_back(std::move(hit)); },
      [&](Detection&& detection) { report.possible.push_back(std::move(detection)); });
  return report;
}

}  // namespace velmora::engine

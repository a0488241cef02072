/*
 * Builds the finders that swap known values for tokens and tokens back for values, and applies
 * their edits. Each finder keeps its KnownValues or EntityMap by reference, so that object must
 * outlive it.
 */
#include "originals/text_edits.h"

#include "tokens/tokens.h"
#include "util/text.h"

namespace velmora::originals {

EditFinder encoding_edits(const engine::KnownValues& known) {
  return [&known](std::u32string_view text) {
    std::vector<TextEdit> edits;
    for (auto& hit : known.find(text)) edits.push_back({hit.start, hit.end, std::move(hit.token)});
    return edits;
  };
}

EditFinder decoding_edits(const engine::EntityMap& map) {
  return [&map](std::u32string_view text) {
    std::vector<TextEdit> edits;
    for (auto& variant : engine::find_token_variants(text)) {
      if (auto value = map.decode(variant.token)) {
        edits.push_back({variant.start, variant.end, std::move(*value)});
      } else if (to_utf8(text.substr(variant.start, variant.end - variant.start)) != variant.token) {
        // No value was decoded: the span is edited only if its spelling differs from the canonical
        // token, so one already canonical yields no edit.
        edits.push_back({variant.start, variant.end, std::move(variant.token)});
      }
    }
    return edits;
  };
}

std::u32string apply_edits(std::u32string_view text, const std::vector<TextEdit>& edits) {
  return replace_spans(text, edits);
}

}  // namespace velmora::originals

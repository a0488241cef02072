#pragma once
// Pieces that every route of the redaction workflow shares: loading a matter's entity map,
// saving it back without losing the store's own members, stripping bracket markers from
// incoming text, and the order in which entity lists are shown.
#include <string>
#include <string_view>

#include "engine/pii_engine/entity_map.h"
#include "util/json.h"

namespace velmora::api {

enum class EmptyMap { Refuse, Allow };

/// The matter's entity map. A refused identifier answers 400 "Invalid matter ID"; a missing
/// file, or one holding an empty object, answers 404 "Matter not found" unless `empty` is
/// Allow, which gives a new empty map. Callers that change the map hold the matter's lock.
engine::EntityMap load_matter_entity_map(const std::string& matter_id, EmptyMap empty);

/// Merge-on-save: re-reads the stored file, lays `entities`, `_reverse` and
/// `_next_ordinals` of `map` over it (other members survive) and stores it, which stamps
/// `updated_at` and refreshes the matter's counts. Call it under the matter's lock.
void save_matter_entity_map(const std::string& matter_id, const engine::EntityMap& map);

/// Replaces each single-bracket marker "[LABEL: value]" by its value, in one pass.
std::string strip_bracket_markers(std::string_view text);

/// Sorts entity objects by type rank (PERSON, ORG, ADDRESS, EMAIL, PHONE, SSN, ACCOUNT,
/// CASE_NUM, PARCEL, then everything else) and ordinal; equal keys keep their order.
void sort_display_order(Json& entities);

/// The stem of a download name: the matter's name cleaned of everything but word characters,
/// white space, hyphens and full stops, trimmed, blanks as underscores, cut to 60 characters,
/// then "_" and `suffix`; `suffix` alone when the matter has no name.
std::string download_filename(const Json& matter, const std::string& suffix);

}  // namespace velmora::api

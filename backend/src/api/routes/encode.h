#pragma once
// Pieces that every route of the redaction workflow shares: loading a matter's entity map,
// saving it back without losing the store's own members, stripping bracket markers from
// incoming text, and the order in which entity lists are shown.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tokens/entity_map.h"
#include "redaction/redaction_service.h"
#include "http/validation.h"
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

/// The stem of a download name: "document-03-encoded" from the document's place in the
/// matter's list and the kind of output ("matter-encoded" without a document). The matter's
/// name never goes into it: it carries the parties and the kind of case.
std::string document_download_name(const std::string& matter_id, const std::optional<std::string>& doc_id,
                                   const std::string& kind);

/// The items of an `annotations` list as (value, category) pairs; items that break the
/// rules are recorded on `v` as 422 errors.
std::vector<engine::Annotation> read_annotations(http::Validator& v, const Json& items);

struct AnnotatedText {
  std::string encoded_text;
  Json entities;  ///< the active entities whose token the annotations assigned or reused, in display order
  Json from_map = Json::array();  ///< tokens of known values replaced without an annotation
};

/// Encoding with annotations: matter check, then under the matter's lock the map is loaded
/// (a missing one starts empty), the annotations registered and replaced in `text`, every
/// other known value replaced, the `rejected` findings recorded, and the map saved back.
AnnotatedText apply_annotations(const engine::PIIRedactionService& service, const std::string& matter_id,
                                const std::string& text, const std::vector<engine::Annotation>& annotations,
                                const std::vector<engine::Annotation>& rejected = {});

/// Appends `encode.completed` with the time since `started`; returns that time in ms.
int64_t log_encode_completed(const std::string& matter_id, int64_t tokens_applied,
                             std::chrono::steady_clock::time_point started);

/// What decoding a text with a map gives, and what it warns about.
struct DecodeReport {
  std::string decoded_text;
  int64_t tokens_found = 0;
  int64_t tokens_resolved = 0;
  Json tokens_unresolved = Json::array();  ///< in text order, repeats included
  Json warnings = Json::array();
};

/// Normalises damaged tokens, resolves the canonical ones with the map's active entities
/// and collects the warnings (no token, unrecognised tokens, normalised variants, prose
/// rewrites), as the decode route replies.
DecodeReport decode_report(const engine::EntityMap& map, std::string_view text);

/// The three token counts of a decode's audit record.
Json decode_counts(const DecodeReport& report);

}  // namespace velmora::api

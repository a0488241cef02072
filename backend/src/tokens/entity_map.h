#pragma once
// One matter's entity map: for each distinct value, the token it received, its other forms
// (aliases) and its state. It is a plain object loaded for one request, changed and saved
// back by the caller (who holds the matter's lock for that whole cycle).
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace velmora::engine {

/// A stored map that cannot be loaded (an active record without type, ordinal or canonical,
/// a non-integer ordinal or counter, a record that is not an object).
class EntityMapError : public Error {
 public:
  explicit EntityMapError(const std::string& message) : Error(Fault::Internal, message) {}
};

/// Highest ordinal the token grammar can carry.
inline constexpr int64_t MAX_TOKEN_ORDINAL = 9999;

/// A label whose ordinals are used up: a token with a five-digit ordinal would fall outside
/// the token grammar and could never be decoded again, so none is given out. The matter's
/// state refuses the request (409); the map is left as it was.
class OrdinalsExhaustedError : public Error {
 public:
  explicit OrdinalsExhaustedError(const std::string& label)
      : Error(Fault::Conflict, "no token ordinals left for label " + label,
              "No token numbers are left for type '" + label + "': a matter holds at most " +
                  std::to_string(MAX_TOKEN_ORDINAL) + " tokens of one type") {}
};

/// Longest value, alias or label (in characters) a client may give the map, an annotation or
/// a detection term by hand. The longest real values (a firm's full name, an address written on
/// one line) stay well under 200 characters; anything longer than a line of a document is a
/// paste gone wrong, and every such value is compared with every text the matter encodes.
inline constexpr size_t MAX_VALUE_CHARS = 500;

class EntityMap {
 public:
  /// An empty map: no records and the ten default counters at 1.
  EntityMap();

  /// Loads the stored form (`entities`, `_next_ordinals`; everything else is ignored).
  /// One-letter types of the earlier file form are converted. Throws EntityMapError.
  static EntityMap from_dict(const Json& data);

  /// `entities`, `_reverse`, `_next_ordinals`, in that order; then `kept_apart` and
  /// `rejected_values` when they hold anything.
  Json to_dict() const;

  /// Recomputes `_reverse` and the encode lookup. Only active records encode, but every token
  /// ever given keeps decoding: an active or retired record's token to its own value, a
  /// merged record's token to the value of the entity its merges lead to (`merged_into`, or
  /// for records merged before that member existed, the active entity holding its value as
  /// an alias; failing both, its own value).
  void rebuild_lookup();

  /// The value's token, creating an entity when the value key is new; a blank value comes
  /// back unchanged and creates nothing. The lookup ignores the category.
  std::string encode(std::string_view category, std::string_view value);

  /// The token the value key encodes to, without creating anything.
  std::optional<std::string> token_for(std::string_view value) const;
  /// Makes `form` the canonical value of the active entity `token`, the old canonical value
  /// becoming one of its aliases (a fuller form of the same person was found).
  bool promote_canonical(std::string_view token, std::string_view form);

  /// The user put `value` in `category`: when the map holds it under another category, it
  /// moves to a new entity of this one (an entity's canonical value retires the entity, its
  /// forms going along; an alias leaves its entity alone), and the old token still decodes.
  /// The value's token in `category`, or nullopt when the map does not hold the value.
  std::optional<std::string> recategorise(std::string_view category, std::string_view value);

  /// The value a token stands for: an active or retired entity's own, a merged one's group's.
  std::optional<std::string> decode(std::string_view token) const;

  /// Every canonical-grammar token with a known value replaced by it; others stay. A title
  /// written in front of a token is not repeated when the value begins with it ("Mrs
  /// [[PERSON:016]]" with the value "Mrs Whitcombe" gives "Mrs Whitcombe").
  std::string decode_text(std::string_view text) const;
  std::u32string decode_text(std::u32string_view text) const;

  /// Retires the first active entity whose canonical has the value's key. It no longer
  /// encodes, but its token still decodes to its value.
  bool remove_entity(std::string_view value);
  bool update_canonical(std::string_view token, std::string_view new_value);
  bool add_alias(std::string_view token, std::string_view alias);
  /// Makes `alias` another form of the active entity `token`, unless its value key already
  /// belongs to another active entity (which keeps it). True when the alias now encodes to
  /// `token`.
  bool link_alias(std::string_view token, std::string_view alias);
  /// The keep entity's token, or nullopt when no active entity has the keep value. The merged
  /// entity records `merged_into` (the keep token) and the forms it gave the keep entity
  /// (`merge_added`), so its token goes on decoding and the merge can be undone.
  std::optional<std::string> merge_entities(std::string_view keep_value, std::string_view merge_value);
  /// Undoes a merge: the merged entity `token` is active again with its own value and forms,
  /// and the entity it joined loses the forms the merge gave it. False when `token` is not a
  /// merged entity's.
  bool unmerge(std::string_view token);
  /// The record holding `token` (any status), or null.
  const Json* record_with_token(std::string_view token) const;
  /// Every token ever given under `label`: the highest of the records' ordinals and the
  /// counter's past values (0 when none).
  int64_t highest_ordinal_given(const std::string& label) const;

  /// Pairs of tokens the user said are not one entity ("Keep apart"); suggestions and
  /// consolidation never propose them together again.
  void keep_apart(const std::string& token_a, const std::string& token_b);
  bool kept_apart(const std::string& token_a, const std::string& token_b) const;
  const std::vector<std::pair<std::string, std::string>>& kept_apart_pairs() const { return m_kept_apart; }

  /// Values the user rejected as findings in this matter (value key and category); detection
  /// shows them rejected and no check selects them again.
  void reject_value(const std::string& category, std::string_view value);
  /// Takes a rejection back (the user selected the value after all).
  void accept_value(std::string_view value);
  bool is_rejected(std::string_view value) const;

  size_t active_count() const;
  /// Each active record (all its members) followed by `token`.
  Json all_active() const;
  /// Category -> number of active records, in order of first appearance ("UNKNOWN" when a
  /// record has no category).
  Json categories_summary() const;

  /// The records, in creation order. Callers that fill them directly (consolidation) set the
  /// counters and then call rebuild_lookup().
  const std::vector<Json>& entities() const { return m_entities; }
  std::vector<Json>& entities() { return m_entities; }
  /// Label -> next ordinal, in listing order.
  const std::vector<std::pair<std::string, int64_t>>& next_ordinals() const { return m_next_ordinals; }
  void set_next_ordinal(const std::string& label, int64_t next);

  /// A stored type or counter key as loading reads it (one-letter types of the earlier form
  /// converted: "P" -> "PERSON").
  static std::string label_of_stored_type(const std::string& type);

  /// The token of a record ("[[TYPE:NNN]]").
  static std::string token_of(const Json& record);
  static bool is_active(const Json& record);

 private:
  int64_t* counter(const std::string& label);
  Json* first_active_with_token(std::string_view token);
  void reverse_set(const std::string& token, const std::string& value);
  void reverse_erase(const std::string& token);

  std::vector<Json> m_entities;
  std::vector<std::pair<std::string, int64_t>> m_next_ordinals;
  // Token -> (canonical, insertion sequence). The file lists `_reverse` in insertion order,
  // and an overwritten token keeps its place, as a dict would.
  std::unordered_map<std::string, std::pair<std::string, uint64_t>> m_reverse;
  uint64_t m_reverse_sequence = 0;
  std::unordered_map<std::string, std::string> m_encode_lookup;  // value key -> token
  // Token -> index into m_entities, a hint only: callers may change the records directly, so
  // a hit is checked and a miss searched for.
  std::unordered_map<std::string, size_t> m_token_index;
  std::vector<std::pair<std::string, std::string>> m_kept_apart;  // each pair ordered
  Json m_rejected = Json::array();                                // {"value", "category"} objects, one per value key
};

}  // namespace velmora::engine

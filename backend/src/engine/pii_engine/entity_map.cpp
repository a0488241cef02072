/*
 * Keeps a list of JSON entity records and hands out a stable token for each distinct value, so
 * that text can be encoded and later decoded. Two indexes are derived from the records:
 * m_encode_lookup leads from a value's key to its token, and m_reverse from a token to the value
 * it decodes to. Loading validates the stored records, raises the ordinal counters past the
 * ordinals in use and then rebuilds both indexes. Later edits change a record and the indexes
 * together, so a new mutator has to do the same or call rebuild_lookup.
 */
#include "engine/pii_engine/entity_map.h"

#include <algorithm>
#include <map>

#include "engine/pii_engine/tokens.h"
#include "util/text.h"

namespace velmora::engine {
namespace {

// Files of the earlier form used one-letter types.
const std::map<std::string, std::string, std::less<>>& old_to_new() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"P", "PERSON"}, {"A", "ADDRESS"}, {"O", "ORG"}, {"D", "SSN"}, {"N", "PHONE"}, {"E", "EMAIL"}, {"L", "LOCATION"},
  };
  return table;
}

// A type that is not in the table passes through unchanged, so current names and custom labels
// survive: "P" becomes "PERSON", while "PERSON" stays as it is.
std::string convert_old_type(const std::string& type) {
  auto it = old_to_new().find(type);
  return it == old_to_new().end() ? type : it->second;
}

std::string canonical_of(const Json& record) { return record.at("canonical").get<std::string>(); }

// Aliases may be absent (or null) in stored records; that reads as none.
std::vector<std::string> aliases_of(const Json& record) {
  std::vector<std::string> out;
  auto it = record.find("aliases");
  if (it == record.end() || !it->is_array()) return out;
  for (const auto& alias : *it)
    if (alias.is_string()) out.push_back(alias.get<std::string>());
  return out;
}

// Active records go through token_of and canonical_of, which read these three fields without a
// check of their own. Testing them at load time turns a malformed file into an EntityMapError that
// names the zero-based index of the record.
void check_active_record(const Json& record, size_t index) {
  const std::string where = "entity " + std::to_string(index);
  auto type = record.find("type");
  if (type == record.end() || !type->is_string()) throw EntityMapError(where + " has no text type");
  auto ordinal = record.find("ordinal");
  if (ordinal == record.end() || !ordinal->is_number_integer())
    throw EntityMapError(where + " has no integer ordinal");
  auto canonical = record.find("canonical");
  if (canonical == record.end() || !canonical->is_string()) throw EntityMapError(where + " has no text canonical");
}

}  // namespace

// Base labels start at ordinal 1 and come first in the counter list; other labels are appended
// when they are first needed.
EntityMap::EntityMap() {
  for (size_t i = 0; i < BASE_CATEGORY_COUNT; ++i)
    m_next_ordinals.emplace_back(std::string(CATEGORY_TOKEN_LABEL[i].label), 1);
}

// Accepts any JSON value: a non-object, a missing status or a status that is not text counts as
// inactive, so callers can use it as a guard before reading other fields.
bool EntityMap::is_active(const Json& record) {
  if (!record.is_object()) return false;
  auto it = record.find("status");
  return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == "active";
}

// The token is computed from type and ordinal and not stored in the record. Both fields must be
// present with the right kind, since `at` and `get` throw otherwise.
std::string EntityMap::token_of(const Json& record) {
  return make_token(record.at("type").get<std::string>(), record.at("ordinal").get<int64_t>());
}

int64_t* EntityMap::counter(const std::string& label) {
  for (auto& [name, next] : m_next_ordinals)
    if (name == label) return &next;
  return nullptr;
}

void EntityMap::set_next_ordinal(const std::string& label, int64_t next) {
  if (int64_t* current = counter(label)) *current = next;
  else m_next_ordinals.emplace_back(label, next);
}

// Replacing the value of a known token keeps its sequence number, and with it its place in the
// order to_dict uses; only a new token takes the next number.
void EntityMap::reverse_set(const std::string& token, const std::string& value) {
  auto it = m_reverse.find(token);
  if (it != m_reverse.end()) it->second.first = value;
  else m_reverse.emplace(token, std::make_pair(value, m_reverse_sequence++));
}

void EntityMap::reverse_erase(const std::string& token) { m_reverse.erase(token); }

EntityMap EntityMap::from_dict(const Json& data) {
  EntityMap map;
  if (!data.is_object()) throw EntityMapError("entity map is not a JSON object");

  auto entities = data.find("entities");
  // A missing or null list loads as an empty map; any other kind that is not an array is an error.
  if (entities != data.end() && !entities->is_null()) {
    if (!entities->is_array()) throw EntityMapError("entities is not an array");
    size_t index = 0;
    for (const auto& stored : *entities) {
      if (!stored.is_object()) throw EntityMapError("entity " + std::to_string(index) + " is not an object");
      Json record = stored;
      auto type = record.find("type");
      // Converted before the record is checked and stored, so tokens and counters are built from
      // the new label alone.
      if (type != record.end() && type->is_string()) *type = convert_old_type(type->get<std::string>());
      // Inactive records are kept even when fields are missing; the later steps test such records
      // before reading them.
      if (is_active(record)) check_active_record(record, index);
      map.m_entities.push_back(std::move(record));
      ++index;
    }
  }

  auto counters = data.find("_next_ordinals");
  if (counters != data.end() && !counters->is_null()) {
    if (!counters->is_object()) throw EntityMapError("_next_ordinals is not an object");
    for (const auto& [key, value] : counters->items()) {
      if (!value.is_number_integer()) throw EntityMapError("counter " + key + " is not an integer");
      const std::string label = convert_old_type(key);
      int64_t* current = map.counter(label);
      // Taking the larger value lets an old and a new key for one label meet in either order: "P"
      // at 4 and "PERSON" at 7 both lead to 7. A stored counter of zero or less ends up as 1.
      const int64_t base = current ? *current : 1;
      map.set_next_ordinal(label, std::max(base, value.get<int64_t>()));
    }
  }

  // A (label, ordinal) pair must never be handed out twice. A hand-edited or foreign file may
  // hold a counter at or below an ordinal already used; moving it past the highest one keeps
  // a new entity from taking the token of an existing one.
  for (const auto& record : map.m_entities) {
    // Inactive records count too, because their tokens may still stand in text already sent out.
    // With a counter of 2 and a retired record holding ordinal 5, the next ordinal becomes 6.
    auto type = record.find("type");
    auto ordinal = record.find("ordinal");
    if (type == record.end() || !type->is_string() || ordinal == record.end() || !ordinal->is_number_integer())
      continue;
    const std::string label = type->get<std::string>();
    const int64_t used = ordinal->get<int64_t>();
    int64_t* current = map.counter(label);
    if (!current) map.set_next_ordinal(label, used + 1);
    else if (*current <= used) *current = used + 1;
  }

  // Comes last because the indexes are derived from the finished records; a stored `_reverse` is
  // not read.
  map.rebuild_lookup();
  return map;
}

Json EntityMap::to_dict() const {
  Json out = Json::object();
  out["entities"] = Json::array();
  for (const auto& record : m_entities) out["entities"].push_back(record);

  std::vector<std::pair<uint64_t, const std::string*>> order;
  order.reserve(m_reverse.size());
  for (const auto& [token, entry] : m_reverse) order.emplace_back(entry.second, &token);
  // Sequence numbers are unique within m_reverse, so they alone settle the order and the pointers
  // are never compared.
  std::sort(order.begin(), order.end());
  Json reverse = Json::object();
  for (const auto& [sequence, token] : order) reverse[*token] = m_reverse.at(*token).first;
  out["_reverse"] = std::move(reverse);

  Json counters = Json::object();
  for (const auto& [label, next] : m_next_ordinals) counters[label] = next;
  out["_next_ordinals"] = std::move(counters);
  return out;
}

// Works in two passes: active records fill both indexes first, then tokens of merged records are
// added to m_reverse. The second pass needs the first to be complete, since it looks up the
// surviving entity there.
void EntityMap::rebuild_lookup() {
  m_encode_lookup.clear();
  m_reverse.clear();
  m_reverse_sequence = 0;
  for (const auto& record : m_entities) {
    if (!is_active(record)) continue;
    const std::string token = token_of(record);
    const std::string canonical = canonical_of(record);
    // When two active records share a key, the later one in the list wins the lookup, while both
    // tokens still decode.
    m_encode_lookup[value_key(canonical)] = token;
    reverse_set(token, canonical);
    for (const auto& alias : aliases_of(record)) m_encode_lookup[value_key(alias)] = token;
  }
  // The token of an entity merged into another keeps decoding, to the value of the entity it
  // joined (following later merges of that one): text sent out before the merge still
  // carries it, and it must never come back as nothing or as someone else.
  std::vector<std::string> merged_tokens;  // in record order, so `_reverse` lists them stably
  std::unordered_map<std::string, std::string> merged_into;
  for (const auto& record : m_entities) {
    if (!record.is_object() || record.value("status", Json()) != Json("merged")) continue;
    auto into = record.find("merged_into");
    auto type = record.find("type");
    auto ordinal = record.find("ordinal");
    if (into == record.end() || !into->is_string() || type == record.end() || !type->is_string() ||
        ordinal == record.end() || !ordinal->is_number_integer())
      continue;
    const std::string token = token_of(record);
    // If several merged records carry the same token, the first one decides where it leads.
    if (merged_into.emplace(token, into->get<std::string>()).second) merged_tokens.push_back(token);
  }
  for (const auto& token : merged_tokens) {
    if (m_reverse.count(token)) continue;  // an active entity holds the token itself
    std::string target = merged_into.at(token);
    // Follows the chain until a token that decodes is reached. If T1 joined T2 and T2 joined T3,
    // which is active, T1 moves to T2, then to T3, and takes the value of T3. The hop limit ends a
    // cycle such as T1 to T2 to T1, for which no entry is added.
    for (size_t hop = 0; hop <= merged_into.size() && !m_reverse.count(target); ++hop) {
      auto next = merged_into.find(target);
      if (next == merged_into.end()) break;
      target = next->second;
    }
    if (auto it = m_reverse.find(target); it != m_reverse.end()) {
      // Copied first, because reverse_set inserts into the map that `it` points into.
      const std::string value = it->second.first;
      reverse_set(token, value);
    }
  }
}

// Returns the token already linked to the value's key, whatever category is passed, or creates a
// new active record. A value with an empty key comes back unchanged and leaves no record.
std::string EntityMap::encode(std::string_view category, std::string_view value) {
  const std::string key = value_key(value);
  if (key.empty()) return std::string(value);
  if (auto it = m_encode_lookup.find(key); it != m_encode_lookup.end()) return it->second;

  const std::string label = token_label_for(category);
  int64_t* current = counter(label);
  const int64_t ordinal = current ? *current : 1;
  // Tested before anything is changed, so a label that has run out leaves the counter, the records
  // and the indexes as they were.
  if (ordinal > MAX_TOKEN_ORDINAL)
    throw OrdinalsExhaustedError("no token ordinals left for label " + label);
  // With a counter of 3, the new record takes ordinal 3 and the counter moves to 4. An unknown
  // label starts at 1 and is stored with 2.
  set_next_ordinal(label, ordinal + 1);

  const std::string token = make_token(label, ordinal);
  const std::string trimmed = strip(value);
  Json record = Json::object();
  record["type"] = label;
  record["ordinal"] = ordinal;
  record["canonical"] = trimmed;
  record["category"] = std::string(category);
  record["status"] = "active";
  record["aliases"] = Json::array();
  m_entities.push_back(std::move(record));
  m_encode_lookup[key] = token;
  reverse_set(token, trimmed);
  return token;
}

std::optional<std::string> EntityMap::decode(std::string_view token) const {
  auto it = m_reverse.find(std::string(token));
  if (it == m_reverse.end()) return std::nullopt;
  return it->second.first;
}

// Copies the text piece by piece, with `last` marking the end of what has been written. An unknown
// token does not move `last`, so the next append carries it along: with an unknown token at 5 to
// 10 and a known one at 20 to 25, characters 0 to 20 are copied, then the value. Inserted values
// are not searched for tokens again.
std::u32string EntityMap::decode_text(std::u32string_view text) const {
  std::u32string out;
  out.reserve(text.size());
  size_t last = 0;
  token_pattern().for_each_match(text, [&](const RegexMatch& m) {
    const std::u32string_view token = text.substr(m.start(), m.end() - m.start());
    auto it = m_reverse.find(to_utf8(token));
    if (it == m_reverse.end()) return;  // unknown token: left in place
    out.append(text.substr(last, m.start() - last));
    out += to_u32(it->second.first);
    last = m.end();
  });
  out.append(text.substr(last));
  return out;
}

std::string EntityMap::decode_text(std::string_view text) const {
  // The temporary from to_u32 lives until the end of the full expression, so the view stays valid
  // during the call.
  return to_utf8(decode_text(std::u32string_view(to_u32(text))));
}

// The pointer leads into m_entities, so writing through it edits the stored record. Returns null
// when no active record has the token.
Json* EntityMap::first_active_with_token(std::string_view token) {
  for (auto& record : m_entities)
    if (is_active(record) && token_of(record) == token) return &record;
  return nullptr;
}

// Matches canonical values only; an alias does not find its entity. Returns false when nothing
// matches.
bool EntityMap::remove_entity(std::string_view value) {
  const std::string key = value_key(value);
  for (auto& record : m_entities) {
    if (!is_active(record) || value_key(canonical_of(record)) != key) continue;
    // The record stays in the list, so its ordinal still counts when the counters are checked at
    // the next load and is not handed out again.
    record["status"] = "retired";
    m_encode_lookup.erase(key);
    for (const auto& alias : aliases_of(record)) m_encode_lookup.erase(value_key(alias));
    reverse_erase(token_of(record));
    return true;
  }
  return false;
}

bool EntityMap::update_canonical(std::string_view token, std::string_view new_value) {
  Json* record = first_active_with_token(token);
  if (!record) return false;
  // The old key goes before the new one is set. When only the case changes and both values share a
  // key, erasing afterwards would remove the entry just written.
  m_encode_lookup.erase(value_key(canonical_of(*record)));
  const std::string trimmed = strip(new_value);
  (*record)["canonical"] = trimmed;
  const std::string tok(token);
  m_encode_lookup[value_key(trimmed)] = tok;
  reverse_set(tok, trimmed);
  return true;
}

// Points the alias's key at this entity even if it led to another one before; link_alias is the
// variant that leaves such a key alone.
bool EntityMap::add_alias(std::string_view token, std::string_view alias) {
  Json* record = first_active_with_token(token);
  if (!record) return false;
  const std::string key = value_key(alias);
  // Each form is listed once: a form with the canonical's key (the same words broken over a
  // line, or in another case) is the canonical value itself.
  const auto aliases = aliases_of(*record);
  const bool known = key == value_key(canonical_of(*record)) ||
                     std::any_of(aliases.begin(), aliases.end(), [&](const std::string& a) { return value_key(a) == key; });
  if (!known) {
    auto it = record->find("aliases");
    if (it == record->end() || !it->is_array()) (*record)["aliases"] = Json::array();
    (*record)["aliases"].push_back(strip(alias));
  }
  m_encode_lookup[key] = token_of(*record);
  return true;
}

// Succeeds without a change when the key already leads to this token, and refuses an empty key or
// one held by a different token.
bool EntityMap::link_alias(std::string_view token, std::string_view alias) {
  const std::string key = value_key(alias);
  if (key.empty()) return false;
  if (auto it = m_encode_lookup.find(key); it != m_encode_lookup.end()) return it->second == token;
  return add_alias(token, alias);
}

// Makes merge_value an alias of the entity whose canonical value is keep_value and returns that
// entity's token. An active entity for merge_value need not exist; the alias is added either way.
std::optional<std::string> EntityMap::merge_entities(std::string_view keep_value, std::string_view merge_value) {
  const std::string keep_key = value_key(keep_value);
  const std::string merge_key = value_key(merge_value);
  Json* keep = nullptr;
  Json* merged = nullptr;
  for (auto& record : m_entities) {
    if (!is_active(record)) continue;
    const std::string key = value_key(canonical_of(record));
    // keep_key is tested first, so when both values have the same key no record is marked as
    // merged.
    if (key == keep_key) keep = &record;
    else if (key == merge_key) merged = &record;
  }
  // Nothing has been modified up to here, so a missing entity to keep leaves the map untouched.
  if (!keep) return std::nullopt;

  if (merged) {
    (*merged)["status"] = "merged";
    reverse_erase(token_of(*merged));
    m_encode_lookup.erase(merge_key);
  }
  const auto aliases = aliases_of(*keep);
  const bool known =
      std::any_of(aliases.begin(), aliases.end(), [&](const std::string& a) { return value_key(a) == merge_key; });
  if (!known) {
    auto it = keep->find("aliases");
    if (it == keep->end() || !it->is_array()) (*keep)["aliases"] = Json::array();
    (*keep)["aliases"].push_back(strip(merge_value));
  }
  const std::string token = token_of(*keep);
  // Set after the merged entity's key was erased above; in the opposite order the erase would drop
  // this link.
  m_encode_lookup[merge_key] = token;
  return token;
}

size_t EntityMap::active_count() const {
  return static_cast<size_t>(std::count_if(m_entities.begin(), m_entities.end(), is_active));
}

Json EntityMap::all_active() const {
  Json out = Json::array();
  for (const auto& record : m_entities) {
    if (!is_active(record)) continue;
    // The token is added to a copy, so the stored records, and what to_dict writes, stay without
    // it.
    Json copy = record;
    copy["token"] = token_of(record);
    out.push_back(std::move(copy));
  }
  return out;
}

Json EntityMap::categories_summary() const {
  Json out = Json::object();
  for (const auto& record : m_entities) {
    if (!is_active(record)) continue;
    std::string category = "UNKNOWN";
    // A missing category is counted under "UNKNOWN". One that is not text is counted under its
    // JSON form, so null becomes "null" and 7 becomes "7".
    if (auto it = record.find("category"); it != record.end())
      category = it->is_string() ? it->get<std::string>() : it->dump();
    if (out.contains(category)) out[category] = out[category].get<int64_t>() + 1;
    else out[category] = 1;
  }
  return out;
}

}  // namespace velmora::engine

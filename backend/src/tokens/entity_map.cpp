/*
 * Swaps values for numbered tokens and turns tokens back into values, with one JSON record per
 * entity in m_entities as the source everything else is derived from. m_encode_lookup leads from a
 * value's key to the token of an active entity, and m_reverse leads from a token to the text it
 * decodes to. encode extends the records and both maps together, while edits that change a
 * record's status alter the record first and then call rebuild_lookup. Entities are retired or
 * merged rather than deleted, so tokens given out earlier still decode. from_dict and to_dict
 * carry records, counters and the user's decisions from and to JSON.
 */
#include "tokens/entity_map.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <map>

#include "tokens/tokens.h"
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

// A type that is not in the table comes back unchanged, so "P" becomes "PERSON" and "PERSON" stays
// "PERSON". Loading a map that was already converted therefore changes nothing.
std::string convert_old_type(const std::string& type) {
  auto it = old_to_new().find(type);
  return it == old_to_new().end() ? type : it->second;
}

// Throws when canonical is missing or not text, so callers first make sure of the record through
// check_active_record or has_token_fields.
std::string canonical_of(const Json& record) { return record.at("canonical").get<std::string>(); }

// Aliases may be absent (or null) in stored records; that reads as none.
std::vector<std::string> aliases_of(const Json& record) {
  std::vector<std::string> out;
  auto it = record.find("aliases");
  if (it == record.end() || !it->is_array()) return out;
  // Entries that are not text are passed over here, but they stay in the record itself.
  for (const auto& alias : *it)
    if (alias.is_string()) out.push_back(alias.get<std::string>());
  return out;
}

// Only active records are held to this on loading, because later code calls token_of and
// canonical_of on them without looking again. Records of another status may lack fields and are
// kept as they are.
void check_active_record(const Json& record, size_t index) {
  const std::string where = "entity " + std::to_string(index);
  auto type = record.find("type");
  if (type == record.end() || !type->is_string()) throw EntityMapError(where + " has no text type");
  auto ordinal = record.find("ordinal");
  if (ordinal == record.end() || !ordinal->is_number_integer()) throw EntityMapError(where + " has no integer ordinal");
  auto canonical = record.find("canonical");
  if (canonical == record.end() || !canonical->is_string()) throw EntityMapError(where + " has no text canonical");
}

}  // namespace

// Each base label starts with 1 as the next ordinal to give. from_dict builds on this state, so a
// label that a stored file leaves out still has a counter.
EntityMap::EntityMap() {
  for (size_t i = 0; i < BASE_CATEGORY_COUNT; ++i) m_next_ordinals.emplace_back(std::string(CATEGORIES[i].label), 1);
}

std::string EntityMap::label_of_stored_type(const std::string& type) { return convert_old_type(type); }

// A missing status, or one that is not text, counts as not active, so such a record is never used
// for encoding.
bool EntityMap::is_active(const Json& record) {
  if (!record.is_object()) return false;
  auto it = record.find("status");
  return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == "active";
}

// Throws when type or ordinal is missing or has the wrong kind. The token is not stored in the
// record but worked out from these two fields, so changing either one changes the token.
std::string EntityMap::token_of(const Json& record) {
  return make_token(record.at("type").get<std::string>(), record.at("ordinal").get<int64_t>());
}

// Returns a pointer into m_next_ordinals, to be used before set_next_ordinal can append a new
// label. Null means that the label has no counter yet.
int64_t* EntityMap::counter(const std::string& label) {
  for (auto& [name, next] : m_next_ordinals)
    if (name == label) return &next;
  return nullptr;
}

void EntityMap::set_next_ordinal(const std::string& label, int64_t next) {
  if (int64_t* current = counter(label))
    *current = next;
  else
    m_next_ordinals.emplace_back(label, next);
}

// A token already present keeps its sequence number and only its value changes, so it holds its
// place in the `_reverse` that to_dict writes. A new token takes the next number.
void EntityMap::reverse_set(const std::string& token, const std::string& value) {
  auto it = m_reverse.find(token);
  if (it != m_reverse.end())
    it->second.first = value;
  else
    m_reverse.emplace(token, std::make_pair(value, m_reverse_sequence++));
}

void EntityMap::reverse_erase(const std::string& token) { m_reverse.erase(token); }

// Builds the map in steps that depend on each other: records first, then the stored counters, then
// the counters corrected against the records, and the lookups last. A stored `_reverse` is not
// read, since rebuild_lookup derives it again from the records.
EntityMap EntityMap::from_dict(const Json& data) {
  EntityMap map;
  if (!data.is_object()) throw EntityMapError("entity map is not a JSON object");

  auto entities = data.find("entities");
  if (entities != data.end() && !entities->is_null()) {
    if (!entities->is_array()) throw EntityMapError("entities is not an array");
    size_t index = 0;
    for (const auto& stored : *entities) {
      if (!stored.is_object()) throw EntityMapError("entity " + std::to_string(index) + " is not an object");
      Json record = stored;
      auto type = record.find("type");
      // The label is converted before the record is checked and stored, so the rest of the class
      // meets only the new form in records.
      if (type != record.end() && type->is_string()) *type = convert_old_type(type->get<std::string>());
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
      // The old and the new name of a label may both appear as keys, and the higher counter wins:
      // "P" at 4 and "PERSON" at 7 give 7 in either order. Starting from the present counter also
      // keeps a stored 0 or negative number from taking it below 1.
      const std::string label = convert_old_type(key);
      int64_t* current = map.counter(label);
      const int64_t base = current ? *current : 1;
      map.set_next_ordinal(label, std::max(base, value.get<int64_t>()));
    }
  }

  // A (label, ordinal) pair must never be handed out twice. A hand-edited or foreign file may
  // hold a counter at or below an ordinal already used; moving it past the highest one keeps
  // a new entity from taking the token of an existing one.
  for (const auto& record : map.m_entities) {
    // Records of every status count here, because the tokens of retired and merged entities still
    // decode. With a counter at 3 and a record holding ordinal 5, the counter moves to 6.
    auto type = record.find("type");
    auto ordinal = record.find("ordinal");
    if (type == record.end() || !type->is_string() || ordinal == record.end() || !ordinal->is_number_integer())
      continue;
    const std::string label = type->get<std::string>();
    const int64_t used = ordinal->get<int64_t>();
    int64_t* current = map.counter(label);
    if (!current)
      map.set_next_ordinal(label, used + 1);
    else if (*current <= used)
      *current = used + 1;
  }

  // Decisions of the user kept with the map; a file without them (every earlier one) has none.
  if (auto pairs = data.find("kept_apart"); pairs != data.end() && pairs->is_array()) {
    // Pairs of the wrong shape are skipped without an error, unlike malformed entities or
    // counters, which throw. Going through keep_apart puts each pair in order and drops repeats.
    for (const auto& pair : *pairs)
      if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
        map.keep_apart(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  if (auto rejected = data.find("rejected_values"); rejected != data.end() && rejected->is_array()) {
    // reject_value drops blank values and repeats, so a hand-edited list is tidied on loading.
    for (const auto& entry : *rejected)
      if (entry.is_object() && entry.contains("value") && entry["value"].is_string())
        map.reject_value(entry.value("category", std::string()), entry["value"].get<std::string>());
  }

  // Has to follow the loading of the records, as both lookups and the token index are empty until
  // now.
  map.rebuild_lookup();
  return map;
}

Json EntityMap::to_dict() const {
  Json out = Json::object();
  out["entities"] = Json::array();
  for (const auto& record : m_entities) out["entities"].push_back(record);

  // Sorting by sequence number lists tokens in the order they were first set. The numbers are
  // unique, so the key pointers beside them never decide the order, and they stay valid because
  // m_reverse is not changed here.
  std::vector<std::pair<uint64_t, const std::string*>> order;
  order.reserve(m_reverse.size());
  for (const auto& [token, entry] : m_reverse) order.emplace_back(entry.second, &token);
  std::sort(order.begin(), order.end());
  Json reverse = Json::object();
  for (const auto& [sequence, token] : order) reverse[*token] = m_reverse.at(*token).first;
  out["_reverse"] = std::move(reverse);

  Json counters = Json::object();
  for (const auto& [label, next] : m_next_ordinals) counters[label] = next;
  out["_next_ordinals"] = std::move(counters);
  // Both lists of decisions are written only when they hold something; from_dict reads a missing
  // one as empty.
  if (!m_kept_apart.empty()) {
    Json pairs = Json::array();
    for (const auto& [a, b] : m_kept_apart) pairs.push_back(Json::array({a, b}));
    out["kept_apart"] = std::move(pairs);
  }
  if (!m_rejected.empty()) out["rejected_values"] = m_rejected;
  return out;
}

namespace {

// The guard that lets token_of and canonical_of be called on records that are not active, which
// from_dict accepts without checking their fields.
bool has_token_fields(const Json& record) {
  if (!record.is_object()) return false;
  auto type = record.find("type");
  auto ordinal = record.find("ordinal");
  auto canonical = record.find("canonical");
  return type != record.end() && type->is_string() && ordinal != record.end() && ordinal->is_number_integer() &&
         canonical != record.end() && canonical->is_string();
}

// A missing status reads as empty text, which equals neither "retired" nor "merged", so such a
// record takes no part in those steps.
std::string status_of(const Json& record) {
  auto it = record.find("status");
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Derives both maps and the token index anew from the records. The order of the passes sets who
// wins a token: active records first, then retired ones, then merged ones, each later pass filling
// only tokens that are still free. Values of retired and merged records are not put into
// m_encode_lookup.
void EntityMap::rebuild_lookup() {
  m_encode_lookup.clear();
  m_reverse.clear();
  m_reverse_sequence = 0;
  m_token_index.clear();
  // Records of every status are indexed. emplace keeps the first record when two share a token, so
  // a reader of the index must still check that the record found is the one it wants.
  for (size_t i = 0; i < m_entities.size(); ++i)
    if (has_token_fields(m_entities[i])) m_token_index.emplace(token_of(m_entities[i]), i);
  for (const auto& record : m_entities) {
    if (!is_active(record)) continue;
    const std::string token = token_of(record);
    const std::string canonical = canonical_of(record);
    // When two active records claim the same key, the later one in record order takes it.
    m_encode_lookup[value_key(canonical)] = token;
    reverse_set(token, canonical);
    for (const auto& alias : aliases_of(record)) m_encode_lookup[value_key(alias)] = token;
  }
  // A retired entity is only no longer used for new text: text sent out before still
  // carries its token, which must go on meaning what it meant.
  for (const auto& record : m_entities) {
    // An active record with the same token has already set its value, and the retired one must not
    // replace it.
    if (!has_token_fields(record) || status_of(record) != "retired") continue;
    const std::string token = token_of(record);
    if (!m_reverse.count(token)) reverse_set(token, canonical_of(record));
  }
  // The token of an entity merged into another keeps decoding, to the value of the entity it
  // joined (following later merges of that one, which may since have been retired): it must
  // never come back as nothing or as someone else.
  std::vector<std::string> merged_tokens;  // in record order, so `_reverse` lists them stably
  std::unordered_map<std::string, std::string> merged_into;
  std::unordered_map<std::string, std::string> own_value;
  for (const auto& record : m_entities) {
    if (!has_token_fields(record) || status_of(record) != "merged") continue;
    const std::string token = token_of(record);
    if (m_reverse.count(token) || own_value.count(token)) continue;  // another record holds the token itself
    own_value.emplace(token, canonical_of(record));
    merged_tokens.push_back(token);
    if (auto into = record.find("merged_into"); into != record.end() && into->is_string()) {
      // m_encode_lookup holds only active entities at this point, so a holder found here is one
      // that is still in use.
      merged_into.emplace(token, into->get<std::string>());
    } else if (auto holder = m_encode_lookup.find(value_key(canonical_of(record))); holder != m_encode_lookup.end()) {
      // Merged before the target was recorded: the entity that took its value over is the one it joined.
      merged_into.emplace(token, holder->second);
    }
  }
  // Follows each chain until it reaches a token that already decodes. If 3 was merged into 2 and 2
  // into the active 1, token 3 goes to 2 and then to 1 and takes the value of 1. The hop limit
  // ends the walk when stored records point at each other in a circle.
  for (const auto& token : merged_tokens) {
    std::string target = token;
    for (size_t hop = 0; hop <= merged_into.size(); ++hop) {
      auto next = merged_into.find(target);
      if (next == merged_into.end()) break;
      target = next->second;
      if (m_reverse.count(target)) break;
    }
    if (auto it = m_reverse.find(target); it != m_reverse.end() && target != token) {
      const std::string value = it->second.first;
      reverse_set(token, value);
    } else {
      // The chain led to no token that decodes, or no target is known, so the entity's own
      // canonical value is used.
      reverse_set(token, own_value.at(token));
    }
  }
}

// Gives the token for a value, creating an entity when its key is unknown. A known key returns its
// token whatever category is passed; moving it to another category is the work of recategorise. A
// value with an empty key is returned as it came, without a token.
std::string EntityMap::encode(std::string_view category, std::string_view value) {
  const std::string key = value_key(value);
  if (key.empty()) return std::string(value);
  if (auto it = m_encode_lookup.find(key); it != m_encode_lookup.end()) return it->second;

  const std::string label = token_label_for(category);
  int64_t* current = counter(label);
  const int64_t ordinal = current ? *current : 1;
  // Thrown before the counter, records or maps are touched, so a failed call leaves the map as it
  // was.
  if (ordinal > MAX_TOKEN_ORDINAL) throw OrdinalsExhaustedError(label);
  // The counter moves on as the ordinal is taken: a first PERSON gets 1 and leaves 2 for the next.
  set_next_ordinal(label, ordinal + 1);

  const std::string token = make_token(label, ordinal);
  const std::string trimmed = strip(value);
  Json record = Json::object();
  record["type"] = label;
  record["ordinal"] = ordinal;
  record["canonical"] = trimmed;
  // Keeps the category as the caller gave it, while type holds the label it maps to;
  // categories_summary counts by this field and tokens are built from type.
  record["category"] = std::string(category);
  record["status"] = "active";
  record["aliases"] = Json::array();
  m_entities.push_back(std::move(record));
  // The index, the lookup and the reverse entry are added by hand, which spares a full rebuild for
  // each new value. All three must match what rebuild_lookup would derive from the new record.
  m_token_index.emplace(token, m_entities.size() - 1);
  m_encode_lookup[key] = token;
  reverse_set(token, trimmed);
  return token;
}

// Only looks up and never creates an entity, so it can be used to ask whether a value is known.
std::optional<std::string> EntityMap::token_for(std::string_view value) const {
  auto it = m_encode_lookup.find(value_key(value));
  if (it == m_encode_lookup.end()) return std::nullopt;
  return it->second;
}

// Makes another form the one the token decodes to, and keeps the old form as an alias. With
// canonical "Smith" and alias "Ann Smith", promoting "Ann Smith" swaps the two. When both forms
// share a key, only the spelling changes.
bool EntityMap::promote_canonical(std::string_view token, std::string_view form) {
  Json* record = first_active_with_token(token);
  if (!record) return false;
  const std::string old = canonical_of(*record);
  if (old == strip(form)) return true;
  const std::string old_key = value_key(old);
  const std::string new_key = value_key(form);
  // The new form leaves the aliases, the old canonical joins them (unless it is the same key).
  if (auto it = record->find("aliases"); it != record->end() && it->is_array()) {
    Json kept = Json::array();
    for (const auto& alias : *it)
      if (!alias.is_string() || value_key(alias.get<std::string>()) != new_key) kept.push_back(alias);
    *it = std::move(kept);
  }
  // update_canonical removes the old value's key from the lookup, so add_alias has to come after
  // it to bind that key to the token again.
  update_canonical(token, form);
  if (old_key != new_key) add_alias(token, old);
  return true;
}

// Moves a value to another category, which needs a new token because the label is part of it. If
// the value is the canonical one, the whole entity is retired and its aliases move along. If it is
// only an alias, that form alone leaves and becomes its own entity. Returns nothing when no active
// entity knows the value.
std::optional<std::string> EntityMap::recategorise(std::string_view category, std::string_view value) {
  const std::string key = value_key(value);
  auto found = m_encode_lookup.find(key);
  if (key.empty() || found == m_encode_lookup.end()) return std::nullopt;
  const std::string token = found->second;
  Json* record = first_active_with_token(token);
  if (!record) return std::nullopt;
  const std::string label = token_label_for(category);
  // Compares labels, not categories, so a category with the same label keeps the token and leaves
  // the record as it is.
  if (record->value("type", "") == label) return token;
  if (value_key(canonical_of(*record)) == key) {
    // Copied because encode adds to m_entities, after which the record pointer may no longer be
    // valid.
    const std::string canonical = canonical_of(*record);
    const std::vector<std::string> aliases = aliases_of(*record);
    (*record)["status"] = "retired";
    // Frees the keys of the retired record; without this, encode would find the old token and
    // return it.
    rebuild_lookup();
    const std::string moved = encode(category, canonical);
    // link_alias leaves an alias alone when its key already leads to another entity.
    for (const auto& alias : aliases) link_alias(moved, alias);
    return moved;
  }
  Json kept = Json::array();
  for (const auto& alias : aliases_of(*record))
    if (value_key(alias) != key) kept.push_back(alias);
  (*record)["aliases"] = std::move(kept);
  // The alias must be out of the lookup before encode runs, or encode would return the token it is
  // leaving.
  rebuild_lookup();
  return encode(category, value);
}

// Retired and merged tokens decode as well, and a merged one gives the value of the entity it
// joined.
std::optional<std::string> EntityMap::decode(std::string_view token) const {
  auto it = m_reverse.find(std::string(token));
  if (it == m_reverse.end()) return std::nullopt;
  return it->second.first;
}

namespace {

// Titles a writer may put in front of a token whose value already starts with one.
bool is_title_word(std::u32string_view word) {
  static const char32_t* const kTitles[] = {U"mr",      U"mrs", U"ms",  U"miss", U"mx",   U"dr",   U"prof", U"judge",
                                            U"justice", U"hon", U"sir", U"dame", U"lord", U"lady", U"rev"};
  // Lower case and no closing dots, so "Dr." and "DR" both match the entry "dr".
  std::u32string w = to_lower(word);
  while (!w.empty() && w.back() == U'.') w.pop_back();
  for (const char32_t* t : kTitles)
    if (w == t) return true;
  return false;
}

bool is_letter_or_dot(char32_t c) { return c == U'.' || u_isalpha(static_cast<UChar32>(c)) != 0; }

// Where the title word written just before `at` (followed by white space) begins, if there is one.
std::optional<size_t> title_before(std::u32string_view text, size_t at) {
  // Steps back over the white space and then over the word before it. In "to Mrs [[PERSON:016]]"
  // the token starts at 7, the word ends at 6 and begins at 3, so 3 is returned.
  size_t i = at;
  if (i == 0 || !is_space(text[i - 1])) return std::nullopt;
  while (i > 0 && is_space(text[i - 1])) --i;
  size_t word_end = i;
  while (i > 0 && is_letter_or_dot(text[i - 1]) && !is_space(text[i - 1])) --i;
  // An empty word means that the text start or some other character, such as a comma, stands
  // before the white space.
  if (i == word_end || !is_title_word(text.substr(i, word_end - i))) return std::nullopt;
  return i;
}

// The value's leading title word, if it has one.
std::optional<std::u32string> leading_title(std::u32string_view value) {
  size_t end = 0;
  while (end < value.size() && !is_space(value[end])) ++end;
  // A value that is nothing but a title word gives none, since cutting it would leave no value to
  // write.
  if (end == value.size() || !is_title_word(value.substr(0, end))) return std::nullopt;
  return std::u32string(value.substr(0, end));
}

// Case and closing dots do not count, so "Mrs." and "mrs" are the same title.
bool same_title(std::u32string_view a, std::u32string_view b) {
  auto bare = [](std::u32string_view w) {
    std::u32string out = to_lower(w);
    while (!out.empty() && out.back() == U'.') out.pop_back();
    return out;
  };
  return bare(a) == bare(b);
}

}  // namespace

// Copies the text between tokens and puts values in their place, with last marking the end of the
// token replaced most recently. An unknown token does not move last, so it is copied along with
// the text around it.
std::u32string EntityMap::decode_text(std::u32string_view text) const {
  std::u32string out;
  out.reserve(text.size());
  size_t last = 0;
  token_pattern().for_each_match(text, [&](const RegexMatch& m) {
    const std::u32string_view token = text.substr(m.start(), m.end() - m.start());
    auto it = m_reverse.find(to_utf8(token));
    if (it == m_reverse.end()) return;  // unknown token: left in place
    std::u32string value = to_u32(it->second.first);
    if (auto title = leading_title(value)) {
      if (auto at = title_before(text, m.start()); at && *at >= last) {
        const size_t word_end = at.value() + title->size();
        std::u32string_view written = text.substr(*at, std::min(word_end, m.start()) - *at);
        size_t w = 0;
        while (w < written.size() && !is_space(written[w])) ++w;
        // "Mrs [[PERSON:016]]" and the value "Mrs Whitcombe": the writer's title stays, the value's goes.
        if (same_title(written.substr(0, w), *title)) {
          // Takes the white space after the title too: for "Mrs Whitcombe" the cut goes from 3 to
          // 4 and leaves "Whitcombe".
          size_t cut = title->size();
          while (cut < value.size() && is_space(value[cut])) ++cut;
          value.erase(0, cut);
        }
      }
    }
    out.append(text.substr(last, m.start() - last));
    out += value;
    last = m.end();
  });
  out.append(text.substr(last));
  return out;
}

std::string EntityMap::decode_text(std::string_view text) const {
  // The converted text is a temporary that lives until the whole expression ends, and the result
  // is a string of its own, so no view outlives its text.
  return to_utf8(decode_text(std::u32string_view(to_u32(text))));
}

// Tries the index first and scans when the indexed record is not active or no longer has this
// token, as happens when two records share one. The pointer leads into m_entities and must not be
// kept across an added entity.
Json* EntityMap::first_active_with_token(std::string_view token) {
  if (auto it = m_token_index.find(std::string(token)); it != m_token_index.end() && it->second < m_entities.size()) {
    Json& record = m_entities[it->second];
    if (is_active(record) && token_of(record) == token) return &record;
  }
  for (auto& record : m_entities)
    if (is_active(record) && token_of(record) == token) return &record;
  return nullptr;
}

// Matches canonical values only, not aliases, and retires the first match. The old token goes on
// decoding, while encoding the value again creates a new entity with a new ordinal.
bool EntityMap::remove_entity(std::string_view value) {
  const std::string key = value_key(value);
  for (auto& record : m_entities) {
    if (!is_active(record) || value_key(canonical_of(record)) != key) continue;
    record["status"] = "retired";
    rebuild_lookup();
    return true;
  }
  return false;
}

bool EntityMap::update_canonical(std::string_view token, std::string_view new_value) {
  Json* record = first_active_with_token(token);
  if (!record) return false;
  // The old key goes before the new one is set. When only case or spacing differs the two keys can
  // be equal, and the reverse order would then remove the entry just made.
  m_encode_lookup.erase(value_key(canonical_of(*record)));
  const std::string trimmed = strip(new_value);
  (*record)["canonical"] = trimmed;
  const std::string tok(token);
  m_encode_lookup[value_key(trimmed)] = tok;
  reverse_set(tok, trimmed);
  // Tokens merged into this one decode to its new value too.
  for (const auto& other : m_entities)
    if (status_of(other) == "merged") {
      // A rebuild is needed only when merged records exist; otherwise the direct changes above are
      // enough.
      rebuild_lookup();
      break;
    }
  return true;
}

// Binds a form to an active entity, and returns false when the token belongs to none.
bool EntityMap::add_alias(std::string_view token, std::string_view alias) {
  Json* record = first_active_with_token(token);
  if (!record) return false;
  const std::string key = value_key(alias);
  // Each form is listed once: a form with the canonical's key (the same words broken over a
  // line, or in another case) is the canonical value itself.
  const auto aliases = aliases_of(*record);
  const bool known =
      key == value_key(canonical_of(*record)) ||
      std::any_of(aliases.begin(), aliases.end(), [&](const std::string& a) { return value_key(a) == key; });
  if (!known) {
    auto it = record->find("aliases");
    if (it == record->end() || !it->is_array()) (*record)["aliases"] = Json::array();
    (*record)["aliases"].push_back(strip(alias));
  }
  // Set even when the form was already listed, and without asking whether the key led to another
  // entity. Callers that must not take a key away from its holder use link_alias.
  m_encode_lookup[key] = token_of(*record);
  return true;
}

// True means that the form leads to this token afterwards. A blank form, or one held by another
// entity, gives false and changes nothing.
bool EntityMap::link_alias(std::string_view token, std::string_view alias) {
  const std::string key = value_key(alias);
  if (key.empty()) return false;
  if (auto it = m_encode_lookup.find(key); it != m_encode_lookup.end()) return it->second == token;
  return add_alias(token, alias);
}

// Joins the entity of merge_value to that of keep_value and returns the kept token. Both are
// matched by canonical value among active records. When merge_value has no entity of its own, it
// simply becomes an alias of the kept one.
std::optional<std::string> EntityMap::merge_entities(std::string_view keep_value, std::string_view merge_value) {
  const std::string keep_key = value_key(keep_value);
  const std::string merge_key = value_key(merge_value);
  Json* keep = nullptr;
  Json* merged = nullptr;
  for (auto& record : m_entities) {
    if (!is_active(record)) continue;
    const std::string key = value_key(canonical_of(record));
    if (key == keep_key)
      keep = &record;
    else if (key == merge_key)
      merged = &record;
  }
  if (!keep) return std::nullopt;
  const std::string token = token_of(*keep);

  auto it = keep->find("aliases");
  if (it == keep->end() || !it->is_array()) (*keep)["aliases"] = Json::array();
  Json& keep_aliases = (*keep)["aliases"];
  // known holds the keys the kept entity already has, so added lists only what this merge brings
  // in. If "Ann Smith" with alias "Smith" takes in "Ann Jones" with alias "Smith", added holds
  // just "Ann Jones", and unmerge will leave "Smith" in place.
  std::vector<std::string> known = {value_key(canonical_of(*keep))};
  for (const auto& alias : aliases_of(*keep)) known.push_back(value_key(alias));
  Json added = Json::array();
  auto give = [&](const std::string& form) {
    const std::string key = value_key(form);
    if (key.empty() || std::find(known.begin(), known.end(), key) != known.end()) return;
    known.push_back(key);
    keep_aliases.push_back(strip(form));
    added.push_back(strip(form));
  };
  give(std::string(merge_value));
  if (merged) {
    // Every form the merged entity was known by now leads to the kept one.
    give(canonical_of(*merged));
    for (const auto& alias : aliases_of(*merged)) give(alias);
    (*merged)["status"] = "merged";
    (*merged)["merged_into"] = token;
    (*merged)["merge_added"] = std::move(added);
  }
  // Leads the merged entity's forms to the kept token, and makes its old token decode to the kept
  // value.
  rebuild_lookup();
  return token;
}

// Undoes a merge, given the token of the entity that was merged away, not of the one that was
// kept. The forms it brought are taken off the other entity before it becomes active again, so the
// two do not claim the same keys.
bool EntityMap::unmerge(std::string_view token) {
  Json* record = nullptr;
  for (auto& r : m_entities)
    if (has_token_fields(r) && status_of(r) == "merged" && token_of(r) == token) record = &r;
  if (!record) return false;
  if (auto into = record->find("merged_into"); into != record->end() && into->is_string()) {
    std::vector<std::string> given;
    if (auto added = record->find("merge_added"); added != record->end() && added->is_array()) {
      for (const auto& form : *added)
        if (form.is_string()) given.push_back(value_key(form.get<std::string>()));
    } else {
      // Without a merge_added list, the record's own canonical and aliases stand in for the forms
      // that were given.
      given.push_back(value_key(canonical_of(*record)));
      for (const auto& alias : aliases_of(*record)) given.push_back(value_key(alias));
    }
    for (auto& target : m_entities) {
      // The target is found whatever its status, so a merge can also be undone after the kept
      // entity was retired or merged further.
      if (!has_token_fields(target) || token_of(target) != into->get<std::string>()) continue;
      auto aliases = target.find("aliases");
      if (aliases == target.end() || !aliases->is_array()) break;
      Json kept = Json::array();
      for (const auto& alias : *aliases)
        if (!alias.is_string() ||
            std::find(given.begin(), given.end(), value_key(alias.get<std::string>())) == given.end())
          kept.push_back(alias);
      *aliases = std::move(kept);
      break;
    }
  }
  (*record)["status"] = "active";
  // With the merge fields gone, a later merge of this entity starts afresh and no old target is
  // left in the record.
  record->erase("merged_into");
  record->erase("merge_added");
  rebuild_lookup();
  return true;
}

// Finds a record of any status, where first_active_with_token accepts only active ones. Null means
// that no record has this token.
const Json* EntityMap::record_with_token(std::string_view token) const {
  if (auto it = m_token_index.find(std::string(token)); it != m_token_index.end() && it->second < m_entities.size()) {
    const Json& record = m_entities[it->second];
    if (has_token_fields(record) && token_of(record) == token) return &record;
  }
  for (const auto& record : m_entities)
    if (has_token_fields(record) && token_of(record) == token) return &record;
  return nullptr;
}

// Takes the higher of the counter and the ordinals in the records, whatever their status. A
// counter holds the next ordinal, so 6 means that 5 was the last; the result is 0 when none was
// given.
int64_t EntityMap::highest_ordinal_given(const std::string& label) const {
  int64_t highest = 0;
  for (const auto& [name, next] : m_next_ordinals)
    if (name == label) highest = std::max(highest, next - 1);
  for (const auto& record : m_entities) {
    if (!record.is_object()) continue;
    auto type = record.find("type");
    auto ordinal = record.find("ordinal");
    if (type != record.end() && type->is_string() && *type == label && ordinal != record.end() &&
        ordinal->is_number_integer())
      highest = std::max(highest, ordinal->get<int64_t>());
  }
  return highest;
}

void EntityMap::keep_apart(const std::string& token_a, const std::string& token_b) {
  if (token_a == token_b || kept_apart(token_a, token_b)) return;
  // The smaller token is stored first, so a pair given as (b, a) is found when asked for as (a,
  // b).
  m_kept_apart.emplace_back(std::min(token_a, token_b), std::max(token_a, token_b));
}

bool EntityMap::kept_apart(const std::string& token_a, const std::string& token_b) const {
  const std::pair<std::string, std::string> pair(std::min(token_a, token_b), std::max(token_a, token_b));
  return std::find(m_kept_apart.begin(), m_kept_apart.end(), pair) != m_kept_apart.end();
}

// The category is stored with the value but not compared, so a value rejected under one category
// counts as rejected under all of them.
void EntityMap::reject_value(const std::string& category, std::string_view value) {
  const std::string key = value_key(value);
  if (key.empty() || is_rejected(value)) return;
  m_rejected.push_back(Json{{"value", strip(value)}, {"category", category}});
}

// Takes back a rejection by dropping each entry with the same key, in whatever case or category it
// was stored. A value that was not rejected leaves the list unchanged.
void EntityMap::accept_value(std::string_view value) {
  const std::string key = value_key(value);
  Json kept = Json::array();
  for (const auto& entry : m_rejected)
    if (value_key(entry.value("value", "")) != key) kept.push_back(entry);
  m_rejected = std::move(kept);
}

bool EntityMap::is_rejected(std::string_view value) const {
  const std::string key = value_key(value);
  // A blank value is never rejected, which fits reject_value refusing to store one.
  if (key.empty()) return false;
  for (const auto& entry : m_rejected)
    if (value_key(entry.value("value", "")) == key) return true;
  return false;
}

size_t EntityMap::active_count() const {
  return static_cast<size_t>(std::count_if(m_entities.begin(), m_entities.end(), is_active));
}

Json EntityMap::all_active() const {
  Json out = Json::array();
  for (const auto& record : m_entities) {
    if (!is_active(record)) continue;
    // The token is added to a copy, so the stored records do not gain a second source for it that
    // could go stale.
    Json copy = record;
    copy["token"] = token_of(record);
    out.push_back(std::move(copy));
  }
  return out;
}

// Counts active entities by their category field, not by type. Two records of "PERSON" and one
// without a category give PERSON 2 and UNKNOWN 1; a category that is not text is counted under its
// JSON form.
Json EntityMap::categories_summary() const {
  Json out = Json::object();
  for (const auto& record : m_entities) {
    if (!is_active(record)) continue;
    std::string category = "UNKNOWN";
    if (auto it = record.find("category"); it != record.end())
      category = it->is_string() ? it->get<std::string>() : it->dump();
    if (out.contains(category))
      out[category] = out[category].get<int64_t>() + 1;
    else
      out[category] = 1;
  }
  return out;
}

}  // namespace velmora::engine

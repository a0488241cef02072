/*
 * Resolves names of people and organisations against the entity map, so that different spellings
 * of one name share a token. An index built from the active map records files people by surname
 * and organisations by key, and matching narrows a surname's people by compatible forms, then by a
 * gendered title. Encoding changes the map and feeds the index as it goes, so later values match
 * earlier ones. Marking leaves the map alone and works in two passes: first all findings are
 * noted, then they are marked in the same order, once the people the document names in full have
 * joined the index.
 */
#include "redaction/identities.h"

#include <algorithm>

#include "util/text.h"

namespace velmora::engine {
namespace {

bool is_person_type(std::string_view type) { return type == "PERSON"; }
bool is_org_type(std::string_view type) { return type == "ORG"; }

// A missing member and one that isn't a string both come back as "", so callers can't tell them
// apart from an empty value.
std::string string_member(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The canonical form comes first, and is present as "" when the record has none; aliases that
// aren't strings are skipped.
std::vector<std::string> forms_of(const Json& record) {
  std::vector<std::string> forms = {string_member(record, "canonical")};
  if (auto it = record.find("aliases"); it != record.end() && it->is_array())
    for (const auto& alias : *it)
      if (alias.is_string()) forms.push_back(alias.get<std::string>());
  return forms;
}

// Unknown would read as "a man's"; fitting_people returns before this call when the title tells no
// gender.
const char* title_word(NameGender gender) { return gender == NameGender::Female ? "a woman's" : "a man's"; }

}  // namespace

bool has_name_forms(std::string_view category) { return category == "PERSON" || category == "ORG"; }

// Inactive records and types other than PERSON and ORG stay out of the index. A value of such a
// record can still be found in match, which asks the map itself first.
MatterIdentities::MatterIdentities(const EntityMap& map) : m_map(map) {
  for (const auto& record : map.entities()) {
    if (!EntityMap::is_active(record)) continue;
    const std::string type = string_member(record, "type");
    if (!is_person_type(type) && !is_org_type(type)) continue;
    const std::string token = EntityMap::token_of(record);
    Entity& entity = entity_for(token, is_person_type(type));
    entity.canonical = string_member(record, "canonical");
    const size_t index = m_by_token.at(token);
    for (const auto& form : forms_of(record)) index_form(index, form);
  }
}

// The token's index is the size of m_entities before the push, so map entry and entity have to be
// added together. `person` counts only on creation. Don't hold the reference across a call that
// may add another entity.
MatterIdentities::Entity& MatterIdentities::entity_for(const std::string& token, bool person) {
  auto [it, added] = m_by_token.emplace(token, m_entities.size());
  if (added) {
    Entity entity;
    entity.token = token;
    entity.person = person;
    m_entities.push_back(std::move(entity));
  }
  return m_entities[it->second];
}

void MatterIdentities::index_form(size_t index, std::string_view form) {
  Entity& entity = m_entities[index];
  if (!entity.person) {
    const std::string key = organisation_key(form);
    if (key.empty()) return;
    auto& list = m_by_org_key[key];
    if (std::find(list.begin(), list.end(), index) == list.end()) list.push_back(index);
    return;
  }
  // A repeated form stops here, so its name isn't stored twice. A form that can't be parsed as a
  // person's name leaves no trace in the entity.
  if (entity.forms.count(std::string(form))) return;
  auto name = parse_person_name(form);
  if (!name) return;
  entity.forms.emplace(form);
  // What the person is, as far as their forms tell: a gendered title, else a given name.
  NameGender gender = name->title_gender;
  if (gender == NameGender::Unknown && !name->given.empty() && !name->initial.front())
    gender = given_name_gender(name->given.front());
  // The first gender learned stays; a later form that contradicts it sets the conflict flag, which
  // nothing here clears. From then on a title can't single this entity out, nor rule it out for
  // someone else.
  if (gender != NameGender::Unknown) {
    if (entity.gender == NameGender::Unknown)
      entity.gender = gender;
    else if (entity.gender != gender)
      entity.gender_conflict = true;
  }
  // One entity may stand under several surnames when its forms differ in them, but just once in
  // each list.
  auto& list = m_by_surname[name->surname];
  if (std::find(list.begin(), list.end(), index) == list.end()) list.push_back(index);
  entity.names.push_back(std::move(*name));
}

// The type comes from the map's record, not from `category`. A token without a record is ignored,
// so the record must exist in the map before its form is added here.
void MatterIdentities::add_form(const std::string& token, std::string_view category, std::string_view form) {
  if (!has_name_forms(category) && !m_by_token.count(token)) return;
  const Json* record = m_map.record_with_token(token);
  const std::string type = record ? string_member(*record, "type") : std::string();
  if (!is_person_type(type) && !is_org_type(type)) return;
  Entity& entity = entity_for(token, is_person_type(type));
  if (record) entity.canonical = string_member(*record, "canonical");
  index_form(m_by_token.at(token), form);
}

// Returns the people the name could mean, in index order. `by_title` and `note` are set only when
// a title decides between two or more; the full list is returned even then, so callers can still
// offer the others.
std::vector<size_t> MatterIdentities::fitting_people(const PersonName& name, std::optional<size_t>& by_title,
                                                     std::string& note) const {
  std::vector<size_t> fitting;
  auto it = m_by_surname.find(name.surname);
  if (it == m_by_surname.end()) return fitting;
  // An entity fits when the form can name the same person as every form it already has.
  for (size_t i : it->second) {
    const Entity& entity = m_entities[i];
    if (std::all_of(entity.names.begin(), entity.names.end(),
                    [&](const PersonName& other) { return persons_compatible(name, other); }))
      fitting.push_back(i);
  }
  if (fitting.size() < 2 || name.title_gender == NameGender::Unknown) return fitting;
  // "Mrs Whitcombe" beside Margaret and Thomas Whitcombe: the title fits only one of them.
  std::vector<size_t> same;
  // Being the one match isn't enough: the rest must be known to differ. For "Mrs Whitcombe", a
  // woman and a man give the woman; add a third fitting person of unknown gender and nobody is
  // chosen.
  bool others_differ = true;
  for (size_t i : fitting) {
    const Entity& entity = m_entities[i];
    if (!entity.gender_conflict && entity.gender == name.title_gender)
      same.push_back(i);
    else if (entity.gender_conflict || entity.gender == NameGender::Unknown)
      others_differ = false;
  }
  if (same.size() == 1 && others_differ) {
    by_title = same.front();
    note = std::string("Chosen by ") + title_word(name.title_gender) + " title among " +
           std::to_string(fitting.size()) + " people of that surname";
  }
  return fitting;
}

// People without a map record get tokens "unsaved:0", "unsaved:1" and so on. The map can't decode
// these, which is how mark keeps them out of its results.
void MatterIdentities::add_unsaved_person(std::string_view form) {
  // As encoding would: a form of the one person it can be, else a person of its own.
  const IdentityMatch found = match("PERSON", form);
  const std::string token = found.token ? *found.token : "unsaved:" + std::to_string(m_unsaved++);
  Entity& entity = entity_for(token, true);
  if (entity.canonical.empty()) entity.canonical = strip(form);
  index_form(m_by_token.at(token), form);
}

IdentityMatch MatterIdentities::match(std::string_view category, std::string_view value) const {
  IdentityMatch result;
  const auto name = category == "PERSON" ? parse_person_name(value) : std::nullopt;
  if (auto token = m_map.token_for(value)) {
    result.token = token;
    result.known = true;
    // A bare surname saved for one person may fit others too. The map's token is kept and
    // shared_surname warns of the rivals, unless a title decides, in which case its choice
    // replaces that token.
    if (name && name->given.empty()) {
      std::optional<size_t> by_title;
      const auto fitting = fitting_people(*name, by_title, result.note);
      if (fitting.size() > 1) {
        for (size_t i : fitting) result.candidates.push_back({m_entities[i].token, m_entities[i].canonical});
        if (by_title)
          result.token = m_entities[*by_title].token;
        else
          result.shared_surname = true;
      }
    }
    return result;
  }
  // Two organisations with the same key yield candidates and no token; nothing like a title exists
  // to choose between them.
  if (category == "ORG") {
    const std::string key = organisation_key(value);
    auto it = m_by_org_key.find(key);
    if (key.empty() || it == m_by_org_key.end()) return result;
    for (size_t i : it->second) result.candidates.push_back({m_entities[i].token, m_entities[i].canonical});
    if (result.candidates.size() == 1) result.token = result.candidates.front().token;
    return result;
  }
  // Categories other than PERSON end here as well, since `name` is parsed for PERSON alone: they
  // match by the map's exact lookup or not at all.
  if (!name) return result;
  std::optional<size_t> by_title;
  const auto fitting = fitting_people(*name, by_title, result.note);
  for (size_t i : fitting) result.candidates.push_back({m_entities[i].token, m_entities[i].canonical});
  if (fitting.size() == 1)
    result.token = result.candidates.front().token;
  else if (by_title)
    result.token = m_entities[*by_title].token;
  return result;
}

// Returns the token for the value, adding an alias or a new entity to the map when needed.
// `identities` has to see the same entities as `map`, because add_form looks up the record of the
// token just written.
std::string encode_identity(EntityMap& map, MatterIdentities& identities, std::string_view category,
                            std::string_view value) {
  // A value whose key is empty gets no token and is returned as it came.
  if (value_key(value).empty()) return std::string(value);
  if (auto known = map.token_for(value)) return *known;
  const IdentityMatch found = identities.match(category, value);
  if (found.token) {
    const std::string& token = *found.token;
    const Json* record = map.record_with_token(token);
    // Copied before the alias is added, so the new spelling has no say in how its own capitals are
    // judged.
    std::vector<std::string> forms = record ? forms_of(*record) : std::vector<std::string>{};
    const std::string form = running_text_case(strip(value), forms);
    map.add_alias(token, strip(value));
    if (record && category == "PERSON") {
      const std::string canonical = string_member(*record, "canonical");
      auto mine = parse_person_name(form);
      auto theirs = parse_person_name(canonical);
      // The fullest form stands for the person; a caption's capitals give way to running text.
      const bool fuller = mine && theirs && fuller_person_form(*mine, form, *theirs, canonical);
      if (fuller)
        map.promote_canonical(token, form);
      else if (running_text_case(canonical, forms) != canonical && value_key(canonical) == value_key(form))
        map.promote_canonical(token, running_text_case(canonical, forms));
    } else if (record && category == "ORG") {
      const std::string canonical = string_member(*record, "canonical");
      // An organisation's canonical form changes only when it would be recased and the new form
      // would not; length plays no part, unlike for people.
      if (running_text_case(canonical) != canonical && running_text_case(form) == form)
        map.promote_canonical(token, form);
    }
    identities.add_form(token, category, value);
    return token;
  }
  // A new entity; a person first seen in a caption's capitals is stored as running text writes it.
  const std::string stored = category == "PERSON" ? running_text_case(strip(value)) : strip(value);
  // A name that fits several people with no title to decide also lands here and becomes an entity
  // of its own, rather than being tied to one of them by guesswork.
  const std::string token = map.encode(category, stored);
  identities.add_form(token, category, stored);
  return token;
}

namespace {

/// Longest title a name can carry, in code points, with room to spare: a word before a
/// surname that is longer is no title.
constexpr size_t kLongestTitle = 64;

}  // namespace

/// A bare surname written after a title ("Mrs Whitcombe") is found without the title; where
/// the surname could be several people, the title is what tells them apart, so the finding
/// takes it in (its text and start move to the title).
void MapMarker::take_in_title(Json& record) {
  // Running this twice on a record is harmless: once the title is in the text, the name parses as
  // titled and the function returns. That matters because note works on a copy and mark repeats
  // the step on the record itself.
  if (record.value("category", "") != "PERSON") return;
  const auto name = parse_person_name(record.value("text", ""));
  if (!name || !name->given.empty() || name->titled) return;
  const size_t start = record.value("start", size_t{0});
  const size_t size = m_index ? m_index->size() : m_text.size();
  // A title needs at least one character and a blank before the surname, so a start below 2 leaves
  // no room.
  if (start < 2 || start > size) return;
  // The text just before the finding, long enough to hold any title and the blank after it.
  const size_t from = start > kLongestTitle + 1 ? start - kLongestTitle - 1 : 0;
  // Keeps the decoded slice alive, as `before` is only a view into it.
  std::u32string owned;
  std::u32string_view before;
  if (m_index) {
    owned = to_u32(m_index->slice(from, start));
    before = owned;
  } else {
    before = m_text.substr(from, start - from);
  }
  // A slice of unexpected length would make the offsets below wrong. The character before the
  // surname must be a plain space, so a title on the previous line isn't taken.
  if (before.size() != start - from || before.back() != U' ') return;
  // For "Mrs Whitcombe" with start 4, `before` is "Mrs " and `word` walks from 3 back to 0, giving
  // the title "Mrs" and a new start of 0.
  size_t word = before.size() - 1;
  while (word > 0 && before[word - 1] != U' ' && before[word - 1] != U'\n' && before[word - 1] != U'\t' &&
         before[word - 1] != U'(')
    --word;
  if (word == 0 && from > 0) return;  // a word this long is no title
  const std::string title = to_utf8(before.substr(word, before.size() - 1 - word));
  if (title.empty() || !is_name_title(title)) return;
  record["text"] = title + " " + record.value("text", "");
  record["start"] = from + word;
}

MapMarker::MapMarker(const EntityMap& map, std::u32string_view text) : m_map(map), m_text(text), m_identities(map) {}

// The index is kept as a pointer and read during note and mark, so it must outlive the marker.
MapMarker::MapMarker(const EntityMap& map, CodePointIndex& text) : m_map(map), m_index(&text), m_identities(map) {}

void MapMarker::reserve(size_t records) { m_found.reserve(records); }

// Call once per record, in order, before the first mark. Equal findings share one match result,
// which spares repeated lookups; m_found still gets an entry for each record.
void MapMarker::note(const Json& raw) {
  Json record = raw;
  take_in_title(record);
  const std::string category = record.value("category", "");
  const std::string text = record.value("text", "");
  // What the map alone says of each finding: the people named in full join only afterwards.
  std::string key = category;
  // The separator keeps category and text apart, so that "AB" with "C" and "A" with "BC" don't
  // make the same key.
  key += '\0';
  key += text;
  auto [it, fresh] = m_distinct_of.try_emplace(std::move(key), static_cast<uint32_t>(m_distinct.size()));
  if (fresh) {
    m_distinct.push_back(m_identities.match(category, text));
    // The key stays put in its node: a view of its text serves for the person below.
    m_distinct_text.push_back(std::string_view(it->first).substr(category.size() + 1));
    const auto name = category == "PERSON" ? parse_person_name(text) : std::nullopt;
    m_full_name.push_back(name && !name->given.empty());
  }
  m_found.push_back(it->second);
  if (m_full_name[it->second]) m_unsaved_people.push_back(it->second);
}

// Must see the records in the order they were noted, since m_next pairs them by position; a call
// beyond the noted records throws from at(). Returns whether the record ends up ambiguous.
bool MapMarker::mark(Json& record) {
  // A surname depends on everyone of that surname, the people this document names in full included.
  if (m_next == 0) {
    for (uint32_t person : m_unsaved_people) m_identities.add_unsaved_person(m_distinct_text[person]);
    m_unsaved_people = {};
  }
  take_in_title(record);
  auto in_map = [&](const std::string& token) { return m_map.decode(token).has_value(); };
  const std::string text = record.value("text", "");
  const std::string category = record.value("category", "");
  if (m_map.is_rejected(text)) record["rejected"] = true;
  // This record's own copy: what follows changes it for this record alone.
  IdentityMatch match = m_distinct.at(m_found.at(m_next++));
  const auto name = category == "PERSON" ? parse_person_name(text) : std::nullopt;
  // Say the map holds Thomas Whitcombe and the document also names Margaret Whitcombe. The map
  // alone gives Thomas for a bare "Whitcombe"; with both fitting, the token is dropped and the
  // finding becomes ambiguous. If one unsaved person is settled on instead, the record gets no map
  // token.
  if (name && name->given.empty()) {
    const IdentityMatch among_all = m_identities.match(category, text);
    if (among_all.token && !among_all.shared_surname &&
        (!among_all.known || !among_all.note.empty() || among_all.candidates.size() < 2)) {
      record["ambiguous"] = false;
      if (!among_all.note.empty()) record["map_note"] = among_all.note;
      match.token = in_map(*among_all.token) ? among_all.token : std::nullopt;
      match.note.clear();
      match.candidates.clear();
    } else if (among_all.candidates.size() > 1) {
      match.token.reset();
      match.candidates = among_all.candidates;
    }
  }
  const IdentityMatch& found_here = match;
  if (found_here.token) {
    record["map_token"] = *found_here.token;
    record["map_value"] = m_map.decode(*found_here.token).value_or("");
    if (!found_here.note.empty()) record["map_note"] = found_here.note;
  } else if (found_here.candidates.size() > 1) {
    Json candidates = Json::array();
    // Unsaved people are left out of the list, so it may hold a single entry, or be absent, while
    // the finding is still ambiguous.
    for (const auto& c : found_here.candidates)
      if (in_map(c.token)) candidates.push_back(Json{{"token", c.token}, {"canonical", c.canonical}});
    if (!candidates.empty()) record["map_candidates"] = std::move(candidates);
    record["ambiguous"] = true;  // which of them is meant is the user's call
  }
  // Aliases the map assigns to a different entity are removed; those it doesn't know stay. Without
  // a token for this record, every alias the map knows goes.
  if (auto aliases = record.find("aliases"); aliases != record.end() && aliases->is_array()) {
    Json kept = Json::array();
    const std::optional<std::string> mine = found_here.token;
    for (const auto& alias : *aliases) {
      if (!alias.is_string()) continue;
      const auto theirs = m_map.token_for(alias.get<std::string>());
      if (!theirs || (mine && *theirs == *mine)) kept.push_back(alias);
    }
    if (kept.empty())
      record.erase("aliases");
    else
      *aliases = std::move(kept);
  }
  // A flag the record already carried counts too, unless the surname step above cleared it.
  return record.value("ambiguous", false);
}

// Two full passes are needed: a surname early in the document may depend on a person named in full
// near its end.
int mark_from_map(const EntityMap& map, Json& records, std::u32string_view text) {
  MapMarker marker(map, text);
  for (const auto& record : records) marker.note(record);
  int ambiguous = 0;
  for (auto& record : records)
    if (marker.mark(record)) ++ambiguous;
  return ambiguous;
}

}  // namespace velmora::engine

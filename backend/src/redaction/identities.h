#pragma once
// One person or organisation is one entity across the whole matter: a form of a name that
// the map does not hold yet ("MARGARET E. WHITCOMBE" in a caption, "Mrs Whitcombe" in a
// letter) is matched against the people and organisations the map already holds, so that it
// takes their token instead of a new one. Where the form could be several of them (two
// people share a surname), it is offered with all the candidates and joined to none, unless
// a gendered title picks exactly one.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "detection/person_variants.h"
#include "tokens/entity_map.h"
#include "util/text.h"

namespace velmora::engine {

struct IdentityCandidate {
  std::string token;
  std::string canonical;
};

/// Where a value stands in the matter's map.
struct IdentityMatch {
  std::optional<std::string> token;           ///< the entity the value is (or will be) a form of
  bool known = false;                         ///< the value key itself is already in the map
  std::vector<IdentityCandidate> candidates;  ///< several entities it could be: for the user to choose
  std::string note;                           ///< how a candidate was chosen, for the review
  /// A bare surname the map already holds for one person, while others share it: which one is
  /// meant is for the user to say (`candidates` lists them).
  bool shared_surname = false;
};

/// The active people and organisations of a map, indexed by surname and by organisation key.
/// Kept in step with the map by the encoders through add_form().
class MatterIdentities {
 public:
  explicit MatterIdentities(const EntityMap& map);

  /// The entity `value` of `category` belongs to, as far as the map can tell.
  IdentityMatch match(std::string_view category, std::string_view value) const;

  /// Records that `form` is now a form of the entity `token` (created or joined).
  void add_form(const std::string& token, std::string_view category, std::string_view form);

  /// Counts a person named in full who is not in the map yet, as encoding would file them (a
  /// form of the one person they can be, else someone new, whose token then starts
  /// "unsaved:"), so that a surname is matched against them too.
  void add_unsaved_person(std::string_view form);

 private:
  struct Entity {
    std::string token;
    std::string canonical;
    bool person = false;
    std::vector<PersonName> names;  ///< every form, parsed (people)
    /// The forms `names` holds: a form given again changes nothing, and a long document
    /// gives the same few forms tens of thousands of times.
    std::unordered_set<std::string> forms;
    NameGender gender = NameGender::Unknown;
    bool gender_conflict = false;
  };
  Entity& entity_for(const std::string& token, bool person);
  /// People whose every form can be `name`; one of them chosen by a gendered title when the
  /// title fits exactly one (`note` says so).
  std::vector<size_t> fitting_people(const PersonName& name, std::optional<size_t>& by_title, std::string& note) const;
  void index_form(size_t entity, std::string_view form);

  const EntityMap& m_map;
  std::vector<Entity> m_entities;
  std::unordered_map<std::string, size_t> m_by_token;
  std::unordered_map<std::string, std::vector<size_t>> m_by_surname;
  std::unordered_map<std::string, std::vector<size_t>> m_by_org_key;
  size_t m_unsaved = 0;
};

/// Whether `category` is one whose differing forms can be one entity (people, organisations).
bool has_name_forms(std::string_view category);

/// The token for `value`: its own when the map knows its key; else, for a person or an
/// organisation that matches exactly one entity, that entity's, the value becoming one of its
/// forms and the fullest form of a person its canonical value; else a new entity. A person's
/// or organisation's value written all in capitals is stored in the letter case of running
/// text. `identities` is kept in step.
std::string encode_identity(EntityMap& map, MatterIdentities& identities, std::string_view category,
                            std::string_view value);

/// Marks detection records (their JSON form, found in `text`) with what the map says of them,
/// for the review: `map_token` and `map_value` (the token the value has or will take),
/// `map_note` (a title chose among several people), `map_candidates` (the entities a name
/// could be, the record then flagged ambiguous), `rejected` (the user rejected the value
/// earlier in the matter). A bare surname after a title takes the title in (text and start
/// move to it), since the title is what tells people of one surname apart; the people the
/// records name in full count as candidates too. Aliases the map holds for another entity
/// are dropped, so "Also written as" lists only forms of this one. Returns how many records
/// are ambiguous now.
int mark_from_map(const EntityMap& map, Json& records, std::u32string_view text);

/// mark_from_map one record at a time, for findings too many to hold as JSON at once: every
/// record is given to note() in order, then each, as note() saw it, to mark() in the same
/// order. `map` and `text` must outlive the marker.
class MapMarker {
 public:
  MapMarker(const EntityMap& map, std::u32string_view text);
  /// The same over UTF-8 text, read through its index.
  MapMarker(const EntityMap& map, CodePointIndex& text);
  /// Room for `records` records, when their number is known: note() keeps a few bytes each.
  void reserve(size_t records);
  void note(const Json& record);
  /// Marks the next record; whether it is ambiguous now.
  bool mark(Json& record);

 private:
  void take_in_title(Json& record);

  const EntityMap& m_map;
  std::u32string_view m_text;
  CodePointIndex* m_index = nullptr;  ///< the text, when it is given as UTF-8
  MatterIdentities m_identities;
  /// What the map says of each distinct finding (category, text), and which of them each
  /// record is: a long document repeats the same few values thousands of times.
  std::vector<IdentityMatch> m_distinct;
  std::unordered_map<std::string, uint32_t> m_distinct_of;
  std::vector<std::string_view> m_distinct_text;
  std::vector<bool> m_full_name;  ///< a person named with a given name
  std::vector<uint32_t> m_found;
  /// The people named in full, one entry per record, in order (as distinct findings).
  std::vector<uint32_t> m_unsaved_people;
  size_t m_next = 0;
};

}  // namespace velmora::engine

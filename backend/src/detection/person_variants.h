#pragma once
// Person-name variants, the part of reconciliation that links "J. Smith", "Smith" and
// "Mr. John Smith" to "John Smith"; and the rules by which two forms of a person's or an
// organisation's name can be one entity across the documents of a matter.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detection/detection.h"

namespace velmora::engine {

/// What a gendered title in front of a name says ("Mrs", "Mr"); Unknown for none or "Dr".
enum class NameGender { Unknown, Female, Male };

/// A person's name taken apart. Words are compared as value keys fold them, without periods.
struct PersonName {
  std::vector<std::string> given;  ///< given names and initials, in order
  std::vector<bool> initial;       ///< whether each given word is a single letter
  std::string surname;             ///< the last word (or the word before a comma: "WHITCOMBE, MARGARET")
  NameGender title_gender = NameGender::Unknown;
  bool titled = false;  ///< a title or honorific stood in front
};

/// The name's parts: leading titles and honorifics and trailing suffixes (Jr., III, Esq.)
/// set aside, commas dropped. Nothing when no word is left.
std::optional<PersonName> parse_person_name(std::string_view value);

/// Whether `word` is a title or honorific written in front of names ("Mrs", "Dr.", "Justice").
bool is_name_title(std::string_view word);

/// Two forms that can name one person: the same surname, and given names that agree name by
/// name, where an initial stands for a name it begins ("Margaret E." ~ "Margaret Eleanor" ~
/// "M. E."); one side may have more given names or none at all; the genders a title or a
/// common given name tells must not disagree ("Mrs Whitcombe" is not Thomas). "Thomas A."
/// and "Margaret E." never agree.
bool persons_compatible(const PersonName& a, const PersonName& b);

/// The gender a given name usually has, from a short list of common names (Unknown for
/// names not on it).
NameGender given_name_gender(std::string_view given);

/// How much of the name a form gives, for choosing the fullest form: more given names, then
/// more written out, then more characters.
bool fuller_person_form(const PersonName& a, std::string_view a_text, const PersonName& b, std::string_view b_text);

/// An organisation's name as compared: folded, "&" read as "and", a leading "The", commas,
/// full stops and a trailing legal form (LLP, Inc., Ltd., N.A., ...) left out. Empty when
/// nothing is left.
std::string organisation_key(std::string_view value);

/// A form written all in capitals (a caption) in the letter case of running text: each word
/// as another form writes it, else with a capital first letter ("MARGARET E. WHITCOMBE" ->
/// "Margaret E. Whitcombe", "O'BRIEN" -> "O'Brien"; suffixes such as "III" stay). Forms
/// with a lower-case letter come back unchanged.
std::string running_text_case(std::string_view form, const std::vector<std::string>& other_forms = {});

/// Groups the PERSON detections by their names with a leading honorific removed, longest name
/// first (stable). Each name not yet grouped opens a group, and every later one joins it that,
/// against the opening name in lower case, is equal, is an initial plus the same surname, is
/// a single word inside a name of several words, or has a similarity ratio of at least
/// PERSON_VARIANT_SIMILARITY. The opening detection gets the other members' differing texts
/// as aliases (group order) and 0.05 more confidence per member, up to 1.0; the members stay.
///
/// Runs in time about linear in the number of detections for real documents: identical
/// names are compared once, each rule looks its candidates up in an index, and a ratio is
/// only computed for names whose lengths and letters can reach the threshold.
void group_person_variants(std::vector<Detection>& detections);

/// What grouping makes of one group of person mentions, for a text whose mentions are held by
/// their texts alone.
struct PersonGroup {
  uint32_t canonical = 0;  ///< the mention that opened the group (an index into the mentions)
  uint32_t members = 0;    ///< how many other mentions joined it
  /// The texts of the members that differ from the canonical's, in group order, one entry
  /// per member (indexes into the texts).
  std::vector<uint32_t> aliases;
};

/// group_person_variants over the PERSON mentions of a text given by their texts alone:
/// `mention_text` holds each mention's text, in text order, as an index into `texts`, which
/// holds each distinct text once. Returns the groups that have members, in the order they
/// opened. A long document names the same few people tens of thousands of times, so the work
/// and the memory go by distinct names, apart from four bytes a mention.
std::vector<PersonGroup> group_person_mentions(const std::vector<std::string>& texts,
                                               const std::vector<uint32_t>& mention_text);

/// The confidence of a canonical mention of `confidence` once `members` others joined it.
double grouped_confidence(double confidence, size_t members);

}  // namespace velmora::engine

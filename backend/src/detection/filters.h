#pragma once
// Plausibility filters for named-entity candidates: pure predicates over a candidate's text
// with built-in word lists. Legal documents are full of words a recogniser takes for names
// (party roles, defined mortgage terms, boilerplate, kinds of legal entity, OCR noise); these
// tests let the named-entity pass drop them and let reconciliation recognise roles.
//
// "Words" are the pieces between runs of white space, punctuation left on them.
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace velmora::engine {

// ---- legal role keywords, in the order the role patterns try them ----

inline constexpr std::array<std::string_view, 6> ROLE_TITLES = {"judge", "justice",    "magistrate",
                                                                "honor", "honourable", "honorable"};
inline constexpr std::array<std::string_view, 9> ROLE_PARTIES = {"plaintiff",  "defendant",   "respondent",
                                                                 "petitioner", "appellant",   "appellee",
                                                                 "claimant",   "complainant", "intervenor"};
inline constexpr std::array<std::string_view, 15> ROLE_PROFESSIONALS = {
    "attorney", "counsel", "esquire", "esq",      "lawyer",     "paralegal",        "clerk", "bailiff", "sheriff",
    "deputy",   "officer", "notary",  "mediator", "arbitrator", "guardian ad litem"};
inline constexpr std::array<std::string_view, 9> ROLE_ENTITIES = {
    "court", "tribunal", "commission", "department", "bureau", "agency", "division", "board", "authority"};

struct LegalRoleGroup {
  std::string_view name;
  std::span<const std::string_view> keywords;
};

/// LEGAL_ROLE_KEYWORDS: the groups titles, roles, professionals, entities, in this order.
inline constexpr std::array<LegalRoleGroup, 4> LEGAL_ROLE_KEYWORDS = {{
    {"titles", ROLE_TITLES},
    {"roles", ROLE_PARTIES},
    {"professionals", ROLE_PROFESSIONALS},
    {"entities", ROLE_ENTITIES},
}};

/// The honorifics a name may start with (any letter case, optional period, then white space).
inline constexpr std::string_view HONORIFICS_PATTERN = R"(^(?:Mr|Mrs|Ms|Miss|Dr|Prof|Hon|Rev|Sr|Jr|Esq|Atty)\.?\s+)";

// ---- word lists (lower case; built once, safe to read from any thread) ----

using WordSet = std::unordered_set<std::string_view>;

const WordSet& legal_role_keyword_set();   ///< all 39 role keywords
const WordSet& skip_persons();             ///< 105 entries that are never a person's name
const WordSet& skip_orgs();                ///< 30 entries that are never an organisation
const WordSet& legal_term_words();         ///< 65 words of defined legal terms
const WordSet& common_words();             ///< 59 boilerplate words
const WordSet& legal_entity_types();       ///< 17 kinds of legal entity
const WordSet& entity_type_first_words();  ///< 6 words that open a kind of legal entity
const WordSet& org_indicators();           ///< 42 words that mark an organisation name
const WordSet& function_words();           ///< 24 short grammatical words

// ---- predicates (UTF-8 text in) ----

/// A role keyword occurs anywhere in the lower-cased text (substring test: "Courtney" counts).
bool is_legal_role(std::string_view text);

/// The trimmed, lower-cased text is a skip entry, consists only of skip entries, or lies
/// inside a multi-word skip entry ("ann" in "fannie mae").
bool is_skip_person(std::string_view text);

/// Some lower-cased word is a legal term word (punctuation stays on words).
bool looks_like_legal_term(std::string_view text);

/// The text looks like OCR noise: vowel-less or consonant-heavy words, or a function word
/// among short unknown words ("Bank of Avalon"). An empty text counts as noise.
bool looks_like_ocr_garble(std::string_view text);

/// A run of `length` or more characters other than a, e, i, o, u.
bool has_long_consonant_cluster(std::u32string_view word, size_t length);

/// Every lower-cased word is a common word.
bool is_common_word(std::string_view text);

/// The text names a kind of legal entity ("Delaware statutory trust") rather than an entity.
bool is_legal_entity_type(std::string_view text);

/// The text looks like a real organisation name.
bool has_org_indicator(std::string_view text);

/// The proper name of a public body, a firm or a trust ("Department of Human Services",
/// "Board of Elections of the County", "Kowalczyk Family Trust"): two or more capitalised
/// words, every word but the short function words capitalised, at least one of them more
/// than a role, legal-term or boilerplate word, and none a party's role. Such a name holds
/// "department" or "trust" without being a role or a defined term.
bool names_an_organisation(std::string_view text);

/// The text is a piece of a legal citation, not a name: every word is an abbreviation with
/// its full stop or a word of reporter and statute titles ("R. Civ", "Cal.", "Civ. Code",
/// "U.S.C.").
bool is_citation_piece(std::string_view text);

/// The text is a label or a heading word of a form, not a name ("IBAN", "SSN", "DEA No.",
/// "FIRST-CLASS MAIL", "MAC", "CSS").
bool is_form_label(std::string_view text);

/// One word naming a statute of another language ("Wehrgesetz", "Strafprozessordnung",
/// "Ceza Kanunu"): a law, not a place.
bool is_statute_name(std::string_view text);

/// The name without one leading honorific, trimmed ("Mrs. Jane Doe" -> "Jane Doe").
std::string strip_honorific(std::string_view name);

/// The words of a text: pieces between runs of white space (as Python's str.split()).
std::vector<std::u32string> split_words(std::u32string_view text);

}  // namespace velmora::engine

#pragma once
// The token scheme: every hidden value becomes "[[LABEL:NNN]]". Holds the category table, the
// canonical token grammar, the repair of tokens that outside tools have damaged, and the scan
// for tokens that were rewritten as prose ("Person 1").
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tokens/regex.h"

namespace velmora::engine {

struct CategoryTokenLabel {
  std::string_view category;
  std::string_view label;       ///< The word inside the token.
  std::string_view prose_word;  ///< How a tool that rewrites tokens as prose spells the label.
};

/// Category -> token label, in the order used wherever labels are listed or joined. The first
/// BASE_CATEGORY_COUNT rows are the categories every matter starts with a counter for; the
/// identifier categories after them (dates of birth, identity, vehicle and network numbers)
/// get their counter when first used, so a matter's map file keeps its form until then.
inline constexpr std::array<CategoryTokenLabel, 15> CATEGORY_TOKEN_LABEL = {{
    {"PERSON", "PERSON", "Person"},
    {"ORG", "ORG", "Organization"},
    {"LOCATION", "LOCATION", "Location"},
    {"ADDRESS", "ADDRESS", "Address"},
    {"SSN", "SSN", "SSN"},
    {"PHONE", "PHONE", "Phone"},
    {"EMAIL", "EMAIL", "Email"},
    {"CASE_NUMBER", "CASE_NUM", "Case"},
    {"ACCOUNT", "ACCOUNT", "Account"},
    {"PARCEL", "PARCEL", "Parcel"},
    {"DATE", "DATE", "Date"},
    {"ID_NUMBER", "ID", "ID"},
    {"VEHICLE", "VEHICLE", "Vehicle"},
    {"NETWORK", "NET", "Network"},
    {"DEMOGRAPHIC", "DEMOGRAPHIC", "Demographic"},
}};

/// How many leading rows of CATEGORY_TOKEN_LABEL a new entity map holds counters for.
inline constexpr size_t BASE_CATEGORY_COUNT = 10;

/// The category whose token label is `label` ("CASE_NUM" -> "CASE_NUMBER", "ID" ->
/// "ID_NUMBER"); a label outside the table is its own category.
std::string category_for_label(std::string_view label);

/// The category's label from the table, or the category upper-cased when the table lacks it.
std::string token_label_for(std::string_view category);

/// "[[" label ":" ordinal zero-padded to three digits "]]", e.g. make_token("ORG", 42) ->
/// "[[ORG:042]]".
std::string make_token(std::string_view label, int64_t ordinal);

/// Source text of the canonical grammar: `\[\[(?:PERSON|ORG|...|PARCEL):\d{3,4}\]\]`.
const std::u32string& token_pattern_source();

/// The canonical grammar compiled once (TOKEN_PATTERN). Safe to use from several threads;
/// call it rather than caching it from a static initialiser in another file.
const Regex& token_pattern();

/// A canonical token found in a text, as code-point offsets.
struct TokenSpan {
  size_t start;
  size_t end;
};

/// Every canonical token of `text`, left to right.
std::vector<TokenSpan> find_tokens(std::u32string_view text);

/// A token as an outside tool may have written it (blanks or line breaks inside, label in
/// any letter case, one to four digits), with its canonical form.
struct TokenVariant {
  size_t start;
  size_t end;
  std::string token;  ///< the canonical form
};

/// Every token, damaged or canonical, of `text`, left to right.
std::vector<TokenVariant> find_token_variants(std::u32string_view text);

/// Tokens written more loosely than find_token_variants accepts: one bracket or parenthesis
/// instead of two, braces, a blank, "#", "-" or "_" for the colon, a pair left unclosed
/// ("[PERSON:015]", "[[PERSON 15]]", "(PERSON:015)", "[[PERSON:015]"). Whether such a text
/// was meant as a token only the map can say, so callers rewrite it only to a token the map
/// knows. Canonical tokens are not listed.
std::vector<TokenVariant> find_loose_token_variants(std::u32string_view text);

/// Text that looks like a token without being one of the canonical grammar: anything short in
/// double brackets, or a label in capitals and a number in one pair of brackets, parentheses
/// or braces ("[[PERSN:015]]", "[[PERSON:10000]]", "(DATE:3)").
std::vector<TokenSpan> find_token_like(std::u32string_view text);

/// Rewrites every damaged token (blanks or line breaks inside, label in any letter case,
/// one to four digits) to its canonical form. Returns the text and the number of matches
/// whose text changed; canonical tokens match too but are not counted.
std::pair<std::u32string, int> normalize_token_variants(std::u32string_view text);
std::pair<std::string, int> normalize_token_variants(std::string_view utf8);

/// One warning per place where a token looks rewritten as prose ("Person 1"), in text order:
/// `Possible rewritten token: "{match}" (AI may have expanded a token)`.
std::vector<std::string> detect_prose_rewrites(std::u32string_view text);
std::vector<std::string> detect_prose_rewrites(std::string_view utf8);

}  // namespace velmora::engine

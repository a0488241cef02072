/*
 * Finds, repairs and reports tokens with regular expressions, four of the five built from the rows
 * of CATEGORIES, so a new row reaches those four by itself. Each pattern is compiled on first use
 * and kept in a function-local static. The scans work on UTF-32 text and return code-point offsets
 * into the caller's text; the UTF-8 overloads convert first. Damaged spellings are read into a
 * label and a number and written anew by make_token, which normalize_token_variants then splices
 * into the text.
 */
#include "tokens/tokens.h"

#include <unicode/uchar.h>

#include <cstdlib>

#include "util/text.h"

namespace velmora::engine {
namespace {

// The words enter the patterns unescaped, so a table row must not hold characters that mean
// something in a regular expression.
std::string joined_labels(bool prose) {
  std::string out;
  for (const auto& entry : CATEGORIES) {
    if (!out.empty()) out += '|';
    out += prose ? entry.prose_word : entry.label;
  }
  return out;
}

// The patterns are kept in the Python dialect they were designed in; the translation makes
// PCRE2's \s and case-insensitive letters accept exactly what Python's do.
const Regex& fuzzy_token_pattern() {
  // Blanks may stand at every joint but not inside the label or the number: "[ [org : 7] ]" gives
  // group 1 "org" and group 2 "7". The callers read these groups by number.
  static const Regex pattern =
      Regex::from_python(R"(\[[\s]*\[[\s]*((?i:)" + joined_labels(false) + R"())[\s]*:[\s]*(\d{1,4})[\s]*\][\s]*\])");
  return pattern;
}

const Regex& loose_token_pattern() {
  // The opening and the optional closing are matched independently, so "(ORG 15]" and "[ORG 15"
  // both match. As nothing need follow the number, (?!\d) is what keeps "[ORG 12345" from matching
  // on its first four digits.
  static const Regex pattern = Regex::from_python(
      R"((?:\[[\s]*\[?|\([\s]*\(?|\{[\s]*\{?)[\s]*((?i:)" + joined_labels(false) +
      R"())(?:[\s]*[:#_\-][\s]*|[\s]+)(\d{1,4})(?!\d)(?:[\s]*\](?:[\s]*\])?|[\s]*\)(?:[\s]*\))?|[\s]*\}(?:[\s]*\})?)?)");
  return pattern;
}

const Regex& token_like_pattern() {
  static const Regex pattern =
      Regex::from_python(R"(\[\[[^\[\]\n]{1,40}\]\]|[\[\(\{][\s]*[A-Z][A-Z_]+[\s]*[:#][\s]*\d+[\s]*[\]\)\}])");
  return pattern;
}

const Regex& prose_rewrite_pattern() {
  static const Regex pattern = Regex::from_python(R"(\b(?:)" + joined_labels(true) + R"()\s+(\d{1,4})\b)");
  return pattern;
}

// Digits as int() reads them: any decimal digit of any script.
int64_t decimal_value(std::u32string_view digits) {
  // The callers pass what \d{1,4} matched, so the value stays within 9999. A character that is no
  // digit would add -1.
  int64_t value = 0;
  for (char32_t c : digits) value = value * 10 + u_charDigitValue(static_cast<UChar32>(c));
  return value;
}

}  // namespace

const std::u32string& token_pattern_source() {
  // Three or four digits is what make_token writes for 0 to 9999; "[[ORG:42]]" and "[[ORG:10000]]"
  // both fall outside.
  static const std::u32string source = to_u32(R"(\[\[(?:)" + joined_labels(false) + R"():\d{3,4}\]\])");
  return source;
}

const Regex& token_pattern() {
  static const Regex pattern(token_pattern_source());
  return pattern;
}

std::vector<TokenSpan> find_tokens(std::u32string_view text) {
  std::vector<TokenSpan> spans;
  token_pattern().for_each_match(text, [&](const RegexMatch& m) { spans.push_back({m.start(), m.end()}); });
  return spans;
}

std::vector<TokenVariant> find_token_variants(std::u32string_view text) {
  std::vector<TokenVariant> found;
  fuzzy_token_pattern().for_each_match(text, [&](const RegexMatch& m) {
    const std::u32string_view label = text.substr(m.start(1), m.end(1) - m.start(1));
    const std::u32string_view ordinal = text.substr(m.start(2), m.end(2) - m.start(2));
    // The number is reread, not copied: "[[ org:7 ]]" becomes "[[ORG:007]]", and "[[ORG:0042]]"
    // becomes "[[ORG:042]]".
    found.push_back({m.start(), m.end(), make_token(to_upper(to_utf8(label)), decimal_value(ordinal))});
  });
  return found;
}

std::vector<TokenVariant> find_loose_token_variants(std::u32string_view text) {
  std::vector<TokenVariant> found;
  loose_token_pattern().for_each_match(text, [&](const RegexMatch& m) {
    const std::u32string_view label = text.substr(m.start(1), m.end(1) - m.start(1));
    const std::u32string_view ordinal = text.substr(m.start(2), m.end(2) - m.start(2));
    // The canonical form is needed before the test below, since the loose pattern matches
    // canonical tokens too.
    std::string token = make_token(to_upper(to_utf8(label)), decimal_value(ordinal));
    if (to_utf8(text.substr(m.start(), m.end() - m.start())) == token) return;  // already canonical
    found.push_back({m.start(), m.end(), std::move(token)});
  });
  return found;
}

std::vector<TokenSpan> find_token_like(std::u32string_view text) {
  std::vector<TokenSpan> spans;
  token_like_pattern().for_each_match(text, [&](const RegexMatch& m) {
    const std::u32string_view match = text.substr(m.start(), m.end() - m.start());
    // A match is dropped only when the strict grammar covers it from end to end: "[[ORG:042]]"
    // gives 0 to 11, its full length, while "[[ORG:42]]" gives no strict match and is listed.
    bool canonical = false;
    token_pattern().for_each_match(
        match, [&](const RegexMatch& t) { canonical = canonical || (t.start() == 0 && t.end() == match.size()); });
    if (!canonical) spans.push_back({m.start(), m.end()});
  });
  return spans;
}

std::pair<std::u32string, int> normalize_token_variants(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  int changed = 0;
  // End of the part of the input already copied. The splice relies on variants that ascend without
  // overlapping: in "see [[org:7]] now" the variant spans 4 to 13, so "see ", the new token and "
  // now" are joined.
  size_t last = 0;
  for (const auto& variant : find_token_variants(text)) {
    const std::u32string token = to_u32(variant.token);
    if (text.substr(variant.start, variant.end - variant.start) != token) ++changed;
    out.append(text.substr(last, variant.start - last));
    out += token;
    last = variant.end;
  }
  out.append(text.substr(last));
  return {std::move(out), changed};
}

std::pair<std::string, int> normalize_token_variants(std::string_view utf8) {
  // The temporary UTF-32 string lives until the call returns, and the result owns its text, so no
  // view outlives it.
  auto [text, changed] = normalize_token_variants(std::u32string_view(to_u32(utf8)));
  return {to_utf8(text), changed};
}

std::vector<std::string> detect_prose_rewrites(std::u32string_view text) {
  std::vector<std::string> warnings;
  prose_rewrite_pattern().for_each_match(text, [&](const RegexMatch& m) {
    warnings.push_back("Possible rewritten token: \"" + to_utf8(text.substr(m.start(), m.end() - m.start())) +
                       "\" (AI may have expanded a token)");
  });
  return warnings;
}

std::vector<std::string> detect_prose_rewrites(std::string_view utf8) {
  return detect_prose_rewrites(std::u32string_view(to_u32(utf8)));
}

}  // namespace velmora::engine

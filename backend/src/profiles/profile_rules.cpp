/*
 * Finds privacy-sensitive spans in a text and turns single values into their masked or coarser
 * forms. The finders run regular expressions over UTF-32 text and return half-open code-point
 * spans, each with a kind; checksums, nearby labels and range limits drop or relabel candidates,
 * and where several patterns can hit the same place `apart` settles the overlaps. The masking
 * functions take one value and return UTF-8, so nothing here edits the text itself. The patterns
 * are function-local statics, built on first use and then shared by later calls. The word lists
 * serve twice, as pattern alternatives in `find_demographics` and as lookup tables in
 * `demographic_kind`, so a word added to one of them affects both.
 */
#include "profiles/profile_rules.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <unicode/uchar.h>

#include "detection/legal_patterns.h"
#include "detection/patterns.h"
#include "tokens/regex.h"
#include "util/text.h"

namespace velmora::engine {

namespace {

// ASCII digits only, so digits of other scripts are neither counted nor masked by the functions
// built on this.
bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_alnum(char32_t c) { return is_digit(c) || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z'); }

// Drops separators, so that "123-45-6789" and "123 45 6789" give the same nine digits for masking
// and for the Luhn check.
std::u32string digits_of(std::u32string_view value) {
  std::u32string out;
  for (char32_t c : value)
    if (is_digit(c)) out += c;
  return out;
}

// The window of at most `width` code points that ends just before `start`. Near the beginning of
// the text it is shorter, since the subtraction is guarded against wrapping below zero. The result
// is a view into `text` and lives no longer than it does.
std::u32string_view before(std::u32string_view text, size_t start, size_t width) {
  const size_t from = start > width ? start - width : 0;
  return text.substr(from, start - from);
}

// Builds the body of a regex alternation; the words are inserted as they are, so whoever calls
// this must have escaped them already.
std::string join(const std::vector<std::string_view>& words) {
  std::string out;
  for (auto w : words) out += (out.empty() ? "" : "|") + std::string(w);
  return out;
}

// Spans of `re`'s group `group` (0 for the whole match), with `kind`.
void collect(const Regex& re, std::u32string_view text, int group, const std::string& kind,
             std::vector<RuleSpan>& out) {
  // A group that belongs to an alternative not taken is unmatched and has no usable offsets, hence
  // the test. Taking a group rather than the whole match lets a pattern demand a label in front
  // while the span covers only the value.
  re.for_each_match(text, [&](const RegexMatch& m) {
    if (m.matched(group)) out.push_back({m.start(group), m.end(group), kind});
  });
}

// Left to right; where two overlap the earlier (then the longer) stays.
std::vector<RuleSpan> apart(std::vector<RuleSpan> spans) {
  // Ties on the start put the longer span first, so the single pass below keeps it. With [5,9),
  // [5,16) and [12,20) the order becomes [5,16), [5,9), [12,20); the first is kept, and both
  // others start before 16 and are dropped.
  std::sort(spans.begin(), spans.end(), [](const RuleSpan& a, const RuleSpan& b) {
    return a.start != b.start ? a.start < b.start : a.end > b.end;
  });
  // Comparing with the last kept span is enough, because the spans are sorted by start and the
  // kept ones do not overlap. Spans that merely touch, one starting where the other ends, both
  // stay.
  std::vector<RuleSpan> out;
  for (auto& s : spans)
    if (out.empty() || s.start >= out.back().end) out.push_back(std::move(s));
  return out;
}

// The fifty states and DC, compared in capitals only, so that a lower-case "in" or "or" at the end
// of an address is not read as a state.
constexpr std::array<std::string_view, 51> kStateCodes = {
    "AL", "AK", "AZ", "AR", "CA", "CO", "CT", "DE", "FL", "GA", "HI", "ID", "IL", "IN", "IA", "KS", "KY",
    "LA", "ME", "MD", "MA", "MI", "MN", "MS", "MO", "MT", "NE", "NV", "NH", "NJ", "NM", "NY", "NC", "ND",
    "OH", "OK", "OR", "PA", "RI", "SC", "SD", "TN", "TX", "UT", "VT", "VA", "WA", "WV", "WI", "WY", "DC"};
// The order matters: `city_and_state` lets the last matching name win, so "West Virginia" has to
// come after "Virginia".
constexpr std::array<std::string_view, 51> kStateNames = {"Alabama",        "Alaska",        "Arizona",
                                                          "Arkansas",       "California",    "Colorado",
                                                          "Connecticut",    "Delaware",      "Florida",
                                                          "Georgia",        "Hawaii",        "Idaho",
                                                          "Illinois",       "Indiana",       "Iowa",
                                                          "Kansas",         "Kentucky",      "Louisiana",
                                                          "Maine",          "Maryland",      "Massachusetts",
                                                          "Michigan",       "Minnesota",     "Mississippi",
                                                          "Missouri",       "Montana",       "Nebraska",
                                                          "Nevada",         "New Hampshire", "New Jersey",
                                                          "New Mexico",     "New York",      "North Carolina",
                                                          "North Dakota",   "Ohio",          "Oklahoma",
                                                          "Oregon",         "Pennsylvania",  "Rhode Island",
                                                          "South Carolina", "South Dakota",  "Tennessee",
                                                          "Texas",          "Utah",          "Vermont",
                                                          "Virginia",       "Washington",    "West Virginia",
                                                          "Wisconsin",      "Wyoming",       "District of Columbia"};

// Marks where the street part of an address ends, including a unit such as "Apt 4" when one
// follows, so that `city_and_state` can find the city in an address written without commas.
const Regex& street_end() {
  static const Regex re = Regex::from_python(
      R"(\b(?:Street|St|Avenue|Ave|Boulevard|Blvd|Drive|Dr|Lane|Ln|Road|Rd|Court|Ct|Place|Pl|Way|Circle|Cir|Terrace|Ter|Trail|Trl|Parkway|Pkwy|Highway|Hwy|Box\s+\d+)\.?(?:\s*(?:#|Apt|Apartment|Suite|Ste|Unit|Bldg)\.?\s*[\w-]+)?)");
  return re;
}

}  // namespace

// Always writes the dashed form, whatever separators the value had: "123 45 6789" becomes
// "XXX-XX-6789". The size test matters because with fewer than four digits the subtraction would
// wrap and `substr` would throw; such a value shows the digits it has.
std::string mask_ssn(std::u32string_view value) {
  const std::u32string digits = digits_of(value);
  return "XXX-XX-" + to_utf8(std::u32string_view(digits).substr(digits.size() >= 4 ? digits.size() - 4 : 0));
}

// Keeps the layout of the value and replaces digits in place, unlike `mask_ssn`, which writes a
// fixed layout. It needs two passes, because the total must be known before it is clear which
// digits are the last four.
std::string mask_digits_but_last_four(std::u32string_view value) {
  size_t digits = 0;
  for (char32_t c : value) digits += is_digit(c);
  std::u32string out(value);
  size_t seen = 0;
  // The n-th digit is masked when n + 4 <= digits. For "12-3456789" there are nine digits, so the
  // first five go and the result is "XX-XXX6789". With four digits or fewer nothing is masked.
  // `seen` advances on digits only, because the test for a digit comes first.
  for (auto& c : out)
    if (is_digit(c) && ++seen + 4 <= digits) c = U'X';
  return to_utf8(out);
}

// The form of the value decides, not its label: nine digits written 3-2-4, or with no separators
// at all, are masked like a social-security number, while "12-3456789" keeps its own layout.
std::string mask_taxpayer(std::u32string_view value) {
  static const Regex ssn_form = Regex::from_python(R"(^\d{3}[-\s]?\d{2}[-\s]?\d{4}$)");
  return ssn_form.search(value) ? mask_ssn(value) : mask_digits_but_last_four(value);
}

// Letters count towards the last four, since account identifiers such as IBANs may contain them.
// The eight X's are fixed and do not follow the length of the number: "12-3456-78" becomes
// "XXXXXXXX5678".
std::string mask_account(std::u32string_view value) {
  std::u32string alnum;
  for (char32_t c : value)
    if (is_alnum(c)) alnum += c;
  return "XXXXXXXX" + to_utf8(std::u32string_view(alnum).substr(alnum.size() >= 4 ? alnum.size() - 4 : 0));
}

// Goes through the name word by word and keeps the first letter of each word that is neither a
// title nor starts in lower case: "Dr. Ana de Silva" gives "A.S.". A hyphen splits words, so
// "Anne-Marie" gives "A.M.", while an apostrophe does not, so "O'Brien" gives "O.".
std::string initials_of(std::string_view name) {
  static const std::vector<std::u32string> titles = {U"mr", U"mrs", U"ms", U"miss", U"master", U"dr", U"mx"};
  const std::u32string wide = to_u32(name);
  std::string out;
  size_t i = 0;
  while (i < wide.size()) {
    while (i < wide.size() && !u_isalpha(static_cast<UChar32>(wide[i]))) ++i;
    // `i` now stands on a letter or at the end of the name, and `j` runs to the end of the word.
    size_t j = i;
    while (j < wide.size() && (u_isalpha(static_cast<UChar32>(wide[j])) || wide[j] == U'\'' || wide[j] == U'’')) ++j;
    // No word was found, which happens only when the rest of the name holds no letters.
    if (j == i) break;
    std::u32string word = to_lower(wide.substr(i, j - i));
    // Whatever ICU does not class as upper case counts as a particle, so letters of a script
    // without case give no initial and the name falls through to "X." below.
    const bool lower_particle = !u_isupper(static_cast<UChar32>(wide[i]));
    if (std::find(titles.begin(), titles.end(), word) == titles.end() && !lower_particle)
      out += to_utf8(std::u32string(1, wide[i])) + ".";
    i = j;
  }
  // A name that yields no initial, for example a lone title, becomes "X." so that the replacement
  // is not empty; only an empty name gives an empty result.
  return out.empty() ? std::string(name.empty() ? "" : "X.") : out;
}

// Works from the end of the address backwards: ZIP code, state, then city. "12 Oak Street, Apt 4,
// Springfield, IL 62704" loses " 62704", then "IL" is taken as the state, the trailing comma and
// space are trimmed, and what follows the last comma is the city, giving "Springfield, IL".
std::string city_and_state(std::u32string_view address) {
  std::string text = to_utf8(address);
  // The ZIP code goes first; then the state is the last word or words.
  static const Regex zip = Regex::from_python(R"([\s,]*\b\d{5}(?:-\d{4})?\s*$)");
  const std::u32string wide = to_u32(text);
  // Stays the whole address when no ZIP code closes it; otherwise it is cut before the commas and
  // spaces that lead up to the code.
  std::u32string rest = wide;
  zip.for_each_match(wide, [&](const RegexMatch& m) { rest = wide.substr(0, m.start()); });
  while (!rest.empty() && (rest.back() == U' ' || rest.back() == U',' || rest.back() == U'\n')) rest.pop_back();
  std::u32string state;
  // The loop has no early exit on purpose. For "Charleston, West Virginia" it first finds
  // "Virginia" and then replaces it with "West Virginia"; stopping at the first hit would leave
  // "West" behind as part of the city.
  for (auto name : kStateNames) {
    const std::u32string n = to_u32(name);
    // The strict size comparison guarantees a character in front of the name, which the next
    // condition reads to make sure the name is not the tail of a longer word. An address that is
    // nothing but a state name is therefore not matched here.
    if (rest.size() > n.size() && rest.compare(rest.size() - n.size(), n.size(), n) == 0 &&
        !u_isalpha(static_cast<UChar32>(rest[rest.size() - n.size() - 1])))
      state = n;
  }
  // Two-letter codes are tried only when no full name was found. Three characters are needed
  // because the one before the code must exist and must not be a letter, so that a word ending in
  // two capitals is not split.
  if (state.empty() && rest.size() >= 3) {
    const std::u32string last = rest.substr(rest.size() - 2);
    for (auto code : kStateCodes)
      if (last == to_u32(code) && !u_isalpha(static_cast<UChar32>(rest[rest.size() - 3]))) state = last;
    // Handles a code with dots. The last four characters must be letter, dot, letter, dot, and the
    // two letters are put together for the lookup.
    if (state.empty() && rest.size() >= 5 && rest[rest.size() - 1] == U'.' && rest[rest.size() - 3] == U'.') {
      // "N.Y."
      const std::u32string dotted{rest[rest.size() - 4], rest[rest.size() - 2]};
      // The state keeps its dots, as written in the address, so that its length is right for the
      // cut below and the output shows the same spelling.
      for (auto code : kStateCodes)
        if (dotted == to_u32(code)) state = rest.substr(rest.size() - 4);
    }
  }
  // `state` is stored exactly as it ends `rest`, whether name, code or dotted code, so its size is
  // the number of characters to remove.
  if (!state.empty()) rest.resize(rest.size() - state.size());
  while (!rest.empty() && (rest.back() == U' ' || rest.back() == U',' || rest.back() == U'\n')) rest.pop_back();
  // The city follows the last comma, or else the street and its unit.
  std::u32string city;
  const size_t comma = rest.rfind(U',');
  if (comma != std::u32string::npos) {
    city = rest.substr(comma + 1);
  } else {
    // Each match overwrites the last one, so the city starts after the final street word or unit.
    // Without any match the city stays empty and only the state can be returned.
    size_t after = std::u32string::npos;
    street_end().for_each_match(rest, [&](const RegexMatch& m) { after = m.end(); });
    if (after != std::u32string::npos) city = rest.substr(after);
  }
  city = strip(city);
  for (char32_t c : city)
    if (is_digit(c)) city.clear();
  // The fallbacks run from nothing to everything: with neither part found, a fixed placeholder
  // stands in, so no piece of the street address is returned.
  if (city.empty() && state.empty()) return "[home address]";
  if (city.empty()) return to_utf8(state);
  if (state.empty()) return to_utf8(city);
  return to_utf8(city) + ", " + to_utf8(state);
}

// Tells from the digits alone whether a number is a taxpayer number, with no label needed. The
// anchors make the pattern cover the whole value, so the caller must pass just the number.
bool taxpayer_number_form(std::u32string_view value) {
  static const Regex ein = Regex::from_python(R"(^\d{2}-\d{7}$)");
  // An ITIN starts with 9 and has a middle pair in 50-65, 70-88, 90-92 or 94-99: "912-70-1234"
  // passes, "912-93-1234" does not.
  static const Regex itin = Regex::from_python(R"(^9\d{2}[-\s]?(?:5\d|6[0-5]|7\d|8[0-8]|9[0-24-9])[-\s]?\d{4}$)");
  return ein.search(value) || itin.search(value);
}

// Looks for a routing label as a whole word in the 32 code points before the number.
// `find_filing_numbers` uses it to leave an account match out.
bool routing_number_context(std::u32string_view text, size_t start) {
  static const Regex label = Regex::from_python(R"(\b(?:routing|ABA|RTN|transit)\b)", CaseMode::Insensitive);
  return label.search(before(text, start, 32));
}

// The label has to stand within about sixteen characters of the number, which allows for words
// such as "is" or "of the applicant" in between. The window of 48 leaves room for the longest
// label as well as that gap.
bool taxpayer_label_before(std::u32string_view text, size_t start) {
  static const Regex label = Regex::from_python(
      R"((?:\b(?:F?EIN|I?TIN|Tax\s*ID|Taxpayer\s+Identification|Employer\s+Identification)\b)[^\n]{0,16}$)",
      CaseMode::Insensitive);
  return label.search(before(text, start, 48));
}

// Works like `taxpayer_label_before`, with a window of 40. The words have no closing word
// boundary, so longer forms such as "deaths" count too.
bool death_label_before(std::u32string_view text, size_t start) {
  static const Regex label =
      Regex::from_python(R"((?:\bdied|\bdeath|\bDOD|\bD\.O\.D\.?|\bdeceased)[^\n]{0,16}$)", CaseMode::Insensitive);
  return label.search(before(text, start, 40));
}

// The tests run from the strongest sign to the weakest. An office word inside the address itself
// decides at once; then a home word in the 60 code points before it rules an office out; only then
// does an office word up to 120 code points before it count. So "lives at" right before an address
// outweighs a law firm named earlier in the sentence. With no sign at all the answer is false.
// `start` must lie within the text and not exceed `end`.
bool office_address(std::u32string_view text, size_t start, size_t end) {
  static const Regex office = Regex::from_python(
      R"(\b(?:Suite|Ste\.|Floor|Fl\.|LLP|LLC|L\.L\.P\.|P\.C\.|P\.A\.|PLLC|Attorneys?|Counsel|Law\s+(?:Office|Offices|Firm|Group)|Courthouse|United\s+States\s+Attorney|Office\s+of)\b)",
      CaseMode::Insensitive);
  static const Regex home =
      Regex::from_python(R"(\b(?:resid\w*|home|lives|living|domicile\w*|dwelling)\b)", CaseMode::Insensitive);
  const auto lead = before(text, start, 120);
  const auto own = text.substr(start, end - start);
  if (office.search(own)) return true;
  if (home.search(before(text, start, 60))) return false;
  return office.search(lead);
}

// Collects candidates of each kind independently, checks the ones that a digit pattern alone would
// match too freely, corrects the kinds and only then removes overlaps. The spans cover the number
// without its label, so the label stays readable when the number is masked.
std::vector<RuleSpan> find_filing_numbers(std::u32string_view text) {
  // Without a label only the dashed 3-2-4 form counts. The guards on both sides keep it from
  // matching inside a longer dashed number.
  static const Regex ssn = Regex::from_python(R"((?<![\w-])(\d{3}-\d{2}-\d{4})(?![\w-]))");
  // A label in front makes looser spellings acceptable: dots, spaces or no separators at all.
  static const Regex labelled_ssn = Regex::from_python(
      R"(\b(?:social\s*security(?:\s+(?:no\.?|number|#))?|SSN|SS\s*#|SS\s*No\.?)[\s:#.]*(\d{3}[-.\s]?\d{2}[-.\s]?\d{4})(?![\w-]))",
      CaseMode::Insensitive);
  static const Regex taxpayer = Regex::from_python(
      R"(\b(?:F?EIN|I?TIN|Tax\s*ID|Taxpayer\s+Identification(?:\s+(?:No\.?|Number))?|Employer\s+Identification(?:\s+(?:No\.?|Number))?)[\s:#.]*(\d{2}-?\d{7}|\d{3}-?\d{2}-?\d{4})(?![\w-]))",
      CaseMode::Insensitive);
  // The first form holds 13 to 19 digits in groups of four with a last group of one to seven; the
  // second is the 4-6-5 grouping of fifteen-digit cards.
  static const Regex card =
      Regex::from_python(R"((?<![\w-])(\d{4}(?:[ -]?\d{4}){2}[ -]?\d{1,7}|\d{4}[ -]?\d{6}[ -]?\d{5})(?![\w-]))");
  static const Regex iban =
      Regex::from_python(R"((?<![\w])([A-Z]{2}\d{2}(?:[ -]?[A-Z0-9]{4}){2,7}(?:[ -]?[A-Z0-9]{1,3})?)(?![\w]))");
  static const Regex account = Regex::from_python(
      R"(\b(?:account|acct\.?|a/c|loan)(?:\s+(?:no\.?|number|#))?(?:\s+(?:is|was))?[\s:#.]*(\d[\d -]{3,}\d)(?![\w-]))",
      CaseMode::Insensitive);
  std::vector<RuleSpan> spans;
  collect(ssn, text, 1, "ssn", spans);
  collect(labelled_ssn, text, 1, "ssn", spans);
  taxpayer.for_each_match(text, [&](const RegexMatch& m) { spans.push_back({m.start(1), m.end(1), "taxpayer"}); });
  card.for_each_match(text, [&](const RegexMatch& m) {
    const std::u32string digits = digits_of(text.substr(m.start(1), m.end(1) - m.start(1)));
    // Long digit runs are common in filings, so the Luhn checksum decides whether one is a card
    // number.
    if (digits.size() >= 13 && digits.size() <= 19 && luhn_valid(digits))
      spans.push_back({m.start(1), m.end(1), "card"});
  });
  iban.for_each_match(text, [&](const RegexMatch& m) {
    std::u32string compact;
    for (char32_t c : text.substr(m.start(1), m.end(1) - m.start(1)))
      if (is_alnum(c)) compact += c;
    // The pattern accepts many strings of capitals and digits, so only those that pass the IBAN
    // check, with their spaces and hyphens removed, are kept.
    if (iban_valid(compact)) spans.push_back({m.start(1), m.end(1), "account"});
  });
  account.for_each_match(text, [&](const RegexMatch& m) {
    if (!routing_number_context(text, m.start(1))) spans.push_back({m.start(1), m.end(1), "account"});
  });
  // A dashed nine-digit number after a taxpayer label is that, not a social-security number.
  for (auto& s : spans)
    if (s.kind == "ssn" &&
        (taxpayer_label_before(text, s.start) || taxpayer_number_form(text.substr(s.start, s.end - s.start))))
      s.kind = "taxpayer";
  // Kinds have to be settled before this call. In "Tax ID 912-70-1234" the bare pattern and the
  // taxpayer pattern find the same span, and since both are "taxpayer" by now it makes no
  // difference which one is dropped. In "Tax ID is 123-45-6789" only the bare pattern matches, and
  // the label alone changes its kind.
  return apart(std::move(spans));
}

// The span is the number alone, so the words around it remain when it is replaced. Text such as
// "aged 45 years old" satisfies both patterns with the same span, which `apart` reduces to one.
std::vector<RuleSpan> find_ages(std::u32string_view text) {
  // The lookahead refuses a number that opens a range, as in "ages 45 to 50" or "45-50", and also
  // stops the pattern from settling for the first digit of such a number.
  static const Regex aged = Regex::from_python(
      R"(\b(?:aged|age|ages|Age)(?:\s+of)?\s+(\d{1,3})(?![\d-]|\s*(?:-|to)\s*\d))", CaseMode::Insensitive);
  static const Regex years_old = Regex::from_python(
      R"((?<![\d-])(\d{1,3})(?:\s+|-)(?:years?|yrs?\.?)(?:\s+|-)(?:old|of\s+age)\b)", CaseMode::Insensitive);
  std::vector<RuleSpan> spans;
  collect(aged, text, 1, "age", spans);
  collect(years_old, text, 1, "age", spans);
  std::vector<RuleSpan> out;
  for (auto& s : apart(std::move(spans))) {
    int n = 0;
    for (char32_t c : text.substr(s.start, s.end - s.start)) n = n * 10 + static_cast<int>(c - U'0');
    // Numbers from 121 to 999 fit the patterns but are not plausible ages. At most three digits
    // are matched, so the sum above cannot overflow.
    if (n <= 120) out.push_back(s);
  }
  return out;
}

// Integer division cuts to the decade: 37 / 10 * 10 is 30, giving "30-39"; 7 gives "0-9". Expects
// an age that is not negative.
std::string age_range(int age) {
  const int low = age / 10 * 10;
  return std::to_string(low) + "-" + std::to_string(low + 9);
}

namespace {

constexpr std::string_view kCurrencyCodes =
    "EUR|USD|GBP|CHF|TRY|TL|RUB|PLN|SEK|NOK|DKK|CZK|HUF|RON|BGN|UAH|AZN|GEL|AMD|MDL|RSD|HRK|ALL|MKD|BAM|CAD|AUD|JPY|"
    "CNY|INR";
constexpr std::string_view kCurrencyWords =
    "euros?|dollars?|pounds?(?:\\s+sterling)?|francs?|liras?|lira|roubles?|rubles?|zlotys?|kroner|kronor|forints?|lei|"
    "hryvnias?|manats?|laris?|drams?|dinars?|yen|yuan|rupees?";
// Either digits grouped in threes or a plain run, then an optional decimal part of one or two
// digits and an optional magnitude, so "1,250,000.50" and "2.5 million" are each one number. The
// grouped form comes first because alternatives are tried in order.
constexpr std::string_view kNumber =
    R"((?:\d{1,3}(?:[,.\x{a0} ]\d{3})+|\d+)(?:[.,]\d{1,2})?(?:\s?(?:million|billion|thousand|m|bn))?)";

}  // namespace

// An amount needs a currency, either before the number or after it; a bare number is not reported.
// The span covers currency, number and magnitude together. The lookbehind in both halves stops a
// match from starting inside a longer figure or word.
std::vector<RuleSpan> find_amounts(std::u32string_view text) {
  static const Regex amount = [] {
    // The views are copied into strings because a `string_view` cannot be concatenated with `+`.
    // This runs once, when the static pattern is first needed.
    const std::string codes(kCurrencyCodes), words(kCurrencyWords), number(kNumber);
    return Regex::from_python("(?<![\\w.,])(?:(?:" + codes + ")\\s?|[€$£¥₺₽]\\s?)" + number +
                              "(?![\\w,.]\\d|\\w)" + "|(?<![\\w.,])" + number + "\\s?(?:" + words + "|" + codes +
                              "|[€₺₽])(?!\\w)");
  }();
  std::vector<RuleSpan> spans;
  collect(amount, text, 0, "amount", spans);
  for (auto& s : spans)
    while (s.end > s.start && (text[s.end - 1] == U' ' || text[s.end - 1] == U'\xa0')) --s.end;
  return apart(std::move(spans));
}

// Reduces an amount to its power of ten while keeping currency, magnitude word and separator
// style. For "€45,300.50" the integer digits are 45300, the ".50" is dropped, five digits become
// 10000, and the comma seen in the original is put back: "€10,000". "2.5 million" becomes "1
// million".
std::string round_amount(std::u32string_view amount) {
  // The number: its first run of digits and group separators, up to a decimal part.
  size_t first = 0;
  while (first < amount.size() && !is_digit(amount[first])) ++first;
  // Without a digit there is nothing to round, so the text comes back unchanged.
  if (first == amount.size()) return to_utf8(amount);
  size_t last = first;
  // The thousands separator found so far, or 0 while none has been seen.
  char32_t group = 0;
  std::u32string integer;
  while (last < amount.size()) {
    const char32_t c = amount[last];
    if (is_digit(c)) {
      integer += c;
      ++last;
      continue;
    }
    const bool separator = c == U',' || c == U'.' || c == U' ' || c == U'\xa0';
    // A separator followed by exactly three digits groups thousands; otherwise it ends the number.
    size_t k = last + 1, run = 0;
    while (k < amount.size() && is_digit(amount[k])) ++k, ++run;
    // The first separator that groups fixes the one allowed from then on. In "1.234,567" the dot
    // is taken as the group sign, so the comma ends the integer part and ",567" is dropped as
    // decimals. In "5 million" no digits follow the space, so the number ends there.
    if (separator && run == 3 && (group == 0 || group == c)) {
      group = c;
      ++last;
      continue;
    }
    break;
  }
  size_t tail = last;
  // Drop a decimal part.
  if (tail < amount.size() && (amount[tail] == U'.' || amount[tail] == U',') && tail + 1 < amount.size() &&
      is_digit(amount[tail + 1])) {
    ++tail;
    while (tail < amount.size() && is_digit(amount[tail])) ++tail;
  }
  while (integer.size() > 1 && integer[0] == U'0') integer.erase(0, 1);
  // The first digit is thrown away as well, so 45300 and 98000 both give 10000. `integer` holds at
  // least one digit, because the scan started on one, so the subtraction cannot wrap.
  std::u32string rounded = U"1" + std::u32string(integer.size() - 1, U'0');
  // An amount below one, such as "0.75", has the integer part "0" and must not be raised to 1.
  if (integer == U"0") rounded = U"0";
  // Grouping is used when the original had it, or when the result has five digits or more, with a
  // comma as the default. So "5000 EUR" becomes "1000 EUR", while "50000 EUR" becomes "10,000
  // EUR".
  if (group != 0 || rounded.size() > 4) {
    const char32_t sep = group ? group : U',';
    // Inserting from the right keeps the positions further left valid: "1000000" becomes
    // "1000,000" and then "1,000,000".
    for (size_t pos = rounded.size(); pos > 3; pos -= 3) rounded.insert(pos - 3, 1, sep);
  }
  // The text before the number and after its decimals is copied unchanged, which is what preserves
  // the currency and words such as "million".
  return to_utf8(std::u32string(amount.substr(0, first)) + rounded + std::u32string(amount.substr(tail)));
}

namespace {

// Capitalised adjectives, compared with their case. `demographic_kind` looks here first, before
// the other lists.
const std::vector<std::string_view>& nationalities() {
  static const std::vector<std::string_view> words = {
      "Afghan",        "Albanian",    "Algerian",   "American",   "Andorran",    "Angolan",     "Argentine",
      "Argentinian",   "Armenian",    "Australian", "Austrian",   "Azerbaijani", "Bangladeshi", "Belarusian",
      "Belgian",       "Bolivian",    "Bosnian",    "Brazilian",  "British",     "Bulgarian",   "Cameroonian",
      "Canadian",      "Chilean",     "Chinese",    "Colombian",  "Congolese",   "Croatian",    "Cuban",
      "Cypriot",       "Czech",       "Danish",     "Dutch",      "Ecuadorian",  "Egyptian",    "English",
      "Eritrean",      "Estonian",    "Ethiopian",  "Filipino",   "Finnish",     "French",      "Georgian",
      "German",        "Ghanaian",    "Greek",      "Guinean",    "Haitian",     "Hungarian",   "Icelandic",
      "Indian",        "Indonesian",  "Iranian",    "Iraqi",      "Irish",       "Israeli",     "Italian",
      "Ivorian",       "Jamaican",    "Japanese",   "Jordanian",  "Kazakh",      "Kenyan",      "Korean",
      "Kosovar",       "Kuwaiti",     "Kyrgyz",     "Latvian",    "Lebanese",    "Libyan",      "Lithuanian",
      "Luxembourgish", "Macedonian",  "Malian",     "Maltese",    "Mexican",     "Moldovan",    "Monegasque",
      "Mongolian",     "Montenegrin", "Moroccan",   "Nepalese",   "Nigerian",    "Norwegian",   "Pakistani",
      "Palestinian",   "Peruvian",    "Polish",     "Portuguese", "Romanian",    "Russian",     "Rwandan",
      "Saudi",         "Scottish",    "Senegalese", "Serbian",    "Slovak",      "Slovakian",   "Slovenian",
      "Somali",        "Spanish",     "Sri Lankan", "Sudanese",   "Swedish",     "Swiss",       "Syrian",
      "Tajik",         "Tunisian",    "Turkish",    "Turkmen",    "Ugandan",     "Ukrainian",   "Uzbek",
      "Venezuelan",    "Vietnamese",  "Welsh",      "Yemeni",     "Zimbabwean"};
  return words;
}

// Kept apart from nationalities because `find_demographics` accepts these words after a plain "is"
// or "a", where a nationality adjective needs a further word such as "national" or "origin".
const std::vector<std::string_view>& ethnicities() {
  static const std::vector<std::string_view> words = {
      "Kurdish", "Kurd",     "Roma",   "Romani",    "Gypsy",          "Chechen",   "Tatar",      "Berber",
      "Arab",    "Hispanic", "Latino", "Latina",    "Afro-Caribbean", "Assyrian",  "Circassian", "Laz",
      "Yazidi",  "Uyghur",   "Sinti",  "Traveller", "Black",          "Caucasian", "Asian",      "African"};
  return words;
}

// Plurals and both apostrophe styles are listed in full, since neither the religion pattern nor
// the exact lookup in `demographic_kind` adds endings or normalises punctuation.
const std::vector<std::string_view>& religions() {
  static const std::vector<std::string_view> words = {"Muslim",
                                                      "Christian",
                                                      "Jewish",
                                                      "Jew",
                                                      "Catholic",
                                                      "Roman Catholic",
                                                      "Protestant",
                                                      "Orthodox",
                                                      "Alevi",
                                                      "Sunni",
                                                      "Shia",
                                                      "Shiite",
                                                      "Buddhist",
                                                      "Hindu",
                                                      "Sikh",
                                                      "Jehovah's Witness",
                                                      "Jehovah’s Witness",
                                                      "Evangelical",
                                                      "Baptist",
                                                      "Mormon",
                                                      "Atheist",
                                                      "atheist",
                                                      "Muslims",
                                                      "Christians",
                                                      "Jews"};
  return words;
}

// Singular and in lower case. The profession pattern allows for a plural "s" and for qualifiers
// such as "retired", so these need no entries of their own.
const std::vector<std::string_view>& professions() {
  static const std::vector<std::string_view> words = {"teacher",
                                                      "journalist",
                                                      "lawyer",
                                                      "doctor",
                                                      "physician",
                                                      "nurse",
                                                      "police officer",
                                                      "engineer",
                                                      "farmer",
                                                      "accountant",
                                                      "architect",
                                                      "civil servant",
                                                      "soldier",
                                                      "student",
                                                      "shopkeeper",
                                                      "businessman",
                                                      "businesswoman",
                                                      "lorry driver",
                                                      "taxi driver",
                                                      "bus driver",
                                                      "driver",
                                                      "mechanic",
                                                      "electrician",
                                                      "builder",
                                                      "labourer",
                                                      "factory worker",
                                                      "construction worker",
                                                      "worker",
                                                      "miner",
                                                      "pharmacist",
                                                      "dentist",
                                                      "surgeon",
                                                      "banker",
                                                      "economist",
                                                      "professor",
                                                      "lecturer",
                                                      "academic",
                                                      "writer",
                                                      "author",
                                                      "publisher",
                                                      "editor",
                                                      "photographer",
                                                      "artist",
                                                      "musician",
                                                      "actor",
                                                      "actress",
                                                      "singer",
                                                      "imam",
                                                      "priest",
                                                      "pastor",
                                                      "rabbi",
                                                      "cleaner",
                                                      "cook",
                                                      "chef",
                                                      "waiter",
                                                      "waitress",
                                                      "hairdresser",
                                                      "tailor",
                                                      "carpenter",
                                                      "plumber",
                                                      "painter",
                                                      "trader",
                                                      "merchant",
                                                      "veterinarian",
                                                      "psychologist",
                                                      "social worker",
                                                      "secretary",
                                                      "clerk",
                                                      "manager",
                                                      "director",
                                                      "entrepreneur",
                                                      "trade unionist",
                                                      "activist",
                                                      "human rights defender",
                                                      "politician",
                                                      "mayor",
                                                      "member of parliament",
                                                      "pilot",
                                                      "sailor",
                                                      "fisherman",
                                                      "security guard",
                                                      "prison officer",
                                                      "gendarme",
                                                      "army officer",
                                                      "officer",
                                                      "pensioner",
                                                      "housewife",
                                                      "midwife",
                                                      "translator",
                                                      "interpreter",
                                                      "programmer",
                                                      "software developer",
                                                      "consultant",
                                                      "judge",
                                                      "prosecutor",
                                                      "notary",
                                                      "bailiff",
                                                      "shop assistant",
                                                      "salesman",
                                                      "saleswoman",
                                                      "estate agent"};
  return words;
}

// Turns a word list into a regex group. The list is taken by value because it is sorted here, and
// the shared static lists must keep their order. A space becomes `\s+`, so "police officer" is
// also found across a line break.
std::string alternation(std::vector<std::string_view> words) {
  // Alternatives are tried from left to right, so the longer word must come first: "Slovakian"
  // before "Slovak", "Jewish" before "Jew".
  std::sort(words.begin(), words.end(), [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  std::vector<std::string> escaped;
  for (auto w : words) {
    std::string e;
    for (char c : w) {
      // Only the apostrophe, hyphen and dot are escaped. A new list entry with any other regex
      // character, such as a bracket or plus sign, would be read as pattern syntax.
      if (c == ' ')
        e += "\\s+";
      else if (c == '\'' || c == '-' || c == '.')
        e += std::string("\\") + c;
      else
        e += c;
    }
    escaped.push_back(e);
  }
  // The views point into `escaped`, so they are made only once it is complete; adding to the
  // vector later could move the strings and leave the views dangling.
  std::vector<std::string_view> views(escaped.begin(), escaped.end());
  return "(?:" + join(views) + ")";
}

}  // namespace

// Personal traits are reported only in a context that ties them to a person or group, because the
// words alone are too common: "French national" counts, "French wine" does not. The span covers
// the trait and leaves the context words in place.
std::vector<RuleSpan> find_demographics(std::u32string_view text) {
  static const std::string nat = alternation(nationalities());
  static const std::string eth = alternation(ethnicities());
  static const std::string rel = alternation(religions());
  static const std::string prof = alternation(professions());
  static const Regex nationality = Regex::from_python("\\b(" + nat +
                                                      ")(?:\\s+(?:national|nationals|citizen|citizens|nationality|"
                                                      "passport|origin|descent|parents|father|mother)\\b|-born\\b)");
  static const Regex of_nationality = Regex::from_python("\\b(?:nationality|citizenship)\\s*[:,]?\\s*(" + nat + ")\\b");
  // Three alternatives, each with its own group: a word before "origin", "descent" and the like, a
  // word after "ethnic", and a word after a verb or article. The last one takes ethnicities only.
  static const Regex ethnicity =
      Regex::from_python("\\b(?:(" + eth + "|" + nat +
                         ")\\s+(?:origin|descent|ethnicity|ethnic\\s+origin|community|minority)\\b|ethnic\\s+(" + eth +
                         "|" + nat + ")s?\\b|(?:is|was|are|were|an?)\\s+(" + eth + ")\\b)");
  static const Regex religion =
      Regex::from_python("\\b(?:(?:is|was|are|were|an?|practising|practicing|devout|as\\s+an?)\\s+(" + rel + ")\\b|(" +
                         rel + ")\\s+(?:faith|religion|believer|believers|convert|community)\\b)");
  // Group 1 follows a verb, a comma with an article, or "works as", and includes a qualifier, so
  // "retired teacher" is one span. Group 2 stands before "by profession" and group 3 after an
  // "occupation" or "profession" label.
  static const Regex profession = Regex::from_python(
      "(?:\\b(?:is|was|were|are|became|becomes)\\s+an?\\s+|,\\s*an?\\s+|\\b(?:works|worked|working|employed|practises|"
      "practised|practising|practices|practiced|practicing|job|career|trained)\\s+as\\s+(?:an?\\s+)?)((?:(?:retired|"
      "former|"
      "self-employed|trainee|senior|junior|qualified|unemployed)\\s+)?" +
          prof + ")s?(?![\\w-])|\\b(" + prof +
          ")\\s+by\\s+profession\\b|\\b(?:occupation|profession)\\s*[:,]?\\s*(?:is\\s+|was\\s+|as\\s+)?(?:an?\\s+)?(" +
          prof + ")\\b",
      CaseMode::Sensitive);
  std::vector<RuleSpan> spans;
  collect(nationality, text, 1, "nationality", spans);
  collect(of_nationality, text, 1, "nationality", spans);
  ethnicity.for_each_match(text, [&](const RegexMatch& m) {
    // The groups lie in different alternatives, so one match fills just one of them; the loop
    // picks it without needing to know which form was found.
    for (int g = 1; g <= 3; ++g)
      if (m.matched(g)) spans.push_back({m.start(g), m.end(g), "ethnicity"});
  });
  religion.for_each_match(text, [&](const RegexMatch& m) {
    for (int g = 1; g <= 2; ++g)
      if (m.matched(g)) spans.push_back({m.start(g), m.end(g), "religion"});
  });
  profession.for_each_match(text, [&](const RegexMatch& m) {
    for (int g = 1; g <= 3; ++g)
      if (m.matched(g)) spans.push_back({m.start(g), m.end(g), "profession"});
  });
  return apart(std::move(spans));
}

// Names the kind of a trait from its text alone, for values that come without a span from
// `find_demographics`. The comparison is exact and case-sensitive, and the lists are tried in a
// fixed order. A value found in none of them gives an empty string.
std::string demographic_kind(std::u32string_view value) {
  const std::string v = to_utf8(strip(value));
  auto in = [&](const std::vector<std::string_view>& words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return v == w; });
  };
  if (in(nationalities())) return "nationality";
  if (in(ethnicities())) return "ethnicity";
  if (in(religions())) return "religion";
  std::string last = v.substr(v.find_last_of(' ') == std::string::npos ? 0 : v.find_last_of(' ') + 1);
  // The comparison with the end of the value lets qualified professions through: "retired teacher"
  // is not in the list but ends in "teacher".
  if (in(professions()) || std::any_of(professions().begin(), professions().end(), [&](std::string_view w) {
        return v.size() > w.size() && v.compare(v.size() - w.size(), w.size(), w) == 0;
      }))
    return "profession";
  return "";
}

// A number such as 1234/05 or 1234/2005 counts only with a label before it, since fractions and
// references look the same. The guards for slashes on either side keep parts of a date like
// 12/05/2005 out.
std::vector<RuleSpan> find_application_numbers(std::u32string_view text) {
  static const Regex number = Regex::from_python(R"((?<![\w/.])(\d{1,6}/\d{2}(?:\d{2})?)(?![\w/]|\.\d))");
  static const Regex label =
      Regex::from_python(R"((?:\bnos?\.|\bapplications?\b|\bApplications?\b)[^\n.;]{0,40}$)", CaseMode::Insensitive);
  std::vector<RuleSpan> spans;
  number.for_each_match(text, [&](const RegexMatch& m) {
    // Each number is tested on its own, and the label may be up to forty characters away, so in
    // "nos. 1234/05 and 5678/06" the second number is found through the same "nos." as the first.
    if (label.search(before(text, m.start(1), 48))) spans.push_back({m.start(1), m.end(1), "application"});
  });
  return spans;
}

// A citation needs capitalised names around "v." and, after a comma, a reference such as "no.",
// "§", "ECHR" or a reporter volume; a case name by itself is not reported. The span then runs on
// to the next semicolon, closing bracket or line end.
std::vector<RuleSpan> find_case_citations(std::u32string_view text) {
  static const Regex citation = Regex::from_python(
      R"((?<![\w])[A-Z][\w'’.\-]*(?:\s+(?:and\s+Others|and\s+[A-Z][\w'’.\-]*|[A-Z][\w'’.\-]*|of|de|van|von))*\s+v\.\s+(?:the\s+)?[A-Z][\w'’.\-]*(?:\s+[A-Z][\w'’.\-]*)*(?:\s*\((?:dec\.|no\.\s*\d+)\))?(?:\s*\[GC\])?(?:\s*\((?:dec\.|no\.\s*\d+)\))?,\s*(?:nos?\.|§|ECHR|Series|judgment|\d{1,4}\s+(?:U\.S\.|F\.|S\.\s*Ct\.))[^;)\n]*)");
  // Words that open a sentence or a reference are not part of the cited name.
  static const Regex lead = Regex::from_python(
      R"((?:(?:See|see|Cf\.|cf\.|Compare|In|Also|also|And|The|As|E\.g\.|e\.g\.|Thus|Similarly|mutatis\s+mutandis)\s+)+)");
  std::vector<RuleSpan> spans;
  collect(citation, text, 0, "citation", spans);
  for (auto& span : spans) {
    // An opening word such as "See" is capitalised and so looks like part of the first party's
    // name. In "See Doe v. Roe, no. 1234/05" the prefix is four characters long, and the span
    // moves forward to start at "Doe".
    const size_t skip = lead.match_prefix(text.substr(span.start, span.end - span.start));
    // `npos` means there was no such opening. The second condition keeps the span from becoming
    // empty.
    if (skip != RegexMatch::npos && skip < span.end - span.start) span.start += skip;
  }
  return spans;
}

// The anchors require the whole value to be one of these names, with an optional "the" in front.
// "Supreme Court" is therefore kept, but "Supreme Court of Springfield" is not.
bool kept_institution(std::string_view value) {
  // The deciding court, the instruments it applies and the bodies of the proceedings; and
  // national courts named by their rank alone (a court named after its town is a place).
  static const Regex court = Regex::from_python(
      R"(^(?:the\s+)?(?:European\s+Court\s+of\s+Human\s+Rights|European\s+Commission\s+of\s+Human\s+Rights|Court\s+of\s+Justice(?:\s+of\s+the\s+European\s+Union)?|Grand\s+Chamber|Council\s+of\s+Europe|Committee\s+of\s+Ministers|Supreme\s+Court\s+of\s+the\s+United\s+States|European\s+Union|United\s+Nations|Court|Chamber|Convention|Government|Registry|Section|(?:First|Second|Third|Fourth|Fifth)\s+Section|Commission|Rules\s+of\s+Court|Protocol(?:\s+No\.\s*\d+)?|Registrar|President|Court\s+of\s+Human\s+Rights|ECHR|Human\s+Rights|(?:Convention\s+for\s+the\s+)?Protection\s+of\s+Human\s+Rights\s+and\s+Fundamental\s+Freedoms|Court\s+of\s+Cassation|Constitutional\s+Court|Supreme\s+Court|Court\s+of\s+Appeals?|Council\s+of\s+State|High\s+Court)$)",
      CaseMode::Insensitive);
  return court.search(strip(to_u32(value)));
}

// Counts like spreadsheet columns: 1 is "A", 26 is "Z", 27 is "AA". Values below 1 are treated as
// 1, so the result is never empty.
std::string ordinal_letters(int64_t ordinal) {
  std::string out;
  int64_t n = ordinal < 1 ? 1 : ordinal;
  while (n > 0) {
    // There is no letter for zero, so one is subtracted before each division. For 28, n becomes
    // 27, 27 % 26 = 1 gives "B" and 27 / 26 leaves 1; that becomes 0 and gives "A", placed in
    // front: "AB".
    --n;
    out.insert(out.begin(), static_cast<char>('A' + n % 26));
    n /= 26;
  }
  return out;
}

}  // namespace velmora::engine

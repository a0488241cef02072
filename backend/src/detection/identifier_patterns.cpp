/*
 * Finds identity numbers, dates, telephone numbers, e-mail, network and profile addresses in one
 * masked text and offers them to a Placer that writes into the shared DetectionCollector.
 * detect_identifiers first corrects what earlier passes left in the collector, then walks the text
 * once to list the places where a match can start. The finders share those lists through a Pass,
 * so regexes and hand-written readers look at a few positions instead of the whole text. A find
 * with a label or a strong form may displace looser categories, and Placer::finish must come last.
 * The public validators hold the check-digit and range rules, and add_person_urls is a separate
 * step that looks for people's names inside web addresses.
 */
#include "detection/identifier_patterns.h"

#include <arpa/inet.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <functional>
#include <iterator>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include "detection/filters.h"
#include "detection/legal_patterns.h"
#include "detection/match_starts.h"
#include "detection/placement.h"
#include "tokens/regex.h"
#include "util/text.h"

namespace velmora::engine {
namespace {

using namespace match_starts;
using placement::Candidate;
using placement::Placer;

// ---- pieces of the patterns (Python dialect, as the other passes) ----

// What may follow a label before its number: "No.", "Number", "#", "ID".
const std::string kQualifier = "((?:[ \\t]*(?:nos?\\.|no(?![a-z])|number|num\\.|#|id(?![a-z])|i\\.d\\.|identifier))?)";
// Between the label and the number: blanks or a table cell's tab, a colon, a "#".
const std::string kGap = "[ \\t]*([:#\\-\u2013])?[ \\t]*#?[ \\t]*(?:(?i:is|was)[ \\t]+)?";

// `labels` in any letter case as a whole word, then the qualifier, the gap and the value.
// Groups: 1 the label, 2 the qualifier, 3 the colon, 4 the value.
std::string labelled(const std::string& labels, const std::string& value) {
  // Callers read the four groups by number, so `labels` and `value` may hold non-capturing groups
  // only. The value stands outside the (?i:) part and keeps its own letter case, which is how the
  // plate form accepts "ABC 123" but not lower-case words.
  return "(?i:\\b(" + labels + ")(?![a-z])" + kQualifier + ")" + kGap + "(" + value + ")";
}

// An identity number as written after its label: letters then digits ("D1234567"), digits in
// dashed groups ("D123-456-78-901"), or three groups of three digits ("123 456 789").
const std::string kIdValue =
    "(?:\\d{3}[ ]\\d{3}[ ]\\d{3}(?!\\d)|[A-Za-z]{0,3}-?\\d[A-Za-z0-9]*(?:-[A-Za-z0-9]+)*)(?![A-Za-z0-9])";

// The closing (?![a-z]) keeps "may" from matching in "maybe" and "mar" in "market". The piece sets
// no letter case itself, so each use wraps it in (?i:), which also extends the lookahead to
// capitals.
const std::string kMonth =
    "(?:jan(?:uary|\\.)?|feb(?:ruary|\\.)?|mar(?:ch|\\.)?|apr(?:il|\\.)?|may|june?|jul(?:y|\\.)?|aug(?:ust|\\.)?|"
    "sep(?:t(?:ember)?)?\\.?|oct(?:ober|\\.)?|nov(?:ember|\\.)?|dec(?:ember|\\.)?)(?![a-z])";
// Two-digit days are tried before one-digit ones, so "31st" is read whole and not as a 3.
const std::string kDay = "(?:[12]\\d|3[01]|0?[1-9])(?:st|nd|rd|th)?";
// Years from 1800 to 2099. The lookahead stops a year from being cut out of a longer run of
// digits.
const std::string kYear = "(?:1[89]\\d\\d|20\\d\\d)(?!\\d)";
// The written forms of a date: 05/20/1980, 20.05.1980, 1980-05-20, May 20, 1980, 20 May 1980,
// the 20th of May 1980, May 1980.
const std::string kDateValue =
    "(?:\\d{1,2}[/.\\-]\\d{1,2}[/.\\-](?:\\d{4}|\\d{2})(?![\\d/])|(?:1[89]|20)\\d\\d[-/.]\\d{1,2}"
    "[-/.]\\d{1,2}(?!\\d)|(?i:" +
    kMonth + ")[ \\t]+" + kDay + ",?[ \\t]+" + kYear + "|(?i:(?:the[ \\t]+)?)" + kDay + "[ \\t]+(?i:(?:of[ \\t]+)?" +
    kMonth + "),?[ \\t]+" + kYear + "|(?i:" + kMonth + "),?[ \\t]+" + kYear + ")";

// Groups: 1 the label, 2 the colon, "#" or dash if there is one, 3 the date. find_dates depends on
// these numbers, and on group 2 being unset when nothing separates label and date.
std::string date_label_pattern() {
  const std::string labels =
      "d\\.?[ ]?o\\.?[ ]?b\\.?|date[ \\t]+of[ \\t]+birth|birth[ \\t]*date|birthday|born(?:[ \\t]+on)?|"
      "date[ \\t]+of[ \\t]+death|d\\.o\\.d\\.?|dod|died(?:[ \\t]+on)?|deceased(?:[ \\t]+on)?|death[ \\t]+date|"
      "passed[ \\t]+away(?:[ \\t]+on)?";
  return "(?i:\\b(" + labels + ")(?![a-z]))[ \\t]*([:#\\-\u2013][ \\t]*)?(?i:(?:is|was)[ \\t]+)?(?i:on[ \\t]+)?(" +
         kDateValue + ")";
}

// Each wording has its own group: 1 for "age 47", 2 for "47-year-old", 3 for "47 years of age".
// One of them is set in a match, and find_dates takes the number from that one.
const std::string kAge =
    "(?i:\\b(?:age|aged)[ \\t]*:?[ \\t]*(\\d{1,3})(?![\\d.,]\\d|[ \\t]*(?:%|percent|months?|weeks?|days?))|"
    "\\b(\\d{1,3})[- \\t](?:years?|yrs?\\.?)[- \\t]old\\b|\\b(\\d{1,3})[ \\t]+years[ \\t]+of[ \\t]+age\\b)";
const std::string kAnyDate = "\\b" + kDateValue;

// Separators are optional, so after a label even "4155550132" is read. The pattern checks the
// shape alone; nanp_valid then judges the area code and exchange.
const std::string kPhoneValue = "(?:\\+?1[ .-]?)?(?:\\(\\d{3}\\)|\\d{3})[ .-]?\\d{3}[ .-]?\\d{4}(?!\\d)";
// "(415)555-0132": the parenthesised area code with no blank after it.
const std::string kTightPhone = "(?<![\\w+])(?:\\+?1[ .-]?)?\\(\\d{3}\\)\\d{3}[ .-]?\\d{4}(?!\\d)";

// Blanks, quotes and brackets end the address, but a sentence's full stop or comma is still
// swallowed, so callers cut the match with url_end.
const std::string kUrl = "(?i:\\b(?:https?://|www\\.))[^\\s<>\"'()\\[\\]{}|\\\\^`]+";

// The kind selects the check in find_labelled's switch. A kind without a case there, such as
// Passport or Custody, falls to the shared digit-count test and is placed as ID_NUMBER, so a new
// kind with its own rule needs its own case.
enum class Kind {
  Ssn,
  Itin,
  Ein,
  DriverLicence,
  Passport,
  ANumber,
  Bar,
  Custody,
  Medical,
  Member,
  Npi,
  Dea,
  Vin,
  Plate,
  Phone
};

// One family of labels and the value that may follow. The prefixes must cover the opening letters
// of every alternative in the label pattern: words are filtered by them first, and the regex is
// not tried at a word they miss. They are kept beside `starts` because IdentifierPatterns builds
// its two-letter tables from the raw strings.
struct LabelledForm {
  Kind kind;
  bool needs_marker;  // the label is an ordinary word unless "No.", "ID", "#" or a colon follows
  std::vector<std::string_view> prefixes;
  LabelStarts starts;
  std::string pattern;
};

// A form's position in this list is also its bit in forms_by_pair and its index in form_regexes,
// and find_labelled runs the forms in this order.
std::vector<LabelledForm> labelled_forms() {
  std::vector<LabelledForm> forms;
  auto add = [&](Kind kind, bool marker, std::initializer_list<std::string_view> starts, const std::string& labels,
                 const std::string& value) {
    forms.push_back(
        {kind, marker, std::vector<std::string_view>(starts), LabelStarts(starts), labelled(labels, value)});
  };
  // Nine digits with an optional separator between any two of them, so odd groupings are read too.
  // Whether they make an SSN, an ITIN or nothing is decided in find_labelled.
  add(Kind::Ssn, false, {"soc", "ssn", "s.s", "ss"},
      "social[ \\t]+security(?:[ \\t]+card)?|soc\\.?[ \\t]*sec\\.?|ssn|s\\.s\\.n\\.?|ss[ \\t]*#|ss[ \\t]+no\\.?",
      "\\d(?:[-. ]?\\d){8}(?![\\d-])");
  add(Kind::Itin, false, {"iti", "ind"}, "itin|individual[ \\t]+taxpayer[ \\t]+identification(?:[ \\t]+number)?",
      "\\d{3}[-. ]?\\d{2}[-. ]?\\d{4}(?![\\d-])");
  add(Kind::Ein, false, {"ein", "e.", "fei", "tin", "t.", "emp", "fed", "tax"},
      "e\\.?i\\.?n\\.?|fein|tin|t\\.i\\.n\\.|employer[ \\t]+(?:identification|id)|federal[ \\t]+(?:tax|employer)"
      "[ \\t]+(?:id|identification)|tax[ \\t]+(?:id|identification)|taxpayer[ \\t]+(?:id|identification)",
      "\\d{2}[-\u2013 ]?\\d{7}(?![\\d-])");
  add(Kind::DriverLicence, false, {"dri", "ope", "dl", "d.", "cdl", "sta", "id", "ide", "nat"},
      "driver['\u2019]?s?[ \\t]+licen[cs]e|driving[ \\t]+licen[cs]e|driver['\u2019]?s?[ \\t]+lic\\.?|"
      "operator['\u2019]?s?[ \\t]+licen[cs]e|dl|d\\.l\\.|dln|cdl|state[ \\t]+id(?:entification)?(?:[ \\t]+card)?|"
      "id[ \\t]+card|identification[ \\t]+card|identity[ \\t]+card|national[ \\t]+id(?:entity)?(?:[ \\t]+card)?",
      kIdValue);
  add(Kind::Passport, false, {"pas"}, "passport", kIdValue);
  // The number itself is nine digits in threes or eight together, with an optional "A" in front.
  add(Kind::ANumber, false, {"a-", "a#", "ano", "anu", "ali", "usc"},
      "a-?(?:number|no\\.?)|a#|alien[ \\t]+(?:registration[ \\t]+)?(?:number|no\\.?|#|file)|"
      "uscis[ \\t]+(?:number|no\\.?|#)|a-file",
      "(?:A[- ]?)?(?:\\d{3}[- ]?\\d{3}[- ]?\\d{3}|\\d{8})(?![\\d-])");
  add(Kind::Bar, false, {"sta", "bar", "sbn", "s.", "ard", "bbo", "att"},
      "(?:state[ \\t]+)?bar[ \\t]+(?:(?:registration|reg\\.|license|roll|membership|card)[ \\t]+)?"
      "(?:nos?\\.?|number|num\\.?|#|id)|sbn|s\\.b\\.n\\.|ardc|bbo|attorney[ "
      "\\t]+(?:registration|reg\\.|license|id|bar)|"
      "atty\\.?[ \\t]+(?:reg\\.?[ \\t]+)?(?:no\\.?|#|id)",
      "[A-Za-z]{0,2}\\d{4,9}(?![A-Za-z0-9])");
  // These labels are ordinary words, so the marker is required: "inmate no. 12345" counts and
  // "inmate 12345" does not.
  add(Kind::Custody, true,
      {"inm", "boo", "pri", "off", "det", "jai", "arr", "ido", "cdc", "tdc", "bop", "reg", "sid", "fbi", "per", "cii"},
      "inmate|booking|prisoner|offender|detainee|jail|arrest|idoc|cdcr|tdcj|bop(?:[ \\t]+reg(?:ister|istration)?\\.?)?|"
      "register|sid|fbi|permanent[ \\t]+id|cii|person[ \\t]+id",
      kIdValue);
  // Medical, Member and Phone each have two forms, because only some of their labels are
  // unmistakable. "MRN 123456" is taken as it stands, while "patient 123456" in the next form
  // needs a "No.", "ID", "#", colon or dash in between.
  add(Kind::Medical, false, {"mrn", "m.", "mr"}, "mrn|m\\.r\\.n\\.|mr[ \\t]*#", kIdValue);
  add(Kind::Medical, true, {"med", "pat", "cha", "hea", "hos", "enc"},
      "medical[ \\t]+record|med\\.?[ \\t]+rec(?:ord)?\\.?|patient|chart|health[ \\t]+record|hospital|encounter",
      kIdValue);
  add(Kind::Member, true, {"mem", "sub", "ins", "ben", "enr", "pol", "hea"},
      "member(?:ship)?|subscriber|insured['\u2019]?s?|beneficiary|enrollee|policyholder|health[ \\t]+plan", kIdValue);
  add(Kind::Member, false, {"med", "hic", "mbi"}, "medicaid|medi-cal|medicare|hicn|mbi", kIdValue);
  add(Kind::Npi, false, {"npi", "nat"}, "npi|national[ \\t]+provider[ \\t]+(?:identifier|id|number)", "\\d{10}(?!\\d)");
  // The shape is two characters and seven digits, the second character being a letter or a 9.
  // dea_valid repeats that test and adds the check digit.
  add(Kind::Dea, false, {"dea"}, "dea(?:[ \\t]+(?:registration|reg\\.?))?", "[A-Za-z][A-Za-z9]\\d{7}(?!\\d)");
  // The value class leaves out I, O and Q, which a VIN does not use, and demands exactly seventeen
  // characters.
  add(Kind::Vin, false, {"vin", "v.", "veh", "cha"},
      "vin|v\\.i\\.n\\.|vehicle[ \\t]+(?:identification|id)(?:[ \\t]+(?:number|no\\.?|#))?|chassis",
      "[A-HJ-NPR-Za-hj-npr-z0-9]{17}(?![A-Za-z0-9])");
  // Up to three groups of capitals and digits are read greedily, so a capitalised word after the
  // plate can be caught as well. take_plate cuts such groups off again.
  add(Kind::Plate, false, {"lic", "veh", "reg", "num", "pla", "tag"},
      "licen[cs]e[ \\t]+plate|(?:vehicle[ \\t]+)?registration[ \\t]+plate|number[ \\t]+plate|lic\\.?[ \\t]+plate|"
      "plate|tag|vehicle[ \\t]+registration|registration|reg\\.?",
      "[A-Z0-9]{1,8}(?:[ -][A-Z0-9]{1,4}){0,2}(?![A-Za-z0-9])");
  add(Kind::Phone, false, {"pho", "tel", "ph", "cel", "mob", "fax", "fac"},
      "phone|telephone|tel\\.?|ph\\.?|cell(?:ular)?(?:[ \\t]+phone)?|mobile|mob\\.?|fax|facsimile", kPhoneValue);
  add(Kind::Phone, true, {"hom", "wor", "off", "dir", "con"}, "home|work|office|direct|contact", kPhoneValue);
  return forms;
}

struct CompiledForm {
  const LabelledForm* form;
  Regex regex;
};

// Slot of a two-letter opening in the 128 by 128 table, the same for capitals and small letters:
// "SS" and "ss" both give 115 * 128 + 115 = 14835. Both characters must be below 128, or the index
// leaves the table.
size_t pair_key(char32_t a, char32_t b) {
  auto fold = [](char32_t c) -> size_t { return ascii_upper(c) ? c - U'A' + U'a' : c; };
  return fold(a) * 128 + fold(b);
}

// Members are initialised in the order they are declared, and form_regexes, label_pairs and
// forms_by_pair all read `forms`, so `forms` has to stay first.
struct IdentifierPatterns {
  std::vector<LabelledForm> forms = labelled_forms();
  // Compiled as case-sensitive, so that the (?i:) groups inside each pattern alone decide where
  // letter case is ignored. The vector runs parallel to `forms`.
  std::vector<std::unique_ptr<Regex>> form_regexes = [this] {
    std::vector<std::unique_ptr<Regex>> out;
    for (const auto& f : forms)
      out.push_back(std::make_unique<Regex>(translate_python_pattern(f.pattern, CaseMode::Sensitive)));
    return out;
  }();
  // Pass::labels is filtered through this set, so a word missing here reaches none of the finders
  // that read that list. The fixed openings serve find_dates ("do", "bi", "ag" and others) and
  // find_profiles ("ht", "ww"); a new date label or address scheme needs its first two letters
  // added here as well as in its finder.
  LabelStarts label_pairs = [this] {
    // Every form's prefixes cut to two letters (LabelStarts judges two letters first anyway).
    static std::vector<std::string> cut = {"d.", "do", "d ", "da", "bi", "bo", "di", "de", "pa", "ag", "ht", "ww"};
    for (const auto& f : forms)
      for (std::string_view prefix : f.prefixes) cut.emplace_back(prefix.substr(0, 2));
    return LabelStarts(cut);
  }();
  // For each two first letters (ASCII, folded; a prefix of one letter under the letter and
  // U+0000), the forms with a prefix so keyed: a word is asked only of the forms it may begin.
  std::vector<uint32_t> forms_by_pair = [this] {
    // Each form owns one bit of a uint32_t. A thirty-third form would need a shift by 32, which is
    // undefined, so building the patterns stops with an exception instead.
    if (forms.size() > 32) throw std::logic_error("more labelled forms than bits in a form set");
    std::vector<uint32_t> out(128 * 128, 0);
    // The first form, with prefixes "soc", "ssn", "s.s" and "ss", sets bit 0 in the slots for
    // "so", "s." and "ss". Forms that share an opening, such as "me" for Medical and Member,
    // gather in one slot.
    for (size_t i = 0; i < forms.size(); ++i)
      for (std::string_view prefix : forms[i].prefixes)
        out[pair_key(prefix[0], prefix.size() > 1 ? prefix[1] : 0)] |= uint32_t{1} << i;
    return out;
  }();
  Regex date_label = Regex::from_python(date_label_pattern());
  Regex age = Regex::from_python(kAge);
  Regex any_date = Regex::from_python(kAnyDate);
  Regex tight_phone = Regex::from_python(kTightPhone);
  Regex url = Regex::from_python(kUrl);
};

const IdentifierPatterns& identifier_patterns() {
  static const IdentifierPatterns compiled;  // built once, on first use, thread-safe
  return compiled;
}

// ---- small checks ----

std::u32string digits_of(std::u32string_view s) {
  std::u32string out;
  for (char32_t c : s)
    if (ascii_digit(c)) out.push_back(c);
  return out;
}

// Keeps ASCII letters and digits and turns them to capitals, so labels compare without
// punctuation: "d.o.d." becomes "DOD".
std::u32string alnum_of(std::u32string_view s) {
  std::u32string out;
  for (char32_t c : s)
    if (ascii_digit(c) || ascii_letter(c)) out.push_back(ascii_upper(c) || ascii_digit(c) ? c : c - U'a' + U'A');
  return out;
}

// Expects ASCII digits and does not check them or guard against overflow; the callers here pass at
// most four digits. An empty view gives 0.
int number_of(std::u32string_view digits) {
  int v = 0;
  for (char32_t c : digits) v = v * 10 + static_cast<int>(c - U'0');
  return v;
}

bool hex_digit(char32_t c) { return ascii_digit(c) || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F'); }

// The word before `at` (letters only), lower-cased.
std::u32string word_before(std::u32string_view t, size_t at) {
  // Blanks and tabs are skipped, then letters are collected backwards. If anything else stands
  // there, such as a comma or a digit, the result is empty, so a comparison with a word simply
  // fails.
  size_t k = at;
  while (k > 0 && (t[k - 1] == U' ' || t[k - 1] == U'\t')) --k;
  size_t w = k;
  while (w > 0 && ascii_letter(t[w - 1])) --w;
  std::u32string out(t.substr(w, k - w));
  for (auto& c : out)
    if (ascii_upper(c)) c = c - U'A' + U'a';
  return out;
}

// A North American number: area code and exchange each start with 2-9, and an area code is
// never N11.
bool nanp_valid(std::u32string digits) {
  // The parameter is a copy, so the leading country code can be erased: "14155550132" is judged as
  // "4155550132". The length test that follows also protects the indexing, an empty string
  // included.
  if (digits.size() == 11 && digits[0] == U'1') digits.erase(0, 1);
  if (digits.size() != 10) return false;
  if (digits[0] < U'2' || digits[3] < U'2') return false;
  if (digits[1] == U'1' && digits[2] == U'1') return false;
  return true;
}

// Country calling codes (ITU-T E.164): the one-digit zones, the assigned two-digit codes, and
// the two-digit prefixes whose codes have three digits.
size_t country_code_length(std::u32string_view digits) {
  // Returns the length of the code at the front of `digits`, or 0 when none is recognised, which
  // callers take as a refusal.
  if (digits.empty()) return 0;
  if (digits[0] == U'1' || digits[0] == U'7') return 1;
  if (digits.size() < 2) return 0;
  static const std::u32string kTwo[] = {U"20", U"27", U"30", U"31", U"32", U"33", U"34", U"36", U"39", U"40", U"41",
                                        U"43", U"44", U"45", U"46", U"47", U"48", U"49", U"51", U"52", U"53", U"54",
                                        U"55", U"56", U"57", U"58", U"60", U"61", U"62", U"63", U"64", U"65", U"66",
                                        U"81", U"82", U"84", U"86", U"90", U"91", U"92", U"93", U"94", U"95", U"98"};
  static const std::u32string kThreePrefixes[] = {U"21", U"22", U"23", U"24", U"25", U"26", U"29", U"35",
                                                  U"37", U"38", U"42", U"50", U"59", U"67", U"68", U"69",
                                                  U"85", U"87", U"88", U"96", U"97", U"99"};
  const std::u32string two(digits.substr(0, 2));
  if (std::find(std::begin(kTwo), std::end(kTwo), two) != std::end(kTwo)) return 2;
  // "353..." starts with the listed prefix "35" and gives 3, while "44..." was already answered
  // with 2 above. With just two digits at hand, a three-digit code cannot be confirmed and the
  // answer is 0.
  if (digits.size() >= 3 &&
      std::find(std::begin(kThreePrefixes), std::end(kThreePrefixes), two) != std::end(kThreePrefixes))
    return 3;
  return 0;
}

// Prefixes the IRS gives employer identification numbers.
bool ein_prefix_valid(std::u32string_view digits) {
  // The prefix is compared as a number, so "07" is 7. find_labelled has made sure of nine digits
  // before calling.
  const int p = number_of(digits.substr(0, 2));
  static constexpr int kNever[] = {0, 7, 8, 9, 17, 18, 19, 28, 29, 49, 69, 70, 78, 79, 89, 96, 97};
  return std::find(std::begin(kNever), std::end(kNever), p) == std::end(kNever);
}

bool valid_date_parts(int a, int b, int year) {
  // Month and day in either order (05/20/1980 and 20.05.1980).
  (void)year;
  // "05/20/1980" fits as month and day, "20.05.1980" as day and month, and "13/13/1980" fits
  // neither way.
  const bool month_day = a >= 1 && a <= 12 && b >= 1 && b <= 31;
  const bool day_month = b >= 1 && b <= 12 && a >= 1 && a <= 31;
  return month_day || day_month;
}

// A numeric date's parts make a real date; written months are checked by the pattern.
bool plausible_date(std::u32string_view value) {
  std::vector<int> parts;
  std::vector<size_t> sizes;
  size_t i = 0;
  while (i < value.size()) {
    if (!ascii_digit(value[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < value.size() && ascii_digit(value[j])) ++j;
    parts.push_back(number_of(value.substr(i, j - i)));
    sizes.push_back(j - i);
    i = j;
  }
  // Values with a written month, or without exactly three numbers, are not judged here and pass.
  if (parts.size() != 3 || std::any_of(value.begin(), value.end(), ascii_letter)) return true;
  // A first number of four digits means the year leads: "1980-13-05" is refused because 13 stands
  // in the month's place.
  if (sizes[0] == 4) return parts[1] >= 1 && parts[1] <= 12 && parts[2] >= 1 && parts[2] <= 31;
  return valid_date_parts(parts[0], parts[1], parts[2]);
}

// ---- the scan of where matches can start ----

struct StartScan {
  std::vector<size_t> word_letters;  // a letter after no word character
  std::vector<size_t> word_digits;   // a digit after no word character
  std::vector<size_t> plus;          // "+" before a digit, after no word character
  std::vector<size_t> at_signs;      // "@"
  std::vector<size_t> parens;        // "(" before a digit
};

// A single walk fills all the lists in ascending order, and the finders' std::merge calls depend
// on that order.
StartScan scan_starts(std::u32string_view t) {
  StartScan s;
  const size_t n = t.size();
  for (size_t p = 0; p < n; ++p) {
    const char32_t c = t[p];
    const char32_t prev = p > 0 ? t[p - 1] : U' ';
    // Beyond ASCII, Unicode decides what belongs to a word, so a letter or digit straight after an
    // accented letter does not count as a word start.
    const bool after_word = prev < 0x80 ? ascii_word(prev) : u_isalnum(static_cast<UChar32>(prev)) != 0;
    if (c < 0x80 && !ascii_word(c)) {
      // "@" and "(" are listed whatever stands before them, since an address has its local part
      // there; "+" is refused after a word character, as in "a+1".
      if (c == U'@')
        s.at_signs.push_back(p);
      else if (c == U'+' && !after_word && ascii_digit(char_at(t, p + 1)))
        s.plus.push_back(p);
      else if (c == U'(' && ascii_digit(char_at(t, p + 1)))
        s.parens.push_back(p);
      continue;
    }
    if (after_word) continue;
    if (maybe_digit(c)) s.word_digits.push_back(p);
    // At a word start any character beyond ASCII is listed with the letters, even a long dash. The
    // finders' own tests sort these out.
    if (ascii_letter(c) || c >= 0x80) s.word_letters.push_back(p);
  }
  return s;
}

// ---- the finders ----

struct Pass {
  // The view and the references point at locals of detect_identifiers and must not outlive that
  // call. All offsets given to the placer are indexes into this view.
  std::u32string_view t;
  const StartScan& starts;
  Placer& placer;
  std::vector<size_t> labels;  // the word starts that may begin a label of any finder

  char32_t at(size_t p) const { return char_at(t, p); }
  std::u32string_view slice(size_t a, size_t b) const { return t.substr(a, b - a); }
};

// What a labelled number may displace: the looser readings of the earlier passes.
constexpr std::string_view kLooserList[] = {"SSN", "PHONE", "ACCOUNT", "CASE_NUMBER", "PARCEL"};
// The list handed to place_over by find_labelled and for labelled dates: a number named by its
// label outranks an earlier guess from its digits alone.
constexpr std::span<const std::string_view> kLooser = kLooserList;
// For international numbers. PHONE is left out, so a number that is already a telephone number is
// not in the list of what they may displace.
constexpr std::string_view kNotPhoneList[] = {"SSN", "ACCOUNT", "CASE_NUMBER", "PARCEL"};
// For find_forms, which has no label to go by and so displaces fewer categories than a labelled
// number.
constexpr std::string_view kNumberList[] = {"ACCOUNT", "CASE_NUMBER"};

// A licence plate's value: blank- or dash-separated groups, at most eight letters and digits,
// holding a digit; after a bare "plate", "tag" or "registration" a letter too.
bool take_plate(const Pass& pass, const RegexMatch& m, bool strong, size_t& end) {
  // Drops whole groups from the right until at most eight letters and digits remain. "ABC 1234
  // EXIT" has eleven, so "EXIT" goes and "ABC 1234" with seven is kept. A first group that is
  // itself too long cannot be cut, and the value is refused. `end` has meaning for the caller only
  // when the result is true.
  size_t start = m.start(4);
  end = m.end(4);
  for (;;) {
    const std::u32string chars = alnum_of(pass.slice(start, end));
    if (chars.size() <= 8) break;
    size_t k = end;
    while (k > start && pass.t[k - 1] != U' ' && pass.t[k - 1] != U'-') --k;
    if (k <= start) return false;
    end = k - 1;
  }
  const std::u32string chars = alnum_of(pass.slice(start, end));
  const bool digit = std::any_of(chars.begin(), chars.end(), ascii_digit);
  const bool letter = std::any_of(chars.begin(), chars.end(), ascii_upper);
  if (chars.size() < 2 || !digit) return false;
  // With strong evidence, four or more digits will do without a letter, so "plate 1234" passes.
  // After a weaker label such as "tag", "1234" is refused and "7ABC123" is accepted.
  return strong ? (letter || chars.size() >= 4) : letter;
}

// Works in two stages: words are first sorted into a list of starts for each form, then each
// form's regex runs at its own starts. A value that fails the check of its kind is dropped and not
// retried as another kind, though another form may still match the same words.
void find_labelled(const Pass& pass) {
  const IdentifierPatterns& p = identifier_patterns();
  // Most words begin no label at all: one test against every label's first two letters
  // leaves the few words each form then looks at.
  // Each word is then asked only of the forms whose prefixes share its first two letters.
  std::vector<std::vector<size_t>> form_starts(p.forms.size());
  // One bit for each form; eighteen forms give 0x3FFFF. Shifting a 32-bit one by 32 is undefined,
  // hence the separate branch for a full set.
  const uint32_t every_form = p.forms.size() == 32 ? ~uint32_t{0} : (uint32_t{1} << p.forms.size()) - 1;
  for (size_t s : pass.labels) {
    const char32_t c0 = pass.at(s), c1 = pass.at(s + 1);
    uint32_t forms = every_form;
    // Characters beyond ASCII cannot index the table, so such a word keeps the full set and
    // maybe_at alone decides. The second lookup adds forms that have a one-letter prefix.
    if (c0 < 0x80 && c1 < 0x80) forms = p.forms_by_pair[pair_key(c0, c1)] | p.forms_by_pair[pair_key(c0, 0)];
    // `forms & (forms - 1)` clears the lowest set bit: 0110 becomes 0100, then 0. The loop ends at
    // 0, and it has to, because __builtin_ctz is undefined there.
    for (; forms; forms &= forms - 1) {
      const auto i = static_cast<size_t>(__builtin_ctz(forms));
      if (p.forms[i].starts.maybe_at(pass.t, s)) form_starts[i].push_back(s);
    }
  }
  for (size_t i = 0; i < p.forms.size(); ++i) {
    const LabelledForm& form = p.forms[i];
    const auto& starts = form_starts[i];
    if (starts.empty()) continue;
    p.form_regexes[i]->for_each_match_at(pass.t, starts, [&](const RegexMatch& m) {
      // Group 2 takes part in each match, even when it is empty, so its length is tested. Group 3
      // is optional as a whole, so being matched is enough.
      const bool marker = m.end(2) > m.start(2) || m.matched(3);
      if (form.needs_marker && !marker) return;
      const size_t vs = m.start(4);
      size_t ve = m.end(4);
      while (ve > vs && (pass.t[ve - 1] == U' ' || pass.t[ve - 1] == U'-')) --ve;
      const std::u32string_view value = pass.slice(vs, ve);
      const std::u32string digits = digits_of(value);
      const std::u32string label = word_before(pass.t, vs);
      switch (form.kind) {
        case Kind::Ssn:
          // The ITIN test comes first, because a number starting with 9 fails ssn_issuable and
          // would otherwise be lost. Nine digits that satisfy neither rule are left unmarked even
          // after an SSN label.
          if (itin_digits(digits))
            pass.placer.place_over({vs, ve, "ID_NUMBER", IDENTIFIER_LABELLED_CONFIDENCE}, kLooser);
          else if (ssn_issuable(digits))
            pass.placer.place_over({vs, ve, "SSN", IDENTIFIER_LABELLED_CONFIDENCE}, kLooser);
          return;
        case Kind::Itin:
          if (itin_digits(digits))
            pass.placer.place_over({vs, ve, "ID_NUMBER", IDENTIFIER_LABELLED_CONFIDENCE}, kLooser);
          return;
        case Kind::Ein:
          if (digits.size() == 9 && ein_prefix_valid(digits))
            pass.placer.place_over({vs, ve, "ID_NUMBER", IDENTIFIER_LABELLED_CONFIDENCE}, kLooser);
          return;
        case Kind::Npi:
          // A correct check digit is stronger evidence than the label alone, so the NPI and DEA
          // cases use the checked confidence.
          if (npi_valid(digits)) pass.placer.place_over({vs, ve, "ID_NUMBER", IDENTIFIER_CHECKED_CONFIDENCE}, kLooser);
          return;
        case Kind::Dea:
          if (dea_valid(value)) pass.placer.place_over({vs, ve, "ID_NUMBER", IDENTIFIER_CHECKED_CONFIDENCE}, kLooser);
          return;
        case Kind::Vin: {
          const std::u32string chars = alnum_of(value);
          const bool digit = std::any_of(chars.begin(), chars.end(), ascii_digit);
          const bool letter = std::any_of(chars.begin(), chars.end(), ascii_upper);
          // After a label, a mix of letters and digits is enough and the VIN's check digit is not
          // consulted. find_forms, which has no label to rely on, does ask vin_valid.
          if (digit && letter) pass.placer.place_over({vs, ve, "VEHICLE", IDENTIFIER_LABELLED_CONFIDENCE}, kLooser);
          return;
        }
        case Kind::Plate: {
          const std::u32string l = alnum_of(pass.slice(m.start(1), m.end(1)));
          // A marker or the word "plate" within the label counts as strong evidence; "tag" or
          // "registration" on its own does not.
          const bool strong = marker || l.find(U"PLATE") != std::u32string::npos;
          size_t end = ve;
          if (take_plate(pass, m, strong, end))
            pass.placer.place_over({vs, end, "VEHICLE", IDENTIFIER_LABELLED_CONFIDENCE}, kLooser);
          return;
        }
        case Kind::Phone:
          if (nanp_valid(digits)) pass.placer.place_over({vs, ve, "PHONE", IDENTIFIER_LABELLED_CONFIDENCE}, kLooser);
          return;
        default:
          break;
      }
      // The other identity numbers: enough digits to be one, not a year or an amount.
      const size_t min_digits = form.kind == Kind::Passport ? 5 : 4;
      // kIdValue is content with a single digit, so short values such as the 12 of "chart no. 12"
      // are dropped here. A passport number needs five digits, the others four, and more than 24
      // characters is taken for something else.
      if (digits.size() < min_digits || value.size() > 24) return;
      if (form.kind == Kind::Custody && label == U"register" && digits.size() < 6) return;
      pass.placer.place_over({vs, ve, "ID_NUMBER", IDENTIFIER_LABELLED_CONFIDENCE}, kLooser);
    });
  }
}

// Ages and dates tied to a person, and every date when asked.
void find_dates(const Pass& pass, const IdentifierOptions& options) {
  const IdentifierPatterns& p = identifier_patterns();
  // These prefixes must cover the labels in date_label_pattern, for the same reason as those of a
  // LabelledForm.
  static const LabelStarts kDateLabels = {"d.", "do", "d ", "dat", "bir", "bor", "die", "dec", "dea", "pas"};
  const auto labels = keep_if(pass.labels, [&](size_t s) { return kDateLabels.maybe_at(pass.t, s); });
  p.date_label.for_each_match_at(pass.t, labels, [&](const RegexMatch& m) {
    const std::u32string_view value = pass.slice(m.start(3), m.end(3));
    const std::u32string label = alnum_of(pass.slice(m.start(1), m.end(1)));
    // "DOD" is also the Department of Defense: only with a colon.
    if (label == U"DOD" && !m.matched(2)) return;
    if (!plausible_date(value)) return;
    size_t end = m.end(3);
    while (end > m.start(3) && (pass.t[end - 1] == U'.' || pass.t[end - 1] == U',')) --end;
    // The label justifies displacing looser readings. Ages and unlabelled dates further down use
    // plain place instead.
    pass.placer.place_over({m.start(3), end, "DATE", IDENTIFIER_DATE_CONFIDENCE}, kLooser);
  });
  // A year of birth alone ("born in 1975") is left: the court rules on redaction keep it, and
  // a year on its own would hide every other use of that year in the file.
  static const LabelStarts kAges = {"age"};
  std::vector<size_t> ages = keep_if(pass.labels, [&](size_t s) { return kAges.maybe_at(pass.t, s); });
  // Marks where the starts of "age" words end and those of numbers begin, for the merge below.
  const size_t age_words = ages.size();
  // "47-year-old", "47 years old", "47 years of age": a number of at most three digits.
  for (size_t s : pass.starts.word_digits) {
    size_t k = s;
    while (k < s + 4 && ascii_digit(pass.at(k))) ++k;
    // The loop stops after four digits, so k == s + 4 means the number is too long for an age. For
    // "47-year-old" k stops at s + 2, on the dash, and the "y" behind it makes this a start worth
    // trying.
    if (k > s && k < s + 4 && (pass.at(k) == U'-' || pass.at(k) == U' ' || pass.at(k) == U'\t') &&
        (pass.at(k + 1) == U'y' || pass.at(k + 1) == U'Y'))
      ages.push_back(s);
  }
  // Both halves are ascending by themselves; merging them gives the regex its starts in text
  // order.
  std::inplace_merge(ages.begin(), ages.begin() + static_cast<long>(age_words), ages.end());
  p.age.for_each_match_at(pass.t, ages, [&](const RegexMatch& m) {
    const int group = m.matched(1) ? 1 : m.matched(2) ? 2 : 3;
    const int years = number_of(pass.slice(m.start(group), m.end(group)));
    // Ages from 1 to 120 are kept, so "age 0" and "age 300" are ignored.
    if (years <= 0 || years > 120) return;
    // A threshold of the law ("under 18 years of age", "persons over age 65") is nobody's age.
    static const std::array<std::u32string_view, 12> kThresholds = {
        U"under", U"over", U"least", U"than", U"below", U"above", U"between", U"to", U"and", U"or", U"of", U"the"};
    const std::u32string before = word_before(pass.t, m.start());
    if (std::find(kThresholds.begin(), kThresholds.end(), before) != kThresholds.end()) return;
    pass.placer.place({m.start(), m.end(), "DATE", IDENTIFIER_DATE_CONFIDENCE});
  });
  // Labelled dates and ages have been placed by now; the rest concerns dates without a label,
  // which are wanted only on request.
  if (!options.all_dates) return;
  // "the" stands among the months because a written date may open with it, as in "the 20th of May
  // 1980".
  static const LabelStarts kMonths = {"jan", "feb", "mar", "apr", "may", "jun", "jul",
                                      "aug", "sep", "oct", "nov", "dec", "the"};
  const auto months = keep_if(pass.starts.word_letters, [&](size_t s) { return kMonths.maybe_at(pass.t, s); });
  std::vector<size_t> starts;
  std::merge(pass.starts.word_digits.begin(), pass.starts.word_digits.end(), months.begin(), months.end(),
             std::back_inserter(starts));
  p.any_date.for_each_match_at(pass.t, starts, [&](const RegexMatch& m) {
    const std::u32string_view value = pass.slice(m.start(), m.end());
    if (!plausible_date(value)) return;
    pass.placer.place({m.start(), m.end(), "DATE", IDENTIFIER_ANY_DATE_CONFIDENCE});
  });
}

// Telephone numbers the fixed pass misses or cuts: "(415)555-0132", the international forms
// with their country code, and a country code the fixed pass left in front ("91-415-...").
void find_phones(const Pass& pass, const std::vector<std::pair<size_t, size_t>>& fixed_phones) {
  const IdentifierPatterns& p = identifier_patterns();
  p.tight_phone.for_each_match_at(pass.t, pass.starts.parens, [&](const RegexMatch& m) {
    if (nanp_valid(digits_of(pass.slice(m.start(), m.end()))))
      pass.placer.place({m.start(), m.end(), "PHONE", IDENTIFIER_LABELLED_CONFIDENCE});
  });
  for (size_t s : pass.starts.plus) {
    // "+", the country code, then groups of digits apart by one blank, dash or dot, a trunk
    // "(0)" or an area code in parentheses; at most fifteen digits in all.
    size_t k = s + 1;
    std::u32string digits;
    size_t end = s;
    // Reads one group in each round and moves `end` only past a complete group, so whatever stops
    // the loop leaves `end` after the last good one. "+44 (0) 20 7946 0958" yields the digits 44,
    // 20, 7946 and 0958, twelve in all.
    while (k < pass.t.size()) {
      size_t g = k;
      bool paren = false;
      if (pass.at(g) == U'(') {
        paren = true;
        ++g;
      }
      size_t d = g;
      while (ascii_digit(pass.at(d))) ++d;
      if (d == g || (paren && pass.at(d) != U')')) break;
      const std::u32string group(pass.slice(g, d));
      // The trunk "(0)" belongs to the marked span, but it is not dialled from abroad and so is
      // not counted among the digits.
      const bool trunk = paren && group == U"0";
      if (!trunk && digits.size() + group.size() > 15) break;
      if (!trunk) digits += group;
      end = paren ? d + 1 : d;
      k = end;
      const char32_t sep = pass.at(k);
      // A separator is stepped over only when another group follows, so the full stop or blank
      // after the number stays outside.
      if ((sep == U' ' || sep == U'-' || sep == U'.') && (ascii_digit(pass.at(k + 1)) || pass.at(k + 1) == U'('))
        ++k;
      else if (pass.at(k) != U'(')
        break;
    }
    if (ascii_word(pass.at(end))) continue;
    const size_t cc = country_code_length(digits);
    if (cc == 0 || digits.size() < 8) continue;
    // A number under +1 must satisfy the full North American rule. Any other needs six digits
    // after its country code: with "353" in front, eight digits leave five and are refused.
    if (cc == 1 && digits[0] == U'1' ? !nanp_valid(digits) : digits.size() - cc < 6) continue;
    pass.placer.place_over({s, end, "PHONE", IDENTIFIER_LABELLED_CONFIDENCE}, kNotPhoneList);
  }
  for (const auto& [start, end] : fixed_phones) {
    // "91-415-555-0132": a country code joined by a dash, at a word's start.
    size_t k = start;
    if (k < 2 || pass.at(k - 1) != U'-') continue;
    // Up to four digits are read although a code has at most three, so that a longer number shows
    // itself and is refused below. In "91-415-555-0132" the phone starts at 3, d moves from 2 to 0
    // and n is 2.
    size_t d = k - 1;
    while (d > 0 && ascii_digit(pass.t[d - 1]) && k - 1 - d < 4) --d;
    const size_t n = k - 1 - d;
    // A word character, dash or dot in front means the digits are the tail of a longer number and
    // not a country code.
    if (n == 0 || n > 3 || (d > 0 && (ascii_word(pass.t[d - 1]) || pass.t[d - 1] == U'-' || pass.t[d - 1] == U'.')))
      continue;
    const std::u32string code(pass.slice(d, k - 1));
    // The whole run has to be the code. "91" gives 2 and matches n, while "35" opens a three-digit
    // code and is refused.
    if (country_code_length(code + U"00") != n) continue;
    pass.placer.place({d, end, "PHONE", IDENTIFIER_LABELLED_CONFIDENCE});
  }
}

// E-mail addresses whose local part or domain holds letters beyond ASCII, or whose top-level
// domain the fixed pass cuts ("xn--p1ai").
void find_emails(const Pass& pass) {
  auto local_char = [](char32_t c) {
    return c < 0x80 ? ascii_word(c) || c == U'.' || c == U'%' || c == U'+' || c == U'-'
                    : u_isalnum(static_cast<UChar32>(c)) != 0;
  };
  auto domain_char = [](char32_t c) {
    return c < 0x80 ? ascii_letter(c) || ascii_digit(c) || c == U'-' : u_isalnum(static_cast<UChar32>(c)) != 0;
  };
  for (size_t at : pass.starts.at_signs) {
    // Reads the local part backwards from the "@", then gives up leading dots and dashes, which
    // are more likely punctuation. If nothing is left, there is no address.
    size_t start = at;
    while (start > 0 && local_char(pass.t[start - 1])) --start;
    while (start < at && (pass.t[start] == U'.' || pass.t[start] == U'-')) ++start;
    if (start == at) continue;
    size_t end = at + 1;
    size_t last_dot = 0;
    // A dot joins the domain only when a domain character follows, so the full stop of a sentence
    // is not taken in.
    while (end < pass.t.size() &&
           (domain_char(pass.t[end]) || (pass.t[end] == U'.' && domain_char(pass.at(end + 1))))) {
      if (pass.t[end] == U'.') last_dot = end;
      ++end;
    }
    // 0 can stand for "no dot", because a dot in the domain always lies behind the "@".
    if (last_dot == 0) continue;
    const std::u32string_view tld = pass.slice(last_dot + 1, end);
    const bool ascii = std::all_of(pass.t.begin() + static_cast<long>(start), pass.t.begin() + static_cast<long>(end),
                                   [](char32_t c) { return c < 0x80; });
    const bool letters = tld.size() >= 2 && std::all_of(tld.begin(), tld.end(), [](char32_t c) {
                           return u_isalpha(static_cast<UChar32>(c)) != 0;
                         });
    const bool punycode = tld.size() > 4 && tld.substr(0, 4) == U"xn--";
    // A plain ASCII address is the earlier pass's work and is skipped here, unless its last label
    // is in the "xn--" form. That label must otherwise be at least two letters of any script.
    if ((ascii && !punycode) || !(letters || punycode)) continue;
    pass.placer.place({start, end, "EMAIL", 0.95});
  }
}

// IPv4 and IPv6 addresses, MAC addresses.
void find_network(const Pass& pass) {
  const std::u32string_view t = pass.t;
  for (size_t s : pass.starts.word_digits) {
    // After a dot or colon this is the middle of a longer run, whose beginning has its own start.
    if (s > 0 && (t[s - 1] == U'.' || t[s - 1] == U':')) continue;
    // IPv4: four octets apart by dots.
    size_t k = s;
    int octets = 0;
    bool small = true, ok = true;
    for (; octets < 4; ++octets) {
      size_t d = k;
      while (d < k + 3 && ascii_digit(pass.at(d))) ++d;
      if (d == k || ascii_digit(pass.at(d)) || (d - k > 1 && t[k] == U'0')) {
        ok = false;
        break;
      }
      const int v = number_of(pass.slice(k, d));
      if (v > 255) {
        ok = false;
        break;
      }
      small = small && v < 10;
      k = d;
      if (octets < 3) {
        if (pass.at(k) != U'.') {
          ok = false;
          break;
        }
        // The dot is skipped only between octets, so after the fourth one k stands directly behind
        // the address.
        ++k;
      }
    }
    // An outline number ("1.2.3.4") is not an address; nor is the text inside a longer dotted run.
    if (ok && !small && !(pass.at(k) == U'.' && ascii_digit(pass.at(k + 1))) && !ascii_word(pass.at(k))) {
      static const std::array<std::u32string_view, 6> kNot = {U"section", U"rule", U"version", U"v", U"ver", U"art"};
      if (std::find(kNot.begin(), kNot.end(), word_before(t, s)) == kNot.end()) {
        pass.placer.place({s, k, "NETWORK", IDENTIFIER_FORM_CONFIDENCE});
        continue;
      }
    }
  }
  // IPv6 and MAC: a run of hex digits and colons (dots for an embedded IPv4 tail, dashes for MAC).
  const auto hex_letters = keep_if(pass.starts.word_letters, [&](size_t s) {
    // A run may open with a hex letter, as in "fe80::1". Asking for a second hex character or a
    // colon discards most ordinary words early.
    return hex_digit(t[s]) && (hex_digit(pass.at(s + 1)) || pass.at(s + 1) == U':');
  });
  std::vector<size_t> hex_starts;
  std::merge(pass.starts.word_digits.begin(), pass.starts.word_digits.end(), hex_letters.begin(), hex_letters.end(),
             std::back_inserter(hex_starts));
  // Each group after a colon or dash is a word start of its own. `done` skips those inside a run
  // already read, so "00:1A:2B:3C:4D:5E" is looked at once and not six times.
  size_t done = 0;
  for (size_t s : hex_starts) {
    if (s < done) continue;
    size_t e = s;
    size_t colons = 0, dashes = 0;
    while (e < t.size() && (hex_digit(t[e]) || t[e] == U':' || t[e] == U'.' || t[e] == U'-')) {
      colons += t[e] == U':';
      dashes += t[e] == U'-';
      ++e;
    }
    while (e > s && (t[e - 1] == U'.' || t[e - 1] == U':' || t[e - 1] == U'-')) --e;
    done = e;
    // The run broke off inside a word, such as "fac" in "facing", so it is not a number at all.
    if (e < t.size() && ascii_word(t[e])) continue;
    const std::u32string_view run = pass.slice(s, e);
    // Six pairs and five separators make seventeen characters. Positions 2, 5, 8, 11 and 14 must
    // repeat the first separator. A dashed run of digits alone, "12-34-56-78-90-12", could be any
    // number and is left.
    if (run.size() == 17 && (colons == 5 || dashes == 5)) {
      // MAC: six pairs apart by one kind of separator, with a letter or colons.
      const char32_t sep = run[2];
      bool mac = sep == U':' || sep == U'-';
      for (size_t i = 0; mac && i < 17; ++i) mac = (i % 3 == 2) ? run[i] == sep : hex_digit(run[i]);
      const bool letter = std::any_of(run.begin(), run.end(), ascii_letter);
      if (mac && (sep == U':' || letter)) pass.placer.place({s, e, "NETWORK", IDENTIFIER_FORM_CONFIDENCE});
      continue;
    }
    if (colons >= 2 && dashes == 0 && ip_address_valid(run)) {
      // Not a clock time or a verse ("10:30:45"): eight groups, or a compressed form with a
      // group of three or more characters or a hex letter.
      size_t groups = 0, longest = 0, cur = 0;
      for (char32_t c : run) {
        if (c == U':') {
          if (cur) ++groups;
          longest = std::max(longest, cur);
          cur = 0;
        } else {
          ++cur;
        }
      }
      if (cur) ++groups;
      longest = std::max(longest, cur);
      const bool letter = std::any_of(run.begin(), run.end(), ascii_letter);
      // "fe80::1" has two groups, the longest of four characters, and is placed. "10::30" also
      // parses as IPv6, but with two short groups of digits it is left alone.
      if (groups >= 2 && (groups == 8 || longest >= 3 || letter))
        pass.placer.place({s, e, "NETWORK", IDENTIFIER_FORM_CONFIDENCE});
    }
  }
}

// Social-media profile addresses: a known host and a path that names an account.
bool profile_url(std::u32string_view url) {
  // Everything is compared in lower case and without scheme or the usual subdomains, so the host
  // table needs one spelling for each entry.
  std::string u = to_lower(to_utf8(url));
  for (const char* scheme : {"https://", "http://"})
    if (u.rfind(scheme, 0) == 0) u.erase(0, std::string(scheme).size());
  for (const char* sub : {"www.", "m.", "mobile."})
    if (u.rfind(sub, 0) == 0) u.erase(0, std::string(sub).size());
  static const std::array<std::pair<std::string_view, std::string_view>, 16> kHosts = {{
      {"facebook.com/", ""},
      {"fb.com/", ""},
      {"instagram.com/", ""},
      {"twitter.com/", ""},
      {"x.com/", ""},
      {"linkedin.com/in/", ""},
      {"tiktok.com/@", ""},
      {"youtube.com/@", ""},
      {"youtube.com/user/", ""},
      {"github.com/", ""},
      {"reddit.com/user/", ""},
      {"reddit.com/u/", ""},
      {"pinterest.com/", ""},
      {"t.me/", ""},
      {"threads.net/@", ""},
      {"medium.com/@", ""},
  }};
  static const std::array<std::string_view, 14> kPages = {"login", "help",     "about", "policies", "privacy",
                                                          "share", "sharer",   "home",  "search",   "legal",
                                                          "terms", "settings", "watch", "hashtag"};
  // The first host that fits gives the answer. Entries with a path, such as "linkedin.com/in/",
  // leave the other pages of that site unmatched.
  for (const auto& [host, unused] : kHosts) {
    (void)unused;
    if (u.rfind(host, 0) != 0) continue;
    std::string rest = u.substr(host.size());
    // "instagram.com/some_user/?hl=en" leaves "some_user/?hl=en"; the cut falls at 9 and the
    // account is "some_user". With no separator the cut is npos and substr keeps the whole rest.
    const size_t cut = rest.find_first_of("/?#");
    const std::string account = rest.substr(0, cut);
    // One character or none is no account name, which also covers the bare home page of a site.
    if (account.size() < 2) return false;
    // The first path part can also be one of the site's own pages, such as "login" or a ".php"
    // script, and these name nobody.
    return std::find(kPages.begin(), kPages.end(), account) == kPages.end() &&
           account.find(".php") == std::string::npos;
  }
  return false;
}

size_t url_end(std::u32string_view t, size_t start, size_t end) {
  // Trailing punctuation of the sentence is not the address's.
  while (end > start && (t[end - 1] == U'.' || t[end - 1] == U',' || t[end - 1] == U';' || t[end - 1] == U':' ||
                         t[end - 1] == U'!' || t[end - 1] == U'?'))
    --end;
  return end;
}

// Expects starts of words. find_profiles passes the filtered labels of the Pass, while
// add_person_urls, which has no Pass, collects its own.
std::vector<size_t> url_starts(std::u32string_view t, const std::vector<size_t>& word_letters) {
  static const LabelStarts kStarts = {"http", "www."};
  return keep_if(word_letters, [&](size_t s) { return kStarts.maybe_at(t, s); });
}

void find_profiles(const Pass& pass) {
  identifier_patterns().url.for_each_match_at(pass.t, url_starts(pass.t, pass.labels), [&](const RegexMatch& m) {
    const size_t end = url_end(pass.t, m.start(), m.end());
    if (profile_url(pass.slice(m.start(), end)))
      pass.placer.place({m.start(), end, "NETWORK", IDENTIFIER_FORM_CONFIDENCE});
  });
}

// VINs, Medicare MBIs and alien numbers by their forms alone.
void find_forms(const Pass& pass) {
  const std::u32string_view t = pass.t;
  auto vin_char = [](char32_t c) { return ascii_digit(c) || (ascii_upper(c) && c != U'I' && c != U'O' && c != U'Q'); };
  // A VIN, an MBI or an alien number: seventeen, eleven or more characters without a break.
  const auto long_words = [&](const std::vector<size_t>& from) {
    // A cheap look at single characters before the real checks: a word character eight places on,
    // a dash in the fifth place as in a dashed MBI, or a dash in the second as in "A-123".
    return keep_if(
        from, [&](size_t s) { return ascii_word(pass.at(s + 8)) || pass.at(s + 4) == U'-' || pass.at(s + 1) == U'-'; });
  };
  const auto digits = long_words(pass.starts.word_digits), letters = long_words(pass.starts.word_letters);
  std::vector<size_t> starts;
  std::merge(digits.begin(), digits.end(), letters.begin(), letters.end(), std::back_inserter(starts));
  for (size_t s : starts) {
    // The two ends and the boundary are tested first, since they rule out most words before the
    // seventeen characters are examined.
    if (vin_char(pass.at(s)) && vin_char(pass.at(s + 16)) && !ascii_word(pass.at(s + 17)) && pass.at(s + 17) != U'-') {
      const std::u32string_view v = pass.slice(s, s + 17);
      // With no label the form has to prove itself: right characters, correct check digit, at
      // least one letter and at least five digits.
      if (std::all_of(v.begin(), v.end(), vin_char) && vin_valid(v) && std::any_of(v.begin(), v.end(), ascii_upper) &&
          std::count_if(v.begin(), v.end(), ascii_digit) >= 5) {
        pass.placer.place_over({s, s + 17, "VEHICLE", IDENTIFIER_CHECKED_CONFIDENCE}, kNumberList);
        continue;
      }
    }
    if (ascii_digit(pass.at(s)) && pass.at(s) != U'0') {
      // MBI: eleven characters, dashes allowed after the fourth and the seventh.
      std::u32string chars;
      size_t k = s;
      while (k < t.size() && chars.size() < 11 && (ascii_digit(t[k]) || ascii_upper(t[k]) || t[k] == U'-')) {
        if (t[k] == U'-') {
          // A dash in any other place ends the reading, which leaves fewer than eleven characters,
          // and the candidate fails below.
          if (chars.size() != 4 && chars.size() != 7) break;
        } else {
          chars.push_back(t[k]);
        }
        ++k;
      }
      if (chars.size() == 11 && !ascii_word(pass.at(k)) && mbi_valid(chars))
        pass.placer.place_over({s, k, "ID_NUMBER", IDENTIFIER_FORM_CONFIDENCE}, kNumberList);
    }
    if (t[s] == U'A' && pass.at(s + 1) == U'-' && ascii_digit(pass.at(s + 2))) {
      // "A-123-456-789" and "A-12345678": an alien registration number.
      size_t k = s + 2;
      size_t digits = 0;
      // A dash is taken only when a digit follows, so k ends behind a digit and a trailing dash
      // stays outside the span.
      while (k < t.size() && (ascii_digit(t[k]) || (t[k] == U'-' && ascii_digit(pass.at(k + 1))))) {
        digits += ascii_digit(t[k]);
        ++k;
      }
      if ((digits == 8 || digits == 9) && !ascii_word(pass.at(k)))
        pass.placer.place_over({s, k, "ID_NUMBER", IDENTIFIER_FORM_CONFIDENCE}, kNumberList);
    }
  }
}

// Corrects the fixed passes' numbers: never-issued SSNs go, ITINs become identity numbers,
// telephone numbers outside the North American rule go.
void refine_numbers(DetectionCollector& out) {
  // Removals are only flagged during the loop and carried out together at the end, so the indexes
  // stay right while it runs. Detections whose source is not "regex" are left as they are.
  std::vector<bool> drop(out.detections().size(), false);
  bool any = false;
  for (size_t i = 0; i < out.detections().size(); ++i) {
    const Detection& d = out.detections()[i];
    if (d.source != "regex") continue;
    if (d.category == "SSN") {
      const std::u32string digits = digits_of(to_u32(d.text));
      if (itin_digits(digits))
        out.recategorise(i, "ID_NUMBER", d.confidence);
      else if (!ssn_issuable(digits))
        drop[i] = any = true;
    } else if (d.category == "PHONE") {
      if (!nanp_valid(digits_of(to_u32(d.text)))) drop[i] = any = true;
    }
  }
  if (any) out.remove_flagged(drop);
}

}  // namespace

bool ssn_issuable(std::u32string_view d) {
  if (d.size() != 9 || !std::all_of(d.begin(), d.end(), ascii_digit)) return false;
  // The number is split 3-2-4; the length and digit test above makes the slices valid. "123004567"
  // is refused for its group 00.
  const int area = number_of(d.substr(0, 3)), group = number_of(d.substr(3, 2)), serial = number_of(d.substr(5, 4));
  if (area == 0 || area == 666 || area >= 900 || group == 0 || serial == 0) return false;
  // Numbers printed on sample cards and in advertisements, used by many people since.
  static const std::array<std::u32string_view, 4> kSamples = {U"078051120", U"219099999", U"457555462", U"111111111"};
  return std::find(kSamples.begin(), kSamples.end(), d) == kSamples.end();
}

bool itin_digits(std::u32string_view d) {
  if (d.size() != 9 || d[0] != U'9' || !std::all_of(d.begin(), d.end(), ascii_digit)) return false;
  const int group = number_of(d.substr(3, 2));
  // The fourth and fifth digits must lie in one of these ranges: "900701234" passes with 70,
  // "900931234" fails with 93.
  return (group >= 50 && group <= 65) || (group >= 70 && group <= 88) || (group >= 90 && group <= 92) ||
         (group >= 94 && group <= 99);
}

bool vin_valid(std::u32string_view vin) {
  if (vin.size() != 17) return false;
  // The ninth character is the check digit itself, hence its weight of 0. For seventeen ones the
  // sum is 89, and 89 % 11 = 1 agrees with the "1" in ninth place.
  static constexpr int kWeights[] = {8, 7, 6, 5, 4, 3, 2, 10, 0, 9, 8, 7, 6, 5, 4, 3, 2};
  auto value = [](char32_t c) -> int {
    if (ascii_digit(c)) return static_cast<int>(c - U'0');
    // Letters and values are matched by position, so both lists must change together. I, O and Q
    // are absent, and like any other foreign character they give -1, which makes the whole number
    // invalid.
    static const std::u32string_view kLetters = U"ABCDEFGHJKLMNPRSTUVWXYZ";
    static constexpr int kValues[] = {1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 7, 9, 2, 3, 4, 5, 6, 7, 8, 9};
    const char32_t u = ascii_upper(c) ? c : c - U'a' + U'A';
    const size_t i = kLetters.find(u);
    return i == std::u32string_view::npos ? -1 : kValues[i];
  };
  int sum = 0;
  for (size_t i = 0; i < 17; ++i) {
    const int v = value(vin[i]);
    if (v < 0) return false;
    sum += v * kWeights[i];
  }
  const int check = sum % 11;
  const char32_t c = vin[8];
  // A remainder can be 10, which has no single digit and is written as X.
  return check == 10 ? (c == U'X' || c == U'x') : c == static_cast<char32_t>(U'0' + check);
}

bool npi_valid(std::u32string_view digits) {
  if (digits.size() != 10 || (digits[0] != U'1' && digits[0] != U'2')) return false;
  // The check digit is the Luhn digit of the number behind the health-industry prefix 80840.
  std::u32string full = U"80840";
  // For "1234567893" the Luhn sum over "808401234567893" is 70, a multiple of ten, so the number
  // is valid.
  full += digits;
  return luhn_valid(full);
}

bool dea_valid(std::u32string_view n) {
  if (n.size() != 9 || !ascii_letter(n[0]) || !(ascii_letter(n[1]) || n[1] == U'9')) return false;
  int d[7];
  for (size_t i = 0; i < 7; ++i) {
    if (!ascii_digit(n[2 + i])) return false;
    d[i] = static_cast<int>(n[2 + i] - U'0');
  }
  // "AB1234563" gives 1 + 3 + 5 = 9 and 2 * (2 + 4 + 6) = 24; the sum 33 ends in 3, which is the
  // seventh digit.
  const int sum = d[0] + d[2] + d[4] + 2 * (d[1] + d[3] + d[5]);
  return sum % 10 == d[6];
}

bool mbi_valid(std::u32string_view m) {
  if (m.size() != 11) return false;
  // Letters exclude S, L, O, I, B and Z.
  auto letter = [](char32_t c) {
    return ascii_upper(c) && std::u32string_view(U"SLOIBZ").find(c) == std::u32string_view::npos;
  };
  auto digit = [](char32_t c) { return ascii_digit(c); };
  auto either = [&](char32_t c) { return letter(c) || digit(c); };
  // Expects the dashes to be removed already. "1EG4TE5MK73" fits: each position admits a digit, a
  // letter or either, and the first digit may not be 0.
  return m[0] >= U'1' && m[0] <= U'9' && letter(m[1]) && either(m[2]) && digit(m[3]) && letter(m[4]) && either(m[5]) &&
         digit(m[6]) && letter(m[7]) && letter(m[8]) && digit(m[9]) && digit(m[10]);
}

bool ip_address_valid(std::u32string_view text) {
  // 45 characters is the longest written form of an IPv6 address, one with an embedded IPv4 tail.
  if (text.size() > 45 || !std::all_of(text.begin(), text.end(), [](char32_t c) { return c < 0x80; })) return false;
  const std::string s = to_utf8(text);
  unsigned char buf[16];
  return inet_pton(AF_INET6, s.c_str(), buf) == 1 || inet_pton(AF_INET, s.c_str(), buf) == 1;
}

void detect_identifiers(std::u32string_view masked, const IdentifierOptions& options, DetectionCollector& out) {
  // Declared outside the if because `masked` may point into it for the rest of the call.
  std::u32string clean;
  if (has_invalid_code_points(masked)) {
    clean = sanitize_code_points(masked);
    masked = clean;
  }
  // Has to run before the telephone numbers are collected below; otherwise find_phones could
  // extend one that has just been dropped.
  refine_numbers(out);
  std::vector<std::pair<size_t, size_t>> fixed_phones;
  for (const Detection& d : out.detections())
    if (d.category == "PHONE") fixed_phones.emplace_back(d.start, d.end);
  const StartScan starts = scan_starts(masked);
  Placer placer(masked, out);
  const IdentifierPatterns& p = identifier_patterns();
  // Filters the word starts once for all the labels, so that the finders go through a short list
  // and not through every word.
  const Pass pass{masked, starts, placer,
                  keep_if(starts.word_letters, [&](size_t s) { return p.label_pairs.maybe_at(masked, s); })};
  find_labelled(pass);
  find_dates(pass, options);
  find_phones(pass, fixed_phones);
  find_emails(pass);
  find_network(pass);
  find_profiles(pass);
  find_forms(pass);
  placer.finish();
}

std::vector<std::string> person_url_needles(const std::vector<Detection>& detections) {
  // The slug forms of each person's name and each e-mail address, folded.
  std::vector<std::string> needles;
  for (const Detection& d : detections) {
    // The whole folded address serves as a needle, so a link that carries it, such as a
    // mailing-list link, is found too.
    if (d.category == "EMAIL") needles.push_back(value_key(d.text));
    if (d.category != "PERSON") continue;
    std::vector<std::string> words;
    for (const auto& w : split_words(to_u32(value_key(d.text)))) {
      std::string word;
      for (char32_t c : w)
        if (u_isalnum(static_cast<UChar32>(c))) word += to_utf8(c);
      if (!word.empty()) words.push_back(word);
    }
    // A single name would turn up inside many unrelated addresses, so at least two words are
    // required.
    if (words.size() < 2) continue;
    // "Jane Doe" gives "janedoe", "jane-doe", "jane.doe" and "jane_doe". Punctuation inside a word
    // was removed above.
    for (const char* sep : {"", "-", ".", "_"}) {
      std::string slug;
      for (size_t i = 0; i < words.size(); ++i) slug += (i ? sep : "") + words[i];
      needles.push_back(slug);
    }
  }
  // The same person is often detected many times; sorting brings equal needles together so that
  // unique can drop them.
  std::sort(needles.begin(), needles.end());
  needles.erase(std::unique(needles.begin(), needles.end()), needles.end());
  return needles;
}

void detect_person_urls(std::vector<Detection>& detections, std::u32string_view masked, std::u32string_view text) {
  // The callback reads `detections` by reference. add_person_urls calls it at most once, before it
  // appends anything to that vector.
  add_person_urls(detections, masked, text, [&] { return person_url_needles(detections); });
}

void add_person_urls(std::vector<Detection>& detections, std::u32string_view masked, std::u32string_view text,
                     const std::function<std::vector<std::string>()>& needles_of) {
  // Most texts hold no web address at all: find the addresses first, and fold the names only
  // when there is one to look in.
  std::vector<size_t> letters;
  for (size_t p = 0; p < masked.size(); ++p)
    if ((masked[p] == U'h' || masked[p] == U'H' || masked[p] == U'w' || masked[p] == U'W') &&
        (p == 0 || !ascii_word(masked[p - 1])))
      letters.push_back(p);
  std::vector<std::pair<size_t, size_t>> urls;
  identifier_patterns().url.for_each_match_at(masked, url_starts(masked, letters), [&](const RegexMatch& m) {
    urls.emplace_back(m.start(), url_end(masked, m.start(), m.end()));
  });
  if (urls.empty()) return;
  const std::vector<std::string> needles = needles_of();
  if (needles.empty()) return;
  bool added = false;
  for (const auto& [start, end] : urls) {
    // An address lying wholly within a NETWORK detection is already handled, and adding it again
    // would only give a duplicate.
    const bool covered =
        std::any_of(detections.begin(), detections.end(), [&, start = start, end = end](const Detection& d) {
          return d.category == "NETWORK" && d.start <= start && d.end >= end;
        });
    if (covered) continue;
    // The address is folded by the same value_key as the needles, because they are compared as
    // plain substrings.
    const std::string url = value_key(to_utf8(masked.substr(start, end - start)));
    if (std::none_of(needles.begin(), needles.end(),
                     [&](const std::string& n) { return url.find(n) != std::string::npos; }))
      continue;
    Detection d;
    d.text = to_utf8(masked.substr(start, end - start));
    d.category = "NETWORK";
    d.confidence = IDENTIFIER_FORM_CONFIDENCE;
    d.source = "regex";
    d.start = start;
    d.end = end;
    // The context is cut from `text` with offsets found in `masked`, so both must have the same
    // length and positions.
    d.context = context_snippet(text, start, end);
    detections.push_back(std::move(d));
    added = true;
  }
  // New detections were appended at the end, so the order by start is restored. The stable sort
  // keeps detections with the same start in their earlier order, and nothing is sorted when
  // nothing was added.
  if (added)
    std::stable_sort(detections.begin(), detections.end(),
                     [](const Detection& a, const Detection& b) { return a.start < b.start; });
}

}  // namespace velmora::engine

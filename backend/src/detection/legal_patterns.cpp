#include "detection/legal_patterns.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <functional>
#include <map>
#include <string>

#include "detection/match_starts.h"
#include "detection/placement.h"
#include "tokens/regex.h"
#include "util/text.h"

namespace velmora::engine {
namespace {

using placement::Candidate;
using placement::Placer;

// ---- pieces of the patterns (Python dialect, as the other passes) ----

// Hyphen, the Unicode hyphens, en and em dash, minus: filings use them all in docket numbers.
const std::string kDash = "[-\u2010\u2011\u2012\u2013\u2014\u2015\u2212]";
// A dash between the parts of a number; en and em dashes are often set off by blanks.
const std::string kDashSep = "(?:[ \\t]?[\u2013\u2014][ \\t]?|[-\u2010\u2011\u2012\u2015\u2212])";

const char* const kStateCodes =
    "AL|AK|AZ|AR|CA|CO|CT|DE|DC|FL|GA|HI|ID|IL|IN|IA|KS|KY|LA|ME|MD|MA|MI|MN|MS|MO|MT|NE|NV|NH|NJ|NM|NY|NC|ND|OH|"
    "OK|OR|PA|RI|SC|SD|TN|TX|UT|VT|VA|WA|WV|WI|WY|PR|GU|VI|AS|MP";
// Longer names first where one begins another ("West Virginia" before "Virginia" matters
// only for where a match starts, which the city in front decides; kept tidy anyway).
const char* const kStateNames =
    "Alabama|Alaska|Arizona|Arkansas|California|Colorado|Connecticut|Delaware|District[ \\t]+of[ \\t]+Columbia|"
    "Florida|Georgia|Hawaii|Idaho|Illinois|Indiana|Iowa|Kansas|Kentucky|Louisiana|Maine|Maryland|Massachusetts|"
    "Michigan|Minnesota|Mississippi|Missouri|Montana|Nebraska|Nevada|New[ \\t]+Hampshire|New[ \\t]+Jersey|"
    "New[ \\t]+Mexico|New[ \\t]+York|North[ \\t]+Carolina|North[ \\t]+Dakota|Ohio|Oklahoma|Oregon|Pennsylvania|"
    "Rhode[ \\t]+Island|South[ \\t]+Carolina|South[ \\t]+Dakota|Tennessee|Texas|Utah|Vermont|West[ \\t]+Virginia|"
    "Virginia|Washington|Wisconsin|Wyoming|Puerto[ \\t]+Rico|Guam";

const char* const kStreetTypes =
    "Street|St|Avenue|Ave|Av|Boulevard|Blvd|Drive|Dr|Lane|Ln|Road|Rd|Court|Ct|Place|Pl|Way|Circle|Cir|Terrace|Ter|"
    "Trail|Trl|Parkway|Pkwy|Highway|Hwy|Plaza|Plz|Square|Sq|Alley|Loop|Pike|Turnpike|Tpke|Expressway|Expy|Center|"
    "Ctr|Crossing|Path|Row|Cove|Ridge|Route|Rte";

std::string state_pattern() {
  return std::string("(?:(?:") + kStateCodes + ")(?![A-Za-z])|(?i:" + kStateNames + ")(?![A-Za-z]))";
}

const std::string kZip = "\\d{5}(?:[-\u2013]\\d{4})?(?!\\d)";
// A part of an address block follows a comma (and maybe a line break) or a line break alone.
const std::string kPartSep = "(?:[ \\t]*,[ \\t]*(?:\\r?\\n[ \\t]*)?|[ \\t]*\\r?\\n[ \\t]*)";
const std::string kCityWord = "(?:[A-Z][a-z]+(?:[A-Z][a-z]+)?(?:-[A-Z][a-z]+)?\\.?|[A-Z]{2,}(?:-[A-Z]{2,})?|[A-Z]\\.)";
const std::string kCity = kCityWord + "(?:[ \\t]+" + kCityWord + "){0,3}";

std::string locality_pattern() {
  return "(?:" + kPartSep + kCity + "(?:[ \\t]*,[ \\t]*|[ \\t]+)" + state_pattern() + "(?:,?[ \\t]+" + kZip + ")?)?";
}

std::string street_address_pattern() {
  const std::string number = "\\d{1,6}(?:-?[A-Z](?![A-Za-z]))?(?:[-\u2013]\\d{1,6})?";
  const std::string pre_direction =
      "(?:(?:North|South|East|West|NORTH|SOUTH|EAST|WEST|[NS]\\.?[EW]\\.?|[NSEW]\\.?)[ \\t]+)?";
  const std::string name_word =
      "(?:[A-Z][a-z]+(?:[A-Z][a-z]+)?(?:['\u2019-][A-Za-z]+)?\\.?|[A-Z]{2,}(?:['\u2019-][A-Z]+)?|"
      "\\d{1,4}(?:st|nd|rd|th|ST|ND|RD|TH)|[A-Z]\\.)";
  const std::string name = name_word + "(?:[ \\t]+" + name_word + "){0,4}";
  const std::string type = std::string("(?i:") + kStreetTypes + ")\\.?(?![A-Za-z])";
  const std::string post_direction =
      "(?:[ \\t]+(?:[NS][EW]|[NS]\\.[EW]\\.|North|South|East|West|NORTH|SOUTH|EAST|WEST|[NSEW]\\.?)(?![A-Za-z]))?";
  const std::string unit_word =
      "(?:Suite|SUITE|Ste\\.?|STE\\.?|Apt\\.?|APT\\.?|Apartment|APARTMENT|Unit|UNIT|Bldg\\.?|BLDG\\.?|Building|"
      "BUILDING|Floor|FLOOR|Room|ROOM|Rm\\.?|RM\\.?|Lot|LOT|Space|SPACE|Slip|PMB|Dept\\.?)";
  const std::string unit = "(?:[ \\t]*,?[ \\t]*(?:" + unit_word +
                           "[ \\t]*(?:No\\.?[ \\t]*|#[ \\t]*)?[A-Z0-9][A-Z0-9-]*|#[ \\t]*[A-Z0-9][A-Z0-9-]*|"
                           "\\d{1,3}(?:st|nd|rd|th)[ \\t]+(?:Floor|FLOOR)))";
  return "\\b" + number + "[ \\t]+(?:" + pre_direction + name + "[ \\t]+" + type + "|Broadway|BROADWAY)" +
         post_direction + "(?:" + unit + "){0,2}" + locality_pattern();
}

std::string po_box_pattern() {
  return "\\b(?:P\\.?[ \\t]?O\\.?[ \\t]*(?:Box|BOX)|(?:Post|POST)[ \\t]+(?:Office|OFFICE)[ \\t]+(?:Box|BOX)|POB)"
         "[ \\t]*#?[ \\t]*\\d{1,7}(?!\\d)" +
         locality_pattern();
}

std::string city_line_pattern() {
  return "\\b" + kCity + "(?:[ \\t]*,[ \\t]*|[ \\t]+)" + state_pattern() + ",?[ \\t]+" + kZip;
}

// A docket number after its label: a year, letters and a number set apart by blanks
// ("2024 CH 01234"), or letters and digits joined by dashes, slashes, colons or dots.
std::string case_value_pattern() {
  return "(?:(?:19|20)\\d{2}[ \\t]+[A-Z]{1,4}[ \\t]+\\d{3,8}(?!\\d)|[A-Za-z0-9]+(?:(?:[ \\t]?[\u2013\u2014][ \\t]?|"
         "[-\u2010\u2011\u2012\u2015\u2212/:.])[A-Za-z0-9]+)*)";
}

std::string labelled_case_pattern() {
  // Plural labels open a list ("applications nos. 1234/05 and 5678/06"); European courts put
  // the number in parentheses after its label ("application (no. 36110/97)").
  const std::string label =
      "(?:cases?|causes?|civil[ \\t]+actions?|civil|criminal[ \\t]+actions?|criminal|crim\\.|dockets?|dkt\\.|index|"
      "charges?|applications?|appeals?|opinions?|files?|adv(?:ersary)?\\.?[ \\t]+pro(?:c|ceeding)?\\.?|bankruptcy|"
      "bankr\\.|misc(?:ellaneous)?\\.?|complaints?|petitions?|matters?)";
  return "(?i:\\b" + label + "[ \\t]*\\(?[ \\t]*(?:nos?\\.|number|num\\.|#))[ \\t]*:?[ \\t]*(" + case_value_pattern() +
         ")";
}

// The next number of a list after a labelled one: ", 5678/06", " and 5678/06", " & 5678/06".
std::string case_list_pattern() {
  return "(?:[ \\t]*,[ \\t]*(?:and[ \\t]+)?|[ \\t]+and[ \\t]+|[ \\t]*&[ \\t]*)(?:(?i:nos?\\.)[ \\t]*)?(" +
         case_value_pattern() + ")";
}

// The opinions of attorneys general: "Opinion 2018-46", "OAG 18-011", "AGO 2018-046",
// "Op. Att'y Gen. No. 97-012".
const std::string kOpinion =
    "\\b(?:Opinion|OPINION|Op\\.|OAG|AGO|A\\.G\\.O\\.|Att(?:orney|['\u2019]y)[ \\t]+Gen(?:eral|\\.)[ "
    "\\t]+Op(?:inion|\\.))"
    "[ \\t]+(?:No\\.[ \\t]*)?((?:19|20)?\\d{2}-\\d{2,4}[A-Z]?)(?![\\d-])";

std::string bare_number_pattern() { return "(?<![A-Za-z.])No\\.[ \\t]*(" + case_value_pattern() + ")"; }

std::string federal_case_pattern() {
  return "\\b\\d{1,2}:\\d{2}" + kDashSep + "?[A-Za-z]{2,4}" + kDashSep + "?\\d{2,7}(?:" + kDash +
         "(?:[A-Z]{2,4}|\\d{1,3}))*\\b";
}

std::string year_case_pattern() {
  return "\\b(?:19|20)\\d{2}" + kDashSep + "[A-Z]{1,4}" + kDashSep + "\\d{3,8}(?:" + kDash + "[A-Z]{2,4})*\\b";
}

std::string short_federal_case_pattern() {
  return "\\b\\d{2}" + kDashSep + "(?:cv|cr|mc|mj|bk|ap|md|CV|CR|MC|MJ|BK|AP|MD)" + kDashSep + "\\d{3,7}(?:" + kDash +
         "(?:[A-Z]{2,4}|\\d{1,3}))*\\b";
}

const std::string kSpacedCase = "\\b(?:19|20)\\d{2}[ \\t]+([A-Z]{1,3})[ \\t]+(\\d{4,6})\\b";

std::string labelled_account_pattern() {
  const std::string label =
      "(account|acct\\.?|a/c|loan|policy|claim|member(?:ship)?|subscriber|customer|patient|employee|card|"
      "certificate|escrow|commitment|gf|group)";
  const std::string qualifier = "((?:[ \\t]*(?:nos?\\.|number|num\\.|#|id\\b|i\\.d\\.))?)";
  const std::string value = "(?:[A-Z]{1,4}[ -]?)?\\d+(?:[ ]\\d{3,}|[-./]\\d+)*(?:-[A-Z0-9]{1,6})?(?![A-Za-z0-9])";
  return "(?i:\\b" + label + qualifier + ")[ \\t]*(:)?[ \\t]*#?[ \\t]*(" + value + ")";
}

const std::string kRouting =
    "(?i:\\b(?:aba|rtn|routing|transit)(?:[ \\t/]+(?:routing|transit|number|no\\.|num\\.|#))*)[ \\t]*:?[ \\t]*#?"
    "[ \\t]*(\\d{9}|\\d{4}-\\d{4}-\\d)(?![\\d-])";
const std::string kIban = "\\b[A-Z]{2}\\d{2}(?:[ -]?[A-Z0-9]{4}){2,7}(?:[ -]?[A-Z0-9]{1,4})?(?![A-Za-z0-9])";
// Never right after a letter or a digit: inside another number (an IBAN that fails its check)
// a run of digits is not a card.
const std::string kCard =
    "(?<![\\dA-Za-z-])(?:\\d{4}([ -])\\d{4}\\1\\d{4}\\1\\d{4}(?:\\1\\d{1,3})?|\\d{4}([ -])\\d{6}\\2\\d{4,5}|\\d{13,19})"
    "(?![\\d-])";

std::string labelled_parcel_pattern() {
  const std::string label =
      "(?:\\b(?:PIN|P\\.[ ]?I\\.[ ]?N\\.|APN|A\\.P\\.N\\.|PID|(?i:parcel|folio|tax[ \\t]+(?:parcel|map|key|id)|"
      "property[ \\t]+(?:index|identification)[ \\t]+(?:number|no\\.)|property[ \\t]+id|assessor'?s[ \\t]+parcel|"
      "map[ \\t]+and[ \\t]+parcel))(?i:[ \\t]*(?:id\\b|i\\.d\\.|nos?\\.|number|num\\.|#))?)";
  const std::string value =
      "(?:[A-Z]{0,2}\\d+(?:[-.][0-9A-Z]+)+|\\d{2,4}(?:[ ]\\d{2,4}){2,6}(?![ ]?\\d)|[A-Z]{0,2}\\d{6,})(?![A-Za-z0-9])";
  return label + "[ \\t]*:?[ \\t]*#?[ \\t]*(" + value + ")";
}

struct LegalPatterns {
  Regex street_address = Regex::from_python(street_address_pattern());
  Regex po_box = Regex::from_python(po_box_pattern());
  Regex city_line = Regex::from_python(city_line_pattern());
  Regex labelled_case = Regex::from_python(labelled_case_pattern());
  Regex case_list = Regex::from_python(case_list_pattern());
  Regex opinion = Regex::from_python(kOpinion);
  Regex application_number = Regex::from_python("(?i:\\bnos?\\.)[ \\t]*(\\d{1,6}/\\d{2})(?![\\d/])");
  Regex bare_number = Regex::from_python(bare_number_pattern());
  Regex federal_case = Regex::from_python(federal_case_pattern());
  Regex year_case = Regex::from_python(year_case_pattern());
  Regex short_federal_case = Regex::from_python(short_federal_case_pattern());
  Regex spaced_case = Regex::from_python(kSpacedCase);
  Regex labelled_account = Regex::from_python(labelled_account_pattern());
  Regex routing = Regex::from_python(kRouting);
  Regex iban = Regex::from_python(kIban);
  Regex card = Regex::from_python(kCard);
  Regex labelled_parcel = Regex::from_python(labelled_parcel_pattern());
};

const LegalPatterns& legal_patterns() {
  static const LegalPatterns compiled;  // built once, on first use, thread-safe
  return compiled;
}

// ---- small text tests ----

using namespace match_starts;

size_t count_digits(std::u32string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), ascii_digit));
}

bool is_dash(char32_t c) { return c == U'-' || (c >= 0x2010 && c <= 0x2015) || c == 0x2212; }

std::u32string lower_ascii(std::u32string_view s) {
  std::u32string out(s);
  for (auto& c : out)
    if (ascii_upper(c)) c = c - U'A' + U'a';
  return out;
}

// Words written in lower case that never name a street: their presence in a street name
// means the match is prose ("1 of the Rules of Court").
bool is_prose_word(std::u32string_view w) {
  static const std::array<std::u32string_view, 36> kWords = {
      U"the", U"of",   U"and",  U"this", U"that", U"a",    U"an",    U"in",    U"on",    U"at",  U"to",  U"for",
      U"by",  U"with", U"from", U"or",   U"as",   U"is",   U"was",   U"be",    U"his",   U"her", U"its", U"their",
      U"our", U"said", U"such", U"any",  U"all",  U"each", U"which", U"these", U"those", U"no",  U"not", U"under"};
  return std::find(kWords.begin(), kWords.end(), w) != kWords.end();
}

bool is_street_type(std::u32string_view word) {
  static const std::vector<std::u32string> kTypes = [] {
    std::vector<std::u32string> out;
    for (const auto& t : split(kStreetTypes, '|')) out.push_back(lower_ascii(to_u32(t)));
    return out;
  }();
  std::u32string w = lower_ascii(word);
  while (!w.empty() && (w.back() == U'.' || w.back() == U',')) w.pop_back();
  return std::find(kTypes.begin(), kTypes.end(), w) != kTypes.end();
}

bool is_month(std::u32string_view word) {
  static const std::array<std::u32string_view, 12> kMonths = {U"january",   U"february", U"march",    U"april",
                                                              U"may",       U"june",     U"july",     U"august",
                                                              U"september", U"october",  U"november", U"december"};
  const std::u32string w = lower_ascii(word);
  return std::find(kMonths.begin(), kMonths.end(), w) != kMonths.end();
}

std::vector<std::u32string_view> words_of(std::u32string_view s) {
  std::vector<std::u32string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !is_space(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// ---- where matches can start (match_starts.h) ----
//
// Most of these patterns begin with a digit or a capital, so a plain search tries nearly every
// position of the text.

bool maybe_blank(char32_t c) { return c == U' ' || c == U'\t' || c >= 0x80; }
// A separator of a docket's parts (kDashSep): a blank, a hyphen or any non-ASCII dash.
bool maybe_dash_or_blank(char32_t c) { return c == U'-' || maybe_blank(c); }

struct StartScan {
  std::vector<size_t> word_digits;   // a digit after no word character: `\b\d`
  std::vector<size_t> card_digits;   // a digit after no letter, digit or hyphen
  std::vector<size_t> word_letters;  // a letter after no word character: `\b[A-Za-z]`
  std::vector<size_t> city_starts;   // those of them on a line that goes on to five digits
  std::vector<size_t> box_starts;    // "P" after no word character: a post-office box
};

StartScan scan_starts(std::u32string_view t) {
  StartScan s;
  const size_t n = t.size();
  size_t line_start = 0;  // index into word_letters of this line's first word
  size_t digit_run = 0;   // length of the run of digits ending here
  size_t zip_before = 0;  // words before this index in word_letters can start a city line
  for (size_t p = 0; p < n; ++p) {
    const char32_t c = t[p];
    const char32_t prev = p > 0 ? t[p - 1] : U' ';
    const bool after_word = prev < 0x80 && ascii_word(prev);
    if (c == U'\n') {
      // A city line never crosses a line end: words of this line with no ZIP after them drop out.
      s.city_starts.insert(s.city_starts.end(), s.word_letters.begin() + static_cast<long>(line_start),
                           s.word_letters.begin() + static_cast<long>(zip_before));
      line_start = zip_before = s.word_letters.size();
      digit_run = 0;
      continue;
    }
    if (maybe_digit(c)) {
      if (!after_word) s.word_digits.push_back(p);
      if (!(prev < 0x80 && (ascii_word(prev) || prev == U'-'))) s.card_digits.push_back(p);
      if (++digit_run >= 5) zip_before = s.word_letters.size();
    } else {
      digit_run = 0;
    }
    if (!after_word && (ascii_letter(c) || c >= 0x80)) {
      s.word_letters.push_back(p);
      if (c == U'P') s.box_starts.push_back(p);
    }
  }
  s.city_starts.insert(s.city_starts.end(), s.word_letters.begin() + static_cast<long>(line_start),
                       s.word_letters.begin() + static_cast<long>(zip_before));
  return s;
}

// ---- the finders ----

// The text and where each pattern can start in it; `everywhere` tries every position instead
// (the plain search the candidate lists must agree with).
struct Scan {
  Scan(std::u32string_view text, bool full) : t(text), everywhere(full), starts(scan_starts(text)) {}
  std::u32string_view t;
  bool everywhere;
  StartScan starts;

  void each(const Regex& re, const std::vector<size_t>& candidates,
            const std::function<void(const RegexMatch&)>& fn) const {
    if (everywhere)
      re.for_each_match(t, fn);
    else
      re.for_each_match_at(t, candidates, fn);
  }
  char32_t at(size_t p) const { return char_at(t, p); }
  bool year_at(size_t p) const { return (at(p) == U'1' && at(p + 1) == U'9') || (at(p) == U'2' && at(p + 1) == U'0'); }
};

// A span's end without a final period: "Ave." at a sentence's end keeps its period in the text.
size_t without_final_period(std::u32string_view t, size_t start, size_t end) {
  while (end > start && (t[end - 1] == U'.' || is_space(t[end - 1]) || t[end - 1] == U',')) --end;
  return end;
}

void find_addresses(const Scan& scan, Placer& placer) {
  const LegalPatterns& p = legal_patterns();
  const std::u32string_view t = scan.t;
  // `\b\d{1,6}` then a blank, a dash or a letter of the house number.
  const auto house_numbers = keep_if(scan.starts.word_digits, [&](size_t s) {
    for (size_t k = 1; k <= 6; ++k) {
      const char32_t c = scan.at(s + k);
      if (ascii_digit(c)) continue;
      return c == U' ' || c == U'\t' || c == U'-' || ascii_upper(c) || c >= 0x80;
    }
    return false;
  });
  scan.each(p.street_address, house_numbers, [&](const RegexMatch& m) {
    const size_t end = without_final_period(t, m.start(), m.end());
    if (!plausible_address(t.substr(m.start(), end - m.start()))) return;
    placer.place({m.start(), end, "ADDRESS", LEGAL_ADDRESS_CONFIDENCE});
  });
  scan.each(p.po_box, scan.starts.box_starts, [&](const RegexMatch& m) {
    placer.place({m.start(), without_final_period(t, m.start(), m.end()), "ADDRESS", LEGAL_ADDRESS_CONFIDENCE});
  });
  const auto cities = keep_if(scan.starts.city_starts, [&](size_t s) { return ascii_upper(t[s]); });
  scan.each(p.city_line, cities, [&](const RegexMatch& m) {
    // The line must start the city: after the start of a line, punctuation or a word in lower
    // case ("offices in Chicago, Illinois 60603"), not in the middle of a run of capitalised
    // words (a court's or a company's name).
    size_t k = m.start();
    while (k > 0 && (t[k - 1] == U' ' || t[k - 1] == U'\t')) --k;
    if (k > 0 && (ascii_letter(t[k - 1]) || ascii_digit(t[k - 1]))) {
      size_t w = k;
      while (w > 0 && (ascii_letter(t[w - 1]) || t[w - 1] == U'.')) --w;
      if (w < k && !(t[w] >= U'a' && t[w] <= U'z')) return;
    }
    placer.place({m.start(), m.end(), "ADDRESS", LEGAL_CITY_LINE_CONFIDENCE});
  });
}

// The word before position `at` (letters and dots), lower-cased; empty when there is none.
std::u32string word_before(std::u32string_view t, size_t at) {
  size_t k = at;
  while (k > 0 && (t[k - 1] == U' ' || t[k - 1] == U'\t')) --k;
  size_t w = k;
  while (w > 0 && (ascii_letter(t[w - 1]) || t[w - 1] == U'.')) --w;
  return lower_ascii(t.substr(w, k - w));
}

bool has_dash(std::u32string_view s) { return std::any_of(s.begin(), s.end(), is_dash); }

Candidate case_value(const RegexMatch& m, int group) {
  return Candidate{m.start(group), m.end(group), "CASE_NUMBER", LEGAL_CASE_CONFIDENCE};
}

void find_labelled_case_numbers(const Scan& scan, Placer& placer) {
  const std::u32string_view t = scan.t;
  // The first letters of each label of labelled_case_pattern().
  const auto labels = keep_if(scan.starts.word_letters, [&](size_t s) {
    static const LabelStarts kLabels = {"cas", "cau", "civ", "cri", "doc", "dkt", "ind", "cha", "app",
                                        "opi", "fil", "adv", "ban", "mis", "com", "pet", "mat"};
    return kLabels.maybe_at(t, s);
  });
  const LegalPatterns& p = legal_patterns();
  // Each number of a list is a number of its own.
  auto place_list = [&](size_t at) {
    while (at < t.size()) {
      // A list's next item is near: look at a short window, not the rest of the text.
      const size_t length = p.case_list.match_prefix(t.substr(at, 160));
      if (length == RegexMatch::npos || length == 0) break;
      size_t vs = at + length;
      while (vs > at && (ascii_letter(t[vs - 1]) || ascii_digit(t[vs - 1]) || t[vs - 1] == U'/' || is_dash(t[vs - 1]) ||
                         t[vs - 1] == U':' || t[vs - 1] == U'.'))
        --vs;
      const auto item = t.substr(vs, at + length - vs);
      if (count_digits(item) < 3) break;
      placer.place({vs, at + length, "CASE_NUMBER", LEGAL_CASE_CONFIDENCE});
      at += length;
    }
  };
  scan.each(p.labelled_case, labels, [&](const RegexMatch& m) {
    const auto value = t.substr(m.start(1), m.end(1) - m.start(1));
    if (count_digits(value) < 3) return;
    placer.place(case_value(m, 1));
    place_list(m.end(1));
  });
  // "nos. 4321/07, 8765/08": the application numbers of European courts after a bare "no.".
  static const LabelStarts kNos = {"no"};
  const auto nos = keep_if(scan.starts.word_letters, [&](size_t s) { return kNos.maybe_at(t, s); });
  scan.each(p.application_number, nos, [&](const RegexMatch& m) {
    placer.place(case_value(m, 1));
    place_list(m.end(1));
  });
  static const LabelStarts kOpinions = {"opi", "op.", "oag", "ago", "a.g", "att"};
  const auto opinions = keep_if(scan.starts.word_letters, [&](size_t s) { return kOpinions.maybe_at(t, s); });
  scan.each(p.opinion, opinions, [&](const RegexMatch& m) { placer.place(case_value(m, 1)); });
}

void find_unlabelled_case_numbers(const Scan& scan, Placer& placer) {
  const LegalPatterns& p = legal_patterns();
  const std::u32string_view t = scan.t;
  auto value_of = case_value;
  p.bare_number.for_each_match(t, [&](const RegexMatch& m) {
    // "No." alone opens citations of statutes and reports too ("Pub. L. No. 111-148", "H.R.
    // Rep. No. 94-1476"): only a docket-shaped number after no such word is taken.
    static const std::array<std::u32string_view, 40> kNotDockets = {
        U"l.",        U"rep.",  U"doc.",         U"res.",  U"ord.",        U"pub.",       U"stat.",
        U"exec.",     U"order", U"law",          U"act",   U"ordinance",   U"resolution", U"bill",
        U"amendment", U"form",  U"exhibit",      U"ex.",   U"rule",        U"item",       U"schedule",
        U"section",   U"art.",  U"article",      U"prop.", U"proposition", U"measure",    U"tract",
        U"book",      U"vol.",  U"volume",       U"page",  U"instrument",  U"serial",     U"patent",
        U"pat.",      U"reg.",  U"registration", U"lot",   U"unit"};
    const std::u32string before = word_before(t, m.start());
    if (std::find(kNotDockets.begin(), kNotDockets.end(), before) != kNotDockets.end()) return;
    const auto value = t.substr(m.start(1), m.end(1) - m.start(1));
    if (!has_dash(value) || count_digits(value) < 5) return;
    placer.place(value_of(m, 1));
  });
  const auto& digits = scan.starts.word_digits;
  // `\b\d{1,2}:`
  const auto federal = keep_if(digits, [&](size_t s) {
    return scan.at(s + 1) == U':' || (maybe_digit(scan.at(s + 1)) && scan.at(s + 2) == U':');
  });
  // `\b(?:19|20)\d{2}` and a dash, or `\b\d{2}` and a dash
  const auto year = keep_if(digits, [&](size_t s) { return scan.year_at(s) && maybe_dash_or_blank(scan.at(s + 4)); });
  const auto short_federal =
      keep_if(digits, [&](size_t s) { return maybe_digit(scan.at(s + 1)) && maybe_dash_or_blank(scan.at(s + 2)); });
  // `\b(?:19|20)\d{2}[ \t]`
  const auto spaced =
      keep_if(digits, [&](size_t s) { return scan.year_at(s) && (scan.at(s + 4) == U' ' || scan.at(s + 4) == U'\t'); });
  for (const auto& [re, starts] : {std::pair{&p.federal_case, &federal}, std::pair{&p.year_case, &year},
                                   std::pair{&p.short_federal_case, &short_federal}})
    scan.each(*re, *starts, [&](const RegexMatch& m) { placer.place(value_of(m, 0)); });
  scan.each(p.spaced_case, spaced, [&](const RegexMatch& m) {
    // After a year, a state's code opens a public-domain citation ("2021 IL 125678") or a
    // place and its postal code, and "WL" a database citation: none is a docket.
    const std::string code = to_utf8(t.substr(m.start(1), m.end(1) - m.start(1)));
    static const std::vector<std::string> kCodes = [] {
      auto codes = split(kStateCodes, '|');
      codes.push_back("WL");
      return codes;
    }();
    if (std::find(kCodes.begin(), kCodes.end(), code) == kCodes.end()) placer.place(value_of(m, 0));
  });
}

std::u32string digits_only(std::u32string_view s) {
  std::u32string out;
  for (char32_t c : s)
    if (ascii_digit(c)) out.push_back(c);
  return out;
}

void find_labelled_accounts(const Scan& scan, Placer& placer) {
  const LegalPatterns& p = legal_patterns();
  const std::u32string_view t = scan.t;
  // The first letters of each label of labelled_account_pattern() and of kRouting.
  const auto labels = keep_if(scan.starts.word_letters, [&](size_t s) {
    static const LabelStarts kLabels = {"acc", "a/c", "loa", "pol", "cla", "mem", "sub", "cus",
                                        "pat", "emp", "car", "cer", "esc", "com", "gf",  "gro"};
    return kLabels.maybe_at(t, s);
  });
  const auto routing = keep_if(scan.starts.word_letters, [&](size_t s) {
    static const LabelStarts kLabels = {"aba", "rtn", "rou", "tra"};
    return kLabels.maybe_at(t, s);
  });
  scan.each(p.labelled_account, labels, [&](const RegexMatch& m) {
    const std::u32string label = lower_ascii(t.substr(m.start(1), m.end(1) - m.start(1)));
    const bool account_word = label == U"account" || label == U"acct" || label == U"acct." || label == U"a/c";
    // Other labels are ordinary words ("the loan", "a claim") unless "No.", "ID" or a colon
    // says a number follows.
    if (!account_word && m.end(2) == m.start(2) && !m.matched(3)) return;
    const auto value = t.substr(m.start(4), m.end(4) - m.start(4));
    if (count_digits(value) < 4) return;
    placer.place({m.start(4), m.end(4), "ACCOUNT", LEGAL_ACCOUNT_CONFIDENCE});
  });
  scan.each(p.routing, routing, [&](const RegexMatch& m) {
    if (!aba_valid(digits_only(t.substr(m.start(1), m.end(1) - m.start(1))))) return;
    placer.place({m.start(1), m.end(1), "ACCOUNT", LEGAL_CHECKED_NUMBER_CONFIDENCE});
  });
}

void find_checked_numbers(const Scan& scan, Placer& placer) {
  const LegalPatterns& p = legal_patterns();
  const std::u32string_view t = scan.t;
  // `\b[A-Z]{2}\d{2}`
  const auto ibans = keep_if(scan.starts.word_letters, [&](size_t s) {
    return ascii_upper(t[s]) && ascii_upper(scan.at(s + 1)) && maybe_digit(scan.at(s + 2)) &&
           maybe_digit(scan.at(s + 3));
  });
  scan.each(p.iban, ibans, [&](const RegexMatch& m) {
    // The country fixes the length. The pattern may run on into a following word in
    // capitals, so the value ends where that length ends, which must be the end of a group;
    // it is never cut shorter to make the checksum hold. One of the right length whose
    // checksum fails is a mistyped IBAN: still the client's, and shown for a second look.
    const size_t length = iban_length(t.substr(m.start(), 2));
    std::u32string compact;
    size_t end = m.start();
    for (size_t k = m.start(); k < m.end(); ++k) {
      if (t[k] == U' ' || t[k] == U'-') continue;
      compact.push_back(t[k]);
      end = k + 1;
      if (length && compact.size() == length) break;
    }
    if (length == 0) {
      if (iban_valid(compact)) placer.place({m.start(), end, "ACCOUNT", LEGAL_CHECKED_NUMBER_CONFIDENCE});
      return;
    }
    if (compact.size() < length || ascii_word(scan.at(end))) return;
    placer.place({m.start(), end, "ACCOUNT",
                  iban_valid(compact) ? LEGAL_CHECKED_NUMBER_CONFIDENCE : LEGAL_DOUBTFUL_IBAN_CONFIDENCE});
  });
  // Every form opens with four digits.
  const auto cards = keep_if(scan.starts.card_digits, [&](size_t s) {
    return maybe_digit(scan.at(s + 1)) && maybe_digit(scan.at(s + 2)) && maybe_digit(scan.at(s + 3));
  });
  scan.each(p.card, cards, [&](const RegexMatch& m) {
    const std::u32string digits = digits_only(t.substr(m.start(), m.end() - m.start()));
    if (digits.size() < 13 || digits.size() > 19) return;
    // Card numbers begin with 2 to 6 (Mastercard, Visa, Amex and Diners, Discover).
    if (digits[0] < U'2' || digits[0] > U'6' || !luhn_valid(digits)) return;
    placer.place({m.start(), m.end(), "ACCOUNT", LEGAL_CHECKED_NUMBER_CONFIDENCE});
  });
}

void find_parcels(const Scan& scan, Placer& placer) {
  const std::u32string_view t = scan.t;
  // The first letters of each label of labelled_parcel_pattern().
  const auto labels = keep_if(scan.starts.word_letters, [&](size_t s) {
    static const LabelStarts kLabels = {"pin", "p.", "apn", "a.p", "pid", "par", "fol", "tax", "pro", "ass", "map"};
    return kLabels.maybe_at(t, s);
  });
  scan.each(legal_patterns().labelled_parcel, labels, [&](const RegexMatch& m) {
    const auto value = t.substr(m.start(1), m.end(1) - m.start(1));
    if (count_digits(value) < 5) return;
    placer.place({m.start(1), m.end(1), "PARCEL", LEGAL_PARCEL_CONFIDENCE});
  });
}

}  // namespace

bool plausible_address(std::u32string_view value) {
  const auto words = words_of(value);
  if (words.size() < 2) return true;
  const std::u32string_view number = words[0];
  const bool year = number.size() == 4 && std::all_of(number.begin(), number.end(), ascii_digit) &&
                    (number[0] == U'1' || number[0] == U'2');
  if (year && lower_ascii(words[1]) == U"the") return false;
  // The street name: the words after the house number up to the street type.
  for (size_t i = 1; i < words.size(); ++i) {
    if (i > 1 && is_street_type(words[i])) break;
    if (is_prose_word(words[i])) return false;  // as written: "The" in "2 The Esplanade" is a name
    if (i == 1 && number.size() <= 2 && is_month(words[i])) return false;  // "12 May Circuit Court"
  }
  return true;
}

void drop_implausible_addresses(DetectionCollector& out) {
  std::vector<bool> drop(out.detections().size(), false);
  bool any = false;
  for (size_t i = 0; i < out.detections().size(); ++i) {
    const Detection& d = out.detections()[i];
    if (d.category != "ADDRESS" || d.source != "regex") continue;
    if (!plausible_address(to_u32(d.text))) drop[i] = any = true;
  }
  if (any) out.remove_flagged(drop);
}

void detect_legal_patterns(std::u32string_view masked, DetectionCollector& out, LegalScan mode) {
  std::u32string clean;
  if (has_invalid_code_points(masked)) {
    clean = sanitize_code_points(masked);
    masked = clean;
  }
  // Labelled forms first: where a label names a number ("Policy No.", "Tax Parcel No."), the
  // number is that, not a docket after a bare "No.".
  const Scan scan(masked, mode == LegalScan::Everywhere);
  Placer placer(masked, out);
  find_addresses(scan, placer);
  find_labelled_case_numbers(scan, placer);
  find_labelled_accounts(scan, placer);
  find_parcels(scan, placer);
  find_unlabelled_case_numbers(scan, placer);
  find_checked_numbers(scan, placer);
  placer.finish();
}

size_t iban_length(std::u32string_view country) {
  // The lengths of the national IBAN formats (ISO 13616 registry).
  static const std::map<std::u32string, size_t> kLengths = [] {
    std::map<std::u32string, size_t> out;
    const char* const table =
        "AD24 AE23 AL28 AT20 AZ28 BA20 BE16 BG22 BH22 BI27 BR29 BY28 CH21 CR22 CY28 CZ24 DE22 DJ27 DK18 DO28 EE20 "
        "EG29 ES24 FI18 FK18 FO18 FR27 GB22 GE22 GI23 GL18 GR27 GT28 HR21 HU28 IE22 IL23 IQ23 IS26 IT27 JO30 KW30 "
        "KZ20 LB28 LC32 LI21 LT20 LU20 LV21 LY25 MC27 MD24 ME22 MK19 MN20 MR27 MT31 MU30 NI28 NL18 NO15 OM23 PK24 "
        "PL28 PS29 PT25 QA29 RO24 RS22 RU33 SA24 SC31 SD18 SE24 SI19 SK24 SM27 SO23 ST25 SV28 TL23 TN24 UA29 VA22 "
        "VG24 XK20 YE30";
    for (const auto& entry : split(table, ' '))
      out[to_u32(entry.substr(0, 2))] = static_cast<size_t>(std::stoi(entry.substr(2)));
    return out;
  }();
  auto it = kLengths.find(std::u32string(country));
  return it == kLengths.end() ? 0 : it->second;
}

bool aba_valid(std::u32string_view digits) {
  if (digits.size() != 9 || !std::all_of(digits.begin(), digits.end(), match_starts::ascii_digit)) return false;
  static constexpr int kWeights[] = {3, 7, 1, 3, 7, 1, 3, 7, 1};
  int sum = 0;
  for (size_t i = 0; i < 9; ++i) sum += kWeights[i] * static_cast<int>(digits[i] - U'0');
  return sum % 10 == 0 && digits != U"000000000";
}

bool luhn_valid(std::u32string_view digits) {
  if (digits.empty()) return false;
  int sum = 0;
  bool twice = false;
  for (size_t i = digits.size(); i-- > 0;) {
    if (!ascii_digit(digits[i])) return false;
    int d = static_cast<int>(digits[i] - U'0');
    if (twice) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    twice = !twice;
  }
  return sum % 10 == 0;
}

bool iban_valid(std::u32string_view compact) {
  if (compact.size() < 15 || compact.size() > 34) return false;
  if (!ascii_upper(compact[0]) || !ascii_upper(compact[1]) || !ascii_digit(compact[2]) || !ascii_digit(compact[3]))
    return false;
  // The first four characters go to the end; letters count as 10..35; the whole number mod 97
  // must be 1, computed piecewise.
  int remainder = 0;
  auto feed = [&](char32_t c) -> bool {
    if (ascii_digit(c)) {
      remainder = (remainder * 10 + static_cast<int>(c - U'0')) % 97;
    } else if (ascii_upper(c)) {
      const int v = static_cast<int>(c - U'A') + 10;
      remainder = (remainder * 100 + v) % 97;
    } else {
      return false;
    }
    return true;
  };
  for (size_t i = 4; i < compact.size(); ++i)
    if (!feed(compact[i])) return false;
  for (size_t i = 0; i < 4; ++i)
    if (!feed(compact[i])) return false;
  return remainder == 1;
}

}  // namespace velmora::engine

/*
 * Finds dates in running text and writes them again in their own form, either with another day or
 * with the day taken out. find_dates masks tokens, runs a pattern for named months and one for
 * digits, reads each match into spans and numbers, then drops overlaps and fills in missing years.
 * rewrite_date and generalise_date work from those spans, so they must be given the same text the
 * date was found in. Day arithmetic goes through a day count from 1970-01-01, which also serves to
 * test whether a date exists.
 */
#include "profiles/date_finder.h"

#include <algorithm>
#include <array>

#include "detection/patterns.h"
#include "tokens/regex.h"
#include "util/text.h"

namespace velmora::engine {

namespace {

constexpr size_t npos = static_cast<size_t>(-1);

// The position gives the month's number less one, and the first three letters give the
// abbreviation, so both the order and the spelling matter to month_number and month_name_like.
constexpr std::array<std::string_view, 12> kMonthNames = {"January",   "February", "March",    "April",
                                                          "May",       "June",     "July",     "August",
                                                          "September", "October",  "November", "December"};

// Full names before abbreviations and "Sept" before "Sep", so the longest spelling wins.
std::string month_alternation() {
  std::vector<std::string> names(kMonthNames.begin(), kMonthNames.end());
  names.push_back("Sept");
  // "May" is already three letters long and is skipped, since its abbreviation would only repeat
  // it.
  for (auto name : kMonthNames)
    if (name.size() > 3) names.emplace_back(name.substr(0, 3));
  std::string out = "(?:";
  for (size_t i = 0; i < names.size(); ++i) {
    std::string upper = names[i];
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out += (i ? "|" : "") + names[i] + "|" + upper;
  }
  // No letter may follow the name, so "Mar" is not found at the head of "Marble".
  return out + ")(?![^\\W\\d_])";
}

// Blanks between the words of a date, with at most one line break: a date may wrap at a
// line's end but never runs across a paragraph break.
constexpr std::string_view kGap = R"((?:[ \t\xa0]+\n?[ \t\xa0]*|\n[ \t\xa0]*))";
constexpr std::string_view kSuffix = "(st|nd|rd|th|ST|ND|RD|TH)?";

// Two patterns, since one would hold more groups than a match records. Group numbers of the
// second follow on from the first's (11..20) in the code that reads them.
const Regex& name_date_pattern() {
  // Built on the first call and kept, as putting the pattern together for each text would be
  // wasted work.
  static const Regex re = [] {
    const std::string mon = month_alternation();
    const std::string gap(kGap);
    const std::string suffix(kSuffix);
    // A date may not start in the middle of a word or number, nor straight after a slash.
    std::string p = "(?<![\\w/])(?:";
    // 1 month, 2 day, 3 suffix, 4 year: "March 5, 2024", "Mar. 5th 2024", "March 5"
    p += "(" + mon + ")\\.?" + gap + "([0-3]?\\d)(?!\\d)" + suffix + "(?:,?" + gap + "(\\d{4})(?!\\d))?";
    // 5 day, 6 suffix, 7 month, 8 year: "5 March 2024", "5th of March, 2024", "5 March"
    p += "|([0-3]?\\d)(?!\\d)" + suffix + "(?:" + gap + "of)?" + gap + "(" + mon + ")\\.?(?:,?" + gap +
         "(\\d{4})(?!\\d))?";
    // 9 month, 10 year: "March 2024"
    p += "|(" + mon + ")\\.?,?" + gap + "(\\d{4})(?!\\d)";
    p += ")";
    return Regex::from_python(p);
  }();
  return re;
}

// In this pattern's own numbering the groups run from 1 to 10, so group 16 of the date is group 6
// here. The lookahead at the end lets a full stop close the sentence after "2024-03-05" but
// refuses "2024-03-05-7", where the digits run on.
const Regex& digit_date_pattern() {
  static const Regex re = Regex::from_python(
      // 11 year, 12 separator, 13 month, 14 separator, 15 day: "2024-03-05"
      R"((?<![\w/])(?:(\d{4})([-/.])(\d{1,2})([-/.])(\d{1,2})(?![\w]|[-/.]\d))"
      // 16, 17 separator, 18, 19 separator, 20 year: "03/05/2024", "5.3.2024", "3/5/24"
      R"(|(?<![\w/.:-])(\d{1,2})([/.-])(\d{1,2})([/.-])(\d{4}|\d{2})(?![\w]|[-/.]\d)))");
  return re;
}

// Calls `fn(m, base)` for the matches of both patterns; group k of the date is m's k - base.
template <typename Fn>
void for_each_date_match(std::u32string_view text, Fn&& fn) {
  // All named dates come before all digit dates, so the calls do not follow the order of the text
  // and the caller has to sort.
  name_date_pattern().for_each_match(text, [&](const RegexMatch& m) { fn(m, 0); });
  digit_date_pattern().for_each_match(text, [&](const RegexMatch& m) { fn(m, 10); });
}

// A label of a date of birth, ending where the date begins.
const Regex& birth_label() {
  // The closing $ ties the label to the end of the searched text, so the caller must cut that text
  // exactly where the date starts. "born on " and "DOB: " both fit, as punctuation and one small
  // word may stand between label and date.
  static const Regex re = Regex::from_python(
      R"((?:\bDOB|\bD\.O\.B\.?|\bdate\s+of\s+birth|\bbirth\s*date|\bbirthday|\bborn|\bdate\s+born|\bgeboren)[\s:,.\-–—)(]*(?:(?:on|is|was|in|of)\s+)?$)",
      CaseMode::Insensitive);
  return re;
}

// Takes a full name or any beginning of one from three letters up, in either case: "SEPT" begins
// "september" and gives 9. Anything else gives 0, which find_dates rejects as out of range.
int month_number(std::u32string_view word) {
  std::string w = to_utf8(word);
  for (auto& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (size_t i = 0; i < kMonthNames.size(); ++i) {
    std::string name(kMonthNames[i]);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (w == name || (w.size() >= 3 && name.compare(0, w.size(), w) == 0)) return static_cast<int>(i) + 1;
  }
  return 0;
}

// Expects plain digits and does not check them. The groups passed here hold four at most, so the
// sum cannot overflow; an empty view gives 0.
int number_of(std::u32string_view digits) {
  int n = 0;
  for (char32_t c : digits) n = n * 10 + static_cast<int>(c - U'0');
  return n;
}

// A match of either pattern, read with the date's group numbers (1..20).
struct DateMatch {
  // A reference to the match being visited, so a DateMatch must not be kept beyond the callback.
  const RegexMatch& match;
  int base;
  // With base 10, group 16 becomes 6, while group 1 falls outside and becomes 99, a number neither
  // pattern has. find_dates asks for groups 1, 5 and 9 on digit matches too and relies on their
  // counting as unmatched.
  int own(int group) const { return group == 0 ? 0 : (group - base >= 1 && group - base <= 10 ? group - base : 99); }
  size_t start(int group = 0) const { return match.start(own(group)); }
  size_t end(int group = 0) const { return match.end(own(group)); }
  bool matched(int group) const { return match.matched(own(group)); }
};

FoundDate::Part part_of(const DateMatch& m, int group) {
  if (!m.matched(group)) return {};
  return {m.start(group), m.end(group)};
}

// The part must be present: an absent one starts at npos, and substr throws for a start beyond the
// text.
std::u32string_view slice(std::u32string_view text, const FoundDate::Part& part) {
  return text.substr(part.start, part.end - part.start);
}

// Two digits turn at 70: "69" is 2069 and "70" is 1970. Four digits are taken as they stand.
int full_year(std::u32string_view digits) {
  const int n = number_of(digits);
  if (digits.size() != 2) return n;
  return n < 70 ? 2000 + n : 1900 + n;
}

// Looks at ASCII letters only; a word without any is not upper case.
bool all_upper(std::u32string_view word) {
  bool letter = false;
  for (char32_t c : word) {
    if (c >= U'a' && c <= U'z') return false;
    if (c >= U'A' && c <= U'Z') letter = true;
  }
  return letter;
}

// Fills up to the width but never cuts: 5 at width 2 is "05", and 12 at width 1 stays "12".
std::u32string padded(int n, size_t width) {
  std::u32string s = to_u32(std::to_string(n));
  while (s.size() < width) s.insert(s.begin(), U'0');
  return s;
}

std::u32string ordinal_suffix(int day, bool upper) {
  const char* s = "th";
  // 11, 12 and 13 keep "th" although they end in 1, 2 and 3; 21 goes on to "st".
  if (day % 100 < 11 || day % 100 > 13) {
    if (day % 10 == 1)
      s = "st";
    else if (day % 10 == 2)
      s = "nd";
    else if (day % 10 == 3)
      s = "rd";
  }
  std::u32string out = to_u32(s);
  if (upper)
    for (auto& c : out) c = static_cast<char32_t>(c - U'a' + U'A');
  return out;
}

// Carries over the form of the written month: "MAR" moved to April gives "APR". "May" counts as a
// full name, so moved to June it gives "June". "Sept" is kept only while the month stays
// September; moved to October it becomes "Oct".
std::u32string month_name_like(std::u32string_view written, int month) {
  std::string lower = to_utf8(written);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool full_form = false;
  for (auto name : kMonthNames) {
    std::string n(name);
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (n == lower) full_form = true;
  }
  const std::u32string full = to_u32(kMonthNames[static_cast<size_t>(month - 1)]);
  std::u32string out = full_form ? full : (month == 9 && lower == "sept" ? std::u32string(U"Sept") : full.substr(0, 3));
  if (all_upper(written))
    for (auto& c : out)
      if (c >= U'a' && c <= U'z') c = static_cast<char32_t>(c - U'a' + U'A');
  return out;
}

// Two digits only when the date was padded: a leading zero, or both day and month written
// with two digits.
size_t numeric_width(std::u32string_view text, const FoundDate& found, const FoundDate::Part& part) {
  const auto own = slice(text, part);
  if (own.size() == 2 && own[0] == U'0') return 2;
  // Beside a month's name two digits prove no padding: "March 15" moved to the 5th must read
  // "March 5", not "March 05".
  if (!found.numeric()) return 1;
  const auto day = slice(text, found.day);
  const auto month = slice(text, found.month);
  if ((day.size() == 2 && day[0] == U'0') || (month.size() == 2 && month[0] == U'0')) return 2;
  // "12/25/2024" gives 2, as it may well be padded; "3/15/2024" gives 1, as its month shows that
  // it is not.
  return day.size() == 2 && month.size() == 2 ? 2 : 1;
}

}  // namespace

int64_t days_from_civil(const CivilDate& date) {
  // Howard Hinnant's algorithm: eras of 400 years starting on 1 March.
  int64_t y = date.year - (date.month <= 2 ? 1 : 0);
  // Integer division rounds toward zero, so a negative year is lowered first to land in the era
  // below: -1 becomes -400 / 400 = -1, which leaves yoe at 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Counts months from March (0) to February (11), which puts the leap day at the very end of the
  // counted year.
  const int64_t mp = (date.month + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + date.day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
  // 719468 is 0.
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. On the era's last day, 146096, the sum is
  // 145999 and gives year 399; without the last term it would be 146000 and give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close a year that began in March, so they belong to the next calendar
  // year.
  const int year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
  return {year, month, day};
}

bool valid_civil_date(const CivilDate& date) {
  if (date.month < 1 || date.month > 12 || date.day < 1 || date.day > 31) return false;
  // A day its month lacks rolls over on the way back: 29 February 2023 returns as 1 March 2023 and
  // so differs.
  return civil_from_days(days_from_civil(date)) == date;
}

// Digits take up two places at most, while the shortest month name takes three.
bool FoundDate::numeric() const { return month.present() && month.end - month.start <= 2; }

NumericOrder numeric_order_of(std::u32string_view text) {
  const std::u32string masked = mask_tokens(text);
  bool day_first = false;
  digit_date_pattern().for_each_match(masked, [&](const RegexMatch& m) {
    // Group 6 is set only when the year comes last; a date that starts with its year says nothing
    // about the order of the others.
    if (!m.matched(6)) return;
    const int a = number_of(std::u32string_view(masked).substr(m.start(6), m.end(6) - m.start(6)));
    const int b = number_of(std::u32string_view(masked).substr(m.start(8), m.end(8) - m.start(8)));
    // "25/03/2024" has 25 and 3 and settles the matter for the whole text; "03/05/2024" settles
    // nothing.
    if (a > 12 && a <= 31 && b >= 1 && b <= 12) day_first = true;
  });
  return day_first ? NumericOrder::DayFirst : NumericOrder::MonthFirst;
}

std::vector<FoundDate> find_dates(std::u32string_view text, NumericOrder order) {
  // The spans are found in the masked copy but used on the text itself, so masking must keep every
  // position.
  const std::u32string masked = mask_tokens(text);
  const std::u32string_view view(masked);
  std::vector<FoundDate> found;
  for_each_date_match(view, [&](const RegexMatch& match, int base) {
    const DateMatch m{match, base};
    FoundDate d;
    d.start = m.start();
    d.end = m.end();
    if (m.matched(1)) {
      d.month = part_of(m, 1), d.day = part_of(m, 2), d.suffix = part_of(m, 3), d.year = part_of(m, 4);
    } else if (m.matched(5)) {
      d.day = part_of(m, 5), d.suffix = part_of(m, 6), d.month = part_of(m, 7), d.year = part_of(m, 8);
    } else if (m.matched(9)) {
      d.month = part_of(m, 9), d.year = part_of(m, 10);
    } else if (m.matched(11)) {
      // Both separators must be the same, so "2024-03/05" is no date.
      if (view[m.start(12)] != view[m.start(14)]) return;
      d.year = part_of(m, 11), d.month = part_of(m, 13), d.day = part_of(m, 15);
    } else {
      const char32_t sep = view[m.start(17)];
      if (sep != view[m.start(19)]) return;
      // With dots or hyphens a two-digit year is too doubtful: "1.2.24" could as well number a
      // section.
      if (m.end(20) - m.start(20) == 2 && sep != U'/') return;
      const bool day_first = order == NumericOrder::DayFirst;
      d.day = part_of(m, day_first ? 16 : 18), d.month = part_of(m, day_first ? 18 : 16), d.year = part_of(m, 20);
    }
    // Each branch above has set the month's span by now, which numeric() needs to tell digits from
    // a name.
    const auto month_text = slice(view, d.month);
    d.date.month = d.numeric() ? number_of(month_text) : month_number(month_text);
    d.date.day = d.day.present() ? number_of(slice(view, d.day)) : 0;
    d.date.year = d.year.present() ? full_year(slice(view, d.year)) : 0;
    // Under month-first order "25/03/2024" has month 25 and is dropped here, not turned round.
    if (d.date.month < 1 || d.date.month > 12) return;
    if (d.day.present() && (d.date.day < 1 || d.date.day > 31)) return;
    // Looks back 48 code points at most, and ends at the date as birth_label requires.
    const size_t from = d.start > 48 ? d.start - 48 : 0;
    d.birth = birth_label().search(view.substr(from, d.start - from));
    found.push_back(d);
  });

  // Sorted by start so that one pass can drop whatever begins inside the date kept before it. In
  // "March 5, 2024-03-05" the named date takes the first "2024", so the digit date is dropped.
  std::sort(found.begin(), found.end(), [](const FoundDate& a, const FoundDate& b) { return a.start < b.start; });
  std::vector<FoundDate> apart;
  for (auto& d : found)
    if (apart.empty() || d.start >= apart.back().end) apart.push_back(d);
  found = std::move(apart);

  // A date without its year ("on March 5") takes the year of the nearest full date before
  // it, or else after it; with none it cannot be placed and is left out.
  std::vector<FoundDate> out;
  out.reserve(found.size());
  for (size_t i = 0; i < found.size(); ++i) {
    // Changes a copy, so an inferred year is never handed on to another date; only written years
    // are.
    FoundDate d = found[i];
    if (!d.year.present()) {
      int year = 0;
      for (size_t k = i; k-- > 0 && !year;)
        if (found[k].year.present()) year = found[k].date.year;
      for (size_t k = i + 1; k < found.size() && !year; ++k)
        if (found[k].year.present()) year = found[k].date.year;
      if (!year) continue;
      d.date.year = year;
      d.year_inferred = true;
    }
    // Has to wait for the year, since 29 February depends on it. A month-and-year date has day 0
    // and would fail the test, so it skips it.
    if (d.day.present() && !valid_civil_date(d.date)) continue;
    out.push_back(d);
  }
  return out;
}

std::u32string rewrite_date(std::u32string_view text, const FoundDate& found, const CivilDate& date) {
  struct Piece {
    FoundDate::Part part;
    std::u32string with;
  };
  std::vector<Piece> pieces;
  if (found.day.present()) pieces.push_back({found.day, padded(date.day, numeric_width(text, found, found.day))});
  if (found.suffix.present())
    pieces.push_back({found.suffix, ordinal_suffix(date.day, all_upper(slice(text, found.suffix)))});
  if (found.month.present()) {
    const auto written = slice(text, found.month);
    pieces.push_back({found.month, found.numeric() ? padded(date.month, numeric_width(text, found, found.month))
                                                   : month_name_like(written, date.month)});
  }
  if (found.year.present()) {
    const size_t width = found.year.end - found.year.start;
    // A two-digit year keeps its leading zero: 2005 becomes "05".
    pieces.push_back({found.year, padded(width == 2 ? date.year % 100 : date.year, width)});
  }
  // The parts were collected as day, suffix, month, year, but the loop below copies the text
  // between them and needs them as they stand in the text.
  std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.part.start < b.part.start; });
  std::u32string out;
  size_t last = found.start;
  for (const auto& piece : pieces) {
    out.append(text.substr(last, piece.part.start - last));
    out += piece.with;
    last = piece.part.end;
  }
  out.append(text.substr(last, found.end - last));
  return out;
}

std::u32string generalise_date(std::u32string_view text, const FoundDate& found, bool year_only) {
  const auto month = std::u32string(slice(text, found.month));
  std::u32string year = found.year.present() ? std::u32string(slice(text, found.year)) : std::u32string();
  // A short year is written out, as "3/5/24" without its day would leave "3/24", which reads like
  // a month and a day.
  if (year.size() == 2) year = to_u32(std::to_string(found.date.year));
  if (year_only) return year.empty() ? month : year;
  if (found.numeric()) {
    // Digits: month and year with the date's own separator, in the order they were written.
    const bool year_first = found.year.start < found.month.start;
    // The character after whichever part ends first is a separator: position 2 in "03/05/2024",
    // position 4 in "2024-03-05".
    const char32_t sep = text[std::min(found.month.end, found.year.end)];
    return year_first ? year + sep + month : month + sep + year;
  }
  // A name: keep an abbreviation's full stop.
  std::u32string name = month;
  if (found.month.end < text.size() && text[found.month.end] == U'.') name += U'.';
  return year.empty() ? name : name + U" " + year;
}

}  // namespace velmora::engine

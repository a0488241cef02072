/*
 * Works out which stretches of a text each output profile replaces, and with what. A ProfilePlan
 * is built once from the entity map and its options; edits then joins replacements for known
 * values with those for patterns found in the text itself, and returns them ascending and without
 * overlap. A known value the profile leaves alone stays open to the pattern finders. preview asks
 * the same rules about a single value, and residual runs them over finished output to see what
 * would still change.
 */
#include "profiles/profile.h"

#include <algorithm>
#include <random>

#include <unicode/uchar.h>

#include "profiles/profile_rules.h"
#include "tokens/regex.h"
#include "util/categories.h"
#include "util/text.h"

namespace velmora::engine {

namespace {

std::u32string_view slice(std::u32string_view text, size_t start, size_t end) {
  return text.substr(start, end - start);
}

// Whether [start, end) overlaps any span of the ascending, disjoint list.
template <typename Span>
bool overlaps(const std::vector<Span>& spans, size_t start, size_t end) {
  // In an ascending, disjoint list the ends ascend too, so the search can go by them. It finds the
  // first span ending after start; spans that merely touch, such as [0, 5) and [5, 9), do not
  // overlap.
  auto it = std::lower_bound(spans.begin(), spans.end(), start, [](const Span& s, size_t pos) { return s.end <= pos; });
  return it != spans.end() && it->start < end;
}

// The word that stands before the letters in a readable placeholder. An organisation is a
// "Company" when its name holds one of the words above, and an unknown category is its own name in
// lower case with a capital first letter.
std::string readable_word(std::string_view category, std::string_view canonical) {
  static const Regex company = Regex::from_python(
      R"(\b(?:Inc|Incorporated|Ltd|Limited|LLC|L\.L\.C|LLP|PLC|plc|Corp|Corporation|Co|Company|GmbH|AG|SA|S\.A|SpA|S\.p\.A|BV|B\.V|NV|A\.Ş|AŞ|Bank|Group|Holdings?)\b)");
  if (category == "ORG") return company.search(to_u32(canonical)) ? "Company" : "Organisation";
  if (category == "LOCATION") return "Place";
  // Otherwise the word a token of the category is written out as ("Person", "Case").
  if (const Category* row = find_category(category)) return std::string(row->prose_word);
  std::string word = to_lower(category);
  if (!word.empty()) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
  return word;
}

// `value` with each date in it written by `write`; nullopt when it holds none. A value of the
// date category may carry its label ("DOB: May 20, 1980", "born on 3 May 1975").
template <typename Write>
std::optional<std::u32string> with_dates(std::u32string_view value, NumericOrder order, Write&& write) {
  // What stands around the dates is copied as it is, so "DOB: May 20, 1980" cut to its year gives
  // "DOB: 1980".
  const auto dates = find_dates(value, order);
  if (dates.empty()) return std::nullopt;
  std::u32string out;
  size_t last = 0;
  for (const auto& d : dates) {
    out.append(value.substr(last, d.start - last));
    out += write(d);
    last = d.end;
  }
  out.append(value.substr(last));
  return out;
}

// "on 5 March 2004" is "in March 2004" once the day has gone: moves `start` back over the
// "on " before it and writes "in " in front of `written`.
void on_becomes_in(std::u32string_view text, size_t& start, std::string& written) {
  if (start < 3 || text[start - 1] != U' ' || text[start - 2] != U'n' ||
      (text[start - 3] != U'o' && text[start - 3] != U'O'))
    return;
  // A letter before the "on" makes it the end of a longer word, as in "upon 5 March", which must
  // stay whole.
  if (start > 3 && u_isalpha(static_cast<UChar32>(text[start - 4]))) return;
  // The span now covers the "on " as well, so the replacement takes its place instead of following
  // it.
  start -= 3;
  written = std::string(text[start] == U'O' ? "In " : "in ") + written;
}

// Accepts 1800 to 2099, with no digit directly before or after, so a longer number does not pass
// for a year.
bool holds_year(std::u32string_view value) {
  static const Regex year = Regex::from_python(R"((?<!\d)(?:1[89]|20)\d\d(?!\d))");
  return year.search(value);
}

std::string year_of(const FoundDate& found) { return std::to_string(found.date.year); }

// Ages in `value` as ranges; the value unchanged when it holds none.
std::string with_age_ranges(std::u32string_view value) {
  // Copies the text between the ages, so the spans have to come in ascending order.
  std::u32string out;
  size_t last = 0;
  for (const auto& age : find_ages(value)) {
    int n = 0;
    for (char32_t c : slice(value, age.start, age.end)) n = n * 10 + static_cast<int>(c - U'0');
    out.append(slice(value, last, age.start));
    out += to_u32(age_range(n));
    last = age.end;
  }
  out.append(value.substr(last));
  return to_utf8(out);
}

}  // namespace

// The names are the ones parse_profile reads, so a profile survives being written and read back; a
// change to one belongs in both.
std::string_view profile_name(Profile profile) {
  switch (profile) {
    case Profile::Ai:
      return "ai";
    case Profile::PublicFiling:
      return "public_filing";
    case Profile::Anonymised:
      return "anonymised";
  }
  return "ai";
}

// Compares exactly, case included; an unknown name gives nullopt instead of falling back to a
// default.
std::optional<Profile> parse_profile(std::string_view name) {
  if (name == "ai") return Profile::Ai;
  if (name == "public_filing") return Profile::PublicFiling;
  if (name == "anonymised") return Profile::Anonymised;
  return std::nullopt;
}

// Moves each date by the same number of days, so the time between two of them stays the same. A
// yearless date is reckoned in its inferred year but written without it: "December 28" moved by 7
// gives "January 4".
std::vector<DateMove> shift_dates(std::u32string_view text, int64_t days, NumericOrder order) {
  std::vector<DateMove> moves;
  if (days == 0) return moves;
  for (const auto& found : find_dates(text, order)) {
    // Dates of birth stay as written, and a month-and-year date has no day to count from.
    if (found.birth || !found.day.present()) continue;
    const CivilDate moved = civil_from_days(days_from_civil(found.date) + days);
    moves.push_back({found.start, found.end, to_utf8(slice(text, found.start, found.end)),
                     to_utf8(rewrite_date(text, found, moved))});
  }
  return moves;
}

int64_t random_shift_days() {
  std::random_device device;
  // Between 4 and 52 whole weeks either way, that is 28 to 364 days: the weekday is kept, and the
  // result is never 0, which shift_dates takes as nothing to do.
  std::uniform_int_distribution<int> weeks(4, 52);
  std::uniform_int_distribution<int> sign(0, 1);
  const int n = weeks(device);
  return 7 * static_cast<int64_t>(sign(device) ? n : -n);
}

namespace {

// Full anonymisation also takes a person's surname alone ("YILMAZ" in a case title), unless
// another entity has that form already.
EntityMap with_surnames(const EntityMap& map, Profile profile) {
  // Works on a copy, so the surnames serve this plan alone and the caller's map stays as it was.
  EntityMap out = map;
  if (profile != Profile::Anonymised) return out;
  for (const auto& entity : map.entities()) {
    if (!EntityMap::is_active(entity) || entity.value("category", std::string()) != "PERSON") continue;
    const std::string canonical = entity.value("canonical", std::string());
    const size_t space = canonical.find_last_of(' ');
    // A name of one word has no separate surname.
    if (space == std::string::npos) continue;
    const std::string surname = canonical.substr(space + 1);
    // Short or lower-case last words are left out, as they would also match ordinary words. The
    // length test has to come first: a name ending in a space gives an empty surname, which has no
    // first character.
    if (code_point_count(surname) >= 3 && u_isupper(static_cast<UChar32>(to_u32(surname)[0])))
      out.link_alias(EntityMap::token_of(entity), surname);
  }
  return out;
}

}  // namespace

ProfilePlan::ProfilePlan(const EntityMap& map, ProfileOptions options)
    : m_options(options), m_known(with_surnames(map, options.profile), EntityScope::Active) {
  // Records come from the active entities alone, keyed by the token under which m_known reports
  // its hits.
  for (const auto& entity : map.entities()) {
    if (!EntityMap::is_active(entity)) continue;
    Record record;
    record.token = EntityMap::token_of(entity);
    record.category = entity.value("category", std::string());
    // An entity without a category falls back on its type.
    if (record.category.empty()) record.category = entity.value("type", std::string());
    record.canonical = entity.value("canonical", std::string());
    auto ordinal = entity.find("ordinal");
    // Anything but an integer is passed over, and the record keeps its default ordinal.
    if (ordinal != entity.end() && ordinal->is_number_integer()) record.ordinal = ordinal->get<int64_t>();
    auto minor = entity.find("minor");
    // Only a real boolean true marks a minor; a missing field or another type counts as false.
    record.minor = minor != entity.end() && minor->is_boolean() && minor->get<bool>();
    m_records[record.token] = std::move(record);
  }
}

ProfilePlan::~ProfilePlan() = default;
ProfilePlan::ProfilePlan(ProfilePlan&&) noexcept = default;

// Decides what becomes of one known value. nullopt means that it stays as written, which also
// leaves it to the pattern finders in edits. The text around the value is needed too, since labels
// before it and the words after it bear on the result.
std::optional<ProfileEdit> ProfilePlan::value_edit(std::u32string_view text, size_t start, size_t end,
                                                   const Record& record) const {
  const std::u32string_view value = slice(text, start, end);
  ProfileEdit edit{start, end, std::string(), record.category, to_utf8(value), std::string()};
  const std::string& category = record.category;
  switch (m_options.profile) {
    case Profile::Ai:
      // The category plays no part here: each known value becomes its token.
      edit.replacement = record.token;
      edit.rule = "token";
      return edit;
    case Profile::PublicFiling:
      if (category == "SSN") {
        edit.replacement = mask_ssn(value), edit.rule = "ssn";
      } else if (category == "ID_NUMBER" && (taxpayer_number_form(value) || taxpayer_label_before(text, start))) {
        // An identity number is masked only if its own form or the label before it marks a
        // taxpayer number; other identity numbers fall through and stay.
        edit.replacement = mask_taxpayer(value), edit.rule = "taxpayer";
      } else if (category == "ACCOUNT" && !routing_number_context(text, start)) {
        // A number whose surroundings mark it as a routing number is no account and stays in full.
        edit.replacement = mask_account(value), edit.rule = "account";
      } else if (category == "PERSON" && record.minor) {
        // Taken from the canonical name where there is one, so that a shorter form of the name
        // gives the same initials.
        edit.replacement = initials_of(record.canonical.empty() ? to_utf8(value) : record.canonical),
        edit.rule = "minor";
      } else if (category == "ADDRESS" && m_options.criminal && !office_address(text, start, end)) {
        // Addresses are cut to city and state only in criminal matters, and an office address
        // stays even there.
        edit.replacement = city_and_state(value), edit.rule = "home_address";
      } else if (category == "DATE") {
        // Dates of birth (the category's own) go to their year; a date of death, an age
        // and other dates stay as written.
        if (death_label_before(text, start)) return std::nullopt;
        // The label of a death may also lie inside the value, so it is looked for again before
        // each date. Such a date, and one without a year, is put back as written, while "3 May
        // 1975" becomes "1975".
        auto years = with_dates(value, m_options.numeric_order, [&](const FoundDate& d) {
          const auto written = value.substr(d.start, d.end - d.start);
          return d.year.present() && !death_label_before(value, d.start) ? to_u32(year_of(d)) : std::u32string(written);
        });
        // With nothing changed there is no edit to report.
        if (!years || *years == value) return std::nullopt;
        edit.replacement = to_utf8(*years), edit.rule = "birth_date";
      } else {
        return std::nullopt;
      }
      return edit;
    case Profile::Anonymised: {
      // Tested on both forms, since the text may use a shorter or different name than the
      // canonical one.
      if (kept_institution(record.canonical) || kept_institution(to_utf8(value))) return std::nullopt;
      edit.rule = "anonymised";
      if (category == "DATE") {
        // A date value is tried in turn as a date to generalise, as an age to turn into a range,
        // and as a bare year to keep. Only when all three fail does it get a placeholder like any
        // other value.
        const bool year_only = m_options.dates == DateDetail::Year;
        auto general = with_dates(value, m_options.numeric_order,
                                  [&](const FoundDate& d) { return generalise_date(value, d, year_only); });
        if (general && *general != value) {
          edit.replacement = to_utf8(*general);
          const auto first = find_dates(value, m_options.numeric_order);
          // Only a value that opens with its date can follow directly on an "on "; one with a
          // label in front keeps its start.
          if (!first.empty() && first[0].start == 0 && first[0].day.present())
            on_becomes_in(text, edit.start, edit.replacement);
          return edit;
        }
        const std::string ranged = with_age_ranges(value);
        if (ranged != edit.original) {
          edit.replacement = ranged;
          return edit;
        }
        // "born in 1968" is as general as a date gets here.
        if (holds_year(value)) return std::nullopt;
      }
      // Reached by dates only if no general form was found, so even with tokens chosen "5 March
      // 2004" is generalised, not replaced by its token.
      if (m_options.placeholders == Placeholders::Tokens) {
        edit.replacement = record.token;
      } else if (category == "DEMOGRAPHIC") {
        // A trait is named by its kind instead of a letter, or by "trait" when no kind is known.
        const std::string kind = demographic_kind(to_u32(record.canonical));
        edit.replacement = "[" + (kind.empty() ? std::string("trait") : kind) + "]";
      } else {
        edit.replacement = readable_word(category, record.canonical) + " " + ordinal_letters(record.ordinal);
        // A value that ends with its abbreviation's full stop ("A.Ş.", "Inc.") may end the
        // sentence too: the stop stays where the next word opens a sentence.
        if (!value.empty() && value.back() == U'.' &&
            (end >= text.size() ||
             (end + 1 < text.size() && text[end] == U' ' && u_isupper(static_cast<UChar32>(text[end + 1]))) ||
             text[end] == U'\n'))
          edit.replacement += '.';
      }
      return edit;
    }
  }
  return std::nullopt;
}

// Finds what the profile must change whether or not the entity map knows it. The spans may overlap
// known values and one another; edits settles that.
std::vector<ProfileEdit> ProfilePlan::pattern_edits(std::u32string_view text) const {
  std::vector<ProfileEdit> out;
  auto add = [&](size_t start, size_t end, std::string replacement, std::string category, std::string rule) {
    out.push_back(
        {start, end, std::move(replacement), std::move(category), to_utf8(slice(text, start, end)), std::move(rule)});
  };
  switch (m_options.profile) {
    case Profile::Ai:
      if (m_options.shift_dates)
        for (auto& move : shift_dates(text, m_options.shift_days, m_options.numeric_order))
          add(move.start, move.end, std::move(move.to), "DATE", "date_shift");
      break;
    case Profile::PublicFiling:
      for (const auto& span : find_filing_numbers(text)) {
        const auto value = slice(text, span.start, span.end);
        // Any kind other than these two is masked as an account number.
        if (span.kind == "ssn")
          add(span.start, span.end, mask_ssn(value), "SSN", "ssn");
        else if (span.kind == "taxpayer")
          add(span.start, span.end, mask_taxpayer(value), "ID_NUMBER", "taxpayer");
        else
          add(span.start, span.end, mask_account(value), "ACCOUNT", "account");
      }
      // The year must be written: an inferred one belongs to another date and must not be put in
      // the place of this one.
      for (const auto& found : find_dates(text, m_options.numeric_order))
        if (found.birth && found.year.present()) add(found.start, found.end, year_of(found), "DATE", "birth_date");
      break;
    case Profile::Anonymised: {
      const bool year_only = m_options.dates == DateDetail::Year;
      for (const auto& found : find_dates(text, m_options.numeric_order)) {
        std::string general = to_utf8(generalise_date(text, found, year_only));
        // A date that is already general enough, such as "March 2024", gives itself and needs no
        // edit.
        if (general == to_utf8(slice(text, found.start, found.end))) continue;
        size_t start = found.start;
        // Comes before add, which reads the original from the moved start and so includes the "on
        // ".
        if (found.day.present()) on_becomes_in(text, start, general);
        add(start, found.end, std::move(general), "DATE", "date");
      }
      for (const auto& age : find_ages(text)) {
        int n = 0;
        for (char32_t c : slice(text, age.start, age.end)) n = n * 10 + static_cast<int>(c - U'0');
        add(age.start, age.end, age_range(n), "AGE", "age");
      }
      for (const auto& amount : find_amounts(text)) {
        const auto value = slice(text, amount.start, amount.end);
        std::string written = m_options.amounts == Amounts::Round ? round_amount(value) : std::string("[amount]");
        // An amount that rounding leaves as it was is not reported as a change.
        if (written != to_utf8(value)) add(amount.start, amount.end, std::move(written), "AMOUNT", "amount");
      }
      for (const auto& trait : find_demographics(text))
        add(trait.start, trait.end, "[" + trait.kind + "]", "DEMOGRAPHIC", trait.kind);
      for (const auto& number : find_application_numbers(text))
        add(number.start, number.end, "[application no.]", "CASE_NUMBER", "application");
      break;
    }
  }
  return out;
}

std::vector<ProfileEdit> ProfilePlan::edits(std::u32string_view text) const {
  std::vector<ValueHit> hits = m_known.find(text);
  std::vector<ProfileEdit> edits;
  for (const auto& hit : hits) {
    auto record = m_records.find(hit.token);
    // A hit whose token has no record cannot be judged and is passed over.
    if (record == m_records.end()) continue;
    if (auto edit = value_edit(text, hit.start, hit.end, record->second)) edits.push_back(std::move(*edit));
  }
  // A replaced value is never read again by the profile's own finders; a kept one is, since
  // what those finders look for (a social-security number, a date) must not stay in clear
  // because detection filed it under a category the profile keeps.
  const std::vector<ProfileEdit> replaced = edits;
  // Compares with the copy, as edits itself grows in this loop and is no longer in ascending order
  // once pattern edits are added.
  for (auto& edit : pattern_edits(text))
    if (!overlaps(replaced, edit.start, edit.end)) edits.push_back(std::move(edit));

  // Of two edits with the same start the longer comes first, so of [10, 20) and [10, 14) the
  // second is dropped below. Sorting waits until now because "on " may have moved a start back.
  std::sort(edits.begin(), edits.end(), [](const ProfileEdit& a, const ProfileEdit& b) {
    return a.start != b.start ? a.start < b.start : a.end > b.end;
  });
  std::vector<RuleSpan> citations;
  if (m_options.profile == Profile::Anonymised) citations = find_case_citations(text);
  std::vector<ProfileEdit> out;
  for (auto& edit : edits) {
    if (!out.empty() && edit.start < out.back().end) continue;
    // An edit touching a case citation is dropped even for a known value, so the citation stays
    // whole. As it never enters out, it does not block the edits after it.
    if (overlaps(citations, edit.start, edit.end)) continue;
    out.push_back(std::move(edit));
  }
  return out;
}

// Shows what one value would become. A token the plan knows supplies the record, though a category
// given by the caller overrides the one stored there; otherwise the record is made up from the
// arguments.
std::string ProfilePlan::preview(std::string_view value, std::string_view category, std::string_view token) const {
  Record record;
  if (auto it = m_records.find(std::string(token)); it != m_records.end()) {
    record = it->second;
  } else {
    record.token = std::string(token);
    record.category = std::string(category);
    record.canonical = std::string(value);
  }
  if (!category.empty()) record.category = std::string(category);
  const std::u32string wide = to_u32(value);
  // The value is the whole text here, so labels or sentences that would surround it in a document
  // have no effect. A value the profile keeps comes back unchanged.
  if (auto edit = value_edit(wide, 0, wide.size(), record)) return edit->replacement;
  return std::string(value);
}

// Runs the same rules over text already written. A match whose replacement equals what is there,
// such as a number that masks to itself, is in its final form and is left out.
std::vector<ProfileEdit> ProfilePlan::residual(std::u32string_view output) const {
  std::vector<ProfileEdit> out;
  for (auto& edit : edits(output))
    if (edit.replacement != edit.original) out.push_back(std::move(edit));
  return out;
}

// The edits must have been made for this very text, since their spans are positions in it.
std::u32string apply_profile_edits(std::u32string_view text, const std::vector<ProfileEdit>& edits) {
  return replace_spans(text, edits);
}

}  // namespace velmora::engine

#pragma once
// The three ways a text can leave the machine, and what each does to the values of a
// matter's map and to the dates, ages, amounts and personal traits around them:
//   - "ai": every value becomes its reversible token; optionally every date (dates of birth
//     apart) moves by the matter's secret number of weeks, written in its own form.
//   - "public_filing": only what the court rules on privacy in filings require is redacted
//     (social-security and taxpayer numbers to their last four digits, birth dates to their
//     year, minors to their initials, financial-account numbers to their last four digits
//     and, in a criminal case, home addresses to their city and state); the rest stays.
//   - "anonymised": every direct and indirect identifier is replaced by a readable
//     placeholder or a token, dates are cut to month or year, ages become ranges, amounts
//     are rounded or replaced.
// A plan is built once per request from the map and applied to each piece of text (a whole
// pasted text, or each paragraph of a file); it never changes the map.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "profiles/date_finder.h"
#include "tokens/entity_map.h"
#include "tokens/known_values.h"

namespace velmora::engine {

enum class Profile { Ai, PublicFiling, Anonymised };

/// "ai", "public_filing", "anonymised".
std::string_view profile_name(Profile profile);
std::optional<Profile> parse_profile(std::string_view name);

/// How much of a date full anonymisation keeps.
enum class DateDetail { MonthYear, Year };
/// What full anonymisation writes for a value.
enum class Placeholders { Readable, Tokens };
/// What full anonymisation does with an amount of money.
enum class Amounts { Round, Replace };

struct ProfileOptions {
  Profile profile = Profile::Ai;
  /// AI: move dates by `shift_days` (a whole number of weeks; 0 moves nothing).
  bool shift_dates = false;
  int64_t shift_days = 0;
  NumericOrder numeric_order = NumericOrder::MonthFirst;
  /// Public filing: the criminal rule (home addresses to city and state).
  bool criminal = false;
  DateDetail dates = DateDetail::MonthYear;
  Placeholders placeholders = Placeholders::Readable;
  Amounts amounts = Amounts::Round;
};

/// One change a profile makes to a text: code points [start, end) become `replacement`.
struct ProfileEdit {
  size_t start = 0;
  size_t end = 0;
  std::string replacement;  ///< UTF-8
  std::string category;     ///< the value's category, or DATE / AGE / AMOUNT / DEMOGRAPHIC
  std::string original;     ///< the text replaced, UTF-8
  std::string rule;         ///< why: "ssn", "taxpayer", "birth_date", "minor", "account", "home_address", ...
};

/// A date moved by date shifting, as offsets into the text that was shifted.
struct DateMove {
  size_t start = 0;
  size_t end = 0;
  std::string from;
  std::string to;
};

/// Every date of `text` that is not a date of birth moved by `days`, written in its own
/// form; month-and-year dates and years alone are left, since a shift by weeks has no
/// single answer for them.
std::vector<DateMove> shift_dates(std::u32string_view text, int64_t days, NumericOrder order);

/// A random whole number of weeks, between 4 and 52 either way, as days.
int64_t random_shift_days();

class ProfilePlan {
 public:
  /// The plan for `options` over the active values of `map`.
  ProfilePlan(const EntityMap& map, ProfileOptions options);
  ~ProfilePlan();
  ProfilePlan(ProfilePlan&&) noexcept;

  const ProfileOptions& options() const { return m_options; }

  /// The edits for one text, ascending and apart. Values that the profile keeps give no edit.
  std::vector<ProfileEdit> edits(std::u32string_view text) const;

  /// What the profile writes for one value of a category (the review's preview): the
  /// replacement, or the value itself when the profile keeps it. `token` is the value's
  /// token when it has one.
  std::string preview(std::string_view value, std::string_view category, std::string_view token) const;

  /// Places in `output` that break the profile's rules: a value of the map left in clear
  /// where the profile replaces it, or a form the profile would still change (a full
  /// social-security number in a public filing, a full date in an anonymised text).
  std::vector<ProfileEdit> residual(std::u32string_view output) const;

 private:
  struct Record {
    std::string token;
    std::string category;
    std::string canonical;
    int64_t ordinal = 0;
    bool minor = false;
  };
  std::optional<ProfileEdit> value_edit(std::u32string_view text, size_t start, size_t end, const Record& record) const;
  std::vector<ProfileEdit> pattern_edits(std::u32string_view text) const;

  ProfileOptions m_options;
  KnownValues m_known;
  std::unordered_map<std::string, Record> m_records;  // token -> record
};

/// `text` with `edits` (ascending, apart) applied.
std::u32string apply_profile_edits(std::u32string_view text, const std::vector<ProfileEdit>& edits);

}  // namespace velmora::engine

#pragma once
// Dates as lawyers write them ("March 5, 2024", "5 March 2024", "5th of March 2024",
// "Mar. 5, 2024", "03/05/2024", "2024-03-05", "March 2024"), found with where each of their
// parts lies, so that a date can be written again in exactly its own form with another day,
// month or year.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::engine {

/// How an all-digit date with the year last is read: "03/05/2024" is 5 March in the United
/// States and 3 May in most other places.
enum class NumericOrder { MonthFirst, DayFirst };

/// A calendar day.
struct CivilDate {
  int year = 0;
  int month = 0;  ///< 1..12
  int day = 0;    ///< 1..31; 0 for a month-and-year date
  bool operator==(const CivilDate&) const = default;
};

/// Days since 1970-01-01 (negative before), for any proleptic Gregorian date.
int64_t days_from_civil(const CivilDate& date);
CivilDate civil_from_days(int64_t days);
bool valid_civil_date(const CivilDate& date);

/// One date found in a text, with the code-point spans of its parts inside the text.
struct FoundDate {
  size_t start = 0;
  size_t end = 0;
  CivilDate date;
  /// The written year was left out ("March 5") and was taken from the nearest full date.
  bool year_inferred = false;
  /// A date of birth: a label such as "DOB", "date of birth" or "born on" comes just before.
  bool birth = false;
  /// Parts as spans into the text; a part that is not written has start == end == npos.
  struct Part {
    size_t start = static_cast<size_t>(-1);
    size_t end = static_cast<size_t>(-1);
    bool present() const { return start != static_cast<size_t>(-1); }
  };
  Part day;              ///< the digits of the day
  Part suffix;           ///< "st", "nd", "rd", "th" after the day
  Part month;            ///< the month's name or digits
  Part year;             ///< two or four digits
  bool numeric() const;  ///< the month is written in digits
};

/// The order for all-digit dates of `text`: day first when one of them can only be read so
/// ("25/03/2024"), month first otherwise.
NumericOrder numeric_order_of(std::u32string_view text);

/// Every date of `text`, left to right and without overlap. Month names must be written
/// with a capital or in capitals (so "may 5" in prose is not a date); all-digit dates with a
/// two-digit year are taken only with slashes; a day must exist in its month. Canonical
/// tokens are never read into.
std::vector<FoundDate> find_dates(std::u32string_view text, NumericOrder order);

/// The date as `found` wrote it, with `date` instead: the same separators, words, letter
/// case, month spelling (full, abbreviated, digits), zero padding, ordinal suffix and year
/// length. A two-digit year keeps its century's place. A yearless date stays yearless.
std::u32string rewrite_date(std::u32string_view text, const FoundDate& found, const CivilDate& date);

/// The date as `found` wrote it, without its day (and the day's suffix, "of" and the comma
/// that went with it): "5 March 2024" -> "March 2024", "03/05/2024" -> "03/2024",
/// "2024-03-05" -> "2024-03"; or the year alone when `year_only` ("2024"). A month-and-year
/// date gives itself, or its year. A yearless date gives its month.
std::u32string generalise_date(std::u32string_view text, const FoundDate& found, bool year_only);

}  // namespace velmora::engine

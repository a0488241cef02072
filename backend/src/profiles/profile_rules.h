#pragma once
// The single rules the profiles are made of: the forms the court rules on privacy in filings
// allow (last four digits, initials, city and state), the finders for what those rules name
// beside the matter's map (social-security, taxpayer, card and account numbers, dates of
// birth), and the finders full anonymisation needs for what no category holds (ages,
// amounts of money, nationalities, ethnic origins, religions and professions said of a
// person, application numbers, and the citations of other cases it must keep).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::engine {

/// "XXX-XX-" and the last four digits.
std::string mask_ssn(std::u32string_view value);
/// Every digit but the last four as "X", separators kept ("12-3456789" -> "XX-XXX6789").
std::string mask_digits_but_last_four(std::u32string_view value);
/// A taxpayer number: "XXX-XX-1234" when written as nine digits in three groups (an ITIN),
/// otherwise every digit but the last four masked ("XX-XXX6789").
std::string mask_taxpayer(std::u32string_view value);
/// "XXXXXXXX" and the last four letters or digits.
std::string mask_account(std::u32string_view value);
/// "J.D." for "Jane Doe": the first letter of each name, titles left out.
std::string initials_of(std::string_view name);
/// "Springfield, IL" for "1428 Elm Street, Apt 3, Springfield, IL 62704"; "[home address]"
/// when no city or state can be read from it.
std::string city_and_state(std::u32string_view address);

/// An employer or taxpayer identification number by its form (two and seven digits; or an
/// individual number: nine digits beginning with 9).
bool taxpayer_number_form(std::u32string_view value);
/// The text just before `start` names a bank routing number.
bool routing_number_context(std::u32string_view text, size_t start);
/// The text just before `start` names a taxpayer number (EIN, TIN, ITIN, "Tax ID").
bool taxpayer_label_before(std::u32string_view text, size_t start);
/// The text just before `start` says a death ("died on", "date of death", "DOD").
bool death_label_before(std::u32string_view text, size_t start);
/// An address at `start` is an office (counsel's, a court's, a firm's) rather than a home:
/// "Suite", "Floor", "LLP", "Attorneys", "Courthouse" in it or just before it.
bool office_address(std::u32string_view text, size_t start, size_t end);

/// A span a finder gives, with what it is.
struct RuleSpan {
  size_t start = 0;
  size_t end = 0;
  std::string kind;  ///< "ssn", "taxpayer", "card", "account"; "age", "amount", "nationality", ...
};

/// Social-security numbers (dashed, or any grouping after their label), taxpayer numbers
/// after their label, card numbers with a valid check digit, IBANs and account numbers
/// after their label, left to right and apart.
std::vector<RuleSpan> find_filing_numbers(std::u32string_view text);

/// Ages said of a person ("aged 47", "47 years old", "47-year-old", "age 47"): the span is
/// the number alone.
std::vector<RuleSpan> find_ages(std::u32string_view text);
/// "40-49" for 47.
std::string age_range(int age);

/// Amounts of money with their currency ("EUR 15,000", "€2.5 million", "15,000 euros").
std::vector<RuleSpan> find_amounts(std::u32string_view text);
/// The amount rounded down to its order of magnitude, in the way it was written
/// ("EUR 15,250.50" -> "EUR 10,000", "2.5 million euros" -> "1 million euros").
std::string round_amount(std::u32string_view amount);

/// Nationalities, ethnic origins, religions and professions tied to a person ("a Turkish
/// national", "of Kurdish origin", "a practising Muslim", "worked as a journalist"): the
/// span is the trait alone, `kind` one of "nationality", "ethnicity", "religion", "profession".
std::vector<RuleSpan> find_demographics(std::u32string_view text);
/// The kind of a trait value, as find_demographics would name it, or "" for none.
std::string demographic_kind(std::u32string_view value);

/// Application numbers after "no." or "nos." or "application" ("36110/97").
std::vector<RuleSpan> find_application_numbers(std::u32string_view text);

/// Citations of other decided cases ("Salduz v. Turkey [GC], no. 36391/02, § 55, ECHR 2008"):
/// full anonymisation keeps them as written.
std::vector<RuleSpan> find_case_citations(std::u32string_view text);

/// A name that full anonymisation keeps: the deciding court and the bodies of the
/// proceedings ("European Court of Human Rights", "the Court", "the Government").
bool kept_institution(std::string_view value);

/// "A" for 1, "Z" for 26, "AA" for 27.
std::string ordinal_letters(int64_t ordinal);

}  // namespace velmora::engine

// The output profiles: dates found and rewritten in their own form, the court rules' masked
// forms, full anonymisation's finders, and plans applied over a map.
#include <gtest/gtest.h>

#include "profiles/date_finder.h"
#include "profiles/profile.h"
#include "profiles/profile_rules.h"
#include "tokens/entity_map.h"
#include "util/text.h"

namespace velmora::engine {
namespace {

// Applies the moves of shift_dates by copying the text between them and putting in each
// replacement. Offsets count code points, which is why the work is done on UTF-32. The moves have
// to come in order of start and must not overlap, or move.start - last would wrap around.
std::string shifted(std::string_view text, int64_t days, NumericOrder order = NumericOrder::MonthFirst) {
  const std::u32string wide = to_u32(text);
  std::u32string out;
  size_t last = 0;
  for (const auto& move : shift_dates(wide, days, order)) {
    out.append(wide, last, move.start - last);
    out += to_u32(move.to);
    last = move.end;
  }
  // The rest after the last move; with no moves last is still 0 and the whole text comes back
  // unchanged.
  out.append(wide, last);
  return to_utf8(out);
}

TEST(DateFinder, ReadsEveryCommonForm) {
  struct Case {
    const char* text;
    CivilDate date;
  } cases[] = {
      {"March 5, 2024", {2024, 3, 5}},   {"5 March 2024", {2024, 3, 5}},
      {"03/05/2024", {2024, 3, 5}},      {"2024-03-05", {2024, 3, 5}},
      {"Mar. 5, 2024", {2024, 3, 5}},    {"5th of March 2024", {2024, 3, 5}},
      {"March 5th, 2024", {2024, 3, 5}}, {"Sept. 30, 2023", {2023, 9, 30}},
      {"MARCH 5, 2024", {2024, 3, 5}},   {"25/12/2023", {2023, 12, 25}},
      {"3/5/24", {2024, 3, 5}},          {"5.3.2024", {2024, 5, 3}},
      {"March 2024", {2024, 3, 0}},      {"1st of January, 2025", {2025, 1, 1}},
  };
  for (const auto& c : cases) {
    const std::u32string text = to_u32(c.text);
    // The text itself decides between day first and month first: 25/12/2023 can only be 25
    // December, while 5.3.2024 could be either and is read as May 3. A month without a day has day
    // 0, and the year 24 is read as 2024.
    auto found = find_dates(text, numeric_order_of(text));
    ASSERT_EQ(found.size(), 1u) << c.text;
    // The span must cover the whole string, so parts such as "5th of" or the dot of "Sept." belong
    // to the date and are replaced with it.
    EXPECT_EQ(found[0].start, 0u) << c.text;
    EXPECT_EQ(found[0].end, text.size()) << c.text;
    EXPECT_EQ(found[0].date, c.date) << c.text;
  }
}

// Near misses that must stay untouched: the verb "may" before a number, a month name that only
// begins a longer word, days that do not exist (31/02 fails in either order), and a date with a
// letter stuck to its end. "version 3.5.24" is refused although 3/5/24 is accepted above.
TEST(DateFinder, LeavesWhatIsNoDate) {
  for (const char* text :
       {"you may 5 times", "section 1.2.10 applies", "Case No. 12-3456", "31/02/2024", "February 30, 2024",
        "[[PERSON:001]] 12/05/2024x", "Marching 5, 2024", "version 3.5.24", "pages 12-15 of 2024"}) {
    const std::u32string wide = to_u32(text);
    EXPECT_TRUE(find_dates(wide, NumericOrder::MonthFirst).empty()) << text;
  }
}

TEST(DateFinder, MarksDatesOfBirth) {
  const std::u32string text =
      to_u32("DOB: May 20, 1980. Date of birth 05/20/1980; born on 20 May 1980; signed May 21, 1980");
  // The mark comes from the words before a date: "DOB:", "Date of birth" and "born on" set it. The
  // signing date, later in the same line, does not inherit it from its neighbours.
  auto found = find_dates(text, NumericOrder::MonthFirst);
  ASSERT_EQ(found.size(), 4u);
  EXPECT_TRUE(found[0].birth);
  EXPECT_TRUE(found[1].birth);
  EXPECT_TRUE(found[2].birth);
  EXPECT_FALSE(found[3].birth);
}

TEST(DateShift, MovesEachDateInItsOwnForm) {
  // 5 weeks: 35 days.
  struct Case {
    // March 5 plus 35 days is day 40 of March, so April 9. Month style, capitals, zero padding and
    // two-digit years carry over, and the ordinal ending follows the new day (1st to 5th). Whole
    // weeks leave "Tuesday" true without touching it. A month with no day does not move.
    const char* before;
    const char* after;
  } cases[] = {
      {"March 5, 2024", "April 9, 2024"},
      {"5 March 2024", "9 April 2024"},
      {"03/05/2024", "04/09/2024"},
      {"2024-03-05", "2024-04-09"},
      {"Mar. 5, 2024", "Apr. 9, 2024"},
      {"5th of March 2024", "9th of April 2024"},
      {"March 1st, 2024", "April 5th, 2024"},
      {"3/5/24", "4/9/24"},
      {"DECEMBER 20, 2023", "JANUARY 24, 2024"},
      {"Sept. 1, 2023", "Oct. 6, 2023"},
      {"Tuesday, March 5, 2024", "Tuesday, April 9, 2024"},
      {"March 2024", "March 2024"},
  };
  for (const auto& c : cases) EXPECT_EQ(shifted(c.before, 35), c.after) << c.before;
  // Day first is kept when the text shows it.
  EXPECT_EQ(shifted("25/12/2023 and 03/01/2024", 35, NumericOrder::DayFirst), "29/01/2024 and 07/02/2024");
  // A date of birth never moves; a yearless date takes its neighbour's year and stays yearless.
  EXPECT_EQ(shifted("DOB: May 20, 1980. On January 2, 2024 and again on January 30", -14),
            "DOB: May 20, 1980. On December 19, 2023 and again on January 16");
}

TEST(DateShift, ShiftingBackRestoresEveryDate) {
  const std::string text =
      "Filed March 5, 2024; served 5 March 2024, 03/05/2024 and 2024-03-05; hearing Mar. 29, 2024, "
      "the 1st of February 2024, on December 31, 2023, 29 February 2024 and 12/31/2024.";
  // The shifts are 28, -364 and 119 days. Counting days, not months, is what makes the way back
  // exact: 29 February 2024 less 364 days is 2 March 2023, and adding 364 returns to the leap day.
  for (int64_t days : {7 * 4, -7 * 52, 7 * 17}) EXPECT_EQ(shifted(shifted(text, days), -days), text) << days;
}

TEST(FilingForms, MaskAsTheRulesAllow) {
  // The last four digits remain, and a number typed without dashes gets the same dashed form.
  EXPECT_EQ(mask_ssn(U"521-38-4417"), "XXX-XX-4417");
  EXPECT_EQ(mask_ssn(U"521384417"), "XXX-XX-4417");
  EXPECT_EQ(mask_taxpayer(U"12-3456789"), "XX-XXX6789");
  // Digits grouped 3-2-4 take the form of a social security number instead of the 2-7 form above.
  EXPECT_EQ(mask_taxpayer(U"912-78-1234"), "XXX-XX-1234");
  // The eight X's are fixed, so the mask does not tell the length of the number. Spaces are
  // dropped before the last four are taken: "7654 32" ends in 5432.
  EXPECT_EQ(mask_account(U"4111 1111 1111 1111"), "XXXXXXXX1111");
  EXPECT_EQ(mask_account(U"GB82 WEST 1234 5698 7654 32"), "XXXXXXXX5432");
  EXPECT_EQ(initials_of("Emily Rose Carter"), "E.R.C.");
  // A title such as "Master" gives no initial, and O’Neill counts as one name.
  EXPECT_EQ(initials_of("Master Liam O’Neill"), "L.O.");
  EXPECT_EQ(city_and_state(U"1428 Elm Street, Apt 3B, Springfield, IL 62704"), "Springfield, IL");
  EXPECT_EQ(city_and_state(U"77 Harbor Road Portland, Oregon 97201"), "Portland, Oregon");
  // With no city and state to keep, a fixed phrase stands in, so no part of the street leaks
  // through.
  EXPECT_EQ(city_and_state(U"12 Main St"), "[home address]");
}

TEST(FilingForms, FindsTheNumbersTheRulesName) {
  // The second card number differs from the first in its last digit alone, which breaks the Luhn
  // checksum, and it must not be found. The nine-digit routing number must not be taken for a
  // social security number either.
  const std::u32string text = to_u32(
      "SSN 521-38-4417, SSN: 521 38 4418, EIN 12-3456789, ITIN 912-78-1234, card 4111 1111 1111 1111, "
      "not a card 4111 1111 1111 1112, Account No. 000123456789, routing number 021000021, IBAN GB82 WEST 1234 5698 "
      "7654 32.");
  std::vector<std::string> found;
  for (const auto& span : find_filing_numbers(text))
    found.push_back(span.kind + ":" + to_utf8(std::u32string_view(text).substr(span.start, span.end - span.start)));
  // In the order of the text; an IBAN is reported as an account, and an ITIN as a taxpayer number
  // beside the EIN.
  const std::vector<std::string> expected = {"ssn:521-38-4417",
                                             "ssn:521 38 4418",
                                             "taxpayer:12-3456789",
                                             "taxpayer:912-78-1234",
                                             "card:4111 1111 1111 1111",
                                             "account:000123456789",
                                             "account:GB82 WEST 1234 5698 7654 32"};
  EXPECT_EQ(found, expected);
}

TEST(AnonymisationFinders, AgesAmountsTraitsAndNumbers) {
  // Runs one finder and returns the text of its spans; wide is a named local because the finder
  // and the substr views read from it.
  auto texts = [](std::string_view text, std::vector<RuleSpan> (*finder)(std::u32string_view)) {
    const std::u32string wide = to_u32(text);
    std::vector<std::string> out;
    for (const auto& s : finder(wide))
      out.push_back(to_utf8(std::u32string_view(wide).substr(s.start, s.end - s.start)));
    return out;
  };
  // The span is the number alone, without "aged" or "-year-old", and the range 30-40 is left out.
  EXPECT_EQ(texts("aged 47, a 52-year-old man, 19 years old, age 30-40", find_ages),
            (std::vector<std::string>{"47", "52", "19"}));
  EXPECT_EQ(
      texts("EUR 15,000 and €2,500.50 and 3 million euros, 1,200 Turkish liras (TRY) and Article 41", find_amounts),
      (std::vector<std::string>{"EUR 15,000", "€2,500.50", "3 million euros"}));
  // Rounds down to the leading power of ten, keeping the currency and a word such as "million"
  // where they stood: 15,250.50 becomes 10,000 and 950 becomes 100.
  EXPECT_EQ(round_amount(U"EUR 15,250.50"), "EUR 10,000");
  EXPECT_EQ(round_amount(U"3 million euros"), "1 million euros");
  EXPECT_EQ(round_amount(U"€950"), "€100");
  // "Turkish national" yields just "Turkish", and "lawyer" in "access to a lawyer" is not
  // reported, since it does not describe the applicant.
  EXPECT_EQ(texts("The applicant, a journalist, is a Turkish national of Kurdish origin and a practising Muslim. "
                  "He worked as a lorry driver. The right of access to a lawyer.",
                  find_demographics),
            (std::vector<std::string>{"journalist", "Turkish", "Kurdish", "Muslim", "lorry driver"}));
  // Numbers after "nos." are reported one by one; the fraction 3/4 has the same shape but is not.
  EXPECT_EQ(texts("application (no. 36110/97) and applications nos. 1234/05 and 5678/06; 3/4 of the sum",
                  find_application_numbers),
            (std::vector<std::string>{"36110/97", "1234/05", "5678/06"}));
  // The citation runs from the first party to the year of the report. The heading in capitals is
  // not a citation and is not returned.
  EXPECT_EQ(texts("See Salduz v. Turkey [GC], no. 36391/02, § 55, ECHR 2008; and CASE OF KAYA v. TURKEY\n",
                  find_case_citations),
            (std::vector<std::string>{"Salduz v. Turkey [GC], no. 36391/02, § 55, ECHR 2008"}));
}

// Encodes the values in the order given.
EntityMap map_with(const std::vector<std::pair<std::string, std::string>>& values) {
  EntityMap map;
  for (const auto& [category, value] : values) map.encode(category, value);
  return map;
}

// The edits hold offsets into wide, so they must be applied to the very text they were computed
// from.
std::string applied(const ProfilePlan& plan, std::string_view text) {
  const std::u32string wide = to_u32(text);
  return to_utf8(apply_profile_edits(wide, plan.edits(wide)));
}

TEST(ProfilePlan, PublicFilingChangesOnlyWhatTheRulesName) {
  EntityMap map = map_with({{"PERSON", "Emily Carter"},
                            {"PERSON", "Daniel Carter"},
                            {"SSN", "521-38-4417"},
                            {"ADDRESS", "1428 Elm Street, Springfield, IL 62704"},
                            {"ORG", "Acme Bank"}});
  for (auto& e : map.entities())
    if (e["canonical"] == "Emily Carter") e["minor"] = true;
  // The flag was written straight into the entity records, so the lookup is rebuilt before a plan
  // is made from the map.
  map.rebuild_lookup();
  const std::string text =
      "Daniel Carter (SSN 521-38-4417, DOB: May 20, 1980), father of Emily Carter, lives at 1428 Elm Street, "
      "Springfield, IL 62704 and banks with Acme Bank, account no. 000123456789. Hearing on June 3, 2024.";
  ProfileOptions options;
  options.profile = Profile::PublicFiling;
  // Outside a criminal case the home address stays, as do the adult's name, the bank and the
  // hearing date; the minor shrinks to initials and the birth date to its year.
  EXPECT_EQ(applied(ProfilePlan(map, options), text),
            "Daniel Carter (SSN XXX-XX-4417, DOB: 1980), father of E.C., lives at 1428 Elm Street, "
            "Springfield, IL 62704 and banks with Acme Bank, account no. XXXXXXXX6789. Hearing on June 3, 2024.");
  // The flag has to be set before the next plan is built; it brings the home address down to city
  // and state.
  options.criminal = true;
  ProfilePlan criminal(map, options);
  const std::string out = applied(criminal, text);
  EXPECT_NE(out.find("lives at Springfield, IL and banks"), std::string::npos) << out;
  // residual serves as the check on a finished text: masked forms must not be reported again. On
  // the untouched text it reports five items: the SSN, the birth date, the minor's name, the
  // address and the account number.
  EXPECT_TRUE(criminal.residual(to_u32(out)).empty());
  EXPECT_EQ(criminal.residual(to_u32(text)).size(), 5u);
  EXPECT_EQ(criminal.preview("521-38-4417", "SSN", ""), "XXX-XX-4417");
  EXPECT_EQ(criminal.preview("May 20, 1980", "DATE", ""), "1980");

  // Dates of birth filed under their own category go to their year; a date of death stays.
  EntityMap dates = map_with({{"DATE", "May 20, 1980"},
                              {"DATE", "June 1, 2021"},
                              {"DATE", "age 47"},
                              {"DATE", "DOB: 11/02/1975"},
                              {"DATE", "born in 1968"}});
  EXPECT_EQ(applied(ProfilePlan(dates, options),
                    "born May 20, 1980, died on June 1, 2021, age 47; DOB: 11/02/1975; born in 1968"),
            "born 1980, died on June 1, 2021, age 47; DOB: 1975; born in 1968");
  ProfileOptions anonymised;
  anonymised.profile = Profile::Anonymised;
  // The edit reaches back over the preposition, so "on May 20, 1980" becomes "in May 1980" and
  // still reads well. Age 47 falls in the band 40-49, and "born in 1968" has no day to remove.
  EXPECT_EQ(applied(ProfilePlan(dates, anonymised), "born on May 20, 1980, age 47; DOB: 11/02/1975; born in 1968"),
            "born in May 1980, age 40-49; DOB: 11/1975; born in 1968");
}

TEST(ProfilePlan, AnonymisedReplacesEveryIdentifierAndKeepsTheCourt) {
  EntityMap map = map_with({{"PERSON", "Ahmet Kaya"},
                            {"LOCATION", "Istanbul"},
                            {"ORG", "European Court of Human Rights"},
                            {"ORG", "Kaya Tekstil A.Ş."}});
  ProfileOptions options;
  options.profile = Profile::Anonymised;
  ProfilePlan plan(map, options);
  const std::string text =
      "Mr Ahmet Kaya, a Turkish national aged 47, lives in Istanbul and works for Kaya Tekstil A.Ş. On 5 March 2004 "
      "he was awarded EUR 15,000. The European Court of Human Rights recalls Salduz v. Turkey [GC], no. 36391/02, "
      "§ 55, ECHR 2008.";
  // "On" turns into "In" with its capital kept. The court and the cited case stay whole, including
  // the number 36391/02, which would otherwise look like an application number. The firm is
  // Company B although no Company A appears in the result.
  EXPECT_EQ(
      applied(plan, text),
      "Mr Person A, a [nationality] national aged 40-49, lives in Place A and works for Company B. In March 2004 "
      "he was awarded EUR 10,000. The European Court of Human Rights recalls Salduz v. Turkey [GC], no. 36391/02, "
      "§ 55, ECHR 2008.");
  // The changed options need a new plan. Now the map's own token stands for the person, the date
  // keeps its year alone, and the amount gives way to a fixed word instead of a rounded figure.
  options.placeholders = Placeholders::Tokens;
  options.dates = DateDetail::Year;
  options.amounts = Amounts::Replace;
  EXPECT_EQ(applied(ProfilePlan(map, options), "Ahmet Kaya, 5 March 2004, EUR 15,000"),
            "[[PERSON:001]], 2004, [amount]");
}

}  // namespace
}  // namespace velmora::engine

// The pattern pass for the forms of real filings: legal texts of state and federal courts,
// agencies, banks and title companies, with every form the pass must find whole and the
// citations, dates and amounts it must leave alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "detection/legal_patterns.h"
#include "detection/patterns.h"
#include "detection/pipeline.h"
#include "util/json.h"
#include "util/text.h"

namespace velmora::engine {
namespace {

// Detection as a user runs it, but without a recogniser: names are not the subject here.
const DetectionSettings& patterns_only() {
  // Built once and shared by every call of detect, so these tests cannot drift apart in their
  // settings.
  static const DetectionSettings settings =
      DetectionSettings::from_config(Json{{"engines", {{"ner", {{"provider", "regex_only"}}}}}});
  return settings;
}

// Converts to UTF-32 first, so the offsets of the detections count code points. Tests that compare
// offsets must convert the document too: an en dash is one position here but three bytes in UTF-8.
std::vector<Detection> detect(const std::string& text, int sensitivity = 3) {
  return run_detection(to_u32(text), sensitivity, patterns_only()).detections;
}

// Compares the whole text, so a finding that is too long or too short counts as absent. With
// duplicates the first one is returned. The pointer leads into the caller's vector: keep that
// vector in a variable, since a temporary would be gone before the pointer is used.
const Detection* find_text(const std::vector<Detection>& found, const std::string& text) {
  for (const auto& d : found)
    if (d.text == text) return &d;
  return nullptr;
}

// A value and the category it must be filed under; the position is not given, because expect_found
// checks the span against the text.
struct Expected {
  std::string category;
  std::string text;
};

// Runs detection once and looks up every expected value in that result. Extra detections do not
// fail it; what must stay free is stated through expect_untouched.
void expect_found(const std::string& document, const std::vector<Expected>& expected) {
  const auto found = detect(document);
  for (const auto& e : expected) {
    const Detection* d = find_text(found, e.text);
    // ASSERT, because d is dereferenced below. It leaves this helper, not the calling test, so
    // later values in the list go unreported until the missing one is found.
    ASSERT_NE(d, nullptr) << "not found whole: " << e.text;
    EXPECT_EQ(d->category, e.category) << e.text;
    // Ties the finding to the pattern passes and not to some other source that happens to give the
    // same text.
    EXPECT_EQ(d->source, "regex") << e.text;
    EXPECT_FALSE(d->ambiguous) << e.text;
    // The span is the value: a highlight covers exactly what encoding replaces.
    EXPECT_EQ(to_utf8(std::u32string_view(to_u32(document)).substr(d->start, d->end - d->start)), e.text);
  }
}

// No detection may hold any of these texts, or lie inside them.
void expect_untouched(const std::string& document, const std::vector<std::string>& phrases) {
  // Converted once, so that positions found here and the offsets in d count the same units.
  const std::u32string text = to_u32(document);
  for (const auto& d : detect(document)) {
    for (const auto& phrase : phrases) {
      // Looks up the first occurrence, so a phrase has to be long enough to be unique: "1 of the
      // Rules of Court" rather than a bare "1".
      const size_t at = text.find(to_u32(phrase));
      // A mistyped phrase must fail loudly. With npos as its position the overlap test below would
      // mean nothing.
      ASSERT_NE(at, std::u32string::npos) << phrase;
      const size_t end = at + to_u32(phrase).size();
      // Both ranges are half-open, so any shared character counts, but touching does not: for a
      // phrase at 10 to 20, a detection at 19 to 25 fails and one at 20 to 25 passes.
      EXPECT_FALSE(d.start < end && at < d.end)
          << "'" << d.text << "' (" << d.category << ") taken from '" << phrase << "'";
    }
  }
}

// A raw string, so line breaks, the caption's column of blanks and the spaced en dashes in "1 – 23
// – 0789" reach the patterns as typed. Editing the layout changes what is tested.
const std::string kCookCounty = R"(IN THE CIRCUIT COURT OF COOK COUNTY, ILLINOIS
COUNTY DEPARTMENT, LAW DIVISION

MARGARET OYELARAN-BRANDT,
        Plaintiff,
    v.                                        Case No. 2023-L-008127
CALUMET FREIGHT SYSTEMS, INC.,
        Defendant.

The related chancery action is 2024 CH 01234. The appeal was docketed as No. 1-22-0456 and,
after remand, as No. 1 – 23 – 0789.

Plaintiff resides at 135 South Dearborn Street, Suite 1850, Chicago, Illinois 60603, and
receives mail at P.O. Box 70233, Des Moines, IA 50306.

The premises are identified by PIN 14-21-106-018-0000; the garage by P.I.N. 17-09-402-011.

See 42 U.S.C. § 1983; Fed. R. Civ. P. 12(b)(6); 735 ILCS 5/2-615; Lutz v. Abel, 312 Ill. App. 3d 1043
(2000); Hale v. Moyer, 2021 IL 125678. In 1994 the Regional Appeals Court affirmed, and since
2001 the Court has applied section 1 of the Rules of Court. Judgment of $1,250,000.00 was
entered on March 3, 2021, and amended on 03/15/2022.
)";

// The caption number, a number written with blanks and an appeal number in two dash styles must
// all be whole, as must addresses that run on to the ZIP code.
TEST(LegalPatterns, StateCourtFiling) {
  expect_found(kCookCounty, {
                                {"CASE_NUMBER", "2023-L-008127"},
                                {"CASE_NUMBER", "2024 CH 01234"},
                                {"CASE_NUMBER", "1-22-0456"},
                                {"CASE_NUMBER", "1 – 23 – 0789"},
                                {"ADDRESS", "135 South Dearborn Street, Suite 1850, Chicago, Illinois 60603"},
                                {"ADDRESS", "P.O. Box 70233, Des Moines, IA 50306"},
                                {"PARCEL", "14-21-106-018-0000"},
                                {"PARCEL", "17-09-402-011"},
                            });
  // These look like things that are wanted. "2021 IL 125678" has the shape of "2024 CH 01234", yet
  // is a citation, and "1994 the Regional Appeals Court" reads as a house number followed by a
  // street ending in "Court". The section "5/2-615" has digits and a dash like a docket number.
  expect_untouched(kCookCounty, {"42 U.S.C. § 1983", "12(b)(6)", "5/2-615", "312 Ill. App. 3d 1043", "2021 IL 125678",
                                 "1994 the Regional Appeals Court", "2001 the Court", "1 of the Rules of Court",
                                 "$1,250,000.00", "March 3, 2021", "03/15/2022"});
}

// Covers docket numbers with a judge's suffix, without any dashes (1:20CV457) and with en dashes,
// and an address that wraps after "Room 1988,". The wrap is deliberate input: joining the lines
// would remove that case.
const std::string kFederal = R"(UNITED STATES DISTRICT COURT
NORTHERN DISTRICT OF ILLINOIS, EASTERN DIVISION
Case No. 1:24-cv-05821

Defendant relies on United States v. Okafor, No. 5:23-CV-311-BO (E.D.N.C. 2024), Rivera v.
Dunmore, 1:20CV457 (M.D.N.C.), and the consolidated Civil Action No. 2:19–cv–01234–JLR, as well
as a state appeal, Docket No. A-1234-22 (N.J. Super. Ct. App. Div.), and Index No. 654321/2023
(Sup. Ct. N.Y. Cnty.). The statute, Pub. L. No. 111-148, and H.R. Rep. No. 94-1476 say nothing
of it; see also 28 U.S.C. § 1332(a) and Fed. R. Evid. 702. Chambers: 219 S. Dearborn St., Room 1988,
Chicago, IL 60604.
)";

TEST(LegalPatterns, FederalCourtFiling) {
  // The suffix belongs to the value, so "5:23-CV-311" without "-BO" would fail. The wrapped
  // address is expected with its line break, because the text must equal the span it was taken
  // from.
  expect_found(kFederal, {
                             {"CASE_NUMBER", "1:24-cv-05821"},
                             {"CASE_NUMBER", "5:23-CV-311-BO"},
                             {"CASE_NUMBER", "1:20CV457"},
                             {"CASE_NUMBER", "2:19–cv–01234–JLR"},
                             {"CASE_NUMBER", "A-1234-22"},
                             {"CASE_NUMBER", "654321/2023"},
                             {"ADDRESS", "219 S. Dearborn St., Room 1988,\nChicago, IL 60604"},
                         });
  // "No." in front is not enough to make a number a case: "Pub. L. No. 111-148" and "H.R. Rep. No.
  // 94-1476" are statutes and reports, while "Docket No. A-1234-22" above is taken.
  expect_untouched(kFederal, {"Pub. L. No. 111-148", "H.R. Rep. No. 94-1476", "28 U.S.C. § 1332(a)", "Evid. 702"});
}

// Three kinds of label, a charge, an application and an opinion, each stand before a number of a
// different shape.
const std::string kAgency = R"(U.S. EQUAL EMPLOYMENT OPPORTUNITY COMMISSION
Chicago District Office, 230 S. Dearborn Street, Chicago, IL 60604

Re: Charge No. 846-2024-03317

The Charging Party also lodged application no. 52817/04 with the European Court of Human Rights
and relies on Attorney General Opinion No. 2019-047. Under 29 C.F.R. § 1601.28 the Commission
issues this notice within 90 days.
)";

TEST(LegalPatterns, AgencyLetter) {
  // All three numbers share CASE_NUMBER, whatever body issued them. The address loses the office
  // name in front of it and starts at the house number.
  expect_found(kAgency, {
                            {"CASE_NUMBER", "846-2024-03317"},
                            {"CASE_NUMBER", "52817/04"},
                            {"CASE_NUMBER", "2019-047"},
                            {"ADDRESS", "230 S. Dearborn Street, Chicago, IL 60604"},
                        });
  expect_untouched(kAgency, {"29 C.F.R. § 1601.28", "90 days"});
}

// Puts labelled numbers beside ones that must prove themselves by a check digit. The two card-like
// numbers differ in the last digit alone, so nothing but the check can separate them.
const std::string kBank = R"(First Prairie Bank, N.A.
Deposit Operations

Re: Account No. 5581 2094 7730; your savings Acct. No.: 0012-3456-78; Loan No. 4082217659

Please wire the payoff to routing number 021000021 (ABA No. 026009593), or to our correspondent,
IBAN DE89 3704 0044 0532 0130 00, or GB82 WEST 1234 5698 7654 32. The card ending in your file,
4111 1111 1111 1111, was closed; 4111 1111 1111 1112 is not a card number. Your homeowner's
Policy No. 61-7730452, Claim No. 0451-22-87731 and Member ID XJH482913772 are unaffected.
The loan balance of $318,442.17 accrues interest at 6.125% per annum from January 1, 2024.
)";

TEST(LegalPatterns, BankLetter) {
  // Loan, policy and claim numbers are filed under ACCOUNT together with routing numbers, IBANs
  // and the card; the member ID goes to ID_NUMBER. Blanks and dashes inside a value stay part of
  // it.
  expect_found(kBank, {
                          {"ACCOUNT", "5581 2094 7730"},
                          {"ACCOUNT", "0012-3456-78"},
                          {"ACCOUNT", "4082217659"},
                          {"ACCOUNT", "021000021"},
                          {"ACCOUNT", "026009593"},
                          {"ACCOUNT", "DE89 3704 0044 0532 0130 00"},
                          {"ACCOUNT", "GB82 WEST 1234 5698 7654 32"},
                          {"ACCOUNT", "4111 1111 1111 1111"},
                          {"ACCOUNT", "61-7730452"},
                          {"ACCOUNT", "0451-22-87731"},
                          {"ID_NUMBER", "XJH482913772"},
                      });
  // The check rejects 4111 1111 1111 1112 as a whole, and the overlap test also forbids taking a
  // shorter run of its digits. Amounts, rates and dates are covered the same way.
  expect_untouched(kBank, {"4111 1111 1111 1112", "$318,442.17", "6.125%", "January 1, 2024"});
}

// The commitment and escrow numbers sit on one line with blanks between them, so each must end
// before the next label. The three parcel numbers have different group lengths under three
// different labels.
const std::string kTitle = R"(COMMITMENT FOR TITLE INSURANCE issued by Lakeshore Title Company
Commitment No. 21-004523      Escrow No. 2023-1184

Property: 4417 Old Orchard Road, Unit 12B, Skokie, IL 60076
APN 123-456-78; Parcel ID 26-3-12-04-0003; Tax Parcel No. 10-20-300-001

Requirements: payment of the 2023 real estate taxes, $4,812.33, and recording of a release of
the mortgage recorded as Document No. 1924517033 on September 1, 2019.
)";

TEST(LegalPatterns, TitleCommitment) {
  // The label sets the category: "21-004523" after "Commitment No." is an ACCOUNT, while
  // "123-456-78" after "APN" is a PARCEL, though both are just digits and dashes.
  expect_found(kTitle, {
                           {"ACCOUNT", "21-004523"},
                           {"ACCOUNT", "2023-1184"},
                           {"ADDRESS", "4417 Old Orchard Road, Unit 12B, Skokie, IL 60076"},
                           {"PARCEL", "123-456-78"},
                           {"PARCEL", "26-3-12-04-0003"},
                           {"PARCEL", "10-20-300-001"},
                       });
  // The recording number follows "Document No.", which must not act as an account label, even
  // though its ten digits are as long as the loan number in the bank letter.
  expect_untouched(kTitle, {"$4,812.33", "September 1, 2019", "1924517033"});
}

TEST(LegalPatterns, AddressForms) {
  struct Case {
    std::string text;
    std::string address;
  };
  // Each text shows one way an address can vary: a direction after the street, a floor, capitals
  // over two lines, a unit without a comma, a post office box, or a city and ZIP code with no
  // street at all. The expected text leaves out words such as "Send it to" and the closing full
  // stop.
  const std::vector<Case> cases = {
      {"Send it to 1600 Pennsylvania Avenue NW, Washington, DC 20500 today.",
       "1600 Pennsylvania Avenue NW, Washington, DC 20500"},
      {"Offices: 350 Fifth Avenue, 21st Floor, New York, New York 10118.",
       "350 Fifth Avenue, 21st Floor, New York, New York 10118"},
      {"HARGROVE LLP\n1201 WEST PEACHTREE STREET, SUITE 2800\nATLANTA, GEORGIA 30309\n",
       "1201 WEST PEACHTREE STREET, SUITE 2800\nATLANTA, GEORGIA 30309"},
      {"Respondent lives at 77 Ocean Drive Apt. 4B, Miami Beach, FL 33139.",
       "77 Ocean Drive Apt. 4B, Miami Beach, FL 33139"},
      {"Mail: Post Office Box 1105, Austin, Texas 78767", "Post Office Box 1105, Austin, Texas 78767"},
      {"Mailing address:\nSpringfield, Illinois 62701\n", "Springfield, Illinois 62701"},
      {"The clinic in Tacoma, WA 98402 closed.", "Tacoma, WA 98402"},
  };
  for (const auto& c : cases) {
    // The text itself serves as the label, so a failure shows which form was missed.
    SCOPED_TRACE(c.text);
    // Held in a variable because d points into it and the count below reads it again.
    const auto found = detect(c.text);
    const Detection* d = find_text(found, c.address);
    // Ends the whole test at the first form not found, as d is read on the next line.
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->category, "ADDRESS");
    // One address, not the address and a piece of it.
    EXPECT_EQ(std::count_if(found.begin(), found.end(), [](const Detection& x) { return x.category == "ADDRESS"; }), 1);
  }
}

TEST(LegalPatterns, ExtensionReplacesTheShorterPatternAddress) {
  // The fixed pattern stops at "Suite"; the longer finding replaces it in the result.
  const std::string text = "at 135 South Dearborn Street, Suite 1850, Chicago, Illinois 60603.";
  // The collector gets the original text, while detect_patterns reads the masked copy. Run on its
  // own like this, the fixed pass shows what it finds before any other pass can replace it.
  DetectionCollector fixed(to_u32(text));
  detect_patterns(mask_tokens(to_u32(text)), 3, fixed);
  // Exactly one finding, which also makes reading the first element below valid.
  ASSERT_EQ(fixed.detections().size(), 1u);
  EXPECT_EQ(fixed.detections()[0].text, "135 South Dearborn Street, Suite");

  const auto found = detect(text);
  // One result, not two: the short address must be gone and not merely joined by the long one.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].text, "135 South Dearborn Street, Suite 1850, Chicago, Illinois 60603");
  // The confidence tells which pass the surviving address came from. Equal text alone would not
  // show that.
  EXPECT_DOUBLE_EQ(found[0].confidence, LEGAL_ADDRESS_CONFIDENCE);
}

TEST(LegalPatterns, SpansTheFixedPassesHoldAreLeftToThem) {
  // "2024-CA-001234" is the fixed case pattern's; "Account # 1234-5678 9012" the account
  // pattern's, keyword and all. Neither is found twice.
  const auto found = detect("Case No. 2024-CA-001234; Account # 1234-5678 9012 was closed.");
  // ASSERT guards the two indexed reads below. The count is the real test: a second pass reporting
  // the same number would make it three or more.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].text, "2024-CA-001234");
  EXPECT_EQ(found[1].text, "1234-5678 9012");
  // "Case No. " is 9 characters, the number 14 and "; " 2, so start is 25, where "Account" begins,
  // although the text holds the number alone. For this finding the text is therefore not what lies
  // at start, and the span check in expect_found would not suit it.
  EXPECT_EQ(found[1].start, to_u32("Case No. 2024-CA-001234; ").size());
}

// Tests the filter alone first, then its effect on the pipeline.
TEST(LegalPatterns, ImplausibleAddressesAreDropped) {
  struct Case {
    std::string text;
    bool plausible;
  };
  // No single sign settles it. "1994 Old Mill Road" passes, so a number that looks like a year is
  // allowed, and "2 The Esplanade Road" passes, so "The" is allowed too. Letter case makes no
  // difference to the prose reading: the capitals version of the Appeals Court line is rejected as
  // well, and "12 main st" is accepted in small letters.
  const std::vector<Case> cases = {
      {"1994 the Regional Appeals Court", false},
      {"2001 the Court", false},
      {"1 of the Rules of Court", false},
      {"1994 THE REGIONAL APPEALS COURT", false},
      {"12 May Circuit Court", false},
      {"12 main st", true},
      {"2 The Esplanade Road", true},
      {"123 Main Street, Miami, FL 33101", true},
      {"1994 Old Mill Road", true},
  };
  for (const auto& c : cases) EXPECT_EQ(plausible_address(to_u32(c.text)), c.plausible) << c.text;
  // The fixed pattern itself, run on its own, still gives what it always gave.
  const std::string prose = "In 1994 the Regional Appeals Court held that 2001 the Court must apply.";
  // Shows that the filter sits outside the fixed pattern: that pattern still reports two addresses
  // in this prose, and the whole pipeline reports none.
  DetectionCollector fixed(to_u32(prose));
  detect_patterns(mask_tokens(to_u32(prose)), 3, fixed);
  EXPECT_EQ(fixed.detections().size(), 2u);
  EXPECT_TRUE(detect(prose).empty());
}

TEST(LegalPatterns, CheckDigits) {
  // In 4111 1111 1111 1111 every second digit is doubled, counted from the right: 8 + 7 × 2 + 8 ×
  // 1 = 30, a multiple of 10. Ending in 2 the sum is 31.
  EXPECT_TRUE(luhn_valid(U"4111111111111111"));
  EXPECT_FALSE(luhn_valid(U"4111111111111112"));
  // Fifteen digits, so the leading 3 is not doubled and the sum is 60. Doubling counted from the
  // left would reject this number.
  EXPECT_TRUE(luhn_valid(U"378282246310005"));
  // The check takes the compact form, so blanks must be removed before calling it.
  EXPECT_TRUE(iban_valid(U"DE89370400440532013000"));
  EXPECT_TRUE(iban_valid(U"GB82WEST12345698765432"));
  EXPECT_FALSE(iban_valid(U"GB82WEST12345698765433"));
  // Country and check digits with no account behind them must be refused, not read past the end.
  EXPECT_FALSE(iban_valid(U"GB82"));
}

TEST(LegalPatterns, UnlabelledNumbersAreNotTaken) {
  // Without "No.", "ID" or a colon, an account-like word is just a word; a docket-shaped
  // number after "No." of a statute or report is a citation.
  expect_untouched("The loan 4082217659 was refinanced; claim 0451-22-87731 was denied.",
                   {"4082217659", "0451-22-87731"});
  // The same "2019-047" is wanted in the agency letter after "Attorney General Opinion No.", so
  // the words before "No." decide, not the shape of the number.
  expect_untouched("See Exec. Order No. 13-769 and Ordinance No. 2019-047.", {"13-769", "2019-047"});
  // Ten digits glued to letters. As any overlap fails, the digits may not be taken out of the word
  // either.
  expect_untouched("Bates VEL0001234567 through VEL0001234599 were produced.", {"VEL0001234567"});
}

// The pass tries its patterns only where a first scan says they can start. That scan must
// never leave out a place a match begins: it finds what trying every position finds, on the
// documents above and on text built to sit at its edges (labels in any letter case, non-ASCII
// digits, dashes, letters and blanks, numbers at the very start and end, lines without ends).
TEST(LegalPatterns, CandidateStartsFindWhatEveryPositionFinds) {
  // Starts and ends with an address, with no line end after the last. The escapes put in letters
  // that case folding can equate with ASCII ones (the Kelvin sign with k, the long s with s),
  // no-break spaces, en and em dashes, and Arabic-Indic digits. A first scan that looked for ASCII
  // alone could skip such starts. Forms like "St5" and "x4111111111111111" need not be findings;
  // both scans just have to agree on them.
  std::string edges =
      "42 Main St\n12345 ACCOUNT NO. 5581 2094 7730 aCcT. no.: 0012-3456-78 a/c 99887766 GF No. 24-118832\n"
      "LOAN # 4082217659, Policy No. 61-7730452; member id A1234567; Group No. 7731-22 routing 021000021 "
      "ABA/Routing No. 111000025, Transit # 026009593.\n"
      "\u212Aase No. 2024-CV-1234 (Kelvin sign); \u0130NDEX NO. 654321/2023; \u017Fubscriber No. 99812345\n"
      "Docket\u00a0No.\u00a0A-1234-22; No. 1\u201322\u20130456; 2023\u2014L\u2014008127; 2024 CH 01234; "
      "5:23-CV-311-BO; 1:20CV457; 22-cv-10442; \u0661\u0662:\u0662\u0664-cv-05821\n"
      "card 4111 1111 1111 1111 and 4111-1111-1111-1111 or x4111111111111111; IBAN GB82 WEST 1234 5698 7654 32 "
      "and DE89370400440532013000.\n"
      "PIN 14-21-106-018-0000, p.i.n. 17-09-402-011, APN 123-456-78, Parcel ID 26-3-12-04-0003, "
      "tax map 12 34 56 78, PID 0012345\n"
      "\u00c9vanston, IL 60201\nSpringfield, Illinois 62701-1234\nNew York, NY\n10007 Chicago IL 60603\n"
      "135 South Dearborn Street, Suite 1850, Chicago, Illinois 60603\t12B Elm Rd 3rd Floor\n"
      "221-B Baker Street; 1\u20133 Mill Lane, Unit 4; P.O. Box 70233, Des Moines, IA 50306; POB 12; "
      "Post Office Box 9\n1600 Pennsylvania Avenue NW, Washington, DC 20500-0003\n"
      "100 North Old Orchard Green Valley Fork Road, Unit 2; 350 Fifth Avenue; 10 Broadway\n42 Main \u017Ft.;\n"
      "7\tElm\tRd; 12 Main\nStreet; 9 Oak St5 and 3 Streets of Laredo; 48 Pine Ln";
  // The number runs up to the last character, so a pattern has nothing after it to look at.
  std::string digits_end = "Account No. 1234 5678 9012";
  // The short entries test the limits: an empty text, one letter that could begin a label, a bare
  // number, and a label with no number after it.
  const std::vector<std::string> documents = {kCookCounty, kFederal, kAgency, kBank, kTitle,    edges,
                                              digits_end,  "12345",  "",      "P",   "Case No."};
  for (const auto& document : documents) {
    const std::u32string text = to_u32(document);
    // Two separate collectors, so that what one scan has recorded cannot affect what the other may
    // add.
    DetectionCollector candidates(text), everywhere(text);
    // Called directly and not through the pipeline, since later steps could hide a difference
    // between the two scans.
    detect_legal_patterns(text, candidates, LegalScan::Candidates);
    detect_legal_patterns(text, everywhere, LegalScan::Everywhere);
    // Each finding becomes one line of category, text and start. The start keeps apart equal
    // values at different places, and comparing the vectors requires the same order too.
    std::vector<std::string> a, b;
    for (const auto& d : candidates.detections())
      a.push_back(d.category + " " + d.text + " @" + std::to_string(d.start));
    for (const auto& d : everywhere.detections())
      b.push_back(d.category + " " + d.text + " @" + std::to_string(d.start));
    EXPECT_EQ(a, b) << document.substr(0, 60);
    // Recognises the edge text by its address, so the loop must go by reference and the edges must
    // stay at index 5 of the list. The minimum is needed because two scans that both found nothing
    // would also be equal.
    if (&document == &documents[5]) {
      EXPECT_GE(a.size(), 30u);  // the edges are findings, not all misses
    }
  }
}

}  // namespace
}  // namespace velmora::engine

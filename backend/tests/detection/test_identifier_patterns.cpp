// The pass for identifiers, through the whole pipeline (without a recogniser, so that what is
// seen is what the patterns find): legal papers of several kinds, each with the values that
// must be found whole in their category and the readings that must never appear.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "detection/boundaries.h"
#include "detection/detection_settings.h"
#include "detection/identifier_patterns.h"
#include "detection/legal_patterns.h"
#include "detection/ner_interface.h"
#include "detection/pipeline.h"
#include "support/found_detections.h"
#include "util/json.h"
#include "util/text.h"

namespace velmora::engine {
namespace {

using velmora::testing::Found;
using velmora::testing::has;
using velmora::testing::listing;

struct Paper {
  // Goes into SCOPED_TRACE, so it is what tells a failing paper from the others in the test
  // output.
  const char* name;
  std::string text;
  std::vector<Found> found;  // each must be a detection, whole, in its category
  std::vector<Found> never;  // no detection of this category with this text ("" = any category)
};

// Runs one text through the pipeline at the same level, 3, for every test here; a test that needs
// other behaviour passes its own settings. The default binds to DetectionSettings::defaults(), so
// a plain call shows what the default configuration finds.
std::vector<Detection> detect(const std::string& text,
                              const DetectionSettings& settings = DetectionSettings::defaults()) {
  // The step is set outside this function's own data, so it is cleared on each call. A recogniser
  // left by another test could otherwise add names and change which detections survive.
  set_ner_step(nullptr);
  return detect_entities_structured(text, 3, settings);
}

// Built once, on the first call, and handed out by reference. The two lists of a paper work as
// pairs: a value in the first often has a rival reading in the second. 911-70-1234 must be an
// ID_NUMBER and not an SSN, and the ten digits of 1245319599 must be an ID_NUMBER and not a PHONE.
// When adding a value, add the wrong reading it invites as well.
const std::vector<Paper>& papers() {
  // Context decides many entries. "20 March 1975" follows "date of birth" and is wanted, while
  // "January 5, 2024" is a filing date and is not; "4 April 2009" is a death, "18 November 2003"
  // an arrest. "age 47" describes a person, "over age 65" a rule. Other entries turn on the digits
  // alone: 917-123-4567 and 555-011-2345 have a middle group starting with 1 or 0, which no North
  // American number has, so they must not become phones.
  static const std::vector<Paper> kPapers = {
      {"intake form",
       "CLIENT INTAKE FORM\n\nName: Margaret Whitcombe\tDOB: May 20, 1980\nDate of birth: 05/20/1980\n"
       "D.O.B. 1980-05-20\tAge: 47\nSSN: 078.05.1123\tSocial Security No. 078-051121\n"
       "Driver's License No. H12234567\tDL# D1234567\nPassport No. A12803456\n"
       "ITIN 911-70-1234\tEIN 12-3456789\nA-Number: A-123-456-789\tA# 123 456 789\n"
       "Phone: 4155550132\tCell (415)555-0132\tHome: 415 555 0199\n"
       "E-mail: müller@bücher.de\n",
       {{"DATE", "May 20, 1980"},
        {"DATE", "05/20/1980"},
        {"DATE", "1980-05-20"},
        {"DATE", "Age: 47"},
        {"SSN", "078.05.1123"},
        {"SSN", "078-051121"},
        {"ID_NUMBER", "H12234567"},
        {"ID_NUMBER", "D1234567"},
        {"ID_NUMBER", "A12803456"},
        {"ID_NUMBER", "911-70-1234"},
        {"ID_NUMBER", "12-3456789"},
        {"ID_NUMBER", "A-123-456-789"},
        {"ID_NUMBER", "123 456 789"},
        {"PHONE", "4155550132"},
        {"PHONE", "(415)555-0132"},
        {"PHONE", "415 555 0199"},
        {"EMAIL", "müller@bücher.de"}},
       {{"SSN", "911-70-1234"}}},
      {"medical record",
       "PATIENT: Rosa Delgado   MRN: 00482913   Medical Record No. MR-5512093\n"
       "Member ID: XWB123456789   Medicare MBI 1EG4-TE5-MK73\n"
       "Attending: NPI 1245319599   DEA No. AB1234563\n"
       "The patient is a 47-year-old woman, age 47, seen on 03/02/2024.\n",
       {{"ID_NUMBER", "00482913"},
        {"ID_NUMBER", "MR-5512093"},
        {"ID_NUMBER", "XWB123456789"},
        {"ID_NUMBER", "1EG4-TE5-MK73"},
        {"ID_NUMBER", "1245319599"},
        {"ID_NUMBER", "AB1234563"},
        {"DATE", "47-year-old"},
        {"DATE", "age 47"}},
       {{"DATE", "03/02/2024"}, {"PHONE", "1245319599"}}},
      {"police report",
       "INCIDENT REPORT\n\nVehicle: 2014 Honda Accord, VIN 1HGCM82633A004352, license plate 7ABC123 (CA).\n"
       "A second car bore the UK registration AB51 ABC. Tag # XYZ 4821.\n"
       "Suspect booking no. 2024-008812, inmate # 4471932. Arrested by Ofc. Lane.\n"
       "The suspect logged in from 192.168.14.27 and 2001:db8:85a3::8a2e:370:7334, device MAC 00:1A:2B:3C:4D:5E.\n"
       "Profile: https://www.facebook.com/jane.doe.5591 and https://twitter.com/login.\n"
       "Her posts at https://forum.example.org/u?mail=jane.roe@example.com were saved; see https://example.org/help.\n",
       {{"VEHICLE", "1HGCM82633A004352"},
        {"VEHICLE", "7ABC123"},
        {"VEHICLE", "AB51 ABC"},
        {"VEHICLE", "XYZ 4821"},
        {"ID_NUMBER", "2024-008812"},
        {"ID_NUMBER", "4471932"},
        {"NETWORK", "192.168.14.27"},
        {"NETWORK", "2001:db8:85a3::8a2e:370:7334"},
        {"NETWORK", "00:1A:2B:3C:4D:5E"},
        {"NETWORK", "https://www.facebook.com/jane.doe.5591"},
        {"NETWORK", "https://forum.example.org/u?mail=jane.roe@example.com"}},
       {{"ORG", "ABC"}, {"NETWORK", "https://twitter.com/login"}, {"NETWORK", "https://example.org/help"}}},
      {"bank letter",
       "Dear Client,\n\nYour IBAN MC58 A122 2000 0101 2345 6789 030 and DE89-3704-0044-0532-0130-00 are on file. "
       "Please wire to routing number 0260-0959-3 at the bank. Card 4111 1111 1111 1111 is closed.\n"
       "The invalid IBAN GB82WEST12345698765432 is not a card.\n"
       "Call +44 20 7123 4567, +49 30 901820, +91 98450 12345 or 91-415-555-0132. "
       "Our US line is +1 415 555 0132.\n",
       {{"ACCOUNT", "MC58 A122 2000 0101 2345 6789 030"},
        {"ACCOUNT", "DE89-3704-0044-0532-0130-00"},
        {"ACCOUNT", "0260-0959-3"},
        {"ACCOUNT", "4111 1111 1111 1111"},
        {"PHONE", "+44 20 7123 4567"},
        {"PHONE", "+49 30 901820"},
        {"PHONE", "+91 98450 12345"},
        {"PHONE", "91-415-555-0132"},
        {"PHONE", "+1 415 555 0132"}},
       {{"ACCOUNT", "MC58 A122 2000 0101"},
        {"ACCOUNT", "1234569876543"},
        {"ACCOUNT", "12345698765432"},
        {"PHONE", "415-555-0132"}}},
      {"insurance letter",
       "Re: Claim of Thomas Brandt, Policy No. HO-4471-22\n\nThe insured's date of birth is 20 March 1975 and "
       "the vehicle, VIN 1M8GDM9AXKP042788, was registered to him. Any 123456789 on file is a reference. "
       "Numbers 078-05-0000, 666-12-3456, 900-70-1234 and 078-05-1120 are not social security numbers. "
       "Call 917-123-4567 or 555-011-2345 only if told.\n",
       {{"DATE", "20 March 1975"}, {"VEHICLE", "1M8GDM9AXKP042788"}},
       {{"SSN", "078-05-0000"},
        {"SSN", "666-12-3456"},
        {"SSN", "900-70-1234"},
        {"SSN", "078-05-1120"},
        {"PHONE", "917-123-4567"},
        {"PHONE", "555-011-2345"},
        {"SSN", "123456789"}}},
      {"federal court form",
       "UNITED STATES DISTRICT COURT\nNORTHERN DISTRICT OF ILLINOIS\n\nCase No. 1:24-cv-05821\n\n"
       "Plaintiff's counsel, ARDC No. 6281234, State Bar No. 245781. Defendant's EIN is 36-4278910.\n"
       "Filed under Fed. R. Civ. P. 56(c) on January 5, 2024; see 42 U.S.C. § 1983. Persons under 18 years of age "
       "and those over age 65 are exempt. Section 1.2.3.4 applies; the hearing is at 10:30:45.\n",
       {{"ID_NUMBER", "6281234"},
        {"ID_NUMBER", "245781"},
        {"ID_NUMBER", "36-4278910"},
        {"CASE_NUMBER", "1:24-cv-05821"}},
       {{"DATE", "January 5, 2024"},
        {"DATE", "18 years of age"},
        {"DATE", "age 65"},
        {"NETWORK", "1.2.3.4"},
        {"NETWORK", "10:30:45"}}},
      {"ECHR-style judgment",
       "THE FACTS\n\n1. The applicant, Mr Ahmet Kılıç, is a Turkish national who was born in 1975 and lives in "
       "İzmir. He was represented by their Agent.\n\nOn 18 November 2003 the applicant was arrested.\n"
       "2. The applicant died on 4 April 2009.\n",
       {{"DATE", "4 April 2009"}},
       {{"DATE", "18 November 2003"}, {"DATE", "born in 1975"}, {"DATE", "1975"}}},
      {"case, application and opinion numbers",
       "CASE OF KILIC v. TURKEY (Application no. 36110/97)\n\nThe case originated in an application "
       "(no. 36110/97) against the Republic of Turkey. The Court joined applications nos. 1234/05 and 5678/06, "
       "and later nos. 4321/07, 8765/08 & 1111/09. The Attorney General answered in Opinion 2018-46, "
       "OAG 18-011 and AGO 2018-046; see also Op. Att'y Gen. No. 97-012.\n",
       {{"CASE_NUMBER", "36110/97"},
        {"CASE_NUMBER", "1234/05"},
        {"CASE_NUMBER", "5678/06"},
        {"CASE_NUMBER", "4321/07"},
        {"CASE_NUMBER", "8765/08"},
        {"CASE_NUMBER", "1111/09"},
        {"CASE_NUMBER", "2018-46"},
        {"CASE_NUMBER", "18-011"},
        {"CASE_NUMBER", "2018-046"},
        {"CASE_NUMBER", "97-012"}},
       {{"CASE_NUMBER", "no. 36110/97"}, {"CASE_NUMBER", "Opinion 2018-46"}}},
  };
  return kPapers;
}

// Each paper is detected once and both lists are held against that one result, so a value and its
// rival reading are judged under the same conditions.
TEST(IdentifierPatterns, EveryFormIsFoundWholeAndNoFalseReadingAppears) {
  for (const Paper& paper : papers()) {
    // Lives to the end of this loop turn, so failures from both inner loops carry the paper's
    // name.
    SCOPED_TRACE(paper.name);
    const auto ds = detect(paper.text);
    // EXPECT rather than ASSERT: one run reports every missing value of every paper, each with the
    // full listing of what was found instead.
    for (const Found& f : paper.found)
      EXPECT_TRUE(has(ds, f)) << f.category << " \"" << f.text << "\"\n" << listing(ds);
    // An entry rules out just that text in that category. A shortened reading therefore needs its
    // own entry: "MC58 A122 2000 0101" stands here although the whole IBAN is in the other list,
    // and "415-555-0132" guards against losing the 91 of "91-415-555-0132".
    for (const Found& f : paper.never)
      EXPECT_FALSE(has(ds, f)) << f.category << " \"" << f.text << "\"\n" << listing(ds);
  }
}

// One text goes through three configurations, so the differences in the result come from the
// settings alone.
TEST(IdentifierPatterns, AllDatesOnlyWhenAskedAndThePassCanBeSwitchedOff) {
  // Two dates without a birth label, in two notations, and one after "DOB:". The default must tell
  // them apart by the label, not by the notation: 02/03/2024 and 05/20/1980 have the same form.
  const std::string text = "The hearing of January 5, 2024 was moved to 02/03/2024. DOB: 05/20/1980.";
  // Keeps the order of the detections, so the comparisons below also require the pipeline to
  // return them in text order.
  auto dates = [](const std::vector<Detection>& ds) {
    std::vector<std::string> out;
    for (const auto& d : ds)
      if (d.category == "DATE") out.push_back(d.text);
    return out;
  };
  EXPECT_EQ(dates(detect(text)), std::vector<std::string>{"05/20/1980"});
  Json config = DetectionSettings::defaults().custom_patterns().empty() ? Json::object() : Json::object();
  // Nested under the category, so the switch belongs to DATE. Indexing creates the missing objects
  // on the way down.
  config["categories"]["DATE"]["all_dates"] = true;
  // The labelled date must still appear once, beside the two that the switch adds.
  EXPECT_EQ(dates(detect(text, DetectionSettings::from_config(config))),
            (std::vector<std::string>{"January 5, 2024", "02/03/2024", "05/20/1980"}));
  // Starts from a fresh settings object, so all_dates from the configuration above plays no part
  // here.
  DetectionSettings off;
  off.set_identifier_pass(false);
  // Even the labelled birth date goes, which shows that no other pass supplies dates for this
  // text.
  EXPECT_TRUE(dates(detect(text, off)).empty());
}

// Feeds hand-made spans straight to keep_within_boundaries, since the pipeline could not be relied
// on to produce such crossings, then runs two tabbed lines through the whole pipeline.
TEST(Boundaries, NoDetectionCrossesAParagraphPageCellOrPart) {
  // Places a detection on the first occurrence of the value. The value must occur in the text
  // exactly, line breaks included: find would otherwise give npos and the span would be
  // meaningless.
  auto make = [](const std::u32string& text, const std::u32string& value, std::string category) {
    Detection d;
    d.start = text.find(value);
    // The end is exclusive and both offsets count code points, because the text is a u32string.
    d.end = d.start + value.size();
    d.text = to_utf8(value);
    d.category = std::move(category);
    d.source = category == "PERSON" ? "builtin" : "regex";
    return d;
  };
  // Holds each kind of separator: a blank line, tabs, a form feed, and a blank line that contains
  // a space. The single line breaks in "Rappahan-\nnock" and "F.\nLaden" are ordinary wrapping and
  // must not count as boundaries.
  const std::u32string text =
      U"represented by their Agent.\n\nOn 18 November\tJOHN SMITH\tPlaintiff\f123 Main Street\tSpringfield\n"
      U"Rappahan-\nnock and F.\nLaden\n \nAcme Holdings";
  // Six spans go in, four of them across a boundary. Two others run over a mere line break and
  // must come out unchanged.
  std::vector<Detection> ds = {make(text, U"Agent.\n\nOn", "PERSON"),
                               make(text, U"JOHN SMITH\tPlaintiff", "PERSON"),
                               make(text, U"123 Main Street\tSpringfield", "ADDRESS"),
                               make(text, U"Rappahan-\nnock", "LOCATION"),
                               make(text, U"F.\nLaden", "PERSON"),
                               make(text, U"Laden\n \nAcme Holdings", "ORG")};
  // Works on the vector in place: it may shorten an entry or remove it, so nothing taken from ds
  // earlier should be used after this.
  keep_within_boundaries(ds, text);
  std::vector<std::string> kept;
  for (const auto& d : ds) {
    kept.push_back(d.category + " " + d.text);
    EXPECT_FALSE(crosses_boundary(text, d.start, d.end)) << d.text;
    // A cut must move start, end and text together. Shortening the text alone would leave offsets
    // that cover the other cell.
    EXPECT_EQ(to_utf8(text.substr(d.start, d.end - d.start)), d.text);
  }
  // "Agent.\n\nOn" disappears altogether. In the three spans that are cut, the longer side stays:
  // "JOHN SMITH" has 10 characters against 9 for "Plaintiff", and "Acme Holdings" outlasts "Laden"
  // although it comes second. The survivors keep their input order.
  EXPECT_EQ(kept, (std::vector<std::string>{"PERSON JOHN SMITH", "ADDRESS 123 Main Street", "LOCATION Rappahan-\nnock",
                                            "PERSON F.\nLaden", "ORG Acme Holdings"}));
  // Through the pipeline: a label's number across a table cell is the number alone.
  const auto found = detect("Address:\t123 Main Street\tSpringfield\nCase No.\t2024-CV-000123\n");
  for (const auto& d : found) EXPECT_EQ(d.text.find('\t'), std::string::npos) << d.text;
}

// Calls the validity checks directly, so a wrong rule shows here by name and not as a value
// missing from some paper.
TEST(IdentifierPatterns, ChecksOfTheNumberForms) {
  struct Case {
    const char* what;
    // A plain function pointer, so a check must keep exactly this signature to be listed in the
    // table.
    bool (*check)(std::u32string_view);
    // The SSN, IBAN and similar forms are given bare, without dashes or blanks; the IP addresses
    // keep their dots and colons, which are part of what is checked.
    const char32_t* value;
    bool valid;
  };
  // Bad values differ from good ones in one place, so each shows one rule. For the bank number
  // 021000021 the weights 3, 7, 1 give 14 + 1 + 14 + 1 = 30, a multiple of 10; ending in 2 it
  // gives 31. For AB1234563, (1 + 3 + 5) + 2 × (2 + 4 + 6) = 33, whose last digit matches the
  // final 3. In the VIN the ninth character is the check: 3 fits, 4 does not, and X stands for 10.
  const Case cases[] = {
      {"ssn", ssn_issuable, U"078051123", true},
      {"ssn area 000", ssn_issuable, U"000121234", false},
      {"ssn area 666", ssn_issuable, U"666121234", false},
      {"ssn area 9xx", ssn_issuable, U"912121234", false},
      {"ssn group 00", ssn_issuable, U"123001234", false},
      {"ssn serial 0000", ssn_issuable, U"078050000", false},
      {"ssn sample", ssn_issuable, U"078051120", false},
      {"itin", itin_digits, U"911701234", true},
      {"itin middle 93", itin_digits, U"911931234", false},
      {"itin middle 49", itin_digits, U"911491234", false},
      {"vin", vin_valid, U"1HGCM82633A004352", true},
      {"vin bad check", vin_valid, U"1HGCM82643A004352", false},
      {"vin X check", vin_valid, U"1M8GDM9AXKP042788", true},
      {"npi", npi_valid, U"1245319599", true},
      {"npi bad", npi_valid, U"1245319598", false},
      {"dea", dea_valid, U"AB1234563", true},
      {"dea bad", dea_valid, U"AB1234564", false},
      {"mbi", mbi_valid, U"1EG4TE5MK73", true},
      {"mbi letter S", mbi_valid, U"1SG4TE5MK73", false},
      {"ipv4", ip_address_valid, U"192.168.14.27", true},
      {"ipv4 octet", ip_address_valid, U"192.168.14.270", false},
      {"ipv6", ip_address_valid, U"2001:db8::1", true},
      {"ipv6 bad", ip_address_valid, U"2001:db8:::1", false},
      {"aba", aba_valid, U"021000021", true},
      {"aba bad", aba_valid, U"021000022", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.check(c.value), c.valid) << c.what;
  // The length counts the whole IBAN without blanks: DE89 3704 0044 0532 0130 00 is five groups of
  // four and two more, 22. Zero means that the country has no IBAN form, so a caller must treat it
  // as no match and not as a length.
  EXPECT_EQ(iban_length(U"MC"), 27u);
  EXPECT_EQ(iban_length(U"DE"), 22u);
  EXPECT_EQ(iban_length(U"US"), 0u);
}

// Pins the serialised form as one exact string, so a renamed key, a changed key order or a
// differently printed number fails.
TEST(IdentifierPatterns, DetectionJsonKeepsItsForm) {
  const auto ds = detect("DOB: 05/20/1980");
  // ASSERT, because ds[0] is read next and would be out of range on an empty result.
  ASSERT_EQ(ds.size(), 1u);
  // "DOB: " takes 5 characters and the date 10, hence start 5 and the exclusive end 15. The label
  // appears in the context but not in the text.
  EXPECT_EQ(dump_json_line(ds[0].to_dict()),
            R"({"text": "05/20/1980", "category": "DATE", "confidence": 0.9, "ambiguous": false, "source": "regex", )"
            R"("start": 5, "end": 15, "context": "DOB: 05/20/1980"})");
}

}  // namespace
}  // namespace velmora::engine

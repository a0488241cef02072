// Names in any Latin spelling, organisations as lawyers write them, and what is never a name,
// through the whole pipeline with the built-in recogniser as detection runs it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "detection/filters.h"
#include "detection/ner_interface.h"
#include "detection/pipeline.h"
#include "ner_pass/ner.h"
#include "support/found_detections.h"
#include "support/temp_home.h"
#include "util/text.h"

namespace velmora::engine {
namespace {

using velmora::testing::Found;
using velmora::testing::has;
using velmora::testing::listing;

// One text with the detections it must give and those it must not. An entry in never can be a
// fragment of one in found, such as "Margaret Whit" beside the name broken over two lines, so a
// name cut short fails on both lists.
struct Paper {
  const char* name;
  std::string text;
  std::vector<Found> found;
  std::vector<Found> never;
};

// The recogniser and the detection step are set outside the fixture object, so each test installs
// them in SetUp and removes them in TearDown; otherwise they would carry over into later tests.
class NamesAndOrgs : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_shared_ner_recognizer(default_builtin_loader());
    install_ner_step();
    // Fatal, because results from another provider would say nothing about the built-in
    // recogniser. GoogleTest skips the test body when SetUp fails this way.
    ASSERT_EQ(ner_engine()["provider"], "builtin") << "the built-in recogniser is not the one in use";
  }
  void TearDown() override {
    set_ner_step(nullptr);
    reset_shared_ner_recognizer();
  }
  // As a member it is built before SetUp and destroyed after TearDown, so it exists for as long as
  // the recogniser is in use.
  velmora::testing::TempHome m_home;
};

// Each paper is detected once and all its expectations are checked against that result. They are
// non-fatal, so one run reports every miss and false hit, each with the full listing and the
// paper's name.
TEST_F(NamesAndOrgs, FoundWholeInTheirCategoryAndNothingFalse) {
  const std::vector<Paper> papers = {
      {"ECHR-style judgment",
       "PROCEDURE\n\n1. The case originated in an application against the Republic of Turkey lodged by Mr Ahmet "
       "Kılıç and Mr Feyyaz Gölcüklü. Özgür Keskin, a lawyer practising in Istanbul, represented them. "
       "The Government were represented by their Agent.\n\nOn 18 November 2003 the Kayseri Administrative Court "
       "dismissed the claim; the İzmir Public Prosecutor appealed. The Warsaw District Court had held that the "
       "Wehrgesetz did not apply.\n\n2. Mr Laïfa Ben Naceur and Mr Ashiq Hussain Elahi joined the case.\n",
       {{"PERSON", "Ahmet Kılıç"},
        {"PERSON", "Feyyaz Gölcüklü"},
        {"PERSON", "Özgür Keskin"},
        {"PERSON", "Laïfa Ben Naceur"},
        {"PERSON", "Ashiq Hussain Elahi"},
        {"ORG", "Kayseri Administrative Court"},
        {"ORG", "İzmir Public Prosecutor"},
        {"ORG", "Warsaw District Court"}},
       {{"", "Agent.\n\nOn"},
        {"LOCATION", "Wehrgesetz"},
        {"", "Ben Naceur"},
        {"", "Hussain Elahi"},
        {"LOCATION", "İzmir"}}},
      {"Illinois agency letter",
       "The Department of Children and Family Services (DCFS) opened a file. DCFS later closed it, and the "
       "State’s Attorneys Appellate Prosecutor’s Office declined to appeal.\n\nSummary judgment is proper under "
       "Fed. R. Civ. P. 56(c) and Cal. Civ. Code § 1542.\n\nFIRST-CLASS MAIL\n\nIBAN: DE89 3704 0044 0532 0130 00\n"
       "SSN: 078-05-1123\nDEA No. AB1234563\nThe CSS and MAC of the portal were logged.\n",
       {{"ORG", "Department of Children and Family Services"},
        {"ORG", "DCFS"},
        {"ORG", "State’s Attorneys Appellate Prosecutor’s Office"}},
       {{"PERSON", "R. Civ"},
        {"ORG", "Cal."},
        {"", "IBAN"},
        {"", "SSN"},
        {"", "DEA No."},
        {"", "FIRST-CLASS MAIL"},
        {"", "CSS"},
        {"", "MAC"}}},
      {"one-word companies",
       "AMD v. Intel\n\nIntel argues that AMD filed too late. Denny’s denied the claim of Jane Roe; Roe argues "
       "otherwise.\n",
       {{"ORG", "Intel"}, {"ORG", "AMD"}, {"ORG", "Denny’s"}},
       {{"ORG", "Roe"}, {"PERSON", "AMD"}, {"PERSON", "Intel"}}},
      {"particles and broken lines",
       "Plaintiffs Jan van der Berg and Maria de la Cruz sued Mr José Martínez-Ruiz and Ms Siobhán O’Connor.\n"
       "The deed was signed by Margaret Whit-\ncombe in the presence of F.\nLaden, notary.\n",
       {{"PERSON", "Jan van der Berg"},
        {"PERSON", "Maria de la Cruz"},
        {"PERSON", "José Martínez-Ruiz"},
        {"PERSON", "Ms Siobhán O’Connor"},
        {"PERSON", "Margaret Whit-\ncombe"}},
       {{"PERSON", "Margaret Whit"}}},
  };
  for (const Paper& paper : papers) {
    SCOPED_TRACE(paper.name);
    const auto ds = detect_entities_structured(paper.text, 3);
    for (const Found& f : paper.found)
      EXPECT_TRUE(has(ds, f)) << f.category << " \"" << f.text << "\"\n" << listing(ds);
    for (const Found& f : paper.never)
      EXPECT_FALSE(has(ds, f)) << f.category << " \"" << f.text << "\"\n" << listing(ds);
  }
}

// Checks two links: the full name's record must list the acronym among its aliases, and the
// acronym must also be found as an organisation wherever it stands.
TEST_F(NamesAndOrgs, AnAcronymDefinedAfterAnOrganisationIsItsAlias) {
  const auto ds = detect_entities_structured(
      "The Department of Children and Family Services (DCFS) investigated. Later DCFS wrote again.", 3);
  bool alias = false;
  size_t uses = 0;
  for (const auto& d : ds) {
    // The full name occurs once in the text, so this flag is set from a single record.
    if (d.text == "Department of Children and Family Services")
      alias = std::find(d.aliases.begin(), d.aliases.end(), "DCFS") != d.aliases.end();
    if (d.text == "DCFS" && d.category == "ORG") ++uses;
  }
  EXPECT_TRUE(alias) << listing(ds);
  // One use is the definition in parentheses, the other the later sentence.
  EXPECT_EQ(uses, 2u) << listing(ds);
}

// Uses plain TEST without the fixture: the filters are called directly on strings, with no
// recogniser installed. Each group of accepted strings is paired with near misses that must be
// refused.
TEST(NameFilters, CitationsLabelsAndStatutesAreNotNames) {
  for (const char* citation : {"R. Civ", "Cal.", "Civ. Code", "Fed. R.", "U.S.C.", "Ill. App."})
    EXPECT_TRUE(is_citation_piece(citation)) << citation;
  // Near misses by form: an initial or a title with a dot before a surname is still a name, and
  // "Cal" without its dot is a first name.
  for (const char* name : {"J. Smith", "Dr. Ruiz", "Cal Ripken", "St. John"})
    EXPECT_FALSE(is_citation_piece(name)) << name;
  for (const char* label : {"IBAN", "SSN", "DEA No.", "FIRST-CLASS MAIL", "CSS", "MAC"})
    EXPECT_TRUE(is_form_label(label)) << label;
  // A label matches as a whole and not by its opening letters: "MAC" is one but "Macy" is not, and
  // "DEA No." is one but "DEA Holdings" is not.
  for (const char* name : {"Macy", "Ibanez", "DEA Holdings"}) EXPECT_FALSE(is_form_label(name)) << name;
  for (const char* statute : {"Wehrgesetz", "Strafprozessordnung", "Ceza Kanunu"})
    EXPECT_TRUE(is_statute_name(statute));
  // The bare word "Gesetz" is refused although the compound "Wehrgesetz" is accepted, and
  // "Ordnungsamt" shows that containing "ordnung" is not enough.
  for (const char* place : {"Gesetz", "Istanbul", "Ordnungsamt Berlin"}) EXPECT_FALSE(is_statute_name(place)) << place;
}

}  // namespace
}  // namespace velmora::engine

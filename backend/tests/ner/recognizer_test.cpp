// The shipped model on legal text of the kinds Velmora meets: captions in capitals, parties
// with their legal forms, counsel with firms and towns, signature blocks, defined terms.
#include <gtest/gtest.h>

#include <thread>

#include "ner/builtin_recognizer.h"
#include "util/text.h"

using namespace velmora::ner;

namespace {

// A span reduced to UTF-8 text and label, without offsets, so two mentions of the same name become
// equal entries and can be counted.
struct Found {
  std::string text, label;
};

// The recogniser is loaded once for the suite and shared as a pointer to const, so every test
// reads the same model and none can depend on another's changes to it.
class ShippedModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_rec = BuiltinRecognizer::load(BuiltinRecognizer::default_model_path()); }
  static std::shared_ptr<const BuiltinRecognizer> s_rec;

  // Turns UTF-8 into code points, predicts, and cuts each span back out as UTF-8. The range checks
  // here run for every text the tests pass through it. They are EXPECT and not ASSERT because a
  // fatal assertion returns without a value, which does not compile in a function returning a
  // vector.
  static std::vector<Found> run(const std::string& text) {
    const std::u32string t = velmora::to_u32(text);
    std::vector<Found> out;
    for (const auto& e : s_rec->predict(t)) {
      EXPECT_LT(e.start, e.end);
      EXPECT_LE(e.end, t.size());
      EXPECT_GE(e.score, 0.0);
      EXPECT_LE(e.score, 1.0);
      // The end offset is exclusive and substr takes a length, hence the subtraction.
      out.push_back({velmora::to_utf8(t.substr(e.start, e.end - e.start)), e.label});
    }
    return out;
  }
  // Makes failures readable by showing everything that was found, for example "[PERSON: Jane Roe]
  // [GPE: Boston] ".
  static std::string dump(const std::vector<Found>& f) {
    std::string s;
    for (const auto& x : f) s += "[" + x.label + ": " + x.text + "] ";
    return s;
  }
};
// Null until SetUpTestSuite runs, which GoogleTest does before the first test of the suite.
std::shared_ptr<const BuiltinRecognizer> ShippedModel::s_rec;

// Needs the whole span to match: a span "JANE ROE," with its comma, or "Plaintiff JANE ROE", does
// not count as "JANE ROE".
bool has(const std::vector<Found>& f, const std::string& text, const std::string& label) {
  for (const auto& x : f)
    if (x.text == text && x.label == label) return true;
  return false;
}

// With position 0, rfind can match only at the start, so this is a starts-with test. It leaves the
// end of the span open: "ACME HOLDINGS" and "ACME HOLDINGS, LLC" both pass.
bool has_prefix(const std::vector<Found>& f, const std::string& prefix, const std::string& label) {
  for (const auto& x : f)
    if (x.text.rfind(prefix, 0) == 0 && x.label == label) return true;
  return false;
}

// Looks inside spans of any label, case-sensitively. Used for words that must stay out of every
// span, so "Plaintiff JANE ROE" tagged as one person would be caught.
bool touches(const std::vector<Found>& f, const std::string& word) {
  for (const auto& x : f)
    if (x.text.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace

TEST_F(ShippedModel, ReportsItsIdentity) {
  EXPECT_EQ(s_rec->model_id(), "velmora-ner-en");
  EXPECT_FALSE(s_rec->model_version().empty());
}

TEST_F(ShippedModel, CaptionInCapitals) {
  auto f = run("JANE ROE, Plaintiff, v. ACME HOLDINGS, LLC, Defendant.");
  EXPECT_TRUE(has(f, "JANE ROE", "PERSON")) << dump(f);
  EXPECT_TRUE(has_prefix(f, "ACME HOLDINGS", "ORG")) << dump(f);
  EXPECT_FALSE(touches(f, "Plaintiff")) << dump(f);
  EXPECT_FALSE(touches(f, "Defendant")) << dump(f);
}

// Exact matches fix the span edges: the role before the name stays out, the legal form after the
// comma stays in, and town and state are two separate places.
TEST_F(ShippedModel, PartiesWithRolesAndLegalForms) {
  auto f =
      run("Plaintiff JANE ROE brings this action against Acme Holdings, LLC, a Delaware limited "
          "liability company, and its manager Thomas J. Becker of Springfield, Illinois.");
  EXPECT_TRUE(has(f, "JANE ROE", "PERSON")) << dump(f);
  EXPECT_TRUE(has(f, "Acme Holdings, LLC", "ORG")) << dump(f);
  EXPECT_TRUE(has(f, "Thomas J. Becker", "PERSON")) << dump(f);
  EXPECT_TRUE(has(f, "Springfield", "GPE")) << dump(f);
  EXPECT_TRUE(has(f, "Illinois", "GPE")) << dump(f);
  EXPECT_FALSE(touches(f, "Plaintiff")) << dump(f);
}

// The terms are capitalised like names, so the list as a whole must be empty; a span of any label
// fails the test.
TEST_F(ShippedModel, DefinedTermsAreNotNames) {
  auto f =
      run("The Borrower shall repay the Loan to the Lender on the Maturity Date, and the Guarantor "
          "shall deliver the Security Instrument to the Escrow Agent.");
  EXPECT_TRUE(f.empty()) << dump(f);
}

// The final dot of "P.C." belongs to the firm's span, while the comma after it does not.
TEST_F(ShippedModel, CounselWithFirmsAndTowns) {
  auto f = run("Jane Roe (argued), of Roe & Poe, P.C., of Springfield, for appellant.");
  EXPECT_TRUE(has(f, "Jane Roe", "PERSON")) << dump(f);
  EXPECT_TRUE(has(f, "Roe & Poe, P.C.", "ORG")) << dump(f);
  EXPECT_TRUE(has(f, "Springfield", "GPE")) << dump(f);
}

TEST_F(ShippedModel, SignatureBlock) {
  auto f =
      run("SUMMIT RIDGE CAPITAL PARTNERS, L.P.\n\nBy: /s/ Robert K. Whitfield\nName: Robert K. Whitfield\n"
          "Title: Managing Member");
  EXPECT_TRUE(has(f, "Robert K. Whitfield", "PERSON")) << dump(f);
  EXPECT_TRUE(has_prefix(f, "SUMMIT RIDGE CAPITAL PARTNERS", "ORG")) << dump(f);
  EXPECT_FALSE(touches(f, "Managing")) << dump(f);
}

// One span running over the line break would hold both names in its text and match neither, giving
// a count of 0.
TEST_F(ShippedModel, SignatureWithTheNameTypedTwiceGivesTwoPersons) {
  auto f = run("By: /s/ Margaret T. Okafor\nMargaret T. Okafor\nTitle: Vice President");
  int names = 0;
  // The comparison is evaluated before the addition and adds 1 or 0.
  for (const auto& x : f) names += x.text == "Margaret T. Okafor" && x.label == "PERSON";
  EXPECT_EQ(names, 2) << dump(f);
  // Both persons are already counted, so a total of two also rules out a span on the title line.
  EXPECT_EQ(f.size(), 2u) << dump(f);
}

// One code follows its place and the other precedes it, so both edges of a span are tried.
TEST_F(ShippedModel, PostalCodesStayOutsidePlaceNames) {
  auto f = run("Address: Santa Clara, California 95054. Registered office: 12 rue Monge, 75005 Paris, France.");
  EXPECT_TRUE(has(f, "California", "GPE")) << dump(f);
  EXPECT_TRUE(has(f, "Paris", "GPE")) << dump(f);
  EXPECT_TRUE(has(f, "France", "GPE")) << dump(f);
  EXPECT_FALSE(touches(f, "95054")) << dump(f);
  EXPECT_FALSE(touches(f, "75005")) << dump(f);
}

// The second check ignores labels, so an organisation span stretched to "France Branch" fails as
// well.
TEST_F(ShippedModel, BankBranchAbroadIsAPlaceNotAPerson) {
  auto f = run("Bank: Meridian Bank S.A., France Branch\nAccount Number: 3004");
  EXPECT_TRUE(has(f, "France", "GPE")) << dump(f);
  EXPECT_FALSE(touches(f, "Branch")) << dump(f);
}

// Three two-byte letters stand before "Boston", so UTF-8 byte offsets would be off by three there
// and the cut text would not match.
TEST_F(ShippedModel, NonAsciiNamesGetCodePointOffsets) {
  auto f = run("Judge Okonkwo heard Ms. Zoë Müller, who moved from Zürich to Boston in 2019.");
  EXPECT_TRUE(has(f, "Okonkwo", "PERSON")) << dump(f);
  EXPECT_TRUE(has(f, "Zoë Müller", "PERSON")) << dump(f);
  EXPECT_TRUE(has(f, "Boston", "GPE")) << dump(f);
}

TEST_F(ShippedModel, DefinedShortNameOfACompanyIsAnOrganisation) {
  auto f =
      run("This Servicing Agreement is made by Ashford Hospitality Servicing LLC, a Delaware limited "
          "liability company (the \"Ashford\"), and Acme Holdings, LLC (the \"Borrower\").\n\n"
          "Ashford shall deliver the reports to the Borrower.");
  int ashford_orgs = 0;
  // Only the bare short form counts; the full company name has a different text. It stands alone
  // twice, in the quoted definition and in the later sentence, and one hit is enough.
  for (const auto& x : f) ashford_orgs += x.text == "Ashford" && x.label == "ORG";
  EXPECT_GE(ashford_orgs, 1) << dump(f);
  EXPECT_FALSE(touches(f, "Borrower")) << dump(f);
}

TEST_F(ShippedModel, CompanyDefinedByItsInitialsIsAnOrganisation) {
  auto f =
      run("This Agreement is made by Prudential Investment Management, Inc., a Delaware corporation "
          "(\"PIM\"), and Acme Holdings, LLC.\n\nPIM will identify one or more investors.");
  int pim_orgs = 0;
  for (const auto& x : f) pim_orgs += x.text == "PIM" && x.label == "ORG";
  // Stricter than a minimum: the quoted definition and the later use must both be labelled.
  EXPECT_EQ(pim_orgs, 2) << dump(f);
  EXPECT_FALSE(has(f, "PIM", "PERSON")) << dump(f);
}

TEST_F(ShippedModel, CourtOpinionParagraph) {
  auto f =
      run("MARGARET O'CONNELL, Plaintiff-Appellant, v. RIVERSIDE MUTUAL INSURANCE COMPANY, Defendant-Appellee.\n\n"
          "HAMILTON, Circuit Judge. Margaret O'Connell bought a policy from Riverside Mutual in 2016 for her "
          "house in Naperville. Riverside's adjuster, Thomas Brennan, denied coverage, and the plaintiff sued "
          "in the Circuit Court of DuPage County.");
  // Matching is case-sensitive, so this and the next check need separate spans, one from the
  // caption and one from the body.
  EXPECT_TRUE(has(f, "MARGARET O'CONNELL", "PERSON")) << dump(f);
  EXPECT_TRUE(has(f, "Margaret O'Connell", "PERSON")) << dump(f);
  EXPECT_TRUE(has(f, "HAMILTON", "PERSON")) << dump(f);
  EXPECT_TRUE(has(f, "Thomas Brennan", "PERSON")) << dump(f);
  EXPECT_TRUE(has(f, "Naperville", "GPE")) << dump(f);
  EXPECT_TRUE(has_prefix(f, "RIVERSIDE MUTUAL INSURANCE", "ORG")) << dump(f);
  // The company's short form stays an organisation although Riverside is also a town.
  EXPECT_TRUE(has(f, "Riverside", "ORG")) << dump(f);
  EXPECT_FALSE(has(f, "Riverside", "GPE")) << dump(f);
}

TEST_F(ShippedModel, PublicBodiesFirmsAndTrusts) {
  auto f =
      run("The Board of Elections of the County rejected the petition, and the Department of Human Services and the "
          "Office of the Public Defender took no position.\n"
          "Respectfully submitted,\nHARGROVE PELLETIER DUNN LLP\nBy: /s/ Thomas K. Ruiz\n"
          "Counsel: Thomas K. Ruiz & Associates. Castellano Birch, P.L. represents the lender; Nadia R. Osei, P.C. "
          "represents the borrower. The land was conveyed by the Kowalczyk Family Trust to the Illinois Department of "
          "Employment Security. The Department found that the Board lacked jurisdiction under the Deed of Trust.");
  // The list mixes names that contain "of", "of the" or "and" with firms that contain a person's
  // name; each must come out as one unbroken span.
  for (const char* org :
       {"Board of Elections of the County", "Department of Human Services", "Office of the Public Defender",
        "HARGROVE PELLETIER DUNN LLP", "Thomas K. Ruiz & Associates", "Castellano Birch, P.L.", "Nadia R. Osei, P.C.",
        "Kowalczyk Family Trust", "Illinois Department of Employment Security"})
    EXPECT_TRUE(has(f, org, "ORG")) << org << ": " << dump(f);
  EXPECT_TRUE(has(f, "Thomas K. Ruiz", "PERSON")) << dump(f);
  // A body called by its head word alone, and a kind of instrument, name nobody.
  EXPECT_FALSE(has(f, "Department", "ORG")) << dump(f);
  // Matches whole spans only, so "Board of Elections of the County" does not trip it.
  EXPECT_FALSE(has(f, "Board", "ORG")) << dump(f);
  EXPECT_FALSE(touches(f, "Deed")) << dump(f);
}

TEST_F(ShippedModel, SameResultsFromManyThreads) {
  const std::u32string text = velmora::to_u32(
      "Plaintiff Jane Roe sued Acme Holdings, LLC in Chicago. The Lender, First National Bank of "
      "Omaha, appeared through counsel, Robert K. Whitfield of Hartley Lindqvist LLP.");
  // Taken before any thread starts, as the reference for all of them.
  const auto expected = s_rec->predict(text);
  // With an empty reference, threads that found nothing would agree with it and the test would
  // prove nothing.
  ASSERT_FALSE(expected.empty());
  std::vector<std::thread> threads;
  // Holds int and not bool because vector<bool> packs elements into shared words, and threads
  // writing neighbouring elements would race. Here each thread writes only its own element.
  std::vector<int> same(4, 0);
  for (int k = 0; k < 4; ++k)
    threads.emplace_back([&, k] {
      bool ok = true;
      for (int i = 0; i < 50 && ok; ++i) {
        auto got = s_rec->predict(text);
        // Sizes are compared first, so the loop below never indexes past the end of the expected
        // list. Scores are then compared exactly, with no tolerance.
        ok = got.size() == expected.size();
        for (size_t j = 0; ok && j < got.size(); ++j)
          ok = got[j].start == expected[j].start && got[j].end == expected[j].end &&
               got[j].label == expected[j].label && got[j].score == expected[j].score;
      }
      same[k] = ok;
    });
  // Joining comes before the results are read and before the locals captured by reference go out
  // of scope.
  for (auto& t : threads) t.join();
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(same[k]) << "thread " << k;
}

TEST_F(ShippedModel, EmptyAndPunctuationOnlyText) {
  EXPECT_TRUE(run("").empty());
  EXPECT_TRUE(run(" \n\n ... ;; --").empty());
}

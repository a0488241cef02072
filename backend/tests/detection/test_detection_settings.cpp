// Detection following the configuration: the defaults change nothing; categories off, custom
// patterns, skip terms, confidence floors and "regex_only" each do what they say.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "detection/detection_config.h"
#include "detection/detection_settings.h"
#include "detection/ner_interface.h"
#include "detection/pipeline.h"
#include "util/text.h"

namespace velmora::engine {
namespace {

// Runs the whole detection pipeline on one short letter and checks how the configuration changes
// the result. A fixed recogniser stands in for the real one and reports three known names with
// known confidences, so differences come from the settings. The fixture installs it through
// set_ner_step before each test and takes it out afterwards, because that step is shared beyond a
// single test. run() merges a few overrides over the defaults, builds the settings and returns the
// detections, which the tests search with has().
class FixedStep : public NerStep {
 public:
  NerStepResult detect(std::u32string_view, std::u32string_view text, int) override {
    NerStepResult r;
    auto add = [&](std::u32string_view value, const char* category, double confidence) {
      // Offsets refer to the second argument and count code points, as both views are UTF-32. Only
      // the first occurrence is reported, and a name that is absent is passed over, so tests with
      // other texts get nothing from this step.
      const size_t at = text.find(value);
      if (at == std::u32string_view::npos) return;
      Detection d;
      d.text = to_utf8(value);
      d.category = category;
      d.confidence = confidence;
      d.source = "builtin";
      d.start = at;
      // The end is exclusive: "Nadia R. Osei" opens the letter and spans 0 to 13.
      d.end = at + value.size();
      r.detections.push_back(std::move(d));
    };
    add(U"Nadia R. Osei", "PERSON", 0.75);
    // The confidence floor test sets 0.6 for ORG and needs one organisation on each side of it,
    // 0.55 and 0.75.
    add(U"Castellano Birch", "ORG", 0.55);
    add(U"Kowalczyk Family Trust", "ORG", 0.75);
    return r;
  }
};

// The tests look for these exact values, so a change of wording here reaches most of them.
// VX-20931 occurs once, which lets a test compare its offset with a plain find().
const std::string kLetter =
    "Nadia R. Osei of Castellano Birch, P.L. (client no. VX-20931) wrote to Ms. Osei's bank about the "
    "Kowalczyk Family Trust, Account No. 5581 2094 7730, at 135 South Dearborn Street, Suite 1850, "
    "Chicago, Illinois 60603. SSN 123-45-6789; call (312) 555-0142. Case No. 1:24-cv-05821.";

class Settings : public ::testing::Test {
 protected:
  void SetUp() override { set_ner_step(std::make_shared<FixedStep>()); }
  void TearDown() override { set_ner_step(nullptr); }

  // Overrides go through deep_merge, so a skip term list given here replaces the default one.
  // Warnings are dropped; a test that needs them calls run_detection itself. The default
  // sensitivity of 3 leaves out patterns that ask for 4.
  static std::vector<Detection> run(const Json& overrides, const std::string& text = kLetter, int sensitivity = 3) {
    const DetectionSettings settings = DetectionSettings::from_config(deep_merge(default_config(), overrides));
    return run_detection(to_u32(text), sensitivity, settings).detections;
  }
  // Comparing the serialised form covers each field that to_dict writes and the order of the
  // detections too.
  static std::string dump(const std::vector<Detection>& found) {
    Json all = Json::array();
    for (const auto& d : found) all.push_back(d.to_dict());
    return all.dump();
  }
  // An empty text asks for any detection of the category; otherwise the whole text must be equal,
  // not just contained.
  static bool has(const std::vector<Detection>& found, const std::string& category, const std::string& text = "") {
    for (const auto& d : found)
      if (d.category == category && (text.empty() || d.text == text)) return true;
    return false;
  }
};

TEST_F(Settings, TheDefaultConfigurationChangesNothing) {
  const std::string fixture = read_file(std::string(VELMORA_TEST_DATA) + "/detection/legal_sample.txt");
  for (const std::string& text : {kLetter, fixture}) {
    // The two ends and the middle of the scale, as the level decides which rules take part.
    for (int sensitivity : {1, 3, 5}) {
      const auto without = run_detection(to_u32(text), sensitivity, DetectionSettings()).detections;
      const auto with_defaults = run_detection(to_u32(text), sensitivity, DetectionSettings::defaults()).detections;
      EXPECT_EQ(dump(with_defaults), dump(without)) << sensitivity;
    }
  }
  // The defaults' own patterns (the fixed case and parcel forms) are found once, not twice.
  const auto found = run(Json::object(), "Case 2024-CA-001234");
  // The text fits both a built-in rule and the case pattern in the default configuration. A single
  // detection with the source "regex" shows that the built-in one is kept.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].source, "regex");
}

TEST_F(Settings, ACategorySwitchedOffYieldsNothing) {
  for (const char* category : {"ADDRESS", "ACCOUNT", "PERSON", "ORG", "SSN", "PHONE", "CASE_NUMBER"}) {
    SCOPED_TRACE(category);
    const auto found = run(Json{{"categories", {{category, {{"enabled", false}}}}}});
    // Makes sure the letter yields this category by default; without that, the next check could
    // pass for the wrong reason.
    EXPECT_TRUE(has(run(Json::object()), category));
    EXPECT_FALSE(has(found, category));
  }
  // Without persons there are no person forms either.
  EXPECT_FALSE(has(run(Json{{"categories", {{"PERSON", {{"enabled", false}}}}}}), "PERSON", "Ms. Osei"));
}

TEST_F(Settings, CustomPatternsFindTheirCategory) {
  // The raw string needs the delimiter J because the first pattern contains a parenthesis followed
  // by a quote, which would end a plain one. The last two entries, one that does not compile and
  // one with an unknown category, must not stop the first two.
  const Json patterns = Json::parse(R"J({"custom_patterns": {"patterns": [
      {"name": "client", "regex": "(?i:client no\\.)\\s*([A-Z]{2}-\\d{5})", "category": "ACCOUNT", "min_sensitivity": 2},
      {"name": "matter", "regex": "\\bVX-\\d+", "category": "CASE_NUMBER", "min_sensitivity": 4},
      {"name": "broken", "regex": "(", "category": "ACCOUNT"},
      {"name": "nowhere", "regex": "Osei", "category": "SALARY"}]}})J");
  const auto found = run(patterns);
  ASSERT_TRUE(has(found, "ACCOUNT", "VX-20931"));  // the group, without its label
  for (const auto& d : found) {
    if (d.text != "VX-20931") continue;
    EXPECT_EQ(d.source, "custom");
    EXPECT_DOUBLE_EQ(d.confidence, CUSTOM_PATTERN_CONFIDENCE);
    // The detection starts at the captured group and not at "client no.", where the whole match
    // begins.
    EXPECT_EQ(d.start, to_u32(kLetter).find(U"VX-20931"));
  }
  EXPECT_FALSE(has(found, "CASE_NUMBER", "VX-20931")) << "below its sensitivity";
  // A pattern runs when the sensitivity is at least its own: 2 is met by 4 but not by 1. At 4 the
  // second pattern matches the same text as well, and the ACCOUNT detection must still be there.
  EXPECT_TRUE(has(run(patterns, kLetter, 4), "ACCOUNT", "VX-20931"));
  EXPECT_FALSE(has(run(patterns, kLetter, 1), "ACCOUNT", "VX-20931"));
  // A pattern of a category switched off finds nothing.
  EXPECT_FALSE(has(run(deep_merge(patterns, Json{{"categories", {{"ACCOUNT", {{"enabled", false}}}}}})), "ACCOUNT"));
}

TEST_F(Settings, APatternThatNeverEndsIsStoppedAndTheOthersRun) {
  const Json patterns = Json::parse(R"J({"custom_patterns": {"patterns": [
      {"name": "runaway", "regex": "(\\w+\\s?)*$", "category": "ACCOUNT"},
      {"name": "client", "regex": "VX-\\d+", "category": "ACCOUNT"}]}})J");
  const DetectionSettings settings = DetectionSettings::from_config(deep_merge(default_config(), patterns));
  // The nested repeat can split 5000 letters in a vast number of ways, and the hyphen further on
  // keeps it from reaching the end of the text, so the engine would go on trying them.
  const std::string text = std::string(5000, 'a') + " VX-20931";
  const DetectionResult result = run_detection(to_u32(text), 3, settings);
  // The stopped pattern adds nothing, and the recogniser's names do not occur in this text, so one
  // detection is left.
  ASSERT_EQ(result.detections.size(), 1u);
  EXPECT_EQ(result.detections[0].text, "VX-20931");
  ASSERT_FALSE(result.warnings.empty());
  EXPECT_NE(result.warnings[0].find("'runaway'"), std::string::npos) << result.warnings[0];
}

TEST_F(Settings, SkipTermsAreNeverDetected) {
  // Terms match without regard to case or to the amount of space: "nadia r.  osei" has two spaces
  // and still covers "Nadia R. Osei".
  const auto found = run(Json::parse(R"({"skip_terms": {
      "global": ["(312) 555-0142"], "person": ["nadia r.  osei"], "organization": ["KOWALCZYK FAMILY TRUST"]}})"));
  EXPECT_FALSE(has(found, "PHONE"));
  EXPECT_FALSE(has(found, "PERSON", "Nadia R. Osei"));
  EXPECT_FALSE(has(found, "ORG", "Kowalczyk Family Trust"));
  EXPECT_TRUE(has(found, "ORG", "Castellano Birch"));
  // A person's term holds for persons only.
  EXPECT_TRUE(has(run(Json::parse(R"({"skip_terms": {"person": ["Castellano Birch"]}})")), "ORG", "Castellano Birch"));
  // A skip term is not an alias either.
  for (const auto& d : run(Json::parse(R"({"skip_terms": {"person": ["Ms. Osei"]}})"))) {
    EXPECT_NE(d.text, "Ms. Osei");
    for (const auto& alias : d.aliases) EXPECT_NE(alias, "Ms. Osei");
  }
}

TEST_F(Settings, ConfidenceFloorsDropWhatIsBelowThem) {
  // Floors belong to a category: 0.75 passes the 0.6 for ORG, and SSN, which has no floor here, is
  // untouched.
  const auto found =
      run(Json{{"categories", {{"ORG", {{"min_confidence", 0.6}}}, {"ADDRESS", {{"min_confidence", 0.9}}}}}});
  EXPECT_FALSE(has(found, "ORG", "Castellano Birch"));  // 0.55
  EXPECT_TRUE(has(found, "ORG", "Kowalczyk Family Trust"));
  EXPECT_FALSE(has(found, "ADDRESS"));  // 0.85
  EXPECT_TRUE(has(found, "SSN"));
}

TEST_F(Settings, RegexOnlyRunsNoRecogniser) {
  // The fixed recogniser is still installed, so the missing organisations show that it was not
  // asked.
  const auto found = run(Json{{"engines", {{"ner", {{"provider", "regex_only"}}}}}});
  EXPECT_FALSE(has(found, "PERSON", "Nadia R. Osei"));
  EXPECT_FALSE(has(found, "ORG"));
  EXPECT_TRUE(has(found, "ACCOUNT", "5581 2094 7730"));
}

TEST_F(Settings, UnusableEntriesAreLeftOutAndTheRestApply) {
  // Built without the defaults, so sections may be missing. "no" is not a boolean and leaves ORG
  // on; "high" is not a number and sets no floor. The first pattern lacks a category and the
  // second is no object.
  const DetectionSettings s = DetectionSettings::from_config(Json::parse(R"({
      "categories": {"ORG": {"enabled": "no", "min_confidence": "high"}, "PHONE": {"enabled": false}},
      "skip_terms": {"global": [1, null, "acme"]},
      "custom_patterns": {"patterns": [{"regex": "x"}, "text", {"name": "ok", "regex": "y", "category": "ORG"}]}})"));
  EXPECT_TRUE(s.category_enabled("ORG"));
  EXPECT_FALSE(s.category_enabled("PHONE"));
  EXPECT_FALSE(s.min_confidence("ORG").has_value());
  ASSERT_EQ(s.custom_patterns().size(), 1u);
  EXPECT_EQ(s.custom_patterns()[0].name, "ok");
  Detection acme;
  // Spaces around the text and its case are ignored, and the unusable 1 and null before "acme" do
  // not cost the term its effect.
  acme.text = " ACME ";
  acme.category = "ORG";
  EXPECT_TRUE(s.is_skip_term(acme));
}

}  // namespace
}  // namespace velmora::engine

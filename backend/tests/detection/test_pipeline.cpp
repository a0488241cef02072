// The detection pipeline: masking, the pattern pass against the Python reference, the
// named-entity step seam, reconciliation of whatever the passes found, and threads.
#include <gtest/gtest.h>
#include "support/command.h"

#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "detection/ner_interface.h"
#include "detection/patterns.h"
#include "detection/pipeline.h"
#include "util/json.h"
#include "util/text.h"

namespace velmora::engine {
namespace {

// The system's interpreter when there is one: a version-manager shim on PATH costs seconds
// per start.
std::string python() { return velmora::testing::system_python(); }

std::string fixture_path() { return std::string(VELMORA_TEST_DATA) + "/detection/legal_sample.txt"; }

// Runs the pattern pass alone, with no named-entity step and no reconciliation. Matching sees the
// masked text while the collector gets the original, so masking must keep the length for offsets
// to fit both. Detections stay in the order they were recorded.
Json pattern_pass_json(const std::u32string& text, int sensitivity) {
  DetectionCollector out(text);
  detect_patterns(mask_tokens(text), sensitivity, out);
  Json all = Json::array();
  for (const auto& d : out.detections()) all.push_back(d.to_dict());
  return all;
}

TEST(Pipeline, PatternPassAgreesWithThePythonReference) {
  // A non-zero status means the interpreter is absent or cannot start; the test is then skipped,
  // as there is nothing to compare with.
  if (std::system((python() + " -c 'import re' >/dev/null 2>&1").c_str()) != 0) GTEST_SKIP() << "python3 not available";
  const std::u32string text = to_u32(read_file(fixture_path()));
  // All five levels are run because rules come in at different ones, such as nine digits without a
  // keyword from level 4.
  for (int sensitivity = 1; sensitivity <= 5; ++sensitivity) {
    SCOPED_TRACE(sensitivity);
    std::string cmd = python() + " " + std::string(VELMORA_ROOT) + "/bench/reference_patterns.py detect " +
                      fixture_path() + " " + std::to_string(sensitivity);
    auto reference = velmora::testing::run_command(cmd, velmora::testing::Stderr::Keep);
    ASSERT_EQ(reference.status, 0);
    Json expected = Json::parse(reference.output);
    Json got = pattern_pass_json(text, sensitivity);
    // The sizes must agree before the loop indexes both arrays. Entries are compared by position,
    // so the order of recording has to match the reference as well.
    ASSERT_EQ(got.size(), expected.size());
    // Comparing the serialised text also catches a number written in another form, which a
    // comparison by value could let through.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].dump(), expected[i].dump()) << i;
  }
}

// A failed run gives an empty string. That is not valid JSON, so the caller's parse throws and the
// test fails instead of comparing with an empty result.
std::string run_reference(const std::string& path, int sensitivity) {
  std::string cmd = python() + " " + std::string(VELMORA_ROOT) + "/bench/reference_patterns.py detect " + path + " " +
                    std::to_string(sensitivity);
  auto reference = velmora::testing::run_command(cmd, velmora::testing::Stderr::Keep);
  return reference.status == 0 ? reference.output : std::string();
}

// Text stitched at random from pieces that sit on the edges of the patterns: digits of
// several scripts, separators Python and PCRE2 treat differently, letters that fold to i,
// "@" runs, "a/c" and so on. The pass narrows where it tries each pattern, so this is where
// a too-narrow start test would show.
std::string random_tricky_text(unsigned seed, size_t pieces) {
  // Pieces are joined with nothing between them, so neighbours can lengthen or spoil a value: "1"
  // before "123-45-6789" makes "1123-45-6789". Besides the i forms, U+017F folds to s and U+212A
  // to k, which a start test limited to ASCII letters would miss.
  static const std::vector<std::u32string> kPieces = {
      U"0",
      U"1",
      U"12",
      U"123",
      U"4567",
      U"٣",
      U"١٢",
      U"-",
      U"--",
      U" ",
      U"  ",
      U"\n",
      U"\x1c",
      U"\x1f",
      U"\u00a0",
      U"\u180e",
      U"\u3000",
      U".",
      U",",
      U", ",
      U"(",
      U")",
      U"+",
      U"+1",
      U"@",
      U"a@b.co",
      U"x.y",
      U"_",
      U"%",
      U"#",
      U":",
      U"/",
      U"a/c",
      U"A/C",
      U"acct",
      U"Account",
      U"aC",
      U"ssn",
      U"SSN",
      U"ss#",
      U"ss no",
      U"social security",
      U"soc\u0130al sec",
      U"section",
      U"page",
      U"$",
      U"Main",
      U"St",
      U"Street",
      U"Dr\u0131ve",
      U"N.",
      U"W",
      U"Suite",
      U"Apt",
      U"Miami",
      U"FL",
      U"fl",
      U"33101",
      U"-1234",
      U"CA",
      U"cv",
      U"ABCD",
      U"\u017ft",
      U"\u212a",
      U"\u00e9",
      U"Zo\u00eb",
      U"[[SSN:123]]",
      U"[[PERSON:0001]]",
      U"[[ORG:12]]",
      U"x",
      U"the",
      // Whole values, so that each pattern meets its own start amid the noise above.
      U"+1 305.555.0100",
      U"1-800-555-0199",
      U"(305) 555-0100",
      U"305\x1c555 0101",
      U"123-45-6789",
      U"123 45 6789",
      U"١٢٣٤٥٦٧٨٩",
      U"2024-CA-001234",
      U"12-34-56-789-0123-4567",
      U"12 34 56 7890 123 4567",
      U"acct 12345",
      U"a/c: 9876-54 ",
      U"ACCOUNT #44 55",
      U"j.doe@law.com",
      U"12 Main St",
      U"9 W Elm Ave, Miami, FL 33101",
  };
  std::mt19937 rng(seed);
  // Both bounds are inclusive, hence the - 1. Standard libraries may map the same seed to
  // different picks; that does no harm, because the reference reads the very text produced here.
  std::uniform_int_distribution<size_t> pick(0, kPieces.size() - 1);
  std::u32string text;
  for (size_t i = 0; i < pieces; ++i) text += kPieces[pick(rng)];
  return to_utf8(text);
}

TEST(Pipeline, PatternPassAgreesWithThePythonReferenceOnRandomText) {
  if (std::system((python() + " -c 'import re' >/dev/null 2>&1").c_str()) != 0) GTEST_SKIP() << "python3 not available";
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time from overwriting each other's
  // file. Every seed reuses the one path.
  const fs::path path = fs::temp_directory_path() / ("velmora_random_" + std::to_string(::getpid()) + ".txt");
  for (unsigned seed : {1u, 2u, 3u}) {
    // The text is written through a temporary stream that closes at the end of its statement, so
    // the file is complete before the script opens it.
    const std::string text = random_tricky_text(seed, 25000);
    { std::ofstream(path, std::ios::binary) << text; }
    // These levels lie on either side of the points where rules come in: a bare ten-digit phone
    // number after "$" counts from 3, and nine digits without a keyword from 4.
    for (int sensitivity : {2, 5}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", sensitivity " + std::to_string(sensitivity));
      Json expected = Json::parse(run_reference(path.string(), sensitivity));
      Json got = pattern_pass_json(to_u32(text), sensitivity);
      // Guards against agreement on almost nothing, should the generated text stop producing
      // matches.
      EXPECT_GT(expected.size(), 100u);
      ASSERT_EQ(got.size(), expected.size());
      // Stops at the first difference, unlike the fixture test: one extra or lost match shifts all
      // later entries and would flood the output.
      for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].dump(), expected[i].dump()) << i;
    }
  }
  fs::remove(path);
}

TEST(Pipeline, WithoutRecogniserOnlyPatternsAreFound) {
  // The step is set for the whole process, so one left by another test would be used here too.
  // Clearing it makes the person's name go unreported.
  set_ner_step(nullptr);
  auto found = detect_entities_structured("John Smith called 555-234-5678", 3);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].category, "PHONE");
  EXPECT_EQ(found[0].text, "555-234-5678");
  EXPECT_TRUE(detect_entities_structured("", 3).empty());
}

TEST(Pipeline, ResultIsReconciled) {
  set_ner_step(nullptr);
  // Keyword-less nine digits at sensitivity 5 come out ambiguous, the dashed SSN does not;
  // the result is in text order although the strict pass found the later one first.
  auto found = detect_entities_structured("ID 234567890 and SSN 123-45-6789", 5);
  ASSERT_EQ(found.size(), 2u);
  // The keyword search looks back only, so the "SSN" that follows this number does not lift it to
  // the 0.9 of a number with a keyword.
  EXPECT_TRUE(found[0].ambiguous);
  EXPECT_DOUBLE_EQ(found[0].confidence, 0.65);
  EXPECT_FALSE(found[1].ambiguous);
  EXPECT_EQ(found[1].text, "123-45-6789");
  // Sensitivity is clamped: 0 behaves as 1 and 9 as 5.
  EXPECT_EQ(detect_entities_structured("ID 234567890", 9).size(), 1u);
  // At level 1 nine digits need a keyword nearby, and "ID" is not one.
  EXPECT_EQ(detect_entities_structured("ID 234567890", 0).size(), 0u);
}

// Stands in for a recogniser: it records what the pipeline passes in and returns fixed detections,
// two of which lie on spans already taken.
class FakeStep : public NerStep {
 public:
  NerStepResult detect(std::u32string_view masked, std::u32string_view text, int sensitivity) override {
    seen_masked = std::u32string(masked);
    seen_text = std::u32string(text);
    seen_sensitivity = sensitivity;
    NerStepResult r;
    // Finds the first occurrence of the value, so it must be present in the text; otherwise the
    // start would be npos. Offsets count code points because the text is UTF-32.
    auto person = [&](std::u32string_view value, std::string source, double confidence) {
      Detection d;
      size_t at = text.find(value);
      d.text = to_utf8(value);
      d.category = "PERSON";
      d.confidence = confidence;
      d.source = std::move(source);
      d.start = at;
      d.end = at + value.size();
      // A marker the pipeline must replace; the test checks that the final context is cut from the
      // original text.
      d.context = "set by the step";
      return d;
    };
    r.detections.push_back(person(U"John Smith", "gliner", 0.8));
    r.detections.push_back(person(U"J. Smith", "builtin", 0.7));
    // Has the higher confidence (0.9 against 0.7) but comes second. The first detection on a span
    // keeps it, whatever the scores.
    r.detections.push_back(person(U"J. Smith", "spacy", 0.9));  // same span: refused
    Detection phone_span = person(U"555-234-5678", "spacy", 0.99);
    r.detections.push_back(phone_span);  // span the pattern pass took: refused
    r.warnings.push_back("chunk 2 skipped");
    return r;
  }
  std::u32string seen_masked, seen_text;
  int seen_sensitivity = 0;
};

TEST(Pipeline, NamedEntityStepIsCalledAndReconciled) {
  // The test holds its own pointer, so the recorded arguments can still be read after the
  // pipeline's step is cleared.
  auto step = std::make_shared<FakeStep>();
  set_ner_step(step);
  const std::string text = "Plaintiff John Smith ([[PERSON:002]]) called 555-234-5678; J. Smith hung up.";
  DetectionResult result = run_detection(to_u32(text), 42);
  // Cleared before the checks, because a failing ASSERT returns at once and would leave this step
  // in place for later tests.
  set_ner_step(nullptr);

  EXPECT_EQ(step->seen_sensitivity, 5);
  EXPECT_EQ(step->seen_text, to_u32(text));
  // The token is 14 characters long and becomes 14 blanks, which keeps every later offset valid in
  // both texts.
  EXPECT_EQ(to_utf8(step->seen_masked), "Plaintiff John Smith (              ) called 555-234-5678; J. Smith hung up.");
  EXPECT_EQ(result.warnings, std::vector<std::string>{"chunk 2 skipped"});

  // The pattern pass finds one phone number and the step returns four detections; two of those are
  // refused, leaving three.
  ASSERT_EQ(result.detections.size(), 3u);
  const Detection& john = result.detections[0];
  EXPECT_EQ(john.text, "John Smith");
  EXPECT_EQ(john.aliases, std::vector<std::string>{"J. Smith"});
  EXPECT_DOUBLE_EQ(john.confidence, 0.8 + 0.05);
  // The step sets no role, so this one was added afterwards, during the pipeline's own processing.
  EXPECT_EQ(john.role, "Plaintiff");
  EXPECT_EQ(john.context, context_snippet(to_u32(text), john.start, john.end));
  EXPECT_EQ(result.detections[1].category, "PHONE");
  EXPECT_EQ(result.detections[1].source, "regex");
  EXPECT_EQ(result.detections[2].source, "builtin");
  // The variant stays as a detection of its own with its confidence unchanged; only the canonical
  // name gains the 0.05.
  EXPECT_DOUBLE_EQ(result.detections[2].confidence, 0.7);
}

class ThrowingStep : public NerStep {
 public:
  NerStepResult detect(std::u32string_view, std::u32string_view, int) override {
    throw std::runtime_error("recogniser crashed");
  }
};

TEST(Pipeline, StepErrorsReachTheCaller) {
  set_ner_step(std::make_shared<ThrowingStep>());
  // EXPECT_THROW lets the test go on after a failure, so the throwing step is removed on the next
  // line either way.
  EXPECT_THROW(detect_entities_structured("John Smith", 3), std::runtime_error);
  set_ner_step(nullptr);
}

TEST(Pipeline, ConcurrentRunsGiveTheSameResult) {
  set_ner_step(nullptr);
  std::string text = read_file(fixture_path());
  // Each pass doubles the text, so five give 32 copies. A longer text makes it likelier that the
  // runs overlap.
  for (int i = 0; i < 5; ++i) text += text;  // about 40 KB
  Json expected = Json::array();
  for (const auto& d : detect_entities_structured(text, 3)) expected.push_back(d.to_dict());
  std::vector<std::future<std::string>> runs;
  // The async policy forces a thread for each run; the default one may defer the work until get()
  // and run it in sequence. The lambdas only read the shared text, and the futures are destroyed,
  // and so waited for, before it.
  for (int t = 0; t < 4; ++t)
    runs.push_back(std::async(std::launch::async, [&] {
      Json got = Json::array();
      for (const auto& d : detect_entities_structured(text, 3)) got.push_back(d.to_dict());
      return got.dump();
    }));
  // get() rethrows an exception from its thread, so a run that fails shows up here. All
  // comparisons are made on the main thread.
  for (auto& r : runs) EXPECT_EQ(r.get(), expected.dump());
}

}  // namespace
}  // namespace velmora::engine

// The pattern pass: each pass's rules, masking of tokens, context snippets, the record's JSON
// form, and agreement of every compiled pattern with Python's `re` on awkward text.
#include <gtest/gtest.h>
#include "support/command.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "detection/detection.h"
#include "detection/patterns.h"
#include "util/json.h"
#include "util/text.h"

namespace velmora::engine {
namespace {

// The system's interpreter when there is one: a version-manager shim on PATH costs seconds
// per start.
std::string python() { return velmora::testing::system_python(); }

std::vector<Detection> run_patterns(const std::string& text, int sensitivity) {
  std::u32string original = to_u32(text);
  std::u32string masked = mask_tokens(original);
  DetectionCollector out(original);
  detect_patterns(masked, sensitivity, out);
  return out.take();
}

std::vector<Detection> of_category(const std::vector<Detection>& all, const std::string& category) {
  std::vector<Detection> out;
  for (const auto& d : all)
    if (d.category == category) out.push_back(d);
  return out;
}

struct Case {
  const char* text;
  int sensitivity;
  const char* category;
  std::vector<std::string> values;  // expected values of that category, in order
  double confidence;                // of the first value, when there is one
};

TEST(PatternPass, TableOfRules) {
  const std::vector<Case> cases = {
      {"SSN: 123-45-6789", 1, "SSN", {"123-45-6789"}, 0.95},
      {"SSN: 123-45-6789", 5, "SSN", {"123-45-6789"}, 0.95},
      {"no 000-12-3456 here", 5, "SSN", {}, 0},
      {"no 123-00-4567 here", 5, "SSN", {}, 0},
      {"SSN 123456789", 1, "SSN", {"123456789"}, 0.9},
      {"SSN 123456789", 5, "SSN", {"123456789"}, 0.9},
      {"ID 123456789", 3, "SSN", {}, 0},
      {"ID 123456789", 4, "SSN", {"123456789"}, 0.65},
      {"social  Security 123 45 6789", 3, "SSN", {"123 45 6789"}, 0.9},
      {"ID 123-45 6789", 5, "SSN", {}, 0},
      {"ID 000456789 and 123006789", 5, "SSN", {}, 0},
      // The keyword search has no word boundaries.
      {"class no 123456789", 3, "SSN", {"123456789"}, 0.9},
      // ...and looks back 80 characters only, not counting the match itself.
      {("SSN" + std::string(78, ' ') + "123456789").c_str(), 3, "SSN", {}, 0},
      {"write to jane.doe+law@example.co.uk today", 3, "EMAIL", {"jane.doe+law@example.co.uk"}, 0.95},
      {"Call (555) 123-4567", 3, "PHONE", {"(555) 123-4567"}, 0.9},
      {"Call (555)123-4567 or 5551234567", 5, "PHONE", {}, 0},
      {"Dial 1-800-555-1234 or +1 555.123.4567", 3, "PHONE", {"1-800-555-1234", "+1 555.123.4567"}, 0.9},
      {"$ 555 123 4567", 3, "PHONE", {"555 123 4567"}, 0.9},
      {"$ 555 123 4567", 2, "PHONE", {}, 0},
      {"see SECTION 555 123 4567", 1, "PHONE", {}, 0},
      {"123 Main Street, Miami, FL 33101", 3, "ADDRESS", {"123 Main Street, Miami, FL 33101"}, 0.85},
      {"at 12 main st. today", 3, "ADDRESS", {"12 main st"}, 0.85},
      {"at 500 N. Oak Ridge Blvd Suite 200, Coral Gables, FL 33134-1234 x",
       3,
       "ADDRESS",
       {"500 N. Oak Ridge Blvd Suite 200, Coral Gables, FL 33134-1234"},
       0.85},
      {"Case 2024-CA-001234 filed", 3, "CASE_NUMBER", {"2024-CA-001234"}, 0.95},
      {"Case 24-cv-12345 filed", 3, "CASE_NUMBER", {}, 0},
      {"Account # 1234-5678 9012 was closed", 3, "ACCOUNT", {"1234-5678 9012"}, 0.85},
      {"account 1234", 3, "ACCOUNT", {}, 0},
      // The blank after the number counts towards the five characters, as in the reference.
      {"account 1234 closed", 3, "ACCOUNT", {"1234"}, 0.85},
      {"ACCT:98765 A/C 12345-6", 3, "ACCOUNT", {"98765", "12345-6"}, 0.85},
      {"Parcel 12-34-56-789-0123-4567 recorded", 3, "PARCEL", {"12-34-56-789-0123-4567"}, 0.9},
      {"Parcel 12 34 56 7890 123 4567 recorded", 3, "PARCEL", {"12 34 56 7890 123 4567"}, 0.9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto found = of_category(run_patterns(c.text, c.sensitivity), c.category);
    ASSERT_EQ(found.size(), c.values.size());
    for (size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].text, c.values[i]);
      EXPECT_EQ(found[i].source, "regex");
      EXPECT_FALSE(found[i].ambiguous);
    }
    if (!found.empty()) {
      EXPECT_DOUBLE_EQ(found[0].confidence, c.confidence);
    }
  }
}

TEST(PatternPass, AccountSpanKeepsKeywordAndTrailingSpace) {
  const std::string text = "Account # 1234-5678 9012 was closed";
  auto found = of_category(run_patterns(text, 3), "ACCOUNT");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].start, 0u);
  // The number class takes the blank after the number; the word boundary then falls before "was".
  EXPECT_EQ(found[0].end, text.find("was"));
}

TEST(PatternPass, IdenticalSpanGoesToTheEarlierPass) {
  // A nine-digit number with a keyword: both SSN passes could claim "123-45-6789"'s span,
  // but only the strict pass records it.
  auto found = run_patterns("SSN 123-45-6789", 5);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_DOUBLE_EQ(found[0].confidence, 0.95);
}

TEST(PatternPass, OffsetsCountCodePoints) {
  const std::string text = "Zoë Ångström – SSN 123-45-6789";
  auto found = run_patterns(text, 3);
  ASSERT_EQ(found.size(), 1u);
  std::u32string u = to_u32(text);
  EXPECT_EQ(found[0].start, u.find(U"123"));
  EXPECT_EQ(found[0].end, u.size());
}

TEST(PatternPass, TokensAreMaskedButContextShowsThem) {
  const std::string text = "[[PERSON:001]] lives at 123 Main Street";
  auto found = run_patterns(text, 5);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].category, "ADDRESS");
  EXPECT_EQ(found[0].text, "123 Main Street");
  EXPECT_EQ(found[0].start, 24u);
  EXPECT_EQ(found[0].end, 39u);
  EXPECT_EQ(found[0].context, text);

  std::u32string masked = mask_tokens(to_u32("a [[SSN:1234]] [[SSN:12345]] [[ssn:123]] b"));
  EXPECT_EQ(to_utf8(masked), "a              [[SSN:12345]] [[ssn:123]] b");
}

TEST(PatternPass, NothingIsFoundInsideTokens) {
  // "[[ACCOUNT:123]]" would otherwise not match, but a phone-like ordinal run would; make
  // sure a masked token never yields a number.
  auto found = run_patterns("[[PHONE:0001]] [[CASE_NUM:1234]]-AB-12345", 5);
  EXPECT_TRUE(found.empty());
}

TEST(DetectionRecord, ContextIsCutAtBothEndsOfTheText) {
  std::u32string text = to_u32("abcdefghij0123456789ABCDEFGHIJ");  // 30 characters
  EXPECT_EQ(context_snippet(text, 10, 15), to_utf8(text));
  std::u32string long_text(200, U'x');
  EXPECT_EQ(context_snippet(long_text, 100, 110).size(), 90u);
}

TEST(DetectionRecord, JsonFormHasEightKeysUntilReconciliationAddsMore) {
  auto found = run_patterns("Email a@b.io now", 5);
  ASSERT_EQ(found.size(), 1u);
  Json j = found[0].to_dict();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"text", "category", "confidence", "ambiguous", "source", "start", "end",
                                            "context"}));
  EXPECT_EQ(dump_json_line(j),
            R"({"text": "a@b.io", "category": "EMAIL", "confidence": 0.95, "ambiguous": false, "source": "regex", )"
            R"("start": 6, "end": 12, "context": "Email a@b.io now"})");

  Detection d = found[0];
  d.confidence = 0.66666;
  d.aliases = {"x"};
  d.role = "Plaintiff";
  Json k = d.to_dict();
  EXPECT_EQ(format_json_float(k["confidence"].get<double>()), "0.667");
  EXPECT_EQ(k["aliases"], Json::array({"x"}));
  EXPECT_EQ(k["role"], "Plaintiff");
}

TEST(DetectionRecord, SensitivityIsClamped) {
  EXPECT_EQ(clamp_sensitivity(0), 1);
  EXPECT_EQ(clamp_sensitivity(-7), 1);
  EXPECT_EQ(clamp_sensitivity(3), 3);
  EXPECT_EQ(clamp_sensitivity(9), 5);
}

// ---- agreement with Python's re -------------------------------------------------------------

struct NamedPattern {
  std::string name;
  std::string_view source;
  bool ignorecase;
};

std::string awkward_text() {
  // Realistic matches next to the characters where PCRE2 and Python disagree by default:
  // information separators (Python \s), U+180E (PCRE2 \s only), dotted/dotless I and long s
  // (Python case folding), non-ASCII digits and letters around word boundaries.
  std::u32string t = to_u32(
      "Plaintiff SSN 123-45-6789, ss# 987 65 4321; social\x1fsecurity 111\x1c"
      "22\x1d"
      "3333. Mail j.doe@law-firm.com or x@y.z. Call (305) 555-0100, 1 305 555 0101, "
      "+1\x1e"
      "305.555.0102, 3055550103. Lives at 4521 N. Biscayne Blvd Apt 7, Miami, FL 33137-2201 and "
      "12 Ocean Drıve, 77 PALM CİRCLE #4, 9 ſtate Rd, 1 Elm\xE1\xA0\x8E"
      "Street. Case 2023-CA-004512 and 12-AB-123. Account #: 4400-1234 5678 end, "
      "acct 12345\xE2\x80\x83x, A/C: 98-7654. Parcel 01-23-45-678-9012-3456 and 01 23 45 678 9012 3456. "
      "٣٤٥-٦٧-٨٩٠١ and 123٤56789 and 12 Straße St and 55 Émile Zola Ave.\n"
      "PARCEL 12\x1f"
      "34\x1f"
      "56\x1f"
      "789\x1f"
      "0123\x1f"
      "4567 done");
  return to_utf8(t);
}

TEST(PatternPass, CompiledPatternsAgreeWithPythonRe) {
  if (std::system((python() + " -c 'import re' >/dev/null 2>&1").c_str()) != 0) GTEST_SKIP() << "python3 not available";
  const std::vector<NamedPattern> pats = {
      {"ssn_strict", SSN_STRICT_PATTERN, false},
      {"ssn_context", SSN_CONTEXT_PATTERN, false},
      {"ssn_keywords", SSN_KEYWORDS, true},
      {"email", EMAIL_PATTERN, false},
      {"phone", PHONE_PATTERN, false},
      {"address", ADDRESS_PATTERN, true},
      {"case_number", CASE_NUMBER_PATTERN, false},
      {"account", ACCOUNT_NUMBER_PATTERN, true},
      {"parcel", PARCEL_PATTERN, false},
  };
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("velmora_re_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string text = awkward_text();
  { std::ofstream(dir / "text.txt", std::ios::binary) << text; }
  Json request = {{"text_file", (dir / "text.txt").string()}, {"patterns", Json::array()}};
  for (const auto& p : pats)
    request["patterns"].push_back({{"name", p.name}, {"source", std::string(p.source)}, {"ignorecase", p.ignorecase}});
  { std::ofstream(dir / "request.json") << request.dump(); }
  std::string cmd =
      python() + " " + std::string(VELMORA_TEST_DATA) + "/detection/re_spans.py " + (dir / "request.json").string();
  auto reference = velmora::testing::run_command(cmd, velmora::testing::Stderr::Keep);
  ASSERT_EQ(reference.status, 0);
  const std::string& output = reference.output;
  fs::remove_all(dir);
  Json expected = Json::parse(output);

  std::u32string subject = to_u32(text);
  for (const auto& p : pats) {
    SCOPED_TRACE(p.name);
    Regex re = Regex::from_python(p.source, p.ignorecase ? CaseMode::Insensitive : CaseMode::Sensitive);
    Json got = Json::array();
    re.for_each_match(subject, [&](const RegexMatch& m) {
      Json entry = {m.start(), m.end()};
      if (m.matched(1) || p.source.find('(') != std::string_view::npos) {
        // Python reports (-1, -1) for a group that did not take part.
        if (expected[p.name].size() > 0 && expected[p.name][0].size() == 3)
          entry.push_back(m.matched(1) ? Json{m.start(1), m.end(1)} : Json{-1, -1});
      }
      got.push_back(entry);
    });
    EXPECT_EQ(got.dump(), expected[p.name].dump());
    EXPECT_GT(expected[p.name].size(), 0u) << "fixture should exercise every pattern";
  }
}

TEST(Regex, TranslatesPythonWhiteSpaceAndCaseFolding) {
  // \s: Python accepts U+001C..U+001F and rejects U+180E.
  Regex ws = Regex::from_python(R"(a\sb)");
  EXPECT_TRUE(
      ws.search(U"a\x1f"
                U"b"));
  EXPECT_TRUE(ws.search(U"a\u3000b"));
  EXPECT_FALSE(
      ws.search(U"a\u180e"
                U"b"));
  // Case-insensitive i accepts dotted and dotless I, also inside classes and scoped groups.
  EXPECT_TRUE(Regex::from_python("suite", CaseMode::Insensitive).search(U"SU\u0130TE"));
  EXPECT_TRUE(Regex::from_python("[a-z]+", CaseMode::Insensitive).search(U"\u0131"));
  EXPECT_TRUE(Regex::from_python("x(?i:suite)").search(U"xsu\u0131te"));
  EXPECT_FALSE(Regex::from_python("x(?i:s)uite").search(U"xSu\u0131te"));
  EXPECT_TRUE(Regex::from_python("x(?i:s)uite").search(U"xSuite"));
  // Lookbehind and group syntax pass through untouched.
  EXPECT_TRUE(Regex::from_python(R"((?<!\d)12)").search(U"a12"));
  EXPECT_FALSE(Regex::from_python(R"((?<!\d)12)").search(U"312"));
}

}  // namespace
}  // namespace velmora::engine

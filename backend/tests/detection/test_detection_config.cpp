// The detection configuration: built-in defaults, the three layers and their merge, saving,
// the checks on an update and how an update is applied.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "detection/detection_config.h"
#include "storage/path_guard.h"
#include "storage/safe_write.h"
#include "support/command.h"
#include "support/temp_home.h"
#include "util/ids.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using engine::default_config;
using engine::load_config;

// Takes the detection configuration through its whole life: layers are planted or saved under a
// temporary home, read back through load_config, and compared with the defaults and with merges
// built by hand. The fixture is made anew for each TEST_F, so files from one test do not reach the
// next. Its path helpers and write() go around the engine, which lets a test plant text that a
// save would not produce. The validation and apply tests need no home and work on JSON values in
// memory. Where the file form or the pattern rules must agree with Python, a python3 script is the
// judge.
class DetectionConfig : public ::testing::Test {
 protected:
  // A matter directory as the store lays it out (only the directory matters here).
  std::string new_matter() {
    // A new identifier per call lets one test hold two independent matters. Only the directory is
    // made, without a detection.json, so a new matter starts with no override.
    const std::string id = uuid4();
    fs::create_directories(home.cases() / id);
    return id;
  }
  // Spelled out here rather than asked of the engine, so a change of the location on disk makes
  // the tests fail.
  fs::path global_file() const { return home.path() / ".velmora" / "config" / "detection.json"; }
  fs::path matter_file(const std::string& id) const { return home.cases() / id / "detection.json"; }
  // Replaces what the file held before, which the loop over unusable layers relies on. The
  // temporary stream closes at the end of its statement, so the text is complete on disk before
  // the next load.
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // The result is dereferenced directly, so the file must exist: call this after a save.
  static std::string read(const fs::path& path) { return *storage::read_file_if_exists(path); }

  testing::TempHome home;
};

// Runs a python3 script over `file`; the script prints "ok" when its checks hold.
std::string python_check(const fs::path& file, const std::string& script) {
  // The script lands beside the file it checks. A test that counts the entries of a directory must
  // not run this on a file in that directory.
  const fs::path script_file = file.parent_path() / "check.py";
  std::ofstream(script_file) << script;
  // The data file reaches the script as sys.argv[1]. A failed assert ends the script before its
  // last print, so the comparison with "ok\n" fails.
  return testing::run_command(testing::system_python() + " " + script_file.string() + " " + file.string()).output;
}

// Checks the saved bytes and not the in-memory value. Python dicts keep the order of the file, so
// comparing json.dumps(d, indent=2) with the raw text pins indentation, ASCII escapes, key order
// and the absence of a final newline at once, and list(d) pins the order of the sections.
TEST_F(DetectionConfig, SavedDefaultsHaveTheDocumentedShapeAndFileForm) {
  engine::save_global_config(default_config());
  // The two built-in patterns are run by Python's re as well, so they must stay within syntax both
  // engines accept: the first has to pick "2024-CA-001234" out of "Case 2024-CA-001234 filed",
  // without the words around it.
  const std::string out = python_check(global_file(), R"PY(
import json, re, sys
raw = open(sys.argv[1], encoding="ascii").read()
d = json.loads(raw)
assert json.dumps(d, indent=2) == raw, "file form"
assert list(d) == ["_version", "_description", "engines", "categories", "skip_terms", "legal_term_words",
                   "custom_patterns", "org_indicators", "multi_pass"], list(d)
assert d["_version"] == 1
assert d["engines"]["ocr"] == {"provider": "easyocr", "dpi": 400, "languages": ["en"], "fallback": "tesseract"}
ner = d["engines"]["ner"]
assert list(ner) == ["provider", "model", "confidence_threshold", "fallback"]
assert ner["provider"] == "gliner" and ner["confidence_threshold"] == 0.4 and ner["fallback"] == "spacy"
assert re.fullmatch(r"[\w.-]+/[\w.-]+", ner["model"]), ner["model"]
cats = d["categories"]
assert list(cats) == ["PERSON", "ORG", "ADDRESS", "SSN", "PHONE", "EMAIL", "CASE_NUMBER", "ACCOUNT", "PARCEL",
                      "LOCATION", "DATE", "ID_NUMBER", "VEHICLE", "NETWORK", "DEMOGRAPHIC"]
for k, c in cats.items():
    extra = ["all_dates"] if k == "DATE" else []
    assert list(c) == ["enabled", "label", "token_prefix", "min_sensitivity", "description"] + extra and c["enabled"] is True
assert cats["DATE"]["all_dates"] is False
assert [cats[k]["token_prefix"] for k in ["DATE", "ID_NUMBER", "VEHICLE", "NETWORK"]] == ["DATE", "ID", "VEHICLE", "NET"]
assert cats["CASE_NUMBER"]["token_prefix"] == "CASE_NUM" and cats["CASE_NUMBER"]["label"] == "Case #"
assert [c["min_sensitivity"] for c in cats.values()] == [3, 4, 2, 1, 2, 1, 2, 3, 3, 5, 2, 1, 2, 2, 3]
s = d["skip_terms"]
assert list(s) == ["_description", "person", "organization", "global"]
assert (len(s["person"]), len(s["organization"]), len(s["global"])) == (22, 13, 10)
assert s["person"][-1] == "escrow items" and s["organization"][-1] == "tenant" and s["global"][0] == "judge"
assert len(d["legal_term_words"]["words"]) == 65 and d["legal_term_words"]["words"][-1] == "substitute"
assert "it's rejected" in d["legal_term_words"]["_description"]
w = d["org_indicators"]["words"]
assert len(w) == 42 and w[12:14] == ["p.a.", "n.a."] and w[-1] == "mortgage"
p = d["custom_patterns"]["patterns"]
assert [x["name"] for x in p] == ["florida_case_number", "florida_parcel_id"]
assert re.search(p[0]["regex"], "Case 2024-CA-001234 filed").group() == "2024-CA-001234"
assert re.search(p[1]["regex"], "Parcel 12-34-56-789-0123-4567").group() == "12-34-56-789-0123-4567"
m = d["multi_pass"]
assert m["enabled"] is True and [x["name"] for x in m["passes"]] == ["regex", "ner", "reconcile"]
print("ok")
)PY");
  EXPECT_EQ(out, "ok\n");
}

TEST_F(DetectionConfig, NoFilesGiveExactlyTheDefaults) {
  const std::string id = new_matter();
  EXPECT_EQ(load_config(), default_config());
  EXPECT_EQ(load_config(id), default_config());
  // A missing override reads as an empty object, not as null or an error.
  EXPECT_EQ(engine::load_matter_override(id), Json::object());

  // What a caller does with the result never reaches the defaults.
  Json changed = load_config();
  // One nested scalar and one nested list are changed, because a result that shared its inner
  // values with the defaults would show the change in the next load.
  changed["engines"]["ner"]["provider"] = "spacy";
  changed["skip_terms"]["person"].push_back("x");
  EXPECT_EQ(load_config(), default_config());
  EXPECT_EQ(default_config()["engines"]["ner"]["provider"], "gliner");
}

// The expected values are built in the order of the layers: defaults, then the global file, then
// matter a. Matter a covers the kinds of replacement: list over list, null over list, array over
// object and object over number.
TEST_F(DetectionConfig, LayersMergeObjectsAndReplaceEverythingElse) {
  const std::string a = new_matter();
  const std::string b = new_matter();
  // "extra" is unknown to the defaults, so it also shows that a layer may add keys. Matter a later
  // gives it an object; since the lower value is the number 1, there is nothing to merge into and
  // the object takes its place.
  write(global_file(), R"({"engines": {"ner": {"provider": "spacy"}}, "extra": 1})");
  write(matter_file(a), R"({"skip_terms": {"person": ["tenant"]}, "categories": {"PERSON": {"enabled": false}},
                            "legal_term_words": {"words": null}, "org_indicators": [], "extra": {"k": 2}})");

  Json expected_global = default_config();
  expected_global["engines"]["ner"]["provider"] = "spacy";
  expected_global["extra"] = 1;
  const Json global = load_config();
  EXPECT_EQ(global, expected_global);
  EXPECT_EQ(global.back(), 1) << "keys only in a layer come last";
  // Matter b has a directory but no detection.json, so anything carried over from matter a would
  // show up here.
  EXPECT_EQ(load_config(b), expected_global) << "another matter sees only the global layer";

  Json expected_a = expected_global;
  // A list replaces the whole list below it: the 22 default person terms are gone and "tenant"
  // alone remains. A matter that wants to add a term has to repeat the ones it keeps.
  expected_a["skip_terms"]["person"] = Json::array({"tenant"});
  expected_a["categories"]["PERSON"]["enabled"] = false;
  // A null in a layer is a value like any other. It does not remove the key or bring back the
  // default.
  expected_a["legal_term_words"]["words"] = nullptr;
  expected_a["org_indicators"] = Json::array();
  expected_a["extra"] = Json{{"k", 2}};
  const Json merged = load_config(a);
  EXPECT_EQ(merged, expected_a);
  // Comparing the dumps pins the order of keys: a replaced "person" list stays where the defaults
  // put it instead of moving to the end.
  EXPECT_EQ(merged["skip_terms"].dump(), expected_a["skip_terms"].dump()) << "key order kept";
  EXPECT_EQ(merged["categories"]["PERSON"].dump(), expected_a["categories"]["PERSON"].dump());

  // The override as stored, not merged.
  EXPECT_EQ(engine::load_matter_override(a), *storage::read_json_file(matter_file(a)));
}

TEST_F(DetectionConfig, DeepMergeLeavesItsInputsAlone) {
  // "a" is an object on both sides and merges: x stays 1, y becomes [3], and w is added after
  // them. "c" turns from an object into 5 but keeps its place after "b", although it comes first
  // in the upper layer. "d" is new and goes last.
  const Json base = Json::parse(R"({"a": {"x": 1, "y": [1, 2]}, "b": 2, "c": {"z": 1}})");
  const Json over = Json::parse(R"({"c": 5, "a": {"y": [3], "w": {"n": 1}}, "d": {"e": null}})");
  const Json base_copy = base, over_copy = over;
  const Json merged = engine::deep_merge(base, over);
  EXPECT_EQ(merged.dump(), R"({"a":{"x":1,"y":[3],"w":{"n":1}},"b":2,"c":5,"d":{"e":null}})");
  EXPECT_EQ(base, base_copy);
  EXPECT_EQ(over, over_copy);
}

// Each text is tried twice: as the global file with no matter file, then as the matter file over a
// sound global one. "[1, 2]" and "3" are valid JSON, so parsing is not enough: a layer must be an
// object at its top level. A file of no bytes counts as unusable too.
TEST_F(DetectionConfig, UnusableLayersAreSkipped) {
  const std::string id = new_matter();
  const Json good_global = Json::parse(R"({"engines": {"ocr": {"dpi": 300}}})");
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {{"not json", "not json"},
               {"empty", ""},
               {"cut off", R"({"engines": {"ocr": )"},
               {"array", "[1, 2]"},
               {"number", "3"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(global_file(), c.text);
    // Clears the bad matter file left by the previous case, so this half tests the global file
    // alone. In the first round there is nothing to remove, which fs::remove accepts without
    // throwing.
    fs::remove(matter_file(id));
    EXPECT_EQ(load_config(), default_config());
    EXPECT_EQ(load_config(id), default_config());

    // A bad matter layer over a good global one keeps the global one.
    write(global_file(), good_global.dump());
    write(matter_file(id), c.text);
    // A bad layer is dropped by itself: dpi 300 from the global file must survive a matter file
    // that cannot be used.
    EXPECT_EQ(load_config(id), engine::deep_merge(default_config(), good_global));
    EXPECT_EQ(engine::load_matter_override(id), Json::object());
  }
}

TEST_F(DetectionConfig, SavesWriteTheObjectAsGivenInFileForm) {
  const std::string id = new_matter();
  // These values are where JSON writers tend to differ: a non-ASCII letter, an escaped quote, a
  // short fraction, an empty object and an empty list. The letter is decoded by the parser here
  // and has to be escaped again on saving.
  const Json own = Json::parse(R"({"skip_terms": {"person": ["Jos\u00e9", "a\"b"]}, "n": 0.05, "e": {}, "l": []})");
  engine::save_matter_config(id, own);
  // The file holds just what was given. No defaults are mixed in, so later changes to the lower
  // layers still show through.
  EXPECT_EQ(read(matter_file(id)), dump_json_file(own));
  const std::string out = python_check(matter_file(id), R"PY(
import json, sys
raw = open(sys.argv[1], "rb").read()
assert all(b < 128 for b in raw) and not raw.endswith(b"\n")
d = json.loads(raw)
assert json.dumps(d, indent=2).encode() == raw
assert d["skip_terms"]["person"][0] == "Jos\u00e9" and d["n"] == 0.05
print("ok")
)PY");
  EXPECT_EQ(out, "ok\n");

  engine::save_global_config(Json{{"a", 1}});
  // The file form in its smallest example: two spaces of indentation and no newline at the end.
  EXPECT_EQ(read(global_file()), "{\n  \"a\": 1\n}");
  // The helper write() is not used for the global file in this test, because it would create the
  // config directory itself with ordinary permissions before the save could.
  struct stat st {};
  ASSERT_EQ(::stat(global_file().parent_path().c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the config directory is owner-only";
  // Saved through a temporary file and a rename: nothing else is left beside the file.
  size_t entries = 0;
  // The comparison adds 1 for each entry other than detection.json, so a temporary file left
  // behind makes the sum greater than 0.
  for (const auto& e : fs::directory_iterator(global_file().parent_path())) entries += e.path() != global_file();
  EXPECT_EQ(entries, 0u);
}

// Covers a step upwards, an empty name and both kinds of slash; the backslash is refused even on
// systems where it is an ordinary character. Loading and saving must both throw, since each builds
// a path from the identifier.
TEST_F(DetectionConfig, RefusedMatterIdentifiersNeverBecomePaths) {
  for (const std::string bad : {"../config", "..", "", "a/b", "a\\b"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(engine::load_config(bad), storage::PathTraversalError);
    EXPECT_THROW(engine::save_matter_config(bad, Json::object()), storage::PathTraversalError);
  }
  // "../config" names a directory called config, like the one that holds the global file, so a
  // save that followed it might have written there.
  EXPECT_FALSE(fs::exists(global_file()));
}

// ---- update checks ----

TEST(DetectionConfigValidation, FirstFailureInOrderWithExactMessages) {
  // Checks run in a fixed order: NER provider, threshold, OCR provider, categories, patterns. Rows
  // with two faults pin it: "abbyy" stands before "flair" in one update, yet the NER message is
  // returned, so the order of keys in the update does not matter.
  const std::string ner_list = "Must be one of: builtin, gliner, regex_only, spacy";
  const std::string categories =
      "Valid: ACCOUNT, ADDRESS, CASE_NUMBER, DATE, DEMOGRAPHIC, EMAIL, ID_NUMBER, LOCATION, NETWORK, ORG, PARCEL, "
      "PERSON, PHONE, SSN, VEHICLE";
  // Values that are not strings appear in messages the way Python prints them: true as True, and a
  // list with double quotes around an item that holds an apostrophe. A null provider or threshold
  // counts as not given. Both bounds are accepted, 0.05 and 0.95, while the string "0.5" and false
  // are refused. A pattern without a name is reported as '?', one whose name is null as 'None'.
  struct Case {
    const char* body;
    std::string error;  // empty: accepted
  } cases[] = {
      {R"({})", ""},
      {R"({"engines": {"ner": {"provider": "spacy"}}})", ""},
      {R"({"engines": {"ner": {"provider": "builtin"}}})", ""},
      {R"({"engines": {"ner": {"provider": null, "confidence_threshold": null}}})", ""},
      {R"({"engines": {"ner": {"provider": "flair"}}})", "Invalid NER provider 'flair'. " + ner_list},
      {R"({"engines": {"ner": {"provider": ""}}})", "Invalid NER provider ''. " + ner_list},
      {R"({"engines": {"ner": {"provider": 5}}})", "Invalid NER provider '5'. " + ner_list},
      {R"({"engines": {"ner": {"provider": true}}})", "Invalid NER provider 'True'. " + ner_list},
      {R"({"engines": {"ner": {"provider": ["gliner", "it's"]}}})",
       "Invalid NER provider '['gliner', \"it's\"]'. " + ner_list},
      {R"({"engines": {"ner": {"confidence_threshold": 0.05}}})", ""},
      {R"({"engines": {"ner": {"confidence_threshold": 0.95}}})", ""},
      {R"({"engines": {"ner": {"confidence_threshold": 0.04}}})", "confidence_threshold must be between 0.05 and 0.95"},
      {R"({"engines": {"ner": {"confidence_threshold": 0.96}}})", "confidence_threshold must be between 0.05 and 0.95"},
      {R"({"engines": {"ner": {"confidence_threshold": 1}}})", "confidence_threshold must be between 0.05 and 0.95"},
      {R"({"engines": {"ner": {"confidence_threshold": "0.5"}}})",
       "confidence_threshold must be between 0.05 and 0.95"},
      {R"({"engines": {"ner": {"confidence_threshold": false}}})",
       "confidence_threshold must be between 0.05 and 0.95"},
      {R"({"engines": {"ner": {"provider": "x", "confidence_threshold": 7}}})",
       "Invalid NER provider 'x'. " + ner_list},
      {R"({"engines": {"ocr": {"provider": "paddleocr"}}})", ""},
      {R"({"engines": {"ocr": {"provider": "abbyy"}}})",
       "Invalid OCR provider 'abbyy'. Must be one of: easyocr, paddleocr, tesseract"},
      {R"({"engines": {"ocr": {"provider": "abbyy"}, "ner": {"provider": "flair"}}})",
       "Invalid NER provider 'flair'. " + ner_list},
      // Entries that are not objects have nothing to check.
      {R"({"engines": {"ner": "flair", "ocr": ["abbyy"]}})", ""},
      {R"({"categories": {"PERSON": {"enabled": false}, "SALARY": {}, "WAGE": {}}})",
       "Unknown category 'SALARY'. " + categories},
      {R"({"categories": {"person": 1}})", "Unknown category 'person'. " + categories},
      {R"({"categories": {"SALARY": {}}, "engines": {"ner": {"provider": "flair"}}})",
       "Invalid NER provider 'flair'. " + ner_list},
      {R"({"custom_patterns": {"patterns": [{"name": "ok", "regex": "\\d{3}"}, {"name": "bad", "regex": "(["}]}})",
       "Invalid regex in pattern 'bad': missing terminating ] for character class at position 2"},
      {R"({"custom_patterns": {"patterns": [{"regex": "a{2,1}"}]}})",
       "Invalid regex in pattern '?': numbers out of order in {} quantifier at position 5"},
      {R"({"custom_patterns": {"patterns": [{"name": null, "regex": 12}]}})",
       "Invalid regex in pattern 'None': first argument must be string or compiled pattern"},
      {R"({"custom_patterns": {"patterns": [{"name": "n", "regex": null}]}})",
       "Invalid regex in pattern 'n': first argument must be string or compiled pattern"},
      {R"({"custom_patterns": {"patterns": ["([", {"name": "no regex"}, 3]}})", ""},
      {R"({"custom_patterns": {"patterns": {"regex": "(["}}})", ""},
      {R"({"custom_patterns": {"patterns": "(["}})", ""},
      {R"({"custom_patterns": {"patterns": [{"name": "bad", "regex": "(["}]},
           "categories": {"SALARY": {}}})",
       "Unknown category 'SALARY'. " + categories},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto error = engine::validate_config_update(Json::parse(c.body));
    if (c.error.empty()) {
      EXPECT_EQ(error, std::nullopt);
    } else {
      // The placeholder keeps the failure readable when an update is accepted that should have
      // been refused; reading an empty optional would not.
      EXPECT_EQ(error.value_or("(accepted)"), c.error);
    }
  }
}

TEST(DetectionConfigValidation, HostilePatternsFailQuicklyInsteadOfCompilingForever) {
  // The first three must compile: scoped flags with a lookbehind, Python's named groups, and
  // Unicode classes. The repeats are short to write but huge when expanded: 65535 times 65535 is
  // over four billion copies of "ab", and 65535 times 20 copies of eight letters is about 10.5
  // million characters. They run into two different limits, hence the two messages.
  struct Case {
    std::string pattern;
    std::string message_start;  // empty: compiles
  } cases[] = {
      {R"((?i:\bsmith\b)|(?<=Case )\d+)", ""},
      {R"((?P<year>\d{4})-(?P=year))", ""},
      {R"(\p{Lu}\w+)", ""},
      {"(?:(?:ab){65535}){65535}", "regular expression is too large"},
      {"(?:(?:abcdefgh){65535}){20}", "failed to allocate heap memory"},
      {std::string(engine::MAX_CUSTOM_PATTERN_LENGTH + 1, 'a'), "pattern string is longer than the limit"},
      {std::string(300, '(') + std::string(300, ')'), "parentheses are too deeply nested"},
      {"\\", "\\ at end of pattern"},
  };
  for (const auto& c : cases) {
    // Cuts the label short, as some of these patterns are hundreds of characters long or more.
    SCOPED_TRACE(c.pattern.substr(0, 40));
    auto error = engine::check_custom_pattern(c.pattern);
    if (c.message_start.empty()) {
      EXPECT_EQ(error, std::nullopt);
    } else {
      // Has to be an ASSERT, because the next line dereferences the error.
      ASSERT_TRUE(error.has_value());
      // With a start position of 0, rfind can match only at the beginning, so this is a prefix
      // test. The rest of the message, such as a position, is left open.
      EXPECT_EQ(error->rfind(c.message_start, 0), 0u) << *error;
    }
  }
  // Together with the row that is one character longer, this pins the limit as inclusive.
  EXPECT_EQ(engine::check_custom_pattern(std::string(engine::MAX_CUSTOM_PATTERN_LENGTH, 'a')), std::nullopt);
}

// The patterns Python's re refuses are refused here as well, and the other way round.
TEST(DetectionConfigValidation, AgreesWithPythonOnCommonPatterns) {
  // Only syntax that both engines judge alike belongs here. \p{Lu}\w+, accepted in the test above,
  // would break the agreement, since Python's re refuses \p.
  const Json patterns =
      Json::array({R"(\b\d{2,4}-[A-Z]{2,4}-\d{3,8}\b)", "([", "(?<=a+)b", "a{2,1}", "*a", "a)",
                   R"((?i)acme\s+(inc|llc))", R"([A-Z]{2}\d{6})", "(?P<x>a)(?P=x)", "(?<=ab)c", "[z-a]", "a**", "\\"});
  // There is no temporary home in this test, so it makes a directory of its own. The new
  // identifier keeps runs at the same time apart, and python_check can put its script there.
  const fs::path dir = fs::temp_directory_path() / ("velmora-re-" + uuid4());
  fs::create_directories(dir);
  const fs::path list = dir / "patterns.json";
  std::ofstream(list) << patterns.dump();
  // Prints one digit per pattern and no newline, so the output can be compared directly. For the
  // list above Python gives 1000001111000.
  const std::string out = python_check(list, R"PY(
import json, re, sys
for p in json.load(open(sys.argv[1])):
    try:
        re.compile(p)
        print(1, end="")
    except re.error:
        print(0, end="")
)PY");
  fs::remove_all(dir);
  std::string ours;
  // check_custom_pattern returns the error, so a value means refused and becomes '0'.
  for (const auto& p : patterns) ours += engine::check_custom_pattern(p.get<std::string>()) ? '0' : '1';
  EXPECT_EQ(ours, out);
}

// ---- applying an update ----

TEST(DetectionConfigApply, SectionsMergeOrReplaceAsDocumented) {
  // Categories and engines merge field by field into entries that exist; the word list, skip term
  // and pattern sections are replaced whole. A null expect_changes marks the second kind, where
  // the update itself is the expectation. Replacing legal_term_words with one word therefore also
  // drops its _description. The unknown engine "gpu" is left out.
  struct Case {
    const char* name;
    const char* update;
    const char* expect_changes;  // merged over the defaults to give the expected result
  } cases[] = {
      {"category field", R"({"categories": {"PERSON": {"min_sensitivity": 2, "color": "red"}}})",
       R"({"categories": {"PERSON": {"min_sensitivity": 2, "color": "red"}}})"},
      {"non-object value skipped", R"({"categories": {"PERSON": false, "ORG": {"enabled": false}}})",
       R"({"categories": {"ORG": {"enabled": false}}})"},
      {"empty categories", R"({"categories": {}})", R"({})"},
      {"engine field", R"({"engines": {"ner": {"provider": "spacy"}, "gpu": {"on": true}}})",
       R"({"engines": {"ner": {"provider": "spacy"}}})"},
      {"engine lists replace", R"({"engines": {"ocr": {"languages": ["de"]}}})",
       R"({"engines": {"ocr": {"languages": ["de"]}}})"},
      {"empty skip terms", R"({"skip_terms": {}})", nullptr},
      {"word lists", R"({"legal_term_words": {"words": ["lien"]}, "org_indicators": {"words": []}})", nullptr},
      {"patterns", R"({"custom_patterns": {"patterns": []}})", nullptr},
      {"nulls and other keys ignored", R"({"skip_terms": null, "multi_pass": {"enabled": false}, "_version": 9})",
       R"({})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json update = Json::parse(c.update);
    Json config = default_config();
    engine::apply_config_updates(config, update);
    Json expected = default_config();
    if (c.expect_changes) {
      expected = engine::deep_merge(expected, Json::parse(c.expect_changes));
    } else {
      // Assigning to a key that exists keeps its place, so the dumps can be compared for order as
      // well.
      for (const auto& [key, value] : update.items()) expected[key] = value;
    }
    EXPECT_EQ(config, expected);
    EXPECT_EQ(config.dump(), expected.dump()) << "key order";
  }
}

// The lower layers decide which entries exist: PERSON and ner are known there, so they may be
// created in the empty override, while "gpu" is not. ORG is known too, but 3 is not an object, so
// no entry is made for it. The new entries hold just the given fields and no copies from below.
TEST(DetectionConfigApply, MatterOverrideGainsOnlyTheGivenFields) {
  const Json update = Json::parse(R"({"categories": {"PERSON": {"enabled": false}, "ORG": 3},
                                       "engines": {"ner": {"provider": "builtin"}, "gpu": {"on": true}},
                                       "skip_terms": {"person": ["tenant"]}})");
  const Json lower = default_config();
  Json own = Json::object();
  engine::apply_config_updates(own, update, &lower);
  EXPECT_EQ(own.dump(), R"({"categories":{"PERSON":{"enabled":false}},"engines":{"ner":{"provider":"builtin"}},)"
                        R"("skip_terms":{"person":["tenant"]}})");

  // A second update merges into the entries the first one created.
  engine::apply_config_updates(own, Json::parse(R"({"categories": {"PERSON": {"label": "Party"}}})"), &lower);
  // "enabled" comes from the first update and must outlive the second, which names only the label.
  EXPECT_EQ(own["categories"].dump(), R"({"PERSON":{"enabled":false,"label":"Party"}})");

  // Without lower layers only existing entries change; the section is still set.
  Json bare = Json::object();
  engine::apply_config_updates(bare, Json::parse(R"({"categories": {"PERSON": {"enabled": false}}})"));
  // With an empty config and no lower layers, nothing vouches for PERSON, so the field is dropped
  // and an empty section remains.
  EXPECT_EQ(bare.dump(), R"({"categories":{}})");
}

}  // namespace
}  // namespace velmora

// Routes under /api/config/detection, called through the assembled application.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "detection/detection_config.h"
#include "storage/audit_logger.h"
#include "storage/safe_write.h"
#include "support/app_client.h"
#include "support/command.h"
#include "support/temp_home.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using engine::default_config;
using testing::AppClient;
using testing::Reply;
using testing::TempHome;

// Exercises the detection settings in their two layers: a global file laid over the built-in
// defaults, and a matter's own file laid over the global result. The helpers send updates and read
// the stored files directly, so a test can tell what a reply shows from what was saved. A global
// update stores the whole configuration, while a matter update stores just its overrides and adds
// an audit event. Expected values are built with the engine's own deep_merge and compared mostly
// as serialized text, which makes key order count as well.
constexpr const char* kGlobal = "/api/config/detection";

class ConfigRoutes : public ::testing::Test {
 protected:
  // Uses EXPECT because ASSERT returns without a value and so does not compile in a function that
  // returns a string.
  std::string new_matter() {
    auto reply = client.post("/api/cases", Json{{"name", "Smith v. Jones"}});
    EXPECT_EQ(reply.status, 201);
    return reply.json()["matter_id"].get<std::string>();
  }
  Reply put(const std::string& path, const Json& body) { return client.call("PUT", path, body.dump()); }
  static std::string matter_path(const std::string& id) { return std::string(kGlobal) + "/" + id; }
  fs::path global_file() const { return home.path() / ".velmora" / "config" / "detection.json"; }
  fs::path matter_file(const std::string& id) const { return home.cases() / id / "detection.json"; }
  // Dereferences the result unchecked, so the file must exist and hold valid JSON.
  static Json stored(const fs::path& file) { return *storage::read_json_file(file); }
  // Builds an expected configuration by laying a few changes, written as JSON text, over a base.
  static Json with(const Json& base, const char* changes) { return engine::deep_merge(base, Json::parse(changes)); }
  static std::string detail(const Reply& reply) { return reply.json()["detail"].get<std::string>(); }

  TempHome home;
  AppClient client;
};

TEST_F(ConfigRoutes, GetGivesTheDefaultsUntilSomethingIsSaved) {
  const Reply reply = client.get(kGlobal);
  ASSERT_EQ(reply.status, 200);
  // The whole body is compared as text, so a change in key order or number format fails here too.
  EXPECT_EQ(reply.body, dump_json_wire(default_config()));
  EXPECT_FALSE(fs::exists(global_file())) << "reading writes nothing";
}

TEST_F(ConfigRoutes, GlobalUpdateChangesOneValueAndSavesTheWholeConfiguration) {
  // "other" is not a known section and is dropped: the expected value below leaves it out. Inside
  // "ner" just the provider changes, and its model, threshold and fallback stay.
  const Reply reply = put(kGlobal, Json::parse(R"({"engines": {"ner": {"provider": "spacy"}}, "other": 1})"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json expected = with(default_config(), R"({"engines": {"ner": {"provider": "spacy"}}})");
  EXPECT_EQ(reply.body, dump_json_wire(expected));
  // The file and the reply hold the same data but are written by different functions, so their
  // bytes are compared separately.
  EXPECT_EQ(*storage::read_file_if_exists(global_file()), dump_json_file(expected));
  EXPECT_EQ(client.get(kGlobal).body, reply.body);

  // The stored bytes are what python3 writes for the same object.
  const fs::path script = home.path() / "check.py";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // script before python3 runs it.
  std::ofstream(script) << "import json, sys\n"
                           "raw = open(sys.argv[1], 'rb').read()\n"
                           "d = json.loads(raw)\n"
                           "assert json.dumps(d, indent=2).encode() == raw\n"
                           "assert d['engines']['ner'] == {'provider': 'spacy', 'model': d['engines']['ner']['model'],"
                           " 'confidence_threshold': 0.4, 'fallback': 'spacy'}\n"
                           "print('ok')\n";
  EXPECT_EQ(
      testing::run_command(testing::system_python() + " " + script.string() + " " + global_file().string()).output,
      "ok\n");

  // No audit event for the global file: no matter gets one.
  const std::string id = new_matter();
  // The matter exists before this second global update, so an event wrongly written to matters
  // would show up in its log.
  ASSERT_EQ(put(kGlobal, Json{{"skip_terms", Json::object()}}).status, 200);
  for (const auto& record : storage::read_audit_log(id)) EXPECT_NE(record["event"], "detection_config.updated");
}

TEST_F(ConfigRoutes, UpdatesApplyToTheirSections) {
  // The two kinds of update need different expectations. Categories and engines are merged into
  // what is there, so an empty categories object changes nothing. Skip terms and custom patterns
  // replace the whole section, so an empty object empties it.
  struct Case {
    const char* name;
    const char* body;
    const char* changes;  // over the previous configuration; nullptr: the given sections replace
  } cases[] = {
      {"category field", R"({"categories": {"PERSON": {"min_sensitivity": 2}}})",
       R"({"categories": {"PERSON": {"min_sensitivity": 2}}})"},
      {"empty categories", R"({"categories": {}})", "{}"},
      {"empty skip terms", R"({"skip_terms": {}})", nullptr},
      {"threshold low bound", R"({"engines": {"ner": {"confidence_threshold": 0.05}}})",
       R"({"engines": {"ner": {"confidence_threshold": 0.05}}})"},
      {"threshold high bound", R"({"engines": {"ner": {"confidence_threshold": 0.95}}})",
       R"({"engines": {"ner": {"confidence_threshold": 0.95}}})"},
      {"built-in recogniser", R"({"engines": {"ner": {"provider": "builtin"}}})",
       R"({"engines": {"ner": {"provider": "builtin"}}})"},
      {"patterns", R"({"custom_patterns": {"patterns": [{"name": "matter", "regex": "M-\\d{4}"}]}})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting again from the defaults lets the expected value be worked out from default_config
    // alone, without carrying over earlier cases.
    ASSERT_EQ(client.call("POST", std::string(kGlobal) + "/reset").status, 200);
    const Json body = Json::parse(c.body);
    const Reply reply = put(kGlobal, body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    Json expected = default_config();
    if (c.changes) {
      expected = with(expected, c.changes);
    } else {
      for (const auto& [key, value] : body.items()) expected[key] = value;
    }
    EXPECT_EQ(reply.body, dump_json_wire(expected));
    EXPECT_EQ(*storage::read_file_if_exists(global_file()), dump_json_file(expected));
  }
  // The first case set min_sensitivity to 2 for PERSON; the later resets have removed it again.
  const Json person = client.get(kGlobal).json()["categories"]["PERSON"];
  EXPECT_EQ(person, default_config()["categories"]["PERSON"]);

  // A section replaced by a smaller object is stored as given, but loading lays the stored
  // file over the defaults again, so the defaults' other keys show up on the next read.
  const Json only_person = Json::parse(R"({"person": ["tenant"]})");
  // The reply and the file show the replaced section as sent, with "person" as its one key.
  EXPECT_EQ(put(kGlobal, Json{{"skip_terms", only_person}}).json()["skip_terms"], only_person);
  EXPECT_EQ(stored(global_file())["skip_terms"], only_person);
  Json reread = default_config()["skip_terms"];
  reread["person"] = Json::array({"tenant"});
  EXPECT_EQ(client.get(kGlobal).json()["skip_terms"], reread);
}

TEST_F(ConfigRoutes, RefusedUpdatesAnswer422AndWriteNothing) {
  const std::string id = new_matter();
  // Saves something first, so that the check at the end compares real bytes and not just the
  // absence of a file.
  ASSERT_EQ(put(kGlobal, Json{{"skip_terms", Json{{"person", Json::array({"tenant"})}}}}).status, 200);
  const std::string before = *storage::read_file_if_exists(global_file());
  // Several rows pin the edges of a rule. The thresholds 0.04 and 0.96 lie just outside the range
  // whose ends, 0.05 and 0.95, are accepted, and "0.5" is refused because it is a string. The row
  // with a bad regex also carries valid skip terms, which must not be saved on their own.
  struct Case {
    const char* body;
    const char* detail;  // nullptr: the framework's validation reply
  } cases[] = {
      {R"({"engines": {"ner": {"provider": "flair"}}})",
       "Invalid NER provider 'flair'. Must be one of: builtin, gliner, regex_only, spacy"},
      {R"({"engines": {"ner": {"confidence_threshold": 0.04}}})", "confidence_threshold must be between 0.05 and 0.95"},
      {R"({"engines": {"ner": {"confidence_threshold": 0.96}}})", "confidence_threshold must be between 0.05 and 0.95"},
      {R"({"engines": {"ner": {"confidence_threshold": "0.5"}}})",
       "confidence_threshold must be between 0.05 and 0.95"},
      {R"({"engines": {"ocr": {"provider": "abbyy"}}})",
       "Invalid OCR provider 'abbyy'. Must be one of: easyocr, paddleocr, tesseract"},
      {R"({"categories": {"SALARY": {"enabled": true}}})",
       "Unknown category 'SALARY'. Valid: ACCOUNT, ADDRESS, CASE_NUMBER, DATE, DEMOGRAPHIC, EMAIL, ID_NUMBER, "
       "LOCATION, NETWORK, ORG, PARCEL, PERSON, PHONE, SSN, VEHICLE"},
      {R"({"skip_terms": {}, "custom_patterns": {"patterns": [{"name": "bad", "regex": "(["}]}})",
       "Invalid regex in pattern 'bad': missing terminating ] for character class at position 2"},
      {R"({"categories": []})", nullptr},
      {R"({"skip_terms": "none"})", nullptr},
      {R"([1])", nullptr},
      {R"(not json)", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    // Both layers go through the same checks and must give the same answer.
    for (const std::string& path : {std::string(kGlobal), matter_path(id)}) {
      SCOPED_TRACE(std::string(c.body) + " at " + path);
      const Reply reply = client.call("PUT", path, c.body);
      ASSERT_EQ(reply.status, 422) << reply.body;
      if (c.detail) {
        EXPECT_EQ(reply.body, dump_json_wire(Json{{"detail", c.detail}}));
      } else {
        // The two kinds of refusal differ in shape: rules about the settings give a single string,
        // and validation of the body's structure gives a list of errors.
        EXPECT_TRUE(reply.json()["detail"].is_array()) << reply.body;
      }
    }
  }
  EXPECT_EQ(*storage::read_file_if_exists(global_file()), before);
  // No refused update may leave an override file behind for the matter.
  EXPECT_FALSE(fs::exists(matter_file(id)));
  EXPECT_EQ(storage::read_audit_log(id).size(), 1u) << "only matter.created";

  const Reply typed = put(kGlobal, Json{{"categories", Json::array()}});
  EXPECT_EQ(typed.json()["detail"][0]["type"], "dict_type");
  EXPECT_EQ(typed.json()["detail"][0]["loc"], Json::parse(R"(["body", "categories"])"));
}

TEST_F(ConfigRoutes, ResetRestoresTheBuiltInDefaults) {
  // Changes three sections away from their defaults, one of them by emptying it, so that the reset
  // has something to undo in each.
  ASSERT_EQ(put(kGlobal, Json::parse(R"({"categories": {"SSN": {"enabled": false}}, "org_indicators": {},
                                          "engines": {"ocr": {"dpi": 200}}})"))
                .status,
            200);
  const Reply reset = client.call("POST", std::string(kGlobal) + "/reset");
  ASSERT_EQ(reset.status, 200);
  EXPECT_EQ(reset.body, dump_json_wire(default_config()));
  // Reset writes the full defaults to the file; it does not delete it.
  EXPECT_EQ(*storage::read_file_if_exists(global_file()), dump_json_file(default_config()));
  EXPECT_EQ(client.get(kGlobal).body, dump_json_wire(default_config()));
}

TEST_F(ConfigRoutes, UnknownOrRefusedMattersAre404AfterTheBodyCheck) {
  const std::string missing = "00000000-0000-4000-8000-000000000000";
  // Besides an unknown ID, the list tries an encoded path that climbs out of the folder, a name
  // made of dots, and "reset", which is a route for POST but is read as a matter ID by GET and
  // PUT.
  for (const std::string& id : {missing, std::string("..%2F.."), std::string("..."), std::string("reset")}) {
    SCOPED_TRACE(id);
    const Reply get = client.get(matter_path(id));
    EXPECT_EQ(get.status, 404);
    EXPECT_EQ(get.body, R"({"detail":"Matter not found"})");
    const Reply ok_body = put(matter_path(id), Json{{"skip_terms", Json::object()}});
    EXPECT_EQ(ok_body.status, 404);
    EXPECT_EQ(ok_body.body, R"({"detail":"Matter not found"})");
    // The category is unknown and so is the matter. The answer is 422, which shows that the body
    // is checked before the matter is looked up.
    const Reply bad_body = put(matter_path(id), Json::parse(R"({"categories": {"SALARY": {}}})"));
    EXPECT_EQ(bad_body.status, 422);
  }
  // Looking up a missing matter must not create its folder.
  EXPECT_FALSE(fs::exists(home.cases() / missing));
  EXPECT_FALSE(fs::exists(global_file()));
  // The path exists for GET and PUT, so another method is answered with 405 and not 404.
  EXPECT_EQ(client.call("POST", matter_path(missing)).status, 405);
}

TEST_F(ConfigRoutes, MatterUpdateWritesOnlyItsOverridesAndAnAuditEvent) {
  const std::string id = new_matter();
  // A second matter without overrides, used below to show that changes to the first do not leak.
  const std::string other = new_matter();
  ASSERT_EQ(put(kGlobal, Json::parse(R"({"engines": {"ner": {"provider": "spacy"}}})")).status, 200);
  const Json global = client.get(kGlobal).json();
  // A matter with no file of its own reads exactly as the global configuration.
  EXPECT_EQ(client.get(matter_path(id)).json(), global);

  const Json skip = Json::parse(R"({"person": ["tenant"], "global": []})");
  const Reply reply = put(matter_path(id), Json{{"skip_terms", skip}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The matter's skip_terms are laid over the global ones.
  Json expected = engine::deep_merge(global, Json{{"skip_terms", skip}});
  // Lists are replaced whole, not joined: "person" becomes just "tenant". Keys the matter does not
  // mention, such as "organization", still come from the layer below.
  EXPECT_EQ(expected["skip_terms"]["person"], Json::array({"tenant"}));
  EXPECT_EQ(expected["skip_terms"]["organization"], default_config()["skip_terms"]["organization"]);
  EXPECT_EQ(reply.body, dump_json_wire(expected));
  // The file holds the override alone, while the reply shows it merged with the global settings.
  // Saving the merged form would freeze the global values for this matter.
  EXPECT_EQ(*storage::read_file_if_exists(matter_file(id)), dump_json_file(Json{{"skip_terms", skip}}));
  const Json log = storage::read_audit_log(id);
  EXPECT_EQ(log.back()["event"], "detection_config.updated");
  EXPECT_EQ(log.back().size(), 2u) << log.back().dump();

  // Category and engine changes on a fresh override take effect, for this matter only.
  const Reply second = put(matter_path(id), Json::parse(R"({"categories": {"PERSON": {"enabled": false}},
                                           "engines": {"ocr": {"dpi": 300}}})"));
  ASSERT_EQ(second.status, 200) << second.body;
  expected = with(expected, R"({"categories": {"PERSON": {"enabled": false}}, "engines": {"ocr": {"dpi": 300}}})");
  EXPECT_EQ(second.body, dump_json_wire(expected));
  // The second update is added to the stored override, so the earlier skip terms stay. Comparing
  // the dumps also fixes the order, with the new sections after the old one.
  EXPECT_EQ(stored(matter_file(id)).dump(), Json::parse(R"({"skip_terms": {"person": ["tenant"], "global": []},
                            "categories": {"PERSON": {"enabled": false}}, "engines": {"ocr": {"dpi": 300}}})")
                                                .dump());
  EXPECT_EQ(client.get(matter_path(id)).body, second.body);
  EXPECT_EQ(client.get(matter_path(other)).json(), global);
  EXPECT_EQ(client.get(kGlobal).json(), global);

  // The global layer still shows through where the matter does not override it.
  ASSERT_EQ(put(kGlobal, Json::parse(R"({"engines": {"ocr": {"dpi": 600, "fallback": "none"}}})")).status, 200);
  // The global file now says dpi 600, but the matter's own 300 wins. The fallback is set globally
  // and not by the matter, so the new "none" shows through.
  const Json merged = client.get(matter_path(id)).json();
  EXPECT_EQ(merged["engines"]["ocr"]["dpi"], 300);
  EXPECT_EQ(merged["engines"]["ocr"]["fallback"], "none");
}

TEST_F(ConfigRoutes, DamagedFilesAreSkippedOnRead) {
  const std::string id = new_matter();
  // Nothing has been saved globally yet, so the folder is made here; the matter's folder came with
  // the matter.
  fs::create_directories(global_file().parent_path());
  std::ofstream(global_file()) << "not json";
  // Valid JSON, but a list and not an object, so it is skipped just like text that does not parse.
  std::ofstream(matter_file(id)) << "[1, 2]";
  EXPECT_EQ(client.get(kGlobal).body, dump_json_wire(default_config()));
  EXPECT_EQ(client.get(matter_path(id)).body, dump_json_wire(default_config()));

  // An update replaces the damaged matter file with the override alone.
  ASSERT_EQ(put(matter_path(id), Json{{"org_indicators", Json::object()}}).status, 200);
  EXPECT_EQ(stored(matter_file(id)).dump(), R"({"org_indicators":{}})");
}

// Each request changes a different category; none of the changes may be lost.
TEST_F(ConfigRoutes, ConcurrentUpdatesKeepEveryChange) {
  const std::string id = new_matter();
  const std::vector<std::string> categories = engine::valid_categories();
  // Two slots per category. Thread i writes slots 2i and 2i + 1 and no others, so the threads need
  // no lock, and the results are read after the joins.
  std::vector<int> statuses(categories.size() * 2, 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < categories.size(); ++i) {
    // The index is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the joined threads.
    threads.emplace_back([&, i] {
      // Label and category share an index, so a change that was lost or landed in the wrong place
      // can be told from its number.
      const Json body{{"categories", Json{{categories[i], Json{{"label", "L" + std::to_string(i)}}}}}};
      statuses[2 * i] = put(kGlobal, body).status;
      statuses[2 * i + 1] = put(matter_path(id), body).status;
    });
  }
  for (auto& t : threads) t.join();
  for (int status : statuses) EXPECT_EQ(status, 200);
  const Json global = stored(global_file());
  const Json own = stored(matter_file(id));
  for (size_t i = 0; i < categories.size(); ++i) {
    // The global file holds complete categories, so the label is picked out of the other fields.
    // The matter's file must hold the label and nothing else, which the next line checks as exact
    // text.
    EXPECT_EQ(global["categories"][categories[i]]["label"], "L" + std::to_string(i)) << categories[i];
    EXPECT_EQ(own["categories"][categories[i]].dump(), R"({"label":"L)" + std::to_string(i) + R"("})") << categories[i];
  }
  size_t events = 0;
  // Each comparison adds 1 or 0. The total must equal the number of categories, since each thread
  // made one matter update and the global updates log nothing.
  for (const auto& record : storage::read_audit_log(id)) events += record["event"] == "detection_config.updated";
  EXPECT_EQ(events, categories.size());
}

}  // namespace
}  // namespace velmora

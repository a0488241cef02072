// Detection over HTTP follows the detection configuration of the matter (global and matter
// layers merged): the detection route, its stream, batches, verify and encode without
// annotations.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "ner_pass/ner.h"
#include "storage/matter_store.h"
#include "support/app_client.h"
#include "support/temp_home.h"

namespace velmora {
namespace {

using testing::AppClient;
using testing::CollectingSink;
using testing::TempHome;

// Each of the four items here stands for one category: client number, address, telephone number
// and loan number. Expected values are spelled out again in the tests, so a change to this text
// must be carried into them.
const std::string kText =
    "Client no. VX-20931. Notices to 135 South Dearborn Street, Suite 1850, Chicago, Illinois 60603; "
    "call (312) 555-0142 about Loan No. 4082217659.";

// Each test gets its own home, matter and stored letter. Members are built in the order declared
// and destroyed in reverse, so the home exists before the client and outlasts it.
class DetectionSettingsRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Patterns only: the configuration is the subject, not the recogniser.
    engine::reset_shared_ner_recognizer(engine::BuiltinLoader());
    matter = new_matter();
    doc = storage::save_document(matter, "letter.txt", kText, kText)["doc_id"];
  }
  // The shared recogniser outlives the fixture object, so it is reset again here and a following
  // test does not inherit what this one loaded.
  void TearDown() override { engine::reset_shared_ner_recognizer(engine::BuiltinLoader()); }

  std::string new_matter() { return storage::create_matter("Settings matter")["matter_id"]; }
  // The status is not checked here: callers assert it themselves, which lets the same helper serve
  // both accepted and refused settings.
  testing::Reply put(const std::string& path, const Json& body) const { return client.call("PUT", path, body.dump()); }

  // Category -> distinct texts, from the plain route.
  std::map<std::string, std::set<std::string>> detect(const std::string& matter_id, const std::string& doc_id) const {
    const auto reply = client.post("/api/cases/" + matter_id + "/detect?doc_id=" + doc_id, Json::object());
    // This must be EXPECT, since a fatal assertion can only stand in a function returning void. A
    // failed request is recorded and the code below still runs.
    EXPECT_EQ(reply.status, 200) << reply.body;
    std::map<std::string, std::set<std::string>> out;
    // The parsed reply needs a name: looping directly over a member of the temporary would leave
    // the loop with a dangling reference.
    const Json body = reply.json();
    // Sets drop repeats, so the tests compare which texts were found, not how often.
    for (const auto& d : body["structured_detections"])
      out[d["category"].get<std::string>()].insert(d["text"].get<std::string>());
    last_reply = reply.body;
    return out;
  }

  TempHome home;
  AppClient client;
  std::string matter;
  std::string doc;
  // Holds the body of the latest detection for failure messages; mutable because the const helper
  // writes it.
  mutable std::string last_reply;
};

// The baseline must be taken before the settings are written, as they persist for the rest of the
// test. Each route is then held to the same two surviving categories.
TEST_F(DetectionSettingsRoutes, EveryDetectingRouteFollowsTheMattersConfiguration) {
  auto before = detect(matter, doc);
  // Indexing the map inserts an empty set for a missing category, so a miss fails the comparison
  // instead of throwing. The checks for absence use count, which inserts nothing.
  ASSERT_EQ(before["ADDRESS"],
            (std::set<std::string>{"135 South Dearborn Street, Suite 1850, Chicago, Illinois 60603"}))
      << last_reply;
  ASSERT_TRUE(before["PHONE"].count("(312) 555-0142"));
  // Without the custom pattern the client number is not reported, so its later appearance can only
  // come from the matter's layer.
  EXPECT_FALSE(before.count("CASE_NUMBER"));

  // The global layer skips the telephone number; the matter switches addresses off and adds the
  // firm's client numbers.
  ASSERT_EQ(put("/api/config/detection", Json::parse(R"({"skip_terms": {"global": ["(312) 555-0142"]}})")).status, 200);
  // The matter id in the path selects the matter's layer. The raw string needs its J delimiter
  // because the regex contains a parenthesis followed by a quote, which would end a plain raw
  // literal.
  const auto updated = put("/api/config/detection/" + matter, Json::parse(R"J({
      "categories": {"ADDRESS": {"enabled": false}},
      "custom_patterns": {"patterns": [
        {"name": "client_number", "regex": "(?i:client no\\.)\\s*([A-Z]{2}-\\d{5})", "category": "CASE_NUMBER",
         "min_sensitivity": 1}]}})J"));
  ASSERT_EQ(updated.status, 200) << updated.body;

  auto after = detect(matter, doc);
  EXPECT_FALSE(after.count("ADDRESS"));
  EXPECT_FALSE(after.count("PHONE"));
  // The pattern matches "Client no. VX-20931", but only its captured group becomes the detected
  // text.
  EXPECT_EQ(after["CASE_NUMBER"], (std::set<std::string>{"VX-20931"}));
  // Neither layer mentions accounts, so this shows that the settings removed only what they name.
  EXPECT_EQ(after["ACCOUNT"], (std::set<std::string>{"4082217659"}));

  // The stream's final event carries the same detections.
  http::Response streamed = client.raw("POST", "/api/cases/" + matter + "/detect-stream?doc_id=" + doc);
  // The reply carries a callable instead of a finished body; nothing is collected until it is run
  // with a sink.
  ASSERT_TRUE(streamed.stream);
  CollectingSink sink;
  streamed.stream(sink);
  ASSERT_FALSE(sink.events.empty());
  const Json& complete = sink.events.back();
  ASSERT_EQ(complete["event"], "complete");
  std::set<std::string> categories;
  for (const auto& d : complete["structured_detections"]) categories.insert(d["category"].get<std::string>());
  EXPECT_EQ(categories, (std::set<std::string>{"CASE_NUMBER", "ACCOUNT"}));

  // A batch counts what the configured detection finds.
  http::Response batch = client.raw("POST", "/api/cases/" + matter + "/batch", Json{{"doc_ids", {doc}}}.dump());
  ASSERT_TRUE(batch.stream);
  CollectingSink batch_sink;
  batch.stream(batch_sink);
  // The event is looked up by name, so the test does not depend on its place in the stream. The
  // iterator is dereferenced below, hence the fatal assertion.
  const auto done = std::find_if(batch_sink.events.begin(), batch_sink.events.end(),
                                 [](const Json& e) { return e["event"] == "document.completed"; });
  ASSERT_NE(done, batch_sink.events.end());
  // The two are VX-20931 and 4082217659; with the address and the telephone number it would be
  // four.
  EXPECT_EQ((*done)["entities_found"], 2);

  // Verify reports, and encode without annotations replaces, only what the configuration finds.
  const auto verified = client.post("/api/cases/" + matter + "/verify", Json{{"text", kText}});
  ASSERT_EQ(verified.status, 200) << verified.body;
  std::set<std::string> missed;
  const Json verify_reply = verified.json();
  for (const auto& m : verify_reply["missed"]) missed.insert(m["category"].get<std::string>());
  EXPECT_EQ(missed, (std::set<std::string>{"CASE_NUMBER", "ACCOUNT"}));
  const auto encoded = client.post("/api/cases/" + matter + "/encode", Json{{"text", kText}});
  ASSERT_EQ(encoded.status, 200) << encoded.body;
  const std::string text = encoded.json()["encoded_text"];
  EXPECT_NE(text.find("135 South Dearborn Street"), std::string::npos);
  EXPECT_NE(text.find("(312) 555-0142"), std::string::npos);
  EXPECT_EQ(text.find("VX-20931"), std::string::npos);
  EXPECT_EQ(text.find("4082217659"), std::string::npos);

  // Another matter sees the global layer only.
  const std::string other = new_matter();
  const std::string other_doc = storage::save_document(other, "letter.txt", kText, kText)["doc_id"];
  auto elsewhere = detect(other, other_doc);
  // The text is the same as in the first matter, so differences come from the configuration alone:
  // the address is back, the telephone number stays skipped.
  EXPECT_TRUE(elsewhere.count("ADDRESS"));
  EXPECT_FALSE(elsewhere.count("PHONE"));
  EXPECT_FALSE(elsewhere.count("CASE_NUMBER"));
}

TEST_F(DetectionSettingsRoutes, ConfidenceFloorsAndTheirChecks) {
  // The other test finds this address under default settings, so its absence here is the work of
  // the 0.9 floor.
  ASSERT_EQ(
      put("/api/config/detection/" + matter, Json::parse(R"({"categories": {"ADDRESS": {"min_confidence": 0.9}}})"))
          .status,
      200);
  EXPECT_FALSE(detect(matter, doc).count("ADDRESS"));

  struct Case {
    const char* body;
    const char* detail;
  };
  // A number out of range and a value of the wrong type share one message. The last case pins the
  // full list of valid categories, so adding a category means editing it.
  const Case cases[] = {
      {R"({"categories": {"ADDRESS": {"min_confidence": 1.5}}})", "min_confidence of ADDRESS must be between 0 and 1"},
      {R"({"categories": {"ORG": {"min_confidence": "high"}}})", "min_confidence of ORG must be between 0 and 1"},
      {R"({"custom_patterns": {"patterns": [{"name": "pay", "regex": "\\d+", "category": "SALARY"}]}})",
       "Unknown category 'SALARY' in pattern 'pay'. Valid: ACCOUNT, ADDRESS, CASE_NUMBER, DATE, DEMOGRAPHIC, EMAIL, "
       "ID_NUMBER, LOCATION, NETWORK, ORG, PARCEL, PERSON, PHONE, SSN, VEHICLE"},
  };
  for (const auto& c : cases) {
    // Both layers must refuse the same bodies. The first element is made a std::string explicitly
    // because a braced list needs elements of one type.
    for (const std::string& path : {std::string("/api/config/detection"), "/api/config/detection/" + matter}) {
      const auto reply = put(path, Json::parse(c.body));
      EXPECT_EQ(reply.status, 422) << c.body;
      EXPECT_EQ(reply.json()["detail"], c.detail);
    }
  }
}

}  // namespace
}  // namespace velmora

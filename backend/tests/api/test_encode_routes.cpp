// Routes /encode, /verify and /decode, called through the assembled application.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "ner_pass/ner.h"
#include "redaction/redaction_service.h"
#include "storage/audit_logger.h"
#include "storage/safe_write.h"
#include "support/app_client.h"
#include "support/temp_home.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::AppClient;
using testing::TempHome;

// GoogleTest builds a new fixture for each test, so no matter, map or audit log carries over. The
// helpers cover the common path: new_matter makes the id, encode posts the text, and stored_map
// reads what the route left on disk.
class EncodeRoutes : public ::testing::Test {
 protected:
  // Uses EXPECT and not ASSERT because the ASSERT macros return without a value and so compile
  // only in functions returning void.
  std::string new_matter() {
    auto reply = client.post("/api/cases", Json{{"name", "Smith v. Jones"}});
    EXPECT_EQ(reply.status, 201);
    return reply.json()["matter_id"].get<std::string>();
  }
  fs::path map_file(const std::string& id) const { return home.cases() / id / "entity_map.json"; }
  // Dereferences the result without a check, so the map file must exist when this is called. It
  // reads the file anew each time and thus sees the latest save.
  Json stored_map(const std::string& id) const { return *storage::read_json_file(map_file(id)); }
  std::string base(const std::string& id) const { return "/api/cases/" + id; }
  // Null annotations leave the member out of the body, while an empty array is sent as it is. The
  // tests need both forms, since the route must also cope with a body that lacks the member.
  testing::Reply encode(const std::string& id, const std::string& text, const Json& annotations) {
    Json body{{"text", text}};
    if (!annotations.is_null()) body["annotations"] = annotations;
    return client.post(base(id) + "/encode", body);
  }
  static Json person(const std::string& value) { return Json{{"text", value}, {"category", "PERSON"}}; }

  // Members are built in this order and destroyed in reverse, so the home is there before the
  // client and outlives it.
  TempHome home;
  AppClient client;
};

TEST_F(EncodeRoutes, AnnotatedEncodeReplacesMarkerAndPlainValue) {
  const std::string id = new_matter();
  auto reply =
      encode(id, "Client [PERSON: John Smith] called; John Smith will sign.", Json::array({person("John Smith")}));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json out = reply.json();
  // The marker is replaced whole, brackets and label included, and the plain name gets the same
  // token, because both stand for one value.
  EXPECT_EQ(out["encoded_text"], "Client [[PERSON:001]] called; [[PERSON:001]] will sign.");
  ASSERT_EQ(out["entity_count"], 1);
  // Comparing the dumped string checks the order of the members as well as their values.
  EXPECT_EQ(out["entities"][0].dump(), R"({"type":"PERSON","ordinal":1,"canonical":"John Smith","category":"PERSON",)"
                                       R"("status":"active","aliases":[],"token":"[[PERSON:001]]"})");
  EXPECT_TRUE(out["elapsed_ms"].is_number_integer());
  std::vector<std::string> keys;
  for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"encoded_text", "entities", "entity_count", "elapsed_ms", "from_map"}));
  EXPECT_EQ(out["from_map"], Json::array());

  const Json log = storage::read_audit_log(id);
  const Json& last = log.back();
  EXPECT_EQ(last["event"], "encode.completed");
  // Counts entities, not replacements: the token stands twice in the text, yet one is logged.
  EXPECT_EQ(last["tokens_applied"], 1);
  EXPECT_TRUE(last["elapsed_ms"].is_number_integer());
}

TEST_F(EncodeRoutes, LooseTokenWithBlankIsStrippedAsMarker) {
  const std::string id = new_matter();
  auto reply = encode(id, "See [[PERSON: 1]] and Jane", Json::array({person("Jane")}));
  ASSERT_EQ(reply.status, 200);
  // The inner [PERSON: 1] is read as a marker around the value 1, which leaves [1] in the outer
  // brackets. The loose token takes no ordinal, so Jane gets 001.
  EXPECT_EQ(reply.json()["encoded_text"], "See [1] and [[PERSON:001]]");
}

TEST_F(EncodeRoutes, MergeOnSaveKeepsStoreMembersAndAnnotationsAbsentFromText) {
  const std::string id = new_matter();
  // A member the application does not know is put into the map by hand, to show that a save merges
  // into the stored file instead of writing a new one.
  Json before = stored_map(id);
  before["custom"] = "kept";
  storage::atomic_write_json(map_file(id), before);

  // The name does not occur in the text, so the text comes back unchanged, but the annotation
  // still registers an entity.
  auto reply = encode(id, "nothing to see", Json::array({person("Nobody Here")}));
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json()["encoded_text"], "nothing to see");
  EXPECT_EQ(reply.json()["entities"][0]["canonical"], "Nobody Here");

  const Json after = stored_map(id);
  std::vector<std::string> keys;
  for (auto it = after.begin(); it != after.end(); ++it) keys.push_back(it.key());
  // The order counts too: the known members keep their places and the added one stays last.
  EXPECT_EQ(keys, (std::vector<std::string>{"matter_id", "schema_version", "created_at", "updated_at", "entities",
                                            "_reverse", "_next_ordinals", "custom"}));
  EXPECT_EQ(after["matter_id"], id);
  EXPECT_EQ(after["created_at"], before["created_at"]);
  EXPECT_EQ(after["_reverse"], (Json{{"[[PERSON:001]]", "Nobody Here"}}));
  // Ordinal 1 went to the new entity, so the next person gets 2.
  EXPECT_EQ(after["_next_ordinals"]["PERSON"], 2);
  // The count refresh saw the new entity.
  EXPECT_EQ(client.get(base(id)).json()["entity_count"], 1);
}

TEST_F(EncodeRoutes, MissingMapFile) {
  const std::string id = new_matter();
  // Creating the matter wrote a map; removing it leaves a matter that exists without one.
  fs::remove(map_file(id));
  // Without annotations the map is required.
  auto reply = encode(id, "SSN 123-45-6789", Json());
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, R"({"detail":"Matter not found"})");
  // With annotations the matter starts from an empty map.
  reply = encode(id, "Jane Roe", Json::array({person("Jane Roe")}));
  ASSERT_EQ(reply.status, 200);
  const Json saved = stored_map(id);
  std::vector<std::string> keys;
  for (auto it = saved.begin(); it != saved.end(); ++it) keys.push_back(it.key());
  // A map begun from nothing holds only what saving needs. The members written at creation, such
  // as matter_id and created_at, are not made up again.
  EXPECT_EQ(keys, (std::vector<std::string>{"entities", "_reverse", "_next_ordinals", "updated_at"}));
}

TEST_F(EncodeRoutes, EncodeWithoutAnnotationsDetectsAndListsWholeMap) {
  const std::string id = new_matter();
  // Puts two entities into the map that the later text does not mention, so that a listing of the
  // whole map differs from a listing of what was found.
  ASSERT_EQ(
      encode(id, "x", Json::array({person("Zed Zulu"), Json{{"text", "Paris"}, {"category", "LOCATION"}}})).status,
      200);
  // Null leaves annotations out, the array sends an empty list, and both must lead to detection.
  // The second round finds the same values again and must reuse their tokens, not hand out 002.
  for (const Json& annotations : {Json(), Json::array()}) {
    auto reply = encode(id, "SSN 123-45-6789, mail jane.roe@example.com", annotations);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Json out = reply.json();
    EXPECT_EQ(out["encoded_text"], "SSN [[SSN:001]], mail [[EMAIL:001]]");
    std::vector<std::string> tokens;
    for (const auto& e : out["entities"]) tokens.push_back(e["token"]);
    // Every active entity, in display order: LOCATION after all listed types.
    EXPECT_EQ(tokens, (std::vector<std::string>{"[[PERSON:001]]", "[[EMAIL:001]]", "[[SSN:001]]", "[[LOCATION:001]]"}));
    EXPECT_EQ(out["entity_count"], 4);
    // Two tokens stand in the text, but the logged number is that of the whole listing, 4.
    EXPECT_EQ(storage::read_audit_log(id).back()["tokens_applied"], 4);
  }
}

TEST_F(EncodeRoutes, DisplayOrderByTypeRankThenOrdinal) {
  const std::string id = new_matter();
  Json annotations = Json::array();
  // The types are given out of display order, so the expected list cannot come about by keeping
  // the input order. Two categories are also rewritten: CASE_NUMBER becomes CASE_NUM and the
  // lower-case date becomes DATE.
  for (const auto& [value, category] : std::vector<std::pair<std::string, std::string>>{{"Lyon", "LOCATION"},
                                                                                        {"B Person", "PERSON"},
                                                                                        {"9-CV-123", "CASE_NUMBER"},
                                                                                        {"Acme", "ORG"},
                                                                                        {"A Person", "PERSON"},
                                                                                        {"p@x.io", "EMAIL"},
                                                                                        {"Lot 7", "PARCEL"},
                                                                                        {"1 Main St", "ADDRESS"},
                                                                                        {"555-1234", "PHONE"},
                                                                                        {"123-45-6789", "SSN"},
                                                                                        {"ACCT 99", "ACCOUNT"},
                                                                                        {"March", "date"}})
    annotations.push_back(Json{{"text", value}, {"category", category}});
  // The text may be empty here, unlike in verify, so the entities come from the annotations alone.
  auto reply = encode(id, "", annotations);
  ASSERT_EQ(reply.status, 200);
  const Json out = reply.json();
  std::vector<std::string> tokens;
  for (const auto& e : out["entities"]) tokens.push_back(e["token"]);
  EXPECT_EQ(tokens,
            (std::vector<std::string>{"[[PERSON:001]]", "[[PERSON:002]]", "[[ORG:001]]", "[[ADDRESS:001]]",
                                      "[[EMAIL:001]]", "[[PHONE:001]]", "[[SSN:001]]", "[[ACCOUNT:001]]",
                                      "[[CASE_NUM:001]]", "[[PARCEL:001]]", "[[LOCATION:001]]", "[[DATE:001]]"}));
}

TEST_F(EncodeRoutes, ErrorsAndValidation) {
  // Well formed, but no matter has it, so it passes the guard and fails on lookup.
  const std::string unknown = "0b7e6d3c-1111-4222-8333-444455556666";
  const std::string bad = "..hidden";  // refused by the identifier guard
  struct Case {
    std::string path;
    Json body;
    int status;
    // The same malformed id is answered in two ways: encode without annotations and decode say
    // 400, while encode with annotations and verify say 404. A change to the shared lookup can
    // easily blur this.
    std::string detail;
  } cases[] = {
      {base(bad) + "/encode", Json{{"text", "x"}}, 400, "Invalid matter ID"},
      {base(bad) + "/encode", Json{{"text", "x"}, {"annotations", Json::array({person("x")})}}, 404,
       "Matter not found"},
      {base(unknown) + "/encode", Json{{"text", "x"}}, 404, "Matter not found"},
      {base(bad) + "/decode", Json{{"text", "x"}}, 400, "Invalid matter ID"},
      {base(unknown) + "/decode", Json{{"text", "x"}}, 404, "Matter not found"},
      {base(bad) + "/verify", Json{{"text", "x"}}, 404, "Matter not found"},
  };
  for (const auto& c : cases) {
    auto reply = client.post(c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << c.path;
    EXPECT_EQ(reply.json(), (Json{{"detail", c.detail}})) << c.path;
  }
  const std::string id = new_matter();
  // In order: no text, a text that is a number, an annotation without a category, an annotation
  // that is a bare string, and annotations that are no list.
  const Json invalid[] = {
      Json::object(),
      Json{{"text", 5}},
      Json{{"text", "x"}, {"annotations", Json::array({Json{{"text", "x"}}})}},
      Json{{"text", "x"}, {"annotations", Json::array({"John"})}},
      Json{{"text", "x"}, {"annotations", "John"}},
  };
  for (const auto& body : invalid) EXPECT_EQ(client.post(base(id) + "/encode", body).status, 422) << body;
  EXPECT_EQ(client.post(base(id) + "/verify", Json{{"text", ""}}).status, 422);
  // Sensitivity 6 and 0 lie outside the accepted range; another test sends 3 and gets a result.
  EXPECT_EQ(client.post(base(id) + "/verify", Json{{"text", "x"}, {"sensitivity", 6}}).status, 422);
  EXPECT_EQ(client.post(base(id) + "/verify", Json{{"text", "x"}, {"sensitivity", 0}}).status, 422);
  EXPECT_EQ(client.post(base(id) + "/decode", Json::object()).status, 422);
  auto reply =
      client.post(base(id) + "/encode", Json{{"text", "x"}, {"annotations", Json::array({Json{{"text", "x"}}})}});
  // The location is a path into the body, with the position in the list as a number, so a client
  // can find the faulty annotation.
  EXPECT_EQ(reply.json()["detail"][0]["loc"], (Json::array({"body", "annotations", 0, "category"})));
}

TEST_F(EncodeRoutes, VerifyFindsNothingAndWritesNothing) {
  const std::string id = new_matter();
  // Raw bytes are kept, not parsed JSON, so even a rewritten time stamp in an otherwise equal map
  // would show.
  const std::string before = storage::read_file_if_exists(map_file(id)).value();
  auto reply = client.post(base(id) + "/verify", Json{{"text", "[[PERSON:001]]  [[SSN:002]] \n"}});
  ASSERT_EQ(reply.status, 200);
  // Tokens already in the text are not taken for missed values. With nothing missed the improved
  // text is null and not a copy of the input.
  EXPECT_EQ(reply.body, R"({"missed_count":0,"missed":[],"improved_text":null,"entities":[]})");
  EXPECT_EQ(storage::read_file_if_exists(map_file(id)).value(), before);
}

TEST_F(EncodeRoutes, VerifyRegistersWhatItFinds) {
  const std::string id = new_matter();
  // One SSN stands here twice and must get one token for both places. The token in front is
  // unknown to this new matter and has to pass through untouched.
  const std::string text = "[[PERSON:001]] SSN 123-45-6789 and 123-45-6789; write to a.b@example.org";
  auto reply = client.post(base(id) + "/verify", Json{{"text", text}, {"sensitivity", 3}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json out = reply.json();
  EXPECT_EQ(out["improved_text"], "[[PERSON:001]] SSN [[SSN:001]] and [[SSN:001]]; write to [[EMAIL:001]]");
  ASSERT_EQ(out["missed"].size(), 2u);
  EXPECT_EQ(out["missed_count"], 2);
  // Collected in a set because the order of the missed groups is not part of the check.
  std::set<std::string> categories;
  for (const auto& m : out["missed"]) {
    categories.insert(m["category"]);
    EXPECT_EQ(m["type_code"], m["category"]);
    EXPECT_EQ(m["count"], m["values"].size());
  }
  EXPECT_EQ(categories, (std::set<std::string>{"SSN", "EMAIL"}));
  EXPECT_EQ(out["entities"][0]["token"], "[[EMAIL:001]]");  // display order: EMAIL before SSN
  // The values are the matter's entities now, adopted or not.
  EXPECT_EQ(stored_map(id)["entities"].size(), 2u);
  EXPECT_EQ(storage::read_audit_log(id).back()["event"], "matter.created");  // verify logs nothing
}

TEST_F(EncodeRoutes, DecodeCountsAndWarnings) {
  const std::string id = new_matter();
  // Sets up what the table relies on: John Smith is [[PERSON:001]] and Old Name is [[PERSON:002]].
  // No other type has an entity, so ORG and SSN tokens cannot be resolved.
  ASSERT_EQ(encode(id, "", Json::array({person("John Smith"), person("Old Name")})).status, 200);

  struct Case {
    std::string text;
    std::string decoded;
    // Each occurrence counts, including repaired ones. The first row has PERSON:001 twice and
    // ORG:009 once, so 3 are found and 2 resolved. Text that cannot be read as a token, such as
    // [[SALARY:001]], is in neither number.
    int found, resolved;
    // Repeats are kept, in the order of the text: SSN:004 is listed twice. The matching warning
    // counts 3 as well but names each token once.
    Json unresolved;
    // Compared as a whole list, so wording, number and order of the warnings are all fixed. An
    // empty list means that a clean decode stays silent.
    Json warnings;
  } cases[] = {
      {"[[PERSON:001]] met [[PERSON:001]] and [[ORG:009]]", "John Smith met John Smith and [[ORG:009]]", 3, 2,
       Json::array({"[[ORG:009]]"}), Json::array({"1 unrecognized token(s): [[ORG:009]]"})},
      {"Dear [[ person : 1 ]],", "Dear John Smith,", 1, 1, Json::array(),
       Json::array({"1 token variant(s) were normalized before decoding"})},
      {"plain text, Person 4 and Case 12", "plain text, Person 4 and Case 12", 0, 0, Json::array(),
       Json::array({"No tokens found in this text",
                    "Possible rewritten token: \"Person 4\" (AI may have expanded a token)",
                    "Possible rewritten token: \"Case 12\" (AI may have expanded a token)"})},
      {"[[SSN:004]] [[SSN:005]] [[SSN:004]] [[SALARY:001]]", "[[SSN:004]] [[SSN:005]] [[SSN:004]] [[SALARY:001]]", 3, 0,
       Json::array({"[[SSN:004]]", "[[SSN:005]]", "[[SSN:004]]"}),
       Json::array({"3 unrecognized token(s): [[SSN:004]], [[SSN:005]]",
                    "1 text(s) look like tokens but could not be read: [[SALARY:001]]"})},
      // Loosely written tokens the map knows are repaired; whatever else looks like a token is named.
      {"[PERSON:001], (person:1), [[PERSON 1]], {PERSON-002} and [[PERSON:001]",
       "John Smith, John Smith, John Smith, Old Name and John Smith", 5, 5, Json::array(),
       Json::array({"5 token variant(s) were normalized before decoding"})},
      {"[PERSON:099], [[PERSN:001]] and [[PERSON:10000]]", "[PERSON:099], [[PERSN:001]] and [[PERSON:10000]]", 0, 0,
       Json::array(),
       Json::array(
           {"No tokens found in this text",
            "3 text(s) look like tokens but could not be read: [PERSON:099], [[PERSN:001]], [[PERSON:10000]]"})},
      // Prose in brackets is not a token.
      {"(see page 12) [[PERSON:001]]", "(see page 12) John Smith", 1, 1, Json::array(), Json::array()},
  };
  for (const auto& c : cases) {
    auto reply = client.post(base(id) + "/decode", Json{{"text", c.text}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Json out = reply.json();
    EXPECT_EQ(out["decoded_text"], c.decoded) << c.text;
    EXPECT_EQ(out["tokens_found"], c.found) << c.text;
    EXPECT_EQ(out["tokens_resolved"], c.resolved) << c.text;
    EXPECT_EQ(out["tokens_unresolved"], c.unresolved) << c.text;
    EXPECT_EQ(out["warnings"], c.warnings) << c.text;
    const Json last = storage::read_audit_log(id).back();
    EXPECT_EQ(last["event"], "text.decoded");
    EXPECT_EQ(last["tokens_found"], c.found);
    EXPECT_EQ(last["tokens_resolved"], c.resolved);
    // The reply lists the unresolved tokens, while the log holds only their number.
    EXPECT_EQ(last["tokens_unresolved"], c.unresolved.size());
  }
}

TEST_F(EncodeRoutes, RetiredTokenStillDecodesAndUnknownOnesStayUnresolved) {
  const std::string id = new_matter();
  ASSERT_EQ(encode(id, "", Json::array({person("Gone Person")})).status, 200);
  Json map = stored_map(id);
  // Only the status is changed by hand; the token and its value stay in the map. Text encoded
  // before an entity was retired must still decode.
  map["entities"][0]["status"] = "retired";
  storage::atomic_write_json(map_file(id), map);
  auto out = client.post(base(id) + "/decode", Json{{"text", "[[PERSON:001]] [[PERSON:002]]"}}).json();
  // Ordinal 2 was never given out, so its token stays in the text as it was.
  EXPECT_EQ(out["decoded_text"], "Gone Person [[PERSON:002]]");
  EXPECT_EQ(out["tokens_unresolved"], Json::array({"[[PERSON:002]]"}));
}

// The round trip a user makes: encode, hand the text to an outside tool, decode its answer.
TEST_F(EncodeRoutes, RoundTripThroughAnOutsideTool) {
  const std::string id = new_matter();
  auto encoded =
      encode(id, "Jane Roe sued Richard Poe.", Json::array({person("Jane Roe"), person("Richard Poe")})).json();
  ASSERT_EQ(encoded["encoded_text"], "[[PERSON:001]] sued [[PERSON:002]].");
  // The answer alters both tokens. The first keeps its brackets and can be repaired to
  // [[PERSON:001]]; Person 2 has lost them and could be ordinary prose, so it is left alone and
  // only reported.
  const std::string answer = "Summary: [[ person : 1 ]] is the plaintiff; Person 2 is the defendant.";
  auto out = client.post(base(id) + "/decode", Json{{"text", answer}}).json();
  EXPECT_EQ(out["decoded_text"], "Summary: Jane Roe is the plaintiff; Person 2 is the defendant.");
  EXPECT_EQ(out["warnings"], (Json::array({"1 token variant(s) were normalized before decoding",
                                           "Possible rewritten token: \"Person 2\" (AI may have expanded a token)"})));
}

// Fifty requests on one matter at once, each with a new value: none may lose another's entity.
TEST_F(EncodeRoutes, ConcurrentEncodesKeepEveryEntity) {
  const std::string id = new_matter();
  constexpr int kRequests = 50;
  // Sized before the threads start, so each thread writes its own element and no vector grows
  // meanwhile. That is why no lock is needed here.
  std::vector<int> statuses(kRequests, 0);
  std::vector<std::string> tokens(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    // The index is captured by value, because the loop changes it while earlier threads may still
    // be running.
    threads.emplace_back([&, i] {
      const std::string value = "Person Number " + std::to_string(i);
      auto reply = encode(id, "Signed by " + value + ".", Json::array({person(value)}));
      statuses[i] = reply.status;
      // With annotations the reply lists this request's entity and not the whole map. Otherwise
      // the first entry would be the same for every thread and the tokens could not differ.
      if (reply.status == 200) tokens[i] = reply.json()["entities"][0]["token"];
    });
  }
  // Results are read only after the join, which also keeps the assertions on the main thread.
  for (auto& t : threads) t.join();
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(statuses[i], 200) << i;
  // Fifty different tokens mean that no ordinal was given out twice.
  EXPECT_EQ(std::set<std::string>(tokens.begin(), tokens.end()).size(), static_cast<size_t>(kRequests));

  const Json map = stored_map(id);
  ASSERT_EQ(map["entities"].size(), static_cast<size_t>(kRequests));
  std::set<std::string> stored_tokens;
  for (const auto& [token, value] : map["_reverse"].items()) stored_tokens.insert(token);
  EXPECT_EQ(stored_tokens, std::set<std::string>(tokens.begin(), tokens.end()));
  // After 50 persons the next ordinal is 51, so none was lost or skipped either.
  EXPECT_EQ(map["_next_ordinals"]["PERSON"], kRequests + 1);
  EXPECT_EQ(client.get(base(id)).json()["entity_count"], kRequests);
}

TEST_F(EncodeRoutes, ALongTextWhoseClientLeftIsGivenUpAndNothingIsKeptOrLogged) {
  const std::string id = new_matter();
  // Gives decode a token it can resolve, and gives the map and the log a state to be compared
  // with.
  ASSERT_EQ(encode(id, "John Smith signed.", Json::array({person("John Smith")})).status, 200);
  const Json map_before = stored_map(id);
  const size_t log_before = storage::read_audit_log(id).size();
  for (const std::string route : {"decode", "encode", "verify"}) {
    SCOPED_TRACE(route);
    std::string text;
    // Eight times the size of a piece leaves plenty of reading undone when the client goes at the
    // third ask.
    while (text.size() < 8 * engine::TEXT_PIECE_BYTES)
      text += route == "decode" ? "The call from [[PERSON:001]] was noted.\n"
                                : "Mr. Daniel Okafor called 312-555-1000 about it.\n";
    http::Request req;
    req.method = "POST";
    req.path = base(id) + "/" + route;
    req.body = Json{{"text", text}}.dump();
    req.headers.emplace("Content-Type", "application/json");
    std::atomic<int> asked{0};
    req.stop_token = http::StopToken([&] { return ++asked > 2; });
    const http::Response res = client.app().handle(req);
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.body, R"({"detail":"The request was cancelled"})");
    // Asks one and two say stay and the third says gone. A fourth would mean that work went on
    // after that answer.
    EXPECT_LE(asked.load(), 3) << "the text was read on after the client had left";
    EXPECT_EQ(stored_map(id), map_before);
    EXPECT_EQ(storage::read_audit_log(id).size(), log_before);
  }
}

// Encoding a long text takes as long as reading it for values: a client that leaves once
// detection is done (or that sent its own annotations, so nothing is detected) is given up
// between the pieces of the encoding too, before anything is kept.
TEST_F(EncodeRoutes, AClientThatLeavesWhileItsTextIsEncodedIsGivenUpAndNothingIsKept) {
  const std::string id = new_matter();
  ASSERT_EQ(encode(id, "John Smith signed.", Json::array({person("John Smith")})).status, 200);
  const Json map_before = stored_map(id);
  const size_t log_before = storage::read_audit_log(id).size();
  std::string text;
  while (text.size() < 8 * engine::TEXT_PIECE_BYTES) text += "Mr. Daniel Okafor called 312-555-1000 about it.\n";
  // The expected number of asks follows from the pieces, so it is computed with the same splitter
  // and size as the engine's and not written as a constant.
  const int pieces = static_cast<int>(text_pieces(std::string_view(text), engine::TEXT_PIECE_BYTES).size());
  ASSERT_GT(pieces, 4);
  struct Case {
    std::string name, route;
    Json body;
    // Must be exact, as the number of asks is compared for equality below. A further pass over the
    // pieces in detection changes the factor 3 in the table.
    int asked_by_detection;
  } cases[] = {
      {"encode with annotations", "encode",
       Json{{"text", text}, {"annotations", Json::array({person("Daniel Okafor")})}}, 0},
      // Detection reads each piece three times: for what it finds there, for the other forms
      // of the people of every piece, and to finish what it found.
      {"encode", "encode", Json{{"text", text}}, 3 * pieces},
      {"verify", "verify", Json{{"text", text}}, 3 * pieces},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req;
    req.method = "POST";
    req.path = base(id) + "/" + c.route;
    req.body = c.body.dump();
    req.headers.emplace("Content-Type", "application/json");
    std::atomic<int> asked{0};
    // With 8 pieces, for example, detection asks 3 * 8 = 24 times and ask 25 lets one piece be
    // encoded. Ask 26 says gone and must be the last. With annotations nothing is detected, so ask
    // 2 is already the last.
    const int stays_for = c.asked_by_detection + 1;  // detection whole, and one piece encoded
    req.stop_token = http::StopToken([&] { return ++asked > stays_for; });
    const http::Response res = client.app().handle(req);
    ASSERT_EQ(res.status, 503) << res.body.substr(0, 200);
    EXPECT_EQ(res.body, R"({"detail":"The request was cancelled"})");
    EXPECT_EQ(asked.load(), stays_for + 1) << "the text was encoded on after the client had left";
    // Detection had finished by then, so this shows that the values it found are not saved until
    // the encoding is through.
    EXPECT_EQ(stored_map(id), map_before);
    EXPECT_EQ(storage::read_audit_log(id).size(), log_before);
  }
}

// A long text is read in pieces, but a person named in full in one piece and by surname alone
// only in a later one is still one person: encode and verify give the surname the full name's
// token, as they do for the same text short enough to be read whole.
TEST_F(EncodeRoutes, ANameAndItsShorterFormsInDifferentPiecesTakeOneToken) {
  // The recognizer is shared by the process, so the one chosen here would stay in place for later
  // tests.
  engine::reset_shared_ner_recognizer(engine::default_builtin_loader());
  struct Restore {
    // A destructor does the reset because a failing ASSERT returns from the test at once and would
    // skip a call at its end.
    ~Restore() { engine::reset_shared_ner_recognizer(); }
  } restore;
  const std::string first = "Plaintiff Daniel Okafor signed the lease on 3 March 2021 in Evanston.\n\n";
  // The surname alone, with no title to mark it as a name: only the full name says it is one.
  const std::string last = "Okafor, the tenant, kept a copy.\n";
  // Longer than one piece, so the full name and the lone surname cannot fall into the same one. It
  // names nobody, which keeps the number of persons at one.
  std::string filler;
  while (filler.size() < engine::TEXT_PIECE_BYTES + 1000) filler += "The parties met again and the terms stood.\n\n";
  const std::string long_text = first + filler + last;
  // Both checks guard the setup: if the piece size grew or the splitter changed, the comparison
  // below could pass without crossing a piece boundary.
  ASSERT_GE(text_pieces(std::string_view(long_text), engine::TEXT_PIECE_BYTES).size(), 2u);
  ASSERT_EQ(text_pieces(std::string_view(first + last), engine::TEXT_PIECE_BYTES).size(), 1u);
  auto last_paragraph = [&](const std::string& out) {
    // The surname may not be left anywhere in the output. The size is tested before subtracting
    // 300, since an unsigned size would wrap around on a short text.
    EXPECT_EQ(out.find("Okafor"), std::string::npos) << out.substr(out.size() > 300 ? out.size() - 300 : 0);
    // The closing paragraph ends in a single newline, so the last blank line is the one before it,
    // and two characters further on its text begins.
    return out.substr(out.rfind("\n\n") + 2);
  };
  // Keeps persons only, because the first paragraph also holds a date and a place that detection
  // may report.
  auto persons = [](const Json& entities) {
    std::vector<std::string> tokens;
    for (const Json& e : entities)
      if (e["category"] == "PERSON") tokens.push_back(e["token"]);
    return tokens;
  };
  // A matter for the whole text and one for the long one, each given the text by encode and,
  // in a new matter, by verify.
  for (const std::string route : {"encode", "verify"}) {
    SCOPED_TRACE(route);
    std::vector<std::string> paragraphs;
    std::vector<std::vector<std::string>> tokens;
    for (const std::string& text : {first + last, long_text}) {
      // A new matter for each text, so the long one cannot borrow a name that the short one has
      // already put into the map.
      const std::string id = new_matter();
      auto reply = client.post(base(id) + "/" + route, Json{{"text", text}});
      ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 300);
      const Json out = reply.json();
      paragraphs.push_back(last_paragraph(out[route == "encode" ? "encoded_text" : "improved_text"]));
      tokens.push_back(persons(out["entities"]));
    }
    EXPECT_EQ(tokens[0].size(), 1u);
    // The short text, read whole, is the yardstick: the long one must give the same person tokens
    // and the same closing paragraph.
    EXPECT_EQ(tokens[1], tokens[0]);
    EXPECT_EQ(paragraphs[1], paragraphs[0]);
    // Two paragraphs could also agree by both lacking the token, so its presence is checked on its
    // own.
    EXPECT_NE(paragraphs[0].find(tokens[0].at(0)), std::string::npos);
  }
}

}  // namespace
}  // namespace velmora

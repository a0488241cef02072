// POST /detect and /detect-stream over a real HTTP server, with no recognition components and
// with stand-in ones.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <set>
#include <thread>
#include <unordered_map>

#include "api/application.h"
#include "api/routes/shared.h"
#include "components/components.h"
#include "components/fake_components.h"
#include "detection/detection_settings.h"
#include "http/server.h"
#include "ner_pass/ner.h"
#include "redaction/identities.h"
#include "redaction/redaction_service.h"
#include "storage/audit_logger.h"
#include "storage/matter_store.h"
#include "support/server_process.h"
#include "tokens/tokens.h"
#include "util/ids.h"
#include "util/text.h"

using namespace velmora;
using velmora::testing::FakeComponentEnv;
using namespace std::chrono_literals;

namespace {

/// The application on a free loopback port, in a private HOME with the chosen components.
class DetectionServer {
 public:
  // The environment is the first member, so the private HOME is in place before the application is
  // created. The recogniser is shared across the process and has to be reset for each server; an
  // empty loader leaves it without built-in recognition.
  DetectionServer(FakeComponentEnv::Install install, bool builtin = false) : m_env(install) {
    engine::reset_shared_ner_recognizer(builtin ? engine::default_builtin_loader() : engine::BuiltinLoader());
    m_port = velmora::testing::free_port();
    m_server = std::make_unique<http::Server>(api::create_app());
    // Binding happens on the test's own thread, so a failure can be thrown to the test before the
    // listening thread exists.
    if (!m_server->bind("127.0.0.1", m_port)) throw std::runtime_error("bind failed");
    // Listening blocks, so it gets a thread of its own. The wait that follows keeps a test from
    // sending a request before the server answers.
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    while (!m_server->is_running()) std::this_thread::sleep_for(5ms);
  }
  // Stopping makes the listening call return so that the join can finish; destroying a thread that
  // is still joinable would end the process. The shared recogniser is then emptied, so the next
  // test does not inherit this one's.
  ~DetectionServer() {
    m_server->stop();
    m_thread.join();
    engine::reset_shared_ner_recognizer(engine::BuiltinLoader());
  }

  FakeComponentEnv& env() { return m_env; }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", m_port);
    c.set_read_timeout(60);
    return c;
  }

  /// A matter with one document holding `text`; returns (matter id, doc id).
  std::pair<std::string, std::string> document(const std::string& text) {
    // The server runs inside this process, so what is stored here directly is visible to its
    // routes without a request.
    Json matter = storage::create_matter("Detection test");
    const std::string matter_id = matter["matter_id"];
    Json doc = storage::save_document(matter_id, "note.txt", text, text);
    return {matter_id, doc["doc_id"].get<std::string>()};
  }

 private:
  FakeComponentEnv m_env;
  int m_port = 0;
  std::unique_ptr<http::Server> m_server;
  std::thread m_thread;
};

// Splits a stream body into its JSON events. Each must start with "data: " and end with a blank
// line; anything else fails the test through EXPECT, as ASSERT cannot be used in a function that
// returns a value.
std::vector<Json> parse_events(const std::string& body) {
  std::vector<Json> events;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find("\n\n", pos);
    EXPECT_NE(end, std::string::npos) << "unterminated event";
    // Without this break, npos + 2 would wrap round to 1 and the loop would start again near the
    // front of the body.
    if (end == std::string::npos) break;
    std::string frame = body.substr(pos, end - pos);
    EXPECT_EQ(frame.rfind("data: ", 0), 0u) << frame;
    // Six characters are the length of "data: ".
    events.push_back(Json::parse(frame.substr(6)));
    pos = end + 2;
  }
  return events;
}

// Names in the order the object holds them. The tests compare against orders that are not
// alphabetical, so this also checks the order in which replies are written.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// Records of finished detections only. An empty result is how the tests show that a refused,
// failed or abandoned run left no trace.
std::vector<Json> detection_audits(const std::string& matter_id) {
  std::vector<Json> out;
  for (const auto& rec : storage::read_audit_log(matter_id)) {
    if (rec["event"] == "detection.completed") out.push_back(rec);
  }
  return out;
}

const FakeComponentEnv::Install kNothing{.gliner = false, .spacy = false};

}  // namespace

TEST(DetectionRoutes, RefusalsComeInOrderAndBeforeAnyEvent) {
  DetectionServer server(kNothing);
  auto [matter_id, doc_id] = server.document("Call 555-234-5678");
  // Well formed but belonging to no matter, unlike "not-a-uuid" below; both must get the same
  // answer.
  const std::string unknown = uuid4();
  struct Case {
    std::string query;
    std::string matter;
    int status;
    std::string detail;
  };
  // The first case lacks a document as well as a known matter and still gets 404, so the matter is
  // checked before the query. The encoded path decodes to ../../etc and is refused for its form
  // with 400, while a well-formed but unknown identifier gets 404.
  const std::vector<Case> cases = {
      {"", unknown, 404, "Matter not found"},
      {"?doc_id=" + doc_id, "not-a-uuid", 404, "Matter not found"},
      {"", matter_id, 400, "doc_id query parameter is required"},
      {"?doc_id=", matter_id, 400, "doc_id query parameter is required"},
      {"?doc_id=..%2F..%2Fetc", matter_id, 400, "Invalid document ID"},
      {"?doc_id=" + uuid4(), matter_id, 404, "Document not found"},
  };
  auto c = server.client();
  // The stream route must give the same plain JSON refusals, because a status can no longer be
  // changed once a stream has begun with 200.
  for (const char* route : {"/detect", "/detect-stream"}) {
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(route) + " " + k.matter + k.query);
      auto r = c.Post("/api/cases/" + k.matter + route + k.query);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, k.status);
      EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
      EXPECT_EQ(r->body, dump_json_wire(Json{{"detail", k.detail}}));
    }
    // Matter and document are valid here, so the sensitivity, which is not a number, is the one
    // thing left to refuse.
    auto bad = c.Post("/api/cases/" + matter_id + route + "?doc_id=" + doc_id + "&sensitivity=high");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 422);
  }
  EXPECT_TRUE(detection_audits(matter_id).empty());
}

TEST(DetectionRoutes, WithoutComponentsThePlainRouteReturnsReconciledPatternDetections) {
  DetectionServer server(kNothing);
  // The bracket marker goes before detection, so offsets count from the stripped text.
  const std::string text = "[NAME: John Smith] called 555-234-5678, mail jo@example.com";
  auto [matter_id, doc_id] = server.document(text);
  auto r = server.client().Post("/api/cases/" + matter_id + "/detect?doc_id=" + doc_id);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  Json reply = Json::parse(r->body);
  EXPECT_EQ(keys(reply), (std::vector<std::string>{"doc_id", "detections", "structured_detections", "total_entities",
                                                   "ambiguous_count", "high_confidence_count", "elapsed_ms"}));
  EXPECT_EQ(reply["doc_id"], doc_id);
  EXPECT_TRUE(reply["elapsed_ms"].is_number_integer());
  // One summary per category, in the order found. John Smith is missing, since patterns alone do
  // not find a bare name.
  EXPECT_EQ(reply["detections"],
            Json::parse(R"([{"category": "PHONE", "type_code": "PHONE", "values": ["555-234-5678"], "count": 1},
                           {"category": "EMAIL", "type_code": "EMAIL", "values": ["jo@example.com"], "count": 1}])"));
  ASSERT_EQ(reply["structured_detections"].size(), 2u);
  const Json& phone = reply["structured_detections"][0];
  EXPECT_EQ(phone["text"], "555-234-5678");
  EXPECT_EQ(phone["source"], "regex");
  // In the stored text, with its marker, the number would start at 26.
  EXPECT_EQ(phone["start"], 18);  // "John Smith called " in the stripped text
  EXPECT_EQ(reply["total_entities"], 2);
  EXPECT_EQ(reply["ambiguous_count"], 0);
  // Findings less ambiguous ones: 2 - 0.
  EXPECT_EQ(reply["high_confidence_count"], 2);

  auto audits = detection_audits(matter_id);
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(keys(audits[0]), (std::vector<std::string>{"ts", "event", "doc_id", "entities_found", "ambiguous",
                                                       "elapsed_ms", "char_count"}));
  EXPECT_EQ(audits[0]["entities_found"], 2);
  // The reply and the record must carry the same measurement, not two separate ones.
  EXPECT_EQ(audits[0]["elapsed_ms"], reply["elapsed_ms"]);
  // Counted after the marker is stripped: 51 characters, against 59 in the stored text.
  EXPECT_EQ(audits[0]["char_count"], code_point_count("John Smith called 555-234-5678, mail jo@example.com"));
}

TEST(DetectionRoutes, WithoutComponentsTheStreamCarriesExactlyEightEvents) {
  DetectionServer server(kNothing);
  auto [matter_id, doc_id] = server.document("John Smith called 555-234-5678");
  auto r = server.client().Post("/api/cases/" + matter_id + "/detect-stream?doc_id=" + doc_id);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/event-stream");
  auto events = parse_events(r->body);
  // Three stages with two events each, then the closing progress and the result.
  ASSERT_EQ(events.size(), 8u) << r->body;

  const char* stages[] = {"patterns", "ner", "reconcile"};
  const char* labels[] = {"Finding patterns (SSNs, addresses, etc.)", "Finding names and organizations",
                          "Connecting related references"};
  // The share of stages already done, rounded: 0/3, 1/3 and 2/3.
  const int percents[] = {0, 33, 67};
  // With nothing slow to wait for, all six stage events are expected to carry the timestamp of the
  // first.
  const std::string start = events[0]["ts"];
  for (int i = 0; i < 3; ++i) {
    // Stage i takes events 2i and 2i + 1, so reconcile, with i = 2, is at 4 and 5.
    EXPECT_EQ(events[2 * i], (Json{{"event", "stage_changed"},
                                   {"ts", start},
                                   {"stage", stages[i]},
                                   {"stage_label", labels[i]},
                                   {"stage_num", i + 1},
                                   {"stage_total", 3}}));
    EXPECT_EQ(events[2 * i + 1], (Json{{"event", "progress"},
                                       {"ts", start},
                                       {"percent", percents[i]},
                                       {"stage", stages[i]},
                                       {"warnings", Json::array()}}));
  }
  EXPECT_EQ(keys(events[6]), (std::vector<std::string>{"event", "ts", "percent", "stage", "warnings"}));
  EXPECT_EQ(events[6]["percent"], 100);
  EXPECT_EQ(events[6]["stage"], "complete");
  // This compares strings, so it relies on timestamps whose text order is also their time order.
  EXPECT_GE(events[6]["ts"].get<std::string>(), start);
  const Json& complete = events[7];
  EXPECT_EQ(keys(complete),
            (std::vector<std::string>{"event", "ts", "doc_id", "detections", "structured_detections", "total_entities",
                                      "ambiguous_count", "high_confidence_count", "warnings"}));
  EXPECT_EQ(complete["event"], "complete");
  ASSERT_EQ(complete["structured_detections"].size(), 1u);  // the phone number only
  EXPECT_EQ(complete["structured_detections"][0]["category"], "PHONE");
  EXPECT_EQ(complete["warnings"], Json::array());
  // The wire form of an event is the one-line form.
  EXPECT_NE(r->body.find("data: {\"event\": \"stage_changed\", \"ts\": "), std::string::npos);

  auto audits = detection_audits(matter_id);
  ASSERT_EQ(audits.size(), 1u);
  // Timed as the plain route times it, so that the dashboard's average counts streamed runs.
  EXPECT_EQ(keys(audits[0]),
            (std::vector<std::string>{"ts", "event", "doc_id", "entities_found", "ambiguous", "elapsed_ms"}));
  // Streamed runs have no char_count in their record, unlike those of the plain route.
  EXPECT_EQ(audits[0]["entities_found"], 1);
  EXPECT_TRUE(audits[0]["elapsed_ms"].is_number_integer());
  EXPECT_GE(audits[0]["elapsed_ms"].get<int64_t>(), 0);
}

TEST(DetectionRoutes, SensitivityIsClampedAndEmptyResultsAreEmpty) {
  DetectionServer server(kNothing);
  auto [matter_id, doc_id] = server.document("ID 123456789 on file");
  auto c = server.client();
  // Returns the number of findings at one sensitivity. It uses EXPECT because a lambda that
  // returns a value cannot hold an ASSERT.
  auto count = [&](const std::string& sensitivity) {
    auto r = c.Post("/api/cases/" + matter_id + "/detect?doc_id=" + doc_id + "&sensitivity=" + sensitivity);
    EXPECT_TRUE(r && r->status == 200);
    return Json::parse(r->body)["structured_detections"].size();
  };
  EXPECT_EQ(count("9"), 1u);  // as 5: an SSN without keyword counts from sensitivity 4
  EXPECT_EQ(count("0"), 0u);  // as 1
  // One step below the level at which a bare nine-digit number counts, so the limit is checked
  // from both sides.
  EXPECT_EQ(count("3"), 0u);
  auto [m2, empty_doc] = server.document("nothing to see here");
  auto r = c.Post("/api/cases/" + m2 + "/detect?doc_id=" + empty_doc);
  ASSERT_TRUE(r);
  Json reply = Json::parse(r->body);
  // A run without findings still sends empty lists and zeros, so a client need not handle null.
  EXPECT_EQ(reply["detections"], Json::array());
  EXPECT_EQ(reply["structured_detections"], Json::array());
  EXPECT_EQ(reply["total_entities"], 0);
  EXPECT_EQ(reply["high_confidence_count"], 0);
}

TEST(DetectionRoutes, StandInZeroShotRecogniserEndToEnd) {
  DetectionServer server(FakeComponentEnv::Install{});
  // Blanks fix the length at 6000. Each replace below swaps in a string exactly as long as the
  // span it covers, so every name stays at the offset given.
  std::string text(6000, ' ');
  text.replace(100, 10, "John Smith");
  text.replace(4000, 10, "John Smith");
  text.replace(200, 17, "Acme Holdings LLC");
  text.replace(300, 8, "Jane Roe");
  // The two mentions of John Smith get different scores, the shorter Acme form lies within the
  // longer one, and Jane Roe's score is low enough to bring a warning.
  server.env().configure(
      "gliner",
      Json{{"entities", Json::array({Json{{"text", "John Smith"}, {"label", "person"}, {"scores", {0.6, 0.8}}},
                                     Json{{"text", "Acme Holdings LLC"}, {"label", "organization"}, {"score", 0.9}},
                                     Json{{"text", "Acme Holdings"}, {"label", "organization"}, {"score", 0.9}},
                                     Json{{"text", "Jane Roe"}, {"label", "person"}, {"score", 0.3}}})}});
  auto [matter_id, doc_id] = server.document(text);
  auto r = server.client().Post("/api/cases/" + matter_id + "/detect-stream?doc_id=" + doc_id + "&sensitivity=5");
  ASSERT_TRUE(r);
  auto events = parse_events(r->body);
  ASSERT_EQ(events.size(), 8u) << r->body;
  const Json low = Json::array({"1 detection(s) have low confidence and may need review"});
  // The warning list is still empty with the first stage's progress; the low score appears from
  // the second stage's progress on, once the recogniser has answered.
  EXPECT_EQ(events[1]["warnings"], Json::array());
  EXPECT_EQ(events[3]["warnings"], low);
  EXPECT_EQ(events[5]["warnings"], low);
  EXPECT_EQ(events[7]["warnings"], low);
  std::map<std::string, Json> by_text;
  for (const auto& d : events[7]["structured_detections"]) by_text[d["text"]] = d;
  ASSERT_EQ(by_text.size(), 3u) << events[7].dump();
  // John Smith stands at 100 and 4000 with scores 0.6 and 0.8; the finding reported is the one
  // with the higher score.
  EXPECT_EQ(by_text["John Smith"]["start"], 4000);
  EXPECT_EQ(by_text["John Smith"]["confidence"], 0.8);
  // The full name is kept, and the shorter form inside it does not appear as a finding of its own.
  EXPECT_EQ(by_text["Acme Holdings LLC"]["category"], "ORG");
  EXPECT_EQ(by_text["Jane Roe"]["source"], "gliner");
  // The 6000 characters reach the recogniser in three calls, so offsets have to be carried back to
  // the whole text for 4000 to come out right.
  EXPECT_EQ(server.env().calls("gliner", "predict").size(), 3u);
}

TEST(DetectionRoutes, AKilledWorkerFailsThatDetectionAndTheNextOneWorks) {
  DetectionServer server(FakeComponentEnv::Install{});
  server.env().configure(
      "gliner", Json{{"die_marker", "DIE"},
                     {"entities", Json::array({Json{{"text", "Jane Roe"}, {"label", "person"}, {"score", 0.9}}})}});
  auto [matter_id, doomed] = server.document("Jane Roe DIE");
  auto c = server.client();
  auto stream = c.Post("/api/cases/" + matter_id + "/detect-stream?doc_id=" + doomed);
  ASSERT_TRUE(stream);
  auto events = parse_events(stream->body);
  // The first stage's pair has gone out when the worker dies, and the error takes the place of all
  // that would follow. The second stage is not announced.
  ASSERT_EQ(events.size(), 3u) << stream->body;
  EXPECT_EQ(events[0]["event"], "stage_changed");
  EXPECT_EQ(events[1]["event"], "progress");
  EXPECT_EQ(keys(events[2]), (std::vector<std::string>{"event", "ts", "message"}));
  EXPECT_EQ(events[2]["message"], "Detection failed: component worker was killed by signal 9");
  EXPECT_TRUE(detection_audits(matter_id).empty());

  // The plain route has sent nothing by the time of the failure, so it can still answer with an
  // error status.
  auto plain = c.Post("/api/cases/" + matter_id + "/detect?doc_id=" + doomed);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 500);
  EXPECT_TRUE(detection_audits(matter_id).empty());

  // Same server, but a text without the marker: the dead worker must not keep later detections
  // from running.
  auto [m2, fine] = server.document("Jane Roe lives here");
  auto ok = c.Post("/api/cases/" + m2 + "/detect?doc_id=" + fine);
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->status, 200);
  EXPECT_EQ(Json::parse(ok->body)["structured_detections"][0]["text"], "Jane Roe");
}

TEST(DetectionRoutes, AStreamWhoseClientLeftRecordsNothing) {
  DetectionServer server(FakeComponentEnv::Install{});
  // Two seconds of sleep leave the client time to go while the recogniser is still at work.
  server.env().configure("gliner", Json{{"sleep_marker", "SLOW"}, {"sleep_seconds", 2}});
  auto [matter_id, doc_id] = server.document("SLOW text about Jane Roe");
  {
    httplib::Client quitter = server.client();
    std::string seen;
    httplib::Request post;
    post.method = "POST";
    post.path = "/api/cases/" + matter_id + "/detect-stream?doc_id=" + doc_id;
    post.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
      seen.append(data, n);
      // Returning false makes httplib drop the request, which to the server looks like a client
      // that closed the connection.
      return seen.find("\"progress\"") == std::string::npos;  // leave after the first progress
    };
    quitter.send(post);
    // Proves that the stream had begun before the client left, so the empty audit log is not due
    // to a request that never arrived.
    EXPECT_NE(seen.find("stage_changed"), std::string::npos);
  }
  std::this_thread::sleep_for(3500ms);  // the detection finishes meanwhile
  EXPECT_TRUE(detection_audits(matter_id).empty());
  // The server is still fine.
  auto r = server.client().Post("/api/cases/" + matter_id + "/detect?doc_id=" + doc_id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(DetectionRoutes, OneTextUnderTwoCategoriesCountsOnce) {
  DetectionServer server(FakeComponentEnv::Install{.gliner = false});
  // The first mention is labelled a person and the second an organisation, which puts one text
  // under two categories.
  server.env().configure(
      "spacy", Json{{"entities", Json::array({Json{{"text", "Jordan Lee"}, {"label", "PERSON"}, {"occurrence", 0}},
                                              Json{{"text", "Jordan Lee"}, {"label", "ORG"}, {"occurrence", 1}}})}});
  auto [matter_id, doc_id] = server.document("Jordan Lee signed. Later Jordan Lee paid.");
  auto r = server.client().Post("/api/cases/" + matter_id + "/detect?doc_id=" + doc_id);
  ASSERT_TRUE(r);
  Json reply = Json::parse(r->body);
  std::vector<std::string> categories;
  for (const auto& s : reply["detections"]) categories.push_back(s["category"]);
  EXPECT_EQ(categories, (std::vector<std::string>{"PERSON", "ORG"})) << reply.dump();
  // Distinct texts are counted, not findings or the sum of the category counts, which would give
  // 2.
  EXPECT_EQ(reply["total_entities"], 1);
}

namespace {

/// The detection result as one tree, dumped whole: what both replies held before they were
/// written a finding at a time, and what their bytes must still be.
Json whole_result(const std::string& matter_id, const std::string& doc_id, const std::string& stored_text) {
  // The marker must go before detection, as in the route, or every offset after it would differ.
  const std::string text = api::strip_bracket_markers(stored_text);
  // The requests in the test below send no sensitivity, so the 3 here has to match what the routes
  // use by default.
  const auto detections =
      engine::PIIRedactionService().detect_entities_structured(text, 3, *engine::load_detection_settings(matter_id));
  std::vector<std::string> categories;
  std::unordered_map<std::string, std::vector<std::string>> values;
  std::unordered_map<std::string, std::set<std::string>> seen;
  std::set<std::string> all_texts;
  Json structured = Json::array();
  for (const auto& d : detections) {
    // This has to come before the next line, which creates the category's entry in values; the
    // other way round, no category would be listed. The vector keeps the order of first
    // appearance, which the map does not.
    if (!values.count(d.category)) categories.push_back(d.category);
    // The set drops repeated texts, while the vector keeps them in the order found.
    if (seen[d.category].insert(d.text).second) values[d.category].push_back(d.text);
    all_texts.insert(d.text);
    structured.push_back(d.to_dict());
  }
  Json summaries = Json::array();
  for (const auto& category : categories) {
    const auto& texts = values[category];
    summaries.push_back(Json{{"category", category},
                             {"type_code", engine::token_label_for(category)},
                             {"values", texts},
                             {"count", texts.size()}});
  }
  engine::EntityMap map;
  if (auto stored = storage::load_entity_map(matter_id); stored && !stored->empty())
    map = engine::EntityMap::from_dict(*stored);
  // Adds the marks to the findings in place and returns how many are ambiguous, so it must run
  // before they are moved into the result. The text goes in as UTF-32, where one element is one
  // code point.
  const int ambiguous = engine::mark_from_map(map, structured, to_u32(text));
  // Taken before the move below empties the list. It counts findings, while total_entities counts
  // distinct texts, so a text found twice adds 2 here and 1 there.
  const auto total = static_cast<int64_t>(structured.size());
  return Json{{"doc_id", doc_id},
              {"detections", std::move(summaries)},
              {"structured_detections", std::move(structured)},
              {"total_entities", all_texts.size()},
              {"ambiguous_count", ambiguous},
              {"high_confidence_count", total - ambiguous}};
}

}  // namespace

TEST(DetectionRoutes, BothRepliesAreByteForByteTheWholeResultDumped) {
  struct Case {
    const char* name;
    std::string text;
    std::string known;  ///< encoded first, so the map has entities to mark the findings with
  };
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"patterns", "[NAME: John Smith] called 555-234-5678, mail jo@example.com about Case No. 1:24-cv-01234.", ""},
      {"non-ASCII",
       "Mrs. Zo\u00eb Bront\u00eb of \u00c4rzte GmbH wrote to zo\u00eb@ex\u00e4mple.com; Jos\u00e9 N\u00fa\u00f1ez "
       "called 312-555-9876. \u65e5\u672c\u8a9e Ms. Grace Whitmore of Whitmore & Hale LLP answered.",
       ""},
      {"ambiguous marks",
       "Mr Smith met Mrs Smith and Smith. John Smith called; Jane Smith wrote. Dr. Okafor and Okafor called "
       "312-555-1000.",
       "Mr. John Smith and Mrs. Jane Smith and Daniel Okafor and Grace Okafor called 312-555-1000."},
  };
  // The built-in loader finds names without any component, so the fixtures cover more than
  // patterns.
  DetectionServer server(kNothing, /*builtin=*/true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [matter_id, doc_id] = server.document(c.text);
    auto client = server.client();
    // Encoding has to come first: it stores the entities that both the expected result and the
    // routes then mark the findings with.
    if (!c.known.empty()) {
      auto encoded =
          client.Post("/api/cases/" + matter_id + "/encode", Json{{"text", c.known}}.dump(), "application/json");
      ASSERT_TRUE(encoded && encoded->status == 200);
    }
    Json expected = whole_result(matter_id, doc_id, c.text);

    auto plain = client.Post("/api/cases/" + matter_id + "/detect?doc_id=" + doc_id);
    ASSERT_TRUE(plain && plain->status == 200);
    // The elapsed time differs from run to run, so it is taken from the reply. Adding it last also
    // puts it where the plain reply writes it.
    Json with_time = expected;
    with_time["elapsed_ms"] = Json::parse(plain->body)["elapsed_ms"];
    EXPECT_EQ(plain->body, dump_json_wire(with_time));

    auto stream = client.Post("/api/cases/" + matter_id + "/detect-stream?doc_id=" + doc_id);
    ASSERT_TRUE(stream && stream->status == 200);
    // The body ends with two line feeds, so size - 3 is the last character of the final JSON
    // object. Searching back from there finds the start of the last event.
    const size_t last = stream->body.rfind("data: ", stream->body.size() - 3);
    ASSERT_NE(last, std::string::npos);
    const Json sent = Json::parse(stream->body.substr(last + 6));
    // Built in the order the event is sent: its name, the time, the result, then the warnings.
    // Time and warnings are copied from the reply, so the comparison below is about the result and
    // the form.
    Json complete{{"event", "complete"}, {"ts", sent["ts"]}};
    for (auto it = expected.begin(); it != expected.end(); ++it) complete[it.key()] = it.value();
    complete["warnings"] = sent["warnings"];
    EXPECT_EQ(stream->body.substr(last), "data: " + dump_json_line(complete) + "\n\n");
    if (std::string(c.name) == "ambiguous marks") {
      // The fixture does reach the marks it is here for.
      EXPECT_GT(expected["ambiguous_count"].get<int>(), 0) << expected.dump();
      EXPECT_NE(plain->body.find("\"map_candidates\""), std::string::npos);
      EXPECT_NE(plain->body.find("\"map_token\""), std::string::npos);
    }
    if (std::string(c.name) == "non-ASCII") {
      EXPECT_NE(plain->body.find("\u00eb"), std::string::npos);
    }
  }
}

namespace {

/// An event stream's sink whose client leaves after it has been asked `stays_for` times.
class LeavingSink : public http::EventSink {
 public:
  explicit LeavingSink(int stays_for) : m_stays_for(stays_for) {}
  // Reports success each time, so the client's leaving shows through cancelled() alone and not
  // through a failed send.
  bool send(const Json& event) override {
    events.push_back(event);
    return true;
  }
  // Counts the question before comparing. With 2, the first two calls give false and the third
  // gives true. The counter is mutable because the interface declares this method const.
  bool cancelled() const override { return ++asked > m_stays_for; }
  std::vector<Json> events;
  mutable int asked = 0;

 private:
  int m_stays_for;
};

}  // namespace

// A long document is read a piece at a time: a client that leaves while it is read is given
// up at the next piece, answered as every route whose client left (nothing is recorded).
TEST(DetectionRoutes, ALongDocumentWhoseClientLeftIsGivenUpBetweenPieces) {
  // Serves here for its private HOME and its reset recogniser; the requests below go directly to a
  // second application object, where the test controls the cancelling.
  DetectionServer server(kNothing);
  std::string text;
  while (text.size() < 6 * engine::TEXT_PIECE_BYTES) text += "Mr. Daniel Okafor called 312-555-1000 about it.\n\n";
  auto [matter_id, doc_id] = server.document(text);
  const auto app = api::create_app();

  http::Request req;
  req.method = "POST";
  req.path = "/api/cases/" + matter_id + "/detect";
  req.query.emplace("doc_id", doc_id);
  req.headers.emplace("Host", "127.0.0.1:8321");
  std::atomic<int> asked{0};
  // Says yes from the third question on, and counts them so the test can see how far the reading
  // went.
  req.stop_token = http::StopToken([&] { return ++asked > 2; });
  const http::Response plain = app->handle(req);
  EXPECT_EQ(plain.status, 503);
  EXPECT_EQ(plain.body, R"({"detail":"The request was cancelled"})");
  // Exactly three means that the first yes ended the reading; a fourth question would show that
  // another piece had been started.
  EXPECT_EQ(asked.load(), 3) << "the text was read on after the client had left";
  EXPECT_TRUE(detection_audits(matter_id).empty());

  req.path = "/api/cases/" + matter_id + "/detect-stream";
  // The old token has already said yes and would go on doing so. On this route the client's
  // leaving is to be seen through the sink instead.
  req.stop_token = http::StopToken();
  const http::Response stream = app->handle(req);
  // The response carries a function, and the detection's events are sent when it is called with a
  // sink.
  ASSERT_TRUE(stream.stream);
  LeavingSink sink(2);
  stream.stream(sink);
  EXPECT_EQ(sink.asked, 3) << "the text was read on after the client had left";
  // The events sent before the client left may remain, but the result must not be among them.
  for (const auto& event : sink.events) EXPECT_NE(event["event"], "complete");
  EXPECT_TRUE(detection_audits(matter_id).empty());

  // A client that stays is answered in full, from the same pieces.
  LeavingSink staying(1 << 30);
  app->handle(req).stream(staying);
  ASSERT_FALSE(staying.events.empty());
  EXPECT_EQ(staying.events.back()["event"], "complete");
  // The matter is the same throughout, so a count of one also shows that neither abandoned run was
  // recorded later.
  EXPECT_EQ(detection_audits(matter_id).size(), 1u);
}

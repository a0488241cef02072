// Batch detection streams, manifests and cancellation, through the assembled application.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "storage/audit_logger.h"
#include "storage/batch_store.h"
#include "storage/matter_store.h"
#include "storage/safe_write.h"
#include "support/app_client.h"
#include "support/temp_home.h"
#include "util/text.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;

/// Collects the events; `on_event` may act in the middle of the run.
class Sink : public http::EventSink {
 public:
  // The event is stored before the callback runs, and the callback runs inside the stream's own
  // call. A request made from on_event therefore lands between two events of the batch. Returning
  // true tells the stream that the event was delivered.
  bool send(const Json& event) override {
    events.push_back(event);
    if (on_event) on_event(event);
    return true;
  }
  // The client is never reported as gone, so a batch in these tests ends by finishing its
  // documents or through the cancel route.
  bool cancelled() const override { return false; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["event"]);
    return out;
  }
  std::vector<Json> events;
  // Left empty unless a test sets it. Calling an empty std::function throws, which is why send
  // tests it first.
  std::function<void(const Json&)> on_event;
};

// Gives each test a fresh matter and drives the batch routes in two steps: a request returns a
// response, and the response's stream, when called with a Sink, delivers the events. Afterwards
// manifest_of reads the stored batch back through the batch ID in an event, so that the stream and
// the manifest can be compared.
class BatchRoutes : public ::testing::Test {
 protected:
  void SetUp() override { matter = storage::create_matter("Batch matter")["matter_id"]; }
  std::string doc(const std::string& name, const std::string& text) {
    return storage::save_document(matter, name, text, text)["doc_id"];
  }
  http::Response call(const std::string& method, const std::string& path, const std::string& body = "") {
    return client.raw(method, path, body);
  }
  std::string base() const { return "/api/cases/" + matter + "/batch"; }
  /// A batch upload of a short note and then `more`.
  http::Response upload(std::vector<http::UploadedFile> more) {
    // The request is put together by hand with its files already parsed, so the multipart body
    // itself plays no part here. The note is pushed first, which makes it the first uploaded
    // document.
    http::Request req;
    req.method = "POST";
    req.path = base() + "/upload";
    req.headers.emplace("Host", "127.0.0.1:8321");
    req.headers.emplace("Content-Type", "multipart/form-data; boundary=x");
    req.files.push_back(http::UploadedFile{"files", "note.txt", "text/plain", "Write to jane.roe@example.com"});
    for (auto& f : more) req.files.push_back(std::move(f));
    return client.app().handle(req);
  }
  /// Runs a batch over `ids`, collecting its events into `sink`.
  http::Response run(const std::vector<std::string>& ids, Sink& sink) {
    http::Response res = call("POST", base(), Json{{"doc_ids", ids}}.dump());
    // A refused request may carry no stream. The sink then stays empty and the caller judges the
    // response by its status.
    if (res.stream) res.stream(sink);
    return res;
  }
  Json manifest_of(const Json& event) const {
    // The result is dereferenced without a check, so the event must name a batch that is already
    // stored in this matter.
    return storage::get_batch(matter, event["batch_id"].get<std::string>())->to_json();
  }

  TempHome home;
  testing::AppClient client;
  std::string matter;
};

TEST_F(BatchRoutes, ADocumentWithoutTextFailsAndTheBatchGoesOn) {
  const std::string good = doc("a.txt", "Call 555-234-5678 or write to jane.roe@example.com about SSN 123-45-6789.");
  // Spaces and a line break count as no text.
  const std::string empty = doc("b.txt", "   \n");
  Sink sink;
  http::Response res = run({good, empty}, sink);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.content_type, "text/event-stream");
  // The document with text passes through started, stage_changed, completed and progress. The
  // empty one goes from started straight to failed, with no stage change, but still gets its
  // progress event. One failure is enough to end the batch as partial_failed.
  EXPECT_EQ(sink.names(), (std::vector<std::string>{"batch.started", "document.started", "document.stage_changed",
                                                    "document.completed", "batch.progress", "document.started",
                                                    "document.failed", "batch.progress", "batch.partial_failed"}));
  std::vector<std::string> keys;
  for (auto it = sink.events[3].begin(); it != sink.events[3].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "ts", "batch_id", "doc_id", "entities_found", "ambiguous_count"}));
  EXPECT_EQ(sink.events[1]["filename"], "a.txt");
  // The phone number, the email address and the SSN make three entities.
  EXPECT_EQ(sink.events[3]["entities_found"], 3);
  // Progress counts finished documents whether they succeeded or not: 1 of 2 gives 50, and the
  // failed second one brings it to 100.
  EXPECT_EQ(sink.events[4]["percent"], 50);
  EXPECT_EQ(sink.events[6]["error"], "Document has no extractable text");
  EXPECT_EQ(sink.events[6]["recoverable"], false);
  EXPECT_EQ(sink.events[7]["percent"], 100);
  EXPECT_EQ(sink.events[8]["failed_document_ids"], Json::array({empty}));
  EXPECT_EQ(sink.events[8]["error_summaries"], Json::array({"Document has no extractable text"}));

  // The manifest is read after the stream has ended and must tell the same story as the events.
  const Json m = manifest_of(sink.events[0]);
  EXPECT_EQ(m["status"], "partial_failed");
  EXPECT_EQ(m["completed_documents"], 1);
  EXPECT_EQ(m["failed_documents"], 1);
  EXPECT_EQ(m["documents"][1]["status"], "failed");
  EXPECT_EQ(m["documents"][1]["error"], "Document has no extractable text");
  keys.clear();
  for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"batch_id", "matter_id", "status", "created_at", "updated_at", "documents",
                                            "total_documents", "completed_documents", "failed_documents"}));
  // The log ends with the detection of the good document, although the empty one was handled after
  // it: a document that fails for lack of text adds no record.
  const Json detection = storage::read_audit_log(matter).back();
  EXPECT_EQ(detection["event"], "detection.completed");
  EXPECT_EQ(detection["doc_id"], good);
  EXPECT_TRUE(detection["elapsed_ms"].is_number_integer()) << detection.dump();
}

TEST_F(BatchRoutes, AllDocumentsDoneEndsCompletedAndListsNewestFirst) {
  const std::string a = doc("a.txt", "Email jane.roe@example.com");
  Sink first, second;
  run({a}, first);
  run({a, a}, second);  // the same document twice: both runs update its first entry
  EXPECT_EQ(first.names().back(), "batch.completed");
  EXPECT_EQ(second.names().back(), "batch.completed");
  // The final event counts both passes over the document.
  EXPECT_EQ(second.events.back()["completed_documents"], 2);
  const Json m = manifest_of(second.events[0]);
  EXPECT_EQ(m["documents"][0]["status"], "completed");
  EXPECT_EQ(m["documents"][1]["status"], "queued");

  const Json listed = Json::parse(call("GET", base()).body);
  ASSERT_EQ(listed.size(), 2u);
  // The second batch comes first in the list although it was created last.
  EXPECT_EQ(listed[0]["batch_id"], second.events[0]["batch_id"]);
  // A document ID has the right form for a batch ID but matches no batch, so the answer is "not
  // found" and not "invalid".
  EXPECT_EQ(Json::parse(call("GET", base() + "/" + a).body)["detail"], "Batch not found");
}

TEST_F(BatchRoutes, CancellingDuringTheFirstDocument) {
  const std::vector<std::string> ids = {doc("a.txt", "Email a@example.com"), doc("b.txt", "Email b@example.com"),
                                        doc("c.txt", "Email c@example.com")};
  Sink sink;
  // The cancel request is sent from inside the stream's send call, on the same thread. If the run
  // held a non-recursive lock across send that the cancel route also needs, this test would hang.
  sink.on_event = [&](const Json& e) {
    // Matching the first document keeps the cancel request to a single one.
    if (e["event"] == "document.started" && e["doc_id"] == ids[0]) {
      http::Response res = call("POST", base() + "/" + e["batch_id"].get<std::string>() + "/cancel");
      EXPECT_EQ(res.status, 200) << res.body;
    }
  };
  run(ids, sink);
  // The document in progress is finished and reported before the batch stops. The second document
  // has no started event, so the cancellation took effect between documents.
  EXPECT_EQ(sink.names(), (std::vector<std::string>{"batch.started", "document.started", "document.stage_changed",
                                                    "document.completed", "batch.progress", "batch.cancelled"}));
  EXPECT_EQ(sink.events.back()["completed_before_cancel"], 1);
  const Json m = manifest_of(sink.events[0]);
  EXPECT_EQ(m["status"], "cancelled");
  // Finished work keeps its status; the two documents that had not begun are marked cancelled.
  EXPECT_EQ(m["documents"][0]["status"], "completed");
  EXPECT_EQ(m["documents"][1]["status"], "cancelled");
  EXPECT_EQ(m["documents"][2]["status"], "cancelled");

  // Cancelling again, or a finished batch, is refused with its status.
  const std::string cancel = base() + "/" + m["batch_id"].get<std::string>() + "/cancel";
  http::Response again = call("POST", cancel);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(Json::parse(again.body)["detail"], "Batch is already cancelled");
  // The cancellation was logged while the first document was still being detected.
  std::vector<std::string> tail;
  for (const auto& r : storage::read_audit_log(matter)) tail.push_back(r["event"]);
  EXPECT_EQ(std::vector<std::string>(tail.end() - 2, tail.end()),
            (std::vector<std::string>{"batch.cancelled", "detection.completed"}));
}

TEST_F(BatchRoutes, Refusals) {
  const std::string a = doc("a.txt", "text");
  struct Case {
    std::string method, path, body;
    int status;
    std::string detail;
  };
  const std::string unknown = "0b7e6d3c-1111-4222-8333-444455556666";
  // The second row mixes an existing document with an unknown one: a single unknown ID refuses the
  // whole batch. The "a..b" row fails on the form of the ID with 400, while a well-formed unknown
  // ID gets 404.
  for (const auto& c : std::vector<Case>{
           {"POST", base(), R"({"doc_ids": []})", 400, "doc_ids must not be empty"},
           {"POST", base(), Json{{"doc_ids", {a, unknown}}}.dump(), 404, "Document " + unknown + " not found"},
           {"POST", "/api/cases/" + unknown + "/batch", Json{{"doc_ids", {a}}}.dump(), 404, "Matter not found"},
           {"GET", base() + "/" + unknown, "", 404, "Batch not found"},
           {"GET", base() + "/a..b", "", 400, "Invalid batch ID"},
           {"POST", base() + "/" + unknown + "/cancel", "", 404, "Batch not found"},
           {"POST", base() + "/upload", "", 400, "No files provided"}}) {
    http::Response res = call(c.method, c.path, c.body);
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(Json::parse(res.body)["detail"], c.detail) << c.path;
  }
  // A value of the wrong type is a validation error, 422, unlike the empty list above, which has
  // the right type and gets 400.
  EXPECT_EQ(call("POST", base(), R"({"doc_ids": "x"})").status, 422);
  // No manifest was written by any refusal; listing creates the empty directory.
  EXPECT_EQ(call("GET", base()).body, "[]");
  EXPECT_TRUE(fs::is_directory(home.cases() / matter / "batches"));
  EXPECT_TRUE(fs::is_empty(home.cases() / matter / "batches"));
}

TEST_F(BatchRoutes, UploadImportsThenRunsOverTheNewDocuments) {
  http::Response res =
      upload({http::UploadedFile{"files", "scan.PDF", "application/pdf",
                                 read_file(std::string(VELMORA_TEST_DATA) + "/parsers/scanned_3pages.pdf")}});
  ASSERT_EQ(res.status, 200) << res.body;
  Sink sink;
  // The stream is called directly because the run helper posts to a different route.
  res.stream(sink);
  // Stops the test here if nothing was sent, since the next line reads the first event.
  ASSERT_FALSE(sink.events.empty());
  // The IDs come in upload order, so index 0 is the note and index 1 the scanned PDF.
  const Json uploaded = sink.events[0]["uploaded_doc_ids"];
  ASSERT_EQ(uploaded.size(), 2u);
  EXPECT_EQ(storage::get_document(matter, uploaded[0])->value("filename", ""), "note.txt");
  // Only the PDF has an OCR manifest, and no "ocr.detected" is logged for it.
  EXPECT_FALSE(
      fs::exists(home.cases() / matter / "documents" / uploaded[0].get<std::string>() / "ocr" / "manifest.json"));
  const Json ocr = *storage::read_json_file(home.cases() / matter / "documents" / uploaded[1].get<std::string>() /
                                            "ocr" / "manifest.json");
  // The three pages of the scan all need OCR.
  EXPECT_EQ(ocr["ocr_required_count"], 3);
  for (const auto& record : storage::read_audit_log(matter)) EXPECT_NE(record["event"], "ocr.detected");
  // The scanned PDF has no text layer yet: it fails; upload batches carry no error summaries.
  EXPECT_EQ(sink.names().back(), "batch.partial_failed");
  EXPECT_EQ(sink.events.back()["failed_document_ids"], Json::array({uploaded[1]}));
  EXPECT_FALSE(sink.events.back().contains("error_summaries"));
  EXPECT_EQ(sink.events[1]["event"], "document.started");
  EXPECT_EQ(sink.events[2]["event"], "document.stage_changed");
}

TEST_F(BatchRoutes, AnUnreadableFileRefusesTheWholeUploadAndStoresNothing) {
  // The helper puts a readable note ahead of this file. An import that stored files one by one
  // would have kept the note before reaching the bad one, so the empty document list below shows
  // that nothing is stored until the whole upload has been read.
  http::Response res = upload({http::UploadedFile{"files", "old.doc", "application/msword", "not a Word document"}});
  EXPECT_EQ(res.status, 400);
  // A body that is not JSON turns into null here and fails the comparison instead of throwing.
  EXPECT_EQ(parse_json(res.body).value_or(Json())["detail"], "old.doc is not a Word (.docx) document");
  EXPECT_TRUE(storage::list_documents(matter).empty());
  // The batches folder may be missing or empty; the refusal is free to do either, as long as no
  // manifest is left.
  EXPECT_TRUE(!fs::exists(home.cases() / matter / "batches") || fs::is_empty(home.cases() / matter / "batches"));
}

}  // namespace
}  // namespace velmora

// Ambiguity decisions per document, called through the assembled application.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "storage/audit_logger.h"
#include "storage/matter_store.h"
#include "storage/safe_write.h"
#include "support/app_client.h"
#include "support/command.h"
#include "support/temp_home.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::AppClient;
using testing::Reply;
using testing::TempHome;

// Checks the routes that store a decision about a detected piece of text and report how far a
// document has been reviewed. The fixture creates one matter with one document, and its helpers
// build the route path, post a decision and fetch the status. The tests then compare three views
// of the same decision: the reply, the JSON file in the document's review folder and the matter's
// audit log. SetUp has to fill matter and doc first, since the path helpers are built from them.
class AmbiguityRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    matter = storage::create_matter("Roe v. Doe")["matter_id"];
    doc = storage::save_document(matter, "note.txt", "Jordan met Paris.", "Jordan met Paris.")["doc_id"];
  }
  // An empty d stands for the fixture's own document, so a request with a truly empty document ID
  // cannot be made through this helper.
  std::string path(const std::string& rest, const std::string& d = "") const {
    return "/api/cases/" + matter + "/documents/" + (d.empty() ? doc : d) + "/ambiguity" + rest;
  }
  Reply decide(const std::string& text, const std::string& decision, int start, int end,
               const std::string& category = "PERSON") const {
    return client.post(
        path("/decide"),
        Json{{"detection_text", text}, {"category", category}, {"decision", decision}, {"start", start}, {"end", end}});
  }
  Json status() const { return client.get(path("/status")).json(); }
  fs::path file() const { return home.cases() / matter / "documents" / doc / "review" / "ambiguity_decisions.json"; }

  // Members are built in this order and destroyed in reverse, so the temporary home exists before
  // the application client and outlasts it.
  TempHome home;
  AppClient client;
  std::string matter, doc;
};

TEST_F(AmbiguityRoutes, DecisionsAreKeyedByTextCategoryAndOffsets) {
  // With no decisions, resolved equals total (0 and 0), yet all_reviewed is false: an untouched
  // document does not count as reviewed.
  EXPECT_EQ(
      status(),
      (Json{{"total", 0}, {"resolved", 0}, {"deferred", 0}, {"all_reviewed", false}, {"decisions", Json::array()}}));
  EXPECT_TRUE(fs::is_directory(file().parent_path()));  // reading creates the directory, not the file
  EXPECT_FALSE(fs::exists(file()));

  auto first = decide("Jordan", "encode", 0, 6);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json(), (Json{{"status", "ok"}, {"decision", "encode"}, {"total", 1}, {"resolved", 1}}));
  const std::string first_time = storage::read_json_file(file()).value()["decisions"][0]["decided_at"];

  // The pause separates the two timestamps, so the inequality checked below does not hang on how
  // quickly two requests follow each other.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The same text, category and offsets replace the earlier record. Total stays at 1, and the
  // record moves from resolved to deferred, which brings resolved from 1 back to 0.
  EXPECT_EQ(decide("Jordan", "defer", 0, 6).json()["resolved"], 0);
  Json s = status();
  EXPECT_EQ(s["total"], 1);
  EXPECT_EQ(s["deferred"], 1);
  EXPECT_NE(s["decisions"][0]["decided_at"], first_time);

  // Other offsets, another category or another letter case are other records.
  decide("Jordan", "leave", 20, 26);
  decide("Jordan", "encode", 0, 6, "LOCATION");
  decide("jordan", "encode", 0, 6);
  // A start after the end is stored as sent.
  decide("Paris", "leave", 16, 11, "LOCATION");
  s = status();
  EXPECT_EQ(s["total"], 5);
  // The first record is still deferred, so four of the five are resolved.
  EXPECT_FALSE(s["all_reviewed"]);
  EXPECT_EQ(s["decisions"][4]["start"], 16);

  // The first record keeps its place when decided again; then nothing is deferred.
  decide("Jordan", "leave", 0, 6);
  s = status();
  EXPECT_EQ(s["decisions"][0]["decision"], "leave");
  EXPECT_TRUE(s["all_reviewed"]);
  EXPECT_EQ(s["resolved"], 5);

  // The stored file: one member, records with their members in order; read by python3.
  const Json stored = *storage::read_json_file(file());
  std::vector<std::string> keys;
  for (auto it = stored["decisions"][0].begin(); it != stored["decisions"][0].end(); ++it) keys.push_back(it.key());
  // Comparing lists makes the order of the members part of the check, not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"text", "category", "decision", "start", "end", "decided_at"}));
  auto py = testing::run_command(
      testing::system_python() +
      " -c \"import json,sys; d=json.load(open(sys.argv[1])); print(len(d['decisions']))\" " + file().string());
  EXPECT_EQ(py.output, "5\n");

  const Json last = storage::read_audit_log(matter).back();
  EXPECT_EQ(last["event"], "ambiguity.decided");
  EXPECT_EQ(last["doc_id"], doc);
  EXPECT_EQ(last["text"], "Jordan");
  EXPECT_EQ(last["decision"], "leave");
}

TEST_F(AmbiguityRoutes, RefusalsChangeNothing) {
  struct Case {
    Json body;
    std::string loc;
  };
  const Json good{
      {"detection_text", "Jordan"}, {"category", "PERSON"}, {"decision", "encode"}, {"start", 0}, {"end", 6}};
  // Copies the valid body and changes one member, so a refusal can be put down to that member
  // alone.
  auto with = [&](const std::string& key, const Json& value) {
    Json b = good;
    b[key] = value;
    return b;
  };
  // Decision values are case-sensitive, offsets may not be negative and the text may not be empty.
  for (const auto& c : std::vector<Case>{{with("decision", "Encode"), "decision"},
                                         {with("start", -1), "start"},
                                         {with("detection_text", ""), "detection_text"}}) {
    auto reply = client.post(path("/decide"), c.body);
    EXPECT_EQ(reply.status, 422) << c.body.dump();
    EXPECT_EQ(reply.json()["detail"][0]["loc"], Json::array({"body", c.loc}));
  }
  const std::string unknown = "0b7e6d3c-1111-4222-8333-444455556666";
  auto no_matter = client.post("/api/cases/" + unknown + "/documents/" + doc + "/ambiguity/decide", good);
  EXPECT_EQ(no_matter.status, 404);
  EXPECT_EQ(no_matter.json()["detail"], "Matter not found");
  // A malformed ID is answered with 400, while a well-formed one that matches nothing gets 404.
  auto bad_doc = client.post(path("/decide", "..escape"), good);
  EXPECT_EQ(bad_doc.status, 400);
  EXPECT_EQ(bad_doc.json()["detail"], "Invalid document ID");
  auto no_doc = client.get(path("/status", unknown));
  EXPECT_EQ(no_doc.status, 404);
  EXPECT_EQ(no_doc.json()["detail"], "Document not found");
  // A status request creates the review folder of a real document, so this makes sure that an
  // unknown ID leaves no folder behind.
  EXPECT_FALSE(fs::exists(home.cases() / matter / "documents" / unknown));
  EXPECT_FALSE(fs::exists(file()));
  // The newest record is still the import made in SetUp, so no refusal was logged.
  EXPECT_EQ(storage::read_audit_log(matter).back()["event"], "document.imported");
}

TEST_F(AmbiguityRoutes, AFileThatDoesNotParseIsAServerErrorAndStays) {
  fs::create_directories(file().parent_path());
  storage::write_file(file(), "{not json");
  EXPECT_EQ(decide("Jordan", "encode", 0, 6).status, 500);
  EXPECT_EQ(client.get(path("/status")).status, 500);
  // The bytes are unchanged, so the failed decision did not replace the damaged file with a fresh
  // one.
  EXPECT_EQ(*storage::read_file_if_exists(file()), "{not json");
}

TEST_F(AmbiguityRoutes, ConcurrentDecisionsOnOneDocumentAreAllKept) {
  std::vector<std::thread> threads;
  // The offsets differ per thread (i = 3 gives 30 to 36), so the 20 decisions have 20 different
  // keys. If two requests read the file before either wrote it, one record would be lost and the
  // total would fall below 20.
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([this, i] { EXPECT_EQ(decide("Jordan", "encode", i * 10, i * 10 + 6).status, 200); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(status()["total"], 20);
}

}  // namespace
}  // namespace velmora

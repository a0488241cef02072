// The processing summary of a matter and the admin routes (activity dashboard, system view,
// clearing derived outputs), called through the assembled application.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "components/fake_components.h"
#include "ner/builtin_recognizer.h"
#include "ner_pass/ner.h"
#include "storage/audit_logger.h"
#include "storage/matter_store.h"
#include "storage/safe_write.h"
#include "support/app_client.h"
#include "support/command.h"
#include "support/temp_home.h"
#include "util/text.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::AppClient;
using testing::TempHome;

// The tests compare this list with the expected field order, not just the set of names, so it
// relies on Json keeping its keys in insertion order.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// Reads in binary, so contents can be compared byte for byte. A file that cannot be opened reads
// as "".
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Requests go through the client, while set-up and checks work directly on storage and on the
// files under the temporary home. A route's answer is thus held against state that was read or
// written without that route.
class AdminRoutes : public ::testing::Test {
 protected:
  // Creating a matter also writes its first audit record, matter.created, so the event counts in
  // the tests below start at one per matter.
  std::string new_matter(const std::string& name = "Smith v. Jones") {
    auto reply = client.post("/api/cases", Json{{"name", name}});
    EXPECT_EQ(reply.status, 201) << reply.body;
    return reply.json()["matter_id"].get<std::string>();
  }
  fs::path matter_dir(const std::string& id) const { return home.cases() / id; }
  // The matter must exist and its file must be readable, since the result of the read is
  // dereferenced without a check.
  Json stored_matter(const std::string& id) const { return *storage::read_json_file(matter_dir(id) / "matter.json"); }
  // Merges top-level keys: a given value replaces the old one whole, and the other keys stay.
  // Writing the file directly lets a test store counts that disagree with the documents on disk.
  void edit_matter(const std::string& id, const Json& changes) const {
    Json matter = stored_matter(id);
    for (auto it = changes.begin(); it != changes.end(); ++it) matter[it.key()] = it.value();
    storage::atomic_write_json(matter_dir(id) / "matter.json", matter);
  }
  /// Appends one raw line to a matter's audit log (records with chosen timestamps, or junk).
  void append_line(const std::string& id, const std::string& line) const {
    std::ofstream(matter_dir(id) / "audit.log.jsonl", std::ios::app) << line << "\n";
  }
  // Writes just the keys given, in their order, so `ts` and `event` may be absent or come late in
  // the line.
  void append_record(const std::string& id, const Json& record) const { append_line(id, dump_json_line(record)); }
  // Saves through storage instead of the upload route and returns the new document's id.
  std::string document(const std::string& id, const std::string& name, const std::string& text) const {
    return storage::save_document(id, name, text, text)["doc_id"].get<std::string>();
  }
  testing::Reply summary(const std::string& id) const { return client.get("/api/cases/" + id + "/summary"); }
  testing::Reply clear(const std::string& id) const {
    return client.call("POST", "/api/admin/matters/" + id + "/clear-derived");
  }

  // Declared before client, so the temporary home is in place when the client is built and goes
  // away after it.
  TempHome home;
  AppClient client;
};

// ---- processing summary ----

TEST_F(AdminRoutes, SummaryOfNewMatter) {
  // The non-ASCII letter checks that the name survives the way through the file, the audit log and
  // the reply.
  const std::string id = new_matter("Estate of Müller");
  auto reply = summary(id);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json out = reply.json();
  EXPECT_EQ(keys(out), (std::vector<std::string>{"matter_name", "matter_id", "created_at", "settings", "document_count",
                                                 "documents", "total_entities", "entity_counts_by_type",
                                                 "detection_runs", "ocr_events", "ambiguity_decisions", "exports",
                                                 "total_audit_events", "processing_timeline"}));
  const Json matter = stored_matter(id);
  EXPECT_EQ(out["matter_name"], "Estate of Müller");
  EXPECT_EQ(out["matter_id"], id);
  EXPECT_EQ(out["created_at"], matter["created_at"]);
  // Comparing the dumps also compares the order of the keys inside the settings.
  EXPECT_EQ(out["settings"].dump(), matter["settings"].dump());
  EXPECT_EQ(out["document_count"], 0);
  EXPECT_EQ(out["documents"], Json::array());
  EXPECT_EQ(out["total_entities"], 0);
  EXPECT_EQ(out["entity_counts_by_type"], Json::object());
  for (const char* count : {"detection_runs", "ocr_events", "ambiguity_decisions", "exports"}) EXPECT_EQ(out[count], 0);
  EXPECT_EQ(out["total_audit_events"], 1);
  ASSERT_EQ(out["processing_timeline"].size(), 1u);
  const Json& created = out["processing_timeline"][0];
  EXPECT_EQ(keys(created), (std::vector<std::string>{"ts", "event", "name"}));
  EXPECT_EQ(created["event"], "matter.created");
  EXPECT_EQ(created["name"], "Estate of Müller");
}

// The summary counts from the entity map and the document directories, not from the numbers cached
// in matter.json. The map holds two PERSON entries (one active, one retired), one ORG and one
// merged entry without a category, which falls under UNKNOWN: 2 + 1 + 1 = 4 whatever their status.
TEST_F(AdminRoutes, SummaryCountsEveryMapEntryAndListsDocumentsNow) {
  const std::string id = new_matter();
  Json map = *storage::load_entity_map(id);
  map["entities"] = Json::array({Json{{"category", "PERSON"}, {"canonical", "John Smith"}, {"status", "active"}},
                                 Json{{"category", "ORG"}, {"canonical", "Acme"}, {"status", "active"}},
                                 Json{{"category", "PERSON"}, {"canonical", "J. Smith"}, {"status", "retired"}},
                                 Json{{"canonical", "??"}, {"status", "merged"}}});
  storage::save_entity_map(id, map);
  ASSERT_EQ(stored_matter(id)["entity_count"], 2);  // active entries only

  // The form feed separates pages, so this text has 2 pages and 10 + 1 + 8 = 19 characters.
  document(id, "letter.txt", "Dear John,\fpage two");
  document(id, "memo.txt", "Memo");
  // A record written by hand with keys missing, and a cached count that is stale.
  const fs::path bare = matter_dir(id) / "documents" / "bare";
  fs::create_directories(bare);
  storage::atomic_write_json(bare / "document.json", Json{{"doc_id", "bare"}});
  // The summary must ignore this 99 and report 3: the two saved documents and the bare one.
  edit_matter(id, Json{{"document_count", 99}});

  const Json out = summary(id).json();
  EXPECT_EQ(out["entity_counts_by_type"].dump(), R"({"PERSON":2,"ORG":1,"UNKNOWN":1})");
  EXPECT_EQ(out["total_entities"], 4);
  EXPECT_EQ(out["document_count"], 3);

  // The expected order is taken from storage's own listing rather than from the order of saving. A
  // filename that is not a string stands as "", the way the summary shows it.
  std::vector<std::string> expected_order;
  for (const auto& doc : storage::list_documents(id))
    expected_order.push_back(doc["filename"].is_string() ? doc["filename"].get<std::string>() : "");
  std::vector<std::string> got_order;
  for (const auto& doc : out["documents"]) {
    EXPECT_EQ(keys(doc), (std::vector<std::string>{"filename", "source_type", "page_count", "char_count", "status"}));
    got_order.push_back(doc["filename"]);
    if (doc["filename"] == "letter.txt") {
      EXPECT_EQ(doc["source_type"], "txt");
      EXPECT_EQ(doc["page_count"], 2);
      EXPECT_EQ(doc["char_count"], 19);
    }
    if (doc["filename"] == "") {
      // Keys missing from the stored record come out as "" or 0, neither as null nor left out.
      EXPECT_EQ(doc.dump(), R"({"filename":"","source_type":"","page_count":0,"char_count":0,"status":""})");
    }
  }
  EXPECT_EQ(got_order, expected_order);
}

TEST_F(AdminRoutes, SummaryCountsEventGroupsAndShowsTheOldestFifty) {
  const std::string id = new_matter();
  // The first six names fall into the counted groups. "encode.completed" belongs to none of them,
  // and the last three are near misses: "exported" and "ocr" lack the separator after the group's
  // name, and "detection.started" is not a completed run.
  const std::vector<std::string> events = {"detection.completed", "ocr.detected",   "ocr.review_finalized",
                                           "ambiguity.decided",   "export_encoded", "export_redacted_pdf",
                                           "encode.completed",    "exported",       "ocr",
                                           "detection.started"};
  // Record 2: its keys stored out of order; record 3: neither ts nor event.
  append_record(id, Json{{"doc_id", "d-1"}, {"event", "detection.completed"}, {"ts", "2026-01-01T00:00:00+00:00"}});
  append_record(id, Json{{"note", "hand-written"}});
  append_line(id, "");
  append_line(id, "{not json");
  append_line(id, "[1, 2]");  // JSON, but no record
  for (int i = 0; i < 57; ++i) storage::log_event(id, events[i % events.size()], Json{{"n", i}});

  const Json out = summary(id).json();
  // The creation record, the two appended records and the 57 generated ones make 60. The empty
  // line, the broken JSON and the array are passed over without failing the request.
  EXPECT_EQ(out["total_audit_events"], 60);
  // 57 generated: indexes i with i % 10 == k occur 6 times for k < 7, else 5 times.
  EXPECT_EQ(out["detection_runs"], 1 + 6);
  EXPECT_EQ(out["ocr_events"], 6 + 6);
  EXPECT_EQ(out["ambiguity_decisions"], 6);
  EXPECT_EQ(out["exports"], 6 + 6);

  const Json& timeline = out["processing_timeline"];
  ASSERT_EQ(timeline.size(), 50u);
  EXPECT_EQ(timeline[0]["event"], "matter.created");
  // `ts` and `event` are moved to the front although the record was stored with `doc_id` first. In
  // the next record, which has neither, both are filled in as "".
  EXPECT_EQ(timeline[1].dump(), R"({"ts":"2026-01-01T00:00:00+00:00","event":"detection.completed","doc_id":"d-1"})");
  EXPECT_EQ(timeline[2].dump(), R"({"ts":"","event":"","note":"hand-written"})");
  // Three records precede the generated ones, so position p holds n = p - 3: position 3 holds 0
  // and position 49 holds 46. Records 47 to 56 are cut off.
  EXPECT_EQ(timeline[3]["n"], 0);
  EXPECT_EQ(timeline[49]["n"], 46);  // the oldest fifty, not the newest
}

TEST_F(AdminRoutes, MissingOrRefusedMatterIsNotFound) {
  const std::string id = new_matter();
  // One well-formed identifier that belongs to no matter, then three that are no proper directory
  // name for one. They must share one reply, so a caller cannot tell a refused identifier from an
  // absent one.
  for (const std::string& bad : {std::string("3f1c6a52-0000-4000-8000-000000000000"), std::string(".."),
                                 std::string("..hidden"), std::string(" ")}) {
    SCOPED_TRACE(bad);
    for (const auto& reply : {summary(bad), clear(bad)}) {
      EXPECT_EQ(reply.status, 404);
      EXPECT_EQ(reply.body, R"({"detail":"Matter not found"})");
    }
  }
  // Nothing was logged anywhere by the refused clear.
  EXPECT_EQ(storage::read_audit_log(id).size(), 1u);
}

// ---- activity dashboard ----

TEST_F(AdminRoutes, DashboardWithNoMatters) {
  auto reply = client.get("/api/admin/activity");
  ASSERT_EQ(reply.status, 200);
  // Without samples the averages are null, not 0, while totals are 0 and lists are empty arrays.
  // Comparing the whole body fixes the field order as well.
  EXPECT_EQ(reply.body, R"({"summary":{"total_matters":0,"total_documents":0,"total_entities":0,"total_detections":0,)"
                        R"("total_encodes":0,"total_exports":0,"total_ocr_events":0,"total_audit_events":0},)"
                        R"("performance":{"avg_detect_ms":null,"avg_encode_ms":null,"avg_ocr_page_sec":null,)"
                        R"("detect_samples":0,"encode_samples":0,"ocr_samples":0},"matters":[],"recent_activity":[]})");
}

// Milliseconds are rounded to whole numbers with halves going to the even neighbour: 10 and 15
// average 12.5 and give 12, 13 and 14 average 13.5 and give 14, and a lone 2.5 gives 2. Seconds
// keep one decimal: 1.0 and 1.25 average 1.125 and give 1.1.
TEST_F(AdminRoutes, DashboardAveragesRoundHalfToEven) {
  struct Case {
    const char* event;
    const char* key;
    // A braced list becomes a Json array even with one element, so {2.5} is a list of one value
    // and the loop below can walk it.
    Json values;  // elapsed values of the records written
    const char* avg_key;
    const char* samples_key;
    std::string expected_avg;  // as it appears on the wire
    int samples;
  };
  const std::vector<Case> cases = {
      {"encode.completed", "elapsed_ms", {10, 15}, "avg_encode_ms", "encode_samples", "12", 2},
      {"encode.completed", "elapsed_ms", {11, 14}, "avg_encode_ms", "encode_samples", "12", 2},
      {"encode.completed", "elapsed_ms", {13, 14}, "avg_encode_ms", "encode_samples", "14", 2},
      // Zero, null, missing and non-numeric values are no samples.
      {"encode.completed", "elapsed_ms", {0, nullptr, "slow", 7}, "avg_encode_ms", "encode_samples", "7", 1},
      {"detection.completed", "elapsed_ms", {1, 2}, "avg_detect_ms", "detect_samples", "2", 2},
      {"detection.completed", "elapsed_ms", {2.5}, "avg_detect_ms", "detect_samples", "2", 1},
      {"ocr.page_reviewed", "elapsed_sec", {1.0, 1.25}, "avg_ocr_page_sec", "ocr_samples", "1.1", 2},
      {"ocr.page_reviewed", "elapsed_sec", {2}, "avg_ocr_page_sec", "ocr_samples", "2.0", 1},
      // An elapsed value on another event is no sample.
      {"export_encoded", "elapsed_ms", {40}, "avg_encode_ms", "encode_samples", "null", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.event) + " " + c.values.dump());
    // A fresh home for this case, so that samples logged by earlier cases do not enter its
    // average.
    TempHome own_home;
    const std::string id = new_matter();
    for (const auto& value : c.values) storage::log_event(id, c.event, Json{{c.key, value}});
    storage::log_event(id, c.event, Json::object());  // no value at all
    const Json performance = client.get("/api/admin/activity").json()["performance"];
    // Compared as serialized text because 2 and 2.0 are equal as numbers; this way the seconds
    // must keep their decimal, and the milliseconds must not have one.
    EXPECT_EQ(performance[c.avg_key].dump(), c.expected_avg);
    EXPECT_EQ(performance[c.samples_key], c.samples);
  }
}

TEST_F(AdminRoutes, DashboardTotalsMattersAndRecentActivity) {
  const std::string a = new_matter("Alpha");
  const std::string b = new_matter("Beta");
  // The dashboard takes document and entity totals from matter.json and does not recount, unlike
  // the matter summary. The invented numbers therefore show up: 3 + 1 = 4 documents and 5 + 0 = 5
  // entities.
  edit_matter(a, Json{{"document_count", 3}, {"entity_count", 5}});
  edit_matter(b, Json{{"document_count", 1}});
  {
    Json matter = stored_matter(b);
    matter.erase("entity_count");  // missing counts add nothing
    storage::atomic_write_json(matter_dir(b) / "matter.json", matter);
  }
  // Three records share t2 and two share t1, spread over both matters, so the order among equal
  // timestamps is tested too.
  const char* t1 = "2030-01-01T00:00:01+00:00";
  const char* t2 = "2030-01-01T00:00:02+00:00";
  append_record(a, Json{{"ts", t1}, {"event", "detection.completed"}, {"elapsed_ms", 30}});
  append_record(a, Json{{"ts", t2}, {"event", "export_decoded"}, {"tag", "a-export"}});
  append_record(a, Json{{"event", "encode.completed"}, {"tag", "a-no-ts"}});
  append_record(b, Json{{"ts", t2}, {"event", "encode.completed"}, {"tag", "b-encode"}});
  append_record(b, Json{{"ts", t2}, {"event", "ocr.detected"}, {"tag", "b-ocr"}});
  append_record(b, Json{{"ts", t1}, {"event", "detection.completed"}, {"tag", "b-detect"}});

  const Json out = client.get("/api/admin/activity").json();
  // The eight audit events are one creation and three appended records for each matter. The encode
  // record without a timestamp still counts, giving two encodes.
  EXPECT_EQ(out["summary"].dump(),
            R"({"total_matters":2,"total_documents":4,"total_entities":5,"total_detections":2,"total_encodes":2,)"
            R"("total_exports":1,"total_ocr_events":1,"total_audit_events":8})");
  // Alpha's detection has an elapsed time and Beta's has none. Both count as runs, but there is
  // one sample, so the average is 30 and not 15.
  EXPECT_EQ(out["performance"]["avg_detect_ms"], 30);
  EXPECT_EQ(out["performance"]["detect_samples"], 1);

  // Matters in listing order (their directory names).
  const Json listed = storage::list_matters();
  ASSERT_EQ(out["matters"].size(), 2u);
  // Either matter may be listed first, so entries are matched with the listing by position and
  // Alpha's numbers are checked by name.
  for (size_t i = 0; i < 2; ++i) {
    const Json& entry = out["matters"][i];
    EXPECT_EQ(keys(entry), (std::vector<std::string>{"matter_id", "name", "document_count", "entity_count",
                                                     "detection_runs", "exports", "encodes", "created_at"}));
    EXPECT_EQ(entry["matter_id"], listed[i]["matter_id"]);
    EXPECT_EQ(entry["created_at"], listed[i]["created_at"]);
    if (entry["name"] == "Alpha") {
      EXPECT_EQ(entry["document_count"], 3);
      EXPECT_EQ(entry["entity_count"], 5);
      EXPECT_EQ(entry["detection_runs"], 1);
      EXPECT_EQ(entry["exports"], 1);
      EXPECT_EQ(entry["encodes"], 1);
    }
  }

  // Newest first; equal timestamps keep listing order, each matter's records oldest first;
  // the record without a timestamp comes last, after the creation records (real "now" times
  // are older than the 2030 ones).
  std::vector<std::string> tags;
  for (const auto& record : out["recent_activity"]) {
    EXPECT_EQ(record["_matter_id"], record["_matter_name"] == "Alpha" ? a : b);
    const auto k = keys(record);
    ASSERT_GE(k.size(), 2u);
    // The two added keys must follow the record's own keys, so the last two are compared
    // separately from the rest.
    EXPECT_EQ(std::vector<std::string>(k.end() - 2, k.end()), (std::vector<std::string>{"_matter_id", "_matter_name"}));
    // Alpha's detection and the creation records have no tag and are known by their event name.
    tags.push_back(record.contains("tag") ? record["tag"].get<std::string>() : record["event"].get<std::string>());
  }
  // The listing order decides ties, so there are two right answers. With Alpha first, the t2 group
  // is a-export, b-encode, b-ocr and the t1 group is detection.completed, b-detect; with Beta
  // first, its records lead within both groups.
  const bool a_first = listed[0]["matter_id"] == a;
  std::vector<std::string> expected;
  if (a_first) {
    expected = {"a-export", "b-encode", "b-ocr", "detection.completed", "b-detect"};
  } else {
    expected = {"b-encode", "b-ocr", "a-export", "b-detect", "detection.completed"};
  }
  // Both creation records have the same tag, so it makes no difference here which of them is
  // newer.
  expected.push_back("matter.created");
  expected.push_back("matter.created");
  expected.push_back("a-no-ts");
  EXPECT_EQ(tags, expected);
}

TEST_F(AdminRoutes, RecentActivityIsTheNewestHundred) {
  const std::string id = new_matter();
  for (int i = 0; i < 130; ++i) {
    char ts[64];
    // The records lie one second apart, with seconds carried into minutes: i = 75 gives 00:01:15.
    // Fixed-width fields keep text order equal to time order.
    std::snprintf(ts, sizeof ts, "2031-01-01T00:%02d:%02d+00:00", i / 60, i % 60);
    append_record(id, Json{{"ts", ts}, {"event", "encode.completed"}, {"n", i}});
  }
  const Json recent = client.get("/api/admin/activity").json()["recent_activity"];
  ASSERT_EQ(recent.size(), 100u);
  // The list runs from n = 129 down to n = 30. The creation record is older than these and falls
  // outside the hundred.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(recent[i]["n"], 129 - i);
}

TEST_F(AdminRoutes, UnreadableLogCountsAsEmptyButStoredCountsStillCount) {
  const std::string good = new_matter("Good");
  // A matter.json naming an identifier the guard refuses: its log cannot be read.
  const fs::path odd = home.cases() / "odd";
  fs::create_directories(odd);
  // The matter is found through its directory, but its log is looked up by the identifier inside
  // the file. So it is listed with its stored counts, 2 documents and 1 entity, and adds no
  // events.
  storage::atomic_write_json(odd / "matter.json",
                             Json{{"matter_id", ".."}, {"name", "Odd"}, {"document_count", 2}, {"entity_count", 1}});
  auto reply = client.get("/api/admin/activity");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json out = reply.json();
  EXPECT_EQ(out["summary"]["total_matters"], 2);
  EXPECT_EQ(out["summary"]["total_documents"], 2);
  EXPECT_EQ(out["summary"]["total_entities"], 1);
  EXPECT_EQ(out["summary"]["total_audit_events"], 1);  // the good matter's creation
  EXPECT_EQ(out["recent_activity"][0]["_matter_id"], good);

  reply = client.get("/api/admin/system");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The reply is kept in a variable because the loop below refers into it. Before C++23, looping
  // over reply.json()["matter_storage"] directly would leave that reference pointing into a
  // destroyed temporary.
  const Json admin_reply = reply.json();
  for (const auto& entry : admin_reply["matter_storage"])
    if (entry["matter_id"] == "..") {
      // The refused identifier must not be turned into a path: following ".." would measure the
      // directory above the matters.
      EXPECT_EQ(entry["size_bytes"], 0);
    }
}

// An unreadable audit log counts as empty, but a matter.json that does not parse is not skipped:
// one such file makes both views answer 500, even with a good matter beside it.
TEST_F(AdminRoutes, UnparsableMatterFileFailsTheListingViews) {
  new_matter();
  const fs::path broken = home.cases() / "broken";
  fs::create_directories(broken);
  std::ofstream(broken / "matter.json") << "{\"matter_id\": ";
  for (const char* path : {"/api/admin/activity", "/api/admin/system"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(client.get(path).status, 500);
  }
}

// ---- system view ----

TEST_F(AdminRoutes, SystemViewReportsStorageLargestMatterFirst) {
  // Created in the order Small, Large, Medium, so that the order of creation cannot pass for the
  // order by size.
  const std::string small = new_matter("Small");
  const std::string large = new_matter("Large");
  const std::string medium = new_matter("Medium");
  document(large, "big.txt", std::string(50000, 'x'));
  document(medium, "mid.txt", std::string(20000, 'y'));
  // Links are not followed: a large file outside the data directory adds nothing.
  const fs::path outside = home.path() / "outside.bin";
  std::ofstream(outside) << std::string(100000, 'z');
  fs::create_symlink(outside, matter_dir(small) / "link.bin");
  // This file lies beside the matters: its 1,234 bytes belong to the total but to no matter's
  // size.
  fs::create_directories(home.path() / ".velmora" / "packages");
  std::ofstream(home.path() / ".velmora" / "packages" / "component.bin") << std::string(1234, 'p');

  auto reply = client.get("/api/admin/system");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json out = reply.json();
  EXPECT_EQ(keys(out), (std::vector<std::string>{"app_version", "runtime_version", "platform", "ner_engine",
                                                 "storage_path", "total_storage_bytes", "matter_storage"}));
  EXPECT_EQ(out["app_version"], "0.1.0");
  // rfind from position 0 can match nowhere but at the start, so this tests for a prefix.
  EXPECT_EQ(out["runtime_version"].get<std::string>().rfind("C++", 0), 0u) << out["runtime_version"];
  // The platform is expected as kernel name and release, as uname prints them; strip drops the
  // final newline.
  const auto uname = testing::run_command("uname -s -r", testing::Stderr::Keep);
  EXPECT_EQ(out["platform"], strip(uname.output));
  EXPECT_EQ(keys(out["ner_engine"]), (std::vector<std::string>{"provider", "model", "status"}));
  EXPECT_EQ(out["storage_path"], (home.path() / ".velmora").string());

  // Sizes as an independent walk sees them: regular files, links not followed.
  auto size_of = [](const fs::path& dir) {
    // Without -L, find does not follow symbolic links, and -type f passes over the links
    // themselves. Adding 0 makes awk print "0" when there are no files; an empty line would make
    // stoull throw.
    const auto r = testing::run_command(
        "find '" + dir.string() + "' -type f -printf '%s\\n' | awk '{s+=$1} END {print s+0}'", testing::Stderr::Keep);
    return std::stoull(strip(r.output));
  };
  // The walk runs after the request, so the two figures agree only if the request leaves the size
  // of the directory unchanged.
  EXPECT_EQ(out["total_storage_bytes"], size_of(home.path() / ".velmora"));
  std::vector<std::string> order;
  for (const auto& entry : out["matter_storage"]) {
    EXPECT_EQ(keys(entry), (std::vector<std::string>{"matter_id", "name", "document_count", "size_bytes"}));
    EXPECT_EQ(entry["size_bytes"], size_of(matter_dir(entry["matter_id"])));
    order.push_back(entry["name"]);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Large", "Medium", "Small"}));
  EXPECT_EQ(out["matter_storage"][0]["document_count"], 1);
}

TEST_F(AdminRoutes, SystemViewKeepsListingOrderForEqualSizes) {
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(new_matter("Same"));
  // Make every matter directory hold exactly the same number of bytes.
  for (const auto& id : ids) {
    // now_iso leaves out the microseconds when they are zero, so stored timestamps can differ in
    // length. Fixed ones make the matter files equally long.
    edit_matter(id, Json{{"created_at", "2026-01-01T00:00:00+00:00"}, {"updated_at", "2026-01-01T00:00:00+00:00"}});
    // Resizing cuts a longer file or pads a shorter one with zero bytes. The contents may be
    // spoilt by this; for the comparison just their length counts.
    for (const char* file : {"entity_map.json", "audit.log.jsonl"}) fs::resize_file(matter_dir(id) / file, 100);
  }
  const Json storage = client.get("/api/admin/system").json()["matter_storage"];
  const Json listed = storage::list_matters();
  ASSERT_EQ(storage.size(), listed.size());
  // With equal sizes, sorting by size must leave the entries as they were listed.
  for (size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(storage[i]["matter_id"], listed[i]["matter_id"]);
    EXPECT_EQ(storage[i]["size_bytes"], storage[0]["size_bytes"]);
  }
}

}  // namespace

// The named-entity engine's state in the system view, on machines with various components.
// Each case has its own component environment (and HOME), so no TempHome here.

/// A built-in recogniser that finds nothing, so the state does not hang on the shipped model.
class StandInModel final : public engine::BuiltinEntitySource {
 public:
  std::vector<components::RawEntity> entities(std::u32string_view) const override { return {}; }
  std::string model_name() const override { return "stand-in-ner 0.1"; }
};

// Gets the engine state for one machine set-up. The fake environment comes first, so it is in
// force when the client is built and the request runs. The recogniser is shared across the
// process, so it is reset with `loader` before the request and with an empty loader after it;
// without the second reset, this case's loader would stay behind for later tests.
Json system_ner_engine(const velmora::testing::FakeComponentEnv::Install& install,
                       const engine::BuiltinLoader& loader) {
  velmora::testing::FakeComponentEnv env(install);
  engine::reset_shared_ner_recognizer(loader);
  AppClient client;
  auto reply = client.get("/api/admin/system");
  engine::reset_shared_ner_recognizer(engine::BuiltinLoader());
  EXPECT_EQ(reply.status, 200) << reply.body;
  // After a failed request the result is null, which matches no expected state, so the caller's
  // comparison fails as well.
  return reply.status == 200 ? reply.json()["ner_engine"] : Json();
}

TEST(AdminSystemNerEngine, ReportsTheRecogniserInUse) {
  using Install = velmora::testing::FakeComponentEnv::Install;
  const engine::BuiltinLoader stand_in = [] { return std::make_shared<const StandInModel>(); };
  struct Case {
    const char* name;
    // Members not named in an initializer keep Install's own defaults, so a case without an
    // interpreter has to say so.
    Install install;
    engine::BuiltinLoader loader;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"built-in recogniser, no Python components",
       {.gliner = false, .spacy = false, .interpreter = false},
       stand_in,
       R"({"provider":"builtin","model":"stand-in-ner 0.1","status":"loaded"})"},
      {"built-in recogniser, an interpreter without components",
       {.gliner = false, .spacy = false},
       stand_in,
       R"({"provider":"builtin","model":"stand-in-ner 0.1","status":"loaded"})"},
      {"nothing at all",
       {.gliner = false, .spacy = false, .interpreter = false},
       engine::BuiltinLoader(),
       R"({"provider":"regex_only","model":"N/A","status":"ready"})"},
      {"NLP pipeline before the built-in recogniser",
       {.gliner = false, .spacy = true},
       stand_in,
       R"({"provider":"spacy","model":"en_core_web_sm","status":"loaded"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(system_ner_engine(c.install, c.loader).dump(), c.expected);
  }
}

TEST(AdminSystemNerEngine, ReportsTheShippedModelWithoutPythonComponents) {
  std::shared_ptr<const ner::BuiltinRecognizer> shipped;
  // A model that throws while loading and one that is not there at all are reported with different
  // messages.
  try {
    shipped = ner::BuiltinRecognizer::load(ner::BuiltinRecognizer::default_model_path());
  } catch (const std::exception& e) {
    FAIL() << "the shipped model does not load: " << e.what();
  }
  ASSERT_TRUE(shipped) << "the shipped model is missing";
  const Json state =
      system_ner_engine({.gliner = false, .spacy = false, .interpreter = false}, engine::default_builtin_loader());
  // The expected name is read from the loaded model, so replacing the shipped model needs no
  // change here.
  EXPECT_EQ(state.dump(),
            Json({{"provider", "builtin"}, {"model", shipped->model_name()}, {"status", "loaded"}}).dump());
}

namespace {

// ---- clearing derived data ----

TEST_F(AdminRoutes, ClearDerivedEmptiesEveryDocumentsDerivedDirectory) {
  // Four documents for four situations: d1's derived directory gets a file, d2's a nested
  // directory, d3's stays as saving left it and d4's is removed. The first three count as cleared,
  // so a directory counts once however much it holds.
  const std::string id = new_matter();
  const std::string d1 = document(id, "one.txt", "First text");
  const std::string d2 = document(id, "two.txt", "Second text");
  const std::string d3 = document(id, "three.txt", "Third text");
  const std::string d4 = document(id, "four.txt", "Fourth text");
  const fs::path docs = matter_dir(id) / "documents";
  storage::write_file(docs / d1 / "derived" / "encoded.txt", "[[PERSON:001]]");
  storage::write_file(docs / d2 / "derived" / "pdf" / "redacted.pdf", "%PDF-1.4");
  fs::remove_all(docs / d4 / "derived");  // no derived directory: not counted
  // The matter's own derived directory belongs to no document and must be left alone.
  storage::write_file(matter_dir(id) / "derived" / "matter_encoded.txt", "kept");
  // 42 disagrees with the four documents, so a recount during clearing would show up in the check
  // below.
  edit_matter(id, Json{{"document_count", 42}});
  // Taken before the request, to show afterwards that the map and the extracted text are unchanged
  // byte for byte.
  const std::string map_before = read_text(matter_dir(id) / "entity_map.json");
  const std::string text_before = read_text(docs / d1 / "extracted" / "text.txt");

  auto reply = clear(id);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"status":"ok","cleared_items":3})");

  // The directories themselves remain, emptied of files and subdirectories; d4's is not created
  // anew.
  for (const auto& d : {d1, d2, d3}) {
    EXPECT_TRUE(fs::is_directory(docs / d / "derived")) << d;
    EXPECT_TRUE(fs::is_empty(docs / d / "derived")) << d;
  }
  EXPECT_FALSE(fs::exists(docs / d4 / "derived"));
  EXPECT_EQ(read_text(matter_dir(id) / "derived" / "matter_encoded.txt"), "kept");
  EXPECT_EQ(read_text(matter_dir(id) / "entity_map.json"), map_before);
  EXPECT_EQ(read_text(docs / d1 / "extracted" / "text.txt"), text_before);
  EXPECT_TRUE(fs::exists(docs / d1 / "source" / "original.txt"));
  EXPECT_EQ(stored_matter(id)["document_count"], 42);

  const std::string log = read_text(matter_dir(id) / "audit.log.jsonl");
  // The log ends in a newline, so the search starts one character before it to find the end of the
  // previous record. In "a\nb\n", of size 4, it starts at 2, finds the newline at 1 and takes
  // "b\n". With a single record nothing is found, and npos + 1 wraps to 0, which takes the whole
  // log.
  const std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
  // Checks the raw line, so the spaces after commas and colons and the order of keys count too.
  // The match begins at the quote that closes the timestamp, whose value changes from run to run.
  EXPECT_NE(last.find(R"(", "event": "admin.clear_derived", "cleared_items": 3, "cleared_types": ["3_derived_dirs"]})"
                      "\n"),
            std::string::npos)
      << last;
  EXPECT_EQ(last.rfind(R"({"ts": ")", 0), 0u) << last;
}

TEST_F(AdminRoutes, ClearDerivedWithNothingToClearStillLogs) {
  const std::string id = new_matter();
  auto reply = clear(id);
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"status":"ok","cleared_items":0})");
  const Json last = storage::read_audit_log(id).back();
  EXPECT_EQ(last["event"], "admin.clear_derived");
  EXPECT_EQ(last["cleared_items"], 0);
  // With nothing cleared the list is empty; there is no entry "0_derived_dirs".
  EXPECT_EQ(last["cleared_types"], Json::array());
}

TEST_F(AdminRoutes, ClearDerivedNeverReachesOutsideTheMatter) {
  const std::string id = new_matter();
  const std::string doc = document(id, "one.txt", "Text");
  const fs::path docs = matter_dir(id) / "documents";
  // Outside data: a directory with a derived subdirectory, and a directory of precious files.
  const fs::path foreign = home.path() / "foreign";
  storage::write_file(foreign / "derived" / "keep.txt", "keep");
  storage::write_file(home.path() / "precious" / "keep.txt", "keep");
  // This looks like a document with a derived directory, but the document directory itself is a
  // link.
  fs::create_directory_symlink(foreign, docs / "linked-doc");
  // Here the document is real and its derived directory is the link. The real directory has to go
  // first, because a link cannot be created over an existing path.
  fs::remove_all(docs / doc / "derived");
  fs::create_directory_symlink(home.path() / "precious", docs / doc / "derived");

  auto reply = clear(id);
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Neither link is followed, and neither counts as cleared.
  EXPECT_EQ(reply.json()["cleared_items"], 0);
  EXPECT_EQ(read_text(foreign / "derived" / "keep.txt"), "keep");
  EXPECT_EQ(read_text(home.path() / "precious" / "keep.txt"), "keep");
}

}  // namespace
}  // namespace velmora

// Derived exports, their downloads and the redacted PDF, called through the assembled application.
#include <gtest/gtest.h>

#include <filesystem>

#include "api/routes/shared.h"
#include "storage/audit_logger.h"
#include "storage/matter_store.h"
#include "storage/safe_write.h"
#include "support/app_client.h"
#include "support/command.h"
#include "support/temp_home.h"
#include "util/ids.h"
#include "util/text.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::AppClient;
using testing::Reply;
using testing::TempHome;

class ExportRoutes : public ::testing::Test {
 protected:
  // Goes through storage directly, so the export tests do not depend on the routes that create
  // matters and documents. The matter comes first because saving the document needs its id. The
  // import also leaves the last audit record that Refusals checks for at its end.
  void SetUp() override {
    matter = storage::create_matter("Acme v. Doe")["matter_id"];
    doc = storage::save_document(matter, "note.txt", "Jane Roe", "Jane Roe")["doc_id"];
  }
  std::string base() const { return "/api/cases/" + matter; }
  std::string doc_base() const { return base() + "/documents/" + doc; }
  fs::path doc_derived() const { return home.cases() / matter / "documents" / doc / "derived"; }
  // Names are compared exactly, case included, and the first match wins. A missing header gives an
  // empty string, so the comparison in the test fails with a readable message.
  static std::string header(const http::Response& r, const std::string& name) {
    for (const auto& [k, v] : r.headers)
      if (k == name) return v;
    return "";
  }
  // Gives the response with its headers, content type and unparsed body, which the download and
  // PDF checks need.
  http::Response raw(const std::string& method, const std::string& path, const std::string& body = "") const {
    return client.raw(method, path, body);
  }

  // Declared before the client so that it is constructed first and destroyed last.
  TempHome home;
  AppClient client;
  std::string matter, doc;
};

TEST_F(ExportRoutes, ExportReplacesTheFileAndRecordsProvenance) {
  const std::string text = "[[PERSON:001]] signed in Zürich.";
  // The first pass sends the text unchanged and the second adds one "!", so the two exports differ
  // in content and hash while sharing a file name.
  for (int i = 0; i < 2; ++i) {
    const std::string sent = text + std::string(i, '!');
    auto reply = client.post(doc_base() + "/export-derived", Json{{"text", sent}, {"variant", "encoded"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(
        reply.json(),
        (Json{{"path", "encoded.txt"}, {"size", sent.size()}, {"sha256", sha256_hex(sent)}, {"source", "document"}}));
    // The ü takes two bytes in UTF-8, so the first text has 33 bytes but 32 code points.
    EXPECT_GT(sent.size(), code_point_count(sent));  // size counts bytes
    EXPECT_EQ(*storage::read_file_if_exists(doc_derived() / "encoded.txt"), sent);
  }
  auto log = storage::read_audit_log(matter);
  // Must stop the test here: with fewer than two records the unsigned size() - 2 below would wrap
  // around to a huge index.
  ASSERT_GE(log.size(), 2u);
  const Json& last = log.back();
  EXPECT_EQ(last["event"], "export_encoded");
  EXPECT_EQ(last["doc_id"], doc);
  // The file is replaced but the log is not: each export keeps its own record with its own hash.
  EXPECT_NE(last["sha256"], log[log.size() - 2]["sha256"]);

  // Matter level: no doc_id in the record, the matter's own derived directory.
  auto matter_level = client.post(base() + "/export-derived", Json{{"text", "Jane Roe"}, {"variant", "decoded"}});
  ASSERT_EQ(matter_level.status, 200);
  EXPECT_EQ(matter_level.json()["source"], "matter");
  EXPECT_FALSE(storage::read_audit_log(matter).back().contains("doc_id"));
  EXPECT_TRUE(fs::exists(home.cases() / matter / "derived" / "decoded.txt"));

  // Downloads are named from the document's place in the matter, never from the matter's name.
  auto download = raw("GET", base() + "/download-derived/decoded");
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(header(download, "Content-Disposition"), "attachment; filename=\"matter-decoded.txt\"");
  EXPECT_EQ(header(raw("GET", doc_base() + "/download-derived/encoded"), "Content-Disposition"),
            "attachment; filename=\"document-01-encoded.txt\"");
  EXPECT_EQ(raw("GET", doc_base() + "/download-derived/encoded").status, 200);
}

TEST_F(ExportRoutes, Refusals) {
  const std::string unknown = "0b7e6d3c-1111-4222-8333-444455556666";
  struct Case {
    std::string method, path;
    Json body;
    int status;
    std::string detail;
  };
  const Json ok_body{{"text", "x"}, {"variant", "encoded"}};
  // The first row combines an unknown matter with a bad variant and expects 400, which shows that
  // the variant is checked before the matter is looked up. The other rows have one fault each.
  const std::vector<Case> cases = {
      {"GET", "/api/cases/" + unknown + "/download-derived/redacted", Json(), 400,
       "variant must be 'encoded' or 'decoded'"},
      {"GET", base() + "/download-derived/decoded", Json(), 404, "No exported decoded file found"},
      {"GET", "/api/cases/" + unknown + "/download-derived/encoded", Json(), 404, "Matter not found"},
      {"POST", "/api/cases/" + unknown + "/export-derived", ok_body, 404, "Matter not found"},
      {"POST", base() + "/documents/..x/export-derived", ok_body, 400, "Invalid document ID"},
      {"POST", base() + "/documents/" + unknown + "/export-derived", ok_body, 404, "Document not found"},
      {"POST", base() + "/documents/" + unknown + "/export-redacted-pdf", Json{{"text", "x"}}, 404,
       "Document not found"},
  };
  for (const auto& c : cases) {
    auto reply = client.call(c.method, c.path, c.body.is_null() ? "" : c.body.dump());
    EXPECT_EQ(reply.status, c.status) << c.path;
    EXPECT_EQ(reply.json()["detail"], c.detail) << c.path;
  }
  // Looking for a file that is not there leaves an empty derived directory.
  EXPECT_TRUE(fs::is_directory(home.cases() / matter / "derived"));
  // A refused export must not create a directory for a document that does not exist.
  EXPECT_FALSE(fs::exists(home.cases() / matter / "documents" / unknown));

  // The three bodies have an empty text, a variant in the wrong case and no variant at all.
  for (const Json& body :
       {Json{{"text", ""}, {"variant", "encoded"}}, Json{{"text", "x"}, {"variant", "Encoded"}}, Json{{"text", "x"}}}) {
    EXPECT_EQ(client.post(doc_base() + "/export-derived", body).status, 422) << body.dump();
  }
  // The import from SetUp is still the last record, so none of the refused requests was logged.
  EXPECT_EQ(storage::read_audit_log(matter).back()["event"], "document.imported");
}

TEST_F(ExportRoutes, RedactedPdfIsKeptPerSecondAndReadableByPoppler) {
  // The form feed separates the text of the two pages.
  const std::string text = "[[PERSON:001]] agreed.\fSecond page [[ORG:001]].";
  auto first = raw("POST", doc_base() + "/export-redacted-pdf", Json{{"text", text}}.dump());
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.content_type, "application/pdf");
  EXPECT_EQ(header(first, "Content-Disposition"), "attachment; filename=\"document-01-redacted.pdf\"");
  EXPECT_EQ(first.body.rfind("%PDF-", 0), 0u);
  // The bytes sent to the caller and the bytes kept on disk must be identical, since the record's
  // size and hash are checked against the response.
  EXPECT_EQ(*storage::read_file_if_exists(doc_derived() / "redacted.pdf"), first.body);

  const Json record = storage::read_audit_log(matter).back();
  EXPECT_EQ(record["event"], "export_redacted_pdf");
  EXPECT_EQ(record["size"], first.body.size());
  EXPECT_EQ(record["sha256"], sha256_hex(first.body));
  const std::string versioned = record["versioned_file"];
  // The time in the name changes with each run, so only the length is compared with a sample name.
  EXPECT_EQ(versioned.size(), std::string("redacted_20240131T094500Z.pdf").size());
  EXPECT_EQ(*storage::read_file_if_exists(doc_derived() / versioned), first.body);

  // The trailing "-" makes pdftotext write to standard output, where run_command can capture it.
  // The tool must be installed for this test to pass.
  auto pdftotext = testing::run_command("pdftotext -layout " + (doc_derived() / "redacted.pdf").string() + " -");
  EXPECT_NE(pdftotext.output.find("[[PERSON:001]] agreed."), std::string::npos) << pdftotext.output;
  EXPECT_NE(pdftotext.output.find("\f"), std::string::npos);

  // A second export: redacted.pdf replaced; versioned files one per second.
  auto second = raw("POST", doc_base() + "/export-redacted-pdf", Json{{"text", "Other text"}}.dump());
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(*storage::read_file_if_exists(doc_derived() / "redacted.pdf"), second.body);
  size_t versions = 0;
  // The underscore in the prefix keeps redacted.pdf out of the count, and each comparison adds 0
  // or 1.
  for (const auto& entry : fs::directory_iterator(doc_derived()))
    versions += entry.path().filename().string().rfind("redacted_", 0) == 0;
  // Two exports within one second share a versioned name and leave one file; otherwise there are
  // two. Reading the name from the log makes the expected count independent of timing.
  const bool same_second = storage::read_audit_log(matter).back()["versioned_file"] == versioned;
  EXPECT_EQ(versions, same_second ? 1u : 2u);
}

}  // namespace
}  // namespace velmora

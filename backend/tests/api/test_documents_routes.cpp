/*
 * Drives the document routes of a matter, from upload and paste through text, file, export,
 * variant, reparent and reprocess to delete, and checks the JSON answers together with what is
 * left on disk. Tests reach the application through helpers of the shared fixture: upload sends a
 * file, call gives a status with parsed JSON, and raw gives the whole response where headers, a
 * file or a stop token matter. Ids are taken from one reply and fed into later requests, so the
 * order of calls inside a test counts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "documents_test_support.h"
#include "storage/safe_write.h"
#include "support/long_pdf.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

class Documents : public DocumentsFixture {};

// A good upload leaves three traces: the reply, a page manifest on disk and an audit event. The
// doc_id of the reply ties them together.
TEST_F(Documents, UploadTextPdfStoresTextManifestAndAudit) {
  auto [status, reply] = upload("Letter.pdf", parser_fixture("text_3pages.pdf"), "", "?source_operation=split");
  ASSERT_EQ(status, 200) << reply;
  EXPECT_EQ(reply["ocr_required"], 0);
  EXPECT_TRUE(reply["warning"].is_null());
  const Json& doc = reply["document"];
  EXPECT_FALSE(doc.contains("_reused_from"));
  EXPECT_EQ(doc["source_operation"], "split");
  EXPECT_EQ(doc["page_count"], 3);
  const std::string id = doc["doc_id"];

  auto manifest = storage::read_file_if_exists(doc_dir(id) / "ocr" / "manifest.json");
  ASSERT_TRUE(manifest);
  const Json m = Json::parse(*manifest);
  EXPECT_EQ(m["total_pages"], 3);
  EXPECT_EQ(m["ocr_required_count"], 0);
  ASSERT_EQ(m["pages"].size(), 3u);
  EXPECT_EQ(m["pages"][0].size(), 3u);  // page, char_count, requires_ocr only
  // Checks the layout that parsing hides: the file opens with a brace, a newline and two blanks of
  // indent.
  EXPECT_EQ(manifest->find('\n') != std::string::npos && manifest->substr(0, 4) == "{\n  ", true);

  const std::string text = call("GET", docs("/" + id + "/text")).second["text"];
  // Pages are joined by form feeds, so three pages hold two of them and none trails the last page.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\f'), 2);

  auto audit = call("GET", "/api/cases/" + matter_id + "/audit").second;
  ASSERT_GE(audit.size(), 2u);
  // Events come oldest first. An event logged after detection during an upload would break this
  // check.
  const Json& last = audit.back();
  EXPECT_EQ(last["event"], "ocr.detected");
  EXPECT_EQ(last["doc_id"], id);
  EXPECT_EQ(last["total_pages"], 3);
  EXPECT_EQ(last["ocr_required"], 0);

  // The source comes back under the record's name with the PDF media type.
  http::Request req;
  req.method = "GET";
  req.path = docs("/" + id + "/file");
  http::Response file = raw(req);
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.content_type, "application/pdf");
  ASSERT_TRUE(file.file);
  EXPECT_EQ(read_file(file.file->string()), parser_fixture("text_3pages.pdf"));
  bool named = false;
  for (const auto& [k, v] : file.headers)
    named |= k == "Content-Disposition" && v == "attachment; filename=\"Letter.pdf\"";
  EXPECT_TRUE(named);
}

TEST_F(Documents, UnsupportedAndUnreadableUploadsStoreNothing) {
  const std::string text_pdf = parser_fixture("text_3pages.pdf");
  struct Case {
    std::string name;
    std::string bytes;
    std::string detail;  ///< the whole detail, or its beginning when it ends in "..."
  };
  // The first three rows are refused by name, the others by content. A name without an extension
  // shows a lone dot, then the full stop of the sentence. The bytes of program.pdf are given with
  // their length, 8, because a zero byte ends them, and the literal is split after \x7f so that
  // the E is not read as another hex digit.
  const std::vector<Case> cases = {
      {"notes", "hello", "Unsupported file type: .. Accepted: doc, docx, pdf, txt"},
      {"", "hello", "Unsupported file type: .. Accepted: doc, docx, pdf, txt"},
      {"run.EXE", "hello", "Unsupported file type: .exe. Accepted: doc, docx, pdf, txt"},
      {"broken.pdf", parser_fixture("damaged.pdf"), "The file could not be read as a PDF: ..."},
      {"empty.pdf", "", "The file could not be read as a PDF: ..."},
      {"program.pdf",
       std::string("\x7f"
                   "ELF\x02\x01\x01\0",
                   8) +
           std::string(4000, '\x90'),
       "The file could not be read as a PDF: ..."},
      {"truncated.pdf", text_pdf.substr(0, text_pdf.size() / 2), "The file could not be read as a PDF: ..."},
      {"locked.pdf", encrypted_pdf(text_pdf), "The PDF is password-protected"},
      {"old.doc", parser_fixture("legacy.doc"), "old.doc is not a Word (.docx) document"},
      {"broken.docx", parser_fixture("python_docx_body.docx").substr(0, 900),
       "broken.docx is not a Word (.docx) document"},
      {"bomb.docx", docx_bomb(), "bomb.docx could not be read as a Word (.docx) document: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, reply] = upload(c.name, c.bytes);
    EXPECT_EQ(status, 400) << reply;
    ASSERT_TRUE(reply.is_object() && reply.size() == 1 && reply["detail"].is_string()) << reply;
    const std::string detail = reply["detail"];
    // A row ending in dots is matched on its beginning only, without the three dots, because a
    // reason of varying text follows.
    if (ends_with(c.detail, "...")) {
      EXPECT_TRUE(starts_with(detail, c.detail.substr(0, c.detail.size() - 3))) << detail;
      // Longer than the row with its dots means that at least four characters of reason follow the
      // fixed beginning.
      EXPECT_GT(detail.size(), c.detail.size()) << detail;
    } else {
      EXPECT_EQ(detail, c.detail);
    }
  }
  EXPECT_EQ(call("GET", docs()).second, Json::array());
  // With an error code, is_empty answers false for a missing folder instead of throwing, and the
  // second half of the condition then accepts that case.
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(home.cases() / matter_id / "documents", ec) ||
              !fs::exists(home.cases() / matter_id / "documents"));
  // A PDF without pages is a document, not a damaged file.
  EXPECT_EQ(upload("blank.pdf", parser_fixture("empty_no_pages.pdf")).first, 200);
}

TEST_F(Documents, ALongPdfWhoseClientLeftIsGivenUpAndNothingIsStored) {
  http::Request req;
  req.method = "POST";
  req.path = docs();
  req.headers.emplace("Content-Type", "multipart/form-data; boundary=x");
  req.files.push_back(http::UploadedFile{"file", "archive.pdf", "application/pdf", long_pdf(3000)});
  std::atomic<int> asked{0};
  // Answers no to the first two asks and yes from the third on. The counter is held by reference,
  // so it must outlive the request.
  req.stop_token = http::StopToken([&] { return ++asked > 2; });
  http::Response res = raw(std::move(req));
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, R"({"detail":"The request was cancelled"})");
  // The bound is loose on purpose of the check: it shows that reading stopped soon after the third
  // ask without fixing the exact number.
  EXPECT_LT(asked.load(), 10) << "the pages were read on after the client had left";
  EXPECT_EQ(call("GET", docs()).second, Json::array());
}

TEST_F(Documents, IdentifiersTooLongForAFileNameAreRefusedNotServerErrors) {
  // Common file systems limit a name to 255 bytes, so a path built from 300 characters makes file
  // calls fail. The id has to be refused before such a failure turns into a 500.
  const std::string long_id(300, 'a');
  struct Case {
    std::string method, path;
    int status;
    std::string detail;
  };
  // A bad document id gives 400, while a bad matter id gives 404 on reads and 400 on delete. The
  // empty detail of the last row switches off the text check below.
  const std::vector<Case> cases = {
      {"GET", docs("/" + long_id), 400, "Invalid document ID"},
      {"GET", docs("/" + long_id + "/text"), 400, "Invalid ID"},
      {"GET", docs("/" + long_id + "/file"), 400, "Invalid document ID"},
      {"DELETE", docs("/" + long_id), 400, "Invalid document ID"},
      {"GET", docs("", long_id), 404, "Matter not found"},
      {"GET", "/api/cases/" + long_id, 404, "Matter not found"},
      {"DELETE", "/api/cases/" + long_id, 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path.substr(0, 60));
    auto [status, reply] = call(c.method, c.path);
    EXPECT_EQ(status, c.status) << reply;
    if (!c.detail.empty()) {
      EXPECT_EQ(reply["detail"], c.detail);
    }
  }
}

TEST_F(Documents, ASourceFileReplacedByALinkIsNotServed) {
  auto [status, reply] = upload("Letter.pdf", parser_fixture("text_3pages.pdf"));
  ASSERT_EQ(status, 200);
  const std::string id = reply["document"]["doc_id"];
  const fs::path source = doc_dir(id) / "source" / "original.pdf";
  // The stored source has to go first, since create_symlink fails on a path that exists. The link
  // then points outside the document's folder.
  fs::remove(source);
  std::ofstream(home.path() / "private.txt") << "not a client file";
  fs::create_symlink(home.path() / "private.txt", source);
  http::Request req;
  req.method = "GET";
  req.path = docs("/" + id + "/file");
  http::Response file = raw(req);
  EXPECT_EQ(file.status, 404);
  // No path may be handed on either, or the response could still carry the linked file.
  EXPECT_FALSE(file.file);
}

TEST_F(Documents, UploadWithoutFileIsRefusedAndUpperCaseExtensionIsPdf) {
  http::Request req;
  req.method = "POST";
  req.path = docs();
  req.headers.emplace("Content-Type", "multipart/form-data; boundary=x");
  // The multipart header is there but no file part, so this is a validation error and not a
  // refused file type.
  EXPECT_EQ(raw(req).status, 422);
  auto [status, reply] = upload("REPORT.PDF", parser_fixture("scanned_3pages.pdf"));
  ASSERT_EQ(status, 200);
  // The scanned pages carry no usable text, so all three are counted for OCR.
  EXPECT_EQ(reply["ocr_required"], 3);
  EXPECT_EQ(reply["document"]["source_type"], "pdf");
  auto [s2, r2] = upload("a.txt", "x", "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(s2, 404);
  EXPECT_EQ(r2["detail"], "Matter not found");
}

TEST_F(Documents, SizeLimits) {
  // 500 * 1024 * 1024 is 524288000, so this is one byte over the hard limit. The extra byte is
  // lost in rounding, which is why the message says 500.0 MB.
  auto [status, reply] = upload("big.txt", std::string(524288001, 'a'));
  EXPECT_EQ(status, 413);
  EXPECT_EQ(reply["detail"],
            "File exceeds the 500 MB hard limit (500.0 MB). Please split the document into smaller parts.");
  // One byte over 250 * 1024 * 1024 = 262144000: still accepted, but with a warning.
  auto [s2, r2] = upload("large.txt", std::string(262144001, ' '));
  ASSERT_EQ(s2, 200);
  EXPECT_EQ(r2["warning"],
            "File is 250.0 MB, which exceeds the recommended 250 MB limit. Large files may process slowly.");
  EXPECT_EQ(r2["ocr_required"], 0);
  // The manifest belongs to page detection in PDFs; a text upload gets none.
  EXPECT_FALSE(fs::exists(doc_dir(r2["document"]["doc_id"]) / "ocr" / "manifest.json"));
}

TEST_F(Documents, TxtUploadDecodesInvalidUtf8) {
  // The pair c3 a9 is valid UTF-8 and must survive, while ff can never occur in UTF-8 and becomes
  // U+FFFD. The blank after \xff also ends the hex escape, which would otherwise take in the e of
  // end.
  auto [status, reply] = upload("n.txt", std::string("caf\xc3\xa9 \xff end"));
  ASSERT_EQ(status, 200);
  auto text = call("GET", docs("/" + reply["document"]["doc_id"].get<std::string>() + "/text")).second;
  EXPECT_EQ(text["text"], "caf\u00e9 \ufffd end");
}

TEST_F(Documents, PasteVariantsAndReparent) {
  auto root = upload("Contract.final.pdf", parser_fixture("text_3pages.pdf")).second["document"];
  const std::string root_id = root["doc_id"];
  auto variant = [&](const Json& body) { return call("POST", docs("/variant"), body.dump()); };

  // The name is built from the root's name without its last extension, then the label and a
  // number: Contract.final.pdf gives Contract.final_redacted_v1.txt.
  auto v1 = variant({{"text", "one"}, {"parent_doc_id", root_id}, {"variant_label", "redacted"}});
  ASSERT_EQ(v1.first, 200) << v1.second;
  EXPECT_EQ(v1.second["document"]["filename"], "Contract.final_redacted_v1.txt");
  EXPECT_EQ(v1.second["document"]["source_type"], "variant");
  const std::string v1_id = v1.second["document"]["doc_id"];
  // A variant of a variant hangs under the root and is counted there.
  auto v2 = variant({{"text", "two"}, {"parent_doc_id", v1_id}, {"variant_label", "redacted"}});
  EXPECT_EQ(v2.second["document"]["filename"], "Contract.final_redacted_v2.txt");
  EXPECT_EQ(v2.second["document"]["parent_doc_id"], root_id);
  // Without a label the variant counts as edited. Numbers run per label, so this is v1 although
  // two redacted variants exist.
  auto edited = variant({{"text", "three"}, {"parent_doc_id", root_id}});
  EXPECT_EQ(edited.second["document"]["filename"], "Contract.final_edited_v1.txt");
  auto named = variant({{"text", "four"}, {"parent_doc_id", root_id}, {"filename", "Mine.md"}});
  EXPECT_EQ(named.second["document"]["filename"], "Mine.md");
  EXPECT_EQ(variant({{"text", "x"}, {"parent_doc_id", "00000000-0000-4000-8000-000000000000"}}),
            (std::pair<int, Json>{404, {{"detail", "Parent document not found"}}}));
  EXPECT_EQ(variant({{"text", ""}, {"parent_doc_id", root_id}}).first, 422);

  auto pasted = call("POST", docs("/paste"), R"({"text":"Pasted body"})");
  ASSERT_EQ(pasted.first, 200);
  EXPECT_EQ(pasted.second["document"]["filename"], "Pasted text");
  EXPECT_EQ(pasted.second["document"]["source_type"], "paste");
  const std::string paste_id = pasted.second["document"]["doc_id"];
  // Pasted text has no source file, so both the download and reprocess must be refused.
  EXPECT_EQ(call("GET", docs("/" + paste_id + "/file")).second["detail"], "Source file not found");
  EXPECT_EQ(call("POST", docs("/" + paste_id + "/reprocess")),
            (std::pair<int, Json>{
                400, {{"detail", "No source file available (pasted text documents cannot be reprocessed)"}}}));
  EXPECT_EQ(call("POST", docs("/paste"), Json({{"text", "x"}, {"title", std::string(201, 't')}}).dump()).first, 422);

  // Taken before the refused moves as well as the good one, so the comparison at the end covers
  // them all.
  const std::string before = call("GET", docs("/" + paste_id)).second["updated_at"];
  struct Case {
    std::string doc;
    Json body;
    int status;
    std::string detail;
  };
  // These run while the pasted document still has no parent. A missing and an empty parent id get
  // the same answer, and a malformed id (400) is told apart from an unknown one (404).
  const std::vector<Case> cases = {
      {paste_id, Json::object(), 400, "Missing parent_doc_id"},
      {paste_id, {{"parent_doc_id", ""}}, 400, "Missing parent_doc_id"},
      {paste_id, {{"parent_doc_id", paste_id}}, 400, "Cannot parent a document under itself"},
      {"..", {{"parent_doc_id", root_id}}, 400, "Invalid document ID"},
      {"00000000-0000-4000-8000-000000000000", {{"parent_doc_id", root_id}}, 404, "Document not found"},
      {paste_id, {{"parent_doc_id", "00000000-0000-4000-8000-000000000000"}}, 404, "New parent document not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    EXPECT_EQ(call("PATCH", docs("/" + c.doc + "/reparent"), c.body.dump()),
              (std::pair<int, Json>{c.status, {{"detail", c.detail}}}));
  }
  auto moved = call("PATCH", docs("/" + paste_id + "/reparent"), Json({{"parent_doc_id", root_id}}).dump());
  EXPECT_EQ(moved.second, Json({{"status", "reparented"}, {"doc_id", paste_id}, {"parent_doc_id", root_id}}));
  auto after = call("GET", docs("/" + paste_id)).second;
  EXPECT_EQ(after["parent_doc_id"], root_id);
  // Moving a document changes its place, not its content, so the time of the last update stays.
  EXPECT_EQ(after["updated_at"], before);
}

TEST_F(Documents, ExportUpdateAndDelete) {
  auto doc =
      call("POST", docs("/paste"), R"({"text":"line one\n\nline two\fpage two","title":"a.b.c"})").second["document"];
  const std::string id = doc["doc_id"];
  // The export falls back to plain text for pdf just as for no format. Only the last extension of
  // the title is cut, so a.b.c is saved as a.b.txt.
  for (const std::string query : {"", "?format=txt", "?format=pdf"}) {
    http::Request req;
    req.method = "GET";
    req.path = docs("/" + id + "/export" + query);
    http::Response res = raw(req);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(res.body, "line one\n\nline two\fpage two");
    EXPECT_EQ(res.headers.front(),
              std::make_pair(std::string("Content-Disposition"), std::string("attachment; filename=\"a.b.txt\"")));
  }
  http::Request req;
  req.method = "GET";
  req.path = docs("/" + id + "/export?format=docx");
  http::Response docx = raw(req);
  EXPECT_EQ(docx.content_type, "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  // A docx file is a zip archive, and those start with PK.
  EXPECT_EQ(docx.body.substr(0, 2), "PK");
  EXPECT_EQ(docx.headers.front().second, "attachment; filename=\"a.b.docx\"");

  EXPECT_EQ(call("PATCH", docs("/" + id + "/text"), "{}"),
            (std::pair<int, Json>{400, {{"detail", "Missing 'text' field"}}}));
  EXPECT_EQ(call("PATCH", docs("/" + id + "/text"), R"({"text":null})").first, 400);
  // An empty string is a valid new text, unlike the missing and null values refused above.
  auto updated = call("PATCH", docs("/" + id + "/text"), R"({"text":""})");
  ASSERT_EQ(updated.first, 200);
  EXPECT_EQ(updated.second["status"], "updated");
  EXPECT_EQ(updated.second["char_count"], 0);
  EXPECT_EQ(updated.second["document"]["char_count"], 0);
  EXPECT_EQ(call("GET", docs("/" + id + "/text")).second["text"], "");
  EXPECT_EQ(call("GET", docs("/../text")).first, 400);

  EXPECT_EQ(call("DELETE", docs("/" + id)).second, Json({{"status", "deleted"}}));
  // A second delete finds nothing and says so instead of reporting success again.
  EXPECT_EQ(call("DELETE", docs("/" + id)), (std::pair<int, Json>{404, {{"detail", "Document not found"}}}));
  EXPECT_EQ(call("GET", docs("/" + id)).first, 404);
}

TEST_F(Documents, ReprocessOfTextDocumentAnswersJson) {
  auto doc = upload("notes.txt", "Alpha\nBeta").second["document"];
  std::string content_type;
  // A text document has no pages to work through, so the answer is one JSON body, which the helper
  // wraps as a single event with its status.
  auto events = reprocess(doc["doc_id"], &content_type);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["status"], 200);
  const Json& body = events[0]["body"];
  // Alpha, the newline and Beta make 5 + 1 + 4 = 10 characters.
  EXPECT_EQ(body["char_count"], 10);
  EXPECT_EQ(body["page_count"], 1);
  EXPECT_EQ(body["document"]["status"], "ocr_complete");
}

}  // namespace
}  // namespace velmora::testing

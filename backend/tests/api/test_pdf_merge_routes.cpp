// The merge routes of /api/tools/pdf end to end in-process: adds, ordering, removal, the
// merge and its download checked with qpdf --check, pdfinfo and pdftotext, error bodies under
// "error" and the framework's 422 replies. Sessions go to the data directory of the test's
// temporary home.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "api/application.h"
#include "http/app.h"
#include "parsers/text_layout.h"
#include "pdf_tools_test_support.h"
#include "support/pdf_checks.h"
#include "support/temp_home.h"
#include "util/json.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace velmora::testing {
namespace {

class PdfMergeRoutes : public PdfToolsFixture {
 protected:
  // Without a session the form field is left out and the server opens a new one. An empty string
  // is still sent as a field, which AddRefusals uses to provoke a 422.
  http::Response add(const std::string& filename, std::string bytes, const std::optional<std::string>& session = {}) {
    std::vector<std::pair<std::string, std::string>> fields;
    if (session) fields.emplace_back("session_id", *session);
    return upload("/api/tools/pdf/merge/add", filename, std::move(bytes), fields);
  }
  // Takes the last part of the route only. Bodies that are not valid JSON cannot go through here,
  // so those tests use call directly.
  http::Response post(const std::string& route, const Json& body) {
    return call("POST", "/api/tools/pdf/merge/" + route, body.dump());
  }
  // A form feed in the text starts a new page: "Bravo one\fBravo two" makes a document of two
  // pages.
  static std::string pdf(const std::string& pages) { return parsers::generate_pdf_bytes(pages); }

  /// A session holding two documents: "Alpha" (one page) then "Bravo" (two pages).
  std::string two_documents() {
    // The first add names no session; the id in its reply is what puts the second document into
    // the same one. EXPECT is used since ASSERT cannot return from a function that yields a
    // string.
    auto res = add("alpha.pdf", pdf("Alpha page"));
    EXPECT_EQ(res.status, 200) << res.body;
    const std::string session = json(res)["session_id"];
    res = add("bravo.pdf", pdf("Bravo one\fBravo two"), session);
    EXPECT_EQ(res.status, 200) << res.body;
    return session;
  }
  // One directory per session, named by its id, holding input_N.pdf for the added documents and
  // merged.pdf after a merge.
  fs::path sessions() const { return home.path() / ".velmora" / "tmp" / "merges"; }
};

TEST_F(PdfMergeRoutes, AddOrderRemoveMergeAndDownload) {
  const std::string alpha = pdf("Alpha page");
  // The capital extension shows that the check on the file name ignores case, and the name must
  // come back as it was sent.
  auto res = add("Alpha.PDF", alpha);
  ASSERT_EQ(res.status, 200) << res.body;
  Json body = json(res);
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"session_id", "documents", "total_pages"}));
  const std::string session = body["session_id"];
  // Exactly 36 characters, each a lower-case hex digit or a hyphen.
  EXPECT_TRUE(std::regex_match(session, std::regex("^[a-f0-9\\-]{36}$")));
  ASSERT_EQ(body["documents"].size(), 1u);
  // A reference into body, so the checks on it have to come before body is assigned again further
  // down.
  const Json& doc = body["documents"][0];
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"doc_index", "filename", "page_count", "file_size", "thumbnail"}));
  EXPECT_EQ(doc["doc_index"], 0);
  EXPECT_EQ(doc["filename"], "Alpha.PDF");
  EXPECT_EQ(doc["page_count"], 1);
  EXPECT_EQ(doc["file_size"], alpha.size());
  // Searching backwards from position 0 can only match at the very start, so this is a test for
  // the prefix.
  EXPECT_EQ(doc["thumbnail"].get<std::string>().rfind("data:image/jpeg;base64,/9j/", 0), 0u);
  // The upload is stored byte for byte, and stored files are numbered from 0.
  EXPECT_EQ(read_file((sessions() / session / "input_0.pdf").string()), alpha);

  ASSERT_EQ(add("bravo.pdf", pdf("Bravo one\fBravo two"), session).status, 200);
  res = add("charlie.pdf", pdf("Charlie page"), session);
  body = json(res);
  // One page of Alpha, two of Bravo and one of Charlie.
  EXPECT_EQ(body["total_pages"], 4);
  EXPECT_EQ(body["documents"][2]["doc_index"], 2);

  res = call("GET", "/api/tools/pdf/merge/" + session);
  ASSERT_EQ(res.status, 200);
  // Reading the session must give the same reply as the last add, thumbnails included.
  EXPECT_EQ(json(res), body);

  // The order lists the present indexes in their new sequence: 2, 0, 1 puts Charlie first, then
  // Alpha, then Bravo.
  res = post("reorder", Json{{"session_id", session}, {"order", {2, 0, 1}}});
  ASSERT_EQ(res.status, 200) << res.body;
  body = json(res);
  // Name and index are joined so that one comparison shows both the new sequence and that the
  // indexes were renumbered from 0.
  std::vector<std::string> names;
  for (const auto& d : body["documents"])
    names.push_back(d["filename"].get<std::string>() + "@" + d["doc_index"].dump());
  EXPECT_EQ(names, (std::vector<std::string>{"charlie.pdf@0", "Alpha.PDF@1", "bravo.pdf@2"}));

  // Index 1 means the position after the reorder, so this removes Alpha and not Bravo, which was
  // added second.
  res = post("remove", Json{{"session_id", session}, {"doc_index", 1}});
  ASSERT_EQ(res.status, 200) << res.body;
  body = json(res);
  ASSERT_EQ(body["documents"].size(), 2u);
  EXPECT_EQ(body["documents"][1]["filename"], "bravo.pdf");
  // The gap is closed: Bravo moves from 2 to 1, and the total falls from 4 pages to 3.
  EXPECT_EQ(body["documents"][1]["doc_index"], 1);
  EXPECT_EQ(body["total_pages"], 3);

  res = post("execute", Json{{"session_id", session}, {"output_filename", "a/b"}});
  ASSERT_EQ(res.status, 200) << res.body;
  // The requested name is only used in replies; on disk the result is called merged.pdf.
  const fs::path merged = sessions() / session / "merged.pdf";
  // Compared as text rather than as parsed JSON, which also fixes the order of the fields. The
  // slash in "a/b" becomes an underscore and .pdf is added.
  EXPECT_EQ(res.body, R"({"session_id":")" + session + R"(","filename":"a_b.pdf","page_count":3,"file_size":)" +
                          std::to_string(fs::file_size(merged)) +
                          R"(,"doc_count":2,"download_url":"/api/tools/pdf/merge/)" + session + R"(/download"})");

  res = call("GET", "/api/tools/pdf/merge/" + session + "/download");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.content_type, "application/pdf");
  EXPECT_EQ(header_of(res, "Content-Disposition"), R"(attachment; filename="a_b.pdf")");
  const fs::path saved = home.path() / "download.pdf";
  // The temporary stream is closed at the end of the statement, so the tools below read a complete
  // file.
  std::ofstream(saved, std::ios::binary | std::ios::trunc) << res.body;
  const CommandResult check = run_command("qpdf --check '" + saved.string() + "'");
  EXPECT_EQ(check.status, 0) << check.output;
  // The run of blanks is part of pdfinfo's column layout and must match exactly.
  EXPECT_NE(run_command("pdfinfo '" + saved.string() + "'").output.find("Pages:           3"), std::string::npos);
  // The words follow the reordered and reduced list, so this proves the merge used the session's
  // current order and not the order of adding.
  EXPECT_EQ(pdf_words(saved), "Charlie page Bravo one Bravo two");

  // Without an output name the merge is offered as merged.pdf.
  ASSERT_EQ(post("execute", Json{{"session_id", session}}).status, 200);
  // The second merge replaces the name kept from the first, so the download no longer offers
  // a_b.pdf.
  EXPECT_EQ(header_of(call("GET", "/api/tools/pdf/merge/" + session + "/download"), "Content-Disposition"),
            R"(attachment; filename="merged.pdf")");

  res = call("DELETE", "/api/tools/pdf/merge/" + session);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"status":"cleaned"})");
  // Deleting removes the directory with its inputs and the merge, and the id is then unknown to
  // the get route.
  EXPECT_FALSE(fs::exists(sessions() / session));
  EXPECT_EQ(call("GET", "/api/tools/pdf/merge/" + session).body, R"({"error":"Session not found"})");
}

TEST_F(PdfMergeRoutes, AddRefusals) {
  // The session already holds two documents, so the count after the loop shows whether a refused
  // add left anything behind.
  const std::string session = two_documents();
  struct Case {
    std::string filename;
    std::string bytes;
    int status;
    std::string body;
  };
  // The first two carry a real PDF, so only the name can be the reason. 52428801 is 50 x 1024 x
  // 1024 + 1, one byte over the limit; as it is all blanks, the size message shows that length is
  // checked before the content is parsed.
  const std::vector<Case> cases = {
      {"scan.pdf.txt", pdf("x"), 400, R"({"error":"Only PDF files are accepted"})"},
      {"", pdf("x"), 400, R"({"error":"Only PDF files are accepted"})"},
      {"big.pdf", std::string(52428801, ' '), 400, R"({"error":"File exceeds 50MB limit"})"},
      {"broken.pdf", "this is not a PDF", 400, R"({"error":"The file could not be read as a PDF: no objects found"})"},
      // Opens, but its first page cannot be measured: its own page tree holds it.
      {"cycle.pdf",
       "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[2 0 R]/Count 1>>endobj\n"
       "trailer<</Root 1 0 R>>\n%%EOF\n",
       400, R"({"error":"The file could not be read as a PDF: cycle in page tree"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    auto res = add(c.filename, c.bytes, session);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
  EXPECT_EQ(json(call("GET", "/api/tools/pdf/merge/" + session))["documents"].size(), 2u);

  // Malformed session ids in the form, and a form without the file, are the framework's.
  for (const std::string& id : {std::string("../../etc"), std::string(36, '.'), std::string("")}) {
    // The three ids fail in different ways: wrong length and characters, right length but wrong
    // characters, and empty.
    SCOPED_TRACE(id);
    auto res = add("x.pdf", pdf("x"), id);
    ASSERT_EQ(res.status, 422) << res.body;
    EXPECT_EQ(json(res)["detail"][0]["type"], "string_pattern_mismatch");
  }
  // Built by hand because the upload helper always sends a file. The body is empty, so the form
  // has no parts at all.
  http::Request req;
  req.method = "POST";
  req.path = "/api/tools/pdf/merge/add";
  req.headers.emplace("Content-Type", "multipart/form-data; boundary=x");
  auto res = send(std::move(req));
  EXPECT_EQ(res.status, 422);
  // The check that follows counts entries directly under the sessions directory. The one expected
  // is the session from two_documents; an add that opened a session before refusing would make it
  // more.
  EXPECT_EQ(json(res)["detail"][0]["type"], "missing");
  // Only the two sessions' worth of files exist: no refusal stored anything.
  EXPECT_EQ(std::distance(fs::directory_iterator(sessions()), fs::directory_iterator()), 1);
}

TEST_F(PdfMergeRoutes, ErrorReplies) {
  const std::string session = two_documents();
  // Has the form of a session id, so it passes the pattern check and reaches the lookup, where it
  // fails with 404 instead of 422.
  const std::string missing = "0b7e3c1a-2f4d-4e5a-9c8b-7d6e5f4a3b2c";
  const std::string base = "/api/tools/pdf/merge/";

  struct Case {
    std::string method, path;
    Json body;
    int status;
    std::string reply;
  };
  // The two bad orders fail differently: 0, 0 has the right length but repeats an index, and 0, 1,
  // 2 names one that does not exist. Deleting an unknown session still answers 200, so a repeated
  // delete does no harm.
  const std::vector<Case> cases = {
      {"GET", base + missing, Json(), 404, R"({"error":"Session not found"})"},
      {"GET", base + session + "/download", Json(), 404, R"({"error":"Merged file not found"})"},
      {"POST", base + "reorder", Json{{"session_id", missing}, {"order", {0}}}, 404,
       R"({"error":"Session not found"})"},
      {"POST", base + "reorder", Json{{"session_id", session}, {"order", {0, 0}}}, 400,
       R"({"error":"Order must contain each doc_index exactly once"})"},
      {"POST", base + "reorder", Json{{"session_id", session}, {"order", {0, 1, 2}}}, 400,
       R"({"error":"Order must contain each doc_index exactly once"})"},
      {"POST", base + "remove", Json{{"session_id", missing}, {"doc_index", 0}}, 404,
       R"({"error":"Session or document not found"})"},
      {"POST", base + "remove", Json{{"session_id", session}, {"doc_index", 2}}, 404,
       R"({"error":"Session or document not found"})"},
      {"POST", base + "execute", Json{{"session_id", missing}}, 404, R"({"error":"Session not found or expired"})"},
      {"DELETE", base + missing, Json(), 200, R"({"status":"cleaned"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.dump());
    // A null body in the table stands for a request that sends none.
    auto res = call(c.method, c.path, c.body.is_null() ? "" : c.body.dump());
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.reply);
  }

  // A stored input that went missing is a missing session to the merge.
  fs::remove(sessions() / session / "input_1.pdf");
  // The session record still lists two documents; only the second one's file is gone. The merge
  // answers 404 rather than joining what is left.
  auto res = post("execute", Json{{"session_id", session}});
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, R"({"error":"Session not found or expired"})");

  // A session emptied by removals: not found to the get route, nothing to merge, still open to adds.
  ASSERT_EQ(post("remove", Json{{"session_id", session}, {"doc_index", 1}}).status, 200);
  // The document with the missing file was removed just before, without an error, which leaves
  // Alpha at index 0 as the last one.
  res = post("remove", Json{{"session_id", session}, {"doc_index", 0}});
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(json(res)["documents"], Json::array());
  EXPECT_EQ(call("GET", base + session).status, 404);
  res = post("execute", Json{{"session_id", session}});
  // A 400 here, where an unknown session gets 404: the emptied session still exists, although the
  // get route reports it as not found.
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, R"({"error":"No documents to merge"})");
  EXPECT_EQ(add("again.pdf", pdf("Again"), session).status, 200);
}

TEST_F(PdfMergeRoutes, MalformedRequestsAreRefusedByTheFramework) {
  const std::string session = two_documents();
  struct Invalid {
    std::string route;
    std::string body;
    std::string type;
    // Path to the offending value: body, then the field, then the position in a list. In {0,
    // "one"} the bad item is the second, so the path ends in 1. Null means the path is not
    // compared.
    Json loc;
  };
  // An index of -1 breaks the field's own rule and is refused here, whereas an index past the end
  // is well formed and gets 404 from the route. Dropping the first character of a real session id
  // leaves 35, one too few.
  const std::vector<Invalid> invalid = {
      {"reorder", Json{{"session_id", "../../../../etc/passwd/aaaaaaaaaaaaaaaaaaaa"}, {"order", {0}}}.dump(),
       "string_pattern_mismatch", Json::array({"body", "session_id"})},
      {"reorder", Json{{"session_id", session}, {"order", Json::array()}}.dump(), "too_short",
       Json::array({"body", "order"})},
      {"reorder", Json{{"session_id", session}, {"order", {0, "one"}}}.dump(), "int_parsing",
       Json::array({"body", "order", 1})},
      {"reorder", Json{{"session_id", session}, {"order", {1.5, 0}}}.dump(), "int_from_float",
       Json::array({"body", "order", 0})},
      {"reorder", Json{{"session_id", session}, {"order", {0, nullptr}}}.dump(), "int_type",
       Json::array({"body", "order", 1})},
      {"reorder", Json{{"session_id", session}}.dump(), "missing", Json::array({"body", "order"})},
      {"remove", Json{{"session_id", session}, {"doc_index", -1}}.dump(), "greater_than_equal",
       Json::array({"body", "doc_index"})},
      {"remove", Json{{"doc_index", 0}}.dump(), "missing", Json::array({"body", "session_id"})},
      {"execute", Json{{"session_id", session.substr(1)}}.dump(), "string_pattern_mismatch",
       Json::array({"body", "session_id"})},
      {"execute", "not json", "json_invalid", Json()},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.route + " " + c.body);
    // Sent as prepared text instead of through post, so that "not json" arrives unchanged.
    auto res = call("POST", "/api/tools/pdf/merge/" + c.route, c.body);
    ASSERT_EQ(res.status, 422) << res.body;
    const Json detail = json(res)["detail"];
    // One mistake must give one error, which also makes reading detail[0] below enough.
    ASSERT_EQ(detail.size(), 1u) << res.body;
    EXPECT_EQ(detail[0]["type"], c.type);
    if (!c.loc.is_null()) {
      EXPECT_EQ(detail[0]["loc"], c.loc);
    }
  }
  // Bad ids in the path: a plain word, an encoded path climb, a real id with one character too
  // many, 36 dots, and a real id cut to 35 characters.
  const std::vector<std::pair<std::string, std::string>> bad_paths = {
      {"GET", "/api/tools/pdf/merge/not-a-session"},
      {"GET", "/api/tools/pdf/merge/..%2F..%2Fetc%2Fpasswd%2Faaaaaaaaaaaaaaaaaaaaa/download"},
      {"GET", "/api/tools/pdf/merge/" + session + "x"},
      {"DELETE", "/api/tools/pdf/merge/" + std::string(36, '.')},
      {"DELETE", "/api/tools/pdf/merge/" + session.substr(0, 35)},
  };
  for (const auto& [method, path] : bad_paths) {
    SCOPED_TRACE(method + " " + path);
    auto res = call(method, path);
    EXPECT_EQ(res.status, 422) << res.body;
  }
  // Nothing was changed by any refusal.
  EXPECT_EQ(json(call("GET", "/api/tools/pdf/merge/" + session))["total_pages"], 3);

  // Numbers the framework reads as integers are orders like any other; a huge one is refused
  // as an order, not as a body.
  auto res = call("POST", "/api/tools/pdf/merge/reorder", R"({"session_id":")" + session + R"(","order":[1e300,0]})");
  // 1e300 is a whole number and so passes as an integer, but it matches no doc_index; hence 400
  // from the route instead of 422.
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, R"({"error":"Order must contain each doc_index exactly once"})");
  // The string " 1" is read as 1 despite the blank, and 0.0 as 0 since it has no fraction. The
  // order is therefore 1, 0, which puts Bravo first.
  res = call("POST", "/api/tools/pdf/merge/reorder", R"({"session_id":")" + session + R"(","order":[" 1",0.0]})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(json(res)["documents"][0]["filename"], "bravo.pdf");
}

TEST_F(PdfMergeRoutes, RequestedOutputNamesNeverReachTheHeaderRaw) {
  const std::string session = two_documents();
  struct Case {
    std::string requested;
    // May differ from the name in the download header, because JSON can carry characters that a
    // header cannot.
    std::string filename;     // in the merge reply
    std::string disposition;  // of the download
  };
  // In the first name slashes become underscores and .pdf is added. In the second the line break
  // survives in the JSON reply, but the header drops it and percent-encodes the quote, colon,
  // blank and equals sign. The third is trimmed, and its .PDF counts as an extension, so nothing
  // is added.
  const std::vector<Case> cases = {
      {"../../etc/cron.d/job", ".._.._etc_cron.d_job.pdf", R"(attachment; filename=".._.._etc_cron.d_job.pdf")"},
      {"a\"\r\nSet-Cookie: x=1", "a\"\r\nSet-Cookie: x=1.pdf",
       "attachment; filename*=utf-8''a%22Set-Cookie%3A%20x%3D1.pdf"},  // no control characters
      {"  Report.PDF ", "Report.PDF", R"(attachment; filename="Report.PDF")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    // The same session is merged again for each case, so the download below must follow the latest
    // name.
    auto res = post("execute", Json{{"session_id", session}, {"output_filename", c.requested}});
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(json(res)["filename"], c.filename);
    auto file = call("GET", "/api/tools/pdf/merge/" + session + "/download");
    ASSERT_EQ(file.status, 200);
    EXPECT_EQ(header_of(file, "Content-Disposition"), c.disposition);
  }
  // The merge is always written inside the session, whatever the name.
  EXPECT_TRUE(fs::exists(sessions() / session / "merged.pdf"));
  // The first requested name points to an etc directory, so none may have appeared under the home.
  EXPECT_FALSE(fs::exists(home.path() / "etc"));
  // Still the one session directory: no requested name created an entry beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(sessions()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace velmora::testing

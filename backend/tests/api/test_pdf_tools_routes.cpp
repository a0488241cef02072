// The split routes of /api/tools/pdf end to end in-process: uploads, validation, error
// bodies under "error", reply forms, downloads checked with pdfinfo and pdftotext, cleanup.
// Sessions go to the data directory of the test's temporary home.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "api/application.h"
#include "http/app.h"
#include "parsers/text_layout.h"
#include "pdf_tools_test_support.h"
#include "support/long_pdf.h"
#include "support/pdf_checks.h"
#include "support/pdf_objects.h"
#include "support/temp_home.h"
#include "util/json.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace velmora::testing {
namespace {

// Drives the analyze, split, download and delete routes in order and compares replies with what
// lies on disk. An analysis stores the upload in a directory named by a fresh session id; that id
// goes into the split request, which writes numbered outputs beside the upload; downloads fetch
// them by index, and a delete removes the directory. A test that splits or downloads must
// therefore analyze first, which analyzed_session() does for the six-page sample. The tests look
// into sessions() directly, so they depend on the stored names source.pdf and file_N.pdf.
class PdfToolsRoutes : public PdfToolsFixture {
 protected:
  // Declaring upload here hides the fixture's own version, so tests that send form fields have to
  // call PdfToolsFixture::upload by its full name.
  http::Response upload(const std::string& filename, std::string bytes) {
    return PdfToolsFixture::upload("/api/tools/pdf/analyze", filename, std::move(bytes));
  }

  /// Six pages, each with a line naming it, made by our own PDF writer.
  static std::string six_pages() {
    // A form feed ends a page, so five of them between the markers give six pages. The downloads
    // are later matched against these words.
    return parsers::generate_pdf_bytes(
        "Page one marker\fPage two marker\fPage three marker\fPage four marker\fPage five marker\fPage six marker");
  }
  // Uses EXPECT because gtest's ASSERT macros return without a value and do not compile in a
  // function that returns a string. After a failed upload the code therefore still goes on to read
  // session_id.
  std::string analyzed_session() {
    auto res = upload("six.pdf", six_pages());
    EXPECT_EQ(res.status, 200) << res.body;
    return json(res)["session_id"];
  }
  fs::path sessions() const { return home.path() / ".velmora" / "tmp" / "splits"; }
};

TEST_F(PdfToolsRoutes, AnalyzeRepliesPagesInOrderAndKeepsTheUpload) {
  // The form feed at the end opens a second page with no text. That one upload thus covers both a
  // page with words and a page that gets the scanned placeholder.
  const std::string bytes = parsers::generate_pdf_bytes("Heading of the brief\nsecond line\nlast line here\f");
  auto res = PdfToolsFixture::upload("/api/tools/pdf/analyze", "SCAN.PDF", bytes, {{"thumbnails", "true"}});
  ASSERT_EQ(res.status, 200) << res.body;
  const Json body = json(res);

  std::vector<std::string> keys;
  for (const auto& [key, _] : body.items()) keys.push_back(key);
  // Comparing vectors checks the order of the keys as well as their presence. The order is not
  // alphabetical, so it holds only while Json keeps keys as they were written.
  EXPECT_EQ(keys, (std::vector<std::string>{"page_count", "pages", "session_id", "filename"}));
  // The reply is written page by page in the byte form every reply has.
  EXPECT_EQ(res.body, dump_json_wire(body));
  EXPECT_EQ(body["page_count"], 2);
  EXPECT_EQ(body["filename"], "SCAN.PDF");
  ASSERT_EQ(body["pages"].size(), 2u);

  std::vector<std::string> page_keys;
  for (const auto& [key, _] : body["pages"][0].items()) page_keys.push_back(key);
  EXPECT_EQ(page_keys, (std::vector<std::string>{"page_number", "first_line", "last_line", "word_count", "thumbnail"}));
  EXPECT_EQ(body["pages"][0]["first_line"], "Heading of the brief");
  EXPECT_EQ(body["pages"][0]["last_line"], "last line here");
  // The count runs over the whole page, not just the two lines reported: 4 words in the heading, 2
  // in the second line and 3 in the last make 9.
  EXPECT_EQ(body["pages"][0]["word_count"], 9);
  EXPECT_EQ(body["pages"][1]["page_number"], 2);
  EXPECT_EQ(body["pages"][1]["first_line"], "(Page 2 \u2014 scanned / image-only)");
  EXPECT_EQ(body["pages"][1]["last_line"], "");
  EXPECT_EQ(body["pages"][1]["word_count"], 0);
  // rfind with position 0 can match only at the very start, so a result of 0 means "starts with".
  // The rest of the image data is not pinned.
  EXPECT_EQ(body["pages"][0]["thumbnail"].get<std::string>().rfind("data:image/jpeg;base64,/9j/", 0), 0u);

  const std::string session = body["session_id"];
  EXPECT_TRUE(std::regex_match(session, std::regex("^[a-f0-9\\-]{36}$")));
  // The upload is stored byte for byte under a fixed name, whatever the client called it. The
  // split reads this copy later.
  EXPECT_EQ(read_file((sessions() / session / "source.pdf").string()), bytes);

  // Pages are drawn only when the client asks for their thumbnails.
  for (const auto& fields : {std::vector<std::pair<std::string, std::string>>{},
                             std::vector<std::pair<std::string, std::string>>{{"thumbnails", "false"}}}) {
    // Leaving the field out and sending "false" must give the same reply: the thumbnail key stays,
    // with an empty string, and the text is still read.
    auto plain = PdfToolsFixture::upload("/api/tools/pdf/analyze", "SCAN.PDF", bytes, fields);
    ASSERT_EQ(plain.status, 200) << plain.body;
    EXPECT_EQ(json(plain)["pages"][0]["thumbnail"], "");
    EXPECT_EQ(json(plain)["pages"][0]["first_line"], "Heading of the brief");
  }
}

TEST_F(PdfToolsRoutes, ALongAnalysisIsSentFromAFileOfItsOwnInTheSameByteForm) {
  // 30,000 pages make a reply of about 3 MB: it is written to a file as the pages are read,
  // and sent from there.
  constexpr int kPages = 30000;
  auto res = upload("long.pdf", long_pdf(kPages, false));
  ASSERT_EQ(res.status, 200) << res.body;
  // Has to be an ASSERT, since the file is dereferenced just below.
  ASSERT_TRUE(res.file) << "sent whole from memory";
  EXPECT_EQ(res.content_type, "application/json");
  const std::string body = read_file(res.file->string());
  const Json parsed = Json::parse(body);
  EXPECT_EQ(body, dump_json_wire(parsed));
  EXPECT_EQ(parsed["page_count"], kPages);
  ASSERT_EQ(parsed["pages"].size(), static_cast<size_t>(kPages));
  EXPECT_EQ(parsed["pages"][kPages - 1]["page_number"], kPages);
  EXPECT_EQ(parsed["pages"][kPages - 1]["first_line"], "(Page 30000 \u2014 scanned / image-only)");
  EXPECT_EQ(parsed["filename"], "long.pdf");
  // The file is the reply's: it goes with it.
  const fs::path file = *res.file;
  // The path was copied out first, because assigning an empty response drops its hold on the file,
  // and that is what removes it. The body had to be read before this point too.
  res = {};
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(PdfToolsRoutes, AnalyzeRefusals) {
  struct Case {
    std::string filename;
    std::string bytes;
    int status;
    std::string body;
  };
  // Each case isolates one check. The first two carry a valid PDF, so the name alone refuses them.
  // The third is one byte over 50 * 1024 * 1024 = 52,428,800; its blanks are no PDF either, so the
  // size must be judged before the content is parsed.
  const std::vector<Case> cases = {
      {"scan.pdf.txt", six_pages(), 400, R"({"error":"Only PDF files are accepted"})"},
      {"", six_pages(), 400, R"({"error":"Only PDF files are accepted"})"},
      {"big.pdf", std::string(52428801, ' '), 400, R"({"error":"File exceeds 50MB limit"})"},
      {"broken.pdf", "this is not a PDF", 400, R"({"error":"The file could not be read as a PDF: no objects found"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    auto res = upload(c.filename, c.bytes);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
  // A file that says it has more pages than its size may hold is refused, saying why.
  const std::string many_pages =
      testing::pdf_from_objects({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Count 5000000 /Kids [3 0 R] >>",
                                 "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>"});
  // The page tree claims 5,000,000 pages but lists a single one, so the refusal rests on the
  // claimed count, which the message quotes.
  auto refused = upload("pages.pdf", many_pages);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(
      refused.body.rfind(R"({"error":"The file could not be read as a PDF: it has 5,000,000 pages, more than)", 0), 0u)
      << refused.body;
  // No refusal leaves a session behind.
  EXPECT_TRUE(!fs::exists(sessions()) || fs::is_empty(sessions()));

  // Without a file part the framework refuses the form.
  http::Request req;
  // Built by hand because upload() takes a file: this request announces a multipart form but
  // carries no parts.
  req.method = "POST";
  req.path = "/api/tools/pdf/analyze";
  req.headers.emplace("Content-Type", "multipart/form-data; boundary=x");
  auto res = send(std::move(req));
  EXPECT_EQ(res.status, 422);
  EXPECT_EQ(json(res)["detail"][0]["type"], "missing");
}

TEST_F(PdfToolsRoutes, SplitAndDownloadTheOutputs) {
  const std::string session = analyzed_session();
  auto res =
      call("POST", "/api/tools/pdf/split",
           Json{{"session_id", session}, {"ranges", {{{"start", 1}, {"end", 3}}, {{"start", 4}, {"end", 6}}}}}.dump());
  ASSERT_EQ(res.status, 200) << res.body;
  // Serves both as the expected download_url in the reply and as the path fetched afterwards, so
  // the links handed out are shown to work.
  const std::string prefix = "/api/tools/pdf/split/" + session + "/";
  // file_index counts from 0 while the number in the filename counts from 1. Ranges include both
  // ends, so pages 4 to 6 give a page_count of 6 - 4 + 1 = 3.
  EXPECT_EQ(
      res.body,
      R"({"session_id":")" + session + R"(","files":[)" +
          R"({"file_index":0,"filename":"split_1_pages_1-3.pdf","page_start":1,"page_end":3,"page_count":3,"download_url":")" +
          prefix + R"(0"},)" +
          R"({"file_index":1,"filename":"split_2_pages_4-6.pdf","page_start":4,"page_end":6,"page_count":3,"download_url":")" +
          prefix + R"(1"}]})");

  struct Download {
    std::string path;
    std::string disposition;
    std::string words;
  };
  const std::vector<Download> downloads = {
      {prefix + "0", R"(attachment; filename="split_1_pages_1-3.pdf")",
       "Page one marker Page two marker Page three marker"},
      {prefix + "1", R"(attachment; filename="split_2_pages_4-6.pdf")",
       "Page four marker Page five marker Page six marker"},
  };
  for (const auto& d : downloads) {
    SCOPED_TRACE(d.path);
    auto file = call("GET", d.path);
    ASSERT_EQ(file.status, 200) << file.body;
    EXPECT_EQ(file.content_type, "application/pdf");
    EXPECT_EQ(header_of(file, "Content-Disposition"), d.disposition);
    const fs::path saved = home.path() / "download.pdf";
    // The stream is a temporary that closes at the end of this statement, so the bytes are on disk
    // before the tools below open the file. Truncating clears the previous download.
    std::ofstream(saved, std::ios::binary | std::ios::trunc) << file.body;
    const CommandResult check = run_command("qpdf --check '" + saved.string() + "'");
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_NE(run_command("pdfinfo '" + saved.string() + "'").output.find("Pages:           3"), std::string::npos);
    // Page count alone would not notice wrong pages; the marker words show which pages were taken
    // and in what order.
    EXPECT_EQ(pdf_words(saved), d.words);
  }

  // A later split with fewer ranges: the older second output keeps its plain name.
  res = call("POST", "/api/tools/pdf/split",
             Json{{"session_id", session}, {"ranges", {{{"start", 2}, {"end", 2}}}}}.dump());
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(header_of(call("GET", prefix + "0"), "Content-Disposition"),
            R"(attachment; filename="split_1_pages_2-2.pdf")");
  // The second split wrote only index 0, so file 1 is still the one from the first split. It can
  // be downloaded, but no longer under a name that tells its pages.
  EXPECT_EQ(header_of(call("GET", prefix + "1"), "Content-Disposition"), R"(attachment; filename="file_1.pdf")");
}

TEST_F(PdfToolsRoutes, SplitRefusals) {
  const std::string session = analyzed_session();
  // Well formed but never issued, so it passes the pattern check and reaches the session lookup. A
  // malformed id would give 422 instead of 404.
  const std::string other = "0b7e3c1a-2f4d-4e5a-9c8b-7d6e5f4a3b2c";

  auto res = call("POST", "/api/tools/pdf/split",
                  Json{{"session_id", other}, {"ranges", {{{"start", 1}, {"end", 1}}}}}.dump());
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, R"({"error":"Session not found or expired. Please re-upload the PDF."})");

  // A session whose upload can no longer be read fails as a split, not as a missing session.
  std::ofstream(sessions() / session / "source.pdf", std::ios::trunc) << "damaged";
  res = call("POST", "/api/tools/pdf/split",
             Json{{"session_id", session}, {"ranges", {{{"start", 1}, {"end", 1}}}}}.dump());
  EXPECT_EQ(res.status, 500);
  // The reply says only that the split failed; the reader's reason is not passed on, unlike in the
  // analyze refusals.
  EXPECT_EQ(res.body, R"({"error":"Failed to split PDF"})");

  struct Invalid {
    std::string body;
    std::string type;
    Json loc;
  };
  // The session's upload is damaged by now, yet these cases expect 422 and not 500, so the body
  // must be validated before the PDF is read. Pages count from 1, which makes a start of 0
  // invalid. The number inside loc is the position in the ranges array.
  const std::vector<Invalid> invalid = {
      {R"({"session_id":"../../../../etc/passwd/aaaaaaaaaaaaaaaaaaaa","ranges":[{"start":1,"end":1}]})",
       "string_pattern_mismatch", Json::array({"body", "session_id"})},
      {Json{{"session_id", session}, {"ranges", Json::array()}}.dump(), "too_short", Json::array({"body", "ranges"})},
      {Json{{"session_id", session}}.dump(), "missing", Json::array({"body", "ranges"})},
      {Json{{"session_id", session}, {"ranges", {{{"start", 0}, {"end", 1}}}}}.dump(), "greater_than_equal",
       Json::array({"body", "ranges", 0, "start"})},
      {Json{{"session_id", session}, {"ranges", {{{"start", 1}}}}}.dump(), "missing",
       Json::array({"body", "ranges", 0, "end"})},
      {Json{{"session_id", session}, {"ranges", {7}}}.dump(), "model_type", Json::array({"body", "ranges", 0})},
      {"not json", "json_invalid", Json()},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.body);
    res = call("POST", "/api/tools/pdf/split", c.body);
    ASSERT_EQ(res.status, 422) << res.body;
    const Json detail = json(res)["detail"];
    ASSERT_EQ(detail.size(), 1u) << res.body;
    EXPECT_EQ(detail[0]["type"], c.type);
    // A null loc marks a case where only the error type is compared, as for a body that is not
    // JSON.
    if (!c.loc.is_null()) {
      EXPECT_EQ(detail[0]["loc"], c.loc);
    }
  }
}

// A long split is given up between pages once its client has left, answered as every route
// whose client left, and puts no part in place.
TEST_F(PdfToolsRoutes, ASplitWhoseClientLeftIsGivenUp) {
  auto analysed = upload("long.pdf", long_pdf(3000));
  ASSERT_EQ(analysed.status, 200) << analysed.body.substr(0, 200);
  const std::string session = json(analysed)["session_id"];
  http::Request req;
  req.method = "POST";
  req.path = "/api/tools/pdf/split";
  // A single range keeps all 3,000 pages in one part, so the third question falls inside that part
  // and not between two. A document of fewer than 1,024 pages would never reach it.
  req.body = Json{{"session_id", session}, {"ranges", {{{"start", 1}, {"end", 3000}}}}}.dump();
  req.headers.emplace("Content-Type", "application/json");
  std::atomic<int> asked{0};
  // Answers no to the first two questions and yes from the third on. The counter is captured by
  // reference and must outlive the request.
  req.stop_token = http::StopToken([&] { return ++asked > 2; });
  const http::Response res = send(std::move(req));
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, R"({"error":"The request was cancelled"})");
  // Exactly 3 also shows that nothing asks again after the first yes.
  EXPECT_EQ(asked.load(), 3) << "asked before the split, before the part and 1,024 pages into it";
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(sessions() / session)) names.push_back(entry.path().filename());
  // An exact match of the listing, so a half-written or temporary file left in the session would
  // fail here as well.
  EXPECT_EQ(names, std::vector<std::string>{"source.pdf"});
}

TEST_F(PdfToolsRoutes, DownloadAndCleanupPaths) {
  const std::string session = analyzed_session();
  // One range makes only file_0.pdf, which is why index 1 below is not found.
  ASSERT_EQ(call("POST", "/api/tools/pdf/split",
                 Json{{"session_id", session}, {"ranges", {{{"start", 1}, {"end", 6}}}}}.dump())
                .status,
            200);

  struct Case {
    std::string method, path;
    int status;
    std::string body;  // empty: only the status is checked
  };
  // A well-formed id or index that matches nothing gives 404, and a malformed one gives 422. The
  // 36 dots have the right length but the wrong characters. Deleting an unknown session still
  // answers "cleaned", so a repeated delete does no harm.
  const std::vector<Case> cases = {
      {"GET", "/api/tools/pdf/split/" + session + "/1", 404, R"({"error":"File not found"})"},
      {"GET", "/api/tools/pdf/split/0b7e3c1a-2f4d-4e5a-9c8b-7d6e5f4a3b2c/0", 404, R"({"error":"File not found"})"},
      {"GET", "/api/tools/pdf/split/" + session + "/-1", 422, ""},
      {"GET", "/api/tools/pdf/split/" + session + "/one", 422, ""},
      {"GET", "/api/tools/pdf/split/not-a-session/0", 422, ""},
      {"GET", "/api/tools/pdf/split/..%2F..%2Fetc/0", 422, ""},
      {"DELETE", "/api/tools/pdf/split/" + std::string(36, '.'), 422, ""},
      {"DELETE", "/api/tools/pdf/split/0b7e3c1a-2f4d-4e5a-9c8b-7d6e5f4a3b2c", 200, R"({"status":"cleaned"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto res = call(c.method, c.path);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body);
    }
    // Validation replies carry "detail", while the routes' own refusals use "error".
    if (c.status == 422) {
      EXPECT_TRUE(json(res).contains("detail"));
    }
  }
  // None of the cases above may touch the real session, so this has to stand before the delete
  // that follows.
  EXPECT_TRUE(fs::exists(sessions() / session / "file_0.pdf"));

  auto res = call("DELETE", "/api/tools/pdf/split/" + session);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"status":"cleaned"})");
  EXPECT_FALSE(fs::exists(sessions() / session));
  // Once deleted, a session answers like one that never existed.
  EXPECT_EQ(call("GET", "/api/tools/pdf/split/" + session + "/0").status, 404);
}

}  // namespace
}  // namespace velmora::testing

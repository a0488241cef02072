/*
 * Posts text to the PDF and DOCX export routes and checks the status, headers and content that
 * come back. Requests are built by hand and passed to the fixture's raw(), so a test controls the
 * content type, the decoded form fields and the stop token. Successful exports are written under
 * the temporary home and read back with outside tools, which must be installed for these tests to
 * pass.
 */
#include <gtest/gtest.h>
#include "support/command.h"

#include <cstdio>

#include "documents_test_support.h"

namespace velmora::testing {
namespace {

// Only the output is kept, so a tool that fails shows up as missing text in the caller's
// expectation.
std::string run(const std::string& command) { return velmora::testing::run_command(command).output; }

class TextExport : public DocumentsFixture {
 protected:
  http::Response post(const std::string& path, const std::string& body, const std::string& content_type,
                      std::multimap<std::string, std::string> form = {}) {
    http::Request req;
    req.method = "POST";
    req.path = path;
    req.body = body;
    req.headers.emplace("Content-Type", content_type);
    req.form = std::move(form);  // what the server decodes from a form body
    return raw(std::move(req));
  }
  std::string disposition(const http::Response& r) {
    // The name is matched with exact case; a missing header gives an empty string, which fails the
    // comparison in the caller.
    for (const auto& [k, v] : r.headers)
      if (k == "Content-Disposition") return v;
    return "";
  }
};

TEST_F(TextExport, PdfFromJsonAndFormBodies) {
  auto json = post("/api/export/pdf", R"({"text":"  Tom & <Jerry>\n\n\nEnd","filename":"memo"})", "application/json");
  ASSERT_EQ(json.status, 200);
  EXPECT_EQ(json.content_type, "application/pdf");
  EXPECT_EQ(disposition(json), "attachment; filename=\"memo.pdf\"");
  auto form = post("/api/export/pdf", "text=Tom+%26+%3CJerry%3E%0A%0A%0AEnd&filename=memo",
                   "application/x-www-form-urlencoded", {{"text", "  Tom & <Jerry>\n\n\nEnd"}, {"filename", "memo"}});
  // Only the lengths are compared here; the text is checked below, on the form's PDF.
  EXPECT_EQ(form.body.size(), json.body.size());
  ASSERT_EQ(form.status, 200);
  EXPECT_EQ(disposition(form), "attachment; filename=\"memo.pdf\"");

  const std::filesystem::path out = home.path() / "memo.pdf";
  std::FILE* f = std::fopen(out.c_str(), "wb");
  std::fwrite(form.body.data(), 1, form.body.size(), f);
  // Closing flushes the buffered bytes, so it must come before the tools open the file.
  std::fclose(f);
  const std::string text = run("pdftotext " + out.string() + " -");
  // The markup characters must come out literally. The three line breaks sent are expected as one
  // in the extracted text.
  EXPECT_NE(text.find("Tom & <Jerry>\nEnd"), std::string::npos) << text;
  EXPECT_NE(run("pdffonts " + out.string()).find("Courier"), std::string::npos);
}

TEST_F(TextExport, DocxDefaultsAndBadJson) {
  auto docx = post("/api/export/docx", "{}", "application/json");
  ASSERT_EQ(docx.status, 200);
  EXPECT_EQ(docx.content_type, "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  EXPECT_EQ(disposition(docx), "attachment; filename=\"document.docx\"");
  const std::filesystem::path out = home.path() / "d.docx";
  std::FILE* f = std::fopen(out.c_str(), "wb");
  std::fwrite(docx.body.data(), 1, docx.body.size(), f);
  std::fclose(f);
  // The printed list holds one empty string: with no text given, the document still has exactly
  // one paragraph.
  EXPECT_EQ(
      run("/usr/bin/python3 -c 'import docx,sys; print([p.text for p in docx.Document(sys.argv[1]).paragraphs])' " +
          out.string()),
      "['']\n");
  // A body that claims JSON and is none is the client's fault.
  for (const auto& [path, body] : {std::pair{"/api/export/pdf", "{not json"}, std::pair{"/api/export/docx", "[1,2]"}}) {
    // The first body does not parse; the second is valid JSON but an array. Both get the same
    // answer.
    auto bad = post(path, body, "application/json");
    EXPECT_EQ(bad.status, 400) << path;
    EXPECT_EQ(bad.body, R"({"error":"The request body is not a JSON object"})");
  }
  // Forms are read; a body of any other type is refused before anything is made.
  EXPECT_EQ(disposition(post("/api/export/pdf", "", "application/x-www-form-urlencoded")),
            "attachment; filename=\"document.pdf\"");
  EXPECT_EQ(post("/api/export/pdf", "text=x", "text/plain").status, 415);
}

TEST_F(TextExport, APdfWhoseClientLeftIsGivenUp) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "Line " + std::to_string(i) + " of a long brief\n";
  http::Request req;
  req.method = "POST";
  req.path = "/api/export/pdf";
  req.body = Json{{"text", text}}.dump();
  req.headers.emplace("Content-Type", "application/json");
  int asked = 0;
  // The first ask gives 1 > 1, false, and the second 2 > 1, true, so the client is still there at
  // the first check and gone from the next one on.
  req.stop_token = http::StopToken([&] { return ++asked > 1; });
  auto res = raw(std::move(req));
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, R"({"error":"The request was cancelled"})");
  EXPECT_LT(asked, 10) << "the layout went on after its client had left";
}

}  // namespace
}  // namespace velmora::testing

// Work nobody waits for any more ends early and keeps nothing: exports, uploads and encoded
// originals whose client has gone (or whose server is stopping) answer 503 "The request was
// cancelled" and leave the matter as it was. And a text too large to lay out as a PDF is
// refused before any layout starts.
#include <gtest/gtest.h>

#include "documents_test_support.h"

namespace velmora::testing {
namespace {

class ClientLeaving : public DocumentsFixture {
 protected:
  /// `req` sent with a stop token that says the client has gone once it has been asked
  /// `answered_before` times; `asked` counts the questions.
  http::Response gone_after(http::Request req, int answered_before = 0) {
    req.stop_token = http::StopToken([this, answered_before] { return ++asked > answered_before; });
    return raw(std::move(req));
  }
  std::string matter_path() const { return "/api/cases/" + matter_id; }

  int asked = 0;
};

std::string long_brief(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) text += "Line " + std::to_string(i) + " of a long brief by Jane Roe\n";
  return text;
}

TEST_F(ClientLeaving, ExportsUploadsAndEncodedOriginalsWhoseClientLeftKeepNothing) {
  const std::string doc = call("POST", matter_path() + "/documents/paste",
                               Json{{"text", "Jane Roe signed on 1 March."}, {"title", "Note"}}.dump())
                              .second["document"]["doc_id"];
  http::Request upload;
  upload.method = "POST";
  upload.path = matter_path() + "/documents";
  upload.headers.emplace("Content-Type", "multipart/form-data; boundary=x");
  upload.files.push_back({"file", "brief.txt", "text/plain", long_brief(100)});

  struct Case {
    std::string name;
    http::Request req;
    std::string body;
  } cases[] = {
      {"docx export", json_request("/api/export/docx", Json{{"text", long_brief(5000)}}),
       R"({"error":"The request was cancelled"})"},
      {"text export",
       json_request(matter_path() + "/documents/" + doc + "/export-derived",
                    Json{{"text", "[[PERSON:001]] signed."}, {"variant", "encoded"}}),
       R"({"detail":"The request was cancelled"})"},
      {"redacted PDF",
       json_request(matter_path() + "/documents/" + doc + "/export-redacted-pdf", Json{{"text", "Signed."}}),
       R"({"detail":"The request was cancelled"})"},
      {"upload", upload, R"({"detail":"The request was cancelled"})"},
      {"encoded original", json_request(matter_path() + "/documents/" + doc + "/encode-original", Json::object()),
       R"({"detail":"The request was cancelled"})"},
  };
  const auto before = home.files();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    asked = 0;
    auto res = gone_after(c.req);
    EXPECT_EQ(res.status, 503) << res.body.substr(0, 300);
    EXPECT_EQ(res.body, c.body);
    EXPECT_LT(asked, 10) << "the work went on after its client had left";
    EXPECT_EQ(home.files(), before) << "something was kept for a client that had gone";
  }
  // The same requests from a client that stays are carried out.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name + ", client stays");
    EXPECT_EQ(raw(c.req).status, 200);
  }
}

TEST_F(ClientLeaving, APdfExportOfATextTooLargeToLayOutIsRefusedBeforeLayout) {
  const std::string text(size_t{51} * 1024 * 1024, 'a');
  auto res = gone_after(json_request("/api/export/pdf", Json{{"text", text}}), 1000000);
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(
      res.body,
      R"({"error":"The text is too large for a PDF export (51.0 MB; at most 50 MB of text is laid out as a PDF). )"
      R"(Export it as DOCX, or in parts."})");
  EXPECT_EQ(asked, 0) << "layout began";
}

}  // namespace
}  // namespace velmora::testing

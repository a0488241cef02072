/*
 * Runs a real server process and drives it over HTTP through the life of a PDF: upload, an OCR run
 * answered as an event stream, page review, finalising, and reuse of the text in another case. The
 * tests depend on call order, since the upload reply supplies the document id on which the later
 * routes are built, and review and finalise act on what the OCR run left behind. Results are
 * checked in the replies and also in files on disk, where pdftotext, pdffonts and python3 read
 * them independently of the server's own code.
 */
#include <gtest/gtest.h>
#include "support/command.h"

#include <cstdio>
#include <fstream>

#include "support/long_pdf.h"
#include "support/server_process.h"
#include "util/json.h"
#include "util/text.h"

using velmora::Json;
using velmora::testing::ServerProcess;

namespace {

// The macro's value is wrapped in a std::string so that the + operators join text.
std::string fixture(const std::string& name) {
  return velmora::read_file(std::string(VELMORA_TEST_DATA) + "/parsers/" + name);
}

// Keeps the output and drops the exit status, so a command that fails shows up only as output that
// differs from what the test expects.
std::string run(const std::string& command) { return velmora::testing::run_command(command).output; }

/// The events of a server-sent-event body, checking the framing of every event.
std::vector<Json> parse_events(const std::string& body) {
  std::vector<Json> events;
  size_t at = 0;
  while (at < body.size()) {
    size_t end = body.find("\n\n", at);
    EXPECT_NE(end, std::string::npos) << "unterminated event";
    // EXPECT does not stop the function, and ASSERT cannot be used in one that returns a value, so
    // the loop is left by hand; npos would otherwise be used as a length and a position.
    if (end == std::string::npos) break;
    std::string line = body.substr(at, end - at);
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(line.rfind("data: ", 0), 0u) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    // One-line form: ", " between members and ": " between key and value.
    EXPECT_NE(line.find("\"event\": \""), std::string::npos) << line;
    // Skips the six characters of "data: ", leaving the JSON alone.
    events.push_back(Json::parse(line.substr(6)));
    // Steps over both newlines. After the last event this equals body.size(), which ends the loop.
    at = end + 2;
  }
  return events;
}

// Posts the bytes as a PDF and returns the parsed reply. Without a reply the test is marked failed
// and a default Json comes back, so callers that index the result should check it first if they
// must not go on.
Json upload(httplib::Client& c, const std::string& matter, const std::string& name, const std::string& bytes,
            int expected_status = 200) {
  // The fields are form name, content, file name and content type, so the bytes come before the
  // name, unlike in this function's parameters.
  httplib::MultipartFormDataItems items = {{"file", bytes, name, "application/pdf"}};
  auto r = c.Post(("/api/cases/" + matter + "/documents").c_str(), items);
  EXPECT_TRUE(r);
  if (!r) return Json();
  EXPECT_EQ(r->status, expected_status) << r->body;
  return Json::parse(r->body);
}

}  // namespace

TEST(DocumentsEndToEnd, ScannedPdfUploadOcrStreamReviewFinaliseAndReuse) {
  ServerProcess server;
  auto c = server.client();
  const std::string matter =
      Json::parse(c.Post("/api/cases", R"({"name":"Scan"})", "application/json")->body)["matter_id"];
  Json up = upload(c, matter, "scan.pdf", fixture("scanned_3pages.pdf"));
  EXPECT_EQ(up["ocr_required"], 3);
  const std::string id = up["document"]["doc_id"];
  const std::string base = "/api/cases/" + matter + "/documents/" + id;

  auto stream = c.Post((base + "/reprocess").c_str(), "", "application/json");
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->status, 200);
  EXPECT_EQ(stream->get_header_value("Content-Type"), "text/event-stream");
  EXPECT_EQ(stream->get_header_value("Cache-Control"), "no-cache");
  // This header tells a proxy such as nginx to pass events on as they come instead of buffering
  // them.
  EXPECT_EQ(stream->get_header_value("X-Accel-Buffering"), "no");
  const auto events = parse_events(stream->body);
  int partial = 0;
  int done = 0;
  for (const auto& e : events) {
    // Each comparison adds 0 or 1, so the two sums count the matching events.
    partial += e["event"] == "partial_ready";
    done += e["event"] == "progress" && e["status"] == "done";
  }
  EXPECT_EQ(partial, 2);
  EXPECT_EQ(done, 3);
  // back() on an empty vector is undefined, so the test must stop here if no event came.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "complete");

  std::string text = Json::parse(c.Get((base + "/text").c_str())->body)["text"];
  EXPECT_NE(text.find("Harriet Quinlan"), std::string::npos) << text;

  auto reviewed = c.Patch((base + "/ocr/pages/3/review").c_str(),
                          R"({"action":"correct","text":"Hearing on 9 October."})", "application/json");
  ASSERT_TRUE(reviewed);
  EXPECT_EQ(reviewed->status, 200);
  auto fin = c.Post((base + "/ocr/finalize").c_str(), "", "application/json");
  ASSERT_TRUE(fin);
  const Json f = Json::parse(fin->body);
  EXPECT_EQ(f["document"]["status"], "ready_for_detection");
  // Read again after finalising: this is the reviewed text that the other case's copy is compared
  // with at the end.
  text = Json::parse(c.Get((base + "/text").c_str())->body)["text"];
  // Pages are joined by form feeds, so three pages hold two of them. The route numbers pages from
  // 1, which puts page 3 at index 2.
  const auto pages = velmora::split(text, '\f');
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[2], "Hearing on 9 October.");

  // Another matter gets the reviewed text with the warning and needs no OCR run.
  const std::string other =
      Json::parse(c.Post("/api/cases", R"({"name":"Other"})", "application/json")->body)["matter_id"];
  Json again = upload(c, other, "scan.pdf", fixture("scanned_3pages.pdf"));
  EXPECT_EQ(again["document"]["status"], "ocr_complete");
  // Only the start of the warning is compared; what follows the opening parenthesis is left open.
  EXPECT_EQ(again["warning"].get<std::string>().rfind(
                "Text was automatically imported from the same file in another case (", 0),
            0u);
  auto reused =
      c.Get(("/api/cases/" + other + "/documents/" + again["document"]["doc_id"].get<std::string>() + "/text").c_str());
  EXPECT_EQ(Json::parse(reused->body)["text"], text);
}

TEST(DocumentsEndToEnd, TextExportsReadBackWithIndependentTools) {
  ServerProcess server;
  auto c = server.client();
  // The sample mixes a run of newlines, leading spaces, characters that XML must escape and a form
  // feed, to exercise layout and escaping in both formats.
  const std::string text = "Dear Mr. Cole,\n\n\n  The fee is < $500 & due.\fSecond page";
  httplib::Params form = {{"text", text}, {"filename", "letter"}};
  auto pdf = c.Post("/api/export/pdf", form);
  ASSERT_TRUE(pdf);
  ASSERT_EQ(pdf->status, 200);
  EXPECT_EQ(pdf->get_header_value("Content-Disposition"), "attachment; filename=\"letter.pdf\"");
  const auto dir = server.home().path();
  // The temporary stream closes at the end of this statement, so the file is complete before
  // pdftotext opens it.
  std::ofstream(dir / "letter.pdf", std::ios::binary) << pdf->body;
  const std::string pdf_text = run("pdftotext " + (dir / "letter.pdf").string() + " -");
  // Blank lines and indentation are dropped, so the comparison covers the words and their order,
  // not the spacing pdftotext chooses.
  std::vector<std::string> lines;
  for (const auto& line : velmora::split(pdf_text, '\n')) {
    if (!velmora::strip(line).empty()) lines.push_back(velmora::strip(line));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"Dear Mr. Cole,", "The fee is < $500 & due.", "Second page"})) << pdf_text;
  EXPECT_EQ(std::count(pdf_text.begin(), pdf_text.end(), '\f'), 2);  // two pages, each closed by a form feed
  const std::string fonts = run("pdffonts " + (dir / "letter.pdf").string());
  EXPECT_NE(fonts.find("Courier"), std::string::npos);
  // Looks for two neighbouring "no" values among the yes/no columns of pdffonts; the match depends
  // on that tool's column spacing.
  EXPECT_NE(fonts.find(" no  no "), std::string::npos) << fonts;

  auto docx = c.Post("/api/export/docx", Json({{"text", text}, {"filename", "letter"}}).dump(), "application/json");
  ASSERT_TRUE(docx);
  ASSERT_EQ(docx->status, 200);
  std::ofstream(dir / "letter.docx", std::ios::binary) << docx->body;
  // The three newlines yield one empty paragraph between the lines, the two leading spaces are
  // gone, and the form feed becomes a paragraph of its own that reads back as a newline. The last
  // \n is the one print adds.
  EXPECT_EQ(run("/usr/bin/python3 -c 'import docx,sys,json; print(json.dumps([p.text for p in "
                "docx.Document(sys.argv[1]).paragraphs]))' " +
                (dir / "letter.docx").string()),
            "[\"Dear Mr. Cole,\", \"\", \"The fee is < $500 & due.\", \"\\n\", \"Second page\"]\n");
}

// A long PDF's state files, read back with python3's json: byte for byte the file form (two-space
// indentation, ASCII, no final newline, keys in their order), the parts where the text puts
// each page, and the manifest's pages as upload and then an OCR run (of text layers) write them.
// They are written a page at a time; this is what the whole trees gave.
TEST(DocumentsEndToEnd, ALongPdfsPartsAndManifestKeepTheirFileForm) {
  constexpr int kPages = 3000;
  ServerProcess server;
  auto c = server.client();
  const std::string matter =
      Json::parse(c.Post("/api/cases", R"({"name":"Long"})", "application/json")->body)["matter_id"];
  Json up = upload(c, matter, "long.pdf",
                   velmora::testing::long_pdf(kPages, true, "of the archive, a letter about the lease of the yard"));
  ASSERT_TRUE(up.contains("document"));
  // Every page has a text layer, so none is waiting for OCR.
  EXPECT_EQ(up["ocr_required"], 0);
  const std::string id = up["document"]["doc_id"];
  const auto doc_dir = server.home().path() / ".velmora" / "cases" / matter / "documents" / id;
  const auto script = server.home().path() / "check_files.py";
  // A failed assertion in the script prevents the final "ok". Offsets count characters, not bytes,
  // and the extra 1 per page is the form feed: a first page of 10 characters spans 0 to 10 and the
  // second starts at 11. Key lists are compared separately because Python's dict equality ignores
  // order.
  std::ofstream(script) << R"(import json, sys
doc_dir, pages, stage = sys.argv[1], int(sys.argv[2]), sys.argv[3]
def file_form(path):
    raw = open(path, encoding="ascii").read()
    value = json.loads(raw)
    assert json.dumps(value, indent=2) == raw, path
    return value
text = open(doc_dir + "/extracted/text.txt", encoding="utf-8").read()
page_texts = text.split("\f")
assert len(page_texts) == pages, len(page_texts)
parts = file_form(doc_dir + "/extracted/parts.json")["parts"]
assert len(parts) == pages, len(parts)
at = 0
for i, page in enumerate(page_texts):
    assert parts[i] == {"kind": "page", "label": "Page %d" % (i + 1), "start": at, "end": at + len(page)}, parts[i]
    at += len(page) + 1
manifest = file_form(doc_dir + "/ocr/manifest.json")
assert list(manifest) == ["total_pages", "ocr_required_count", "pages"], list(manifest)
assert manifest["total_pages"] == pages and manifest["ocr_required_count"] == 0
for i, entry in enumerate(manifest["pages"]):
    expected = {"page": i + 1, "char_count": len(page_texts[i]), "requires_ocr": False}
    if stage == "ocr":
        expected.update({"method": "text", "confidence": 1.0, "review_status": "accepted"})
    assert entry == expected and list(entry) == list(expected), entry
assert len(manifest["pages"]) == pages
document = file_form(doc_dir + "/document.json")
assert document["page_count"] == pages and document["char_count"] == len(text), document
print("ok")
)";
  // The stage "ocr" makes the script expect method, confidence and review_status after the three
  // keys that upload writes; with "upload" those extra keys would be an error.
  auto check = [&](const std::string& stage) {
    return run("/usr/bin/python3 " + script.string() + " " + doc_dir.string() + " " + std::to_string(kPages) + " " +
               stage);
  };
  EXPECT_EQ(check("upload"), "ok\n");

  auto stream = c.Post(("/api/cases/" + matter + "/documents/" + id + "/reprocess").c_str(), "", "application/json");
  ASSERT_TRUE(stream);
  const auto events = parse_events(stream->body);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "complete");
  EXPECT_EQ(check("ocr"), "ok\n");

  // The manifest and parts routes answer the stored files, read a page at a time.
  const std::string base = "/api/cases/" + matter + "/documents/" + id;
  auto manifest = c.Get((base + "/ocr/manifest").c_str());
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->body,
            velmora::dump_json_wire(Json::parse(velmora::read_file((doc_dir / "ocr" / "manifest.json").string()))));
  auto parts = c.Get((base + "/parts").c_str());
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->body,
            velmora::dump_json_wire(Json::parse(velmora::read_file((doc_dir / "extracted" / "parts.json").string()))));

  // A page reviewed is the only one changed, and the manifest keeps its form.
  const std::string before = velmora::read_file((doc_dir / "ocr" / "manifest.json").string());
  auto reviewed = c.Patch((base + "/ocr/pages/1500/review").c_str(), R"({"action":"exclude"})", "application/json");
  ASSERT_TRUE(reviewed);
  EXPECT_EQ(reviewed->status, 200) << reviewed->body;
  // One past the last page. The manifest is read only after this request, so the comparison below
  // also shows that the refused review changed nothing.
  auto missing = c.Patch((base + "/ocr/pages/3001/review").c_str(), R"({"action":"accept"})", "application/json");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, R"({"detail":"Page 3001 not in manifest"})");
  Json expected = Json::parse(before);
  // Page 1500 sits at index 1499. The OCR run already wrote review_status, so it is overwritten,
  // while excluded is a new key; the comparison is byte for byte, so its place counts too.
  expected["pages"][1499]["review_status"] = "excluded";
  expected["pages"][1499]["excluded"] = true;
  const std::string after = velmora::read_file((doc_dir / "ocr" / "manifest.json").string());
  EXPECT_EQ(after, velmora::dump_json_file(expected));
  // A second opinion on the file form from python3, which does not rely on dump_json_file.
  EXPECT_EQ(run("/usr/bin/python3 -c 'import json,sys; raw=open(sys.argv[1]).read(); "
                "print(json.dumps(json.loads(raw), indent=2) == raw)' " +
                (doc_dir / "ocr" / "manifest.json").string()),
            "True\n");
  auto finalized = c.Post((base + "/ocr/finalize").c_str(), "", "application/json");
  ASSERT_TRUE(finalized);
  const Json f = Json::parse(finalized->body);
  // The excluded page is left out of the count: 3000 - 1 = 2999.
  EXPECT_EQ(f["page_count"], kPages - 1);
  EXPECT_EQ(f["unread_pages"], 0);
  EXPECT_EQ(f["document"]["status"], "ready_for_detection");
}

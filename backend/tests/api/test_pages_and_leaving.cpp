// The pages a review shows (a PDF's pages and word boxes, a Word file's own page statistic),
// the record of what the front end hands out, and the line a deleted matter leaves.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <regex>

#include "documents_test_support.h"
#include "support/command.h"
#include "util/ids.h"

using velmora::Json;
using velmora::testing::DocumentsFixture;
using velmora::testing::parser_fixture;
namespace fs = std::filesystem;

namespace {

/// `docx` with its docProps/app.xml replaced by `app_xml` (left out when empty), by python3's zipfile.
std::string with_app_xml(const std::string& docx, const std::string& app_xml) {
  // The random suffix gives each call its own directory, so tests running at the same time cannot
  // overwrite each other's in.docx or out.docx.
  const fs::path dir = fs::temp_directory_path() / ("velmora-appxml-" + velmora::uuid4());
  fs::create_directories(dir);
  // Each of these streams is a temporary, destroyed at the end of its own statement. That flushes
  // and closes the file before python3 starts; a named stream still open at that point could leave
  // it reading a cut-off archive.
  std::ofstream(dir / "in.docx", std::ios::binary) << docx;
  // An empty app_xml still creates the file, with no bytes in it. The script reads it as empty,
  // which is false in Python, and so writes no properties part.
  std::ofstream(dir / "app.xml", std::ios::binary) << app_xml;
  // The script copies the archive entry by entry and skips the old docProps/app.xml, because
  // adding a second entry under the same name would leave two in the archive. The replacement is
  // appended last.
  const std::string script =
      "import sys, zipfile\n"
      "src = zipfile.ZipFile(sys.argv[1]); out = zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED)\n"
      "for item in src.infolist():\n"
      "    if item.filename != 'docProps/app.xml': out.writestr(item, src.read(item.filename))\n"
      "app = open(sys.argv[3], 'rb').read()\n"
      "if app: out.writestr('docProps/app.xml', app)\n"
      "out.close()\n";
  std::ofstream(dir / "edit.py") << script;
  // The argument order must match the script: argv[1] is the source, argv[2] the result and
  // argv[3] the new properties part.
  const std::string cmd = "/usr/bin/python3 " + (dir / "edit.py").string() + " " + (dir / "in.docx").string() + " " +
                          (dir / "out.docx").string() + " " + (dir / "app.xml").string();
  // EXPECT is used because gtest's ASSERT macros return without a value and so compile only in
  // void functions. On failure the function goes on and returns whatever could be read.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  // The result has to be in memory before remove_all deletes the directory that holds it.
  std::string out = velmora::read_file((dir / "out.docx").string());
  fs::remove_all(dir);
  return out;
}

// The element goes in verbatim, so a case can pass odd spacing, text that is no number, or an
// empty string for properties that have no Pages element.
std::string app_xml(const std::string& pages_element) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Properties xmlns=\"http://schemas."
         "openxmlformats.org/officeDocument/2006/extended-properties\"><Application>Writer</Application>" +
         pages_element + "<Words>12</Words></Properties>";
}

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class PagesRoutes : public DocumentsFixture {};

}  // namespace

TEST_F(PagesRoutes, WordPagesComeFromTheFilesOwnStatisticOrAreNotGiven) {
  const std::string letter = parser_fixture("libreoffice_letter.docx");
  struct Case {
    std::string name;
    // Handed to with_app_xml as it is, so an empty string means the document carries no properties
    // part.
    std::string app;
    // Held as Json rather than as an integer, so that the expected value can be null as well as a
    // number.
    Json pages;
  } cases[] = {
      {"forty.docx", app_xml("<Pages>40</Pages>"), 40},
      {"three.docx", app_xml("<Pages> 3 </Pages>"), 3},
      {"none.docx", "", nullptr},                              // no properties part at all
      {"nopages.docx", app_xml(""), nullptr},                  // properties without a page count
      {"zero.docx", app_xml("<Pages>0</Pages>"), nullptr},     // a count no real file has
      {"word.docx", app_xml("<Pages>many</Pages>"), nullptr},  // not a number
  };
  for (const auto& c : cases) {
    auto [status, body] = upload(c.name, with_app_xml(letter, c.app));
    // Stops here on a refused upload, because the next line reads doc_id out of a reply that would
    // not hold one.
    ASSERT_EQ(status, 200) << c.name << body.dump();
    const std::string id = body["document"]["doc_id"];
    auto [s, reply] = call("GET", docs("/" + id + "/pages"));
    EXPECT_EQ(s, 200) << c.name;
    EXPECT_EQ(reply["page_count"], c.pages) << c.name;
    // The source is named only together with a count: 40 comes with "word_statistics", while a
    // null count comes with a null source.
    EXPECT_EQ(reply["counted_from"], c.pages.is_null() ? Json(nullptr) : Json("word_statistics")) << c.name;
    // The statistic gives a number but no page sizes, so even the document of 40 pages lists no
    // pages.
    EXPECT_EQ(reply["pages"], Json::array()) << c.name;
  }
}

TEST_F(PagesRoutes, PdfWordBoxesAgreeWithPopplersAndAScanIsReadByOcr) {
  auto [status, body] = upload("letter.pdf", parser_fixture("text_3pages.pdf"));
  ASSERT_EQ(status, 200);
  const std::string id = body["document"]["doc_id"];
  auto [s, pages] = call("GET", docs("/" + id + "/pages"));
  ASSERT_EQ(s, 200);
  EXPECT_EQ(pages["page_count"], 3);
  EXPECT_EQ(pages["counted_from"], "pdf");
  // Has to be an ASSERT, since the next check indexes the first entry.
  ASSERT_EQ(pages["pages"].size(), 3u);
  // Sizes are in points, 72 to the inch: 612 by 792 is 8.5 by 11 inches. Page numbers in the reply
  // start at 1.
  EXPECT_EQ(pages["pages"][0], (Json{{"page", 1}, {"width", 612.0}, {"height", 792.0}}));

  auto [ws, words] = call("GET", docs("/" + id + "/pages/1/words"));
  ASSERT_EQ(ws, 200) << words.dump();
  EXPECT_EQ(words["source"], "text_layer");
  // pdftotext -bbox reads the same page independently: every word it gives, we give at the
  // same place (within a point).
  const fs::path pdf = home.path() / "letter.pdf";
  std::ofstream(pdf, std::ios::binary) << parser_fixture("text_3pages.pdf");
  // Both -f 1 and -l 1 limit the output to the first page, the one asked for above, and the final
  // dash sends the XML to standard output, where run_command captures it.
  const std::string xml = velmora::testing::run_command("pdftotext -bbox -f 1 -l 1 " + pdf.string() + " -").output;
  // Groups 1 to 4 are xMin, yMin, xMax and yMax, and group 5 is the word. The word is compared as
  // it appears in the XML, with no entities decoded.
  const std::regex word_re(
      R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>)re");
  size_t checked = 0;
  // Position in our word list. It is never reset, so the words must come in the same order as
  // pdftotext's; extra words of ours are stepped over, and a missing one runs it to the end of the
  // list.
  size_t at = 0;
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), word_re); it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    while (at < words["words"].size() && words["words"][at]["text"] != m[5].str()) ++at;
    // Ends the test before the next line could index past the last word.
    ASSERT_LT(at, words["words"].size()) << "not found in order: " << m[5].str();
    const Json& b = words["words"][at]["box"];
    // Our box is left, top, right, bottom, so b[0] is held against xMin in group 1 and b[2]
    // against xMax in group 3.
    EXPECT_NEAR(b[0].get<double>(), std::stod(m[1]), 1.0) << m[5].str();
    EXPECT_NEAR(b[2].get<double>(), std::stod(m[3]), 1.0) << m[5].str();
    // The two readers place a line's top and bottom a little differently; the centres agree.
    EXPECT_NEAR((b[1].get<double>() + b[3].get<double>()) / 2, (std::stod(m[2]) + std::stod(m[4])) / 2, 2.0);
    ++checked;
  }
  // Without this floor the loop would pass without comparing anything if pdftotext failed or its
  // output stopped matching the expression.
  EXPECT_GT(checked, 20u);

  // Pages run from 1 to 3 here, so 4 and 0 are numbers out of range and get 400, while x is not a
  // number at all and gets 422.
  EXPECT_EQ(call("GET", docs("/" + id + "/pages/4/words")).first, 400);
  EXPECT_EQ(call("GET", docs("/" + id + "/pages/0/words")).first, 400);
  EXPECT_EQ(call("GET", docs("/" + id + "/pages/x/words")).first, 422);

  auto [scan_status, scan] = upload("scan.pdf", parser_fixture("scanned_3pages.pdf"));
  ASSERT_EQ(scan_status, 200);
  const std::string scan_id = scan["document"]["doc_id"];
  auto [sp, scan_pages] = call("GET", docs("/" + scan_id + "/pages"));
  EXPECT_EQ(scan_pages["page_count"], 3);  // counted by its pages, though it has no text yet
  auto [so, ocr] = call("GET", docs("/" + scan_id + "/pages/2/words"));
  ASSERT_EQ(so, 200) << ocr.dump();
  EXPECT_EQ(ocr["source"], "ocr");
  // Makes sure the loop below has boxes to look at, as an empty list would pass it.
  ASSERT_GT(ocr["words"].size(), 5u);
  // OCR wording can vary, so only the geometry is checked: left is not negative and lies before
  // right, and the right and bottom edges stay within the page, with one unit allowed for
  // rounding.
  for (const auto& w : ocr["words"]) {
    const Json& b = w["box"];
    EXPECT_LE(0.0, b[0].get<double>());
    EXPECT_LT(b[0].get<double>(), b[2].get<double>());
    EXPECT_LE(b[2].get<double>(), ocr["width"].get<double>() + 1);
    EXPECT_LE(b[3].get<double>(), ocr["height"].get<double>() + 1);
  }
}

TEST_F(PagesRoutes, ThumbnailsAreSmallPicturesOfThePage) {
  const std::string id = upload("scan.pdf", parser_fixture("scanned_3pages.pdf")).second["document"]["doc_id"];
  // Goes through raw rather than call because a thumbnail is picture bytes, not JSON, and the test
  // needs the content type and the body untouched.
  auto get = [&](const std::string& path) {
    velmora::http::Request req;
    req.method = "GET";
    req.path = docs("/" + id + path);
    return raw(req);
  };
  const velmora::http::Response thumb = get("/pages/2/thumbnail");
  ASSERT_EQ(thumb.status, 200);
  EXPECT_EQ(thumb.content_type, "image/png");
  // A PNG opens with 8 signature bytes, then a 4-byte length and the 4 letters IHDR. Width
  // therefore sits at bytes 16 to 19 and height at 20 to 23, and both must be present before be32
  // reads them.
  ASSERT_GT(thumb.body.size(), 24u);
  // The signature's first byte is not a letter, so the comparison starts at the second.
  ASSERT_EQ(thumb.body.substr(1, 3), "PNG");
  // Reads four bytes, most significant first: 0, 0, 0, 160 gives 160. The cast to uint8_t matters
  // because plain char may be signed, and bytes above 127 would then be added as negative numbers.
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v * 256 + static_cast<uint8_t>(thumb.body[at + i]);
    return v;
  };
  EXPECT_EQ(be32(16), 160u);      // width
  EXPECT_NEAR(be32(20), 207, 1);  // a Letter page's height at that width (160 x 11 / 8.5), rounded up
  // Far smaller than the 150 DPI picture the review shows.
  EXPECT_LT(thumb.body.size() * 10, get("/ocr/pages/2/image").body.size());
  for (const std::string page : {"0", "4"}) EXPECT_EQ(get("/pages/" + page + "/thumbnail").status, 400) << page;
  EXPECT_EQ(get("/pages/x/thumbnail").status, 422);
  const std::string txt = upload("a.txt", "text").second["document"]["doc_id"];
  EXPECT_EQ(call("GET", docs("/" + txt + "/pages/1/thumbnail")),
            (std::pair<int, Json>{400, {{"detail", "Only a PDF has pages to draw"}}}));
}

// A PDF locked only by an owner password (printing or copying restricted) opens with the
// empty password: the upload reads it, and so must every page route, whatever the cipher.
TEST_F(PagesRoutes, APdfWithOnlyAnOwnerPasswordShowsItsPagesAndWords) {
  // The file on disk is qpdf's input for each cipher; the upload below gives the reference answer.
  const fs::path plain = home.path() / "plain.pdf";
  std::ofstream(plain, std::ios::binary) << parser_fixture("text_3pages.pdf");
  const std::string plain_id = upload("plain.pdf", parser_fixture("text_3pages.pdf")).second["document"]["doc_id"];
  // The words of the unlocked file. Each encrypted copy must give exactly this reply, so
  // encryption may change neither text nor boxes.
  const Json plain_words = call("GET", docs("/" + plain_id + "/pages/2/words")).second;
  // Each entry is pasted into qpdf's command as key length plus options: RC4 at 40 and 128 bits,
  // AES at 128 and 256, and last AES with printing and extraction forbidden.
  for (const std::string cipher : {"40", "128 --use-aes=n", "128 --use-aes=y", "256", "256 --print=none --extract=n"}) {
    SCOPED_TRACE(cipher);
    const fs::path locked = home.path() / "owner_only.pdf";
    // The empty quotes are the user password and "owner" is the owner password. The double dash
    // ends the encryption options, and --allow-weak-crypto is there because newer qpdf releases
    // refuse to write RC4 files without it.
    ASSERT_EQ(velmora::testing::run_command("qpdf --allow-weak-crypto --encrypt \"\" owner " + cipher + " -- " +
                                            plain.string() + " " + locked.string())
                  .status,
              0);
    auto [status, body] = upload("owner_only.pdf", velmora::read_file(locked.string()));
    ASSERT_EQ(status, 200) << body.dump();
    const std::string id = body["document"]["doc_id"];
    auto [ps, pages] = call("GET", docs("/" + id + "/pages"));
    EXPECT_EQ(ps, 200) << pages.dump();
    EXPECT_EQ(pages["page_count"], 3);
    auto [ws, words] = call("GET", docs("/" + id + "/pages/2/words"));
    EXPECT_EQ(ws, 200) << words.dump();
    // Compares the whole reply, so the source and page size must match along with the words.
    EXPECT_EQ(words, plain_words);
    velmora::http::Request thumb;
    thumb.method = "GET";
    thumb.path = docs("/" + id + "/pages/2/thumbnail");
    EXPECT_EQ(raw(thumb).status, 200);
  }
}

TEST_F(PagesRoutes, TextDocumentsHaveNoPagesAndUnknownDocumentsAreRefused) {
  auto [status, body] = call("POST", docs("/paste"), R"({"text":"Harriet Quinlan","title":"note"})");
  ASSERT_EQ(status, 200) << body.dump();
  const std::string id = body["document"]["doc_id"];
  auto [s, pages] = call("GET", docs("/" + id + "/pages"));
  EXPECT_EQ(s, 200);
  // A text document is answered with 200 and empty values rather than an error; only asking for
  // one of its pages is refused.
  EXPECT_EQ(pages, (Json{{"page_count", nullptr}, {"counted_from", nullptr}, {"pages", Json::array()}}));
  EXPECT_EQ(call("GET", docs("/" + id + "/pages/1/words")).first, 400);
  // A well-formed id that matches no document is 404, while the next one is not an id at all and
  // is 400.
  EXPECT_EQ(call("GET", docs("/00000000-0000-4000-8000-000000000000/pages")).first, 404);
  EXPECT_EQ(call("GET", docs("/..%2f/pages")).first, 400);
}

TEST_F(PagesRoutes, WhatTheFrontEndHandsOutIsRecordedWithKindSizeAndFingerprint) {
  auto [status, body] = call("POST", docs("/paste"), R"({"text":"Harriet Quinlan","title":"note"})");
  ASSERT_EQ(status, 200);
  const std::string id = body["document"]["doc_id"];
  const std::string audit = "/api/cases/" + matter_id + "/audit";
  // Has the shape of a SHA-256 in hex, 64 digits; the value itself matches no content and none is
  // needed here.
  const std::string sha(64, 'a');
  auto [s1, copied] = call(
      "POST", audit,
      Json{{"event", "text.copied"}, {"kind", "encoded_text"}, {"doc_id", id}, {"size", 42}, {"sha256", sha}}.dump());
  ASSERT_EQ(s1, 201) << copied.dump();
  auto [s2, saved] = call("POST", audit,
                          Json{{"event", "file.downloaded"},
                               {"kind", "encoded_word"},
                               {"filename", "encoded.docx"},
                               {"size", 9000},
                               {"sha256", sha}}
                              .dump());
  ASSERT_EQ(s2, 201) << saved.dump();

  // Kept for the rest of the test: its size is the baseline that the refused events are compared
  // with at the end.
  auto log = call("GET", audit).second;
  // At least two, not exactly two, because other actions on the matter may be in the log as well.
  // The newest entries come last, so the two just posted are the final pair.
  ASSERT_GE(log.size(), 2u);
  const Json& a = log[log.size() - 2];
  const Json& b = log[log.size() - 1];
  // Keys are collected in stored order. The expected order is not alphabetical, so this relies on
  // Json keeping keys as they were written.
  std::vector<std::string> keys_a, keys_b;
  for (auto it = a.begin(); it != a.end(); ++it) keys_a.push_back(it.key());
  for (auto it = b.begin(); it != b.end(); ++it) keys_b.push_back(it.key());
  // The two optional fields behave differently: a filename that was not sent is left out, whereas
  // a doc_id that was not sent stays in the entry as null.
  EXPECT_EQ(keys_a, (std::vector<std::string>{"ts", "event", "kind", "doc_id", "size", "sha256"}));
  EXPECT_EQ(keys_b, (std::vector<std::string>{"ts", "event", "kind", "doc_id", "filename", "size", "sha256"}));
  EXPECT_EQ(a["event"], "text.copied");
  EXPECT_EQ(a["doc_id"], id);
  EXPECT_EQ(b["event"], "file.downloaded");
  EXPECT_EQ(b["doc_id"], nullptr);
  EXPECT_EQ(b["size"], 9000);

  struct Bad {
    Json body;
    // Bodies that break a field rule get 422. The last two pass those rules and fail on the
    // document: an unknown id gets 404 and a malformed one 400.
    int status;
  } bad[] = {
      {Json{{"event", "matter.deleted"}, {"kind", "encoded_text"}, {"size", 1}, {"sha256", sha}}, 422},
      {Json{{"kind", "encoded_text"}, {"size", 1}, {"sha256", sha}}, 422},
      {Json{{"event", "text.copied"}, {"kind", "original_file"}, {"size", 1}, {"sha256", sha}}, 422},
      {Json{{"event", "text.copied"}, {"size", 1}, {"sha256", sha}}, 422},
      {Json{{"event", "text.copied"}, {"kind", "encoded_text"}, {"size", -1}, {"sha256", sha}}, 422},
      {Json{{"event", "text.copied"}, {"kind", "encoded_text"}, {"size", 1}, {"sha256", "ABC"}}, 422},
      {Json{{"event", "text.copied"},
            {"kind", "encoded_text"},
            {"size", 1},
            {"sha256", sha},
            {"doc_id", "00000000-0000-4000-8000-000000000000"}},
       404},
      {Json{{"event", "text.copied"}, {"kind", "encoded_text"}, {"size", 1}, {"sha256", sha}, {"doc_id", "../x"}}, 400},
  };
  for (const auto& c : bad) EXPECT_EQ(call("POST", audit, c.body.dump()).first, c.status) << c.body.dump();
  EXPECT_EQ(call("GET", audit).second.size(), log.size());  // a refusal records nothing
  // The body is valid here, so the 404 can only come from the unknown matter in the path.
  EXPECT_EQ(call("POST", "/api/cases/00000000-0000-4000-8000-000000000000/audit",
                 Json{{"event", "text.copied"}, {"kind", "encoded_text"}, {"size", 1}, {"sha256", sha}}.dump())
                .first,
            404);
}

TEST_F(PagesRoutes, ADeletedMatterLeavesOneNamelessLineInTheDataDirectory) {
  // The name holds a letter outside ASCII so that the search below can also look for its JSON
  // escape, not only for the plain surname.
  const std::string named =
      call("POST", "/api/cases", R"({"name":"Confidential Ärger v. Quinlan"})").second["matter_id"];
  ASSERT_EQ(upload("a.txt", "Harriet Quinlan", named).first, 200);
  ASSERT_EQ(upload("b.txt", "Harriet Quinlan again", named).first, 200);
  ASSERT_EQ(call("DELETE", "/api/cases/" + named).first, 200);
  // The fixture's own matter has had no uploads in this test, which gives a second line with a
  // count of 0.
  ASSERT_EQ(call("DELETE", "/api/cases/" + matter_id).first, 200);
  EXPECT_EQ(call("DELETE", "/api/cases/" + named).first, 404);  // nothing more is written for a second try

  const std::string text = velmora::read_file((home.path() / ".velmora" / "deleted_matters.log.jsonl").string());
  EXPECT_EQ(text.find("Quinlan"), std::string::npos);
  // Looks for the six characters of the escape itself, the form the name's Ä would take if the log
  // were written as ASCII-only JSON.
  EXPECT_EQ(text.find("\\u00c4"), std::string::npos);
  const auto lines = velmora::split(text, '\n');
  ASSERT_EQ(lines.size(), 3u);  // two lines and the empty rest after the last line feed
  const Json first = Json::parse(lines[0]);
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  // The exact key list rules out a name stored under some other field.
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "event", "matter_id", "document_count"}));
  EXPECT_EQ(first["matter_id"], named);
  EXPECT_EQ(first["document_count"], 2);
  // Lines follow the order of deletion: the named matter first, then the fixture's.
  EXPECT_EQ(Json::parse(lines[1])["matter_id"], matter_id);
  EXPECT_EQ(Json::parse(lines[1])["document_count"], 0);
}

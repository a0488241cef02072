// The splitter service against real PDFs: page descriptions, thumbnails, outputs checked
// with qpdf --check, qpdf --json, pdfinfo and pdftotext, the manifest, a split given up when
// its client leaves, and session handling.
#define POINTERHOLDER_TRANSITION 4
#include <gtest/gtest.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "parsers/parser_test_support.h"
#include "services/pdf_splitter.h"
#include "support/long_pdf.h"
#include "support/pdf_checks.h"
#include "support/pdf_objects.h"
#include "support/temp_home.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/text.h"

namespace fs = std::filesystem;
using velmora::Json;
using velmora::services::PdfSplitterService;
using velmora::services::SplitSessionNotFound;
using velmora::services::SplitStopped;
using velmora::testing::base64_decode;
using velmora::testing::jpeg_size;
using velmora::testing::pdf_words;
using velmora::testing::pdfinfo_pages;
using velmora::testing::qpdf_check_status;
using velmora::testing::qpdf_objects;

namespace {

// Wraps text as a PDF literal string. Parentheses and backslashes have meaning inside such a
// string, so each gets a backslash in front: a(b becomes (a\(b). Without that, an unmatched
// parenthesis would end the string in the wrong place and spoil the rest of the content stream.
std::string pdf_string(const std::string& s) {
  std::string out = "(";
  for (char c : s) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out + ")";
}

/// A letter-size PDF with one page per entry; each entry's lines ('\n') are drawn one below
/// the other in Helvetica at `font_size`. An empty entry gives a page without text.
std::string make_pdf(const std::vector<std::string>& pages, int font_size = 10) {
  QPDF pdf;
  pdf.emptyPDF();
  QPDFObjectHandle font = pdf.makeIndirectObject(
      QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"));
  QPDFPageDocumentHelper helper(pdf);
  for (const std::string& text : pages) {
    std::string content;
    if (!text.empty()) {
      content = "BT /F1 " + std::to_string(font_size) + " Tf 36 740 Td " + std::to_string(font_size + 4) + " TL\n";
      for (const std::string& line : velmora::split(text, '\n')) content += pdf_string(line) + " Tj T*\n";
      content += "ET\n";
    }
    QPDFObjectHandle page = pdf.makeIndirectObject(
        QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] /Resources << /Font << /F1 null >> >> >>"));
    page.getKey("/Resources").getKey("/Font").replaceKey("/F1", font);
    page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, content));
    helper.addPage(QPDFPageObjectHelper(page), false);
  }
  QPDFWriter writer(pdf);
  writer.setOutputMemory();
  writer.write();
  auto buffer = writer.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

class PdfSplitterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = fs::temp_directory_path() / ("velmora-split-test-" + velmora::uuid4());
    fs::create_directories(m_root);
  }
  void TearDown() override {
    // With an error code, remove_all reports a failure there instead of throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(m_root, ec);
  }
  fs::path base() const { return m_root / "splits"; }

  /// Six pages whose text names the page ("Page one marker" ... "Page six marker").
  std::string six_pages() const {
    return make_pdf({"Page one marker", "Page two marker", "Page three marker", "Page four marker", "Page five marker",
                     "Page six marker"});
  }

  fs::path m_root;
};

TEST_F(PdfSplitterTest, AnalysisDescribesEachPage) {
  const std::string long_word = [] {
    std::string s;
    for (int i = 0; i < 20; ++i) s += "abcdefghij";
    return s;
  }();
  const std::string bytes = make_pdf(
      {"Alpha heading\nmiddle line here\nZ\nClosing words", "", "Only one line", "ab\nxy\nOK", long_word + "\nsecond"},
      4);
  PdfSplitterService service(base());
  auto analysis = service.analyze(bytes, "Brief.PDF");

  EXPECT_EQ(analysis.page_count, 5);
  EXPECT_EQ(analysis.filename, "Brief.PDF");
  EXPECT_TRUE(std::regex_match(analysis.session_id, std::regex("^[a-f0-9\\-]{36}$")));
  ASSERT_EQ(analysis.pages.size(), 5u);

  struct Expected {
    std::string first, last;
    int64_t words;
  };
  const std::vector<Expected> expected = {
      {"Alpha heading", "Closing words", 8},
      {"(Page 2 \u2014 scanned / image-only)", "", 0},
      {"Only one line", "", 3},
      // Lines of one or two characters are never chosen, but their words count.
      {"(Page 4 \u2014 scanned / image-only)", "", 3},
      {long_word.substr(0, 150), "second", 2},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("page " + std::to_string(i + 1));
    const auto& page = analysis.pages[i];
    EXPECT_EQ(page.page_number, static_cast<int>(i + 1));
    EXPECT_EQ(page.first_line, expected[i].first);
    EXPECT_EQ(page.last_line, expected[i].last);
    EXPECT_EQ(page.word_count, expected[i].words);
    const std::string prefix = "data:image/jpeg;base64,";
    ASSERT_EQ(page.thumbnail.rfind(prefix, 0), 0u);
    const std::string jpeg = base64_decode(page.thumbnail.substr(prefix.size()));
    ASSERT_GE(jpeg.size(), 4u);
    EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
    auto [w, h] = jpeg_size(jpeg);
    EXPECT_EQ(w, PdfSplitterService::THUMB_WIDTH);
    EXPECT_NEAR(h, 400.0 * 792 / 612, 1.0);
  }

  // The session keeps the upload unchanged, and nothing else yet.
  const fs::path dir = base() / analysis.session_id;
  EXPECT_EQ(velmora::read_file(dir / "source.pdf"), bytes);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(PdfSplitterTest, PageOfAbsurdShapeGetsASmallThumbnail) {
  // One point wide, 2,000 tall: 400 pixels wide it would be 800,000 tall.
  const std::string strip = velmora::read_file(std::string(VELMORA_TEST_DATA) + "/parsers/strip_page.pdf");
  PdfSplitterService service(base());
  const auto analysis = service.analyze(strip, "strip.pdf");
  ASSERT_EQ(analysis.pages.size(), 1u);
  const std::string prefix = "data:image/jpeg;base64,";
  auto [w, h] = jpeg_size(base64_decode(analysis.pages[0].thumbnail.substr(prefix.size())));
  EXPECT_GE(w, 1);
  EXPECT_LE(w, PdfSplitterService::THUMB_WIDTH);
  // The two height limits work together: the strip must stay clearly tall, but no taller than four
  // times the thumbnail width. The width has to shrink to fit, and must still be at least one
  // pixel.
  EXPECT_GT(h, 1000);
  EXPECT_LE(h, 4 * PdfSplitterService::THUMB_WIDTH);
}

TEST_F(PdfSplitterTest, SessionsAreOwnerOnlyAndThoseUntouchedForADayAreSwept) {
  PdfSplitterService service(base());
  const std::string old_session = service.analyze(six_pages(), "old.pdf").session_id;
  // The age is set on the session directory, and only after the analysis, since writing source.pdf
  // into the directory renews its modification time. 25 and 23 hours lie on either side of the
  // one-day limit.
  fs::last_write_time(base() / old_session, fs::file_time_type::clock::now() - std::chrono::hours(25));
  const std::string recent = service.analyze(six_pages(), "recent.pdf").session_id;
  fs::last_write_time(base() / recent, fs::file_time_type::clock::now() - std::chrono::hours(23));
  // A new analysis sweeps sessions older than a day.
  const std::string fresh = service.analyze(six_pages(), "fresh.pdf").session_id;
  EXPECT_FALSE(fs::exists(base() / old_session));
  EXPECT_TRUE(fs::exists(base() / recent / "source.pdf"));
  // The mask leaves only the read, write and execute bits, so a set-group-id bit inherited from
  // the parent directory would not matter. Expected are 0700 for the directory and, below, 0600
  // for the upload.
  EXPECT_EQ(fs::status(base() / fresh).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(base() / fresh / "source.pdf").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // With a limit of 3600 seconds the 23-hour-old session is now stale as well. The count is 1
  // because the oldest one is already gone and the fresh one is kept.
  EXPECT_EQ(service.cleanup_stale_sessions(3600), 1);
  EXPECT_TRUE(fs::exists(base() / fresh));
}

TEST_F(PdfSplitterTest, UnreadableUploadCreatesNoSession) {
  PdfSplitterService service(base());
  // Three kinds of bad input: plain text, nothing at all, and the first 40 bytes of a real PDF,
  // which has a valid start but no page tree.
  for (const std::string& bytes : {std::string("not a pdf at all"), std::string(), six_pages().substr(0, 40)}) {
    EXPECT_ANY_THROW(service.analyze(bytes, "x.pdf"));
  }
  // Either outcome is accepted: the base directory may not have been created, or it may exist with
  // nothing in it.
  EXPECT_TRUE(!fs::exists(base()) || fs::is_empty(base()));
}

TEST_F(PdfSplitterTest, SplitWritesOnePdfPerRangeWithTheRightPages) {
  PdfSplitterService service(base());
  const std::string session = service.analyze(six_pages(), "six.pdf").session_id;

  struct Case {
    int64_t start, end;
    std::string name;
    // Pages actually copied, which can be fewer than the range asks for. The range 5 to 9 of a
    // six-page file gives 2, while the name and page_end still say 9.
    int64_t reported_pages;
    std::string words;  // pdftotext of the output
  };
  const std::vector<Case> cases = {
      {1, 3, "split_1_pages_1-3.pdf", 3, "Page one marker Page two marker Page three marker"},
      {4, 6, "split_2_pages_4-6.pdf", 3, "Page four marker Page five marker Page six marker"},
      // Overlapping ranges and ranges out of page order each give their own file.
      {2, 2, "split_3_pages_2-2.pdf", 1, "Page two marker"},
      {5, 9, "split_4_pages_5-9.pdf", 2, "Page five marker Page six marker"},
  };
  std::vector<std::pair<int64_t, int64_t>> ranges;
  for (const auto& c : cases) ranges.emplace_back(c.start, c.end);
  auto results = service.split(session, ranges);

  ASSERT_EQ(results.size(), cases.size());
  velmora::Json manifest = velmora::Json::object();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& r = results[i];
    // The index counts from 0 and names the file on disk, whereas the number in the download name
    // counts from 1: file_0.pdf is offered as split_1_pages_1-3.pdf.
    EXPECT_EQ(r.file_index, static_cast<int64_t>(i));
    EXPECT_EQ(r.filename, cases[i].name);
    EXPECT_EQ(r.page_start, cases[i].start);
    EXPECT_EQ(r.page_end, cases[i].end);
    EXPECT_EQ(r.page_count, cases[i].reported_pages);
    const fs::path out = base() / session / ("file_" + std::to_string(i) + ".pdf");
    // The quotes keep the path one shell argument even if the temporary directory has a space in
    // its name.
    velmora::testing::CommandResult check = velmora::testing::run_command("qpdf --check '" + out.string() + "'");
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_EQ(pdfinfo_pages(out), cases[i].reported_pages);
    EXPECT_EQ(pdf_words(out), cases[i].words);
    // Looks the file up again by session and index, which must lead to the same path and, through
    // the manifest, to the same name that split reported.
    auto file = service.get_split_file(session, static_cast<int64_t>(i));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->path, out);
    EXPECT_EQ(file->download_name, cases[i].name);
    manifest[std::to_string(i)] = cases[i].name;
  }
  // One line with ", " and ": " separators, nothing else.
  EXPECT_EQ(velmora::read_file(base() / session / "manifest.json"), velmora::dump_json_line(manifest));
  // The literal text pins the format on its own; the comparison above would still pass if
  // dump_json_line changed along with the service.
  EXPECT_EQ(velmora::read_file(base() / session / "manifest.json"),
            R"({"0": "split_1_pages_1-3.pdf", "1": "split_2_pages_4-6.pdf", "2": "split_3_pages_2-2.pdf", )"
            R"("3": "split_4_pages_5-9.pdf"})");
  // No temporary files are left beside the outputs.
  for (const auto& entry : fs::directory_iterator(base() / session))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

/// Every object of the file, uncompressed and in lower case.
std::string all_objects(const fs::path& pdf) {
  return velmora::to_lower(velmora::testing::run_command("qpdf --qdf --object-streams=disable '" + pdf.string() + "' -",
                                                         velmora::testing::Stderr::Keep)
                               .output);
}

TEST_F(PdfSplitterTest, OutputsRunNothing) {
  velmora::testing::ScratchDir dir;
  const std::string input = velmora::testing::pdf_with_every_part(dir);
  // The input has scripts on the document and its first page and a launch action on page 2.
  const std::string before = all_objects(dir.path() / "parts.pdf");
  for (const char* active : {"app.alert\\('page'\\)", "/launch", "calc.exe"})
    ASSERT_NE(before.find(active), std::string::npos);

  PdfSplitterService service(base());
  const std::string session = service.analyze(input, "parts.pdf").session_id;
  const auto results = service.split(session, {{1, 1}, {2, 2}, {1, 2}});
  ASSERT_EQ(results.size(), 3u);
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    const fs::path out = base() / session / ("file_" + std::to_string(i) + ".pdf");
    EXPECT_EQ(velmora::testing::run_command("qpdf --check '" + out.string() + "'").status, 0);
    const std::string all = all_objects(out);
    ASSERT_GT(all.size(), 500u);
    for (const char* active : {"/javascript", "app.alert", "/launch", "calc.exe", "/openaction"})
      EXPECT_EQ(all.find(active), std::string::npos) << active;
    EXPECT_FALSE(std::regex_search(all, std::regex("/aa[^a-z]"))) << "an additional action";
  }
  // The pages themselves are whole.
  EXPECT_NE(pdf_words(base() / session / "file_2.pdf").find("ordinary words"), std::string::npos);
}

/// Three pages that use what a split must carry over or leave behind: attributes inherited
/// from the page tree, a shared font and a binary image, links forward and back between the
/// pages and to a page of another part, a form field whose widgets sit on the first and the
/// last page, scripts and a launch action, and the document's own outline, form and open
/// action.
const std::string kImageBytes("\x00\xff\x10\x80", 4);

std::string pdf_with_what_a_split_meets() {
  const std::string first = "BT /F1 12 Tf 20 300 Td (Alder first page) Tj ET /Im1 Do";
  const std::string second = "BT /F1 12 Tf 20 300 Td (Birch second page) Tj ET";
  const std::string third = "BT /F1 12 Tf 20 300 Td (Cedar third page) Tj ET";
  auto stream = [](const std::string& body) {
    return "<< /Length " + std::to_string(body.size()) + " >>\nstream\n" + body + "\nendstream";
  };
  return velmora::testing::pdf_from_objects({
      // 1 catalog, 2 page tree with what its pages inherit
      "<< /Type /Catalog /Pages 2 0 R /Outlines 12 0 R /AcroForm << /Fields [9 0 R] >> /OpenAction 13 0 R >>",
      "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 /MediaBox [0 0 300 400] /Rotate 90 "
      "/Resources << /Font << /F1 6 0 R >> /XObject << /Im1 14 0 R >> >> >>",
      // 3, 4, 5 pages
      "<< /Type /Page /Parent 2 0 R /Contents 7 0 R /Annots [10 0 R 11 0 R 15 0 R] >>",
      "<< /Type /Page /Parent 2 0 R /Contents 8 0 R /Annots [16 0 R] /AA << /O 13 0 R >> >>",
      "<< /Type /Page /Parent 2 0 R /Contents 17 0 R /MediaBox [0 0 500 600] /Annots [18 0 R] >>",
      // 6 font, 7 and 8 contents
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      stream(first),
      stream(second),
      // 9 a form field with a widget on the first page and one on the third
      "<< /FT /Tx /T (Name) /V (Field value) /Kids [15 0 R 18 0 R] /AA << /K 13 0 R >> >>",
      // 10 a link forward to the second page, 11 one to the third
      "<< /Type /Annot /Subtype /Link /Rect [0 0 10 10] /Dest [4 0 R /Fit] /P 3 0 R >>",
      "<< /Type /Annot /Subtype /Link /Rect [0 20 10 30] /Dest [5 0 R /Fit] /P 3 0 R >>",
      // 12 outline, 13 script, 14 a 2 x 2 grey image, its bytes as they are
      "<< /Type /Outlines /Count 0 >>",
      "<< /S /JavaScript /JS (app.alert\\(1\\)) >>",
      "<< /Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray /BitsPerComponent 8 "
      "/Length 4 >>\nstream\n" +
          kImageBytes + "\nendstream",
      // 15 the first page's widget, 16 a link back from the second page to the first
      "<< /Type /Annot /Subtype /Widget /Parent 9 0 R /Rect [10 10 50 30] /P 3 0 R >>",
      "<< /Type /Annot /Subtype /Link /Rect [0 0 10 10] /A << /S /GoTo /D [3 0 R /Fit] >> /P 4 0 R >>",
      // 17 the third page's contents, 18 its widget, which would launch a program
      stream(third),
      "<< /Type /Annot /Subtype /Widget /Parent 9 0 R /Rect [10 10 50 30] /P 5 0 R "
      "/A << /S /Launch /F (calc.exe) >> >>",
  });
}

TEST_F(PdfSplitterTest, EachPartCarriesItsPagesWithWhatTheyUseAndLeavesTheRestBehind) {
  PdfSplitterService service(base());
  const std::string session =
      service.analyze(pdf_with_what_a_split_meets(), "three.pdf", nullptr, velmora::services::Thumbnails::No)
          .session_id;
  const auto results = service.split(session, {{1, 2}, {3, 3}, {2, 2}});
  ASSERT_EQ(results.size(), 3u);
  auto part = [&](int i) { return base() / session / ("file_" + std::to_string(i) + ".pdf"); };
  const std::vector<std::string> words = {"Alder first page Birch second page", "Cedar third page",
                                          "Birch second page"};
  std::vector<Json> objects, kids;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(qpdf_check_status(part(i)), 0);
    EXPECT_EQ(pdf_words(part(i)), words[i]);
    objects.push_back(qpdf_objects(part(i)));
    Json& all = objects.back();
    const Json catalog = all[all["trailer"]["value"]["/Root"].get<std::string>()]["value"];
    EXPECT_EQ(catalog.size(), 2u) << catalog.dump() << ": the outline, form and open action stay behind";
    kids.push_back(all[catalog["/Pages"].get<std::string>()]["value"]["/Kids"]);
    // No page of another part comes along, and no stream its pages alone use.
    int pages = 0;
    for (const auto& [key, object] : all.items())
      if (object.contains("value") && object["value"].is_object() && object["value"].value("/Type", "") == "/Page")
        ++pages;
    EXPECT_EQ(pages, static_cast<int>(kids.back().size()));
    const std::string bytes = velmora::read_file(part(i));
    for (const char* other : {"Alder", "Birch", "Cedar"})
      EXPECT_EQ(bytes.find(other) != std::string::npos, words[i].find(other) != std::string::npos) << other;
    const std::string lower = velmora::to_lower(bytes);
    for (const char* active : {"javascript", "app.alert", "/launch", "calc.exe", "/openaction", "/aa"})
      EXPECT_EQ(lower.find(active), std::string::npos) << active;
  }
  auto value = [&](int i, const Json& ref) -> const Json& { return objects[i][ref.get<std::string>()]["value"]; };

  // The first two pages: what they inherit is set on them, a link forward and a link back
  // lead to the part's own pages, and one to the third page leads nowhere.
  const Json& first = value(0, kids[0][0]);
  const Json& second = value(0, kids[0][1]);
  for (const Json* page : {&first, &second}) {
    EXPECT_EQ((*page)["/MediaBox"], Json::parse("[0, 0, 300, 400]"));
    EXPECT_EQ((*page)["/Rotate"], 90);
    EXPECT_TRUE((*page)["/Resources"]["/Font"].contains("/F1"));
  }
  EXPECT_EQ(value(0, first["/Annots"][0])["/Dest"][0], kids[0][1]);
  EXPECT_TRUE(value(0, first["/Annots"][1])["/Dest"][0].is_null());
  EXPECT_EQ(value(0, second["/Annots"][0])["/A"]["/D"][0], kids[0][0]);
  const Json& image = objects[0][first["/Resources"]["/XObject"]["/Im1"].get<std::string>()]["stream"];
  EXPECT_EQ(base64_decode(image["data"].get<std::string>()), kImageBytes) << "streams are copied as they are";
  // The field comes with its value and both widgets; the one on the third page is on no page.
  const Json& field = value(0, value(0, first["/Annots"][2])["/Parent"]);
  EXPECT_EQ(field["/V"], "u:Field value");
  ASSERT_EQ(field["/Kids"].size(), 2u);
  EXPECT_EQ(value(0, field["/Kids"][0])["/P"], kids[0][0]);
  EXPECT_FALSE(value(0, field["/Kids"][1]).contains("/P"));

  // The third page alone: its own media box wins over the inherited one; its widget is on it
  // and no longer launches anything.
  const Json& third = value(1, kids[1][0]);
  EXPECT_EQ(third["/MediaBox"], Json::parse("[0, 0, 500, 600]"));
  EXPECT_EQ(third["/Rotate"], 90);
  const Json& widget = value(1, third["/Annots"][0]);
  EXPECT_EQ(widget["/P"], kids[1][0]);
  EXPECT_FALSE(widget.contains("/A"));
  EXPECT_EQ(value(1, widget["/Parent"])["/V"], "u:Field value");

  // The second page alone: its link back leads nowhere.
  EXPECT_TRUE(value(2, value(2, kids[2][0])["/Annots"][0])["/A"]["/D"][0].is_null());
}

/// Files other programs made, and the fuzzing seeds (damaged on purpose), each cut into its
/// whole, its last page and its first: each part is as sound as its input by qpdf's check,
/// and pdftotext reads in each part of a sound input what it reads on those pages of the
/// input. A file the readers disagree about (MuPDF's page count is not what pdfinfo counts)
/// has no single right answer and is only split.
TEST_F(PdfSplitterTest, FilesOtherProgramsMadeSplitSoundWithTheirText) {
  const fs::path root = fs::path(VELMORA_ROOT);
  const std::vector<fs::path> files =
      velmora::testing::pdf_files_in({root / ".." / "shared" / "realfiles" / "pdf", root / "fuzz" / "corpus" / "pdf"});
  if (files.size() < 10) GTEST_SKIP() << "no real files";
  PdfSplitterService service(base());
  int compared = 0;
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    velmora::services::PdfAnalysis analysis;
    try {
      analysis =
          service.analyze(velmora::read_file(file.string()), "x.pdf", nullptr, velmora::services::Thumbnails::No);
    } catch (const std::exception&) {
      continue;  // refused at analysis
    }
    const int pages = analysis.page_count;
    const std::vector<std::pair<int64_t, int64_t>> ranges = {{1, pages}, {pages, pages}, {1, 1}};
    const auto results = service.split(analysis.session_id, ranges);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].page_count, pages);
    EXPECT_EQ(results[1].page_count, pages > 0 ? 1 : 0);
    if (pdfinfo_pages(file) != pages) continue;
    const int in_status = qpdf_check_status(file);
    const bool form =
        velmora::testing::run_command("pdfinfo '" + file.string() + "'").output.find("AcroForm") != std::string::npos;
    for (size_t i = 0; i < ranges.size(); ++i) {
      const fs::path out = base() / analysis.session_id / ("file_" + std::to_string(i) + ".pdf");
      const auto check = velmora::testing::run_command("qpdf --check '" + out.string() + "'");
      if (in_status == 0) {
        EXPECT_EQ(check.status, 0) << i << ": " << check.output;
      } else if (in_status == 3) {
        EXPECT_NE(check.status, 2) << i << ": " << check.output;
      }
      // A damaged file is read differently by each reader, and a form is drawn with what the
      // document's form dictionary says, which stays behind.
      if (in_status != 0 || form || pages == 0) continue;
      const std::string span =
          i == 0 ? "" : " -f " + std::to_string(ranges[i].first) + " -l " + std::to_string(ranges[i].second);
      EXPECT_EQ(velmora::testing::run_command("pdftotext -q '" + out.string() + "' -").output,
                velmora::testing::run_command("pdftotext -q" + span + " '" + file.string() + "' -").output)
          << i;
      ++compared;
    }
  }
  EXPECT_GT(compared, 120);
}

TEST_F(PdfSplitterTest, ALongSplitWhoseClientLeftIsGivenUpKeepingWhatWasWhole) {
  PdfSplitterService service(base());
  const std::string session =
      service.analyze(velmora::testing::long_pdf(5000), "long.pdf", nullptr, velmora::services::Thumbnails::No)
          .session_id;
  const fs::path dir = base() / session;
  service.split(session, {{3, 4}, {5, 5}});
  const std::string manifest = velmora::read_file(dir / "manifest.json");

  // Asked before the split, before each part and every 1,024 pages: the client is gone at
  // the fourth question, 1,024 pages into the second part.
  int asked = 0;
  EXPECT_THROW(service.split(session, {{1, 10}, {1, 5000}, {1, 1}}, [&] { return ++asked > 3; }), SplitStopped);
  EXPECT_EQ(asked, 4);
  EXPECT_EQ(pdfinfo_pages(dir / "file_0.pdf"), 10) << "the part written whole is in place";
  EXPECT_EQ(pdf_words(dir / "file_1.pdf"), "Page 5 of the archive") << "the part given up replaced nothing";
  EXPECT_EQ(velmora::read_file(dir / "manifest.json"), manifest);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"file_0.pdf", "file_1.pdf", "manifest.json", "source.pdf"}));

  // Asked at once, nothing is written.
  EXPECT_THROW(service.split(session, {{1, 2}}, [] { return true; }), SplitStopped);
  EXPECT_EQ(pdfinfo_pages(dir / "file_0.pdf"), 10);
}

TEST_F(PdfSplitterTest, RangesPastTheLastPageOrBackwardsCopyNoPages) {
  PdfSplitterService service(base());
  const std::string session = service.analyze(six_pages(), "six.pdf").session_id;
  // One range runs backwards and the other starts after page 6. Neither is an error: both still
  // give a result and a valid PDF, with zero pages.
  auto results = service.split(session, {{5, 2}, {7, 9}});
  ASSERT_EQ(results.size(), 2u);
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].page_count, 0);
    const fs::path out = base() / session / ("file_" + std::to_string(i) + ".pdf");
    velmora::testing::CommandResult check = velmora::testing::run_command("qpdf --show-npages '" + out.string() + "'");
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_EQ(velmora::strip(check.output), "0");
  }
  // The requested numbers are reported as given, not swapped or clamped.
  EXPECT_EQ(results[0].filename, "split_1_pages_5-2.pdf");
  EXPECT_EQ(results[0].page_start, 5);
  EXPECT_EQ(results[0].page_end, 2);
}

TEST_F(PdfSplitterTest, SecondSplitReplacesManifestAndKeepsOlderOutputs) {
  PdfSplitterService service(base());
  const std::string session = service.analyze(six_pages(), "six.pdf").session_id;
  service.split(session, {{1, 1}, {2, 2}, {3, 3}});
  // The second split writes only file_0.pdf, so file_1.pdf and file_2.pdf stay from the first one,
  // but the new manifest lists index 0 alone.
  service.split(session, {{4, 6}});

  const fs::path dir = base() / session;
  EXPECT_EQ(velmora::read_file(dir / "manifest.json"), R"({"0": "split_1_pages_4-6.pdf"})");
  EXPECT_EQ(pdf_words(dir / "file_0.pdf"), "Page four marker Page five marker Page six marker");
  // Index 2 has a file but no manifest entry, so it is still served, under its plain name. Index 3
  // was never written and -1 cannot exist, so both give nothing.
  auto older = service.get_split_file(session, 2);
  ASSERT_TRUE(older);
  EXPECT_EQ(older->download_name, "file_2.pdf");
  EXPECT_EQ(pdf_words(older->path), "Page three marker");
  EXPECT_FALSE(service.get_split_file(session, 3));
  EXPECT_FALSE(service.get_split_file(session, -1));

  // A damaged or missing manifest leaves the plain output name.
  for (const std::string& manifest : {std::string("{not json"), std::string("[\"a\"]"), std::string(R"({"0": 7})")}) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // lookup reads it.
    std::ofstream(dir / "manifest.json", std::ios::trunc) << manifest;
    EXPECT_EQ(service.get_split_file(session, 0)->download_name, "file_0.pdf") << manifest;
  }
  fs::remove(dir / "manifest.json");
  EXPECT_EQ(service.get_split_file(session, 0)->download_name, "file_0.pdf");
}

TEST_F(PdfSplitterTest, UnknownOrMalformedSessionsReachNoPath) {
  PdfSplitterService service(base());
  const std::string session = service.analyze(six_pages(), "six.pdf").session_id;
  service.split(session, {{1, 2}});
  // A file that a malformed id would reach if it were joined to the base directory.
  fs::create_directories(m_root / "outside");
  std::ofstream(m_root / "outside" / "file_0.pdf") << "%PDF-1.4";
  std::ofstream(m_root / "outside" / "source.pdf") << six_pages();

  const std::vector<std::string> ids = {
      velmora::uuid4(),                        // well formed, never analysed
      "../outside",                            // traversal
      "..",                                    //
      "/" + (m_root / "outside").string(),     // absolute
      std::string(36, '.'),                    // dots only
      "ABCDEF00-0000-4000-8000-000000000000",  // upper case
      session + "/../" + session,              // too long
  };
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_THROW(service.split(id, {{1, 1}}), SplitSessionNotFound);
    EXPECT_FALSE(service.get_split_file(id, 0));
    service.cleanup(id);
  }
  EXPECT_TRUE(fs::exists(m_root / "outside" / "file_0.pdf"));
  EXPECT_TRUE(fs::exists(base() / session / "file_0.pdf"));
}

TEST_F(PdfSplitterTest, CleanupRemovesTheSessionAndToleratesMissingOnes) {
  PdfSplitterService service(base());
  const std::string keep = service.analyze(six_pages(), "a.pdf").session_id;
  const std::string gone = service.analyze(six_pages(), "b.pdf").session_id;
  service.split(gone, {{1, 6}});
  service.cleanup(gone);
  // Cleaning up twice, or for an id that never had a session, must pass quietly. The other session
  // has to survive all three calls.
  service.cleanup(gone);
  service.cleanup(velmora::uuid4());
  EXPECT_FALSE(fs::exists(base() / gone));
  EXPECT_TRUE(fs::exists(base() / keep / "source.pdf"));
  EXPECT_THROW(service.split(gone, {{1, 1}}), SplitSessionNotFound);
}

TEST(PdfSplitterDefaults, SessionsLiveInTheDataDirectory) {
  // The temporary home must exist before the service is built, since the default base directory is
  // expected to lie under it.
  velmora::testing::TempHome home;
  EXPECT_EQ(PdfSplitterService().base_dir(), home.path() / ".velmora" / "tmp" / "splits");
}

}  // namespace

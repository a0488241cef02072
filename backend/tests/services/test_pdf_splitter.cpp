// The splitter service against real PDFs: page descriptions, thumbnails, outputs checked
// with qpdf --check, pdfinfo and pdftotext, the manifest, and session handling.
#define POINTERHOLDER_TRANSITION 4
#include <gtest/gtest.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "parsers/parser_test_support.h"
#include "services/pdf_splitter.h"
#include "support/pdf_checks.h"
#include "support/temp_home.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/text.h"

namespace fs = std::filesystem;
using velmora::services::PdfSplitterService;
using velmora::services::SplitSessionNotFound;
using velmora::testing::base64_decode;
using velmora::testing::jpeg_size;
using velmora::testing::pdf_words;
using velmora::testing::pdfinfo_pages;

namespace {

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
  EXPECT_GT(h, 1000);
  EXPECT_LE(h, 4 * PdfSplitterService::THUMB_WIDTH);
}

TEST_F(PdfSplitterTest, SessionsAreOwnerOnlyAndThoseUntouchedForADayAreSwept) {
  PdfSplitterService service(base());
  const std::string old_session = service.analyze(six_pages(), "old.pdf").session_id;
  fs::last_write_time(base() / old_session, fs::file_time_type::clock::now() - std::chrono::hours(25));
  const std::string recent = service.analyze(six_pages(), "recent.pdf").session_id;
  fs::last_write_time(base() / recent, fs::file_time_type::clock::now() - std::chrono::hours(23));
  // A new analysis sweeps sessions older than a day.
  const std::string fresh = service.analyze(six_pages(), "fresh.pdf").session_id;
  EXPECT_FALSE(fs::exists(base() / old_session));
  EXPECT_TRUE(fs::exists(base() / recent / "source.pdf"));
  EXPECT_EQ(fs::status(base() / fresh).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(base() / fresh / "source.pdf").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(service.cleanup_stale_sessions(3600), 1);
  EXPECT_TRUE(fs::exists(base() / fresh));
}

TEST_F(PdfSplitterTest, UnreadableUploadCreatesNoSession) {
  PdfSplitterService service(base());
  for (const std::string& bytes : {std::string("not a pdf at all"), std::string(), six_pages().substr(0, 40)}) {
    EXPECT_ANY_THROW(service.analyze(bytes, "x.pdf"));
  }
  EXPECT_TRUE(!fs::exists(base()) || fs::is_empty(base()));
}

TEST_F(PdfSplitterTest, SplitWritesOnePdfPerRangeWithTheRightPages) {
  PdfSplitterService service(base());
  const std::string session = service.analyze(six_pages(), "six.pdf").session_id;

  struct Case {
    int64_t start, end;
    std::string name;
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
    EXPECT_EQ(r.file_index, static_cast<int64_t>(i));
    EXPECT_EQ(r.filename, cases[i].name);
    EXPECT_EQ(r.page_start, cases[i].start);
    EXPECT_EQ(r.page_end, cases[i].end);
    EXPECT_EQ(r.page_count, cases[i].reported_pages);
    const fs::path out = base() / session / ("file_" + std::to_string(i) + ".pdf");
    velmora::testing::CommandResult check = velmora::testing::run_command("qpdf --check '" + out.string() + "'");
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_EQ(pdfinfo_pages(out), cases[i].reported_pages);
    EXPECT_EQ(pdf_words(out), cases[i].words);
    auto file = service.get_split_file(session, static_cast<int64_t>(i));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->path, out);
    EXPECT_EQ(file->download_name, cases[i].name);
    manifest[std::to_string(i)] = cases[i].name;
  }
  // One line with ", " and ": " separators, nothing else.
  EXPECT_EQ(velmora::read_file(base() / session / "manifest.json"), velmora::dump_json_line(manifest));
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

TEST_F(PdfSplitterTest, RangesPastTheLastPageOrBackwardsCopyNoPages) {
  PdfSplitterService service(base());
  const std::string session = service.analyze(six_pages(), "six.pdf").session_id;
  auto results = service.split(session, {{5, 2}, {7, 9}});
  ASSERT_EQ(results.size(), 2u);
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].page_count, 0);
    const fs::path out = base() / session / ("file_" + std::to_string(i) + ".pdf");
    velmora::testing::CommandResult check = velmora::testing::run_command("qpdf --show-npages '" + out.string() + "'");
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_EQ(velmora::strip(check.output), "0");
  }
  EXPECT_EQ(results[0].filename, "split_1_pages_5-2.pdf");
  EXPECT_EQ(results[0].page_start, 5);
  EXPECT_EQ(results[0].page_end, 2);
}

TEST_F(PdfSplitterTest, SecondSplitReplacesManifestAndKeepsOlderOutputs) {
  PdfSplitterService service(base());
  const std::string session = service.analyze(six_pages(), "six.pdf").session_id;
  service.split(session, {{1, 1}, {2, 2}, {3, 3}});
  service.split(session, {{4, 6}});

  const fs::path dir = base() / session;
  EXPECT_EQ(velmora::read_file(dir / "manifest.json"), R"({"0": "split_1_pages_4-6.pdf"})");
  EXPECT_EQ(pdf_words(dir / "file_0.pdf"), "Page four marker Page five marker Page six marker");
  auto older = service.get_split_file(session, 2);
  ASSERT_TRUE(older);
  EXPECT_EQ(older->download_name, "file_2.pdf");
  EXPECT_EQ(pdf_words(older->path), "Page three marker");
  EXPECT_FALSE(service.get_split_file(session, 3));
  EXPECT_FALSE(service.get_split_file(session, -1));

  // A damaged or missing manifest leaves the plain output name.
  for (const std::string& manifest : {std::string("{not json"), std::string("[\"a\"]"), std::string(R"({"0": 7})")}) {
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
  service.cleanup(gone);
  service.cleanup(velmora::uuid4());
  EXPECT_FALSE(fs::exists(base() / gone));
  EXPECT_TRUE(fs::exists(base() / keep / "source.pdf"));
  EXPECT_THROW(service.split(gone, {{1, 1}}), SplitSessionNotFound);
}

TEST(PdfSplitterDefaults, SessionsLiveInTheDataDirectory) {
  velmora::testing::TempHome home;
  EXPECT_EQ(PdfSplitterService().base_dir(), home.path() / ".velmora" / "tmp" / "splits");
}

}  // namespace

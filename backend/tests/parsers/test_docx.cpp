/*
 * Checks the reading and writing of Word files against independent tools. Reading is tested on
 * fixture files and on packages that python's zipfile builds on the spot; what the writer makes is
 * read back with python-docx and, where installed, LibreOffice. The limit tests feed archives that
 * expand to, or claim, far too much, and expect a DocxLimitError or bounded memory. Their XML
 * comes from body_expression, which builds python source for python_docx or python_zip to run.
 */
#include <gtest/gtest.h>
#include <cstdlib>

#include "parser_test_support.h"
#include "parsers/docx_parser.h"
#include "parsers/text_layout.h"
#include "util/json.h"

namespace velmora::parsers {
namespace {

using testing::fixture;
using testing::python_docx;
using testing::python_zip;

TEST(DocxRead, BodyParagraphsInOrderWithoutTablesOrHeaders) {
  // Paragraphs are joined with a newline and none follows the last. Spaces at the edges of a
  // paragraph are part of its text and must survive.
  const std::string text = docx_parser::extract_text(fixture("python_docx_body.docx"));
  EXPECT_EQ(text,
            "First paragraph with Harriet Quinlan.\n"
            "Second paragraph, in two runs\twith a tab.\n"
            "  Third paragraph keeps its spaces  ");
}

TEST(DocxRead, AllBlankParagraphsGiveEmptyText) {
  // Joining two blank paragraphs would leave at least a newline, yet extract_text must give an
  // empty string. read_docx_paragraphs still returns both.
  EXPECT_EQ(docx_parser::extract_text(fixture("python_docx_blank.docx")), "");
  EXPECT_EQ(read_docx_paragraphs(fixture("python_docx_blank.docx")).size(), 2u);
}

TEST(DocxRead, LibreOfficeDocument) {
  EXPECT_EQ(docx_parser::extract_text(fixture("libreoffice_letter.docx")),
            "Letter from LibreOffice\nDear Mr. Cole,\nthe contract is attached.");
}

TEST(DocxRead, NonOoxmlInputThrows) {
  for (const char* name : {"legacy.doc", "text_3pages.pdf"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(docx_parser::extract_text(fixture(name)), DocxError);
  }
  EXPECT_THROW(docx_parser::extract_text(""), DocxError);
}

// The inner single quotes belong to the value: this is a python string literal, not bare XML.
constexpr const char* kDocumentOpen =
    "'<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>'";
constexpr const char* kDocumentClose = "'</w:body></w:document>'";

// `paragraphs` is a python expression, so a product such as '<w:p/>' * 3_500_000 is expanded by
// python and not held in the test's source. Since * binds tighter than +, it needs no brackets.
std::string body_expression(const std::string& paragraphs) {
  return std::string(kDocumentOpen) + " + " + paragraphs + " + " + kDocumentClose;
}

/// Sets the uncompressed size the archive declares for every entry, in the local headers
/// and the central directory alike, without touching the data.
std::string with_declared_size(std::string zip, uint32_t size) {
  // Zip fields are little-endian: 0xC0000000 is written as the bytes 00 00 00 C0.
  auto put = [&](size_t at) {
    for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  };
  // The uncompressed size sits at offset 22 of a local header and at 24 of a central directory
  // entry. The compressed size just before it is left alone, so the data can still be located. The
  // search runs over raw bytes and relies on neither signature turning up inside the compressed
  // data.
  for (size_t at = zip.find("PK\x03\x04"); at != std::string::npos; at = zip.find("PK\x03\x04", at + 4)) put(at + 22);
  for (size_t at = zip.find("PK\x01\x02"); at != std::string::npos; at = zip.find("PK\x01\x02", at + 4)) put(at + 24);
  return zip;
}

TEST(DocxLimits, BombsAndFloodsOfMarkupAreRefusedBeforeTheyAreUnpacked) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string too_many_entries = python_docx(body_expression("''"));
  // The end-of-central-directory record closes the archive, so the search runs from the back.
  const size_t eocd = too_many_entries.rfind("PK\x05\x06");
  ASSERT_NE(eocd, std::string::npos);
  // Offsets 8 and 10 hold the entry counts for this disk and for the whole archive, low byte
  // first. 0x60 then 0xEA reads as 0xEA60, or 60,000 entries, though the package has two.
  too_many_entries[eocd + 8] = too_many_entries[eocd + 10] = '\x60';
  too_many_entries[eocd + 9] = too_many_entries[eocd + 11] = '\xEA';
  // '<w:p/>' is six bytes, so the first two cases hold about 21 MB and 24.6 MB of markup.
  const std::vector<Case> cases = {
      // 20 MB of paragraphs in 20 KB: past the ratio any document reaches.
      {"bomb", python_docx(body_expression("'<w:p/>' * 3_500_000"))},
      // Stored without compression, so only the amount of markup gives it away.
      {"markup flood", python_zip("z.writestr('word/document.xml', " + body_expression("'<w:p/>' * 4_100_000") +
                                  ", compress_type=zipfile.ZIP_STORED)")},
      {"entry count", too_many_entries},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Asking for the limit error by type keeps a case from passing because its package was refused
    // for some other reason.
    EXPECT_THROW(read_docx_paragraphs(c.bytes), DocxLimitError);
  }
}

TEST(DocxLimits, DeclaredSizesAreNeverTrusted) {
  // A package that claims 3 GiB for its few bytes of text must cost no more than the text.
  const std::string bytes = with_declared_size(
      python_docx(body_expression("'<w:p><w:r><w:t>Harriet Quinlan</w:t></w:r></w:p>'")), 0xC0000000u);
  // The memory limit cannot be allowed to reach the other tests, so it is set in the child process
  // that EXPECT_EXIT starts.
  EXPECT_EXIT(
      {
        testing::limit_memory(512);
        try {
          // Returned text and a DocxError both pass. Any other exception, such as std::bad_alloc
          // from trying to reserve the declared 3 GiB, goes uncaught and fails the test.
          docx_parser::extract_text(bytes);
        } catch (const DocxError&) {
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DocxRead, ContainersNestedWithoutEndAreWalkedWithoutRecursion) {
  // Stored, not deflated: so repetitive a part would otherwise be refused as a bomb.
  const std::string bytes = python_zip(
      "z.writestr('word/document.xml', " +
      body_expression("'<w:p>' + '<w:hyperlink>' * 400_000 + '<w:r><w:t>deep</w:t></w:r>' + '</w:hyperlink>' * "
                      "400_000 + '</w:p>'") +
      ", compress_type=zipfile.ZIP_STORED)");
  // The tags are nested 400,000 deep, about 10.8 MB of them. One call frame for each level would
  // exhaust a usual stack before the run inside was reached.
  EXPECT_EQ(docx_parser::extract_text(bytes), "deep");
}

/// Paragraph texts, the Normal style and the section as python-docx reads them.
Json read_with_python_docx(const std::string& bytes) {
  testing::ScratchDir dir;
  const auto path = dir.write("out.docx", bytes);
  // In the expected results below a page break shows up in the paragraph text as "\n", just like a
  // line break. The page_breaks list tells them apart by looking for a w:br of type "page".
  const auto script = dir.write("read.py", R"PY(
import json, sys, docx
d = docx.Document(sys.argv[1])
normal = d.styles["Normal"]
s = d.sections[0]
print(json.dumps({
    "paragraphs": [p.text for p in d.paragraphs],
    "page_breaks": [any(br.get(docx.oxml.ns.qn("w:type")) == "page"
                        for br in p._p.iter(docx.oxml.ns.qn("w:br"))) for p in d.paragraphs],
    "font": normal.font.name, "size": normal.font.size.pt,
    "before": normal.paragraph_format.space_before.pt, "after": normal.paragraph_format.space_after.pt,
    "margins": [round(m.cm, 2) for m in (s.top_margin, s.bottom_margin, s.left_margin, s.right_margin)],
}))
)PY");
  auto r = testing::run_command(std::string(testing::system_python()) + " " + script.string() + " " + path.string());
  // EXPECT, because ASSERT returns without a value and cannot be used in a function that returns
  // Json.
  EXPECT_EQ(r.status, 0) << r.output;
  auto parsed = parse_json(r.output);
  return parsed ? *parsed : Json::object();
}

TEST(DocxWrite, StylesMarginsAndParagraphsReadBackByPythonDocx) {
  DocxWriter writer;
  writer.add_paragraph("Plain & <markup> \"quoted\"");
  writer.add_paragraph("");
  writer.add_paragraph("tab\there");
  // The break becomes a paragraph of its own, so four added paragraphs read back as five.
  writer.add_page_break();
  writer.add_paragraph("Z\u00fcrich \u2014 \U0001F600");
  const Json got = read_with_python_docx(writer.to_bytes());
  EXPECT_EQ(got["paragraphs"],
            Json::array({"Plain & <markup> \"quoted\"", "", "tab\there", "\n", "Z\u00fcrich \u2014 \U0001F600"}));
  EXPECT_EQ(got["page_breaks"], Json::array({false, false, false, true, false}));
  EXPECT_EQ(got["font"], "Calibri");
  EXPECT_EQ(got["size"], 11.0);
  EXPECT_EQ(got["before"], 0.0);
  EXPECT_EQ(got["after"], 0.0);
  // 2.54 cm is one inch.
  EXPECT_EQ(got["margins"], Json::array({2.54, 2.54, 2.54, 2.54}));
}

TEST(DocxWrite, ControlCharactersNeverReachTheXml) {
  // A PDF text keeps its page separators inside lines; a run cannot hold them raw.
  const std::string text = std::string("page one\fpage two\nbell\a and nul") + '\0' + std::string(" and esc\x1b.\r");
  // The form feed becomes a page break inside the first paragraph, and the newline starts the
  // second. The bell, nul, escape and carriage return are dropped without leaving a gap.
  const std::string bytes = docx_from_lines(text);
  const Json got = read_with_python_docx(bytes);
  EXPECT_EQ(got["paragraphs"], Json::array({"page one\npage two", "bell and nul and esc."}));
  EXPECT_EQ(got["page_breaks"], Json::array({true, false}));
  // Reading our own output back gives the same paragraphs.
  EXPECT_EQ(read_docx_paragraphs(bytes), (std::vector<std::string>{"page one\npage two", "bell and nul and esc."}));
}

TEST(DocxWrite, ExportLayoutOfBlankLinesAndPages) {
  // Lines are trimmed, and the three blank lines after "First" shrink to one empty paragraph. The
  // form feed becomes a paragraph of its own, with an empty one on each side from the newlines
  // around it.
  const Json got = read_with_python_docx(generate_docx_bytes("  First\n\n\n\nSecond  \n\f\nThird"));
  EXPECT_EQ(got["paragraphs"], Json::array({"First", "", "Second", "", "\n", "", "Third"}));
  EXPECT_EQ(got["page_breaks"], Json::array({false, false, false, false, true, false, false}));
  // Empty text still gives a document with one empty paragraph.
  const Json empty = read_with_python_docx(generate_docx_bytes(""));
  EXPECT_EQ(empty["paragraphs"], Json::array({""}));
}

}  // namespace
}  // namespace velmora::parsers

namespace velmora::parsers {
namespace {

// LibreOffice is too large for every machine; where it is installed it must open what we
// write and see the same paragraphs.
TEST(DocxWrite, LibreOfficeOpensOurPackage) {
  if (testing::run_command("command -v soffice").status != 0) GTEST_SKIP() << "LibreOffice is not installed";
  testing::ScratchDir dir;
  const auto path = dir.write("export.docx", generate_docx_bytes("Dear Ms. Quinlan,\n\n\nSee page two.\fPage two \u00e9"));
  // HOME points into the scratch directory so that LibreOffice keeps its profile there and leaves
  // the user's own alone.
  auto r = testing::run_command("cd " + dir.path().string() + " && HOME=" + dir.path().string() +
                                " soffice --headless --convert-to txt:Text export.docx");
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string text = read_file((dir.path() / "export.txt").string());
  // The two blank lines of the input come out as one, and the page break ends the line before it.
  EXPECT_NE(text.find("Dear Ms. Quinlan,\n\nSee page two.\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Page two \u00e9"), std::string::npos) << text;
}

}  // namespace
}  // namespace velmora::parsers

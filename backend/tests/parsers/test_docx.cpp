#include <gtest/gtest.h>

#include "parser_test_support.h"
#include "parsers/docx_parser.h"
#include "parsers/text_layout.h"
#include "util/json.h"

namespace velmora::parsers {
namespace {

using testing::fixture;

TEST(DocxRead, BodyParagraphsInOrderWithoutTablesOrHeaders) {
  const std::string text = docx_parser::extract_text(fixture("python_docx_body.docx"));
  EXPECT_EQ(text,
            "First paragraph with Harriet Quinlan.\n"
            "Second paragraph, in two runs\twith a tab.\n"
            "  Third paragraph keeps its spaces  ");
}

TEST(DocxRead, AllBlankParagraphsGiveEmptyText) {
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

/// Paragraph texts, the Normal style and the section as python-docx reads them.
Json read_with_python_docx(const std::string& bytes) {
  testing::ScratchDir dir;
  const auto path = dir.write("out.docx", bytes);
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
  EXPECT_EQ(r.status, 0) << r.output;
  auto parsed = parse_json(r.output);
  return parsed ? *parsed : Json::object();
}

TEST(DocxWrite, StylesMarginsAndParagraphsReadBackByPythonDocx) {
  DocxWriter writer;
  writer.add_paragraph("Plain & <markup> \"quoted\"");
  writer.add_paragraph("");
  writer.add_paragraph("tab\there");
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
  EXPECT_EQ(got["margins"], Json::array({2.54, 2.54, 2.54, 2.54}));
}

TEST(DocxWrite, ControlCharactersNeverReachTheXml) {
  // A PDF text keeps its page separators inside lines; a run cannot hold them raw.
  const std::string text = std::string("page one\fpage two\nbell\a and nul") + '\0' + std::string(" and esc\x1b.\r");
  const std::string bytes = docx_from_lines(text);
  const Json got = read_with_python_docx(bytes);
  EXPECT_EQ(got["paragraphs"], Json::array({"page one\npage two", "bell and nul and esc."}));
  EXPECT_EQ(got["page_breaks"], Json::array({true, false}));
  // Reading our own output back gives the same paragraphs.
  EXPECT_EQ(read_docx_paragraphs(bytes), (std::vector<std::string>{"page one\npage two", "bell and nul and esc."}));
}

TEST(DocxWrite, ExportLayoutOfBlankLinesAndPages) {
  const Json got = read_with_python_docx(generate_docx_bytes("  First\n\n\n\nSecond  \n\f\nThird"));
  EXPECT_EQ(got["paragraphs"], Json::array({"First", "", "Second", "", "\n", "", "Third"}));
  EXPECT_EQ(got["page_breaks"], Json::array({false, false, false, false, true, false, false}));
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
  auto r = testing::run_command("cd " + dir.path().string() + " && HOME=" + dir.path().string() +
                                " soffice --headless --convert-to txt:Text export.docx");
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string text = read_file((dir.path() / "export.txt").string());
  EXPECT_NE(text.find("Dear Ms. Quinlan,\n\nSee page two.\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Page two \u00e9"), std::string::npos) << text;
}

}  // namespace
}  // namespace velmora::parsers

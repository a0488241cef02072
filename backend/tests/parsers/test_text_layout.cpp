/*
 * Checks how layout_text cuts plain text into paragraphs, blanks and page breaks, and how
 * generate_pdf_bytes sets such text as a PDF. The layout cases compare whole element lists. The
 * PDF tests go through check_pdf, which writes the bytes to a scratch directory and reads them
 * back with qpdf, pdftotext, pdffonts and pdfinfo, so those tools must be on the machine that runs
 * them.
 */
#include <gtest/gtest.h>

#include "parser_test_support.h"
#include "parsers/text_layout.h"

namespace velmora::parsers {
namespace {

using K = LayoutElement::Kind;
LayoutElement P(const char* t) { return {K::Paragraph, t}; }
const LayoutElement B{K::Blank, {}};
const LayoutElement PB{K::PageBreak, {}};

struct LayoutCase {
  // Also becomes part of the gtest test name, so it must be unique and hold nothing but letters,
  // digits and underscores.
  const char* name;
  std::string text;
  std::vector<LayoutElement> expected;
};

// Names the case in test listings instead of dumping its bytes (which hold addresses).
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class Layout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(Layout, Elements) { EXPECT_EQ(layout_text(GetParam().text), GetParam().expected); }

// In "a\n\fb\f\nc" the empty line before the first feed gives a Blank and the one after the second
// feed gives another: a run of blanks collapses to one within a page, but the count starts afresh
// after a PageBreak. A page with no text still yields one Blank, so "\f" alone is Blank,
// PageBreak, Blank.
INSTANTIATE_TEST_SUITE_P(
    Cases, Layout,
    ::testing::Values(LayoutCase{"empty_is_one_blank", "", {B}},
                      LayoutCase{"three_blank_lines_one_blank", "a\n\n\n\nb", {P("a"), B, P("b")}},
                      LayoutCase{"trimmed", "   lead\ttrail \r", {P("lead\ttrail")}},
                      LayoutCase{"blank_state_per_page", "a\n\fb\f\nc", {P("a"), B, PB, P("b"), PB, B, P("c")}},
                      LayoutCase{"blank_at_page_start", "\n\nx", {B, P("x")}},
                      LayoutCase{"empty_pages", "\f", {B, PB, B}}),
    [](const auto& info) { return std::string(info.param.name); });

struct PdfCheck {
  std::string text;   // pdftotext -layout output
  std::string fonts;  // pdffonts output
  // Stays 0 when pdfinfo prints no "Pages:" line, so a failed run cannot match an expected page
  // count.
  int pages = 0;
};

// Uses EXPECT and not ASSERT because gtest's fatal assertions return without a value and so do not
// compile in a function that returns one. A failed check is recorded and the caller still gets
// whatever was read.
PdfCheck check_pdf(const std::string& bytes) {
  testing::ScratchDir dir;
  const auto path = dir.write("out.pdf", bytes);
  PdfCheck c;
  auto q = testing::run_command("qpdf --check " + path.string());
  EXPECT_EQ(q.status, 0) << q.output;
  c.text = testing::run_command("pdftotext -layout " + path.string() + " -").output;
  c.fonts = testing::run_command("pdffonts " + path.string()).output;
  auto info = testing::run_command("pdfinfo " + path.string()).output;
  auto at = info.find("Pages:");
  if (at != std::string::npos) c.pages = std::stoi(info.substr(at + 6));
  EXPECT_NE(info.find("612 x 792 pts (letter)"), std::string::npos) << info;
  return c;
}

TEST(GeneratePdf, CourierNotEmbeddedAndLinesReadBack) {
  const PdfCheck c = check_pdf(generate_pdf_bytes("    Dear Ms. Quinlan,\n\n\n\nA < B && C > D\nZ\u00fcrich"));
  EXPECT_EQ(c.pages, 1);
  EXPECT_NE(c.fonts.find("Courier"), std::string::npos);
  // pdffonts columns: name type encoding emb sub uni
  EXPECT_NE(c.fonts.find("Type 1            WinAnsi          no  no"), std::string::npos) << c.fonts;
  const auto lines = split(strip(c.text), '\n');
  ASSERT_GE(lines.size(), 3u) << c.text;
  EXPECT_EQ(strip(lines[0]), "Dear Ms. Quinlan,");
  EXPECT_NE(c.text.find("A < B && C > D"), std::string::npos);
  EXPECT_NE(c.text.find("Z\u00fcrich"), std::string::npos);
  // The characters < and & must reach the page as typed, not as markup escapes.
  EXPECT_EQ(c.text.find("&amp;"), std::string::npos);
}

TEST(GeneratePdf, FormFeedsStartPagesAndEmptyTextIsOnePage) {
  EXPECT_EQ(check_pdf(generate_pdf_bytes("")).pages, 1);
  const PdfCheck c = check_pdf(generate_pdf_bytes("one\ftwo\f\nthree"));
  EXPECT_EQ(c.pages, 3);
  // pdftotext ends a page with a form feed, so the split can leave an empty piece after the last
  // page; hence "at least 3" below.
  const auto pages = split(c.text, '\f');
  ASSERT_GE(pages.size(), 3u);
  EXPECT_EQ(strip(pages[0]), "one");
  EXPECT_EQ(strip(pages[1]), "two");
  EXPECT_EQ(strip(pages[2]), "three");
}

TEST(GeneratePdf, WrapsAtFrameWidthAndFlowsOntoNewPages) {
  std::string words;
  // 40 words of 5 letters and a space: 12 fit in 76 columns (71 characters), 13 do not (77), so
  // this paragraph has to wrap.
  for (int i = 0; i < 40; ++i) words += "word" + std::to_string(i % 10) + " ";
  const std::string long_word(200, 'x');
  std::string many_lines;
  for (int i = 0; i < 120; ++i) many_lines += "line " + std::to_string(i) + "\n";
  const PdfCheck c = check_pdf(generate_pdf_bytes(words + "\n" + long_word + "\n" + many_lines));
  for (const auto& line : split(c.text, '\n')) EXPECT_LE(strip(line).size(), 76u) << line;
  EXPECT_NE(c.text.find(std::string(76, 'x')), std::string::npos);
  // 13 pt leading plus 2 pt after each paragraph on a 636 pt frame: about 42 one-line paragraphs a page.
  EXPECT_EQ(c.pages, 4);
  EXPECT_NE(c.text.find("line 119"), std::string::npos);
}

TEST(GeneratePdf, AWordLongerThanSeveralLinesIsCutAtTheFrameWidth) {
  const PdfCheck c = check_pdf(generate_pdf_bytes("ab " + std::string(400, 'x') + " end"));
  std::vector<std::string> lines;
  for (const auto& line : split(strip(c.text), '\n'))
    if (!strip(line).empty()) lines.push_back(strip(line));
  // 400 = 5 x 76 + 20: the long word starts on a fresh line after "ab", fills five lines, and its
  // last 20 letters share a line with "end".
  const std::string full(76, 'x');
  EXPECT_EQ(lines, (std::vector<std::string>{"ab", full, full, full, full, full, std::string(20, 'x') + " end"}));
}

}  // namespace
}  // namespace velmora::parsers

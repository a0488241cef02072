// Making the encoded original of a long PDF costs work in proportion to its pages, not to
// their square. MuPDF's dictionary lookups are counted (each step of a walk down the page
// tree is one) while a short and a long document are rewritten; the lookups per page must
// stay the same. Loading each page by walking the tree from its root makes them grow with
// the page's position instead.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "originals/pdf_rewriter.h"
#include "parsers/pdf_parser.h"
#include "support/dict_lookups.h"
#include "support/long_pdf.h"

namespace velmora::originals {
namespace {

// Long enough that no page is judged scanned.
const std::string kLine = "of the archive, kept for Harriet Quinlan at the registry office";

/// Every "Harriet Quinlan" becomes her token.
std::vector<TextEdit> client_edits(std::u32string_view text) {
  std::vector<TextEdit> edits;
  const std::u32string_view name = U"Harriet Quinlan";
  for (size_t at = text.find(name); at != std::u32string_view::npos; at = text.find(name, at + name.size()))
    edits.push_back({at, at + name.size(), "[[PERSON:001]]"});
  return edits;
}

/// Dictionary lookups per page while a document of `pages` pages is rewritten.
double lookups_per_page(int pages) {
  const std::string pdf = testing::long_pdf(pages, true, kLine);
  testing::g_dict_lookups = 0;
  const PdfRewrite out = rewrite_pdf(pdf, client_edits);
  const long long lookups = testing::g_dict_lookups.load();
  // Every page was rewritten: the name is gone from all of them, the token is on the last.
  EXPECT_EQ(parsers::PdfDocument::open(out.bytes).page_count(), pages);
  EXPECT_EQ(out.text_after.find("Quinlan"), std::string::npos);
  const std::string last = out.text_after.substr(out.text_after.rfind("Page " + std::to_string(pages) + " "));
  EXPECT_NE(last.find("[[PERSON:001]]"), std::string::npos) << last;
  return static_cast<double>(lookups) / pages;
}

TEST(PdfRewritePageCost, LookupsPerPageStayFlatAsDocumentsGrow) {
  const double short_doc = lookups_per_page(300);
  const double long_doc = lookups_per_page(3000);
  EXPECT_GT(short_doc, 0) << "nothing was counted";
  EXPECT_LT(long_doc, short_doc * 1.25) << short_doc << " lookups per page for 300 pages, " << long_doc << " for 3,000";
}

}  // namespace
}  // namespace velmora::originals

// Making the encoded original of a long PDF costs work in proportion to its pages, not to
// their square. MuPDF's dictionary lookups are counted (each step of a walk down the page
// tree is one) while a short and a long document are rewritten; the lookups per page must
// stay the same. Loading each page by walking the tree from its root makes them grow with
// the page's position instead.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>

#include "originals/pdf_rewriter.h"
#include "parsers/pdf_parser.h"
#include "support/dict_lookups.h"
#include "support/command.h"
#include "support/long_pdf.h"
#include "support/pdf_objects.h"
#include "support/temp_home.h"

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

/// Pages that share one resource dictionary and one form, each drawing the name itself and
/// through the form, with the name in the document's information too: enough pages that
/// what the pages change is written out and read back several times while they are edited
/// (the shared resources and the form are changed again after each time). Every edit must
/// reach the output, and the output must be sound.
TEST(PdfRewritePageCost, EditsOfEveryPageSurviveBeingWrittenOutAsThePagesGo) {
  constexpr int kPages = 6000;
  const std::string form = "BT /F1 9 Tf 72 700 Td (Signed by Harriet Quinlan) Tj ET";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "",
      "<< /Font << /F1 4 0 R >> /XObject << /Fm 5 0 R >> >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> /Length " +
          std::to_string(form.size()) + " >>\nstream\n" + form + "\nendstream",
      "<< /Title (Notes on Harriet Quinlan) /Producer (hand) >>"};
  std::string kids;
  for (int n = 0; n < kPages; ++n) {
    const int page = static_cast<int>(objects.size()) + 1;
    kids += std::to_string(page) + " 0 R ";
    const std::string text =
        "BT /F1 11 Tf 72 720 Td (Page " + std::to_string(n + 1) + " " + kLine + ") Tj ET /Fm Do";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources 3 0 R /Contents " +
                      std::to_string(page + 1) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "\nendstream");
  }
  objects[1] = "<< /Type /Pages /Count " + std::to_string(kPages) + " /Kids [" + kids + "] >>";
  const std::string pdf = testing::pdf_from_objects(objects, " /Info 6 0 R");

  const PdfRewrite out = rewrite_pdf(pdf, client_edits);
  EXPECT_EQ(out.text_after.find("Quinlan"), std::string::npos);
  size_t tokens = 0;
  for (size_t at = out.text_after.find("[[PERSON:001]]"); at != std::string::npos;
       at = out.text_after.find("[[PERSON:001]]", at + 1))
    ++tokens;
  // On every page, once in its own line and once where the form stood; and in the title.
  EXPECT_EQ(tokens, 2u * kPages + 1);
  const testing::TempHome dir;
  const auto path = dir.path() / "out.pdf";
  {
    std::ofstream file(path, std::ios::binary);
    file << out.bytes;
  }
  EXPECT_EQ(testing::run_command("qpdf --check '" + path.string() + "'").status, 0);
  const auto text = testing::run_command("pdftotext -q '" + path.string() + "' -");
  EXPECT_EQ(text.output.find("Quinlan"), std::string::npos);
  EXPECT_NE(text.output.find("Page " + std::to_string(kPages) + " of the archive, kept for [[PERSON:001]]"),
            std::string::npos);
  EXPECT_EQ(out.bytes.find("Quinlan"), std::string::npos) << "the value is left in the file's bytes";
}

}  // namespace
}  // namespace velmora::originals

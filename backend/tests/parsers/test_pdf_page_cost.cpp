// Reading a long PDF costs work in proportion to its pages, not to their square. MuPDF's
// dictionary lookups are counted (each step of a walk down the page tree is one) while
// every page of a short and of a long document is read; the lookups per page must stay
// the same. Finding each page by walking the tree from its root makes them grow with the
// page's position instead: that made a 100,000-page upload take minutes.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "parsers/pdf_parser.h"
#include "parsers/pdf_words.h"
#include "support/dict_lookups.h"
#include "support/long_pdf.h"

namespace velmora::parsers {
namespace {

/// Dictionary lookups per page while `read` reads a document of `pages` pages.
double lookups_per_page(int pages, const std::function<void(const std::string&)>& read) {
  const std::string pdf = testing::long_pdf(pages);
  testing::g_dict_lookups = 0;
  read(pdf);
  return static_cast<double>(testing::g_dict_lookups.load()) / pages;
}

TEST(PdfPageCost, LookupsPerPageStayFlatAsDocumentsGrow) {
  struct Reader {
    const char* name;
    std::function<void(const std::string&)> read;
  };
  const Reader readers[] = {
      // What an upload does: every page's text layer, by two threads, then the other parts.
      {"upload", [](const std::string& pdf) { EXPECT_FALSE(read_text_layers(pdf).text.empty()); }},
      // What the page view asks for: every page's size.
      {"page sizes",
       [](const std::string& pdf) {
         for (const auto& [width, height] : pdf_page_sizes(pdf)) EXPECT_EQ(width * height, 612.0 * 792.0);
       }},
      // What split analysis does for every page, and a merge for the pages it measures.
      {"page texts and widths",
       [](const std::string& pdf) {
         const PdfDocument doc = PdfDocument::open(pdf);
         for (int i = 0; i < doc.page_count(); ++i) {
           EXPECT_NE(doc.page_text(i).find("of the archive"), std::string::npos);
           EXPECT_GT(doc.page_width(i), 0);
         }
       }},
  };
  for (const Reader& reader : readers) {
    const double short_doc = lookups_per_page(500, reader.read);
    const double long_doc = lookups_per_page(4000, reader.read);
    EXPECT_GT(short_doc, 0) << reader.name << ": nothing was counted";
    EXPECT_LT(long_doc, short_doc * 1.25)
        << reader.name << ": " << short_doc << " lookups per page for 500 pages, " << long_doc << " for 4,000";
  }
}

TEST(PdfPageCost, PagesReadInAnyOrderComeOutRight) {
  // The page map serves pages in any order, and reading one twice gives the same text.
  const std::string pdf = testing::long_pdf(300);
  const PdfDocument doc = PdfDocument::open(pdf);
  for (int i : {299, 0, 150, 150, 1, 298}) {
    const std::string text = doc.page_text(i);
    EXPECT_NE(text.find("Page " + std::to_string(i + 1) + " of the archive"), std::string::npos) << text;
  }
}

TEST(PdfPageCost, PagesWhoseObjectsOutgrowTheHeapAreReadOneAtATime) {
  // Each page dictionary holds an array of 4,000 numbers: 8 KB of the file, about 100 KB
  // once MuPDF has parsed it. Together the pages' objects take more than the heap a reader
  // of this file may use; read one page at a time, with what each page needed given back,
  // they fit.
  std::string padding;
  for (int i = 0; i < 4000; ++i) padding += "0 ";
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string kids;
  const int pages = 3000;
  for (int n = 0; n < pages; ++n) {
    kids += std::to_string(objects.size() + 1) + " 0 R ";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Padding [" + padding + "] >>");
  }
  objects[1] = "<< /Type /Pages /Count " + std::to_string(pages) + " /Kids [" + kids + "] >>";
  const std::string pdf = testing::pdf_from_objects(objects);
  ASSERT_LT(pdf.size(), size_t{32} << 20);
  const PdfTextLayers layers = read_text_layers(pdf);
  ASSERT_EQ(layers.pages.size(), static_cast<size_t>(pages));
  EXPECT_TRUE(layers.pages.back().requires_ocr);
  const PdfDocument doc = PdfDocument::open(pdf);
  for (int i : {0, pages / 2, pages - 1}) EXPECT_EQ(doc.page_size(i), std::make_pair(612.0, 792.0));
}

TEST(PdfPageCost, MorePagesThanTheFileMayHoldAreRefusedBeforeAnyIsRead) {
  // Every page read costs memory its bytes do not account for. A file of a few hundred bytes
  // that says it has five million pages (as a sparse file of a million pages in 9 MB says
  // it has a million) is refused as it opens, saying why, before the tree is walked.
  const std::string pdf =
      testing::pdf_from_objects({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Count 5000000 /Kids [3 0 R] >>",
                                 "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>"});
  try {
    (void)PdfDocument::open(pdf);
    FAIL() << "opened";
  } catch (const PdfError& e) {
    EXPECT_EQ(e.reason().rfind("it has 5,000,000 pages, more than the ", 0), 0u) << e.reason();
    EXPECT_NE(e.reason().find(" that can be read from a file of 0.0 MB"), std::string::npos) << e.reason();
    EXPECT_NE(e.reason().find("split it into smaller files first"), std::string::npos) << e.reason();
  }
  EXPECT_THROW(read_text_layers(pdf), PdfError);
  // As many pages as such a file may have are read as any others.
  const std::string sparse = testing::long_pdf(20000, false);
  EXPECT_EQ(read_text_layers(sparse).pages.size(), 20000u);
}

TEST(PdfPageCost, ReadingStopsWhenAsked) {
  const std::string pdf = testing::long_pdf(3000);
  std::atomic<int> asked{0};
  EXPECT_THROW(read_text_layers(pdf, [&] { return ++asked > 2; }), PdfStopped);
  // Asked every few dozen pages by each reader, and never again once one has stopped.
  EXPECT_LT(asked.load(), 10);
}

}  // namespace
}  // namespace velmora::parsers

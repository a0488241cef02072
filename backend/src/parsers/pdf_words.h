#pragma once
// The words of a PDF page with their boxes, from MuPDF's structured text, for drawing a
// finding on the page image where its words stand. Boxes are in PDF points from the page's
// top left corner, the same space the page image is rendered from.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::parsers {

struct PageWord {
  std::string text;  ///< UTF-8, without white space
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

struct PageWords {
  double width = 0;             ///< points
  double height = 0;            ///< points
  std::vector<PageWord> words;  ///< reading order of the extractor
};

/// The number of pages. Throws PdfError when the bytes cannot be read as a PDF.
int pdf_page_total(std::string_view pdf_bytes);

/// The words of page `index` (0-based) of the text layer; a scanned page gives its size and
/// no words. Throws PdfError for a PDF that cannot be read or an index out of range.
PageWords pdf_page_words(std::string_view pdf_bytes, int index);

}  // namespace velmora::parsers

namespace velmora::parsers {

/// Width and height in points of every page, in page order. Throws PdfError.
std::vector<std::pair<double, double>> pdf_page_sizes(std::string_view pdf_bytes);

}  // namespace velmora::parsers

#pragma once
// Long PDFs written object by object, as an archive's scanner software writes them: one
// flat page tree (every page a kid of the root), one shared font, and a content stream per
// page with one line of text ("Page N of the archive").
#include <string>
#include <vector>

#include "support/pdf_objects.h"

namespace velmora::testing {

/// `pages` pages of text; with `with_text` false, pages without content (a sparse file).
/// `line` follows "Page N " on each page.
inline std::string long_pdf(int pages, bool with_text = true, const std::string& line = "of the archive") {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                      "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>"};
  std::string kids;
  for (int n = 0; n < pages; ++n) {
    const int page = static_cast<int>(objects.size()) + 1;
    kids += std::to_string(page) + " 0 R ";
    if (!with_text) {
      objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
      continue;
    }
    const std::string text = "BT /F1 11 Tf 72 720 Td (Page " + std::to_string(n + 1) + " " + line + ") Tj ET";
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
        "/Contents " +
        std::to_string(page + 1) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "\nendstream");
  }
  objects[1] = "<< /Type /Pages /Count " + std::to_string(pages) + " /Kids [" + kids + "] >>";
  return pdf_from_objects(objects);
}

}  // namespace velmora::testing

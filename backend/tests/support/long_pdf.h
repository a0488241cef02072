#pragma once
// Long PDFs written object by object, as an archive's scanner software writes them: one
// flat page tree (every page a kid of the root), one shared font, and a content stream per
// page with one line of text ("Page N of the archive").
#include <cstdio>
#include <string>
#include <vector>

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
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  return pdf + "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
}

}  // namespace velmora::testing

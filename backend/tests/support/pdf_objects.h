#pragma once
// PDFs written by hand, object by object, for tests that need a file's exact structure.
#include <cstdio>
#include <string>
#include <vector>

namespace velmora::testing {

/// A PDF written by hand from its objects (numbered from 1 in order, the catalog first),
/// with a cross-reference table; `trailer` is added to the trailer after /Size and /Root.
inline std::string pdf_from_objects(const std::vector<std::string>& objects, const std::string& trailer = "") {
  std::string pdf = "%PDF-1.7\n";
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
  return pdf + "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R" + trailer +
         " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
}

}  // namespace velmora::testing

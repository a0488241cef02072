#pragma once
// Where each part of a file begins in its stored text. A file is more than its body: a Word
// file has tables, headers, footers, notes and comments; a PDF has form fields, annotations,
// bookmarks and metadata. The reader puts every part into the one text that detection,
// review and encoding see, and records here where each part lies so that the review can
// label a finding ("Header", "Footnote 3", "Comment by ...") and detection can keep a value
// inside the part it was found in.
#include <cstddef>
#include <string>
#include <vector>

namespace velmora::parsers {

/// One labelled stretch of a stored text, in code points, `end` exclusive.
struct TextPart {
  std::string kind;   ///< a stable word: "body", "table", "header", "footer", "footnote",
                      ///< "endnote", "comment", "text_box", "deleted", "properties", "page",
                      ///< "form_field", "annotation", "bookmark", "attachment", "metadata"
  std::string label;  ///< what the review shows: "Header", "Footnote 3", "Comment by A. Lee"
  size_t start = 0;
  size_t end = 0;
};

/// A file's text with the parts it is made of, in text order. The parts never overlap;
/// stretches no part covers (the blank lines between parts) belong to none.
struct ExtractedText {
  std::string text;
  std::vector<TextPart> parts;
};

}  // namespace velmora::parsers

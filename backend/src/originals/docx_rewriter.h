#pragma once
// Rewriting the text of a word-processing package in place: every paragraph of every part
// (body, tables, headers, footers, footnotes, endnotes, comments, text boxes, drawing text)
// is read as one text across its runs, the edits are applied inside the runs so that each
// run keeps its formatting, and the package is written back with everything else as it was.
// A part is never held whole: it is read as it inflates, a paragraph at a time, and written
// as it is read.
#include <string>
#include <string_view>
#include <vector>

#include "originals/text_edits.h"

namespace velmora::originals {

/// Whether the names of the people who wrote and kept the document stay: Clear empties the
/// properties that name them (author, last modified by, company, manager), turns authors of
/// comments and changes into their tokens or "Author", and removes what cannot be rewritten.
enum class DocumentPeople { Keep, Clear };

/// Which of the package's texts a rewrite collects (each is about as long as the text).
struct CollectedTexts {
  bool before = true;
  bool after = true;
};

struct DocxRewrite {
  std::string bytes;
  /// The package's text before and after the edits: each paragraph, and each other piece of
  /// text (properties, field codes, deleted text, labels of pictures), on a line of its own.
  std::string text_before;
  std::string text_after;
  /// Entries left out of the output because no rewriting can clean them (custom XML data,
  /// embedded objects, imported chunks, damaged parts), in package order. Only an encoding
  /// (DocumentPeople::Clear) removes anything.
  std::vector<std::string> removed;
};

/// Applies `find_edits` to each paragraph (as one text over all its runs) and to every other
/// text of every XML part. An edit that spans runs puts its replacement into the run where
/// it starts, with that run's formatting, and removes the rest of the span from the others.
/// Parts without edits are copied byte for byte. Each XML part is read as it inflates and
/// rewritten an outermost paragraph at a time, so that the memory taken is about the texts
/// collected (`collect`) and the packed output, whatever the size of a part. Throws
/// UnreadableFileError when the bytes are not a readable word-processing package, or are an
/// encrypted one ("The Word file is password-protected").
DocxRewrite rewrite_docx(std::string_view bytes, const EditFinder& find_edits, DocumentPeople people,
                         CollectedTexts collect = {});

}  // namespace velmora::originals

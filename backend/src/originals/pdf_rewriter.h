#pragma once
// Rewriting a PDF in place: the glyphs of each edited span are removed from the page content
// (as a redaction tool removes them, not hidden under a box) and the replacement is written
// where they stood, shrunk to fit; scanned pages are read with OCR and the pixels under each
// edited word are painted over. Everything no edit touches keeps its place.
#include <string>
#include <string_view>

#include "originals/text_edits.h"

namespace velmora::originals {

struct PdfRewrite {
  std::string bytes;
  /// The pages' text before and after the edits (text layer, then the OCR text of a scanned
  /// page), pages separated by form feeds.
  std::string text_before;
  std::string text_after;
};

/// Applies `find_edits` to the text layer of every page and, on pages whose text layer is
/// too short to be the page's text (scanned pages), to the words OCR reads from the page
/// image. The document information and outline titles go through `find_edits` too, the
/// author is removed, and the XMP metadata is dropped. Throws PasswordProtectedError for an
/// encrypted PDF and UnreadableFileError for bytes that are not a readable PDF.
PdfRewrite rewrite_pdf(std::string_view bytes, const EditFinder& find_edits);

/// The page-separated text of the text layer, as upload extracts it. Throws
/// PasswordProtectedError and UnreadableFileError as rewrite_pdf does.
std::string read_pdf_text(std::string_view bytes);

}  // namespace velmora::originals

#pragma once
// Rewriting a PDF in place: the glyphs of each edited span are removed from the page content,
// the Form XObjects it draws and the annotations' appearances (as a redaction tool removes
// them, not hidden under a box), chosen by where each glyph stands and what it reads as, and
// the replacement is written where they stood, shrunk to fit; scanned pages are read with OCR
// and the pixels under each edited word are painted over. Everything no edit touches keeps
// its place.
#include <string>
#include <string_view>
#include <vector>

#include "originals/text_edits.h"
#include "parsers/text_parts.h"

namespace velmora::originals {

struct PdfRewrite {
  std::string bytes;
  /// The output's text as upload reads it (pages, then form fields, annotations, bookmarks
  /// and metadata), with the OCR text of each scanned page after its text layer: what the
  /// leak check must see.
  std::string text_after;
  /// Where each part lies in `text_after`; a scanned page's part takes in its OCR text.
  std::vector<parsers::TextPart> parts_after;
};

/// Applies `find_edits` to the text of every page (its content with the Form XObjects it
/// draws, and each annotation's appearance) and, on pages whose text layer is too short to be
/// the page's text (scanned pages), to the words OCR reads from the page image. Form-field
/// values, annotation texts and authors, link targets, bookmark titles and the document
/// information go through `find_edits` too, and an annotation whose words changed is drawn
/// anew; the author entry, the XMP metadata, the XFA form, attached files, scripts, open,
/// launch and other actions that act by themselves, and thumbnails are removed. A word broken
/// by a hyphen at a line end is edited as one. The output is never encrypted. Throws
/// PasswordProtectedError for a PDF that needs a password (an empty user password opens)
/// and UnreadableFileError for bytes that are not a readable PDF.
PdfRewrite rewrite_pdf(std::string_view bytes, const EditFinder& find_edits);

/// The text as upload extracts it (pages, then the texts on no page). Throws
/// PasswordProtectedError and UnreadableFileError as rewrite_pdf does.
std::string read_pdf_text(std::string_view bytes);

}  // namespace velmora::originals

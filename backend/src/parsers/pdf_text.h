#pragma once
// The two halves of a PDF's text that the reader and the rewriter must see alike: the lines
// of a page as MuPDF's structured text lays them out (with letter-spaced words joined), and
// the texts that lie on no page (form fields, XFA data, annotations, bookmarks, attached
// files, the document information and XMP metadata).
#include <string>
#include <vector>

#include "parsers/pdf_mupdf.h"
#include "parsers/pdf_page_map.h"
#include "parsers/pdf_parser.h"

namespace velmora::parsers {

/// Appends the characters of `line` to `out` (code points; broken ones as U+FFFD), leaving
/// out the blanks inside letter-spaced words, which are measured from where the glyphs
/// stand: a run of three or more one-letter words whose gaps are all alike ("C h i n a") is
/// one word, and only a clearly wider gap inside such a run is a word break. When `chars` is
/// given, the character of every appended code point is pushed onto it.
void append_stext_line(const fz_stext_line* line, std::u32string& out, std::vector<const fz_stext_char*>* chars);

/// Every text of the document that lies on no page, in the order the stored text keeps them:
/// form-field values (AcroForm, then XFA data), annotations with their authors, bookmark
/// titles, attached files' names, then the document information and XMP metadata. The
/// writing application (Creator, Producer, CreatorTool) and dates are left out. Each text is
/// cleaned for the stored text: line breaks as line feeds, no form feed, trimmed; empty ones
/// are dropped. Pages are found through `pages` while it holds (and the objects read for
/// them given back as it gives them back), else by walking the tree. Throws mupdf::Error.
std::vector<PdfPartText> read_other_parts(fz_context* ctx, pdf_document* doc, PdfPageMap* pages = nullptr);

}  // namespace velmora::parsers

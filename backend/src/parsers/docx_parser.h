#pragma once
// Office Open XML word-processing documents: every text a reader of the file sees or can
// recover (reading), and a small package writer with the styles and margins our exports use.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "parsers/text_parts.h"
#include "util/error.h"

namespace velmora::parsers {

/// The media type of a Word (.docx) file.
inline constexpr const char* DOCX_MEDIA_TYPE =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document";

/// The bytes are not an Office Open XML package with a readable main document part.
class DocxError : public Error {
 public:
  explicit DocxError(const std::string& message) : Error(Fault::Unreadable, message) {}
};

/// The package would unpack to more than a document can reasonably hold (a zip bomb).
class DocxLimitError : public DocxError {
 public:
  using DocxError::DocxError;
};

/// The Word file is encrypted: it opens only with its password.
class DocxPasswordError : public DocxError {
 public:
  DocxPasswordError() : DocxError("The Word file is password-protected") {}
};

/// Everything a reader of the file can see or recover, as labelled parts apart by blank
/// lines. First the body in document order: runs of paragraphs ("body"), each table
/// ("table": a row per line, cells apart by tabs, a cell's paragraphs and nested tables on
/// lines of their own) and each text box ("text_box", read once though a drawing carries a
/// fallback copy); content controls, fields, hyperlinks and inserted text are read where
/// they stand. Then, each part once: headers and footers of every section ("header",
/// "footer"), footnotes, endnotes, comments ("Comment by ..."), text deleted or moved away
/// in tracked changes ("deleted"), authors of comments and changes ("authors"), picture
/// descriptions ("alt_text"), link targets ("link") and the document properties
/// ("properties": title, subject, creator, keywords, description, last modified by,
/// category, company, manager, custom properties). Blank paragraphs are dropped and the
/// others joined by line feeds, unchanged; a tab reads as "\t", a line or page break as
/// "\n", a blank run as its blanks. Entries are inflated within the default ZipLimits and
/// each part holds a bounded amount of markup: beyond either, DocxLimitError. An encrypted
/// file throws DocxPasswordError; anything else unreadable, DocxError.
ExtractedText read_docx(std::string_view docx_bytes);

namespace docx_parser {
/// The text of read_docx. Throws DocxError.
std::string extract_text(std::string_view docx_bytes);
}  // namespace docx_parser

/// Whether the bytes are an encrypted Office file (a compound file holding an encrypted
/// package), which no reader opens without its password.
bool is_password_protected_office_file(std::string_view bytes);

/// The part name a relationship of the part named `source` points to with `target`
/// (relative to the source's folder, or from the package root when it begins with '/').
std::string resolve_part_target(const std::string& source, const std::string& target);

/// Elements and attributes ('<' and '=') a part may hold: they cost the XML reader far more
/// memory than their text, and real documents of a thousand pages stay well below this.
inline constexpr size_t kMaxPartMarkup = 4'000'000;

/// Refuses, with DocxLimitError, a part holding more elements and attributes than any real
/// document part does (kMaxPartMarkup), before it is parsed.
void check_docx_markup(std::string_view xml, const std::string& part);

/// Builds a one-section document whose "Normal" style is Calibri 11 pt, single-spaced, with
/// no space before or after paragraphs, on US Letter pages with 2.54 cm margins.
class DocxWriter {
 public:
  DocxWriter();
  /// Adds a paragraph. A tab becomes a tab, a line feed a line break, a form feed a page
  /// break; carriage returns and the other control characters, which an XML text run cannot
  /// hold, are dropped. Invalid UTF-8 becomes U+FFFD.
  void add_paragraph(std::string_view text);
  /// Adds a paragraph holding only a page break.
  void add_page_break();
  /// The package bytes; the writer is spent afterwards. Throws DocxError when the archive
  /// cannot be written.
  std::string to_bytes();

 private:
  std::string m_document;  ///< word/document.xml so far
};

}  // namespace velmora::parsers

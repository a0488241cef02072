#pragma once
// Office Open XML word-processing documents: the paragraphs of the main body (reading) and
// a small package writer with the styles and margins our exports use.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::parsers {

/// The media type of a Word (.docx) file.
inline constexpr const char* DOCX_MEDIA_TYPE =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document";

/// The bytes are not an Office Open XML package with a readable main document part.
class DocxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The package would unpack to more than a document can reasonably hold (a zip bomb).
class DocxLimitError : public DocxError {
 public:
  using DocxError::DocxError;
};

/// The texts of the main body's paragraphs in document order, empty ones included. Tables,
/// headers, footers, footnotes and text boxes are not read. A tab reads as "\t", a line or
/// page break as "\n". Entries are inflated within the default ZipLimits and the main part
/// holds a bounded amount of markup: beyond either, DocxLimitError. Throws DocxError.
std::vector<std::string> read_docx_paragraphs(std::string_view docx_bytes);

namespace docx_parser {
/// The non-blank paragraphs, unchanged, joined by line feeds. Throws DocxError.
std::string extract_text(std::string_view docx_bytes);
}  // namespace docx_parser

/// Builds a one-section document whose "Normal" style is Calibri 11 pt, single-spaced, with
/// no space before or after paragraphs, on US Letter pages with 2.54 cm margins.
class DocxWriter {
 public:
  /// Adds a paragraph. A tab becomes a tab, a line feed a line break, a form feed a page
  /// break; carriage returns and the other control characters, which an XML text run cannot
  /// hold, are dropped. Invalid UTF-8 becomes U+FFFD.
  void add_paragraph(std::string_view text);
  /// Adds a paragraph holding only a page break.
  void add_page_break();
  /// The package bytes. Throws DocxError when the archive cannot be written.
  std::string to_bytes() const;

 private:
  std::string m_body;
};

}  // namespace velmora::parsers

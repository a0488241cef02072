/*
 * Turns a file's bytes into text by choosing a reader from the name's extension alone; the content
 * has no say in the choice. PDF and Word reader errors caught here become UnreadableFileError,
 * while plain text is never refused, only repaired.
 */
#include "parsers/file_types.h"

#include <algorithm>

#include "parsers/docx_parser.h"
#include "util/text.h"

namespace velmora::parsers {

const std::vector<std::string>& supported_extensions() {
  static const std::vector<std::string> exts = {"doc", "docx", "pdf", "txt"};
  return exts;
}

std::string file_extension(const std::string& filename) {
  // "A.B.PDF" gives "pdf"; a name ending in '.' gives "", as does one without a dot.
  auto dot = filename.rfind('.');
  return dot == std::string::npos ? std::string() : to_lower(filename.substr(dot + 1));
}

ExtractedText read_by_file_type(const std::string& filename, const std::string& bytes,
                                std::vector<OcrPageDetection>* pdf_pages, const std::function<bool()>& should_stop) {
  const std::string ext = file_extension(filename);
  if (ext == "pdf") {
    try {
      PdfTextLayers layers = read_text_layers(bytes, should_stop);
      // Reached only once the PDF has been read, so a failed read, like any other file type,
      // leaves the caller's vector as it was.
      if (pdf_pages) *pdf_pages = std::move(layers.pages);
      return {std::move(layers.text), std::move(layers.parts)};
    } catch (const PdfError& e) {
      throw UnreadableFileError(e.detail());
    }
  }
  if (ext == "docx" || ext == "doc") {
    // The password and limit errors derive from DocxError, so their handlers must come first or
    // the general message would replace theirs.
    try {
      return read_docx(bytes);
    } catch (const DocxPasswordError& e) {
      throw UnreadableFileError(e.what());
    } catch (const DocxLimitError& e) {
      throw UnreadableFileError(filename + " could not be read as a Word (.docx) document: " + e.what());
    } catch (const DocxError&) {
      throw UnreadableFileError(filename + " is not a Word (.docx) document");
    }
  }
  if (ext == "txt") {
    // Plain ASCII needs no decoding; anything else goes through the decoder, which turns
    // invalid sequences into U+FFFD.
    if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
      return {bytes, {}};
    return {well_formed_utf8(bytes), {}};
  }
  std::string accepted;
  for (const auto& e : supported_extensions()) accepted += (accepted.empty() ? "" : ", ") + e;
  throw UnreadableFileError("Unsupported file type: ." + ext + ". Accepted: " + accepted);
}

}  // namespace velmora::parsers

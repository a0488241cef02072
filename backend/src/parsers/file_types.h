#pragma once
// Which reader a document goes to: the file name's extension chooses it.
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "parsers/pdf_parser.h"
#include "parsers/text_parts.h"
#include "util/error.h"

namespace velmora::parsers {

/// An unsupported extension, or a file that cannot be read as its extension says; the
/// message says which, in words fit for the user.
class UnreadableFileError : public Error {
 public:
  explicit UnreadableFileError(const std::string& message) : Error(Fault::Unreadable, message) {}
};

/// The file name extensions `read_by_file_type` accepts, in alphabetical order.
const std::vector<std::string>& supported_extensions();

/// The text after the file name's last '.', lower-cased; "" without a '.'.
std::string file_extension(const std::string& filename);

/// Text of a file by its extension, with the parts it is made of: PDF text layer, DOCX
/// (".doc" is read as OOXML too) with every part a reader sees, UTF-8 text with invalid
/// sequences replaced (no parts). An unsupported extension, and a file that cannot be read
/// as its extension says (damaged, truncated, encrypted, a package that unpacks beyond its
/// limits), throws UnreadableFileError. For a PDF, `pdf_pages` (when given) receives the OCR
/// judgement of its pages, read in the same pass; reading a PDF throws PdfStopped once
/// `should_stop` answers true.
ExtractedText read_by_file_type(const std::string& filename, const std::string& bytes,
                                std::vector<OcrPageDetection>* pdf_pages = nullptr,
                                const std::function<bool()>& should_stop = nullptr);

}  // namespace velmora::parsers

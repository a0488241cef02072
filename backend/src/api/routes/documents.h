#pragma once
// What the documents router shares with the OCR routes and with batch upload: the upload
// limits, the file-type dispatcher and the OCR manifest written at upload.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "http/router.h"
#include "parsers/pdf_parser.h"
#include "parsers/text_parts.h"
#include "util/json.h"

namespace velmora::api {

/// An upload larger than this is accepted with a warning.
inline constexpr uint64_t SOFT_LIMIT_BYTES = 262144000;  // 250 MB
/// An upload larger than this is rejected with 413.
inline constexpr uint64_t HARD_LIMIT_BYTES = 524288000;  // 500 MB

/// The file name extensions `parse_file` accepts, in alphabetical order.
const std::vector<std::string>& supported_extensions();

/// The text after the file name's last '.', lower-cased; "" without a '.'.
std::string upload_extension(const std::string& filename);

/// Text of an uploaded file by its extension, with the parts it is made of: PDF text layer,
/// DOCX (".doc" is read as OOXML too) with every part a reader sees, UTF-8 text with invalid
/// sequences replaced (no parts). An unsupported extension, and a file that cannot be read
/// as its extension says (damaged, truncated, encrypted, a package that unpacks beyond its
/// limits), is a 400 reply. For a PDF, `pdf_pages` (when given) receives the OCR judgement
/// of its pages, read in the same pass.
parsers::ExtractedText parse_file(const std::string& filename, const std::string& bytes,
                                  std::vector<parsers::OcrPageDetection>* pdf_pages = nullptr);

/// Writes `extracted/parts.json` of a document ({"parts": [{"kind", "label", "start",
/// "end"}]}, offsets in code points of `extracted/text.txt`), or removes it when there are
/// no parts. The caller holds the matter's lock.
void store_text_parts(const std::filesystem::path& doc_dir, const std::vector<parsers::TextPart>& parts);

/// store_text_parts for a document just saved from `extracted`, under the matter's lock,
/// unless the store kept another text than the one extracted.
void store_parts_of_saved(const std::string& matter_id, const Json& record, const parsers::ExtractedText& extracted);

/// Removes `extracted/parts.json`: the text was replaced and no longer follows the file's
/// parts. The caller holds the matter's lock.
void forget_text_parts(const std::filesystem::path& doc_dir);

/// Where a document's OCR manifest lives, inside its folder.
inline constexpr const char* OCR_MANIFEST_FILE = "ocr/manifest.json";

/// The OCR manifest of an uploaded PDF from its pages' OCR judgement, to be stored with the
/// document (SaveDocumentOptions::json_files at OCR_MANIFEST_FILE) before it becomes visible.
Json upload_ocr_manifest(const std::vector<parsers::OcrPageDetection>& records);

/// The audit event `ocr.detected` of a stored PDF's manifest; returns the number of pages
/// that need OCR.
int64_t log_ocr_detected(const std::string& matter_id, const std::string& doc_id, const Json& manifest);

/// The part "file" of a multipart upload.
struct UploadPart {
  std::string filename;      ///< "" when the part came as a plain field
  const std::string* bytes = nullptr;  ///< inside the request
};

/// The request's part "file"; without one the request is refused with 422, and a file over
/// HARD_LIMIT_BYTES with 413.
UploadPart read_upload_part(const http::Request& req);

/// Sizes shown to the user: MB of 1,048,576 bytes with one decimal.
std::string size_mb(uint64_t bytes);

/// The first `original.*` file of a document's `source` folder (by name), if any.
std::optional<std::filesystem::path> find_source_file(const std::filesystem::path& doc_dir);

/// The document's directory; an identifier the guard refuses is a 400 "Invalid document ID".
std::filesystem::path guarded_document_dir(const std::string& matter_id, const std::string& doc_id);

/// Same, and a 404 "Document not found" when no document is stored there. Routes that would
/// otherwise create directories for a document use it, so a wrong identifier leaves nothing.
std::filesystem::path existing_document_dir(const std::string& matter_id, const std::string& doc_id);

/// Reprocess, OCR manifest, page image, page text, page review and finalise.
void add_ocr_routes(http::Router& router);

/// The document's pages and the words with their boxes on a PDF page (pages.cpp).
void add_page_routes(http::Router& router);

}  // namespace velmora::api

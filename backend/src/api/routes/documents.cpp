// The documents of a matter: upload, paste, variants, re-parenting, reading, text export,
// text replacement and deletion. The OCR routes under the same prefix live in ocr_review.cpp.
#include "api/routes/documents.h"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "api/routes/routers.h"
#include "api/schemas.h"
#include "http/validation.h"
#include "parsers/docx_parser.h"
#include "parsers/pdf_parser.h"
#include "parsers/text_layout.h"
#include "storage/audit_logger.h"
#include "storage/locks.h"
#include "storage/matter_store.h"
#include "storage/path_guard.h"
#include "storage/safe_write.h"
#include "util/text.h"
#include "util/time.h"

namespace velmora::api {

namespace fs = std::filesystem;
using http::Request;
using http::Response;

namespace {

/// "12,345"
std::string group_digits(int64_t value) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return value < 0 ? "-" + out : out;
}

/// The name without its last extension (from the last '.' on); a name without '.' whole.
std::string base_name(const std::string& filename) {
  auto dot = filename.rfind('.');
  return dot == std::string::npos ? filename : filename.substr(0, dot);
}

std::string record_filename(const Json& record, const std::string& fallback) {
  auto it = record.find("filename");
  if (it != record.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
  return fallback;
}

/// get_document with the guard's refusal answered as 400 `invalid_message`, absence as 404.
Json require_document(const std::string& matter_id, const std::string& doc_id,
                      const char* invalid_message = "Invalid document ID") {
  std::optional<Json> doc;
  try {
    doc = storage::get_document(matter_id, doc_id);
  } catch (const storage::PathTraversalError&) {
    http::fail(400, invalid_message);
  }
  if (!doc) http::fail(404, "Document not found");
  return *doc;
}

std::string media_type_for(const fs::path& file) {
  const std::string ext = to_lower(file.extension().string());
  if (ext == ".pdf") return "application/pdf";
  if (ext == ".docx") return parsers::DOCX_MEDIA_TYPE;
  if (ext == ".doc") return "application/msword";
  if (ext == ".txt") return "text/plain";
  return "application/octet-stream";
}

// ---- handlers ----

Response upload_document(Request& req) {
  const std::string& matter_id = req.path_param("matter_id");
  require_matter(matter_id);

  // A part without a file name arrives as a plain form field: it is still the upload,
  // named "unnamed".
  const UploadPart part = read_upload_part(req);
  const std::string filename = part.filename.empty() ? "unnamed" : part.filename;
  const std::string& bytes = *part.bytes;
  const uint64_t size = bytes.size();

  std::vector<parsers::OcrPageDetection> pdf_pages;
  const parsers::ExtractedText extracted = parse_file(filename, bytes, &pdf_pages);
  // A document nobody waits for any more is not stored.
  http::stop_if_requested(req);
  storage::SaveDocumentOptions options;
  options.source_operation = req.query_param("source_operation");
  const bool pdf = upload_extension(filename) == "pdf";
  if (pdf) options.json_files.emplace_back(OCR_MANIFEST_FILE, upload_ocr_manifest(pdf_pages));
  Json record = storage::save_document(matter_id, filename, bytes, extracted.text, options);
  store_parts_of_saved(matter_id, record, extracted);

  int64_t ocr_required = 0;
  if (pdf) ocr_required = log_ocr_detected(matter_id, record["doc_id"].get<std::string>(), options.json_files.back().second);

  Json warning;
  if (record.contains("_reused_from")) {
    record.erase("_reused_from");
    warning = "Text was automatically imported from the same file in another case (" +
              group_digits(record.value("char_count", int64_t{0})) + " chars). No OCR needed.";
  } else if (size > SOFT_LIMIT_BYTES) {
    warning = "File is " + size_mb(size) +
              " MB, which exceeds the recommended 250 MB limit. Large files may process slowly.";
  }
  Json reply = Json::object();
  reply["document"] = std::move(record);
  reply["warning"] = std::move(warning);
  reply["ocr_required"] = ocr_required;
  return http::json_response(reply);
}

Response paste_text(Request& req) {
  auto v = http::Validator::take_json_body(req);
  std::string text = v.take_string("text", http::StringRule().min(1));
  std::string title = v.optional_string("title", http::StringRule().max(200)).value_or("Pasted text");
  v.finish();
  const std::string& matter_id = req.path_param("matter_id");
  require_matter(matter_id);
  storage::SaveDocumentOptions options;
  options.source_type = "paste";
  return http::json_response(Json{{"document", storage::save_document(matter_id, title, "", text, options)}});
}

Response save_variant(Request& req) {
  auto v = http::Validator::take_json_body(req);
  std::string text = v.take_string("text", http::StringRule().min(1));
  std::string parent_doc_id = v.required_string("parent_doc_id");
  std::string label = v.optional_string("variant_label", http::StringRule().max(100)).value_or("edited");
  std::optional<std::string> requested_name = v.optional_string("filename");
  v.finish();
  const std::string& matter_id = req.path_param("matter_id");
  require_matter(matter_id);

  // A refused parent identifier is not ours to map: it ends as a server error.
  std::optional<Json> parent = storage::get_document(matter_id, parent_doc_id);
  if (!parent) http::fail(404, "Parent document not found");

  // Every variant hangs directly under the root of its family.
  Json root = *parent;
  for (int hop = 0; hop < 10; ++hop) {
    auto it = root.find("parent_doc_id");
    if (it == root.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) break;
    std::optional<Json> up;
    try {
      up = storage::get_document(matter_id, it->get<std::string>());
    } catch (const storage::PathTraversalError&) {
      break;
    }
    if (!up) break;
    root = std::move(*up);
  }
  const std::string root_id = root.value("doc_id", parent_doc_id);

  std::string filename;
  if (requested_name && !requested_name->empty()) {
    filename = *requested_name;
  } else {
    int64_t siblings = 0;
    for (const Json& doc : storage::list_documents(matter_id)) {
      if (doc.value("parent_doc_id", Json()) == Json(root_id) && doc.value("variant_label", Json()) == Json(label))
        ++siblings;
    }
    filename = base_name(record_filename(root, "document")) + "_" + label + "_v" + std::to_string(siblings + 1) + ".txt";
  }
  storage::SaveDocumentOptions options;
  options.source_type = "variant";
  options.parent_doc_id = root_id;
  options.variant_label = label;
  return http::json_response(Json{{"document", storage::save_document(matter_id, filename, "", text, options)}});
}

Response reparent_document(Request& req) {
  auto v = http::Validator::for_json_body(req);
  v.finish();
  const std::string& matter_id = req.path_param("matter_id");
  const std::string& doc_id = req.path_param("doc_id");
  require_matter(matter_id);
  const Json& body = v.object();
  auto pit = body.find("parent_doc_id");
  if (pit == body.end() || !pit->is_string() || pit->get_ref<const std::string&>().empty())
    http::fail(400, "Missing parent_doc_id");
  const std::string new_parent = pit->get<std::string>();
  if (new_parent == doc_id) http::fail(400, "Cannot parent a document under itself");
  const fs::path meta_path = existing_document_dir(matter_id, doc_id) / "document.json";
  if (!storage::get_document(matter_id, new_parent)) http::fail(404, "New parent document not found");

  storage::MatterLock lock(matter_id);
  std::optional<Json> record = storage::read_json_file(meta_path);
  if (!record) http::fail(404, "Document not found");
  (*record)["parent_doc_id"] = new_parent;
  storage::atomic_write_json(meta_path, *record);
  Json reply = Json::object();
  reply["status"] = "reparented";
  reply["doc_id"] = doc_id;
  reply["parent_doc_id"] = new_parent;
  return http::json_response(reply);
}

Response list_documents(Request& req) {
  const std::string& matter_id = req.path_param("matter_id");
  require_matter(matter_id);
  return http::json_response(storage::list_documents(matter_id));
}

Response get_document(Request& req) {
  const std::string& matter_id = req.path_param("matter_id");
  require_matter(matter_id);
  return http::json_response(require_document(matter_id, req.path_param("doc_id")));
}

Response get_document_file(Request& req) {
  const std::string& matter_id = req.path_param("matter_id");
  const std::string& doc_id = req.path_param("doc_id");
  require_matter(matter_id);
  const Json record = require_document(matter_id, doc_id);
  auto source = find_source_file(storage::safe_document_dir(matter_id, doc_id));
  if (!source) http::fail(404, "Source file not found");
  return http::file_response(*source, media_type_for(*source),
                             record_filename(record, source->filename().string()));
}

Response get_document_text(Request& req) {
  const std::string& matter_id = req.path_param("matter_id");
  require_matter(matter_id);
  std::optional<std::string> text;
  try {
    text = storage::get_document_text(matter_id, req.path_param("doc_id"));
  } catch (const storage::PathTraversalError&) {
    http::fail(400, "Invalid ID");
  }
  if (!text) http::fail(404, "Document not found");
  return http::json_response(Json{{"text", *text}});
}

Response get_document_parts(Request& req) {
  const std::string& matter_id = req.path_param("matter_id");
  require_matter(matter_id);
  const fs::path dir = existing_document_dir(matter_id, req.path_param("doc_id"));
  Json parts = Json::array();
  if (auto stored = storage::read_json_file(dir / "extracted" / "parts.json"); stored && stored->is_object())
    if (auto it = stored->find("parts"); it != stored->end() && it->is_array()) parts = *it;
  return http::json_response(Json{{"parts", std::move(parts)}});
}

Response export_document(Request& req) {
  const std::string& matter_id = req.path_param("matter_id");
  const std::string& doc_id = req.path_param("doc_id");
  require_matter(matter_id);
  std::optional<std::string> text;
  std::optional<Json> record;
  try {
    text = storage::get_document_text(matter_id, doc_id);
    record = storage::get_document(matter_id, doc_id);
  } catch (const storage::PathTraversalError&) {
    http::fail(400, "Invalid ID");
  }
  if (!text || !record) http::fail(404, "Document not found");
  const std::string base = base_name(record_filename(*record, "document"));
  if (req.query_param("format").value_or("txt") == "docx") {
    return http::bytes_response(parsers::docx_from_lines(*text), parsers::DOCX_MEDIA_TYPE, base + ".docx");
  }
  return http::bytes_response(std::move(*text), "text/plain; charset=utf-8", base + ".txt");
}

Response update_document_text(Request& req) {
  auto v = http::Validator::for_json_body(req);
  std::optional<std::string> text = v.optional_string("text");
  v.finish();
  const std::string& matter_id = req.path_param("matter_id");
  const std::string& doc_id = req.path_param("doc_id");
  require_matter(matter_id);
  if (!text) http::fail(400, "Missing 'text' field");
  const fs::path dir = guarded_document_dir(matter_id, doc_id);
  const fs::path text_path = dir / "extracted" / "text.txt";

  storage::MatterLock lock(matter_id);
  // Looked at without following links: a linked folder is refused as every write through one
  // is, not taken for a document without text.
  const int fd = storage::open_no_follow(text_path, O_RDONLY);
  if (fd < 0 && errno == ELOOP)
    throw fs::filesystem_error("document text", text_path, std::make_error_code(std::errc::too_many_symbolic_link_levels));
  if (fd < 0) http::fail(404, "Document not found");
  ::close(fd);
  storage::atomic_write_text(text_path, *text);
  forget_text_parts(dir);
  const int64_t char_count = static_cast<int64_t>(code_point_count(*text));
  Json record = Json::object();
  if (auto meta = storage::read_json_file(dir / "document.json")) {
    record = std::move(*meta);
    record["char_count"] = char_count;
    record["updated_at"] = now_iso();
    storage::atomic_write_json(dir / "document.json", record);
  }
  Json reply = Json::object();
  reply["status"] = "updated";
  reply["char_count"] = char_count;
  reply["document"] = std::move(record);
  return http::json_response(reply);
}

Response delete_document(Request& req) {
  const std::string& matter_id = req.path_param("matter_id");
  require_matter(matter_id);
  bool deleted = false;
  try {
    deleted = storage::delete_document(matter_id, req.path_param("doc_id"));
  } catch (const storage::PathTraversalError&) {
    http::fail(400, "Invalid document ID");
  }
  if (!deleted) http::fail(404, "Document not found");
  return http::json_response(Json{{"status", "deleted"}});
}

}  // namespace

fs::path guarded_document_dir(const std::string& matter_id, const std::string& doc_id) {
  try {
    storage::validate_id(doc_id, "doc_id");
    return storage::safe_document_dir(matter_id, doc_id);
  } catch (const storage::PathTraversalError&) {
    http::fail(400, "Invalid document ID");
  }
}

fs::path existing_document_dir(const std::string& matter_id, const std::string& doc_id) {
  fs::path dir = guarded_document_dir(matter_id, doc_id);
  if (!fs::exists(dir / "document.json")) http::fail(404, "Document not found");
  return dir;
}

const std::vector<std::string>& supported_extensions() {
  static const std::vector<std::string> exts = {"doc", "docx", "pdf", "txt"};
  return exts;
}

std::string upload_extension(const std::string& filename) {
  auto dot = filename.rfind('.');
  return dot == std::string::npos ? std::string() : to_lower(filename.substr(dot + 1));
}

parsers::ExtractedText parse_file(const std::string& filename, const std::string& bytes,
                                  std::vector<parsers::OcrPageDetection>* pdf_pages) {
  const std::string ext = upload_extension(filename);
  // A file that cannot be read is the client's to fix, never a server fault, and nothing of
  // it is stored: extraction runs before the store is called.
  if (ext == "pdf") {
    try {
      parsers::PdfTextLayers layers = parsers::read_text_layers(bytes);
      if (pdf_pages) *pdf_pages = std::move(layers.pages);
      return {std::move(layers.text), std::move(layers.parts)};
    } catch (const parsers::PdfError& e) {
      http::fail(400, parsers::unreadable_pdf_detail(e));
    }
  }
  if (ext == "docx" || ext == "doc") {
    try {
      return parsers::read_docx(bytes);
    } catch (const parsers::DocxPasswordError& e) {
      http::fail(400, e.what());
    } catch (const parsers::DocxLimitError& e) {
      http::fail(400, filename + " could not be read as a Word (.docx) document: " + e.what());
    } catch (const parsers::DocxError&) {
      http::fail(400, filename + " is not a Word (.docx) document");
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
  http::fail(400, "Unsupported file type: ." + ext + ". Accepted: " + accepted);
}

void store_text_parts(const fs::path& doc_dir, const std::vector<parsers::TextPart>& parts) {
  if (parts.empty()) {
    forget_text_parts(doc_dir);
    return;
  }
  Json list = Json::array();
  for (const auto& part : parts) {
    Json item = Json::object();
    item["kind"] = part.kind;
    item["label"] = part.label;
    item["start"] = part.start;
    item["end"] = part.end;
    list.push_back(std::move(item));
  }
  storage::atomic_write_json(doc_dir / "extracted" / "parts.json", Json{{"parts", std::move(list)}});
}

void store_parts_of_saved(const std::string& matter_id, const Json& record, const parsers::ExtractedText& extracted) {
  // A PDF's text may have been reused from an earlier copy of the file or dropped as too
  // short: the parts then describe a text that was not stored.
  if (record.contains("_reused_from") ||
      record.value("char_count", int64_t{-1}) != static_cast<int64_t>(code_point_count(extracted.text)))
    return;
  storage::MatterLock lock(matter_id);
  store_text_parts(storage::safe_document_dir(matter_id, record["doc_id"].get<std::string>()), extracted.parts);
}

void forget_text_parts(const fs::path& doc_dir) {
  std::error_code ec;
  fs::remove(doc_dir / "extracted" / "parts.json", ec);
}

Json upload_ocr_manifest(const std::vector<parsers::OcrPageDetection>& records) {
  Json pages = Json::array();
  int64_t required = 0;
  for (const auto& r : records) {
    Json entry = Json::object();
    entry["page"] = r.page;
    entry["char_count"] = r.char_count;
    entry["requires_ocr"] = r.requires_ocr;
    pages.push_back(std::move(entry));
    required += r.requires_ocr ? 1 : 0;
  }
  Json manifest = Json::object();
  manifest["total_pages"] = static_cast<int64_t>(records.size());
  manifest["ocr_required_count"] = required;
  manifest["pages"] = std::move(pages);
  return manifest;
}

int64_t log_ocr_detected(const std::string& matter_id, const std::string& doc_id, const Json& manifest) {
  const int64_t required = manifest["ocr_required_count"].get<int64_t>();
  storage::log_event(matter_id, "ocr.detected",
                     Json{{"doc_id", doc_id}, {"total_pages", manifest["total_pages"]}, {"ocr_required", required}});
  return required;
}

UploadPart read_upload_part(const http::Request& req) {
  UploadPart part;
  if (auto files = req.files_named("file"); !files.empty()) {
    part = {files.front()->filename, &files.front()->content};
  } else if (auto field = req.form.find("file"); field != req.form.end()) {
    part = {std::string(), &field->second};
  } else {
    http::Validator v = http::Validator::for_params(req, http::Source::Form);
    v.add_error("missing", {"file"}, "Field required", Json());
    v.finish();
  }
  const uint64_t size = part.bytes->size();
  if (size > HARD_LIMIT_BYTES) {
    http::fail(413, "File exceeds the 500 MB hard limit (" + size_mb(size) +
                        " MB). Please split the document into smaller parts.");
  }
  return part;
}

std::string size_mb(uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return buf;
}

std::optional<fs::path> find_source_file(const fs::path& doc_dir) {
  // Served by path: a link planted in place of the folder or the file is never followed.
  std::error_code ec;
  const fs::path source = doc_dir / "source";
  if (!fs::is_directory(fs::symlink_status(source, ec))) return std::nullopt;
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(source, ec)) {
    if (fs::is_regular_file(entry.symlink_status(ec)) && starts_with(entry.path().filename().string(), "original."))
      found.push_back(entry.path());
  }
  if (found.empty()) return std::nullopt;
  return *std::min_element(found.begin(), found.end());
}

http::Router make_documents_router() {
  http::Router router("/api/cases/{matter_id}/documents", "documents");
  router.post("", upload_document);
  router.get("", list_documents);
  router.post("/paste", paste_text);
  router.post("/variant", save_variant);
  router.patch("/{doc_id}/reparent", reparent_document);
  router.get("/{doc_id}/file", get_document_file);
  router.get("/{doc_id}/text", get_document_text);
  router.get("/{doc_id}/parts", get_document_parts);
  router.patch("/{doc_id}/text", update_document_text);
  router.get("/{doc_id}/export", export_document);
  add_ocr_routes(router);
  add_page_routes(router);
  router.get("/{doc_id}", get_document);
  router.del("/{doc_id}", delete_document);
  return router;
}

}  // namespace velmora::api

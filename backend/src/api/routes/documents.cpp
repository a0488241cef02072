// The documents of a matter: upload, paste, variants, re-parenting, reading, text export,
// text replacement and deletion. The OCR routes under the same prefix live in ocr_review.cpp.
#include "api/routes/shared.h"
#include "parsers/file_types.h"

#include <algorithm>
#include <cstdio>

#include "api/routes/routers.h"
#include "http/validation.h"
#include "parsers/docx_parser.h"
#include "parsers/pdf_parser.h"
#include "parsers/text_layout.h"
#include "storage/audit_logger.h"
#include "storage/constants.h"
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
  // Grouping works on the magnitude alone, and the sign is put back at the return, so a minus
  // never counts as a digit: -1234 becomes "-1,234".
  std::string digits = std::to_string(value < 0 ? -value : value);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits left, this one included, make whole groups of
    // three. For 12345 that is at i = 2, with 3 left, giving "12,345"; i > 0 keeps "123" from
    // starting with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return value < 0 ? "-" + out : out;
}

/// The name without its last extension (from the last '.' on); a name without '.' whole.
std::string base_name(const std::string& filename) {
  // Only the last dot counts: "brief.v2.pdf" gives "brief.v2". A name whose sole dot comes first,
  // such as ".txt", gives the empty text.
  auto dot = filename.rfind('.');
  return dot == std::string::npos ? filename : filename.substr(0, dot);
}

/// read_document with absence answered as 404.
storage::DocumentRecord require_document(const std::string& matter_id, const std::string& doc_id) {
  std::optional<storage::DocumentRecord> doc = storage::read_document(matter_id, doc_id);
  if (!doc) http::fail(404, "Document not found");
  return *doc;
}

std::string media_type_for(const fs::path& file) {
  // Lower-casing lets ".PDF" match ".pdf". The path's extension keeps its dot, unlike the one
  // upload_document compares with "pdf".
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

  // Handed to parse_file to fill while it extracts the text; the pages are read again only for a
  // PDF, to build the OCR manifest.
  std::vector<parsers::OcrPageDetection> pdf_pages;
  const parsers::ExtractedText extracted = parse_file(filename, bytes, &pdf_pages, req.stop_token.should_stop());
  // A document nobody waits for any more is not stored.
  http::stop_if_requested(req);
  storage::SaveDocumentOptions options;
  options.source_operation = req.query_param("source_operation");
  // What counts as a PDF is decided by the file name's extension, not by the bytes. The same flag
  // guards both setting the manifest and dereferencing it after the import, so the two uses must
  // stay tied to it.
  const bool pdf = parsers::file_extension(filename) == "pdf";
  // The manifest has to be in the options before import_document receives them.
  if (pdf) set_upload_ocr_manifest(options, pdf_pages);
  const storage::ImportedDocument imported =
      storage::import_document(matter_id, filename, bytes, extracted.text, options);
  // Runs after the import because it needs the imported document to know where the parts belong.
  store_parts_of_saved(matter_id, imported, extracted);

  // Stays 0 in the reply for files that are not PDFs.
  int64_t ocr_required = 0;
  if (pdf) ocr_required = log_ocr_detected(matter_id, *imported.record.doc_id, *options.ocr_manifest);

  // Null unless a case below applies. Only one warning is sent, and reused text wins over size: a
  // very large file whose text was reused reports the reuse alone.
  Json warning;
  if (imported.reused_text) {
    warning = "Text was automatically imported from the same file in another case (" +
              group_digits(imported.record.char_count.value_or(0)) + " chars). No OCR needed.";
  } else if (size > SOFT_LIMIT_BYTES) {
    // Passing the soft limit does not refuse the upload: the document is already stored here, and
    // the reply only carries the notice.
    warning =
        "File is " + size_mb(size) + " MB, which exceeds the recommended 250 MB limit. Large files may process slowly.";
  }
  Json reply = Json::object();
  reply["document"] = imported.record.to_json();
  reply["warning"] = std::move(warning);
  reply["ocr_required"] = ocr_required;
  return http::json_response(reply);
}

Response paste_text(Request& req) {
  auto v = http::Validator::take_json_body(req);
  std::string text = v.take_string("text", http::StringRule().min(1));
  // The default stands in for an absent title. The title then serves as the document's file name,
  // and the import gets empty source bytes because a paste has no file behind it.
  std::string title = v.optional_string("title", http::StringRule().max(200)).value_or("Pasted text");
  v.finish();
  const std::string& matter_id = req.path_param("matter_id");
  require_matter(matter_id);
  storage::SaveDocumentOptions options;
  options.source_type = "paste";
  return http::json_response(
      Json{{"document", storage::import_document(matter_id, title, "", text, options).record.to_json()}});
}

Response save_variant(Request& req) {
  auto v = http::Validator::take_json_body(req);
  std::string text = v.take_string("text", http::StringRule().min(1));
  std::string parent_doc_id = v.required_string("parent_doc_id");
  // The label is both stored on the record and built into the generated file name, so leaving it
  // out puts "edited" in both.
  std::string label = v.optional_string("variant_label", http::StringRule().max(100)).value_or("edited");
  std::optional<std::string> requested_name = v.optional_string("filename");
  v.finish();
  const std::string& matter_id = req.path_param("matter_id");
  require_matter(matter_id);

  // A refused parent identifier is not ours to map: it ends as a server error.
  std::optional<storage::DocumentRecord> parent = storage::read_document(matter_id, parent_doc_id);
  if (!parent) http::fail(404, "Parent document not found");

  // Every variant hangs directly under the root of its family.
  storage::DocumentRecord root = std::move(*parent);
  // Climbs the parent links until a record has none: with C under B and B under A, a variant of C
  // is hung under A. The limit of ten hops ends the loop even if the stored links form a circle;
  // the climb then settles for the document it has reached.
  for (int hop = 0; hop < 10; ++hop) {
    if (!root.parent_doc_id || root.parent_doc_id->empty()) break;
    std::optional<storage::DocumentRecord> up;
    try {
      up = storage::read_document(matter_id, *root.parent_doc_id);
    } catch (const storage::PathTraversalError&) {
      // A stored parent link that is refused or leads nowhere does not fail the request: the last
      // document that could be read counts as the root.
      break;
    }
    if (!up) break;
    root = std::move(*up);
  }
  // Falls back to the identifier the client sent if the root's record carries none.
  const std::string root_id = root.doc_id.value_or(parent_doc_id);

  std::string filename;
  // An empty requested name is treated like an absent one, so a name is generated.
  if (requested_name && !requested_name->empty()) {
    filename = *requested_name;
  } else {
    // Versions are counted per root and label. With two "edited" variants already under
    // "Contract.docx", the next is "Contract_edited_v3.txt", while a first variant with another
    // label starts at v1.
    int64_t siblings = 0;
    for (const storage::DocumentRecord& doc : storage::read_documents(matter_id)) {
      if (doc.parent_doc_id == root_id && doc.variant_label == label) ++siblings;
    }
    filename = base_name(root.filename_or("document")) + "_" + label + "_v" + std::to_string(siblings + 1) + ".txt";
  }
  storage::SaveDocumentOptions options;
  options.source_type = "variant";
  options.parent_doc_id = root_id;
  options.variant_label = label;
  return http::json_response(
      Json{{"document", storage::import_document(matter_id, filename, "", text, options).record.to_json()}});
}

Response reparent_document(Request& req) {
  auto v = http::Validator::for_json_body(req);
  v.finish();
  const std::string& matter_id = req.path_param("matter_id");
  const std::string& doc_id = req.path_param("doc_id");
  require_matter(matter_id);
  // The parent is checked by hand rather than through the validator, so a missing, non-string or
  // empty value gets one and the same 400 reply.
  const Json& body = v.object();
  auto pit = body.find("parent_doc_id");
  if (pit == body.end() || !pit->is_string() || pit->get_ref<const std::string&>().empty())
    http::fail(400, "Missing parent_doc_id");
  const std::string new_parent = pit->get<std::string>();
  // Compared before storage is touched. Only the direct self-link is refused here.
  if (new_parent == doc_id) http::fail(400, "Cannot parent a document under itself");
  // Called for its check alone; the directory it returns is not used.
  existing_document_dir(matter_id, doc_id);
  if (!storage::read_document(matter_id, new_parent)) http::fail(404, "New parent document not found");

  // The link is stored as sent, without climbing to the family's root as save_variant does. A
  // false result means no record was updated, which is answered as 404 despite the earlier check.
  if (!storage::update_document(matter_id, doc_id,
                                [&](storage::DocumentRecord& record) { record.parent_doc_id = new_parent; }))
    http::fail(404, "Document not found");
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
  return http::json_response(require_document(matter_id, req.path_param("doc_id")).to_json());
}

Response get_document_file(Request& req) {
  const std::string& matter_id = req.path_param("matter_id");
  const std::string& doc_id = req.path_param("doc_id");
  require_matter(matter_id);
  const storage::DocumentRecord record = require_document(matter_id, doc_id);
  auto source = find_source_file(storage::safe_document_dir(matter_id, doc_id));
  if (!source) http::fail(404, "Source file not found");
  // The media type follows the stored file's own extension, while the download name comes from the
  // record and falls back to the stored file's name.
  return http::file_response(*source, media_type_for(*source), record.filename_or(source->filename().string()));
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
  // Tests for absence, not emptiness: a stored empty text is returned as "".
  if (!text) http::fail(404, "Document not found");
  return http::json_response(Json{{"text", *text}});
}

Response get_document_parts(Request& req) {
  const std::string& matter_id = req.path_param("matter_id");
  require_matter(matter_id);
  const std::string& doc_id = req.path_param("doc_id");
  existing_document_dir(matter_id, doc_id);
  // The stored parts a part at a time: a long document has one a page.
  return storage::update_document_files(matter_id, doc_id, [&](storage::DocumentFiles& files) {
    // Parts pass one by one from the reader through the writer into this reply, so the full list
    // is not built in memory. The object given to the writer is the frame around the list, with
    // "parts" empty.
    ReplyInPieces reply("parts-reply");
    storage::JsonListWriter writer(Json{{"parts", Json::array()}}, "parts", storage::JsonListWriter::Form::Wire,
                                   [&](std::string_view bytes) { reply.append(bytes); });
    storage::read_json_file_with_list(storage::parts_file(files.dir()), "parts",
                                      [&](Json&& part) { writer.add(part); });
    // The writer must finish before the reply does, since the reply is complete only once the
    // writer has put out its last bytes.
    writer.finish();
    return reply.finish();
  });
}

Response export_document(Request& req) {
  const std::string& matter_id = req.path_param("matter_id");
  const std::string& doc_id = req.path_param("doc_id");
  require_matter(matter_id);
  std::optional<std::string> text;
  std::optional<storage::DocumentRecord> record;
  try {
    text = storage::get_document_text(matter_id, doc_id);
    record = storage::read_document(matter_id, doc_id);
  } catch (const storage::PathTraversalError&) {
    http::fail(400, "Invalid ID");
  }
  // Both are needed: the text is the content, and the record supplies the download's name.
  if (!text || !record) http::fail(404, "Document not found");
  const std::string base = base_name(record->filename_or("document"));
  // Any format other than exactly "docx" falls through to plain text. The original extension is
  // replaced, so "Brief.pdf" exports as "Brief.docx" or "Brief.txt".
  if (req.query_param("format").value_or("txt") == "docx") {
    return http::bytes_response(parsers::docx_from_lines(*text), parsers::DOCX_MEDIA_TYPE, base + ".docx");
  }
  return http::bytes_response(std::move(*text), "text/plain; charset=utf-8", base + ".txt");
}

Response update_document_text(Request& req) {
  auto v = http::Validator::for_json_body(req);
  // Read as optional so that absence gets this route's own 400 below. An empty text is accepted
  // here, unlike in paste_text and save_variant, which ask for at least one character.
  std::optional<std::string> text = v.optional_string("text");
  v.finish();
  const std::string& matter_id = req.path_param("matter_id");
  const std::string& doc_id = req.path_param("doc_id");
  require_matter(matter_id);
  if (!text) http::fail(400, "Missing 'text' field");
  guarded_document_dir(matter_id, doc_id);

  // Counts code points, not bytes: "é" in UTF-8 is two bytes but adds one.
  const int64_t char_count = static_cast<int64_t>(code_point_count(*text));
  // Text and record are changed within one callback, so the count and time are written alongside
  // the text they describe.
  Json record = storage::update_document_files(matter_id, doc_id, [&](storage::DocumentFiles& files) {
    if (!files.has_text()) http::fail(404, "Document not found");
    // The new text no longer follows the file's parts: they are forgotten.
    files.write_text(*text);
    auto meta = files.record();
    // Without a record the new text is still kept, and the reply's "document" is an empty object.
    if (!meta) return Json::object();
    meta->char_count = char_count;
    meta->updated_at = now_iso();
    files.write_record(*meta);
    return meta->to_json();
  });
  Json reply = Json::object();
  reply["status"] = "updated";
  reply["char_count"] = char_count;
  reply["document"] = std::move(record);
  return http::json_response(reply);
}

Response delete_document(Request& req) {
  const std::string& matter_id = req.path_param("matter_id");
  require_matter(matter_id);
  const bool deleted = storage::delete_document(matter_id, req.path_param("doc_id"));
  if (!deleted) http::fail(404, "Document not found");
  return http::json_response(Json{{"status", "deleted"}});
}

}  // namespace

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
  // These add their routes to this same router, so their paths share its prefix and its matter_id
  // parameter.
  add_ocr_routes(router);
  add_page_routes(router);
  router.get("/{doc_id}", get_document);
  router.del("/{doc_id}", delete_document);
  return router;
}

}  // namespace velmora::api

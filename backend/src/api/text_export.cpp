// Plain text sent by the front end, exported as a DOCX or PDF download. No storage is
// involved; a matter is only read when the export is meant to leave the machine, to name it.
#include <stdexcept>

#include "api/routes/routers.h"
#include "api/routes/shared.h"
#include "parsers/docx_parser.h"
#include "parsers/text_layout.h"
#include "storage/matter_store.h"
#include "util/log.h"

namespace velmora::api {

namespace {

const Logger& log() {
  static const Logger logger("velmora.api");
  return logger;
}

struct ExportRequest {
  std::string text;
  std::optional<std::string> filename;
  std::optional<std::string> matter_id;
  std::optional<std::string> doc_id;  ///< the document the text came from, for the download's name
};

std::string json_field_as_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

/// JSON when the content type says so; otherwise the fields of a form body. A body that claims
/// JSON and is not a JSON object is the client's fault, answered 400.
ExportRequest read_export_request(http::Request& req) {
  ExportRequest out;
  if (req.header("content-type").find("application/json") != std::string::npos) {
    std::optional<Json> body = parse_json(req.body);
    // The text is held once: the raw body goes, and the text moves out of the parsed one.
    std::string().swap(req.body);
    if (!body || !body->is_object())
      throw http::HttpError::with_body(400, Json{{"error", "The request body is not a JSON object"}});
    if (auto it = body->find("text"); it != body->end() && it->is_string())
      out.text = std::move(it->get_ref<std::string&>());
    else if (it != body->end() && !it->is_null())
      out.text = json_field_as_text(*it);
    if (auto it = body->find("filename"); it != body->end() && !it->is_null()) out.filename = json_field_as_text(*it);
    if (auto it = body->find("matter_id"); it != body->end() && !it->is_null()) out.matter_id = json_field_as_text(*it);
    if (auto it = body->find("doc_id"); it != body->end() && !it->is_null()) out.doc_id = json_field_as_text(*it);
    return out;
  }
  // A field sent as a file part counts with its content, like any other form value.
  auto field = [&](const std::string& name) -> std::optional<std::string> {
    if (auto v = req.form_field(name)) return v;
    auto files = req.files_named(name);
    if (!files.empty()) return files.front()->content;
    return std::nullopt;
  };
  if (auto v = field("text")) out.text = *v;
  if (auto v = field("filename")) out.filename = *v;
  if (auto v = field("matter_id")) out.matter_id = *v;
  if (auto v = field("doc_id")) out.doc_id = *v;
  return out;
}

/// The download's base name. With a matter the text is meant to leave the machine (encoded
/// text for an outside tool): it is named from the document's place in the matter (`doc_id`)
/// and `filename` (default "encoded") as the kind, never from the matter's name, which
/// carries the case's facts. Otherwise `filename`, default "document".
std::string export_stem(const ExportRequest& r) {
  if (!r.matter_id) return r.filename.value_or("document");
  std::optional<Json> matter = storage::get_matter(*r.matter_id);
  if (!matter) throw http::HttpError::with_body(404, Json{{"error", kMatterNotFound}});
  return document_download_name(*r.matter_id, r.doc_id, r.filename.value_or("encoded"));
}

http::Response export_docx(http::Request& req) {
  ExportRequest r = read_export_request(req);
  const std::string stem = export_stem(r);
  std::string bytes;
  try {
    bytes = parsers::generate_docx_bytes(r.text, req.stop_token.should_stop());
  } catch (const parsers::LayoutStopped&) {
    throw http::HttpError::with_body(503, Json{{"error", "The request was cancelled"}});
  }
  return http::bytes_response(std::move(bytes), parsers::DOCX_MEDIA_TYPE, stem + ".docx");
}

/// The longest text a PDF export takes: the PDF library holds every page's content until the
/// file is written, some six times the text, so a longer text would take more memory than the
/// machine can spare. 50 MB of text is some twenty thousand pages; the DOCX export takes more.
constexpr size_t PDF_EXPORT_MAX_BYTES = size_t{50} << 20;

http::Response export_pdf(http::Request& req) {
  ExportRequest r = read_export_request(req);
  if (r.text.size() > PDF_EXPORT_MAX_BYTES)
    throw http::HttpError::with_body(
        413, Json{{"error", "The text is too large for a PDF export (" + size_mb(r.text.size()) +
                                " MB; at most 50 MB of text is laid out as a PDF). Export it as DOCX, or in parts."}});
  const std::string stem = export_stem(r);
  std::string bytes;
  try {
    bytes = parsers::generate_pdf_bytes(r.text, req.stop_token.should_stop());
  } catch (const parsers::LayoutStopped&) {
    throw http::HttpError::with_body(503, Json{{"error", "The request was cancelled"}});
  } catch (const std::exception& e) {
    log().error(std::string("PDF generation failed: ") + e.what());
    throw http::HttpError::with_body(500, Json{{"error", std::string("PDF generation failed: ") + e.what()}});
  }
  return http::bytes_response(std::move(bytes), "application/pdf", stem + ".pdf");
}

}  // namespace

void add_text_export_routes(http::App& app) {
  // Plain forms are read as well as JSON: the export takes text only and stores nothing.
  const std::vector<std::string> types = {"application/json", "multipart/form-data",
                                          "application/x-www-form-urlencoded"};
  app.add("POST", "/api/export/docx", export_docx, types);
  app.add("POST", "/api/export/pdf", export_pdf, types);
}

}  // namespace velmora::api

// Plain text sent by the front end, exported as a DOCX or PDF download. No matter and no
// storage are involved.
#include <stdexcept>

#include "api/routes/routers.h"
#include "parsers/text_layout.h"
#include "util/log.h"

namespace velmora::api {

namespace {

const Logger& log() {
  static const Logger logger("velmora.api");
  return logger;
}

const char* const kDocxMediaType = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";

struct ExportRequest {
  std::string text;
  std::string filename = "document";
};

std::string json_field_as_text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

/// JSON when the content type says so (a body that does not parse or is not an object is a
/// server error, as for any handler fault); otherwise the fields of a form body.
ExportRequest read_export_request(const http::Request& req) {
  ExportRequest out;
  if (req.header("content-type").find("application/json") != std::string::npos) {
    std::optional<Json> body = parse_json(req.body);
    if (!body || !body->is_object()) throw std::runtime_error("export body is not a JSON object");
    if (auto it = body->find("text"); it != body->end() && !it->is_null()) out.text = json_field_as_text(*it);
    if (auto it = body->find("filename"); it != body->end() && !it->is_null()) out.filename = json_field_as_text(*it);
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
  return out;
}

http::Response export_docx(http::Request& req) {
  ExportRequest r = read_export_request(req);
  return http::bytes_response(parsers::generate_docx_bytes(r.text), kDocxMediaType, r.filename + ".docx");
}

http::Response export_pdf(http::Request& req) {
  ExportRequest r = read_export_request(req);
  std::string bytes;
  try {
    bytes = parsers::generate_pdf_bytes(r.text);
  } catch (const std::exception& e) {
    log().error(std::string("PDF generation failed: ") + e.what());
    throw http::HttpError::with_body(500, Json{{"error", std::string("PDF generation failed: ") + e.what()}});
  }
  return http::bytes_response(std::move(bytes), "application/pdf", r.filename + ".pdf");
}

}  // namespace

void add_text_export_routes(http::App& app) {
  app.add("POST", "/api/export/docx", export_docx);
  app.add("POST", "/api/export/pdf", export_pdf);
}

}  // namespace velmora::api

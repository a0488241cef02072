// Keeping the results of encoding and decoding: the text is stored as a derived file of its
// document (or of the matter) with its size and digest in the audit log as provenance, can be
// downloaded under a name made from the matter's name, and encoded text can be rendered as a
// new PDF ("redacted PDF") that is kept once per export second. Files meant to leave the
// machine are named from the matter's name encoded with the matter's own map.
#include <chrono>
#include <ctime>
#include <filesystem>

#include "api/routes/routers.h"
#include "api/routes/shared.h"
#include "http/validation.h"
#include "parsers/text_layout.h"
#include "storage/audit_logger.h"
#include "storage/constants.h"
#include "storage/matter_store.h"
#include "storage/path_guard.h"
#include "storage/safe_write.h"
#include "tokens/known_values.h"
#include "tokens/regex.h"
#include "util/ids.h"
#include "util/text.h"

namespace velmora::api {

namespace fs = std::filesystem;
using http::Request;
using http::Response;

namespace {

const http::StringRule kExportText = http::StringRule().min(1).max(10000000);

/// The derived directory of the document named in the path, else of the matter; created
/// when missing.
fs::path derived_dir(Request& req) {
  const std::string& matter_id = req.path_param("matter_id");
  fs::path dir = req.path_params.count("doc_id")
                     ? storage::derived_dir(existing_document_dir(matter_id, req.path_param("doc_id")))
                     : storage::derived_dir(storage::safe_matter_dir(matter_id));
  fs::create_directories(dir);
  return dir;
}

Response export_derived(Request& req) {
  auto v = http::Validator::take_json_body(req);
  const std::string text = v.take_string("text", kExportText);
  const std::string variant = v.required_string("variant", http::StringRule().match("^(encoded|decoded)$"));
  v.finish();
  const std::string& matter_id = req.path_param("matter_id");
  require_matter(matter_id);
  const std::string digest = sha256_hex(text);
  const fs::path dir = derived_dir(req);
  const std::string file = variant + ".txt";
  // Nothing is kept for a client that has gone (or when the server is stopping).
  http::stop_if_requested(req);
  storage::atomic_write_text(dir / file, text);

  const bool of_document = req.path_params.count("doc_id") > 0;
  const std::string source = of_document ? "document" : "matter";
  Json fields = Json::object();
  fields["source"] = source;
  if (of_document) fields["doc_id"] = req.path_param("doc_id");
  fields["size"] = text.size();
  fields["sha256"] = digest;
  storage::log_event(matter_id, "export_" + variant, fields);

  Json reply = Json::object();
  reply["path"] = file;
  reply["size"] = text.size();
  reply["sha256"] = digest;
  reply["source"] = source;
  return http::json_response(reply);
}

Response download_derived(Request& req) {
  const std::string& variant = req.path_param("variant");
  if (variant != "encoded" && variant != "decoded") http::fail(400, "variant must be 'encoded' or 'decoded'");
  require_matter(req.path_param("matter_id"));
  // Read without following links: a link planted in the matter never leads a download out.
  std::optional<std::string> text = storage::read_file_if_exists(derived_dir(req) / (variant + ".txt"));
  if (!text) http::fail(404, "No exported " + variant + " file found");
  std::optional<std::string> doc_id;
  if (req.path_params.count("doc_id")) doc_id = req.path_param("doc_id");
  const std::string stem = document_download_name(req.path_param("matter_id"), doc_id, variant);
  return http::bytes_response(std::move(*text), "text/plain; charset=utf-8", stem + ".txt");
}

/// UTC time as 20240131T094500Z.
std::string compact_utc_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

Response export_redacted_pdf(Request& req) {
  auto v = http::Validator::take_json_body(req);
  std::string text = v.take_string("text", kExportText);
  v.finish();
  const std::string& matter_id = req.path_param("matter_id");
  const std::string& doc_id = req.path_param("doc_id");
  require_matter(matter_id);
  // An unknown document is refused before the (possibly long) rendering.
  const fs::path dir_of_document = existing_document_dir(matter_id, doc_id);

  std::string pdf;
  try {
    pdf = parsers::generate_pdf_bytes(text, req.stop_token.should_stop());
  } catch (const std::exception& e) {
    http::rethrow_refusal();  // a cancelled export answers 503, as everywhere
    http::fail(500, std::string("PDF generation failed: ") + e.what());
  }
  std::string().swap(text);
  http::stop_if_requested(req);
  const fs::path dir = storage::derived_dir(dir_of_document);
  fs::create_directories(dir);
  storage::atomic_write_text(dir / "redacted.pdf", pdf);
  const std::string versioned = "redacted_" + compact_utc_now() + ".pdf";
  storage::atomic_write_text(dir / versioned, pdf);

  Json fields = Json::object();
  fields["source"] = "document";
  fields["doc_id"] = doc_id;
  fields["size"] = pdf.size();
  fields["sha256"] = sha256_hex(pdf);
  fields["versioned_file"] = versioned;
  storage::log_event(matter_id, "export_redacted_pdf", fields);
  return http::bytes_response(std::move(pdf), "application/pdf",
                              document_download_name(matter_id, doc_id, "redacted") + ".pdf");
}

}  // namespace

void add_export_routes(http::Router& router) {
  router.post("/documents/{doc_id}/export-derived", export_derived);
  router.post("/export-derived", export_derived);
  router.get("/documents/{doc_id}/download-derived/{variant}", download_derived);
  router.get("/download-derived/{variant}", download_derived);
  router.post("/documents/{doc_id}/export-redacted-pdf", export_redacted_pdf);
}

}  // namespace velmora::api

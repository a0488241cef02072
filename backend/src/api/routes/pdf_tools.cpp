// The stand-alone PDF tools under /api/tools/pdf. Unlike the matter routers, these answer
// their own refusals with {"error": message}; malformed parameters and bodies still get the
// framework's 422 reply.
#include <memory>

#include "api/routes/routers.h"
#include "http/validation.h"
#include "services/pdf_splitter.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"

namespace velmora::api {

namespace {

using http::Request;
using http::Response;
using services::PdfSplitterService;

const Logger& log() {
  static const Logger logger("velmora.pdf_tools");
  return logger;
}

/// Largest upload the splitter analyses (50 MB).
constexpr uint64_t MAX_SPLIT_UPLOAD_BYTES = 50ull * 1048576;
/// Session ids in paths and bodies; no dots, so never a relative path step.
const char* const SESSION_ID_PATTERN = "^[a-f0-9\\-]{36}$";

[[noreturn]] void fail_tool(int status, const std::string& message) {
  throw http::HttpError::with_body(status, Json{{"error", message}});
}

Json page_json(const services::PageInfo& page) {
  return Json{{"page_number", page.page_number},
              {"first_line", page.first_line},
              {"last_line", page.last_line},
              {"word_count", page.word_count},
              {"thumbnail", page.thumbnail}};
}

Response analyze_pdf(const PdfSplitterService& service, Request& req) {
  auto files = req.files_named("file");
  if (files.empty()) {
    auto v = http::Validator::for_params(req, http::Source::Form);
    v.add_error("missing", {"file"}, "Field required", Json());
    v.finish();
  }
  const http::UploadedFile& upload = *files.front();
  if (!ends_with(to_lower(upload.filename), ".pdf")) fail_tool(400, "Only PDF files are accepted");
  if (upload.content.size() > MAX_SPLIT_UPLOAD_BYTES) fail_tool(400, "File exceeds 50MB limit");

  services::PdfAnalysis analysis;
  try {
    analysis = service.analyze(upload.content, upload.filename);
  } catch (const std::exception& e) {
    log().error(std::string("pdf_analyze_error error=") + e.what());
    fail_tool(500, "Failed to analyze PDF");
  }
  Json pages = Json::array();
  for (const auto& page : analysis.pages) pages.push_back(page_json(page));
  return http::json_response(Json{{"page_count", analysis.page_count},
                                  {"pages", std::move(pages)},
                                  {"session_id", analysis.session_id},
                                  {"filename", analysis.filename}});
}

Response split_pdf(const PdfSplitterService& service, Request& req) {
  auto v = http::Validator::for_json_body(req);
  const std::string session_id = v.required_string("session_id", http::StringRule().match(SESSION_ID_PATTERN));
  const Json items = v.required_list("ranges");
  std::vector<std::pair<int64_t, int64_t>> ranges;
  // Only a real empty list is too short; other kinds already failed as "list_type".
  if (auto raw = v.object().find("ranges"); raw != v.object().end() && raw->is_array() && raw->empty()) {
    v.add_error("too_short", {Json("ranges")}, "List should have at least 1 item after validation, not 0", items,
                Json{{"field_type", "List"}, {"min_length", 1}, {"actual_length", 0}});
  }
  for (size_t i = 0; i < items.size(); ++i) {
    const Json& item = items[i];
    if (!item.is_object()) {
      v.add_error("model_type", {Json("ranges"), Json(i)}, "Input should be a valid dictionary or instance of SplitRange",
                  item, Json{{"class_name", "SplitRange"}});
      continue;
    }
    http::Validator iv(item, {Json("body"), Json("ranges"), Json(i)});
    const int64_t start = iv.required_int("start", http::NumberRule().ge(1));
    const int64_t end = iv.required_int("end", http::NumberRule().ge(1));
    v.absorb(iv);
    ranges.emplace_back(start, end);
  }
  v.finish();

  std::vector<services::SplitResult> results;
  try {
    results = service.split(session_id, ranges);
  } catch (const services::SplitSessionNotFound&) {
    fail_tool(404, "Session not found or expired. Please re-upload the PDF.");
  } catch (const std::exception& e) {
    log().error("pdf_split_error session_id=" + session_id + " error=" + e.what());
    fail_tool(500, "Failed to split PDF");
  }
  Json files = Json::array();
  for (const auto& r : results) {
    files.push_back(Json{{"file_index", r.file_index},
                         {"filename", r.filename},
                         {"page_start", r.page_start},
                         {"page_end", r.page_end},
                         {"page_count", r.page_count},
                         {"download_url", "/api/tools/pdf/split/" + session_id + "/" + std::to_string(r.file_index)}});
  }
  return http::json_response(Json{{"session_id", session_id}, {"files", std::move(files)}});
}

std::string session_param(http::Validator& v) {
  return v.required_string("session_id", http::StringRule().match(SESSION_ID_PATTERN));
}

Response download_split_file(const PdfSplitterService& service, Request& req) {
  auto v = http::Validator::for_params(req, http::Source::Path);
  const std::string session_id = session_param(v);
  const int64_t file_index = v.required_int("file_index", http::NumberRule().ge(0));
  v.finish();

  auto file = service.get_split_file(session_id, file_index);
  if (!file) fail_tool(404, "File not found");
  std::string bytes;
  try {
    bytes = read_file(file->path.string());
  } catch (const std::exception&) {
    // Removed between the check and the read (a cleanup or a new split).
    fail_tool(404, "File not found");
  }
  // Sent from memory in one piece, so the reply carries the exact length.
  return http::bytes_response(std::move(bytes), "application/pdf", file->download_name);
}

Response cleanup_split_session(const PdfSplitterService& service, Request& req) {
  auto v = http::Validator::for_params(req, http::Source::Path);
  const std::string session_id = session_param(v);
  v.finish();
  service.cleanup(session_id);
  return http::json_response(Json{{"status", "cleaned"}});
}

void add_split_routes(http::Router& router) {
  // One service for the life of the process; it keeps its state in the session directories.
  auto splitter = std::make_shared<const PdfSplitterService>();
  router.post("/analyze", [splitter](Request& req) { return analyze_pdf(*splitter, req); });
  router.post("/split", [splitter](Request& req) { return split_pdf(*splitter, req); });
  router.get("/split/{session_id}/{file_index}", [splitter](Request& req) { return download_split_file(*splitter, req); });
  router.del("/split/{session_id}", [splitter](Request& req) { return cleanup_split_session(*splitter, req); });
}

}  // namespace

http::Router make_pdf_tools_router() {
  http::Router router("/api/tools/pdf", "pdf-tools");
  add_split_routes(router);
  return router;
}

}  // namespace velmora::api

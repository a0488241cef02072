// The stand-alone PDF tools under /api/tools/pdf. Unlike the matter routers, these answer
// their own refusals with {"error": message}; malformed parameters and bodies still get the
// framework's 422 reply.
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include "api/routes/routers.h"
#include "api/routes/shared.h"
#include "http/validation.h"
#include "parsers/pdf_parser.h"
#include "services/pdf_common.h"
#include "services/pdf_merger.h"
#include "services/pdf_splitter.h"
#include "storage/path_guard.h"
#include "storage/safe_write.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"

namespace velmora::api {

namespace {

using http::Request;
using http::Response;
using services::PdfMergerService;
using services::PdfSplitterService;

// The logger is a function-local static, so it is built on the first call, and the language
// guarantees that happens once even when several requests log at the same moment.
const Logger& log() {
  static const Logger logger("velmora.pdf_tools");
  return logger;
}

/// Largest upload the splitter analyses (50 MB).
constexpr uint64_t MAX_SPLIT_UPLOAD_BYTES = 50ull * 1048576;
/// Session ids in paths and bodies; no dots, so never a relative path step.
const char* const SESSION_ID_PATTERN = "^[a-f0-9\\-]{36}$";

// Throws with a ready-made body, so the reply holds just {"error": message} with the given status.
// Because it never returns, callers may dereference right after a check such as `if (!file)
// fail_tool(...)`.
[[noreturn]] void fail_tool(int status, const std::string& message) {
  throw http::HttpError::with_body(status, Json{{"error", message}});
}

// Shapes one entry of the "pages" array. analyze_pdf serialises each entry as soon as its page
// arrives, so no more than one of these trees is needed at a time.
Json page_json(const services::PageInfo& page) {
  return Json{{"page_number", page.page_number},
              {"first_line", page.first_line},
              {"last_line", page.last_line},
              {"word_count", page.word_count},
              {"thumbnail", page.thumbnail}};
}

// Checks the upload in order (present, flag readable, name, size), then lets the service call back
// once per page read and writes the reply text from those calls. The response exists only once
// reply.finish() returns it, so a failure halfway through the pages still gives the client a plain
// error status.
Response analyze_pdf(const PdfSplitterService& service, Request& req) {
  auto files = req.files_named("file");
  // A missing file is reported as a 422 by v.finish(), which has to throw here: files.front()
  // further down needs at least one element.
  if (files.empty()) {
    auto v = http::Validator::for_params(req, http::Source::Form);
    v.add_error("missing", {"file"}, "Field required", Json());
    v.finish();
  }
  // Thumbnails only for a client that asks ("thumbnails": true): a long document's pages
  // are read in a fraction of the time drawing them takes.
  auto form = http::Validator::for_params(req, http::Source::Form);
  const bool thumbnails = form.optional_bool("thumbnails").value_or(false);
  form.finish();
  const http::UploadedFile& upload = *files.front();
  // The name is lowered first, so "Report.PDF" passes. Just the extension is looked at here;
  // content that is no PDF comes to light in service.analyze.
  if (!ends_with(to_lower(upload.filename), ".pdf")) fail_tool(400, "Only PDF files are accepted");
  // The limit itself is allowed: an upload of 52428800 bytes passes and one byte more is refused.
  if (upload.content.size() > MAX_SPLIT_UPLOAD_BYTES) fail_tool(400, "File exceeds 50MB limit");

  // Written page by page as the pages are read, byte for byte what one JSON tree of the reply
  // would give: the tree of a long document's pages takes several times the text it holds.
  ReplyInPieces reply("analysis-reply");
  // Tells whether the opening of the JSON object has been written. Both lambdas and the code after
  // the analysis rely on it, so that the opening appears exactly once.
  bool begun = false;
  // Writes everything that comes before the first page. The page count stands ahead of the array,
  // which is why on_page is given it along with each page instead of reading it from the finished
  // analysis.
  auto begin = [&](int page_count) {
    reply.append("{\"page_count\":" + std::to_string(page_count) + ",\"pages\":[");
    begun = true;
  };
  // The first call writes the opening and later calls write a comma, so commas fall only between
  // pages. For two pages the text grows as {"page_count":2,"pages":[ then page 1, then a comma,
  // then page 2.
  auto on_page = [&](int page_count, services::PageInfo&& page) {
    if (begun)
      reply.append(",");
    else
      begin(page_count);
    reply.append(dump_json_wire(page_json(page)));
  };
  services::PdfAnalysis analysis;
  try {
    analysis = service.analyze(upload.content, upload.filename, req.stop_token.should_stop(),
                               thumbnails ? services::Thumbnails::Yes : services::Thumbnails::No, on_page);
  } catch (const std::exception& e) {
    // A damaged, truncated or locked file is the client's to fix, not a failure of ours.
    http::rethrow_refusal();
    log().error(std::string("pdf_analyze_error error=") + e.what());
    fail_tool(500, "Failed to analyze PDF");
  }
  // When no page was reported, on_page never ran and the opening is still due; without it the
  // closing text below would have nothing to close.
  if (!begun) begin(analysis.page_count);
  // The remaining fields are serialised as an object of their own, then its leading brace is cut
  // off with substr(1). What is left follows "]," and its closing brace ends the whole reply. This
  // way the filename gets proper JSON escaping.
  const std::string rest = dump_json_wire(Json{{"session_id", analysis.session_id}, {"filename", analysis.filename}});
  reply.append("],");
  reply.append(std::string_view(rest).substr(1));
  return reply.finish();
}

// Gathers the errors of the session id and of all ranges in one validator, so the client sees them
// together. Nothing reaches the service until v.finish() has passed.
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
      v.add_error("model_type", {Json("ranges"), Json(i)},
                  "Input should be a valid dictionary or instance of SplitRange", item,
                  Json{{"class_name", "SplitRange"}});
      // Skipping leaves `ranges` shorter than `items`, which does no harm: the error just added
      // makes v.finish() refuse the request before `ranges` is used.
      continue;
    }
    // Each range gets its own validator whose path includes the position, so a bad start in the
    // second range is reported under body, ranges, 1, start.
    http::Validator iv(item, {Json("body"), Json("ranges"), Json(i)});
    // Pages are numbered from 1, so a start of 0 is refused. The two ends are not compared with
    // each other here; they go to the service as sent.
    const int64_t start = iv.required_int("start", http::NumberRule().ge(1));
    const int64_t end = iv.required_int("end", http::NumberRule().ge(1));
    // Moves the range's errors into the main validator. Without this v.finish() would not see
    // them, and the pair added below would reach the service with values that failed their check.
    v.absorb(iv);
    ranges.emplace_back(start, end);
  }
  v.finish();

  std::vector<services::SplitResult> results;
  try {
    results = service.split(session_id, ranges, req.stop_token.should_stop());
  } catch (const std::exception& e) {
    // Takes no argument, so it works on the exception being handled and belongs inside the catch
    // block. It must come before the logging: otherwise a refusal meant for the client would be
    // logged as an error and answered with 500.
    http::rethrow_refusal();
    log().error("pdf_split_error session_id=" + session_id + " error=" + e.what());
    fail_tool(500, "Failed to split PDF");
  }
  Json files = Json::array();
  for (const auto& r : results) {
    // The download address repeats the prefix set in make_pdf_tools_router and the path in
    // add_split_routes; all three have to change together. File index 2 gives a path ending in the
    // session id followed by /2.
    files.push_back(Json{{"file_index", r.file_index},
                         {"filename", r.filename},
                         {"page_start", r.page_start},
                         {"page_end", r.page_end},
                         {"page_count", r.page_count},
                         {"download_url", "/api/tools/pdf/split/" + session_id + "/" + std::to_string(r.file_index)}});
  }
  return http::json_response(Json{{"session_id", session_id}, {"files", std::move(files)}});
}

// Shared by the handlers that take the session id from the path. It only records a mismatch in
// `v`, so the caller must call v.finish() before using the result.
std::string session_param(http::Validator& v) {
  return v.required_string("session_id", http::StringRule().match(SESSION_ID_PATTERN));
}

Response download_split_file(const PdfSplitterService& service, Request& req) {
  auto v = http::Validator::for_params(req, http::Source::Path);
  const std::string session_id = session_param(v);
  // File indexes start at 0, unlike page numbers.
  const int64_t file_index = v.required_int("file_index", http::NumberRule().ge(0));
  v.finish();

  auto file = service.get_split_file(session_id, file_index);
  if (!file) fail_tool(404, "File not found");
  // Read without following links; gone between the check and the read (a cleanup or a new
  // split) is not found either.
  std::optional<std::string> bytes = storage::read_file_if_exists(file->path);
  if (!bytes) fail_tool(404, "File not found");
  // Sent from memory in one piece, so the reply carries the exact length.
  return http::bytes_response(std::move(*bytes), "application/pdf", file->download_name);
}

Response cleanup_split_session(const PdfSplitterService& service, Request& req) {
  auto v = http::Validator::for_params(req, http::Source::Path);
  const std::string session_id = session_param(v);
  v.finish();
  // The reply is the same whatever the session held; no check for its existence is made here.
  service.cleanup(session_id);
  return http::json_response(Json{{"status", "cleaned"}});
}

void add_split_routes(http::Router& router) {
  // One service for the life of the process; it keeps its state in the session directories.
  // Sessions an earlier run left behind hold client files: old ones go at start.
  auto splitter = std::make_shared<const PdfSplitterService>();
  splitter->cleanup_stale_sessions(services::TOOL_SESSION_MAX_AGE_SECONDS);
  // Each handler captures the shared pointer by value, which keeps the service alive after this
  // function has returned. Capturing by reference would leave the handlers with a dangling local.
  router.post("/analyze", [splitter](Request& req) { return analyze_pdf(*splitter, req); });
  router.post("/split", [splitter](Request& req) { return split_pdf(*splitter, req); });
  router.get("/split/{session_id}/{file_index}",
             [splitter](Request& req) { return download_split_file(*splitter, req); });
  router.del("/split/{session_id}", [splitter](Request& req) { return cleanup_split_session(*splitter, req); });
}

// ---- merge sessions ----

Json merge_session_json(const services::MergeSessionInfo& info) {
  // The reply shared by add, reorder, remove and get: each returns the session's whole document
  // list, so a client can replace its view instead of patching it.
  Json documents = Json::array();
  for (const auto& doc : info.documents) {
    documents.push_back(Json{{"doc_index", doc.doc_index},
                             {"filename", doc.filename},
                             {"page_count", doc.page_count},
                             {"file_size", doc.file_size},
                             {"thumbnail", doc.thumbnail}});
  }
  return Json{{"session_id", info.session_id}, {"documents", std::move(documents)}, {"total_pages", info.total_pages}};
}

// Adds one PDF to a merge session. The session id is optional here, unlike in the other merge
// handlers; the one in the reply is what the client sends with its next calls.
Response merge_add_document(const PdfMergerService& service, Request& req) {
  auto v = http::Validator::for_params(req, http::Source::Form);
  const std::optional<std::string> session_id =
      v.optional_string("session_id", http::StringRule().match(SESSION_ID_PATTERN));
  auto files = req.files_named("file");
  // Recorded beside any session id error so that both are reported at once. v.finish() must run
  // before files.front(), which is invalid on an empty list.
  if (files.empty()) v.add_error("missing", {"file"}, "Field required", Json());
  v.finish();
  const http::UploadedFile& upload = *files.front();
  if (!ends_with(to_lower(upload.filename), ".pdf")) fail_tool(400, "Only PDF files are accepted");
  // The limit belongs to the service, but the message below spells it out, so a change of
  // MAX_FILE_SIZE needs the text changed too.
  if (upload.content.size() > static_cast<uint64_t>(PdfMergerService::MAX_FILE_SIZE))
    fail_tool(400, "File exceeds 50MB limit");

  services::MergeSessionInfo info;
  try {
    info = service.add_document(session_id, upload.content, upload.filename);
  } catch (const std::exception& e) {
    http::rethrow_refusal();
    log().error(std::string("pdf_merge_add_error error=") + e.what());
    fail_tool(500, "Failed to add document");
  }
  return http::json_response(merge_session_json(info));
}

Response get_merge_session(const PdfMergerService& service, Request& req) {
  auto v = http::Validator::for_params(req, http::Source::Path);
  const std::string session_id = session_param(v);
  v.finish();
  auto info = service.get_session(session_id);
  if (!info) fail_tool(404, "Session not found");
  return http::json_response(merge_session_json(*info));
}

/// One entry of a reorder list, read with the framework's lax integer rules (integral
/// numbers, booleans and numeric strings pass); anything else adds its 422 entry.
std::optional<int64_t> order_item(http::Validator& v, const Json& item, size_t i) {
  const std::vector<Json> path = {Json("order"), Json(i)};
  // JSON true counts as 1 and false as 0, and both go on as ordinary indexes.
  if (item.is_boolean()) return item.get<bool>() ? 1 : 0;
  if (item.is_number_integer()) return item.get<int64_t>();
  double value = 0;
  if (item.is_number_float()) {
    value = item.get<double>();
    // 2.0 passes and 2.5 does not. The finiteness test is needed on its own, because the floor of
    // infinity equals infinity and would pass as whole.
    if (!std::isfinite(value) || std::floor(value) != value) {
      v.add_error("int_from_float", path, "Input should be a valid integer, got a number with a fractional part", item);
      return std::nullopt;
    }
  } else if (item.is_string()) {
    const std::string text = strip(item.get<std::string>());
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    // strtod leaves `end` at the first character it could not read, so "2x" fails on the x. An
    // empty text also ends at the terminator and needs its own test. "inf" and "nan" are numbers
    // to strtod and are stopped by the finiteness test; " 3.0 " is stripped and gives 3.
    if (text.empty() || !end || *end != '\0' || !std::isfinite(value) || std::floor(value) != value) {
      v.add_error("int_parsing", path, "Input should be a valid integer, unable to parse string as an integer", item);
      return std::nullopt;
    }
  } else {
    v.add_error("int_type", path, "Input should be a valid integer", item);
    return std::nullopt;
  }
  // Far beyond any document count; refused as an order later, never cast out of range.
  if (std::fabs(value) > 9e15) return std::numeric_limits<int64_t>::max();
  // At this size the cast is well defined, and whole numbers up to 9e15 are held exactly by a
  // double (the limit is 2^53, about 9.007e15), so no index is altered on the way.
  return static_cast<int64_t>(value);
}

Response reorder_merge_documents(const PdfMergerService& service, Request& req) {
  auto v = http::Validator::for_json_body(req);
  const std::string session_id = v.required_string("session_id", http::StringRule().match(SESSION_ID_PATTERN));
  const Json items = v.required_list("order");
  if (auto raw = v.object().find("order"); raw != v.object().end() && raw->is_array() && raw->empty()) {
    v.add_error("too_short", {Json("order")}, "List should have at least 1 item after validation, not 0", items,
                Json{{"field_type", "List"}, {"min_length", 1}, {"actual_length", 0}});
  }
  std::vector<int64_t> order;
  for (size_t i = 0; i < items.size(); ++i) {
    // The condition tests whether there is a value, not the value itself, so index 0 is kept.
    // Entries that failed are left out, but their errors make v.finish() refuse the request before
    // the shortened order is used.
    if (auto index = order_item(v, items[i], i)) order.push_back(*index);
  }
  v.finish();

  std::optional<services::MergeSessionInfo> info;
  try {
    info = service.reorder(session_id, order);
  } catch (const std::exception& e) {
    http::rethrow_refusal();
    log().error("pdf_merge_reorder_error session_id=" + session_id + " error=" + e.what());
    fail_tool(500, "Failed to reorder");
  }
  // An empty result is an answer and not a failure, so it gives 404 with nothing logged;
  // exceptions took the other way out above.
  if (!info) fail_tool(404, "Session not found");
  return http::json_response(merge_session_json(*info));
}

Response remove_merge_document(const PdfMergerService& service, Request& req) {
  auto v = http::Validator::for_json_body(req);
  const std::string session_id = v.required_string("session_id", http::StringRule().match(SESSION_ID_PATTERN));
  const int64_t doc_index = v.required_int("doc_index", http::NumberRule().ge(0));
  v.finish();
  auto info = service.remove_document(session_id, doc_index);
  // One message covers both cases, since the empty result does not tell an unknown session from an
  // unknown document.
  if (!info) fail_tool(404, "Session or document not found");
  return http::json_response(merge_session_json(*info));
}

Response execute_merge(const PdfMergerService& service, Request& req) {
  auto v = http::Validator::for_json_body(req);
  const std::string session_id = v.required_string("session_id", http::StringRule().match(SESSION_ID_PATTERN));
  // The default applies when the client sends no name.
  const std::string output_filename = v.optional_string("output_filename").value_or("merged.pdf");
  v.finish();

  services::MergeResult result;
  try {
    result = service.merge(session_id, output_filename, req.stop_token.should_stop());
  } catch (const std::exception& e) {
    http::rethrow_refusal();
    log().error("pdf_merge_error session_id=" + session_id + " error=" + e.what());
    fail_tool(500, "Failed to merge PDFs");
  }
  // The merged PDF is not part of this reply. The client fetches it from download_url, which must
  // match the prefix and the download route registered in add_merge_routes.
  return http::json_response(Json{{"session_id", result.session_id},
                                  {"filename", result.filename},
                                  {"page_count", result.page_count},
                                  {"file_size", result.file_size},
                                  {"doc_count", result.doc_count},
                                  {"download_url", "/api/tools/pdf/merge/" + session_id + "/download"}});
}

Response download_merged_file(const PdfMergerService& service, Request& req) {
  auto v = http::Validator::for_params(req, http::Source::Path);
  const std::string session_id = session_param(v);
  v.finish();
  auto file = service.get_merged_file(session_id);
  if (!file) fail_tool(404, "Merged file not found");
  // The file can vanish between the lookup and this read, for instance through a cleanup request,
  // so a failed read gets the same 404 as a failed lookup.
  std::optional<std::string> bytes = storage::read_file_if_exists(file->path);
  if (!bytes) fail_tool(404, "Merged file not found");
  return http::bytes_response(std::move(*bytes), "application/pdf", file->download_name);
}

Response cleanup_merge_session(const PdfMergerService& service, Request& req) {
  auto v = http::Validator::for_params(req, http::Source::Path);
  const std::string session_id = session_param(v);
  v.finish();
  service.cleanup(session_id);
  return http::json_response(Json{{"status", "cleaned"}});
}

void add_merge_routes(http::Router& router) {
  // One service for the life of the process; it keeps its state in the session directories.
  auto merger = std::make_shared<const PdfMergerService>();
  merger->cleanup_stale_sessions(services::TOOL_SESSION_MAX_AGE_SECONDS);
  router.post("/merge/add", [merger](Request& req) { return merge_add_document(*merger, req); });
  router.post("/merge/reorder", [merger](Request& req) { return reorder_merge_documents(*merger, req); });
  router.post("/merge/remove", [merger](Request& req) { return remove_merge_document(*merger, req); });
  router.post("/merge/execute", [merger](Request& req) { return execute_merge(*merger, req); });
  // This parameter sits in the same place as the fixed words "add", "reorder", "remove" and
  // "execute" above; the HTTP method keeps them apart, as those are POST routes.
  router.get("/merge/{session_id}", [merger](Request& req) { return get_merge_session(*merger, req); });
  router.get("/merge/{session_id}/download", [merger](Request& req) { return download_merged_file(*merger, req); });
  router.del("/merge/{session_id}", [merger](Request& req) { return cleanup_merge_session(*merger, req); });
}

}  // namespace

// Builds the router with both tool sets. Registering the routes also creates the two services and
// clears their old sessions, so calling this does more than fill a table. Errors are put under the
// same "error" key that fail_tool uses.
http::Router make_pdf_tools_router() {
  http::Router router("/api/tools/pdf", "pdf-tools");
  router.answer_errors_under("error");
  add_split_routes(router);
  add_merge_routes(router);
  return router;
}

}  // namespace velmora::api

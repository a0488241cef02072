// Batch detection over many documents of a matter, reported as an event stream. A batch is
// run by its own stream (there is no background worker); its manifest records where it got
// to, and cancelling only marks the manifest, which the stream checks before each document.
#include <cmath>
#include <memory>
#include <set>

#include "api/routes/documents.h"
#include "api/routes/routers.h"
#include "api/schemas.h"
#include "engine/pii_engine/redaction_service.h"
#include "http/validation.h"
#include "storage/audit_logger.h"
#include "storage/batch_store.h"
#include "storage/locks.h"
#include "storage/matter_store.h"
#include "storage/path_guard.h"
#include "util/log.h"
#include "util/text.h"
#include "util/time.h"

namespace velmora::api {
namespace {

using http::Request;
using http::Response;

Logger& logger() {
  static Logger log("velmora.batch");
  return log;
}

enum class BatchKind { Existing, Upload };

/// An event of the stream: `event`, `ts` and `batch_id` first, then `fields` in order.
Json batch_event(const std::string& name, const std::string& batch_id, const Json& fields = Json::object()) {
  Json e = Json::object();
  e["event"] = name;
  e["ts"] = now_iso();
  e["batch_id"] = batch_id;
  for (const auto& [key, value] : fields.items()) e[key] = value;
  return e;
}

std::optional<std::string> working_text(const std::string& matter_id, const std::string& doc_id) {
  try {
    return storage::get_document_text(matter_id, doc_id);
  } catch (const storage::PathTraversalError&) {
    return std::nullopt;
  }
}

std::string document_filename(const std::string& matter_id, const std::string& doc_id) {
  std::optional<Json> doc;
  try {
    doc = storage::get_document(matter_id, doc_id);
  } catch (const storage::PathTraversalError&) {
  }
  if (doc && doc->contains("filename") && (*doc)["filename"].is_string()) return (*doc)["filename"];
  return "unknown";
}

bool only_whitespace(const std::string& text) { return strip(text).empty(); }

/// Runs the batch inside its stream. Returns early when the client has gone.
void run_batch(http::EventSink& sink, const engine::PIIRedactionService& service, const std::string& matter_id,
               const Json& manifest, BatchKind kind, const Json& uploaded_ids) {
  const std::string batch_id = manifest["batch_id"];
  std::vector<std::string> doc_ids;
  for (const auto& d : manifest["documents"]) doc_ids.push_back(d["doc_id"]);
  const auto total = static_cast<int64_t>(doc_ids.size());
  // The matter's detection configuration as it stands when the batch starts.
  const auto settings = engine::load_detection_settings(matter_id);

  storage::update_batch(matter_id, batch_id, Json{{"status", "running"}});
  Json started{{"total_documents", total}};
  if (kind == BatchKind::Upload) started["uploaded_doc_ids"] = uploaded_ids;
  if (!sink.send(batch_event("batch.started", batch_id, started))) return;

  int64_t completed = 0, failed = 0;
  for (const auto& doc_id : doc_ids) {
    std::optional<Json> current = storage::get_batch(matter_id, batch_id);
    if (current && current->value("status", std::string()) == "cancelled") {
      for (const auto& d : (*current)["documents"])
        if (d.value("status", std::string()) == "queued")
          storage::update_doc_status(matter_id, batch_id, d.value("doc_id", std::string()), "cancelled");
      sink.send(batch_event("batch.cancelled", batch_id, Json{{"completed_before_cancel", completed}}));
      return;
    }
    const std::string filename = document_filename(matter_id, doc_id);
    storage::update_doc_status(matter_id, batch_id, doc_id, kind == BatchKind::Existing ? "extracting" : "detecting");
    if (!sink.send(batch_event("document.started", batch_id, Json{{"doc_id", doc_id}, {"filename", filename}}))) return;

    bool gone = false;
    try {
      const std::optional<std::string> text = working_text(matter_id, doc_id);
      if (!text || only_whitespace(*text)) throw std::runtime_error("Document has no extractable text");
      if (kind == BatchKind::Existing) storage::update_doc_status(matter_id, batch_id, doc_id, "detecting");
      gone = !sink.send(batch_event("document.stage_changed", batch_id,
                                    Json{{"doc_id", doc_id}, {"stage", "detecting"},
                                         {"stage_label", "Detecting sensitive information"}}));
      if (gone) return;
      const auto detections = service.detect_entities_structured(*text, 3, *settings);
      std::set<std::string> distinct;
      int64_t ambiguous = 0;
      for (const auto& d : detections) {
        distinct.insert(d.text);
        if (d.ambiguous) ++ambiguous;
      }
      const auto found = static_cast<int64_t>(distinct.size());
      storage::log_event(matter_id, "detection.completed",
                         Json{{"doc_id", doc_id}, {"entities_found", found}, {"ambiguous", ambiguous}});
      storage::update_doc_status(matter_id, batch_id, doc_id, "completed");
      ++completed;
      gone = !sink.send(batch_event("document.completed", batch_id,
                                    Json{{"doc_id", doc_id}, {"entities_found", found}, {"ambiguous_count", ambiguous}}));
    } catch (const std::exception& e) {
      logger().warning("Batch doc " + doc_id + " failed: " + e.what());
      storage::update_doc_status(matter_id, batch_id, doc_id, "failed", std::string(e.what()));
      ++failed;
      gone = !sink.send(batch_event("document.failed", batch_id,
                                    Json{{"doc_id", doc_id}, {"error", e.what()}, {"recoverable", false}}));
    }
    if (gone) return;
    const auto percent = static_cast<int64_t>(std::nearbyint(static_cast<double>(completed + failed) * 100.0 /
                                                             static_cast<double>(total)));  // ties to even
    if (!sink.send(batch_event("batch.progress", batch_id,
                               Json{{"total_documents", total}, {"completed_documents", completed},
                                    {"failed_documents", failed}, {"percent", percent}})))
      return;
  }

  storage::update_batch(matter_id, batch_id,
                        Json{{"status", failed > 0 ? "partial_failed" : "completed"},
                             {"completed_documents", completed},
                             {"failed_documents", failed}});
  if (failed == 0) {
    sink.send(batch_event("batch.completed", batch_id,
                          Json{{"total_documents", total}, {"completed_documents", completed}, {"failed_documents", 0}}));
    return;
  }
  const Json final_state = storage::get_batch(matter_id, batch_id).value_or(Json::object());
  Json failed_ids = Json::array(), summaries = Json::array();
  for (const auto& d : final_state.value("documents", Json::array())) {
    if (d.value("status", std::string()) != "failed") continue;
    failed_ids.push_back(d.value("doc_id", std::string()));
    const Json error = d.value("error", Json());
    summaries.push_back(error.is_string() ? error.get<std::string>() : std::string());
  }
  Json fields{{"total_documents", total}, {"completed_documents", completed}, {"failed_documents", failed},
              {"failed_document_ids", failed_ids}};
  if (kind == BatchKind::Existing) fields["error_summaries"] = summaries;
  sink.send(batch_event("batch.partial_failed", batch_id, fields));
}

Response stream_batch(std::shared_ptr<const engine::PIIRedactionService> service, const std::string& matter_id,
                      Json manifest, BatchKind kind, Json uploaded_ids) {
  return http::event_stream([service, matter_id, manifest = std::move(manifest), kind,
                             uploaded_ids = std::move(uploaded_ids)](http::EventSink& sink) {
    try {
      run_batch(sink, *service, matter_id, manifest, kind, uploaded_ids);
    } catch (const std::exception& e) {
      // Outside any one document (a manifest that vanished, say): the stream ends here.
      logger().error("Batch " + manifest["batch_id"].get<std::string>() + " stopped: " + e.what());
    }
  });
}

Response start_batch(const std::shared_ptr<const engine::PIIRedactionService>& service, Request& req) {
  auto v = http::Validator::for_json_body(req);
  const Json items = v.required_list("doc_ids");
  std::vector<std::string> doc_ids;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].is_string()) doc_ids.push_back(items[i]);
    else v.add_error("string_type", {Json("doc_ids"), Json(i)}, "Input should be a valid string", items[i]);
  }
  v.finish();
  const std::string& matter_id = req.path_param("matter_id");
  require_matter(matter_id);
  if (doc_ids.empty()) http::fail(400, "doc_ids must not be empty");
  for (const auto& id : doc_ids)
    if (!working_text(matter_id, id)) http::fail(404, "Document " + id + " not found");
  Json manifest = storage::create_batch(matter_id, doc_ids);
  return stream_batch(service, matter_id, std::move(manifest), BatchKind::Existing, Json());
}

Response upload_batch(const std::shared_ptr<const engine::PIIRedactionService>& service, Request& req) {
  const std::string& matter_id = req.path_param("matter_id");
  require_matter(matter_id);
  struct Part {
    std::string filename;
    const std::string* content;
  };
  std::vector<Part> parts;
  for (const auto* f : req.files_named("files")) parts.push_back({f->filename, &f->content});
  // A part without a file name arrives as a plain form field.
  std::optional<std::string> unnamed = req.form_field("files");
  if (unnamed) parts.push_back({"", &*unnamed});
  if (parts.empty()) http::fail(400, "No files provided");

  // Every file is read before any is stored: one that is too large or cannot be read refuses
  // the whole batch and leaves the matter as it was.
  std::vector<parsers::ExtractedText> texts;
  std::vector<std::vector<parsers::OcrPageDetection>> pdf_pages;
  for (const auto& part : parts) {
    const std::string filename = part.filename.empty() ? "unnamed" : part.filename;
    if (part.content->size() > HARD_LIMIT_BYTES) http::fail(413, "File " + filename + " exceeds the 500 MB limit");
    pdf_pages.emplace_back();
    texts.push_back(parse_file(filename, *part.content, &pdf_pages.back()));
  }
  std::vector<std::string> new_ids;
  for (size_t i = 0; i < parts.size(); ++i) {
    const auto& part = parts[i];
    const std::string filename = part.filename.empty() ? "unnamed" : part.filename;
    const parsers::ExtractedText& extracted = texts[i];
    Json record = storage::save_document(matter_id, filename, *part.content, extracted.text);
    const std::string doc_id = record["doc_id"];
    store_parts_of_saved(matter_id, record, extracted);
    if (upload_extension(filename) == "pdf") write_upload_ocr_manifest(matter_id, doc_id, pdf_pages[i], false);
    new_ids.push_back(doc_id);
  }
  Json manifest = storage::create_batch(matter_id, new_ids);
  Json uploaded = Json::array();
  for (const auto& id : new_ids) uploaded.push_back(id);
  return stream_batch(service, matter_id, std::move(manifest), BatchKind::Upload, std::move(uploaded));
}

/// The manifest, with 400 "Invalid batch ID" for a refused identifier and 404 when missing.
Json load_batch(const std::string& matter_id, const std::string& batch_id) {
  std::optional<Json> manifest;
  try {
    manifest = storage::get_batch(matter_id, batch_id);
  } catch (const storage::PathTraversalError&) {
    http::fail(400, "Invalid batch ID");
  }
  if (!manifest) http::fail(404, "Batch not found");
  return *manifest;
}

Response list(Request& req) {
  const std::string& matter_id = req.path_param("matter_id");
  require_matter(matter_id);
  Json out = Json::array();
  for (auto& m : storage::list_batches(matter_id)) out.push_back(std::move(m));
  return http::json_response(out);
}

Response get(Request& req) {
  const std::string& matter_id = req.path_param("matter_id");
  require_matter(matter_id);
  return http::json_response(load_batch(matter_id, req.path_param("batch_id")));
}

Response cancel(Request& req) {
  const std::string& matter_id = req.path_param("matter_id");
  const std::string& batch_id = req.path_param("batch_id");
  require_matter(matter_id);
  {
    // One critical section, so no update of the running stream falls between the read and
    // the writes.
    storage::MatterLock lock(matter_id);
    const Json manifest = load_batch(matter_id, batch_id);
    const std::string status = manifest.value("status", std::string());
    if (status != "queued" && status != "running") http::fail(409, "Batch is already " + status);
    storage::update_batch(matter_id, batch_id, Json{{"status", "cancelled"}});
    for (const auto& d : manifest.value("documents", Json::array()))
      if (d.value("status", std::string()) == "queued")
        storage::update_doc_status(matter_id, batch_id, d.value("doc_id", std::string()), "cancelled");
  }
  storage::log_event(matter_id, "batch.cancelled", Json{{"batch_id", batch_id}});
  return http::json_response(Json{{"status", "cancelled"}, {"batch_id", batch_id}});
}

}  // namespace

http::Router make_batch_router() {
  http::Router router("/api/cases/{matter_id}/batch", "batch");
  // One detection service for every batch of the process.
  auto service = std::make_shared<const engine::PIIRedactionService>();
  router.post("", [service](Request& req) { return start_batch(service, req); });
  router.post("/upload", [service](Request& req) { return upload_batch(service, req); });
  router.get("", list);
  router.get("/{batch_id}", get);
  router.post("/{batch_id}/cancel", cancel);
  return router;
}

}  // namespace velmora::api

// Batch detection over many documents of a matter, reported as an event stream. A batch is
// run by its own stream, whose detection runs ahead on one worker per core; its manifest
// records where it got to, and cancelling marks the manifest and tells the stream, which
// checks before each document.
#include <sched.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "api/routes/routers.h"
#include "api/routes/shared.h"
#include "http/validation.h"
#include "parsers/file_types.h"
#include "redaction/redaction_service.h"
#include "storage/audit_logger.h"
#include "storage/batch_store.h"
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

// Existing batches name documents the matter already holds; Upload batches store their documents
// in the same request. The kind decides a document's first status, whether batch.started carries
// uploaded_doc_ids, and whether batch.partial_failed carries error_summaries.
enum class BatchKind { Existing, Upload };

/// An event of the stream: `event`, `ts` and `batch_id` first, then `fields` in order.
Json batch_event(const std::string& name, const std::string& batch_id, const Json& fields = Json::object()) {
  Json e = Json::object();
  e["event"] = name;
  e["ts"] = now_iso();
  e["batch_id"] = batch_id;
  // Copied last, so a field called event, ts or batch_id would replace the value set above.
  for (const auto& [key, value] : fields.items()) e[key] = value;
  return e;
}

// A refused identifier reads the same as a document that is not there: start_batch answers both
// with 404, and run_batch records both as a failure of that one document. Other exceptions pass
// through.
std::optional<std::string> working_text(const std::string& matter_id, const std::string& doc_id) {
  try {
    return storage::get_document_text(matter_id, doc_id);
  } catch (const storage::PathTraversalError&) {
    return std::nullopt;
  }
}

std::string document_filename(const std::string& matter_id, const std::string& doc_id) {
  std::optional<storage::DocumentRecord> doc;
  try {
    doc = storage::read_document(matter_id, doc_id);
  } catch (const storage::PathTraversalError&) {
  }
  if (doc && doc->filename) return *doc->filename;
  return "unknown";
}

bool only_whitespace(const std::string& text) { return strip(text).empty(); }

/// Batches whose cancellation was asked for in this process: a running stream looks here
/// before each document rather than reading its whole manifest again.
class CancelledBatches {
 public:
  void add(const std::string& id) {
    std::lock_guard lock(m_mu);
    m_ids.insert(id);
  }
  bool contains(const std::string& id) const {
    std::lock_guard lock(m_mu);
    return m_ids.count(id) > 0;
  }
  void remove(const std::string& id) {
    std::lock_guard lock(m_mu);
    m_ids.erase(id);
  }

 private:
  mutable std::mutex m_mu;
  std::set<std::string> m_ids;
};

CancelledBatches& cancelled_batches() {
  static CancelledBatches batches;
  return batches;
}

/// The cores this thread may run on (its affinity, which a container or `taskset` narrows).
size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<size_t>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

/// What detection made of one document of a batch.
struct Outcome {
  enum class Kind { Detected, NoText, Failed } kind = Kind::Detected;
  std::string error;
  int64_t found = 0;
  int64_t ambiguous = 0;
  int64_t elapsed_ms = 0;  ///< detection alone, as the plain route times it
};

/// Detection of a batch's documents on worker threads, as many as the machine has cores, a
/// few documents ahead of the stream, which takes the outcomes in document order. Workers
/// touch neither the manifest nor the audit log: the stream writes both, in order.
class DetectionAhead {
 public:
  DetectionAhead(const engine::PIIRedactionService& service, const engine::DetectionSettings& settings,
                 const std::string& matter_id, const std::vector<std::string>& doc_ids)
      : m_service(service),
        m_settings(settings),
        m_matter_id(matter_id),
        m_doc_ids(doc_ids),
        m_results(doc_ids.size()) {
    const size_t threads = std::min<size_t>(usable_cores(), doc_ids.size());
    m_window = 2 * threads;
    for (size_t i = 0; i < threads; ++i) m_threads.emplace_back([this] { work(); });
  }
  ~DetectionAhead() {
    {
      std::lock_guard lock(m_mu);
      m_stop = true;
    }
    m_cv.notify_all();
    for (auto& t : m_threads) t.join();
  }
  DetectionAhead(const DetectionAhead&) = delete;
  DetectionAhead& operator=(const DetectionAhead&) = delete;

  /// The outcome of document `i`, once detected; documents are taken in order.
  Outcome take(size_t i) {
    std::unique_lock lock(m_mu);
    m_taken = i;
    m_cv.notify_all();
    m_cv.wait(lock, [&] { return m_results[i].has_value(); });
    return std::move(*m_results[i]);
  }

 private:
  void work() {
    for (;;) {
      size_t i = 0;
      {
        std::unique_lock lock(m_mu);
        m_cv.wait(lock, [&] { return m_stop || m_next >= m_doc_ids.size() || m_next < m_taken + m_window; });
        if (m_stop || m_next >= m_doc_ids.size()) return;
        i = m_next++;
      }
      Outcome outcome = detect(m_doc_ids[i]);
      {
        std::lock_guard lock(m_mu);
        m_results[i] = std::move(outcome);
      }
      m_cv.notify_all();
    }
  }

  Outcome detect(const std::string& doc_id) const {
    Outcome out;
    try {
      const std::optional<std::string> text = working_text(m_matter_id, doc_id);
      if (!text || only_whitespace(*text)) {
        out.kind = Outcome::Kind::NoText;
        out.error = "Document has no extractable text";
        return out;
      }
      const auto begin = std::chrono::steady_clock::now();
      // Read in pieces and held compactly, as the plain route reads a long document: a batch
      // runs one document on each core at once.
      const engine::DetectionList detections = m_service.detect_structured_in_pieces(*text, 3, m_settings);
      out.elapsed_ms = elapsed_ms_since(begin);
      CodePointIndex text_index(*text);
      std::set<std::string> distinct;
      for (size_t i = 0; i < detections.size(); ++i) {
        const engine::Detection d = detections.without_context(i, text_index);
        distinct.insert(d.text);
        if (d.ambiguous) ++out.ambiguous;
      }
      out.found = static_cast<int64_t>(distinct.size());
    } catch (const std::exception& e) {
      out.kind = Outcome::Kind::Failed;
      out.error = e.what();
    }
    return out;
  }

  const engine::PIIRedactionService& m_service;
  const engine::DetectionSettings& m_settings;
  const std::string m_matter_id;
  const std::vector<std::string>& m_doc_ids;
  std::mutex m_mu;
  std::condition_variable m_cv;
  std::vector<std::optional<Outcome>> m_results;
  size_t m_next = 0;
  size_t m_taken = 0;
  size_t m_window = 1;
  bool m_stop = false;
  std::vector<std::thread> m_threads;
};

/// Runs the batch inside its stream. Returns early when the client has gone. The manifest is
/// kept in memory and written when it has grown by an eighth of the documents or a second has
/// passed (and at the end), so that a batch costs the same per document however long it is.
void run_batch(http::EventSink& sink, const engine::PIIRedactionService& service, const std::string& matter_id,
               const storage::BatchManifest& created, BatchKind kind, const Json& uploaded_ids) {
  const std::string batch_id = *created.batch_id;
  struct Forget {
    const std::string& id;
    ~Forget() { cancelled_batches().remove(id); }
  } forget{batch_id};
  storage::BatchManifest manifest = created;
  std::vector<storage::BatchEntry>& entries = manifest.documents;
  std::vector<std::string> doc_ids;
  // A document named twice has its first entry updated both times, as the stored form of a
  // batch has always been read.
  std::map<std::string, size_t> first_entry;
  for (const auto& d : entries) {
    first_entry.emplace(*d.doc_id, doc_ids.size());
    doc_ids.push_back(*d.doc_id);
  }
  const auto total = static_cast<int64_t>(doc_ids.size());
  // The matter's detection configuration as it stands when the batch starts.
  const auto settings = engine::load_detection_settings(matter_id);

  manifest.status = "running";
  bool cancelled_on_disk = !storage::save_batch_progress(matter_id, manifest);
  size_t saved_through = 0;
  auto saved_at = std::chrono::steady_clock::now();
  auto save_now_and_then = [&](size_t done) {
    if ((done - saved_through) * 8 < done && std::chrono::steady_clock::now() - saved_at < std::chrono::seconds(1))
      return;
    cancelled_on_disk = !storage::save_batch_progress(matter_id, manifest);
    saved_through = done;
    saved_at = std::chrono::steady_clock::now();
  };
  Json started{{"total_documents", total}};
  if (kind == BatchKind::Upload) started["uploaded_doc_ids"] = uploaded_ids;
  if (!sink.send(batch_event("batch.started", batch_id, started))) return;

  DetectionAhead ahead(service, *settings, matter_id, doc_ids);
  int64_t completed = 0, failed = 0;
  for (size_t i = 0; i < doc_ids.size(); ++i) {
    const std::string& doc_id = doc_ids[i];
    storage::BatchEntry& entry = entries[first_entry.at(doc_id)];
    if (cancelled_on_disk || cancelled_batches().contains(batch_id)) {
      for (auto& d : entries)
        if (d.status == "queued") d.status = "cancelled";
      manifest.status = "cancelled";
      storage::save_batch_progress(matter_id, manifest);
      sink.send(batch_event("batch.cancelled", batch_id, Json{{"completed_before_cancel", completed}}));
      return;
    }
    const std::string filename = document_filename(matter_id, doc_id);
    entry.status = kind == BatchKind::Existing ? "extracting" : "detecting";
    if (!sink.send(batch_event("document.started", batch_id, Json{{"doc_id", doc_id}, {"filename", filename}}))) return;

    Outcome outcome = ahead.take(i);
    bool gone = false;
    if (outcome.kind != Outcome::Kind::NoText) {
      entry.status = "detecting";
      gone = !sink.send(batch_event(
          "document.stage_changed", batch_id,
          Json{{"doc_id", doc_id}, {"stage", "detecting"}, {"stage_label", "Detecting sensitive information"}}));
      if (gone) return;
    }
    if (outcome.kind == Outcome::Kind::Detected) {
      storage::log_event(matter_id, "detection.completed",
                         Json{{"doc_id", doc_id},
                              {"entities_found", outcome.found},
                              {"ambiguous", outcome.ambiguous},
                              {"elapsed_ms", outcome.elapsed_ms}});
      entry.status = "completed";
      ++completed;
      gone = !sink.send(batch_event(
          "document.completed", batch_id,
          Json{{"doc_id", doc_id}, {"entities_found", outcome.found}, {"ambiguous_count", outcome.ambiguous}}));
    } else {
      logger().warning("Batch doc " + doc_id + " failed: " + outcome.error);
      entry.status = "failed";
      entry.error = outcome.error;
      ++failed;
      gone = !sink.send(batch_event("document.failed", batch_id,
                                    Json{{"doc_id", doc_id}, {"error", outcome.error}, {"recoverable", false}}));
    }
    save_now_and_then(i + 1);
    if (gone) return;
    const auto percent = static_cast<int64_t>(
        std::nearbyint(static_cast<double>(completed + failed) * 100.0 / static_cast<double>(total)));  // ties to even
    if (!sink.send(batch_event("batch.progress", batch_id,
                               Json{{"total_documents", total},
                                    {"completed_documents", completed},
                                    {"failed_documents", failed},
                                    {"percent", percent}})))
      return;
  }

  manifest.status = failed > 0 ? "partial_failed" : "completed";
  storage::save_batch_progress(matter_id, manifest);
  if (failed == 0) {
    sink.send(
        batch_event("batch.completed", batch_id,
                    Json{{"total_documents", total}, {"completed_documents", completed}, {"failed_documents", 0}}));
    return;
  }
  Json failed_ids = Json::array(), summaries = Json::array();
  for (const auto& d : entries) {
    if (d.status != "failed") continue;
    failed_ids.push_back(d.doc_id.value_or(""));
    summaries.push_back(d.error.value_or(""));
  }
  Json fields{{"total_documents", total},
              {"completed_documents", completed},
              {"failed_documents", failed},
              {"failed_document_ids", failed_ids}};
  if (kind == BatchKind::Existing) fields["error_summaries"] = summaries;
  sink.send(batch_event("batch.partial_failed", batch_id, fields));
}

Response stream_batch(std::shared_ptr<const engine::PIIRedactionService> service, const std::string& matter_id,
                      storage::BatchManifest manifest, BatchKind kind, Json uploaded_ids) {
  return http::event_stream([service, matter_id, manifest = std::move(manifest), kind,
                             uploaded_ids = std::move(uploaded_ids)](http::EventSink& sink) {
    try {
      run_batch(sink, *service, matter_id, manifest, kind, uploaded_ids);
    } catch (const std::exception& e) {
      // Outside any one document (a manifest that vanished, say): the stream ends here.
      logger().error("Batch " + *manifest.batch_id + " stopped: " + e.what());
    }
  });
}

Response start_batch(const std::shared_ptr<const engine::PIIRedactionService>& service, Request& req) {
  auto v = http::Validator::for_json_body(req);
  const Json items = v.required_list("doc_ids");
  std::vector<std::string> doc_ids;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].is_string())
      doc_ids.push_back(items[i]);
    else
      v.add_error("string_type", {Json("doc_ids"), Json(i)}, "Input should be a valid string", items[i]);
  }
  v.finish();
  const std::string& matter_id = req.path_param("matter_id");
  require_matter(matter_id);
  if (doc_ids.empty()) http::fail(400, "doc_ids must not be empty");
  for (const auto& id : doc_ids)
    if (!working_text(matter_id, id)) http::fail(404, "Document " + id + " not found");
  return stream_batch(service, matter_id, storage::create_batch(matter_id, doc_ids), BatchKind::Existing, Json());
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
    if (part.content->size() > MAX_UPLOAD_BYTES)
      http::fail(413, "File " + filename + " exceeds the " + max_upload_words() + " limit");
    pdf_pages.emplace_back();
    texts.push_back(parse_file(filename, *part.content, &pdf_pages.back(), req.stop_token.should_stop()));
    http::stop_if_requested(req);
  }
  std::vector<std::string> new_ids;
  for (size_t i = 0; i < parts.size(); ++i) {
    const auto& part = parts[i];
    const std::string filename = part.filename.empty() ? "unnamed" : part.filename;
    const parsers::ExtractedText& extracted = texts[i];
    storage::SaveDocumentOptions options;
    if (parsers::file_extension(filename) == "pdf") set_upload_ocr_manifest(options, pdf_pages[i]);
    const storage::ImportedDocument imported =
        storage::import_document(matter_id, filename, *part.content, extracted.text, options);
    const std::string doc_id = *imported.record.doc_id;
    store_parts_of_saved(matter_id, imported, extracted);
    new_ids.push_back(doc_id);
  }
  storage::BatchManifest manifest = storage::create_batch(matter_id, new_ids);
  Json uploaded = Json::array();
  for (const auto& id : new_ids) uploaded.push_back(id);
  return stream_batch(service, matter_id, std::move(manifest), BatchKind::Upload, std::move(uploaded));
}

/// The manifest, with 404 when missing (the store refuses a malformed identifier).
storage::BatchManifest load_batch(const std::string& matter_id, const std::string& batch_id) {
  std::optional<storage::BatchManifest> manifest = storage::get_batch(matter_id, batch_id);
  if (!manifest) http::fail(404, "Batch not found");
  return std::move(*manifest);
}

Response list(Request& req) {
  const std::string& matter_id = req.path_param("matter_id");
  require_matter(matter_id);
  Json out = Json::array();
  for (const auto& m : storage::list_batches(matter_id)) out.push_back(m.to_json());
  return http::json_response(out);
}

Response get(Request& req) {
  const std::string& matter_id = req.path_param("matter_id");
  require_matter(matter_id);
  return http::json_response(load_batch(matter_id, req.path_param("batch_id")).to_json());
}

Response cancel(Request& req) {
  const std::string& matter_id = req.path_param("matter_id");
  const std::string& batch_id = req.path_param("batch_id");
  require_matter(matter_id);
  // A refused identifier answers 400 "Invalid batch ID", a missing batch 404.
  const std::optional<std::string> refused = storage::cancel_batch(matter_id, batch_id);
  if (refused) http::fail(409, "Batch is already " + *refused);
  cancelled_batches().add(batch_id);
  storage::log_event(matter_id, "batch.cancelled", Json{{"batch_id", batch_id}});
  return http::json_response(Json{{"status", "cancelled"}, {"batch_id", batch_id}});
}

}  // namespace

http::Router make_batch_router() {
  http::Router router("/api/cases/{matter_id}/batch", "batch");
  // One detection service for every batch of the process.
  auto service = std::make_shared<const engine::PIIRedactionService>();
  // Each handler holds a share of the service, which keeps it alive after this function returns.
  router.post("", [service](Request& req) { return start_batch(service, req); });
  router.post("/upload", [service](Request& req) { return upload_batch(service, req); });
  router.get("", list);
  router.get("/{batch_id}", get);
  router.post("/{batch_id}/cancel", cancel);
  return router;
}

}  // namespace velmora::api

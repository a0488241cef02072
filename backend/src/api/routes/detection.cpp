// POST /detect and /detect-stream: detection over one stored document of a matter, answered
// at once or streamed as stage events while it runs.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <set>
#include <unordered_map>

#include "api/routes/routers.h"
#include "api/routes/shared.h"
#include "detection/detection.h"
#include "detection/detection_settings.h"
#include "detection/person_variants.h"
#include "http/validation.h"
#include "ner_pass/ner.h"
#include "redaction/identities.h"
#include "redaction/redaction_service.h"
#include "storage/audit_logger.h"
#include "storage/matter_store.h"
#include "storage/path_guard.h"
#include "storage/safe_write.h"
#include "storage/constants.h"
#include "tokens/tokens.h"
#include "util/text.h"
#include "util/time.h"

namespace velmora::api {

using http::Request;
using http::Response;

namespace {

// The id goes out as an event's "stage" and the label as its "stage_label"; both point to string
// literals, so nothing has to own them.
struct Stage {
  const char* id;
  const char* label;
};

/// The stages the stream reports, in order (`_STAGE_LABELS`).
constexpr Stage STAGE_LABELS[] = {
    {"patterns", "Finding patterns (SSNs, addresses, etc.)"},
    {"ner", "Finding names and organizations"},
    {"reconcile", "Connecting related references"},
};
// Must equal the number of entries in STAGE_LABELS: the stream indexes the array up to this value
// and also divides by it to get the percentage.
constexpr int STAGE_TOTAL = 3;

/// A request that passed every check: the document's stored text, not yet stripped.
struct DetectionJob {
  std::string matter_id;
  std::string doc_id;
  int sensitivity = 3;
  std::string text;
  // Shared ownership keeps the configuration alive for a stream that is still running after the
  // handler has returned.
  std::shared_ptr<const engine::DetectionSettings> settings;  ///< the matter's detection configuration
};

/// The checks both routes make, in their order; each failure is an error reply.
DetectionJob prepare(Request& req) {
  auto v = http::Validator::for_params(req, http::Source::Query);
  auto doc_id = v.optional_string("doc_id");
  auto sensitivity = v.optional_int("sensitivity");
  v.finish();

  DetectionJob job;
  job.matter_id = req.path_param("matter_id");
  require_matter(job.matter_id);
  if (!doc_id || doc_id->empty()) http::fail(400, "doc_id query parameter is required");
  job.doc_id = *doc_id;
  std::optional<std::string> text = storage::get_document_text(job.matter_id, job.doc_id);
  if (!text) http::fail(404, "Document not found");
  job.text = std::move(*text);
  // Detection clamps to 1..5 anyway; clamping here keeps huge values from overflowing.
  job.sensitivity = static_cast<int>(std::clamp<int64_t>(sensitivity.value_or(3), 1, 5));
  job.settings = engine::load_detection_settings(job.matter_id);
  return job;
}

/// The two byte forms a reply takes: the plain route's compact wire form, the stream's line form.
struct ReplyForm {
  std::string (*dump)(const Json&);
  const char* item_sep;
  const char* key_sep;
};
const ReplyForm WIRE_FORM{dump_json_wire, ",", ":"};
const ReplyForm LINE_FORM{dump_json_line, ", ", ": "};

/// Where a reply's bytes go as they are written: what `text` holds is handed on whenever it
/// reaches a megabyte, so that a reply many times its input is never held whole. `hand_on`
/// takes the bytes (leaving `text` empty) and returns false when nobody wants them any more.
struct ReplyWriter {
  static constexpr size_t kChunk = size_t{1} << 20;
  std::string text;
  std::function<bool(std::string&)> hand_on;

  /// False once the reply is not wanted any more.
  bool flush_if_full() { return text.size() < kChunk || hand_on(text); }
};

/// What the reply says of the findings besides the findings themselves.
struct DetectionCounts {
  size_t total_entities = 0;
  int ambiguous = 0;
};

/// The matter's stored map; a map that cannot be read marks findings as an empty one would.
/// Detection never depends on it.
engine::EntityMap stored_map(const std::string& matter_id) {
  engine::EntityMap map;
  try {
    std::optional<Json> stored = storage::load_entity_map(matter_id);
    if (stored && stored->is_object() && !stored->empty()) map = engine::EntityMap::from_dict(*stored);
  } catch (const std::exception&) {
  }
  return map;
}

/// Writes the detection result members shared by both replies, in `form`, to `out` (after the
/// reply's opening, before its end). Each finding is written as soon as its record is made and
/// marked from the map (engine::MapMarker), so the reply is never held as a tree. Nothing when
/// the reply stopped being wanted.
std::optional<DetectionCounts> write_detection_result(const std::string& matter_id, const std::string& doc_id,
                                                      const engine::DetectionList& detections,
                                                      CodePointIndex& text_index, const ReplyForm& form,
                                                      ReplyWriter& out) {
  // Category summaries in order of first occurrence, each with its distinct texts.
  std::vector<std::string> categories;
  std::unordered_map<std::string, std::vector<std::string>> values;
  std::unordered_map<std::string, std::set<std::string>> seen;
  std::set<std::string> all_texts;
  for (size_t i = 0; i < detections.size(); ++i) {
    const engine::Detection d = detections.without_context(i, text_index);
    if (!values.count(d.category)) categories.push_back(d.category);
    if (seen[d.category].insert(d.text).second) values[d.category].push_back(d.text);
    all_texts.insert(d.text);
  }
  seen.clear();
  DetectionCounts counts;
  counts.total_entities = all_texts.size();
  all_texts.clear();

  std::string& text = out.text;
  auto key = [&](const char* name) {
    text += '"';
    text += name;
    text += '"';
    text += form.key_sep;
  };
  key("doc_id");
  text += form.dump(Json(doc_id));
  text += form.item_sep;
  key("detections");
  text += '[';
  for (size_t i = 0; i < categories.size(); ++i) {
    const auto& texts = values[categories[i]];
    if (i) text += form.item_sep;
    text += form.dump(Json{{"category", categories[i]},
                           {"type_code", engine::token_label_for(categories[i])},
                           {"values", texts},
                           {"count", texts.size()}});
    if (!out.flush_if_full()) return std::nullopt;
  }
  text += ']';
  values.clear();
  text += form.item_sep;

  const engine::EntityMap map = stored_map(matter_id);
  engine::MapMarker marker(map, text_index);
  marker.reserve(detections.size());
  for (size_t i = 0; i < detections.size(); ++i) marker.note(detections.without_context(i, text_index).to_dict());
  key("structured_detections");
  text += '[';
  for (size_t i = 0; i < detections.size(); ++i) {
    Json record = detections.in_text(i, text_index).to_dict();
    if (marker.mark(record)) ++counts.ambiguous;
    if (i) text += form.item_sep;
    text += form.dump(record);
    if (!out.flush_if_full()) return std::nullopt;
  }
  text += ']';
  const int64_t total = static_cast<int64_t>(detections.size());
  for (const auto& [name, value] : {std::pair<const char*, Json>{"total_entities", counts.total_entities},
                                    {"ambiguous_count", counts.ambiguous},
                                    {"high_confidence_count", total - counts.ambiguous}}) {
    text += form.item_sep;
    key(name);
    text += form.dump(value);
  }
  return counts;
}

using Service = std::shared_ptr<const engine::PIIRedactionService>;

Response detect(const Service& service, Request& req) {
  DetectionJob job = prepare(req);
  const std::string text = strip_bracket_markers(job.text);
  std::string().swap(job.text);  // assigning {} would keep its storage

  const auto begin = std::chrono::steady_clock::now();
  // A client that left while detection ran is answered 503 at the next piece, and nothing is recorded.
  const engine::DetectionList detections = service->detect_structured_in_pieces(
      text, job.sensitivity, *job.settings, [&req] { http::stop_if_requested(req); });
  const int64_t elapsed_ms = elapsed_ms_since(begin);
  CodePointIndex text_index(text);

  // A reply larger than a chunk goes to a file of its own, sent and then removed.
  std::shared_ptr<storage::ScratchFile> file;
  ReplyWriter out;
  out.hand_on = [&](std::string& bytes) {
    if (!file) file = std::make_shared<storage::ScratchFile>(storage::base_dir(), "detect-reply");
    file->append(bytes);
    bytes.clear();
    return true;
  };
  out.text = "{";
  const DetectionCounts counts =
      *write_detection_result(job.matter_id, job.doc_id, detections, text_index, WIRE_FORM, out);
  storage::log_event(job.matter_id, "detection.completed",
                     Json{{"doc_id", job.doc_id},
                          {"entities_found", counts.total_entities},
                          {"ambiguous", counts.ambiguous},
                          {"elapsed_ms", elapsed_ms},
                          {"char_count", code_point_count(text)}});
  out.text += ",\"elapsed_ms\":";
  out.text += dump_json_wire(Json(elapsed_ms));
  out.text += '}';
  Response reply;
  reply.status = 200;
  reply.content_type = "application/json";
  if (file) {
    out.hand_on(out.text);
    reply.file = file->path();
    reply.file_owner = std::move(file);
  } else {
    reply.body = std::move(out.text);
  }
  return reply;
}

Response detect_stream(const Service& service, Request& req) {
  auto job = std::make_shared<DetectionJob>(prepare(req));
  return http::event_stream([service, job](http::EventSink& sink) {
    const std::string started = now_iso();
    Json warnings = Json::array();
    engine::DetectionList detections;
    int64_t elapsed_ms = 0;
    const std::string text = strip_bracket_markers(job->text);
    std::string().swap(job->text);

    for (int i = 0; i < STAGE_TOTAL; ++i) {
      const Stage& stage = STAGE_LABELS[i];
      if (!sink.send(Json{{"event", "stage_changed"},
                          {"ts", started},
                          {"stage", stage.id},
                          {"stage_label", stage.label},
                          {"stage_num", i + 1},
                          {"stage_total", STAGE_TOTAL}})) {
        return;
      }
      if (!sink.send(Json{{"event", "progress"},
                          {"ts", started},
                          {"percent", std::lround(i * 100.0 / STAGE_TOTAL)},
                          {"stage", stage.id},
                          {"warnings", warnings}})) {
        return;
      }
      if (i != 0) continue;
      // This producer runs on a thread of its own, so the server keeps serving meanwhile.
      struct ClientGone {};
      try {
        const auto begin = std::chrono::steady_clock::now();
        detections = service->detect_structured_in_pieces(text, job->sensitivity, *job->settings, [&sink] {
          if (sink.cancelled()) throw ClientGone{};
        });
        elapsed_ms = elapsed_ms_since(begin);
      } catch (const ClientGone&) {
        return;  // nothing more is sent, and nothing is recorded
      } catch (const std::exception& e) {
        sink.send(
            Json{{"event", "error"}, {"ts", now_iso()}, {"message", std::string("Detection failed: ") + e.what()}});
        return;
      }
      size_t low = 0;
      for (size_t d = 0; d < detections.size(); ++d)
        if (detections.confidence(d) < 0.5) ++low;
      if (low > 0) {
        warnings.push_back(std::to_string(low) + " detection(s) have low confidence and may need review");
      }
      // A client that left while detection ran gets nothing more, and nothing is recorded.
      if (sink.cancelled()) return;
    }

    if (!sink.send(Json{{"event", "progress"},
                        {"ts", now_iso()},
                        {"percent", 100},
                        {"stage", "complete"},
                        {"warnings", warnings}})) {
      return;
    }
    // The complete event is the result's members between the event's own and its warnings,
    // sent a part at a time as it is written.
    ReplyWriter out;
    out.hand_on = [&](std::string& bytes) {
      const bool wanted = sink.send_line_part(std::move(bytes), false);
      bytes.clear();
      return wanted;
    };
    out.text = dump_json_line(Json{{"event", "complete"}, {"ts", now_iso()}});
    out.text.back() = ',';
    out.text += ' ';
    CodePointIndex text_index(text);
    const std::optional<DetectionCounts> counts =
        write_detection_result(job->matter_id, job->doc_id, detections, text_index, LINE_FORM, out);
    // A client that left while the result was sent gets nothing more, and nothing is recorded.
    if (!counts) return;
    detections = {};
    storage::log_event(job->matter_id, "detection.completed",
                       Json{{"doc_id", job->doc_id},
                            {"entities_found", counts->total_entities},
                            {"ambiguous", counts->ambiguous},
                            {"elapsed_ms", elapsed_ms}});
    out.text += ", \"warnings\": ";
    out.text += dump_json_line(warnings);
    out.text += '}';
    sink.send_line_part(std::move(out.text), true);
  });
}

}  // namespace

// The router passed in must have {matter_id} in its path, since both handlers read that parameter.
void add_detection_routes(http::Router& router) {
  // Stateless; one instance serves both routes, from any thread.
  auto service = std::make_shared<const engine::PIIRedactionService>();
  // Each handler captures its own shared pointer, so the service outlives this function.
  router.post("/detect", [service](Request& req) { return detect(service, req); });
  router.post("/detect-stream", [service](Request& req) { return detect_stream(service, req); });
}

}  // namespace velmora::api

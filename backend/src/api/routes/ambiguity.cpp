// The user's decisions on findings that detection flagged as ambiguous: encode, leave as
// plain text, or defer. Kept per document in review/ambiguity_decisions.json, one record per
// (text, category, start, end), in the order the keys were first decided.
#include <filesystem>

#include "api/routes/documents.h"
#include "api/routes/routers.h"
#include "api/schemas.h"
#include "http/validation.h"
#include "storage/audit_logger.h"
#include "storage/locks.h"
#include "storage/safe_write.h"
#include "util/time.h"

namespace velmora::api {
namespace {

namespace fs = std::filesystem;
using http::Request;
using http::Response;

/// The document's review directory, created when missing. The document must exist: a
/// decision about a document that is not there would leave a stray directory behind.
fs::path review_dir(const std::string& matter_id, const std::string& doc_id) {
  require_matter(matter_id);
  const fs::path dir = existing_document_dir(matter_id, doc_id) / "review";
  fs::create_directories(dir);
  return dir;
}

/// The stored records; none when the file is missing. A file that does not parse is a
/// server error and stays as it is.
Json read_decisions(const fs::path& file) {
  std::optional<Json> stored = storage::read_json_file(file);
  if (!stored) return Json::array();
  if (!stored->is_object()) throw std::runtime_error("decisions file is not a JSON object");
  auto it = stored->find("decisions");
  if (it == stored->end() || it->is_null()) return Json::array();
  if (!it->is_array()) throw std::runtime_error("decisions member is not an array");
  return *it;
}

int64_t count_deferred(const Json& records) {
  int64_t n = 0;
  for (const auto& r : records)
    if (r.is_object() && r.value("decision", std::string()) == "defer") ++n;
  return n;
}

Response decide(Request& req) {
  auto v = http::Validator::for_json_body(req);
  const std::string text = v.required_string("detection_text", kNonEmptyValue);
  const std::string category = v.required_string("category", kValue);
  const std::string decision = v.required_string("decision", http::StringRule().match("^(encode|leave|defer)$"));
  const int64_t start = v.required_int("start", http::NumberRule().ge(0));
  const int64_t end = v.required_int("end", http::NumberRule().ge(0));
  v.finish();
  const std::string& matter_id = req.path_param("matter_id");
  const std::string& doc_id = req.path_param("doc_id");

  int64_t total = 0, resolved = 0;
  {
    storage::MatterLock lock(matter_id);
    const fs::path file = review_dir(matter_id, doc_id) / "ambiguity_decisions.json";
    Json records = read_decisions(file);
    Json* found = nullptr;
    for (auto& r : records) {
      if (r.is_object() && r.value("text", Json()) == Json(text) && r.value("category", Json()) == Json(category) &&
          r.value("start", Json()) == Json(start) && r.value("end", Json()) == Json(end)) {
        found = &r;
        break;
      }
    }
    if (found) {
      (*found)["decision"] = decision;
      (*found)["decided_at"] = now_iso();
    } else {
      Json record = Json::object();
      record["text"] = text;
      record["category"] = category;
      record["decision"] = decision;
      record["start"] = start;
      record["end"] = end;
      record["decided_at"] = now_iso();
      records.push_back(std::move(record));
    }
    storage::atomic_write_json(file, Json{{"decisions", records}});
    total = static_cast<int64_t>(records.size());
    resolved = total - count_deferred(records);
  }
  storage::log_event(matter_id, "ambiguity.decided",
                     Json{{"doc_id", doc_id}, {"text", text}, {"category", category}, {"decision", decision}});
  Json reply = Json::object();
  reply["status"] = "ok";
  reply["decision"] = decision;
  reply["total"] = total;
  reply["resolved"] = resolved;
  return http::json_response(reply);
}

Response status(Request& req) {
  const std::string& matter_id = req.path_param("matter_id");
  const Json records = read_decisions(review_dir(matter_id, req.path_param("doc_id")) / "ambiguity_decisions.json");
  const auto total = static_cast<int64_t>(records.size());
  const int64_t deferred = count_deferred(records);
  Json reply = Json::object();
  reply["total"] = total;
  reply["resolved"] = total - deferred;
  reply["deferred"] = deferred;
  reply["all_reviewed"] = total > 0 && deferred == 0;
  reply["decisions"] = records;
  return http::json_response(reply);
}

}  // namespace

void add_ambiguity_routes(http::Router& router) {
  router.post("/documents/{doc_id}/ambiguity/decide", decide);
  router.get("/documents/{doc_id}/ambiguity/status", status);
}

}  // namespace velmora::api

// The user's decisions on findings that detection flagged as ambiguous: encode, leave as
// plain text, or defer. Kept per document in review/ambiguity_decisions.json, one record per
// (text, category, start, end), in the order the keys were first decided.
#include <filesystem>

#include "api/routes/routers.h"
#include "api/routes/shared.h"
#include "api/schemas.h"
#include "http/validation.h"
#include "storage/audit_logger.h"
#include "storage/matter_store.h"
#include "util/time.h"

namespace velmora::api {
namespace {

namespace fs = std::filesystem;
using http::Request;
using http::Response;

/// The matter and the document must exist: a decision about a document that is not there
/// would leave a stray directory behind.
void require_document(const std::string& matter_id, const std::string& doc_id) {
  // The matter is checked before the document, and the directory returned by the second call is
  // dropped because only its check matters here.
  require_matter(matter_id);
  existing_document_dir(matter_id, doc_id);
}

Json decisions_json(const storage::AmbiguityDecisions& decisions) {
  Json list = Json::array();
  for (const auto& d : decisions.decisions) list.push_back(d.to_json());
  return list;
}

// Validates the body, then inserts or overwrites one record inside the store's update callback,
// and answers with counts taken from the list that update returns, so no second read is needed.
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

  require_document(matter_id, doc_id);
  const storage::AmbiguityDecisions stored =
      storage::update_decisions(matter_id, doc_id, [&](storage::AmbiguityDecisions& decisions) {
        // All four fields form the key, so the same text at 10 to 14 and at 50 to 54 keeps two
        // separate records, while deciding the same span again overwrites the first decision.
        for (auto& d : decisions.decisions) {
          if (d.text == text && d.category == category && d.start == start && d.end == end) {
            d.decision = decision;
            d.decided_at = now_iso();
            // Leaves only the callback, not the route. The record keeps its place in the list, and
            // skipping the append below prevents a duplicate key.
            return;
          }
        }
        storage::AmbiguityDecision made;
        made.text = text;
        made.category = category;
        made.decision = decision;
        made.start = start;
        made.end = end;
        made.decided_at = now_iso();
        decisions.decisions.push_back(std::move(made));
      });
  const auto total = static_cast<int64_t>(stored.decisions.size());
  // Both "encode" and "leave" count as resolved: with 5 records of which 2 are deferred, this
  // gives 3.
  const int64_t resolved = total - stored.deferred_count();
  // Logged after the update, so an update that throws leaves no event. The audit reader matches
  // this event name exactly, so the two must change together.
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
  const std::string& doc_id = req.path_param("doc_id");
  require_document(matter_id, doc_id);
  const storage::AmbiguityDecisions stored = storage::read_decisions(matter_id, doc_id);
  const auto total = static_cast<int64_t>(stored.decisions.size());
  const int64_t deferred = stored.deferred_count();
  Json reply = Json::object();
  reply["total"] = total;
  reply["resolved"] = total - deferred;
  reply["deferred"] = deferred;
  // With no records the deferred count is also 0, so the test on total keeps an untouched document
  // from being reported as reviewed.
  reply["all_reviewed"] = total > 0 && deferred == 0;
  reply["decisions"] = decisions_json(stored);
  return http::json_response(reply);
}

}  // namespace

// Both handlers read matter_id, which these patterns do not capture, so the router passed in must
// supply it through its own prefix.
void add_ambiguity_routes(http::Router& router) {
  router.post("/documents/{doc_id}/ambiguity/decide", decide);
  router.get("/documents/{doc_id}/ambiguity/status", status);
}

}  // namespace velmora::api

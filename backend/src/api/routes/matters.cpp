/*
 * Serves the matter endpoints under /api/cases: creating, listing, renaming and deleting matters,
 * reading and changing their settings, and reading or adding to their audit log. Handlers keep no
 * state of their own; each takes the matter's id from the path, checks the body through a
 * Validator, and hands the work to the storage layer, whose result becomes the JSON reply. In
 * handlers with a body, finish() comes before the first storage write, so a body that fails
 * validation changes nothing.
 */
#include <string>
#include <vector>

#include "api/profiles.h"
#include "api/routes/routers.h"
#include "api/routes/shared.h"
#include "api/schemas.h"
#include "http/validation.h"
#include "storage/audit_logger.h"
#include "storage/matter_store.h"
#include "storage/path_guard.h"

namespace velmora::api {

using http::Request;
using http::Response;

namespace {

Response list(Request&) { return http::json_response(storage::list_matters()); }

Response create(Request& req) {
  auto v = http::Validator::for_json_body(req);
  std::string name = v.required_string("name", kMatterName);
  v.finish();
  return http::json_response(storage::create_matter(name), 201);
}

Response get(Request& req) { return http::json_response(require_matter(req.path_param("matter_id"))); }

Response rename(Request& req) {
  auto v = http::Validator::for_json_body(req);
  std::string name = v.required_string("name", kMatterName);
  v.finish();
  return http::json_response(found_matter(storage::update_matter(req.path_param("matter_id"), name)).to_json());
}

Response get_settings(Request& req) {
  return http::json_response(found_matter(storage::read_matter(req.path_param("matter_id"))).settings_json());
}

// Partial update: only the keys sent end up in the updates object, so {"default_export_format":
// "pdf"} passes on that one key.
Response update_settings(Request& req) {
  auto v = http::Validator::for_json_body(req);
  auto version = v.optional_string("token_scheme_version", http::StringRule().match("^1\\.0$"));
  auto format = v.optional_string("default_export_format", http::StringRule().match("^(txt|docx|pdf)$"));
  // Read before finish(), so that the profile fields are checked in the same pass as the two
  // fields above.
  Json updates = read_profile_settings(v);
  v.finish();
  if (version) updates["token_scheme_version"] = *version;
  if (format) updates["default_export_format"] = *format;
  // A valid body that names no known setting is refused here instead of reaching storage as an
  // empty update.
  if (updates.empty()) http::fail(400, "No settings to update");
  return http::json_response(
      found_matter(storage::update_matter_settings(req.path_param("matter_id"), updates)).settings_json());
}

Response remove(Request& req) {
  const std::string& matter_id = req.path_param("matter_id");
  int64_t documents = 0;
  // Counted before the deletion, because the documents can't be listed afterwards. An unknown
  // matter leaves the count at 0 and is answered with 404 below.
  if (storage::get_matter(matter_id)) documents = static_cast<int64_t>(storage::list_documents(matter_id).size());
  const bool deleted = storage::delete_matter(matter_id);
  if (!deleted) http::fail(404, kMatterNotFound);
  // Logged only once the deletion has succeeded, so a failed attempt leaves no deletion entry.
  storage::log_matter_deletion(matter_id, documents);
  return http::json_response(Json{{"status", "deleted"}});
}

Response audit(Request& req) {
  const std::string& matter_id = req.path_param("matter_id");
  require_matter(matter_id);
  return http::json_response(storage::read_audit_log(matter_id));
}

// What the front end hands out without a server route making the bytes: a copy to the
// clipboard, a file it saved from a reply. Each leaves the machine's care as surely as an
// export, so each is recorded the same way, with its size and fingerprint.
const std::vector<std::string> kCopyKinds = {"encoded_text", "decoded_text", "document_text"};
const std::vector<std::string> kDownloadKinds = {"encoded_text",  "decoded_text",      "encoded_word",
                                                 "decoded_word",  "document_text",     "document_word",
                                                 "original_file", "kept_encoded_text", "kept_decoded_text"};

// Adds one client-reported event to the matter's audit log and answers 201 with what log_event
// returns. Size and digest are recorded as the client sent them, since the bytes never pass
// through here.
Response record_client_event(Request& req) {
  const std::string& matter_id = req.path_param("matter_id");
  require_matter(matter_id);
  auto v = http::Validator::for_json_body(req);
  if (!v.has("event")) v.add_error("missing", {Json("event")}, "Field required", v.object());
  const std::string event = v.optional_choice("event", {"text.copied", "file.downloaded"}).value_or("");
  const bool copy = event == "text.copied";
  // The event decides which kinds are allowed: "original_file" is accepted with "file.downloaded"
  // but refused with "text.copied".
  auto kind = v.optional_choice("kind", copy ? kCopyKinds : kDownloadKinds);
  if (!v.has("kind")) v.add_error("missing", {Json("kind")}, "Field required", v.object());
  auto doc_id = v.optional_string("doc_id", http::StringRule().min(1).max(64));
  auto filename = v.optional_string("filename", http::StringRule().min(1).max(255));
  // Zero is accepted, so an empty file can be recorded.
  const int64_t size = v.required_int("size", http::NumberRule().ge(0));
  std::string sha256 = v.required_string("sha256", http::StringRule().match("^[0-9a-f]{64}$"));
  v.finish();
  // The document is optional, but one that is named must belong to this matter, or nothing is
  // logged.
  if (doc_id) {
    if (!storage::get_document(matter_id, *doc_id)) http::fail(404, "Document not found");
  }
  Json fields = Json::object();
  fields["kind"] = *kind;
  fields["doc_id"] = doc_id ? Json(*doc_id) : Json(nullptr);
  // A filename sent with a copy event is validated but not recorded. For a download the key is
  // always present, null when no name was given.
  if (!copy) fields["filename"] = filename ? Json(*filename) : Json(nullptr);
  fields["size"] = size;
  fields["sha256"] = sha256;
  return http::json_response(storage::log_event(matter_id, event, fields), 201);
}

}  // namespace

// Paths are relative to the prefix, so "/{matter_id}/audit" answers at
// /api/cases/{matter_id}/audit. The summary routes join the same router and share that prefix.
http::Router make_matters_router() {
  http::Router router("/api/cases", "matters");
  router.get("", list);
  router.post("", create);
  router.get("/{matter_id}", get);
  router.patch("/{matter_id}", rename);
  router.get("/{matter_id}/settings", get_settings);
  router.patch("/{matter_id}/settings", update_settings);
  router.del("/{matter_id}", remove);
  router.get("/{matter_id}/audit", audit);
  router.post("/{matter_id}/audit", record_client_event);
  add_summary_routes(router);
  return router;
}

}  // namespace velmora::api

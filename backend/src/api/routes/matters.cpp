#include "api/routes/routers.h"
#include "api/profiles.h"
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

Response get(Request& req) {
  auto matter = storage::get_matter(req.path_param("matter_id"));
  if (!matter) http::fail(404, "Matter not found");
  return http::json_response(*matter);
}

Response rename(Request& req) {
  auto v = http::Validator::for_json_body(req);
  std::string name = v.required_string("name", kMatterName);
  v.finish();
  std::optional<Json> matter;
  try {
    matter = storage::update_matter(req.path_param("matter_id"), name);
  } catch (const storage::PathTraversalError&) {
    http::fail(400, "Invalid matter ID");
  }
  if (!matter) http::fail(404, "Matter not found");
  return http::json_response(*matter);
}

Response get_settings(Request& req) {
  auto matter = storage::get_matter(req.path_param("matter_id"));
  if (!matter) http::fail(404, "Matter not found");
  auto it = matter->find("settings");
  return http::json_response(it == matter->end() ? Json::object() : *it);
}

Response update_settings(Request& req) {
  auto v = http::Validator::for_json_body(req);
  auto version = v.optional_string("token_scheme_version", http::StringRule().match("^1\\.0$"));
  auto format = v.optional_string("default_export_format", http::StringRule().match("^(txt|docx|pdf)$"));
  Json updates = read_profile_settings(v);
  v.finish();
  if (version) updates["token_scheme_version"] = *version;
  if (format) updates["default_export_format"] = *format;
  if (updates.empty()) http::fail(400, "No settings to update");
  std::optional<Json> matter;
  try {
    matter = storage::update_matter_settings(req.path_param("matter_id"), updates);
  } catch (const storage::PathTraversalError&) {
    http::fail(400, "Invalid matter ID");
  } catch (const storage::ValueError& e) {
    http::fail(400, e.what());
  }
  if (!matter) http::fail(404, "Matter not found");
  return http::json_response((*matter)["settings"]);
}

Response remove(Request& req) {
  bool deleted = false;
  try {
    deleted = storage::delete_matter(req.path_param("matter_id"));
  } catch (const storage::PathTraversalError&) {
    http::fail(400, "Invalid matter ID");
  }
  if (!deleted) http::fail(404, "Matter not found");
  return http::json_response(Json{{"status", "deleted"}});
}

Response audit(Request& req) {
  const std::string& matter_id = req.path_param("matter_id");
  if (!storage::get_matter(matter_id)) http::fail(404, "Matter not found");
  return http::json_response(storage::read_audit_log(matter_id));
}

}  // namespace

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
  add_summary_routes(router);
  return router;
}

}  // namespace velmora::api

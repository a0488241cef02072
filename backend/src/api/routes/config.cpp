// The detection configuration: read the merged configuration, update the global file or a
// matter's own file, reset the global file to the built-in defaults.
#include "api/routes/routers.h"
#include "api/routes/shared.h"
#include "detection/detection_config.h"
#include "http/validation.h"
#include "storage/audit_logger.h"
#include "storage/matter_store.h"

namespace velmora::api {

using http::Request;
using http::Response;

namespace {

// The update body: each field optional, an object when given; other keys are ignored.
// Returns the given fields only, in declaration order.
Json read_update(const Request& req) {
  auto v = http::Validator::for_json_body(req);
  Json update = Json::object();
  for (const char* field :
       {"categories", "engines", "skip_terms", "legal_term_words", "org_indicators", "custom_patterns"}) {
    if (auto value = v.optional_object(field)) update[field] = std::move(*value);
  }
  v.finish();
  if (auto error = engine::validate_config_update(update)) http::fail(422, *error);
  return update;
}

Response get_global(Request&) { return http::json_response(engine::load_config()); }

Response update_global(Request& req) {
  const Json update = read_update(req);
  return http::json_response(engine::update_global_config(update));
}

Response reset_global(Request&) { return http::json_response(engine::reset_global_config()); }

Response get_matter_config(Request& req) {
  const std::string& matter_id = req.path_param("matter_id");
  require_matter(matter_id);
  return http::json_response(engine::load_config(matter_id));
}

Response update_matter_config(Request& req) {
  const Json update = read_update(req);
  const std::string& matter_id = req.path_param("matter_id");
  require_matter(matter_id);
  // Checked again under the lock: a matter deleted meanwhile must not come back as a
  // directory holding only this file.
  const Json merged = engine::update_matter_config(matter_id, update, [&] { require_matter(matter_id); });
  storage::log_event(matter_id, "detection_config.updated");
  return http::json_response(merged);
}

}  // namespace

http::Router make_config_router() {
  http::Router router("/api/config", "config");
  router.get("/detection", get_global);
  router.put("/detection", update_global);
  router.post("/detection/reset", reset_global);
  router.get("/detection/{matter_id}", get_matter_config);
  router.put("/detection/{matter_id}", update_matter_config);
  return router;
}

}  // namespace velmora::api

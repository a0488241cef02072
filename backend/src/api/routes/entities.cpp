// The entity map of a matter as the user reviews and corrects it: list, add by hand, retire,
// correct a canonical value, add an alias, merge look-alikes, or replace the whole map.
// Every change runs load → one map operation → save under the matter's lock, then the audit
// record; a refused request saves and logs nothing.
#include <algorithm>
#include <functional>

#include "api/routes/encode.h"
#include "api/routes/routers.h"
#include "api/schemas.h"
#include "engine/pii_engine/merge_suggestions.h"
#include "engine/pii_engine/tokens.h"
#include "http/validation.h"
#include "storage/audit_logger.h"
#include "storage/locks.h"
#include "storage/matter_store.h"

namespace velmora::api {
namespace {

using http::Request;
using http::Response;

/// The category names of the token table in ascending order.
const std::vector<std::string>& valid_categories() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& entry : engine::CATEGORY_TOKEN_LABEL) out.emplace_back(entry.category);
    std::sort(out.begin(), out.end());
    return out;
  }();
  return names;
}

/// Refuses a category outside the ten with 400 before anything is loaded.
void check_category(const std::string& category) {
  const auto& names = valid_categories();
  if (std::find(names.begin(), names.end(), category) != names.end()) return;
  std::string list = "[";
  for (size_t i = 0; i < names.size(); ++i) list += (i ? ", '" : "'") + names[i] + "'";
  http::fail(400, "Invalid category. Must be one of: " + list + "]");
}

/// One change of the map as a critical section: load, `change` (which may refuse with an
/// HTTP error, leaving the stored map as it was), save.
void change_map(const std::string& matter_id, const std::function<void(engine::EntityMap&)>& change) {
  storage::MatterLock lock(matter_id);
  engine::EntityMap map = load_matter_entity_map(matter_id, EmptyMap::Refuse);
  change(map);
  save_matter_entity_map(matter_id, map);
}

Response list_entities(Request& req) {
  const engine::EntityMap map = load_matter_entity_map(req.path_param("matter_id"), EmptyMap::Refuse);
  Json reply = Json::object();
  reply["entities"] = map.all_active();
  reply["summary"] = map.categories_summary();
  reply["total"] = map.active_count();
  return http::json_response(reply);
}

Response replace_map(Request& req) {
  auto v = http::Validator::for_json_body(req);
  v.finish();
  const std::string& matter_id = req.path_param("matter_id");
  require_matter(matter_id);
  // A map that cannot be read back would make every later entity route fail until it is
  // replaced again, so it is refused here and the stored one stays.
  try {
    engine::EntityMap::from_dict(v.object());
  } catch (const engine::EntityMapError& e) {
    http::fail(400, std::string("Invalid entity map: ") + e.what());
  }
  Json map = v.object();
  storage::MatterLock lock(matter_id);
  storage::save_entity_map(matter_id, map);
  return http::json_response(Json{{"status", "updated"}});
}

Response add_entity(Request& req) {
  auto v = http::Validator::for_json_body(req);
  const std::string category = v.required_string("category");
  const std::string value = v.required_string("real_value");
  v.optional_string("token");  // accepted for older clients and ignored
  v.finish();
  check_category(category);
  const std::string& matter_id = req.path_param("matter_id");
  std::string token;
  change_map(matter_id, [&](engine::EntityMap& map) { token = map.encode(category, value); });
  storage::log_event(matter_id, "entity.added", Json{{"category", category}, {"value", value}, {"token", token}});
  return http::json_response(Json{{"status", "added"}, {"token", token}});
}

Response remove_entity(Request& req) {
  auto v = http::Validator::for_json_body(req);
  const std::string category = v.required_string("category");
  const std::string value = v.required_string("real_value");
  v.finish();
  check_category(category);
  const std::string& matter_id = req.path_param("matter_id");
  change_map(matter_id, [&](engine::EntityMap& map) {
    if (!map.remove_entity(value)) http::fail(404, "Entity not found");
  });
  storage::log_event(matter_id, "entity.retired", Json{{"category", category}, {"value", value}});
  return http::json_response(Json{{"status", "removed"}});
}

Response update_entity(Request& req) {
  auto v = http::Validator::for_json_body(req);
  const std::string token = v.required_string("token");
  const std::string canonical = v.required_string("canonical_value", http::StringRule().min(1));
  v.finish();
  const std::string& matter_id = req.path_param("matter_id");
  change_map(matter_id, [&](engine::EntityMap& map) {
    if (!map.update_canonical(token, canonical)) http::fail(404, "Entity not found");
  });
  storage::log_event(matter_id, "entity.edited", Json{{"token", token}, {"new_canonical", canonical}});
  return http::json_response(Json{{"status", "updated"}, {"token", token}, {"canonical", canonical}});
}

Response add_alias(Request& req) {
  auto v = http::Validator::for_json_body(req);
  const std::string token = v.required_string("token");
  const std::string alias = v.required_string("alias", http::StringRule().min(1));
  v.finish();
  const std::string& matter_id = req.path_param("matter_id");
  change_map(matter_id, [&](engine::EntityMap& map) {
    if (!map.add_alias(token, alias)) http::fail(404, "Entity not found");
  });
  storage::log_event(matter_id, "entity.alias_added", Json{{"token", token}, {"alias", alias}});
  return http::json_response(Json{{"status", "alias_added"}, {"token", token}, {"alias", alias}});
}

/// Suggestions one reply carries at most, the most similar first: a large matter has
/// thousands of look-alike pairs, more than anyone reviews in one list.
constexpr size_t MERGE_SUGGESTION_LIMIT = 200;

/// `total` says how many were found before the limit.
Response suggestions(Request& req) {
  const engine::EntityMap map = load_matter_entity_map(req.path_param("matter_id"), EmptyMap::Refuse);
  engine::MergeSuggestionOptions options;
  options.limit = MERGE_SUGGESTION_LIMIT;
  // A large map takes a while; nobody is waiting once the client has gone or the server stops.
  options.should_stop = req.stop_token.should_stop();
  engine::MergeSuggestions found = engine::suggest_merges(map, options);
  Json reply = Json::object();
  reply["suggestions"] = std::move(found.suggestions);
  reply["total"] = found.total;
  return http::json_response(reply);
}

Response merge_entities(Request& req) {
  auto v = http::Validator::for_json_body(req);
  const std::string category = v.required_string("category");
  const std::string canonical = v.required_string("canonical");
  const std::string variant = v.required_string("variant");
  v.finish();
  check_category(category);
  const std::string& matter_id = req.path_param("matter_id");
  std::string token;
  change_map(matter_id, [&](engine::EntityMap& map) {
    auto kept = map.merge_entities(canonical, variant);
    if (!kept) http::fail(404, "Canonical entity not found");
    token = *kept;
  });
  storage::log_event(matter_id, "entity.merged",
                     Json{{"category", category}, {"canonical", canonical}, {"variant", variant}, {"token", token}});
  return http::json_response(Json{{"status", "merged"}, {"canonical", canonical}, {"token", token}});
}

}  // namespace

http::Router make_entities_router() {
  http::Router router("/api/cases/{matter_id}/entities", "entities");
  router.get("", list_entities);
  router.put("", replace_map);
  router.post("/add", add_entity);
  router.del("/remove", remove_entity);
  router.patch("/update", update_entity);
  router.post("/alias", add_alias);
  router.get("/suggestions", suggestions);
  router.post("/merge", merge_entities);
  return router;
}

}  // namespace velmora::api

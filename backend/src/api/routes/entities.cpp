// The entity map of a matter as the user reviews and corrects it: list, add by hand, retire,
// correct a canonical value, add an alias, merge look-alikes, or replace the whole map.
// Every change runs load → one map operation → save under the matter's lock, then the audit
// record; a refused request saves and logs nothing.
#include <algorithm>
#include <functional>
#include <optional>
#include <set>

#include "api/routes/routers.h"
#include "api/routes/shared.h"
#include "api/schemas.h"
#include "http/validation.h"
#include "redaction/merge_suggestions.h"
#include "storage/audit_logger.h"
#include "storage/matter_store.h"
#include "tokens/tokens.h"
#include "util/text.h"

namespace velmora::api {
namespace {

using http::Request;
using http::Response;

/// The category names of the token table in ascending order.
const std::vector<std::string>& valid_categories() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& entry : CATEGORIES) out.emplace_back(entry.category);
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
  update_matter_entity_map(matter_id, EmptyMap::Refuse, [&](engine::EntityMap& map) {
    change(map);
    return true;
  });
}

Response list_entities(Request& req) {
  const engine::EntityMap map = load_matter_entity_map(req.path_param("matter_id"), EmptyMap::Refuse);
  Json reply = Json::object();
  reply["entities"] = map.all_active();
  reply["summary"] = map.categories_summary();
  reply["total"] = map.active_count();
  // Entities merged into others: their tokens still decode, and each merge can be undone.
  Json merged = Json::array();
  for (const auto& stored : map.entities()) {
    const storage::EntityRecord record = storage::EntityRecord::from_json(stored);
    if (record.status != "merged" || !record.merged_into || !record.type || !record.ordinal) continue;
    merged.push_back(Json{{"token", engine::EntityMap::token_of(stored)},
                          {"canonical", record.canonical.value_or("")},
                          {"merged_into", *record.merged_into}});
  }
  reply["merged"] = std::move(merged);
  return http::json_response(reply);
}

/// The value keys a record stands for: its canonical and its aliases.
std::vector<std::string> record_keys(const storage::EntityRecord& record) {
  std::vector<std::string> keys;
  if (record.canonical) keys.push_back(value_key(*record.canonical));
  for (const auto& alias : record.alias_texts()) keys.push_back(value_key(alias));
  return keys;
}

/// Refuses (422) a replacement that brings a value or alias longer than a value may be, as
/// adding it by hand would be; a value the map held before under the same token stays.
void check_value_lengths(const engine::EntityMap& replacement, const engine::EntityMap& current) {
  for (const auto& given : replacement.entities()) {
    const storage::EntityRecord record = storage::EntityRecord::from_json(given);
    if (!record.type || !record.ordinal) continue;
    const std::string token = engine::EntityMap::token_of(given);
    const Json* old = current.record_with_token(token);
    const std::vector<std::string> known =
        old ? record_keys(storage::EntityRecord::from_json(*old)) : std::vector<std::string>();
    std::vector<std::string> values;
    if (record.canonical) values.push_back(*record.canonical);
    for (const auto& alias : record.alias_texts()) values.push_back(alias);
    for (const auto& value : values) {
      if (code_point_count(value) <= engine::MAX_VALUE_CHARS) continue;
      if (std::find(known.begin(), known.end(), value_key(value)) != known.end()) continue;
      http::fail(422, "A value of " + token + " is longer than " + std::to_string(engine::MAX_VALUE_CHARS) +
                          " characters; a value is a name, number or address of one line");
    }
  }
}

/// A replacement map may correct and extend the stored one, never change what a token given
/// out means: text sent out yesterday must decode tomorrow to the same person. Refuses (409)
/// a record that gives a known token to another value or takes a number already given, and
/// a counter set back to a number already given. Returns the object to store: the body, with
/// the records it left out kept (retired, so that their tokens still decode) and every
/// counter at least where it stood.
Json checked_replacement(const Json& body, const engine::EntityMap& replacement, const engine::EntityMap& current) {
  check_value_lengths(replacement, current);
  Json stored = body;
  Json& entities = stored["entities"];
  if (!entities.is_array()) entities = Json::array();
  std::set<std::string> present;
  for (const auto& given : replacement.entities()) {
    const storage::EntityRecord record = storage::EntityRecord::from_json(given);
    if (!record.type || !record.ordinal) continue;
    const std::string token = engine::EntityMap::token_of(given);
    present.insert(token);
    const Json* old = current.record_with_token(token);
    if (!old) {
      if (*record.ordinal <= current.highest_ordinal_given(*record.type))
        http::fail(409, "Token " + token + " was already given out and can never stand for another value");
      continue;
    }
    const std::string key = record.canonical ? value_key(*record.canonical) : std::string();
    const auto keys = record_keys(storage::EntityRecord::from_json(*old));
    if (std::find(keys.begin(), keys.end(), key) == keys.end())
      http::fail(409, "Token " + token +
                          " stands for another value; a token's value cannot be changed by replacing "
                          "the map (correct it with an edit of that entity instead)");
  }
  if (auto counters = body.find("_next_ordinals"); counters != body.end() && counters->is_object()) {
    for (const auto& [key, value] : counters->items()) {
      if (!value.is_number_integer()) continue;
      const std::string label = engine::EntityMap::label_of_stored_type(key);
      const int64_t given = current.highest_ordinal_given(label);
      if (value.get<int64_t>() <= given)
        http::fail(409, "_next_ordinals of " + label + " must stay above " + std::to_string(given) +
                            ", the highest number already given under it");
    }
  }
  for (const auto& stored_record : current.entities()) {
    storage::EntityRecord kept = storage::EntityRecord::from_json(stored_record);
    if (!kept.type || !kept.ordinal) continue;
    if (present.count(engine::EntityMap::token_of(stored_record))) continue;
    if (engine::EntityMap::is_active(stored_record)) kept.status = "retired";
    entities.push_back(kept.to_json());
  }
  Json& counters = stored["_next_ordinals"];
  if (!counters.is_object()) counters = Json::object();
  for (const auto& [label, next] : current.next_ordinals()) {
    auto it = counters.find(label);
    if (it == counters.end() || !it->is_number_integer() || it->get<int64_t>() < next) counters[label] = next;
  }
  return stored;
}

Response replace_map(Request& req) {
  auto v = http::Validator::for_json_body(req);
  v.finish();
  const std::string& matter_id = req.path_param("matter_id");
  require_matter(matter_id);
  // A map that cannot be read back would make every later entity route fail until it is
  // replaced again, so it is refused here and the stored one stays.
  std::optional<engine::EntityMap> replacement;
  try {
    replacement = engine::EntityMap::from_dict(v.object());
  } catch (const engine::EntityMapError& e) {
    http::fail(400, std::string("Invalid entity map: ") + e.what());
  }
  storage::update_entity_map(matter_id, [&](const std::optional<Json>&) -> std::optional<Json> {
    const engine::EntityMap current = load_matter_entity_map(matter_id, EmptyMap::Allow);
    return checked_replacement(v.object(), *replacement, current);
  });
  return http::json_response(Json{{"status", "updated"}});
}

Response add_entity(Request& req) {
  auto v = http::Validator::for_json_body(req);
  const std::string category = v.required_string("category");
  const std::string value = v.required_string("real_value", kValue);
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
  const std::string canonical = v.required_string("canonical_value", kNonEmptyValue);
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
  const std::string alias = v.required_string("alias", kNonEmptyValue);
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

/// Undoes a merge: the merged token is an entity of its own again, with its own value.
Response unmerge_entity(Request& req) {
  auto v = http::Validator::for_json_body(req);
  const std::string token = v.required_string("token");
  v.finish();
  const std::string& matter_id = req.path_param("matter_id");
  std::string canonical;
  change_map(matter_id, [&](engine::EntityMap& map) {
    if (!map.unmerge(token)) http::fail(404, "Merged entity not found");
    canonical = storage::EntityRecord::from_json(*map.record_with_token(token)).canonical.value_or("");
  });
  storage::log_event(matter_id, "entity.unmerged", Json{{"token", token}});
  return http::json_response(Json{{"status", "unmerged"}, {"token", token}, {"canonical", canonical}});
}

/// Remembers that the entities of `tokens` are not one ("Keep apart"), so that neither the
/// merge suggestions nor consolidation propose any two of them together again.
Response keep_apart(Request& req) {
  auto v = http::Validator::for_json_body(req);
  const Json items = v.required_list("tokens");
  std::vector<std::string> tokens;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].is_string())
      tokens.push_back(items[i].get<std::string>());
    else
      v.add_error("string_type", {Json("tokens"), Json(i)}, "Input should be a valid string", items[i]);
  }
  v.finish();
  if (tokens.size() < 2) http::fail(400, "Name at least two tokens to keep apart");
  const std::string& matter_id = req.path_param("matter_id");
  change_map(matter_id, [&](engine::EntityMap& map) {
    for (const auto& token : tokens)
      if (!map.record_with_token(token)) http::fail(404, "Entity not found");
    for (size_t a = 0; a < tokens.size(); ++a)
      for (size_t b = a + 1; b < tokens.size(); ++b) map.keep_apart(tokens[a], tokens[b]);
  });
  storage::log_event(matter_id, "entity.kept_apart", Json{{"tokens", tokens}});
  return http::json_response(Json{{"status", "kept_apart"}, {"tokens", tokens}});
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
  router.post("/unmerge", unmerge_entity);
  router.post("/keep-apart", keep_apart);
  return router;
}

}  // namespace velmora::api

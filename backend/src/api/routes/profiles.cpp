// The routes of the output profiles beside encode, decode and the encoded originals:
//
// POST /api/cases/{matter_id}/profile/minor   body {"token": "[[PERSON:001]]", "minor": true}
//   Marks a person of the map as a minor (a public filing writes a minor's initials) or clears
//   the mark. 200: {"token", "minor"}. Errors: 404 "Matter not found", 404 "Entity not found",
//   400 "Only a person can be marked as a minor", 422. Audit "entity.minor_marked" {token, minor}.
//
// POST /api/cases/{matter_id}/profile/preview
//   body {"profile"?, "criminal"?, "findings": [{"text", "category", "token"?}, ...]}
//   What each finding becomes in the profile (the request's, else the matter's), for the
//   review: 200 {"profile", "findings": [{"text", "category", "token" (when the map holds the
//   value), "minor" (persons), "becomes"}, ...]}.
//   Errors: 404 "Matter not found", 422.
//
// GET /api/cases/{matter_id}/documents/{doc_id}/reference-list
//   The reference list of the document's last public-filing original (the values redacted,
//   their replacements and where they were): 200 {"doc_id", "items": [...]}. It is kept
//   apart from the filing, which never carries it. Errors: 404 "Matter not found",
//   400 "Invalid document ID", 404 "Document not found", 404 "Reference list not found".
#include "api/profiles.h"
#include "api/routes/routers.h"
#include "api/routes/shared.h"
#include "storage/audit_logger.h"
#include "tokens/tokens.h"
#include "util/text.h"

namespace velmora::api {

using http::Request;
using http::Response;

namespace {

Response mark_minor(Request& req) {
  auto v = http::Validator::for_json_body(req);
  const std::string token = v.required_string("token");
  const auto minor = v.optional_bool("minor");
  if (!minor && !v.has("minor")) v.add_error("missing", {Json("minor")}, "Field required", v.object());
  v.finish();
  const std::string& matter_id = req.path_param("matter_id");
  require_matter(matter_id);
  update_matter_entity_map(matter_id, EmptyMap::Allow, [&](engine::EntityMap& map) {
    Json* stored = nullptr;
    for (auto& entity : map.entities())
      if (engine::EntityMap::is_active(entity) && engine::EntityMap::token_of(entity) == token) stored = &entity;
    if (!stored) http::fail(404, "Entity not found");
    storage::EntityRecord record = storage::EntityRecord::from_json(*stored);
    if (record.category.value_or(record.type.value_or("")) != "PERSON")
      http::fail(400, "Only a person can be marked as a minor");
    if (*minor)
      record.minor = true;
    else
      record.minor.reset();
    *stored = record.to_json();
    return true;
  });
  storage::log_event(matter_id, "entity.minor_marked", Json{{"token", token}, {"minor", *minor}});
  return http::json_response(Json{{"token", token}, {"minor", *minor}});
}

Response preview(Request& req) {
  auto v = http::Validator::for_json_body(req);
  const ProfileChoice choice = read_profile_choice(v);
  const Json items = v.required_list("findings");
  struct Finding {
    std::string text, category, token;
  };
  std::vector<Finding> findings;
  for (size_t i = 0; i < items.size(); ++i) {
    http::Validator iv(items[i].is_object() ? items[i] : Json::object(), {Json("body"), Json("findings"), Json(i)});
    Finding f;
    f.text = iv.required_string("text");
    f.category = iv.required_string("category");
    f.token = iv.optional_string("token").value_or("");
    v.absorb(iv);
    findings.push_back(std::move(f));
  }
  v.finish();
  const std::string& matter_id = req.path_param("matter_id");
  require_matter(matter_id);
  const engine::EntityMap map = load_matter_entity_map(matter_id, EmptyMap::Allow);
  std::string sample;
  for (const auto& f : findings) sample += f.text + "\n";
  const ProfileSetup setup = profile_setup(matter_id, choice, sample);
  const engine::ProfilePlan plan(map, setup.options);
  Json out = Json::array();
  for (const auto& f : findings) {
    std::string token = f.token;
    bool minor = false;
    // A finding the map already holds previews with its own token and ordinal.
    for (const auto& shown : map.all_active()) {
      const storage::EntityRecord entity = storage::EntityRecord::from_json(shown);
      const bool same =
          token.empty() ? value_key(entity.canonical.value_or("")) == value_key(f.text) : entity.token == token;
      if (!same) continue;
      token = entity.token.value_or("");
      minor = entity.minor.value_or(false);
    }
    Json item = Json::object();
    item["text"] = f.text;
    item["category"] = f.category;
    if (!token.empty()) item["token"] = token;
    if (f.category == "PERSON") item["minor"] = minor;
    item["becomes"] = setup.options.profile == engine::Profile::Ai && token.empty()
                          ? "[[" + engine::token_label_for(f.category) + ":NNN]]"  // its token comes at encoding
                          : plan.preview(f.text, f.category, token);
    out.push_back(std::move(item));
  }
  return http::json_response(
      Json{{"profile", std::string(engine::profile_name(setup.options.profile))}, {"findings", out}});
}

Response reference_list(Request& req) {
  const std::string& matter_id = req.path_param("matter_id");
  const std::string& doc_id = req.path_param("doc_id");
  require_matter(matter_id);
  existing_document_dir(matter_id, doc_id);
  auto list = load_reference_list(matter_id, doc_id);
  if (!list) http::fail(404, "Reference list not found");
  return http::json_response(Json{{"doc_id", doc_id}, {"items", std::move(*list)}});
}

}  // namespace

http::Router make_profiles_router() {
  http::Router router("/api/cases/{matter_id}", "profiles");
  router.post("/profile/minor", mark_minor);
  router.post("/profile/preview", preview);
  router.get("/documents/{doc_id}/reference-list", reference_list);
  return router;
}

}  // namespace velmora::api

// Consolidation of a matter's entity map: a scan proposes groups of entities whose values
// look alike (with the documents each token appears in), and applying the user's plan makes
// each group one entity, renumbers every label from 1 and rewrites the stored texts to the new
// tokens.
#include <algorithm>
#include <map>
#include <set>

#include "api/routes/routers.h"
#include "engine/pii_engine/entity_map.h"
#include "engine/pii_engine/tokens.h"
#include "engine/similarity.h"
#include "http/validation.h"
#include "storage/audit_logger.h"
#include "storage/locks.h"
#include "storage/matter_store.h"
#include "storage/path_guard.h"
#include "storage/safe_write.h"
#include "util/log.h"
#include "util/text.h"

namespace velmora::api {
namespace {

namespace fs = std::filesystem;
using http::Request;
using http::Response;

constexpr double SIMILARITY_THRESHOLD = 0.85;

Logger& logger() {
  static Logger log("velmora.consolidation");
  return log;
}

/// The stored map, which must exist and not be an empty object.
Json load_stored_map(const std::string& matter_id) {
  std::optional<Json> stored;
  try {
    stored = storage::load_entity_map(matter_id);
  } catch (const storage::PathTraversalError&) {
    http::fail(400, "Invalid matter ID");
  }
  if (!stored || (stored->is_object() && stored->empty())) http::fail(404, "Matter not found or has no entity map");
  return *stored;
}

/// Trimmed, lower-cased values: equal ones score 1.0, others the similarity ratio.
double value_similarity(const std::string& a, const std::string& b) {
  const std::u32string x = to_lower(strip(to_u32(a)));
  const std::u32string y = to_lower(strip(to_u32(b)));
  if (x == y) return 1.0;
  return engine::similarity_ratio(x, y);
}

/// A document's stored text, or nothing when it is missing, empty or its identifier is refused.
std::optional<std::string> stored_text(const std::string& matter_id, const std::string& doc_id) {
  try {
    auto text = storage::get_document_text(matter_id, doc_id);
    if (text && !text->empty()) return text;
  } catch (const storage::PathTraversalError&) {
  }
  return std::nullopt;
}

std::string string_member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct EntityInfo {
  Json json;  ///< the reply's entity info
  std::string type;
  std::vector<std::string> strings;  ///< canonical, then aliases
};

Response scan(Request& req) {
  const std::string& matter_id = req.path_param("matter_id");
  const engine::EntityMap map = engine::EntityMap::from_dict(load_stored_map(matter_id));
  const Json documents = storage::list_documents(matter_id);
  if (documents.empty()) http::fail(404, "No documents found for this matter");

  Json document_names = Json::object();
  std::map<std::string, std::set<std::string>> token_documents;
  for (const auto& doc : documents) {
    const std::string doc_id = string_member(doc, "doc_id");
    const std::string filename = string_member(doc, "filename");
    document_names[doc_id] = filename.empty() ? doc_id : filename;
    auto text = stored_text(matter_id, doc_id);
    if (!text) continue;
    const std::u32string u = to_u32(*text);
    for (const auto& span : engine::find_tokens(u)) token_documents[to_utf8(u.substr(span.start, span.end - span.start))].insert(doc_id);
  }

  std::vector<EntityInfo> infos;
  Json entities = Json::array();
  for (const auto& record : map.all_active()) {
    EntityInfo info;
    info.type = string_member(record, "type");
    const std::string token = string_member(record, "token");
    const std::string canonical = string_member(record, "canonical");
    Json aliases = Json::array();
    info.strings.push_back(canonical);
    if (auto it = record.find("aliases"); it != record.end() && it->is_array()) {
      for (const auto& a : *it) {
        if (!a.is_string()) continue;
        aliases.push_back(a);
        info.strings.push_back(a.get<std::string>());
      }
    }
    Json docs = Json::array();
    if (auto it = token_documents.find(token); it != token_documents.end())
      for (const auto& d : it->second) docs.push_back(d);
    std::string category = string_member(record, "category");
    if (category.empty()) category = info.type;
    Json& j = info.json;
    j["token"] = token;
    j["type"] = info.type;
    j["ordinal"] = record.value("ordinal", Json(0));
    j["canonical"] = canonical;
    j["category"] = category;
    j["aliases"] = std::move(aliases);
    j["documents"] = std::move(docs);
    entities.push_back(j);
    infos.push_back(std::move(info));
  }

  // Groups per type, types in code-point order, one counter across them. Later entities are
  // compared with the leader only.
  std::map<std::string, std::vector<size_t>> by_type;
  for (size_t i = 0; i < infos.size(); ++i) by_type[infos[i].type].push_back(i);
  Json groups = Json::array();
  int counter = 0;
  auto member = [&](const EntityInfo& info) {
    return Json{{"token", info.json["token"]}, {"canonical", info.json["canonical"]}, {"documents", info.json["documents"]}};
  };
  for (const auto& [type, indices] : by_type) {
    std::vector<bool> placed(indices.size(), false);
    for (size_t a = 0; a < indices.size(); ++a) {
      if (placed[a]) continue;
      placed[a] = true;
      const EntityInfo& leader = infos[indices[a]];
      Json members = Json::array({member(leader)});
      double best = 0.0;
      for (size_t b = a + 1; b < indices.size(); ++b) {
        if (placed[b]) continue;
        const EntityInfo& other = infos[indices[b]];
        double score = 0.0;
        for (const auto& s : leader.strings)
          for (const auto& t : other.strings) score = std::max(score, value_similarity(s, t));
        if (score >= SIMILARITY_THRESHOLD) {
          placed[b] = true;
          members.push_back(member(other));
          best = std::max(best, score);
        }
      }
      const bool matched = members.size() > 1;
      Json group = Json::object();
      group["group_id"] = "g" + std::to_string(++counter);
      group["type"] = type;
      group["members"] = std::move(members);
      group["similarity"] = matched ? round_to(best, 4) : 1.0;
      group["suggested_canonical"] = leader.json["canonical"];
      group["auto_matched"] = matched;
      groups.push_back(std::move(group));
    }
  }

  Json reply = Json::object();
  reply["entities"] = std::move(entities);
  reply["groups"] = std::move(groups);
  reply["document_names"] = std::move(document_names);
  return http::json_response(reply);
}

struct PlanGroup {
  std::string label;
  std::string canonical;
  std::vector<std::string> members;
  Json aliases;
};

/// Rewrites the old tokens of `remap` to their new ones in one left-to-right pass: at each
/// place the longest old token that begins there is replaced, and inserted tokens are never
/// looked at again.
std::string rewrite_tokens(const std::string& text, const std::vector<std::pair<std::string, std::string>>& remap) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const std::pair<std::string, std::string>* hit = nullptr;
    if (text[i] == '[') {
      for (const auto& pair : remap)
        if (text.compare(i, pair.first.size(), pair.first) == 0 && (!hit || pair.first.size() > hit->first.size()))
          hit = &pair;
    }
    if (hit) {
      out += hit->second;
      i += hit->first.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

Response apply(Request& req) {
  auto v = http::Validator::for_json_body(req);
  const Json items = v.required_list("groups");
  std::vector<PlanGroup> plan;
  for (size_t i = 0; i < items.size(); ++i) {
    const Json& item = items[i];
    if (!item.is_object()) {
      v.add_error("model_type", {Json("groups"), Json(i)},
                  "Input should be a valid dictionary or instance of ApplyGroupRequest", item,
                  Json{{"class_name", "ApplyGroupRequest"}});
      continue;
    }
    http::Validator gv(item, {Json("body"), Json("groups"), Json(i)});
    gv.required_string("group_id");
    PlanGroup group;
    group.label = gv.required_string("unified_token_type");
    group.canonical = gv.required_string("unified_canonical");
    const Json members = gv.required_list("member_tokens");
    for (size_t k = 0; k < members.size(); ++k) {
      if (members[k].is_string()) {
        group.members.push_back(members[k].get<std::string>());
      } else {
        gv.add_error("string_type", {Json("member_tokens"), Json(k)}, "Input should be a valid string", members[k]);
      }
    }
    group.aliases = Json::array();
    if (auto aliases = gv.optional_list("aliases")) {
      for (size_t k = 0; k < aliases->size(); ++k) {
        if ((*aliases)[k].is_string()) {
          group.aliases.push_back((*aliases)[k]);
        } else {
          gv.add_error("string_type", {Json("aliases"), Json(k)}, "Input should be a valid string", (*aliases)[k]);
        }
      }
    }
    v.absorb(gv);
    plan.push_back(std::move(group));
  }
  v.finish();
  if (plan.empty()) http::fail(400, "No groups provided");
  // A label outside the ten would make tokens that no decoder recognises, leaving the
  // rewritten documents with values that can never be restored.
  for (const auto& group : plan) {
    const bool known = std::any_of(engine::CATEGORY_TOKEN_LABEL.begin(), engine::CATEGORY_TOKEN_LABEL.end(),
                                   [&](const auto& entry) { return entry.label == group.label; });
    if (!known) http::fail(400, "Unknown token type '" + group.label + "'");
  }

  const std::string& matter_id = req.path_param("matter_id");
  storage::MatterLock lock(matter_id);
  load_stored_map(matter_id);  // only to confirm there is one

  std::map<std::string, int64_t> next;
  std::vector<std::pair<std::string, std::string>> remap;  // plan order; a later group wins
  Json records = Json::array();
  for (const auto& group : plan) {
    int64_t& counter = next.try_emplace(group.label, 1).first->second;
    const int64_t ordinal = counter++;
    const std::string token = engine::make_token(group.label, ordinal);
    for (const auto& old : group.members) {
      auto it = std::find_if(remap.begin(), remap.end(), [&](const auto& p) { return p.first == old; });
      if (it != remap.end()) it->second = token;
      else remap.emplace_back(old, token);
    }
    Json record = Json::object();
    record["type"] = group.label;
    record["ordinal"] = ordinal;
    record["canonical"] = group.canonical;
    record["category"] = group.label;
    record["status"] = "active";
    record["aliases"] = group.aliases;
    records.push_back(std::move(record));
  }
  Json dict = Json::object();
  dict["entities"] = records;
  Json counters = Json::object();
  for (const auto& entry : engine::CATEGORY_TOKEN_LABEL) {
    auto it = next.find(std::string(entry.label));
    counters[std::string(entry.label)] = it == next.end() ? 1 : it->second;
  }
  dict["_next_ordinals"] = counters;
  engine::EntityMap map = engine::EntityMap::from_dict(dict);
  map.rebuild_lookup();

  // Texts first, then the map. Should a write fail part-way, the texts already rewritten are
  // put back, so the stored texts and the (old) map still agree.
  std::vector<std::pair<fs::path, std::string>> rewritten;  // path, original text
  int64_t documents_updated = 0;
  try {
    for (const auto& doc : storage::list_documents(matter_id)) {
      const std::string doc_id = string_member(doc, "doc_id");
      auto text = stored_text(matter_id, doc_id);
      if (!text) continue;
      std::string updated = rewrite_tokens(*text, remap);
      if (updated == *text) continue;
      const fs::path path = storage::safe_document_dir(matter_id, doc_id) / "extracted" / "text.txt";
      storage::atomic_write_text(path, updated);
      rewritten.emplace_back(path, std::move(*text));
      ++documents_updated;
    }
    Json stored = map.to_dict();
    storage::save_entity_map(matter_id, stored);
  } catch (...) {
    for (const auto& [path, original] : rewritten) {
      try {
        storage::atomic_write_text(path, original);
      } catch (const std::exception& e) {
        logger().error(std::string("Could not restore a document text after a failed consolidation: ") + e.what());
      }
    }
    throw;
  }

  Json remapping = Json::object();
  for (const auto& [old_token, new_token] : remap)
    if (old_token != new_token) remapping[old_token] = new_token;
  Json fields = Json::object();
  fields["groups"] = plan.size();
  fields["entity_count"] = plan.size();
  fields["documents_updated"] = documents_updated;
  fields["token_remapping"] = std::move(remapping);
  storage::log_event(matter_id, "consolidation.applied", fields);

  Json reply = Json::object();
  reply["status"] = "applied";
  reply["entity_count"] = plan.size();
  reply["documents_updated"] = documents_updated;
  return http::json_response(reply);
}

}  // namespace

http::Router make_consolidation_router() {
  http::Router router("/api/cases/{matter_id}/consolidation", "consolidation");
  router.post("/scan", scan);
  router.post("/apply", apply);
  return router;
}

}  // namespace velmora::api

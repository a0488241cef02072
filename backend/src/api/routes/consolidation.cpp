// Consolidation of a matter's entity map: a scan proposes groups of entities whose values
// look alike (with the documents each token appears in), and applying the user's plan makes
// each group one entity and rewrites the stored texts to the group's token. Tokens already
// sent out keep their meaning: numbers are never handed out twice, and a merged member's
// token goes on decoding to its group's value.
#include <algorithm>
#include <map>
#include <set>

#include "api/routes/routers.h"
#include "api/routes/shared.h"
#include "api/schemas.h"
#include "detection/similarity.h"
#include "http/validation.h"
#include "redaction/merge_suggestions.h"
#include "storage/audit_logger.h"
#include "storage/matter_store.h"
#include "storage/path_guard.h"
#include "tokens/entity_map.h"
#include "tokens/tokens.h"
#include "util/text.h"

namespace velmora::api {
namespace {

using http::Request;
using http::Response;

constexpr double SIMILARITY_THRESHOLD = 0.85;

/// The stored map, which must exist and not be an empty object.
Json load_stored_map(const std::string& matter_id) {
  std::optional<Json> stored = storage::load_entity_map(matter_id);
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

/// The token label of an entity of the map, or the empty text.
std::string type_of(const Json& record) { return storage::EntityRecord::from_json(record).type.value_or(""); }

/// Every token of `text` in the one token grammar whose label is one of `labels` (the map's
/// own types).
std::vector<std::string> tokens_in(const std::string& text, const std::set<std::string>& labels) {
  std::vector<std::string> out;
  const std::u32string subject = to_u32(text);
  for (const auto& span : engine::find_tokens(subject)) {
    std::string token = to_utf8(std::u32string_view(subject).substr(span.start, span.end - span.start));
    if (labels.count(token.substr(2, token.find(':') - 2))) out.push_back(std::move(token));
  }
  return out;
}

struct EntityInfo {
  Json json;  ///< the reply's entity info
  std::string type;
  std::vector<std::string> strings;  ///< canonical, then aliases
};

Response scan(Request& req) {
  const std::string& matter_id = req.path_param("matter_id");
  const engine::EntityMap map = engine::EntityMap::from_dict(load_stored_map(matter_id));
  const std::vector<storage::DocumentRecord> documents = storage::read_documents(matter_id);
  if (documents.empty()) http::fail(404, "No documents found for this matter");

  std::set<std::string> labels;
  for (const auto& record : map.entities()) labels.insert(type_of(record));
  Json document_names = Json::object();
  std::map<std::string, std::set<std::string>> token_documents;
  for (const auto& doc : documents) {
    const std::string doc_id = doc.doc_id.value_or("");
    document_names[doc_id] = doc.filename_or(doc_id);
    auto text = stored_text(matter_id, doc_id);
    if (!text) continue;
    for (const auto& token : tokens_in(*text, labels)) token_documents[token].insert(doc_id);
  }

  std::vector<EntityInfo> infos;
  Json entities = Json::array();
  for (const auto& shown : map.all_active()) {
    const storage::EntityRecord record = storage::EntityRecord::from_json(shown);
    EntityInfo info;
    info.type = record.type.value_or("");
    const std::string token = record.token.value_or("");
    const std::string canonical = record.canonical.value_or("");
    Json aliases = Json::array();
    info.strings.push_back(canonical);
    for (const auto& a : record.alias_texts()) {
      aliases.push_back(a);
      info.strings.push_back(a);
    }
    Json docs = Json::array();
    if (auto it = token_documents.find(token); it != token_documents.end())
      for (const auto& d : it->second) docs.push_back(d);
    std::string category = record.category.value_or("");
    if (category.empty()) category = info.type;
    Json& j = info.json;
    j["token"] = token;
    j["type"] = info.type;
    j["ordinal"] = record.ordinal.value_or(0);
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
    return Json{
        {"token", info.json["token"]}, {"canonical", info.json["canonical"]}, {"documents", info.json["documents"]}};
  };
  for (const auto& [type, indices] : by_type) {
    std::vector<bool> placed(indices.size(), false);
    for (size_t a = 0; a < indices.size(); ++a) {
      // Comparing every entity with every leader takes a while on a large map; nobody is
      // waiting once the client has gone or the server stops.
      http::stop_if_requested(req);
      if (placed[a]) continue;
      placed[a] = true;
      const EntityInfo& leader = infos[indices[a]];
      Json members = Json::array({member(leader)});
      double best = 0.0;
      for (size_t b = a + 1; b < indices.size(); ++b) {
        if (placed[b]) continue;
        const EntityInfo& other = infos[indices[b]];
        // Never proposed together: what the user kept apart, numbers with other digits,
        // people who cannot be one.
        if (map.kept_apart(leader.json["token"].get<std::string>(), other.json["token"].get<std::string>())) continue;
        if (!engine::may_pair(engine::category_for_label(type), leader.strings.front(), other.strings.front()))
          continue;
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

struct ConsolidationResult {
  std::vector<std::pair<std::string, std::string>> remap;  ///< old token -> group token, plan order
};

/// Makes each group of the plan one entity of `map`, never changing what a token stands for:
/// a group keeps the token of its first member of the group's label (else takes a new one,
/// numbered after every ordinal the map ever gave), takes the unified value and the aliases
/// sent, followed by every other form its members were known by; each other member becomes
/// "merged" into it and its token goes on decoding to the group's value. A token named by two
/// groups belongs to the later one; tokens that are no active entity of the map, and entities
/// that no group names, are left as they are.
ConsolidationResult consolidate(engine::EntityMap& map, const std::vector<PlanGroup>& plan) {
  std::map<std::string, size_t> owner;
  for (size_t g = 0; g < plan.size(); ++g)
    for (const auto& token : plan[g].members) owner[token] = g;
  std::map<std::string, size_t> active;  // token -> record index
  for (size_t i = 0; i < map.entities().size(); ++i) {
    const Json& record = map.entities()[i];
    if (engine::EntityMap::is_active(record)) active.emplace(engine::EntityMap::token_of(record), i);
  }

  ConsolidationResult result;
  for (size_t g = 0; g < plan.size(); ++g) {
    const PlanGroup& group = plan[g];
    std::vector<size_t> members;
    for (const auto& token : group.members) {
      auto it = active.find(token);
      if (it == active.end() || owner[token] != g) continue;
      if (std::find(members.begin(), members.end(), it->second) == members.end()) members.push_back(it->second);
    }
    auto keep = std::find_if(members.begin(), members.end(),
                             [&](size_t i) { return type_of(map.entities()[i]) == group.label; });

    // Every form any member was known by keeps leading to the group: the aliases sent first,
    // then the members' own values, each once and never the unified value itself.
    std::vector<std::string> aliases;
    std::set<std::string> seen = {value_key(group.canonical)};
    auto add_alias = [&](const std::string& form) {
      const std::string key = value_key(form);
      if (!key.empty() && seen.insert(key).second) aliases.push_back(form);
    };
    for (const auto& alias : group.aliases) add_alias(alias.get<std::string>());
    for (size_t i : members) {
      const storage::EntityRecord record = storage::EntityRecord::from_json(map.entities()[i]);
      add_alias(record.canonical.value_or(""));
      for (const auto& alias : record.alias_texts()) add_alias(alias);
    }

    std::string token;
    if (keep != members.end()) {
      Json& stored = map.entities()[*keep];
      storage::EntityRecord record = storage::EntityRecord::from_json(stored);
      record.canonical = group.canonical;
      record.aliases = std::move(aliases);
      stored = record.to_json();
      token = engine::EntityMap::token_of(stored);
    } else {
      int64_t ordinal = 1;
      for (const auto& [label, next] : map.next_ordinals())
        if (label == group.label) ordinal = next;
      if (ordinal > engine::MAX_TOKEN_ORDINAL) throw engine::OrdinalsExhaustedError(group.label);
      map.set_next_ordinal(group.label, ordinal + 1);
      storage::EntityRecord record;
      record.type = group.label;
      record.ordinal = ordinal;
      record.canonical = group.canonical;
      record.category = group.label;
      record.status = "active";
      record.aliases = std::move(aliases);
      token = engine::make_token(group.label, ordinal);
      map.entities().push_back(record.to_json());
    }
    for (size_t i : members) {
      Json& stored = map.entities()[i];
      const std::string old = engine::EntityMap::token_of(stored);
      if (old == token) continue;
      storage::EntityRecord record = storage::EntityRecord::from_json(stored);
      record.status = "merged";
      record.merged_into = token;
      stored = record.to_json();
      result.remap.emplace_back(old, token);
    }
  }
  map.rebuild_lookup();
  return result;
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
    group.label = gv.required_string("unified_token_type", kValue);
    group.canonical = gv.required_string("unified_canonical", kValue);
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
      for (size_t k = 0; k < aliases->size(); ++k)
        if (auto alias = gv.list_string("aliases", k, (*aliases)[k], kValue))
          group.aliases.push_back(std::move(*alias));
    }
    v.absorb(gv);
    plan.push_back(std::move(group));
  }
  v.finish();
  if (plan.empty()) http::fail(400, "No groups provided");

  const std::string& matter_id = req.path_param("matter_id");
  load_stored_map(matter_id);  // refuses a matter without a map, with this router's message
  ConsolidationResult result;
  int64_t documents_updated = 0;
  int64_t entity_count = 0;
  // The map first, then the texts, under one hold of the matter's lock: once the map is saved
  // every old token decodes to its group's value, so a text not yet rewritten (a write that
  // failed, a process killed half way) still reads right, and no text ever holds a token the
  // stored map does not know.
  update_matter_entity_map(
      matter_id, EmptyMap::Refuse,
      [&](engine::EntityMap& map) {
        // A label outside those the map can hold would make tokens that no decoder recognises,
        // leaving the rewritten documents with values that can never be restored. Every type
        // the map already holds (an annotation category such as DATE) is one it can.
        std::set<std::string> labels;
        for (const auto& entry : CATEGORIES) labels.emplace(entry.label);
        for (const auto& record : map.entities()) labels.insert(type_of(record));
        for (const auto& group : plan)
          if (!labels.count(group.label)) http::fail(400, "Unknown token type '" + group.label + "'");
        result = consolidate(map, plan);
        entity_count = static_cast<int64_t>(map.active_count());
        return true;
      },
      [&] {
        for (const auto& doc : storage::read_documents(matter_id)) {
          const std::string doc_id = doc.doc_id.value_or("");
          auto text = stored_text(matter_id, doc_id);
          if (!text) continue;
          const std::string updated = rewrite_tokens(*text, result.remap);
          if (updated == *text) continue;
          storage::write_document_text(matter_id, doc_id, updated);
          ++documents_updated;
        }
      });
  const std::vector<std::pair<std::string, std::string>>& remap = result.remap;

  Json remapping = Json::object();
  for (const auto& [old_token, new_token] : remap)
    if (old_token != new_token) remapping[old_token] = new_token;
  Json fields = Json::object();
  fields["groups"] = plan.size();
  fields["entity_count"] = entity_count;
  fields["documents_updated"] = documents_updated;
  fields["token_remapping"] = std::move(remapping);
  storage::log_event(matter_id, "consolidation.applied", fields);

  Json reply = Json::object();
  reply["status"] = "applied";
  reply["entity_count"] = entity_count;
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

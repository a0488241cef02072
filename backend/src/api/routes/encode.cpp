#include "api/routes/encode.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <set>

#include "api/profiles.h"
#include "api/routes/routers.h"
#include "api/schemas.h"
#include "engine/pii_engine/redaction_service.h"
#include "engine/pii_engine/regex.h"
#include "engine/pii_engine/tokens.h"
#include "http/validation.h"
#include "storage/audit_logger.h"
#include "storage/locks.h"
#include "storage/matter_store.h"
#include "storage/path_guard.h"
#include "util/text.h"

namespace velmora::api {

using http::Request;
using http::Response;

engine::EntityMap load_matter_entity_map(const std::string& matter_id, EmptyMap empty) {
  std::optional<Json> stored;
  try {
    stored = storage::load_entity_map(matter_id);
  } catch (const storage::PathTraversalError&) {
    http::fail(400, "Invalid matter ID");
  }
  if (!stored || (stored->is_object() && stored->empty())) {
    if (empty == EmptyMap::Allow) return engine::EntityMap();
    http::fail(404, "Matter not found");
  }
  return engine::EntityMap::from_dict(*stored);
}

void save_matter_entity_map(const std::string& matter_id, const engine::EntityMap& map) {
  std::optional<Json> stored = storage::load_entity_map(matter_id);
  Json merged = stored && stored->is_object() ? std::move(*stored) : Json::object();
  // The map writes its decisions only while it holds some; an emptied list must not survive.
  merged.erase("kept_apart");
  merged.erase("rejected_values");
  Json own = map.to_dict();
  for (auto& [key, value] : own.items()) merged[key] = std::move(value);
  storage::save_entity_map(matter_id, merged);
}

std::string strip_bracket_markers(std::string_view text) {
  static const engine::Regex marker = engine::Regex::from_python(R"(\[([A-Z_]+):\s([^\]]+)\])");
  std::string out;
  out.reserve(text.size());
  // A piece at a time, so that the wide copy is the size of a piece, not of the text.
  for (const TextPiece& piece : text_pieces(text, engine::TEXT_PIECE_BYTES)) {
    const std::u32string input = to_u32(text.substr(piece.start, piece.end - piece.start));
    std::u32string stripped;
    stripped.reserve(input.size());
    size_t last = 0;
    marker.for_each_match(input, [&](const engine::RegexMatch& m) {
      stripped.append(input, last, m.start() - last);
      stripped.append(input, m.start(2), m.end(2) - m.start(2));
      last = m.end();
    });
    stripped.append(input, last);
    out += to_utf8(stripped);
  }
  return out;
}

void sort_display_order(Json& entities) {
  static const std::vector<std::string> ranked = {"PERSON", "ORG",     "ADDRESS",  "EMAIL", "PHONE",
                                                  "SSN",    "ACCOUNT", "CASE_NUM", "PARCEL"};
  auto rank = [](const Json& entity) {
    auto type = entity.find("type");
    if (type != entity.end() && type->is_string()) {
      auto it = std::find(ranked.begin(), ranked.end(), type->get_ref<const std::string&>());
      if (it != ranked.end()) return static_cast<int>(it - ranked.begin());
    }
    return 99;
  };
  auto ordinal = [](const Json& entity) -> int64_t {
    auto it = entity.find("ordinal");
    return it != entity.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
  };
  std::vector<Json> items(entities.begin(), entities.end());
  std::stable_sort(items.begin(), items.end(), [&](const Json& a, const Json& b) {
    const int ra = rank(a), rb = rank(b);
    if (ra != rb) return ra < rb;
    return ordinal(a) < ordinal(b);
  });
  entities = Json::array();
  for (auto& item : items) entities.push_back(std::move(item));
}

namespace {

// Active entities whose token this request assigned or reused, in display order.
Json entities_with_tokens(const engine::EntityMap& map, const std::unordered_set<std::string>& tokens) {
  Json out = Json::array();
  for (auto& entity : map.all_active())
    if (tokens.count(entity["token"].get<std::string>())) out.push_back(std::move(entity));
  sort_display_order(out);
  return out;
}

}  // namespace

std::vector<engine::Annotation> read_annotations(http::Validator& v, const Json& items) {
  std::vector<engine::Annotation> annotations;
  for (size_t i = 0; i < items.size(); ++i) {
    const Json& item = items[i];
    if (!item.is_object()) {
      v.add_error("model_type", {Json("annotations"), Json(i)},
                  "Input should be a valid dictionary or instance of AnnotationItem", item,
                  Json{{"class_name", "AnnotationItem"}});
      continue;
    }
    http::Validator iv(item, {Json("body"), Json("annotations"), Json(i)});
    auto text = iv.required_string("text", kValue);
    auto category = iv.required_string("category", kValue);
    // Other forms of the value that take its token (a detection's aliases); optional.
    std::vector<std::string> aliases;
    if (auto forms = iv.optional_list("aliases")) {
      for (size_t k = 0; k < forms->size(); ++k)
        if (auto form = iv.list_string("aliases", k, (*forms)[k], kValue)) aliases.push_back(std::move(*form));
    }
    // The entity the user chose among several a name could be, and whether the user set the
    // category (so that a value the map holds under another one moves to it); both optional.
    auto token = iv.optional_string("token", kValue);
    const bool category_chosen = iv.optional_bool("category_chosen").value_or(false);
    v.absorb(iv);
    if (iv.ok()) {
      engine::Annotation annotation{text, category, std::move(aliases)};
      if (token && !token->empty()) annotation.token = *token;
      annotation.category_chosen = category_chosen;
      annotations.push_back(std::move(annotation));
    }
  }
  return annotations;
}

std::vector<engine::Annotation> read_rejections(http::Validator& v, const Json& items) {
  std::vector<engine::Annotation> rejected;
  for (size_t i = 0; i < items.size(); ++i) {
    const Json& item = items[i];
    if (!item.is_object()) {
      v.add_error("model_type", {Json("rejected"), Json(i)},
                  "Input should be a valid dictionary or instance of AnnotationItem", item,
                  Json{{"class_name", "AnnotationItem"}});
      continue;
    }
    http::Validator iv(item, {Json("body"), Json("rejected"), Json(i)});
    auto text = iv.required_string("text", kValue);
    auto category = iv.required_string("category", kValue);
    v.absorb(iv);
    if (iv.ok()) rejected.push_back({text, category});
  }
  return rejected;
}

void record_rejections(engine::EntityMap& map, const std::vector<engine::Annotation>& annotations,
                       const std::vector<engine::Annotation>& rejected) {
  // A value selected now is no longer rejected; a value the map holds is the client's data
  // whatever the review says, and is never recorded as rejected.
  for (const auto& annotation : annotations) map.accept_value(annotation.value);
  for (const auto& r : rejected)
    if (!map.token_for(r.value)) map.reject_value(r.category, r.value);
}

Json from_map_tokens(const engine::AnnotatedEncoding& result) {
  Json out = Json::array();
  for (const auto& token : result.from_map) out.push_back(token);
  return out;
}

AnnotatedText apply_annotations(const engine::PIIRedactionService& service, const std::string& matter_id,
                                const std::string& text, const std::vector<engine::Annotation>& annotations,
                                const std::vector<engine::Annotation>& rejected) {
  require_matter(matter_id);
  storage::MatterLock lock(matter_id);
  engine::EntityMap map = load_matter_entity_map(matter_id, EmptyMap::Allow);
  auto result = service.encode_text_with_annotations(text, map, annotations);
  record_rejections(map, annotations, rejected);
  save_matter_entity_map(matter_id, map);
  return {std::move(result.text), entities_with_tokens(map, result.tokens_used), from_map_tokens(result)};
}

int64_t log_encode_completed(const std::string& matter_id, int64_t tokens_applied,
                             std::chrono::steady_clock::time_point started) {
  const double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  const auto elapsed_ms = static_cast<int64_t>(std::nearbyint(elapsed));  // ties to even
  storage::log_event(matter_id, "encode.completed", Json{{"tokens_applied", tokens_applied}, {"elapsed_ms", elapsed_ms}});
  return elapsed_ms;
}

Json decode_counts(const DecodeReport& report) {
  return Json{{"tokens_found", report.tokens_found},
              {"tokens_resolved", report.tokens_resolved},
              {"tokens_unresolved", static_cast<int64_t>(report.tokens_unresolved.size())}};
}

namespace {

/// Loosely written tokens ("[PERSON:015]", "(PERSON 15)") rewritten where the map knows the
/// token they name; anything else is left as it was, for the token-like warning.
std::u32string repair_loose_tokens(const engine::EntityMap& map, std::u32string text, int& rewrites) {
  const auto loose = engine::find_loose_token_variants(text);
  if (loose.empty()) return text;
  std::u32string out;
  size_t last = 0;
  for (const auto& variant : loose) {
    if (!map.decode(variant.token)) continue;
    out.append(text, last, variant.start - last);
    out += to_u32(variant.token);
    last = variant.end;
    ++rewrites;
  }
  out.append(text, last, std::u32string::npos);
  return out;
}

}  // namespace

DecodeReport decode_report(const engine::EntityMap& map, std::string_view text) {
  DecodeReport report;
  int rewrites = 0;
  std::vector<std::string> distinct_unresolved;
  // What looks like a token but names none the map knows is never dropped without a word.
  std::vector<std::string> unreadable;
  std::vector<std::string> prose_rewrites;
  // A piece at a time, so that the wide working copies are the size of a piece; pieces end at
  // paragraph or line breaks, which no token crosses.
  for (const TextPiece& piece : text_pieces(text, engine::TEXT_PIECE_BYTES)) {
    auto [normalized, piece_rewrites] =
        engine::normalize_token_variants(std::u32string_view(to_u32(text.substr(piece.start, piece.end - piece.start))));
    normalized = repair_loose_tokens(map, std::move(normalized), piece_rewrites);
    rewrites += piece_rewrites;
    for (const auto& span : engine::find_tokens(normalized)) {
      ++report.tokens_found;
      const std::string token = to_utf8(std::u32string_view(normalized).substr(span.start, span.end - span.start));
      if (map.decode(token)) {
        ++report.tokens_resolved;
        continue;
      }
      report.tokens_unresolved.push_back(token);
      if (std::find(distinct_unresolved.begin(), distinct_unresolved.end(), token) == distinct_unresolved.end())
        distinct_unresolved.push_back(token);
    }
    for (const auto& span : engine::find_token_like(normalized)) {
      std::string like = to_utf8(std::u32string_view(normalized).substr(span.start, span.end - span.start));
      if (std::find(unreadable.begin(), unreadable.end(), like) == unreadable.end()) unreadable.push_back(std::move(like));
    }
    for (auto& warning : engine::detect_prose_rewrites(std::u32string_view(normalized)))
      prose_rewrites.push_back(std::move(warning));
    report.decoded_text += to_utf8(map.decode_text(std::u32string_view(normalized)));
  }
  if (report.tokens_found == 0) report.warnings.push_back("No tokens found in this text");
  if (!report.tokens_unresolved.empty()) {
    std::string list;
    for (const auto& token : distinct_unresolved) list += (list.empty() ? "" : ", ") + token;
    report.warnings.push_back(std::to_string(report.tokens_unresolved.size()) + " unrecognized token(s): " + list);
  }
  if (rewrites > 0) report.warnings.push_back(std::to_string(rewrites) + " token variant(s) were normalized before decoding");
  if (!unreadable.empty()) {
    std::string list;
    for (const auto& like : unreadable) list += (list.empty() ? "" : ", ") + like;
    report.warnings.push_back(std::to_string(unreadable.size()) + " text(s) look like tokens but could not be read: " + list);
  }
  for (auto& warning : prose_rewrites) report.warnings.push_back(std::move(warning));
  return report;
}

namespace {

Response encode(const engine::PIIRedactionService& service, Request& req) {
  const auto started = std::chrono::steady_clock::now();
  auto v = http::Validator::take_json_body(req);
  std::string raw_text = v.take_string("text");
  const auto items = v.optional_list("annotations");
  std::vector<engine::Annotation> annotations;
  if (items) annotations = read_annotations(v, *items);
  // Findings the user left unticked: kept as rejected for the matter.
  std::vector<engine::Annotation> rejected;
  if (const auto refused = v.optional_list("rejected")) rejected = read_rejections(v, *refused);
  const ProfileChoice profile = read_profile_choice(v);
  v.finish();

  const std::string& matter_id = req.path_param("matter_id");
  std::string text = strip_bracket_markers(raw_text);
  std::string().swap(raw_text);
  std::string encoded;
  Json entities;
  Json from_map = Json::array();
  if (!annotations.empty()) {
    AnnotatedText result = apply_annotations(service, matter_id, text, annotations, rejected);
    encoded = std::move(result.encoded_text);
    entities = std::move(result.entities);
    from_map = std::move(result.from_map);
  } else {
    // Refuse an unknown matter before detecting; detection itself runs outside the lock.
    load_matter_entity_map(matter_id, EmptyMap::Refuse);
    const auto settings = engine::load_detection_settings(matter_id);
    const engine::FlatDetections detected = service.detect_entities(text, engine::SENSITIVITY_DEFAULT, *settings);
    storage::MatterLock lock(matter_id);
    engine::EntityMap map = load_matter_entity_map(matter_id, EmptyMap::Refuse);
    engine::AnnotatedEncoding result = service.encode_detected(text, map, detected);
    record_rejections(map, {}, rejected);
    save_matter_entity_map(matter_id, map);
    encoded = std::move(result.text);
    from_map = from_map_tokens(result);
    entities = map.all_active();
    sort_display_order(entities);
  }

  const auto count = static_cast<int64_t>(entities.size());
  const int64_t elapsed_ms = log_encode_completed(matter_id, count, started);

  Json reply = Json::object();
  reply["encoded_text"] = std::move(encoded);
  reply["entities"] = std::move(entities);
  reply["entity_count"] = count;
  reply["elapsed_ms"] = elapsed_ms;
  // Tokens of values the map already held that stood in the text without being annotated.
  reply["from_map"] = std::move(from_map);
  profile_encode_reply(service, matter_id, text, profile, reply);
  std::string().swap(text);
  return http::json_response(reply);
}

Response verify(const engine::PIIRedactionService& service, Request& req) {
  auto v = http::Validator::take_json_body(req);
  std::string text = v.take_string("text", http::StringRule().min(1));
  const int sensitivity = static_cast<int>(v.optional_int("sensitivity", http::NumberRule().ge(1).le(5)).value_or(5));
  v.finish();

  const std::string& matter_id = req.path_param("matter_id");
  require_matter(matter_id);
  const auto settings = engine::load_detection_settings(matter_id);
  const engine::FlatDetections detected = service.detect_entities(text, sensitivity, *settings);
  if (detected.empty()) {
    return http::json_response(
        Json{{"missed_count", 0}, {"missed", Json::array()}, {"improved_text", nullptr}, {"entities", Json::array()}});
  }

  engine::AnnotatedEncoding result;
  Json entities;
  engine::FlatDetections missed_groups;
  {
    storage::MatterLock lock(matter_id);
    engine::EntityMap map = load_matter_entity_map(matter_id, EmptyMap::Refuse);
    // The check never overrules the user (a value rejected in this matter stays rejected) and
    // never makes an entity of a label, a span across lines or one that holds a token.
    std::vector<engine::Annotation> pairs;
    for (const auto& group : detected) {
      engine::CategoryValues kept{group.category, {}};
      for (const auto& value : group.values) {
        if (map.is_rejected(value) || !engine::may_become_entity(value)) continue;
        engine::Annotation pair{value, group.category};
        for (const auto& link : group.aliases)
          if (link.canonical == value && engine::may_become_entity(link.alias)) pair.aliases.push_back(link.alias);
        pairs.push_back(std::move(pair));
        kept.values.push_back(value);
      }
      if (!kept.values.empty()) missed_groups.push_back(std::move(kept));
    }
    if (pairs.empty()) {
      return http::json_response(
          Json{{"missed_count", 0}, {"missed", Json::array()}, {"improved_text", nullptr}, {"entities", Json::array()}});
    }
    result = service.encode_text_with_annotations(text, map, pairs);
    save_matter_entity_map(matter_id, map);
    entities = entities_with_tokens(map, result.tokens_used);
  }

  Json missed = Json::array();
  int64_t missed_count = 0;
  for (const auto& group : missed_groups) {
    Json entry = Json::object();
    entry["category"] = group.category;
    std::string type_code = group.category;
    for (const auto& row : engine::CATEGORY_TOKEN_LABEL)
      if (row.category == group.category) type_code = std::string(row.label);
    entry["type_code"] = type_code;
    entry["values"] = group.values;
    entry["count"] = group.values.size();
    missed_count += static_cast<int64_t>(group.values.size());
    missed.push_back(std::move(entry));
  }
  Json reply = Json::object();
  reply["missed_count"] = missed_count;
  reply["missed"] = std::move(missed);
  std::string().swap(text);
  reply["improved_text"] = std::move(result.text);
  reply["entities"] = std::move(entities);
  return http::json_response(reply);
}

Response decode(Request& req) {
  auto v = http::Validator::take_json_body(req);
  std::string text = v.take_string("text");
  v.finish();

  const std::string& matter_id = req.path_param("matter_id");
  const engine::EntityMap map = load_matter_entity_map(matter_id, EmptyMap::Refuse);
  // A matter that shifts dates has them moved back before tokens become values again, so no
  // value is ever moved.
  std::optional<UnshiftedText> unshifted = unshift_dates(matter_id, text);
  std::optional<Json> dates_moved;
  if (unshifted) {
    std::string().swap(text);
    dates_moved = std::move(unshifted->dates_moved);
  }
  DecodeReport report = decode_report(map, unshifted ? unshifted->text : text);
  std::string().swap(text);
  unshifted.reset();
  storage::log_event(matter_id, "text.decoded", decode_counts(report));

  Json reply = Json::object();
  reply["decoded_text"] = std::move(report.decoded_text);
  reply["tokens_found"] = report.tokens_found;
  reply["tokens_resolved"] = report.tokens_resolved;
  reply["tokens_unresolved"] = report.tokens_unresolved;
  reply["warnings"] = report.warnings;
  if (dates_moved) reply["dates_moved"] = std::move(*dates_moved);
  return http::json_response(reply);
}

}  // namespace

void add_encode_routes(http::Router& router) {
  // Stateless; one instance serves every request of the router.
  auto service = std::make_shared<const engine::PIIRedactionService>();
  router.post("/encode", [service](Request& req) { return encode(*service, req); });
  router.post("/verify", [service](Request& req) { return verify(*service, req); });
  router.post("/decode", decode);
}

http::Router make_encode_router() {
  http::Router router("/api/cases/{matter_id}", "encode");
  add_detection_routes(router);
  add_encode_routes(router);
  add_export_routes(router);
  add_ambiguity_routes(router);
  return router;
}

}  // namespace velmora::api

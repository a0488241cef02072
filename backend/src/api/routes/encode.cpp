/*
 * Replaces the real values in a matter's text with tokens, looks for values an earlier encoding
 * missed, and turns tokens back into values. Each handler first reads and validates the whole
 * body, then works with the matter's entity map. Encode and verify run detection before entering
 * update_matter_entity_map, so the matter's lock is held only while the map is read and changed;
 * decode only reads the map. Text buffers are released as soon as their last reader is done, which
 * keeps fewer copies of a long text in memory at once.
 */
#include "api/routes/shared.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <set>

#include "api/profiles.h"
#include "api/routes/routers.h"
#include "http/validation.h"
#include "redaction/redaction_service.h"
#include "storage/audit_logger.h"
#include "storage/matter_store.h"
#include "storage/path_guard.h"
#include "tokens/regex.h"
#include "tokens/tokens.h"
#include "util/text.h"

namespace velmora::api {

using http::Request;
using http::Response;

namespace {

// Takes one of two paths: annotations from the client decide what is replaced, or, without them,
// the service's own detection does. Both fill the same three results, so the reply is built once
// below.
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
  // Comes after both lists are read, because reading their items can still record errors on the
  // validator.
  v.finish();

  const std::string& matter_id = req.path_param("matter_id");
  // Both paths work on the stripped text, so "[PERSON: Anna Roth] signed" is encoded as "Anna Roth
  // signed".
  std::string text = strip_bracket_markers(raw_text);
  // Swapping with a temporary gives the buffer back; clear() could keep its capacity.
  std::string().swap(raw_text);
  std::string encoded;
  Json entities;
  Json from_map = Json::array();
  // A client that has gone is answered as export answers it, before the map changes: between
  // the pieces of detection and of encoding alike.
  const auto stop_if_gone = [&req] { http::stop_if_requested(req); };
  // A missing list and an empty one are treated alike: both lead to detection.
  if (!annotations.empty()) {
    AnnotatedText result = apply_annotations(service, matter_id, text, annotations, rejected, stop_if_gone);
    encoded = std::move(result.encoded_text);
    entities = std::move(result.entities);
    from_map = std::move(result.from_map);
  } else {
    // Refuse an unknown matter before detecting; detection itself runs outside the lock.
    load_matter_entity_map(matter_id, EmptyMap::Refuse);
    const auto settings = engine::load_detection_settings(matter_id);
    const engine::FlatDetections detected =
        service.detect_entities(text, engine::SENSITIVITY_DEFAULT, *settings, stop_if_gone);
    // Works on the map handed to the callback, not the one loaded for the check above, since
    // another request may have changed it while detection ran.
    update_matter_entity_map(matter_id, EmptyMap::Refuse, [&](engine::EntityMap& map) {
      engine::AnnotatedEncoding result = service.encode_detected(text, map, detected, stop_if_gone);
      record_rejections(map, {}, rejected);
      encoded = std::move(result.text);
      from_map = from_map_tokens(result);
      // Lists every active entity of the matter, including those absent from this text, so
      // entity_count on this path can exceed the number of values replaced.
      entities = map.all_active();
      sort_display_order(entities);
      return true;
    });
  }

  // Taken before entities is moved into the reply, which would leave nothing to count.
  const auto count = static_cast<int64_t>(entities.size());
  const int64_t elapsed_ms = log_encode_completed(matter_id, count, started);

  Json reply = Json::object();
  reply["encoded_text"] = std::move(encoded);
  reply["entities"] = std::move(entities);
  reply["entity_count"] = count;
  reply["elapsed_ms"] = elapsed_ms;
  // Tokens of values the map already held that stood in the text without being annotated.
  reply["from_map"] = std::move(from_map);
  // Still needs the stripped text, so the buffer is released only after this call.
  profile_encode_reply(service, matter_id, text, profile, reply);
  std::string().swap(text);
  return http::json_response(reply);
}

// Detects values still readable in a text, drops those the map or the entity rules refuse, and
// encodes the rest as if the user had annotated them. With nothing detected it replies before the
// map is opened for change.
Response verify(const engine::PIIRedactionService& service, Request& req) {
  auto v = http::Validator::take_json_body(req);
  std::string text = v.take_string("text", http::StringRule().min(1));
  // Without a value the check runs at 5, the top of the accepted range 1 to 5.
  const int sensitivity = static_cast<int>(v.optional_int("sensitivity", http::NumberRule().ge(1).le(5)).value_or(5));
  v.finish();

  const std::string& matter_id = req.path_param("matter_id");
  require_matter(matter_id);
  const auto settings = engine::load_detection_settings(matter_id);
  const auto stop_if_gone = [&req] { http::stop_if_requested(req); };
  const engine::FlatDetections detected = service.detect_entities(text, sensitivity, *settings, stop_if_gone);
  if (detected.empty()) {
    return http::json_response(
        Json{{"missed_count", 0}, {"missed", Json::array()}, {"improved_text", nullptr}, {"entities", Json::array()}});
  }

  engine::AnnotatedEncoding result;
  Json entities;
  // Holds what the reply reports, while pairs inside the callback holds what is encoded; both are
  // filled from the same accepted values.
  engine::FlatDetections missed_groups;
  bool any_missed = false;
  update_matter_entity_map(matter_id, EmptyMap::Refuse, [&](engine::EntityMap& map) {
    // The check never overrules the user (a value rejected in this matter stays rejected) and
    // never makes an entity of a label, a span across lines or one that holds a token.
    std::vector<engine::Annotation> pairs;
    for (const auto& group : detected) {
      engine::CategoryValues kept{group.category, {}};
      for (const auto& value : group.values) {
        // Has to run inside the callback, because rejections are read from the current map.
        if (map.is_rejected(value) || !engine::may_become_entity(value)) continue;
        engine::Annotation pair{value, group.category};
        // Aliases are linked to a canonical value within the group, so each value picks up only
        // its own, and an alias must pass the same entity rule.
        for (const auto& link : group.aliases)
          if (link.canonical == value && engine::may_become_entity(link.alias)) pair.aliases.push_back(link.alias);
        pairs.push_back(std::move(pair));
        kept.values.push_back(value);
      }
      // A group whose values were all refused is left out, so no category is reported with a count
      // of 0.
      if (!kept.values.empty()) missed_groups.push_back(std::move(kept));
    }
    // Leaves before any token is assigned; any_missed stays false and the reply is the same as
    // when nothing was detected.
    if (pairs.empty()) return false;
    any_missed = true;
    result = service.encode_text_with_annotations(text, map, pairs, stop_if_gone);
    entities = entities_with_tokens(map, result.tokens_used);
    return true;
  });
  if (!any_missed) {
    return http::json_response(
        Json{{"missed_count", 0}, {"missed", Json::array()}, {"improved_text", nullptr}, {"entities", Json::array()}});
  }

  Json missed = Json::array();
  int64_t missed_count = 0;
  for (const auto& group : missed_groups) {
    Json entry = Json::object();
    entry["category"] = group.category;
    // The category name stands in when no row of the table matches.
    std::string type_code = group.category;
    for (const auto& row : CATEGORIES)
      if (row.category == group.category) type_code = std::string(row.label);
    entry["type_code"] = type_code;
    entry["values"] = group.values;
    entry["count"] = group.values.size();
    // Sums accepted values, not places in the text: two in one category and one in another give 3,
    // however often each occurs.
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

// Restores values from tokens without changing the map, so no update callback is used here.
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
  // A client that has gone is answered as export answers it, before anything is logged.
  DecodeReport report =
      decode_report(map, unshifted ? unshifted->text : text, [&req] { http::stop_if_requested(req); });
  std::string().swap(text);
  unshifted.reset();
  // Must precede the moves below, since it reads the report while it is still whole.
  storage::log_event(matter_id, "text.decoded", decode_counts(report));

  Json reply = Json::object();
  reply["decoded_text"] = std::move(report.decoded_text);
  reply["tokens_found"] = report.tokens_found;
  reply["tokens_resolved"] = report.tokens_resolved;
  reply["tokens_unresolved"] = report.tokens_unresolved;
  reply["warnings"] = report.warnings;
  // The key is present only when unshift_dates returned a result.
  if (dates_moved) reply["dates_moved"] = std::move(*dates_moved);
  return http::json_response(reply);
}

}  // namespace

// The handlers capture the shared pointer by value, so the service lives as long as the router
// keeps them.
void add_encode_routes(http::Router& router) {
  // Stateless; one instance serves every request of the router.
  auto service = std::make_shared<const engine::PIIRedactionService>();
  router.post("/encode", [service](Request& req) { return encode(*service, req); });
  router.post("/verify", [service](Request& req) { return verify(*service, req); });
  router.post("/decode", decode);
}

// The prefix supplies the matter_id that the handlers read with path_param.
http::Router make_encode_router() {
  http::Router router("/api/cases/{matter_id}", "encode");
  add_detection_routes(router);
  add_encode_routes(router);
  add_export_routes(router);
  add_ambiguity_routes(router);
  return router;
}

}  // namespace velmora::api

// The words the screens use for what the server knows: the categories in the token table's
// order, each with its name in plain words, its token label and its colour, the grammar of
// a token and the form of a first token. Read-only; the front end asks once when it starts.
#include "api/routes/routers.h"
#include "http/types.h"
#include "tokens/tokens.h"
#include "util/categories.h"
#include "util/json.h"
#include "util/text.h"

namespace velmora::api {

namespace {

Json vocabulary() {
  Json categories = Json::array();
  for (const Category& row : CATEGORIES) {
    Json entry = Json::object();
    entry["category"] = std::string(row.category);
    entry["label"] = std::string(row.title);
    entry["token_label"] = std::string(row.label);
    entry["colour"] = std::string(row.colour);
    categories.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["categories"] = std::move(categories);
  out["token_pattern"] = to_utf8(engine::token_pattern_source());
  // The first token of a label, with the label left as a place to fill ("[[{label}:001]]"),
  // for screens that show what a kind's values will become.
  out["token_example"] = engine::make_token("{label}", 1);
  return out;
}

}  // namespace

void add_vocabulary_routes(http::App& app) {
  // The reply never changes while the server runs.
  static const Json reply = vocabulary();
  app.add("GET", "/api/vocabulary", [](http::Request&) { return http::json_response(reply); });
}

}  // namespace velmora::api

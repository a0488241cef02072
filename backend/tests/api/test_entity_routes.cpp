// The entity map routes, called through the assembled application.
#include <gtest/gtest.h>

#include <filesystem>

#include "storage/audit_logger.h"
#include "storage/safe_write.h"
#include "support/app_client.h"
#include "support/temp_home.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::AppClient;
using testing::Reply;
using testing::TempHome;

// The replies are compared with this text in full, so adding, renaming or reordering a category
// breaks the category test until the literal is changed too. The names stand in alphabetical
// order. Adjacent string literals are joined by the compiler, so the line breaks put nothing into
// the text.
const char* kCategoryError =
    "Invalid category. Must be one of: ['ACCOUNT', 'ADDRESS', 'CASE_NUMBER', 'DATE', 'DEMOGRAPHIC', 'EMAIL', "
    "'ID_NUMBER', "
    "'LOCATION', 'NETWORK', 'ORG', 'PARCEL', 'PERSON', 'PHONE', 'SSN', 'VEHICLE']";

// GoogleTest builds a new fixture object for each test, so every test begins with its own home and
// client and no matter carries over from one test to the next.
class EntityRoutes : public ::testing::Test {
 protected:
  /// A matter whose map holds the given (value, category) pairs, encoded in order.
  std::string matter_with(const std::vector<std::pair<std::string, std::string>>& values) {
    auto reply = client.post("/api/cases", Json{{"name", "Roe v. Doe"}});
    // The check has to be an EXPECT: the ASSERT macros return without a value and so do not
    // compile in a function that returns a string.
    EXPECT_EQ(reply.status, 201);
    const std::string id = reply.json()["matter_id"];
    Json annotations = Json::array();
    std::string text;
    // Values are joined into one text in the order given. {"Acme LLC", "ORG"} and {"Jane Roe",
    // "PERSON"} give "Acme LLC. Jane Roe. " with two annotations, so each annotated value does
    // occur in the text that is encoded.
    for (const auto& [value, category] : values) {
      annotations.push_back(Json{{"text", value}, {"category", category}});
      text += value + ". ";
    }
    // With no pairs the encode call is skipped and the matter is returned just as its creation
    // left it.
    if (!values.empty()) {
      EXPECT_EQ(client.post("/api/cases/" + id + "/encode", Json{{"text", text}, {"annotations", annotations}}).status,
                200);
    }
    return id;
  }
  // The rest is appended as it stands, so it must bring its own leading slash. The id is not
  // checked either, which lets LoadErrors build a path from "..evil".
  std::string path(const std::string& id, const std::string& rest = "") const {
    return "/api/cases/" + id + "/entities" + rest;
  }
  // The body is always serialized, so a null Json would go out as the text "null". Requests
  // without a body therefore use client.call or client.get directly.
  Reply send(const std::string& method, const std::string& p, const Json& body) const {
    return client.call(method, p, body.dump());
  }
  // Reads the file on disk instead of asking the routes, so a test can tell what was saved from
  // what a reply claims. The result is dereferenced unchecked: call it only while the map file
  // exists.
  Json stored_map(const std::string& id) const {
    return *storage::read_json_file(home.cases() / id / "entity_map.json");
  }
  // Needs at least one record in the log, since back() on an empty one has nothing to return.
  std::string last_event(const std::string& id) const { return storage::read_audit_log(id).back()["event"]; }
  // Fits only errors whose detail is a string. A 422 reply carries a list there, so BodyValidation
  // reads the JSON itself.
  static std::string detail(const Reply& r) { return r.json()["detail"]; }

  // Members are constructed in this order and destroyed in reverse, so the temporary home exists
  // before the client does and outlives it.
  TempHome home;
  AppClient client;
};

TEST_F(EntityRoutes, ListInMapOrderWithSummaryAndTotal) {
  const std::string id = matter_with({{"Acme LLC", "ORG"}, {"Jane Roe", "PERSON"}, {"John Doe", "PERSON"}});
  // Three entities go in and one is removed, so the counts of 2 below show that a removed entity
  // is left out of both the list and the total.
  ASSERT_EQ(send("DELETE", path(id, "/remove"), Json{{"category", "PERSON"}, {"real_value", "John Doe"}}).status, 200);
  auto reply = client.get(path(id));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json out = reply.json();
  std::vector<std::string> keys;
  // Keys are collected in iteration order and compared as a vector, so the test fixes their order
  // in the reply as well as their names.
  for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"entities", "summary", "total", "merged"}));
  // Stops the test on a wrong size, because the lines below index into the array.
  ASSERT_EQ(out["entities"].size(), 2u);
  // Map order, not the display order of encode replies (which puts persons first).
  EXPECT_EQ(out["entities"][0]["token"], "[[ORG:001]]");
  EXPECT_EQ(out["entities"][1]["token"], "[[PERSON:001]]");
  EXPECT_EQ(out["total"], 2);
  EXPECT_TRUE(out["summary"].is_object());
}

TEST_F(EntityRoutes, LoadErrors) {
  // A matter exists but has no map file yet: the map routes treat it as unknown.
  auto created = client.post("/api/cases", Json{{"name", "Empty"}});
  const std::string id = created.json()["matter_id"];
  fs::remove(home.cases() / id / "entity_map.json");
  struct Case {
    std::string method, rest;
    Json body;
  };
  // Each row runs twice, once against the matter without a map and once against a malformed id.
  // The bodies are complete, so body validation cannot answer before the matter is looked at.
  const std::vector<Case> cases = {
      {"GET", "", Json()},
      {"GET", "/suggestions", Json()},
      {"POST", "/add", Json{{"category", "PERSON"}, {"real_value", "Jane Roe"}}},
      {"PATCH", "/update", Json{{"token", "[[PERSON:001]]"}, {"canonical_value", "Jane"}}},
      {"POST", "/alias", Json{{"token", "[[PERSON:001]]"}, {"alias", "Jane"}}},
      {"POST", "/merge", Json{{"category", "PERSON"}, {"canonical", "a"}, {"variant", "b"}}},
  };
  for (const auto& c : cases) {
    // A null body stands for no body at all; dumping it would send the text "null" with the GET
    // requests.
    const std::string body = c.body.is_null() ? "" : c.body.dump();
    auto missing = client.call(c.method, path(id, c.rest), body);
    EXPECT_EQ(missing.status, 404) << c.method << c.rest;
    EXPECT_EQ(detail(missing), "Matter not found");
    // An id of the wrong form is answered with 400, not with the 404 of a matter that cannot be
    // loaded.
    auto refused = client.call(c.method, path("..evil", c.rest), body);
    EXPECT_EQ(refused.status, 400) << c.method << c.rest;
    EXPECT_EQ(detail(refused), "Invalid matter ID");
  }
  // None of the failed calls, the writing ones included, may create the map file as a side effect.
  EXPECT_FALSE(fs::exists(home.cases() / id / "entity_map.json"));
}

TEST_F(EntityRoutes, AddReturnsExistingTokenInAnyCaseAndCategory) {
  const std::string id = matter_with({{"Jane Roe", "PERSON"}});
  auto again =
      send("POST", path(id, "/add"), Json{{"category", "ORG"}, {"real_value", "  JANE ROE "}, {"token", nullptr}});
  // The value is matched without regard to case or outer blanks: "  JANE ROE " finds "Jane Roe"
  // and returns its PERSON token, although ORG was asked for. A null token in the body is
  // accepted.
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json(), (Json{{"status", "added"}, {"token", "[[PERSON:001]]"}}));
  EXPECT_EQ(stored_map(id)["entities"].size(), 1u);
  // Still recorded, with the value as sent.
  const Json record = storage::read_audit_log(id).back();
  EXPECT_EQ(record["event"], "entity.added");
  EXPECT_EQ(record["value"], "  JANE ROE ");
  EXPECT_EQ(record["token"], "[[PERSON:001]]");

  auto fresh = send("POST", path(id, "/add"), Json{{"category", "CASE_NUMBER"}, {"real_value", "2024-CA-001234"}});
  // A token's prefix can differ from the category name: CASE_NUMBER gives CASE_NUM. Do not build
  // expected tokens from the category alone.
  EXPECT_EQ(fresh.json()["token"], "[[CASE_NUM:001]]");
  // Blanks only: nothing created, the value itself comes back.
  auto blank = send("POST", path(id, "/add"), Json{{"category", "PERSON"}, {"real_value", "   "}});
  EXPECT_EQ(blank.json()["token"], "   ");
  // Two entities are Jane Roe and the case number; neither the repeated name nor the blank value
  // added one.
  EXPECT_EQ(stored_map(id)["entities"].size(), 2u);
}

TEST_F(EntityRoutes, CategoryCheckComesFirstAndChangesNothing) {
  const std::string id = matter_with({{"Jane Roe", "PERSON"}});
  // Both snapshots are taken after the setup, whose encode call changes the map, so any later
  // difference comes from the refused requests.
  const Json before = stored_map(id);
  const size_t log_lines = storage::read_audit_log(id).size();
  // Categories are compared exactly, so "person" and "Person" fail just like the unlisted
  // "SALARY". The remove row names an entity that exists, so only its category can be the reason
  // for the refusal.
  for (const auto& [method, rest, body] : std::vector<std::tuple<std::string, std::string, Json>>{
           {"POST", "/add", Json{{"category", "person"}, {"real_value", "x"}}},
           {"DELETE", "/remove", Json{{"category", "SALARY"}, {"real_value", "Jane Roe"}}},
           {"POST", "/merge", Json{{"category", "Person"}, {"canonical", "Jane Roe"}, {"variant", "J. Roe"}}}}) {
    auto reply = send(method, path(id, rest), body);
    EXPECT_EQ(reply.status, 400) << rest;
    EXPECT_EQ(detail(reply), kCategoryError);
  }
  // Before loading: an unknown matter with a bad category gets the category error too.
  auto unknown =
      send("POST", path("0b7e6d3c-1111-4222-8333-444455556666", "/add"), Json{{"category", "x"}, {"real_value", "y"}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(stored_map(id), before);
  // A refused category leaves no audit record either.
  EXPECT_EQ(storage::read_audit_log(id).size(), log_lines);
}

TEST_F(EntityRoutes, RemoveUpdateAliasAndMerge) {
  // Numbers run separately for each category, so the tokens are [[PERSON:001]], [[ORG:001]] and
  // [[ORG:002]]. The steps below build on one another: the final removal uses the name set by the
  // update, and the final total depends on the merge.
  const std::string id = matter_with({{"Jane Roe", "PERSON"}, {"Acme Holdings LLC", "ORG"}, {"Acme Group", "ORG"}});

  // Remove matches values, not aliases, and ignores the (valid) category given.
  ASSERT_EQ(send("POST", path(id, "/alias"), Json{{"token", "[[PERSON:001]]"}, {"alias", "J. Roe"}}).json(),
            (Json{{"status", "alias_added"}, {"token", "[[PERSON:001]]"}, {"alias", "J. Roe"}}));
  EXPECT_EQ(last_event(id), "entity.alias_added");
  auto alias_only = send("DELETE", path(id, "/remove"), Json{{"category", "PERSON"}, {"real_value", "J. Roe"}});
  EXPECT_EQ(alias_only.status, 404);
  EXPECT_EQ(detail(alias_only), "Entity not found");

  auto update =
      send("PATCH", path(id, "/update"), Json{{"token", "[[PERSON:001]]"}, {"canonical_value", " Jane Q. Roe "}});
  ASSERT_EQ(update.status, 200) << update.body;
  // The reply echoes the value as sent, blanks included, while the stored map holds it trimmed.
  EXPECT_EQ(update.json(), (Json{{"status", "updated"}, {"token", "[[PERSON:001]]"}, {"canonical", " Jane Q. Roe "}}));
  EXPECT_EQ(stored_map(id)["entities"][0]["canonical"], "Jane Q. Roe");
  EXPECT_EQ(last_event(id), "entity.edited");

  auto merged = send("POST", path(id, "/merge"),
                     Json{{"category", "ORG"}, {"canonical", "Acme Holdings LLC"}, {"variant", "Acme Group"}});
  ASSERT_EQ(merged.status, 200) << merged.body;
  EXPECT_EQ(merged.json(), (Json{{"status", "merged"}, {"canonical", "Acme Holdings LLC"}, {"token", "[[ORG:001]]"}}));
  const Json record = storage::read_audit_log(id).back();
  EXPECT_EQ(record["event"], "entity.merged");
  EXPECT_EQ(record["variant"], "Acme Group");
  // The merged entity's token decodes to the value of the entity it joined.
  auto decoded = client.post("/api/cases/" + id + "/decode", Json{{"text", "[[ORG:002]] and [[ORG:001]]"}});
  EXPECT_EQ(decoded.json()["decoded_text"], "Acme Holdings LLC and Acme Holdings LLC");

  // A category other than the entity's still retires it.
  EXPECT_EQ(send("DELETE", path(id, "/remove"), Json{{"category", "SSN"}, {"real_value", "jane q. roe"}}).json(),
            (Json{{"status", "removed"}}));
  EXPECT_EQ(last_event(id), "entity.retired");
  // Of three entities one was retired and one merged away, which leaves only [[ORG:001]] in the
  // total.
  EXPECT_EQ(client.get(path(id)).json()["total"], 1);

  struct Miss {
    std::string method, rest;
    Json body;
    std::string detail;
  };
  // These bodies are well formed, so they get past validation and fail at the lookup. Merge has
  // its own message, which names the canonical side as the one not found.
  for (const auto& m : std::vector<Miss>{
           {"PATCH", "/update", Json{{"token", "[[PERSON:009]]"}, {"canonical_value", "x"}}, "Entity not found"},
           {"POST", "/alias", Json{{"token", "[[PERSON:009]]"}, {"alias", "x"}}, "Entity not found"},
           {"POST", "/merge", Json{{"category", "ORG"}, {"canonical", "Nobody Inc"}, {"variant", "x"}},
            "Canonical entity not found"}}) {
    auto reply = send(m.method, path(id, m.rest), m.body);
    EXPECT_EQ(reply.status, 404) << m.rest;
    EXPECT_EQ(detail(reply), m.detail);
  }
}

TEST_F(EntityRoutes, MergeOfAnUnknownVariantAddsItAsAlias) {
  const std::string id = matter_with({{"Jane Roe", "PERSON"}});
  auto merged =
      send("POST", path(id, "/merge"), Json{{"category", "PERSON"}, {"canonical", "Jane Roe"}, {"variant", "Ms. Roe"}});
  EXPECT_EQ(merged.json()["token"], "[[PERSON:001]]");
  auto encoded = client.post(
      "/api/cases/" + id + "/encode",
      Json{{"text", "Ms. Roe"}, {"annotations", Json::array({Json{{"text", "Ms. Roe"}, {"category", "PERSON"}}})}});
  // Without the alias the encode call would have no reason to return Jane Roe's token for "Ms.
  // Roe", so this shows that the merge was saved and that encoding uses aliases.
  EXPECT_EQ(encoded.json()["encoded_text"], "[[PERSON:001]]");
}

TEST_F(EntityRoutes, BodyValidation) {
  const std::string id = matter_with({{"Jane Roe", "PERSON"}});
  struct Case {
    std::string method, rest;
    Json body;
    std::string loc;
  };
  // Two kinds of fault are covered: a required field that is absent (add, merge) and one that is
  // present but empty (update, alias).
  for (const auto& c : std::vector<Case>{
           {"POST", "/add", Json{{"category", "PERSON"}}, "real_value"},
           {"PATCH", "/update", Json{{"token", "[[PERSON:001]]"}, {"canonical_value", ""}}, "canonical_value"},
           {"POST", "/alias", Json{{"token", "[[PERSON:001]]"}, {"alias", ""}}, "alias"},
           {"POST", "/merge", Json{{"category", "PERSON"}, {"canonical", "Jane Roe"}}, "variant"}}) {
    auto reply = send(c.method, path(id, c.rest), c.body);
    EXPECT_EQ(reply.status, 422) << c.rest;
    // Validation errors come as a list, and loc gives the path to the faulty field, such as
    // ["body", "alias"].
    EXPECT_EQ(reply.json()["detail"][0]["loc"], Json::array({"body", c.loc})) << reply.body;
  }
}

TEST_F(EntityRoutes, PutStoresTheObjectAndGetReadsItBack) {
  const std::string id = matter_with({{"Jane Roe", "PERSON"}});
  // The earlier one-letter form comes back converted.
  Json map{{"entities", Json::array({Json{{"type", "P"},
                                          {"ordinal", 3},
                                          {"canonical", "Ann Lee"},
                                          {"category", "PERSON"},
                                          {"status", "active"},
                                          {"aliases", Json::array()}}})},
           {"note", "kept"}};
  auto put = send("PUT", path(id), map);
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.json(), (Json{{"status", "updated"}}));
  const Json stored = stored_map(id);
  // A field the entity list does not use survives the save, so clients can keep extra data in the
  // map.
  EXPECT_EQ(stored["note"], "kept");
  EXPECT_TRUE(stored.contains("updated_at"));
  EXPECT_FALSE(stored.contains("_reverse"));  // stored as sent, not merged with the old map
  const Json listed = client.get(path(id)).json();
  ASSERT_EQ(listed["entities"].size(), 1u);
  // The ordinal sent is kept, not renumbered: 3 becomes 003 although it is the only entity.
  EXPECT_EQ(listed["entities"][0]["token"], "[[PERSON:003]]");

  auto unknown = send("PUT", path("0b7e6d3c-1111-4222-8333-444455556666"), map);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(detail(unknown), "Matter not found");
}

TEST_F(EntityRoutes, PutOfAMapThatCannotBeReadIsRefusedAndKeepsTheStoredOne) {
  const std::string id = matter_with({{"Jane Roe", "PERSON"}});
  const Json before = stored_map(id);
  // The first map has an entry with neither a token nor the type and ordinal that could form one;
  // in the second, entities is not a list.
  for (const Json& bad : {Json{{"entities", Json::array({Json{{"status", "active"}, {"canonical", "x"}}})}},
                          Json{{"entities", "not a list"}}}) {
    auto reply = send("PUT", path(id), bad);
    EXPECT_EQ(reply.status, 400) << bad.dump();
    // Calling rfind with position 0 tests for a prefix, so the reason that follows may vary.
    EXPECT_EQ(detail(reply).rfind("Invalid entity map: ", 0), 0u) << reply.body;
  }
  // A body that is not an object is refused earlier, as a validation error with 422 instead of
  // 400.
  EXPECT_EQ(client.call("PUT", path(id), "[1, 2]").status, 422);
  EXPECT_EQ(stored_map(id), before);
  EXPECT_EQ(client.get(path(id)).status, 200);
}

TEST_F(EntityRoutes, SuggestionsForLookAlikesOfOneCategory) {
  // "Acme Holdings, LLC" is the same organisation as "Acme Holdings LLC" and joins it at once;
  // "Acme Holding LLC" is only alike.
  const std::string id = matter_with({{"Acme Holdings LLC", "ORG"},
                                      {"Acme Holdings, LLC", "ORG"},
                                      {"Acme Holding LLC", "ORG"},
                                      {"Jane Roe", "PERSON"},
                                      {"(305) 555-0100", "PHONE"},
                                      {"(305) 555-0101", "PHONE"}});
  // Six values make five entities, because the spelling with the comma shares the token of the one
  // without it.
  EXPECT_EQ(client.get(path(id)).json()["total"], 5);
  auto reply = client.get(path(id, "/suggestions"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json suggestions = reply.json()["suggestions"];
  // The two phone numbers differ by one digit and still are not proposed, so the organisation pair
  // is the only suggestion.
  ASSERT_EQ(suggestions.size(), 1u) << suggestions.dump();
  EXPECT_EQ(suggestions[0]["entity_b"], "Acme Holding LLC");

  // Kept apart once, never proposed again.
  auto apart =
      send("POST", path(id, "/keep-apart"), Json{{"tokens", {suggestions[0]["token_a"], suggestions[0]["token_b"]}}});
  ASSERT_EQ(apart.status, 200) << apart.body;
  EXPECT_EQ(last_event(id), "entity.kept_apart");
  EXPECT_TRUE(client.get(path(id, "/suggestions")).json()["suggestions"].empty());
  // A pair with an unknown token gives 404, while a list with a single token gives 400 even though
  // that token exists.
  EXPECT_EQ(send("POST", path(id, "/keep-apart"), Json{{"tokens", {"[[ORG:001]]", "[[ORG:077]]"}}}).status, 404);
  EXPECT_EQ(send("POST", path(id, "/keep-apart"), Json{{"tokens", {"[[ORG:001]]"}}}).status, 400);
}

}  // namespace
}  // namespace velmora

// A token, once given out, keeps its meaning whatever later happens to the map: text encoded
// today is decoded after every kind of map edit and consolidation, and each token must yield
// the value it stood for (or, once merged, its group's value), never nothing and never
// someone else.
#include <gtest/gtest.h>

#include <map>

#include "storage/matter_store.h"
#include "storage/safe_write.h"
#include "support/app_client.h"
#include "support/temp_home.h"

namespace velmora {
namespace {

using testing::AppClient;
using testing::Reply;
using testing::TempHome;

class TokenPermanence : public ::testing::Test {
 protected:
  void SetUp() override { matter = storage::create_matter("Whitcombe v. Sterling")["matter_id"]; }
  std::string base() const { return "/api/cases/" + matter; }
  Reply send(const std::string& method, const std::string& rest, const Json& body) const {
    return client.call(method, base() + rest, body.dump());
  }
  Json stored_map() const { return *storage::read_json_file(home.cases() / matter / "entity_map.json"); }
  std::string decode(const std::string& text) const {
    auto reply = client.post(base() + "/decode", Json{{"text", text}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json()["decoded_text"];
  }
  /// Decodes each token alone and compares it with the value it must stand for now.
  void expect_meanings(const std::map<std::string, std::string>& meaning, const std::string& after) const {
    for (const auto& [token, value] : meaning) EXPECT_EQ(decode(token), value) << token << " after " << after;
  }

  TempHome home;
  AppClient client;
  std::string matter;
};

TEST_F(TokenPermanence, EveryTokenKeepsItsMeaningThroughEveryMapOperation) {
  const std::string text =
      "Margaret Whitcombe wrote to Peggy Whitcombe. Thomas Whitcombe signed. Sterling Fidelity Bank and Sterling "
      "Fidelity Trust replied; Halloran & Pike LLP and Pike Halloran copied. Old Client declined.";
  Json annotations = Json::array();
  for (const auto& [value, category] :
       std::vector<std::pair<std::string, std::string>>{{"Margaret Whitcombe", "PERSON"},
                                                        {"Peggy Whitcombe", "PERSON"},
                                                        {"Thomas Whitcombe", "PERSON"},
                                                        {"Sterling Fidelity Bank", "ORG"},
                                                        {"Sterling Fidelity Trust", "ORG"},
                                                        {"Halloran & Pike LLP", "ORG"},
                                                        {"Pike Halloran", "ORG"},
                                                        {"Old Client", "PERSON"}})
    annotations.push_back(Json{{"text", value}, {"category", category}});
  auto encoded = client.post(base() + "/encode", Json{{"text", text}, {"annotations", annotations}});
  ASSERT_EQ(encoded.status, 200) << encoded.body;
  const Json reply = encoded.json();
  const std::string kept = reply["encoded_text"];
  std::map<std::string, std::string> meaning;
  for (const auto& entity : reply["entities"]) meaning[entity["token"].get<std::string>()] = entity["canonical"];
  ASSERT_EQ(meaning.size(), 8u) << kept;
  auto token_of = [&](const std::string& value) {
    for (const auto& [token, v] : meaning)
      if (v == value) return token;
    ADD_FAILURE() << value;
    return std::string();
  };
  const std::string margaret = token_of("Margaret Whitcombe"), peggy = token_of("Peggy Whitcombe"),
                    thomas = token_of("Thomas Whitcombe"), bank = token_of("Sterling Fidelity Bank"),
                    bank_na = token_of("Sterling Fidelity Trust"), halloran = token_of("Halloran & Pike LLP"),
                    halloran_and = token_of("Pike Halloran"), old_client = token_of("Old Client");
  EXPECT_EQ(decode(kept), text);

  // Merge: the nickname joins Margaret; its token now means her.
  ASSERT_EQ(send("POST", "/entities/merge",
                 Json{{"category", "PERSON"}, {"canonical", "Margaret Whitcombe"}, {"variant", "Peggy Whitcombe"}})
                .status,
            200);
  meaning[peggy] = "Margaret Whitcombe";
  expect_meanings(meaning, "merge");

  // Retire: no longer used for new text, still read back.
  ASSERT_EQ(send("DELETE", "/entities/remove", Json{{"category", "PERSON"}, {"real_value", "Old Client"}}).status, 200);
  expect_meanings(meaning, "retire");
  auto again = client.post(base() + "/encode",
                           Json{{"text", "Old Client"},
                                {"annotations", Json::array({Json{{"text", "Old Client"}, {"category", "PERSON"}}})}});
  EXPECT_NE(again.json()["encoded_text"], old_client);  // a new token for new text, the old one kept
  meaning[again.json()["encoded_text"]] = "Old Client";

  // Rename: the corrected value, for the entity and everything merged into it.
  ASSERT_EQ(
      send("PATCH", "/entities/update", Json{{"token", margaret}, {"canonical_value", "Margaret E. Whitcombe"}}).status,
      200);
  meaning[margaret] = meaning[peggy] = "Margaret E. Whitcombe";
  expect_meanings(meaning, "rename");

  // Alias.
  ASSERT_EQ(send("POST", "/entities/alias", Json{{"token", thomas}, {"alias", "Tom Whitcombe"}}).status, 200);
  expect_meanings(meaning, "alias");

  // PUT of the map as it stands (what an editor does after a change) keeps every meaning.
  Json map = stored_map();
  ASSERT_EQ(client.call("PUT", base() + "/entities", map.dump()).status, 200);
  expect_meanings(meaning, "put");

  // Refused PUTs store nothing: counters set back, a token given to another value, a new
  // record on a number already given, a record left out that is still kept.
  const Json before = stored_map();
  Json back = map;
  back["_next_ordinals"]["PERSON"] = 1;
  Json other = map;
  for (auto& record : other["entities"])
    if (record["canonical"] == "Thomas Whitcombe") record["canonical"] = "Xavier New";
  Json reused = map;
  reused["entities"].push_back(Json{
      {"type", "PERSON"}, {"ordinal", 2}, {"canonical", "Xavier New"}, {"category", "PERSON"}, {"status", "active"}});
  for (const Json& refused : {back, other, reused}) {
    auto reply = client.call("PUT", base() + "/entities", refused.dump());
    EXPECT_EQ(reply.status, 409) << reply.body;
    EXPECT_FALSE(reply.json()["detail"].get<std::string>().empty());
  }
  Json reused_body = reused;
  for (auto& record : reused_body["entities"])
    if (record["type"] == "PERSON" && record["ordinal"] == 2 && record["canonical"] != "Xavier New")
      record["ordinal"] = 90;  // the old record moved out of the way: number 2 would mean two things
  EXPECT_EQ(client.call("PUT", base() + "/entities", reused_body.dump()).status, 409);
  EXPECT_EQ(stored_map()["entities"], before["entities"]);
  EXPECT_EQ(stored_map()["_next_ordinals"], before["_next_ordinals"]);
  expect_meanings(meaning, "refused puts");

  // A PUT that leaves a record out keeps it readable: it is retired, not forgotten.
  Json shorter = map;
  Json without = Json::array();
  for (const auto& record : shorter["entities"])
    if (record["canonical"] != "Pike Halloran") without.push_back(record);
  shorter["entities"] = without;
  ASSERT_EQ(client.call("PUT", base() + "/entities", shorter.dump()).status, 200);
  expect_meanings(meaning, "put leaving a record out");
  ASSERT_EQ(send("POST", "/entities/add", Json{{"category", "ORG"}, {"real_value", "Pike Halloran"}}).status, 200);
  meaning[send("POST", "/entities/add", Json{{"category", "ORG"}, {"real_value", "Pike Halloran"}}).json()["token"]] =
      "Pike Halloran";

  // Consolidation: the two banks become one; both tokens mean the group.
  storage::save_document(matter, "memo.txt", kept, kept);
  Json plan = Json::array();
  plan.push_back(Json{{"group_id", "g1"},
                      {"unified_token_type", "ORG"},
                      {"unified_canonical", "Sterling Fidelity Bank, N.A."},
                      {"member_tokens", Json::array({bank, bank_na})}});
  auto applied = client.post(base() + "/consolidation/apply", Json{{"groups", plan}});
  ASSERT_EQ(applied.status, 200) << applied.body;
  meaning[bank] = meaning[bank_na] = "Sterling Fidelity Bank, N.A.";
  expect_meanings(meaning, "consolidation");

  // Retiring the group's entity keeps every consolidated token readable.
  ASSERT_EQ(
      send("DELETE", "/entities/remove", Json{{"category", "ORG"}, {"real_value", "Sterling Fidelity Bank, N.A."}})
          .status,
      200);
  expect_meanings(meaning, "retiring a consolidation target");

  // Undo of the merge: the nickname is an entity of its own again, with its own value.
  auto undone = send("POST", "/entities/unmerge", Json{{"token", peggy}});
  ASSERT_EQ(undone.status, 200) << undone.body;
  EXPECT_EQ(undone.json()["canonical"], "Peggy Whitcombe");
  meaning[peggy] = "Peggy Whitcombe";
  expect_meanings(meaning, "undo merge");
  auto peggy_again =
      client.post(base() + "/encode",
                  Json{{"text", "Peggy Whitcombe"},
                       {"annotations", Json::array({Json{{"text", "Peggy Whitcombe"}, {"category", "PERSON"}}})}});
  EXPECT_EQ(peggy_again.json()["encoded_text"], peggy);
  EXPECT_EQ(send("POST", "/entities/unmerge", Json{{"token", peggy}}).status, 404);

  // Halloran's token never moved: the whole kept text reads as it did, with group values.
  const std::string decoded = decode(kept);
  EXPECT_NE(decoded.find("Halloran & Pike LLP"), std::string::npos) << decoded;
  EXPECT_EQ(decoded.find("[["), std::string::npos) << decoded;
  (void)halloran;
  (void)halloran_and;
}

TEST_F(TokenPermanence, OrdinalsNeverGoBackThroughAPut) {
  auto encoded = client.post(
      base() + "/encode", Json{{"text", "John Smith"},
                               {"annotations", Json::array({Json{{"text", "John Smith"}, {"category", "PERSON"}}})}});
  ASSERT_EQ(encoded.json()["encoded_text"], "[[PERSON:001]]");
  // The map emptied and its counter set back: the next person must not become Person 1.
  Json emptied{{"entities", Json::array()}, {"_next_ordinals", Json{{"PERSON", 1}}}};
  auto refused = client.call("PUT", base() + "/entities", emptied.dump());
  EXPECT_EQ(refused.status, 409);
  EXPECT_NE(refused.json()["detail"].get<std::string>().find("PERSON"), std::string::npos) << refused.body;
  // Without counters the stored ones carry on, and the left-out record stays readable.
  ASSERT_EQ(client.call("PUT", base() + "/entities", Json{{"entities", Json::array()}}.dump()).status, 200);
  auto next = client.post(base() + "/encode",
                          Json{{"text", "Xavier New"},
                               {"annotations", Json::array({Json{{"text", "Xavier New"}, {"category", "PERSON"}}})}});
  EXPECT_EQ(next.json()["encoded_text"], "[[PERSON:002]]");
  EXPECT_EQ(decode("[[PERSON:001]] / [[PERSON:002]]"), "John Smith / Xavier New");
}

// Past ordinal 9999 a token would fall outside the grammar and never decode again, so a
// type whose numbers are all given refuses new values of it, through every route that gives
// tokens, and stores nothing; values it already holds and other types go on as before.
TEST_F(TokenPermanence, ATypeWithEveryNumberGivenRefusesNewValuesAndKeepsTheMap) {
  auto annotated = [](const std::string& value, const std::string& category) {
    return Json{{"text", value}, {"annotations", Json::array({Json{{"text", value}, {"category", category}}})}};
  };
  ASSERT_EQ(client.post(base() + "/encode", annotated("John Smith", "PERSON")).status, 200);
  ASSERT_EQ(client.post(base() + "/encode", annotated("Acme Corp", "ORG")).status, 200);
  Json map = stored_map();
  map["_next_ordinals"]["PERSON"] = 10000;  // as after 9,999 people
  storage::atomic_write_json(home.cases() / matter / "entity_map.json", map);
  const Json before = stored_map();

  const std::vector<std::pair<std::string, Reply>> refused = {
      {"encode", client.post(base() + "/encode", annotated("Mary Major", "PERSON"))},
      {"encode, a new value beside a known one",
       client.post(base() + "/encode",
                   Json{{"text", "John Smith met Mary Major at Acme Corp."},
                        {"annotations", Json::array({Json{{"text", "Acme Corp"}, {"category", "ORG"}},
                                                     Json{{"text", "Mary Major"}, {"category", "PERSON"}}})}})},
      {"add entity", send("POST", "/entities/add", Json{{"category", "PERSON"}, {"real_value", "Mary Major"}})},
      {"consolidation into a new person",
       client.post(base() + "/consolidation/apply",
                   Json{{"groups", Json::array({Json{{"group_id", "g1"},
                                                     {"unified_token_type", "PERSON"},
                                                     {"unified_canonical", "Acme Corp"},
                                                     {"member_tokens", Json::array({"[[ORG:001]]"})}}})}})},
  };
  for (const auto& [route, reply] : refused) {
    SCOPED_TRACE(route);
    EXPECT_EQ(reply.status, 409) << reply.body;
    EXPECT_EQ(reply.json()["detail"],
              "No token numbers are left for type 'PERSON': a matter holds at most 9999 tokens of one type");
  }
  EXPECT_EQ(stored_map(), before);

  auto known = client.post(base() + "/encode", annotated("John Smith", "PERSON"));
  EXPECT_EQ(known.status, 200) << known.body;
  EXPECT_EQ(known.json()["encoded_text"], "[[PERSON:001]]");
  auto org = client.post(base() + "/encode", annotated("Acme Corp", "ORG"));
  EXPECT_EQ(org.status, 200) << org.body;
  EXPECT_EQ(org.json()["encoded_text"], "[[ORG:001]]");
  EXPECT_EQ(stored_map()["_next_ordinals"]["PERSON"], 10000);
}

}  // namespace
}  // namespace velmora

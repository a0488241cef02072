// Consolidation scan and apply, called through the assembled application.
#include <gtest/gtest.h>

#include <filesystem>

#include "storage/audit_logger.h"
#include "storage/matter_store.h"
#include "storage/safe_write.h"
#include "support/app_client.h"
#include "support/temp_home.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::AppClient;
using testing::Reply;
using testing::TempHome;

// Fixture for the scan and apply tests. Each test gets a fresh object, and so its own home
// directory, client and matter; a test that needs entities or documents has to add them itself.
class Consolidation : public ::testing::Test {
 protected:
  // The matter comes straight from storage, not through a route. SetUp runs after the members are
  // built, so the temporary home is already in place.
  void SetUp() override { matter = storage::create_matter("Smith v. Jones")["matter_id"]; }

  /// Stores `entities` (value, category) as the map, in order, each with `aliases`.
  void map_with(const std::vector<std::tuple<std::string, std::string, std::vector<std::string>>>& entities) {
    Json records = Json::array();
    // One count per label, so a token follows from the entity's place among those of its own
    // label. Given John Smith, Jon Smith, J. Smith and 1 Main St, the last is [[ADDRESS:001]], not
    // 004, as a missing label starts from 0 and is raised before use.
    std::map<std::string, int> ordinals;
    for (const auto& [value, label, aliases] : entities) {
      records.push_back(Json{{"type", label},
                             {"ordinal", ++ordinals[label]},
                             {"canonical", value},
                             {"category", label},
                             {"status", "active"},
                             {"aliases", aliases}});
    }
    Json map{{"entities", records}, {"matter_id", matter}};
    // ASSERT_EQ needs a function that returns void, and it ends this helper, not the test that
    // called it.
    ASSERT_EQ(client.call("PUT", base() + "/entities", map.dump()).status, 200);
  }
  // Saves through storage and returns the identifier made there. Both text arguments get the same
  // string, so it makes no difference to a test which of the two is read back.
  std::string add_doc(const std::string& name, const std::string& text) {
    return storage::save_document(matter, name, text, text)["doc_id"];
  }
  std::string base() const { return "/api/cases/" + matter; }
  Reply scan() const { return client.post(base() + "/consolidation/scan", Json::object()); }
  Reply apply(const Json& groups) const {
    return client.post(base() + "/consolidation/apply", Json{{"groups", groups}});
  }
  static Json group(const std::string& label, const std::string& canonical, const std::vector<std::string>& members,
                    const Json& aliases = Json()) {
    Json g{
        {"group_id", "g"}, {"unified_token_type", label}, {"unified_canonical", canonical}, {"member_tokens", members}};
    // Null means the key is left out of the request altogether, which is not the same as sending
    // an empty alias list.
    if (!aliases.is_null()) g["aliases"] = aliases;
    return g;
  }

  // Members are built in this order and destroyed in reverse, so the temporary home exists before
  // the client is made and outlives it.
  TempHome home;
  AppClient client;
  std::string matter;
};

TEST_F(Consolidation, ScanGroupsLookAlikesAgainstTheLeaderOnly) {
  map_with({{"John Smith", "PERSON", {}},
            {"Jon Smith", "PERSON", {}},
            {"J. Smith", "PERSON", {}},
            {"1 Main St", "ADDRESS", {}},
            {"Acme Holdings LLC", "ORG", {"ACME"}},
            {"  acme  ", "ORG", {}},
            {"(305) 555-0100", "PHONE", {}},
            {"(305) 555-0101", "PHONE", {}},
            {"(305) 555 0100", "PHONE", {}}});
  const std::string d1 = add_doc("a.txt", "[[PERSON:001]] met [[PERSON:002]] at [[ADDRESS:001]].");
  // [[PERSON:009]] has no entity in the map; it must neither add an entry to the reply nor upset
  // the scan. The document also has no file name.
  const std::string d2 = add_doc("", "[[PERSON:001]] again, and [[PERSON:009]].");
  add_doc("empty.txt", "");

  auto reply = scan();
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json out = reply.json();
  // All nine come back, including entities that no document mentions.
  ASSERT_EQ(out["entities"].size(), 9u);
  const Json& john = out["entities"][0];
  EXPECT_EQ(john["token"], "[[PERSON:001]]");
  // Identifiers are generated, so which of the two sorts first is unknown here; min and max give
  // the ascending order that the reply must have.
  Json expected_docs = Json::array({std::min(d1, d2), std::max(d1, d2)});
  EXPECT_EQ(john["documents"], expected_docs);
  // J. Smith stands in no text, and gets an empty list instead of null or a missing key.
  EXPECT_EQ(out["entities"][2]["documents"], Json::array());
  EXPECT_EQ(out["document_names"][d1], "a.txt");
  EXPECT_EQ(out["document_names"][d2], d2);  // no file name: the identifier

  // Each group becomes one string, so a single comparison covers numbering, type, member order,
  // score and flag. The two joined phone numbers have 14 characters and differ in one, which gives
  // 13/14 = 0.9286. The number ending in 0101 is just as close to the first but stays apart,
  // because its digits differ.
  std::vector<std::string> summary;
  for (const auto& g : out["groups"]) {
    std::string members;
    for (const auto& m : g["members"]) members += m["canonical"].get<std::string>() + "|";
    summary.push_back(g["group_id"].get<std::string>() + " " + g["type"].get<std::string>() + " " + members + " " +
                      g["similarity"].dump() + " " + g["auto_matched"].dump());
  }
  // Types in code-point order, one counter; an alias equal to another value apart from case
  // and blanks scores 1.0. John and Jon are two people however alike; numbers join only
  // with the same digits.
  EXPECT_EQ(summary,
            (std::vector<std::string>{
                "g1 ADDRESS 1 Main St| 1.0 false", "g2 ORG Acme Holdings LLC|  acme  | 1.0 true",
                "g3 PERSON John Smith| 1.0 false", "g4 PERSON Jon Smith| 1.0 false", "g5 PERSON J. Smith| 1.0 false",
                "g6 PHONE (305) 555-0100|(305) 555 0100| 0.9286 true", "g7 PHONE (305) 555-0101| 1.0 false"}));
  // A group of one suggests its own member's value.
  EXPECT_EQ(out["groups"][2]["suggested_canonical"], "John Smith");

  // A pair the user kept apart is never proposed again.
  ASSERT_EQ(client.post(base() + "/entities/keep-apart", Json{{"tokens", {"[[PHONE:001]]", "[[PHONE:003]]"}}}).status,
            200);
  const Json again = scan().json();
  // With the phone pair kept apart each number stands alone, so PHONE groups are no longer
  // matched. Of the four types in the map, that leaves ORG as the one expected to be true.
  for (const auto& g : again["groups"])
    EXPECT_EQ(g["auto_matched"], g["type"] != "PHONE" && g["type"] != "PERSON" && g["type"] != "ADDRESS") << g.dump();
}

TEST_F(Consolidation, ScanRefusals) {
  EXPECT_EQ(client.post("/api/cases/..x/consolidation/scan", Json::object()).json()["detail"], "Invalid matter ID");
  // The matter itself stays, so the refusal is about the missing map. There are no documents yet
  // either, which shows that the map is checked first.
  fs::remove(home.cases() / matter / "entity_map.json");
  auto no_map = scan();
  EXPECT_EQ(no_map.status, 404);
  EXPECT_EQ(no_map.json()["detail"], "Matter not found or has no entity map");
  // Putting a map back lets the scan get past the first check and reach the one for documents.
  map_with({{"John Smith", "PERSON", {}}});
  auto no_docs = scan();
  EXPECT_EQ(no_docs.status, 404);
  EXPECT_EQ(no_docs.json()["detail"], "No documents found for this matter");
}

TEST_F(Consolidation, ApplyMergesGroupsWithoutChangingWhatAnyTokenMeans) {
  map_with({{"Ann Lee", "PERSON", {}},
            {"Bob Roe", "PERSON", {"B. Roe"}},
            {"Cy Poe", "PERSON", {}},
            {"Acme", "ORG", {}},
            {"Dee Fox", "PERSON", {}}});
  // Text sent to an outside tool before the apply, with the tokens as they were.
  const std::string sent = "[[PERSON:003]] wrote to [[PERSON:001]] and [[PERSON:002]]; [[PERSON:004]].";
  // [[SSN:001]] is not in the map and must come through the apply as it stands.
  const std::string changed = add_doc("a.txt", sent + " [[ORG:001]] and [[SSN:001]].");
  // Holds a grouped token and an ungrouped one, but none that changes its number, so this document
  // must not count as updated.
  const std::string untouched = add_doc("b.txt", "Nothing merged here but [[ORG:001]] and [[PERSON:004]].");
  // Decodes through the route with the map as stored at that moment, so the same text can be read
  // before and after the apply.
  auto decode = [&](const std::string& text) {
    return client.post(base() + "/decode", Json{{"text", text}}).json()["decoded_text"].get<std::string>();
  };
  const std::string meant = decode(sent);
  ASSERT_EQ(meant, "Cy Poe wrote to Ann Lee and Bob Roe; Dee Fox.");

  // Dee Fox is in no group; Bob Roe joins Ann Lee.
  auto reply =
      apply(Json::array({group("PERSON", "Cy Poe", {"[[PERSON:003]]"}),
                         group("PERSON", "Ann Lee", {"[[PERSON:001]]", "[[PERSON:002]]"}, Json::array({"A. Lee"})),
                         group("ORG", "Acme", {"[[ORG:001]]"})}));
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Five entities less the merged Bob Roe make 4. Only a.txt holds his token, hence one document.
  // Cy Poe's group is listed first yet keeps [[PERSON:003]]: groups are not renumbered by their
  // place in the request.
  EXPECT_EQ(reply.json(), (Json{{"status", "applied"}, {"entity_count", 4}, {"documents_updated", 1}}));
  EXPECT_EQ(*storage::get_document_text(matter, changed),
            "[[PERSON:003]] wrote to [[PERSON:001]] and [[PERSON:001]]; [[PERSON:004]]. [[ORG:001]] and [[SSN:001]].");
  EXPECT_EQ(*storage::get_document_text(matter, untouched), "Nothing merged here but [[ORG:001]] and [[PERSON:004]].");

  // Every token of the text sent before still names the same person; the merged one now
  // reads as its group's value.
  EXPECT_EQ(decode(sent), "Cy Poe wrote to Ann Lee and Ann Lee; Dee Fox.");

  const Json stored = *storage::read_json_file(home.cases() / matter / "entity_map.json");
  // The file keeps its form: what the map does not own stays.
  EXPECT_EQ(stored["matter_id"], matter);
  // Four persons were numbered, so the next is 5. Merging one away does not free its number, since
  // texts already sent may still carry it.
  EXPECT_EQ(stored["_next_ordinals"]["PERSON"], 5);
  const Json& ann = stored["entities"][0];
  EXPECT_EQ(ann["status"], "active");
  // The sent aliases, then every form the members were known by.
  EXPECT_EQ(ann["aliases"], Json::array({"A. Lee", "Bob Roe", "B. Roe"}));
  // The merged record keeps its place and its ordinal. Its link to the group's token is what lets
  // old texts be decoded; dropping the record would leave [[PERSON:002]] without a meaning.
  const Json& bob = stored["entities"][1];
  EXPECT_EQ(bob["status"], "merged");
  EXPECT_EQ(bob["merged_into"], "[[PERSON:001]]");
  EXPECT_EQ(stored["_reverse"]["[[PERSON:002]]"], "Ann Lee");

  Json record;
  // Keeps the last matching record, and leaves the value null if there is none, which the
  // assertion below then reports.
  for (const Json& r : storage::read_audit_log(matter))
    if (r["event"] == "consolidation.applied") record = r;
  ASSERT_EQ(record["event"], "consolidation.applied");
  EXPECT_EQ(record["groups"], 3);
  EXPECT_EQ(record["entity_count"], 4);
  // Only tokens that changed are listed: 001 and 003 map to themselves and are left out.
  EXPECT_EQ(record["token_remapping"].dump(), R"({"[[PERSON:002]]":"[[PERSON:001]]"})");

  // A later encode of a merged member's spelling finds the group's token.
  auto encoded = client.post(base() + "/encode",
                             Json{{"text", "B. Roe signed."},
                                  {"annotations", Json::array({Json{{"text", "B. Roe"}, {"category", "PERSON"}}})}});
  EXPECT_EQ(encoded.json()["encoded_text"], "[[PERSON:001]] signed.");
}

TEST_F(Consolidation, NewTokensContinueAfterEveryOrdinalTheMapEverGave) {
  // A retired Person 7 and a counter that lags behind it.
  Json map{{"entities", Json::array({Json{{"type", "PERSON"},
                                          {"ordinal", 1},
                                          {"canonical", "Ann Lee"},
                                          {"category", "PERSON"},
                                          {"status", "active"}},
                                     Json{{"type", "PERSON"},
                                          {"ordinal", 7},
                                          {"canonical", "Gone Away"},
                                          {"category", "PERSON"},
                                          {"status", "retired"}},
                                     Json{{"type", "ORG"},
                                          {"ordinal", 1},
                                          {"canonical", "Lee Holdings"},
                                          {"category", "ORG"},
                                          {"status", "active"}}})},
           {"_next_ordinals", Json{{"PERSON", 2}, {"ORG", 2}}}};
  ASSERT_EQ(client.call("PUT", base() + "/entities", map.dump()).status, 200);
  const std::string doc = add_doc("a.txt", "[[ORG:001]] and [[PERSON:001]]");

  // The organisation turns out to be a person: no member has the label, so a new token.
  ASSERT_EQ(apply(Json::array({group("PERSON", "Ann Lee", {"[[PERSON:001]]"}),
                               group("PERSON", "Lee Holdings", {"[[ORG:001]]"})}))
                .status,
            200);
  // The counter says 2, but ordinal 7 is taken by a retired entity, so the new token gets 7 + 1 =
  // 8. Ann Lee's group has a member with the right label and keeps 001.
  EXPECT_EQ(*storage::get_document_text(matter, doc), "[[PERSON:008]] and [[PERSON:001]]");
  // A group that names no entity still becomes one, again with a number never used.
  ASSERT_EQ(apply(Json::array({group("PERSON", "Zed Moe", {"[[PERSON:099]]"})})).status, 200);
  const Json stored = *storage::read_json_file(home.cases() / matter / "entity_map.json");
  // The first apply used 8 and the second 9, so 10 is next. The 99 in the unknown member token
  // does not push the counter up.
  EXPECT_EQ(stored["_next_ordinals"]["PERSON"], 10);
  auto decoded =
      client.post(base() + "/decode", Json{{"text", "[[ORG:001]] [[PERSON:008]] [[PERSON:009]] [[PERSON:007]]"}});
  // The old organisation token still reads through its merged record, and the retired person's
  // token can still be decoded.
  EXPECT_EQ(decoded.json()["decoded_text"], "Lee Holdings Lee Holdings Zed Moe Gone Away");
}

TEST_F(Consolidation, TypesOutsideTheTenLabelsAreScannedAndApplied) {
  // An annotation category such as "date" makes its own label.
  auto encoded = client.post(base() + "/encode",
                             Json{{"text", "Signed on 5 May 2024 and 5 may 2024."},
                                  {"annotations", Json::array({Json{{"text", "5 May 2024"}, {"category", "date"}}})}});
  ASSERT_EQ(encoded.status, 200) << encoded.body;
  const std::string token = encoded.json()["entities"][0]["token"];
  ASSERT_EQ(token, "[[DATE:001]]");
  const std::string doc = add_doc("a.txt", "Signed on " + token + ".");

  auto scanned = scan();
  ASSERT_EQ(scanned.status, 200) << scanned.body;
  Json plan = Json::array();
  // Kept in a named value because, before C++23, a range-for does not prolong the life of a
  // temporary whose element it walks.
  const Json scan_reply = scanned.json();
  for (const auto& g : scan_reply["groups"]) {
    Json members = Json::array();
    // The scan gives members as objects, while the apply takes bare token strings.
    for (const auto& m : g["members"]) members.push_back(m["token"]);
    plan.push_back(Json{{"group_id", g["group_id"]},
                        {"unified_token_type", g["type"]},
                        {"unified_canonical", g["suggested_canonical"]},
                        {"member_tokens", members}});
  }
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0]["unified_token_type"], "DATE");
  EXPECT_EQ(scanned.json()["entities"][0]["documents"], Json::array({doc}));
  auto reply = apply(plan);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["entity_count"], 1);
  // A group of one whose label already fits keeps its token, so the text is unchanged.
  EXPECT_EQ(*storage::get_document_text(matter, doc), "Signed on [[DATE:001]].");
}

TEST_F(Consolidation, ApplyRefusalsChangeNothing) {
  map_with({{"Ann Lee", "PERSON", {}}});
  const std::string doc = add_doc("a.txt", "[[PERSON:001]]");
  const Json before = *storage::read_json_file(home.cases() / matter / "entity_map.json");
  struct Case {
    Json groups;
    int status;
    std::string detail;
  };
  for (const auto& c : std::vector<Case>{
           {Json::array(), 400, "No groups provided"},
           {Json::array({group("person", "Ann", {"[[PERSON:001]]"})}), 400, "Unknown token type 'person'"}}) {
    auto reply = apply(c.groups);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.json()["detail"], c.detail);
  }
  // A group without its required fields fails validation, hence 422 and not the 400 of the cases
  // above.
  EXPECT_EQ(apply(Json::array({Json{{"group_id", "g1"}}})).status, 422);
  // Compares the whole stored map, so a change made before a refusal would show up here.
  EXPECT_EQ(*storage::read_json_file(home.cases() / matter / "entity_map.json"), before);
  EXPECT_EQ(*storage::get_document_text(matter, doc), "[[PERSON:001]]");
}

}  // namespace
}  // namespace velmora

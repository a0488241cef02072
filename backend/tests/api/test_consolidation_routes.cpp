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

class Consolidation : public ::testing::Test {
 protected:
  void SetUp() override { matter = storage::create_matter("Smith v. Jones")["matter_id"]; }

  /// Stores `entities` (value, category) as the map, in order, each with `aliases`.
  void map_with(const std::vector<std::tuple<std::string, std::string, std::vector<std::string>>>& entities) {
    Json records = Json::array();
    std::map<std::string, int> ordinals;
    for (const auto& [value, label, aliases] : entities) {
      records.push_back(Json{{"type", label}, {"ordinal", ++ordinals[label]}, {"canonical", value}, {"category", label},
                             {"status", "active"}, {"aliases", aliases}});
    }
    Json map{{"entities", records}, {"matter_id", matter}};
    ASSERT_EQ(client.call("PUT", base() + "/entities", map.dump()).status, 200);
  }
  std::string add_doc(const std::string& name, const std::string& text) {
    return storage::save_document(matter, name, text, text)["doc_id"];
  }
  std::string base() const { return "/api/cases/" + matter; }
  Reply scan() const { return client.post(base() + "/consolidation/scan", Json::object()); }
  Reply apply(const Json& groups) const { return client.post(base() + "/consolidation/apply", Json{{"groups", groups}}); }
  static Json group(const std::string& label, const std::string& canonical, const std::vector<std::string>& members,
                    const Json& aliases = Json()) {
    Json g{{"group_id", "g"}, {"unified_token_type", label}, {"unified_canonical", canonical},
           {"member_tokens", members}};
    if (!aliases.is_null()) g["aliases"] = aliases;
    return g;
  }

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
            {"  acme  ", "ORG", {}}});
  const std::string d1 = add_doc("a.txt", "[[PERSON:001]] met [[PERSON:002]] at [[ADDRESS:001]].");
  const std::string d2 = add_doc("", "[[PERSON:001]] again, and [[PERSON:009]].");
  add_doc("empty.txt", "");

  auto reply = scan();
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json out = reply.json();
  ASSERT_EQ(out["entities"].size(), 6u);
  const Json& john = out["entities"][0];
  EXPECT_EQ(john["token"], "[[PERSON:001]]");
  Json expected_docs = Json::array({std::min(d1, d2), std::max(d1, d2)});
  EXPECT_EQ(john["documents"], expected_docs);
  EXPECT_EQ(out["entities"][2]["documents"], Json::array());
  EXPECT_EQ(out["document_names"][d1], "a.txt");
  EXPECT_EQ(out["document_names"][d2], d2);  // no file name: the identifier

  std::vector<std::string> summary;
  for (const auto& g : out["groups"]) {
    std::string members;
    for (const auto& m : g["members"]) members += m["canonical"].get<std::string>() + "|";
    summary.push_back(g["group_id"].get<std::string>() + " " + g["type"].get<std::string>() + " " + members + " " +
                      g["similarity"].dump() + " " + g["auto_matched"].dump());
  }
  // Types in code-point order, one counter; an alias equal to another value apart from case
  // and blanks scores 1.0.
  EXPECT_EQ(summary, (std::vector<std::string>{"g1 ADDRESS 1 Main St| 1.0 false",
                                               "g2 ORG Acme Holdings LLC|  acme  | 1.0 true",
                                               "g3 PERSON John Smith|Jon Smith| 0.9474 true",
                                               "g4 PERSON J. Smith| 1.0 false"}));
  EXPECT_EQ(out["groups"][2]["suggested_canonical"], "John Smith");
}

TEST_F(Consolidation, ScanRefusals) {
  EXPECT_EQ(client.post("/api/cases/..x/consolidation/scan", Json::object()).json()["detail"], "Invalid matter ID");
  fs::remove(home.cases() / matter / "entity_map.json");
  auto no_map = scan();
  EXPECT_EQ(no_map.status, 404);
  EXPECT_EQ(no_map.json()["detail"], "Matter not found or has no entity map");
  map_with({{"John Smith", "PERSON", {}}});
  auto no_docs = scan();
  EXPECT_EQ(no_docs.status, 404);
  EXPECT_EQ(no_docs.json()["detail"], "No documents found for this matter");
}

TEST_F(Consolidation, ApplyRenumbersInOnePassAndReplacesTheMap) {
  map_with({{"Ann Lee", "PERSON", {}}, {"Bob Roe", "PERSON", {}}, {"Cy Poe", "PERSON", {}}, {"Acme", "ORG", {}}});
  const std::string changed = add_doc("a.txt", "[[PERSON:003]] wrote to [[PERSON:001]]; [[ORG:001]] and [[SSN:001]].");
  const std::string untouched = add_doc("b.txt", "Nothing named here but [[ORG:001]].");

  auto reply = apply(Json::array({group("PERSON", "Cy Poe", {"[[PERSON:003]]"}),
                                  group("PERSON", "Ann Lee", {"[[PERSON:001]]", "[[PERSON:002]]"}, Json::array({"Bob Roe"})),
                                  group("ORG", "Acme", {"[[ORG:001]]"})}));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json(), (Json{{"status", "applied"}, {"entity_count", 3}, {"documents_updated", 1}}));
  // 003 -> 001 and 001 -> 002, each once; an unnamed token stays.
  EXPECT_EQ(*storage::get_document_text(matter, changed),
            "[[PERSON:001]] wrote to [[PERSON:002]]; [[ORG:001]] and [[SSN:001]].");
  EXPECT_EQ(*storage::get_document_text(matter, untouched), "Nothing named here but [[ORG:001]].");

  const Json stored = *storage::read_json_file(home.cases() / matter / "entity_map.json");
  std::vector<std::string> keys;
  for (auto it = stored.begin(); it != stored.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"entities", "_reverse", "_next_ordinals", "updated_at"}));
  EXPECT_EQ(stored["_next_ordinals"]["PERSON"], 3);
  EXPECT_EQ(stored["_next_ordinals"]["SSN"], 1);
  EXPECT_EQ(stored["entities"][1]["aliases"], Json::array({"Bob Roe"}));

  const Json record = storage::read_audit_log(matter).back();
  EXPECT_EQ(record["event"], "consolidation.applied");
  EXPECT_EQ(record["groups"], 3);
  // Only tokens whose text changed, in plan order.
  EXPECT_EQ(record["token_remapping"].dump(), R"({"[[PERSON:003]]":"[[PERSON:001]]","[[PERSON:001]]":"[[PERSON:002]]"})");
  EXPECT_FALSE(record["token_remapping"].contains("[[ORG:001]]"));

  // The new numbering decodes.
  auto decoded = client.post(base() + "/decode", Json{{"text", "[[PERSON:002]] / [[PERSON:003]]"}});
  EXPECT_EQ(decoded.json()["decoded_text"], "Ann Lee / [[PERSON:003]]");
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
  for (const auto& c : std::vector<Case>{{Json::array(), 400, "No groups provided"},
                                         {Json::array({group("person", "Ann", {"[[PERSON:001]]"})}), 400,
                                          "Unknown token type 'person'"}}) {
    auto reply = apply(c.groups);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.json()["detail"], c.detail);
  }
  EXPECT_EQ(apply(Json::array({Json{{"group_id", "g1"}}})).status, 422);
  EXPECT_EQ(*storage::read_json_file(home.cases() / matter / "entity_map.json"), before);
  EXPECT_EQ(*storage::get_document_text(matter, doc), "[[PERSON:001]]");
}

}  // namespace
}  // namespace velmora

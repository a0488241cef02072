// Values, aliases, annotations and detection terms given by hand are at most a line long: a
// longer one is refused with 422 and a detail that says why, and nothing is stored.
#include <gtest/gtest.h>

#include "storage/matter_store.h"
#include "support/app_client.h"
#include "support/temp_home.h"
#include "tokens/entity_map.h"
#include "util/text.h"

namespace velmora {
namespace {

using testing::AppClient;
using testing::TempHome;

// Each test starts from its own matter holding one stored document and one PERSON entity, whose
// token the edit, alias and consolidation requests need. The tests then go through the HTTP
// client, so a refusal is seen as a status and a body.
class ValueLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    matter = storage::create_matter("Acme v. Doe")["matter_id"];
    // "Jane Roe" fills characters 0 to 8 of this text, which is the span the ambiguity case sends
    // as start and end.
    doc = storage::save_document(matter, "note.txt", "Jane Roe signed.", "Jane Roe signed.")["doc_id"];
    auto added = client.post(base() + "/entities/add", Json{{"category", "PERSON"}, {"real_value", "Jane Roe"}});
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with an empty
    // token.
    ASSERT_EQ(added.status, 200) << added.body;
    token = added.json()["token"];
  }
  std::string base() const { return "/api/cases/" + matter; }

  // Members are constructed in this order and destroyed in reverse, so the temporary home exists
  // before the client and outlives it.
  TempHome home;
  AppClient client;
  std::string matter, doc, token;
};

TEST_F(ValueLimits, AValueLongerThanALineIsRefusedEverywhereAndChangesNothing) {
  // Words, so that no other rule (a label, a line break) refuses it first.
  std::string long_value;
  while (code_point_count(long_value) <= engine::MAX_VALUE_CHARS) long_value += "Jane Roe ";
  // Non-ASCII: the limit counts characters, not bytes.
  const std::string accented(engine::MAX_VALUE_CHARS + 1 - 4, 'a');
  // "Zoë " is four code points but five bytes. With a filler of the limit minus 3, the whole is
  // exactly one code point too long.
  const std::string long_accented = "Zoë " + accented;
  ASSERT_EQ(code_point_count(long_accented), engine::MAX_VALUE_CHARS + 1);

  // The entity added in SetUp guarantees that there is a stored map with an element 0 to copy.
  Json stored_map = *storage::load_entity_map(matter);
  Json extra = stored_map["entities"][0];
  // The copy gets its own ordinal, so the long canonical is what is wrong with it and not a clash
  // with the first entity.
  extra["ordinal"] = 2;
  extra["canonical"] = long_value;
  Json replacement = stored_map;
  replacement["entities"].push_back(extra);

  struct Case {
    // A path that begins with "/api/" is complete; a shorter one is relative to the matter.
    std::string name, method, path;
    Json body;
  } cases[] = {
      {"add", "POST", "/entities/add", Json{{"category", "PERSON"}, {"real_value", long_value}}},
      {"add, characters", "POST", "/entities/add", Json{{"category", "PERSON"}, {"real_value", long_accented}}},
      {"edit", "PATCH", "/entities/update", Json{{"token", token}, {"canonical_value", long_value}}},
      {"alias", "POST", "/entities/alias", Json{{"token", token}, {"alias", long_value}}},
      {"replace map", "PUT", "/entities", replacement},
      {"annotation", "POST", "/encode",
       Json{{"text", "Jane Roe signed."},
            {"annotations", Json::array({{{"text", long_value}, {"category", "PERSON"}}})}}},
      {"annotation alias", "POST", "/encode",
       Json{{"text", "Jane Roe signed."},
            {"annotations",
             Json::array({{{"text", "Jane Roe"}, {"category", "PERSON"}, {"aliases", Json::array({long_value})}}})}}},
      {"annotation label", "POST", "/encode",
       Json{{"text", "Jane Roe signed."},
            {"annotations", Json::array({{{"text", "Jane Roe"}, {"category", std::string(600, 'P')}}})}}},
      {"rejected", "POST", "/encode",
       Json{{"text", "Jane Roe signed."}, {"rejected", Json::array({{{"text", long_value}, {"category", "PERSON"}}})}}},
      {"ambiguity", "POST", "/documents/" + doc + "/ambiguity/decide",
       Json{{"detection_text", long_value}, {"category", "PERSON"}, {"decision", "encode"}, {"start", 0}, {"end", 8}}},
      {"consolidation", "POST", "/consolidation/apply",
       Json{{"groups", Json::array({{{"group_id", "g1"},
                                     {"unified_token_type", "PERSON"},
                                     {"unified_canonical", long_value},
                                     {"member_tokens", Json::array({token})}}})}}},
      {"consolidation alias", "POST", "/consolidation/apply",
       Json{{"groups", Json::array({{{"group_id", "g1"},
                                     {"unified_token_type", "PERSON"},
                                     {"unified_canonical", "Jane Roe"},
                                     {"member_tokens", Json::array({token})},
                                     {"aliases", Json::array({long_value})}}})}}},
      {"custom pattern", "PUT", "/api/config/detection/" + matter,
       Json{{"custom_patterns",
             {{"patterns",
               Json::array({{{"name", "p"}, {"regex", "(" + long_value + ")"}, {"category", "PERSON"}}})}}}}},
      {"skip term", "PUT", "/api/config/detection", Json{{"skip_terms", {{"person", Json::array({long_value})}}}}},
  };
  // Taken once, after SetUp has stored its data. Each reply is compared with this same state, so a
  // request that stored something also makes the later cases fail; the first one reported is the
  // cause.
  const auto before = home.files();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // rfind with position 0 is a prefix test: "/entities/add" gets the matter's base in front,
    // while "/api/config/detection" stays as it is.
    const std::string path = c.path.rfind("/api/", 0) == 0 ? c.path : base() + c.path;
    auto reply = client.call(c.method, path, c.body.dump());
    // EXPECT rather than ASSERT, so one endpoint that accepts the value doesn't hide the results
    // of the rest.
    EXPECT_EQ(reply.status, 422) << reply.body.substr(0, 300);
    // Bounds the failure output, since a reply may repeat the long value. The reason must
    // therefore appear in the first 2000 bytes.
    const std::string detail = reply.body.substr(0, 2000);
    // Either wording will do, but both name the number, so a change of the limit has to be made
    // here too.
    EXPECT_TRUE(detail.find("at most 500 characters") != std::string::npos ||
                detail.find("longer than 500 characters") != std::string::npos)
        << detail;
    EXPECT_EQ(home.files(), before) << "something was stored";
  }
}

TEST_F(ValueLimits, AValueOfTheLimitIsStillAccepted) {
  std::string value = "Jane ";
  // The size is read before the append, so "Jane " counts as 5 and the result is exactly the
  // limit. It is all ASCII, so bytes and characters agree.
  value += std::string(engine::MAX_VALUE_CHARS - value.size(), 'r');
  auto added = client.post(base() + "/entities/add", Json{{"category", "ORG"}, {"real_value", value}});
  EXPECT_EQ(added.status, 200) << added.body.substr(0, 300);
  // The alias goes to the SetUp entity, not to the one just added. Its 480 + 4 = 484 characters
  // make it long but allowed, and the ending makes it differ from the value above.
  auto alias =
      client.post(base() + "/entities/alias", Json{{"token", token}, {"alias", value.substr(0, 480) + " Roe"}});
  EXPECT_EQ(alias.status, 200) << alias.body.substr(0, 300);
}

}  // namespace
}  // namespace velmora

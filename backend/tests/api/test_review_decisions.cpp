// The lawyer's decisions stand: a category set in the review gives a token of that category
// (the old one still decodes), a rejected value stays rejected for the matter, and no check
// makes an entity of a label, a span holding a token or a span across lines.
#include <gtest/gtest.h>

#include "redaction/redaction_service.h"
#include "storage/matter_store.h"
#include "support/app_client.h"
#include "support/temp_home.h"

namespace velmora {
namespace {

using testing::AppClient;
using testing::TempHome;

class ReviewDecisions : public ::testing::Test {
 protected:
  void SetUp() override { matter = storage::create_matter("Decisions")["matter_id"]; }
  std::string base() const { return "/api/cases/" + matter; }
  Json encode(const std::string& text, const Json& annotations, const Json& rejected = Json()) const {
    Json body{{"text", text}, {"annotations", annotations}};
    if (!rejected.is_null()) body["rejected"] = rejected;
    auto reply = client.post(base() + "/encode", body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
  }
  Json map() const { return *storage::load_entity_map(matter); }

  TempHome home;
  AppClient client;
  std::string matter;
};

TEST_F(ReviewDecisions, ACategoryChosenInTheReviewGivesATokenOfThatCategory) {
  const std::string first =
      encode("Hudson Valley Trust Company",
             Json::array({Json{{"text", "Hudson Valley Trust Company"}, {"category", "ORG"}}}))["encoded_text"];
  ASSERT_EQ(first, "[[ORG:001]]");
  // Without the user's choice the value keeps its token, whatever category detection says.
  EXPECT_EQ(
      encode("Hudson Valley Trust Company",
             Json::array({Json{{"text", "Hudson Valley Trust Company"}, {"category", "LOCATION"}}}))["encoded_text"],
      "[[ORG:001]]");
  const Json chosen =
      encode("Hudson Valley Trust Company",
             Json::array(
                 {Json{{"text", "Hudson Valley Trust Company"}, {"category", "LOCATION"}, {"category_chosen", true}}}));
  EXPECT_EQ(chosen["encoded_text"], "[[LOCATION:001]]");
  auto decoded = client.post(base() + "/decode", Json{{"text", "[[ORG:001]] / [[LOCATION:001]]"}}).json();
  EXPECT_EQ(decoded["decoded_text"], "Hudson Valley Trust Company / Hudson Valley Trust Company");
  // Chosen again, nothing moves any more.
  EXPECT_EQ(encode("Hudson Valley Trust Company", Json::array({Json{{"text", "Hudson Valley Trust Company"},
                                                                    {"category", "LOCATION"},
                                                                    {"category_chosen", true}}}))["encoded_text"],
            "[[LOCATION:001]]");
}

TEST_F(ReviewDecisions, ARejectedValueStaysRejectedForTheMatter) {
  encode("Jane Roe met Case No. Smithers.", Json::array({Json{{"text", "Jane Roe"}, {"category", "PERSON"}}}),
         Json::array({Json{{"text", "Smithers"}, {"category", "PERSON"}}}));
  EXPECT_EQ(map()["rejected_values"], Json::array({Json{{"value", "Smithers"}, {"category", "PERSON"}}}));
  // A value the map holds is the client's data: it is never recorded as rejected.
  encode("Jane Roe", Json::array({Json{{"text", "x"}, {"category", "PERSON"}}}),
         Json::array({Json{{"text", "jane roe"}, {"category", "PERSON"}}}));
  EXPECT_EQ(map()["rejected_values"].size(), 1u);
  // Selected after all: no longer rejected.
  encode("Smithers", Json::array({Json{{"text", "Smithers"}, {"category", "PERSON"}}}));
  EXPECT_FALSE(map().contains("rejected_values"));
}

TEST_F(ReviewDecisions, ChecksNeverMakeEntitiesOfLabelsTokensOrLineCrossingSpans) {
  encode("x", Json::array({Json{{"text", "Old Value"}, {"category", "PERSON"}}}),
         Json::array({Json{{"text", "Gerald Rejected"}, {"category", "PERSON"}}}));
  for (const auto& [value, ok] :
       std::vector<std::pair<std::string, bool>>{{"Case No.", false},
                                                 {"Account No:", false},
                                                 {"Re", false},
                                                 {"Tel.", false},
                                                 {"Mrs [[PERSON:005]] [[ADDRESS:002]] Re", false},
                                                 {"Daniel\nFitzgerald", false},
                                                 {"Daniel Fitzgerald", true},
                                                 {"Renata", true}})
    EXPECT_EQ(engine::may_become_entity(value), ok) << value;
  EXPECT_TRUE(engine::may_become_entity("Daniel\nFitzgerald", engine::LineBreaks::Allow));

  // The check at its most sensitive finds the rejected name and the labels; it adds neither.
  const std::string text = "Gerald Rejected wrote. Case No. 12. Daniel Fitzgerald signed.";
  auto verified = client.post(base() + "/verify", Json{{"text", text}}).json();
  const std::string dump = verified.dump();
  EXPECT_EQ(dump.find("Gerald Rejected\""), std::string::npos) << dump;
  EXPECT_EQ(dump.find("\"Case No.\""), std::string::npos) << dump;
  for (const auto& e : map()["entities"]) EXPECT_NE(e["canonical"], "Gerald Rejected");
}

}  // namespace
}  // namespace velmora

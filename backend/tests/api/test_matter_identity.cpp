// One client, one token, across a matter of four documents, reviewed the way the review
// screen does it: detection of each stored document, the findings it selects (with the map's
// token where it names one), encoding; a number added by hand in one document.
#include <gtest/gtest.h>

#include <set>

#include "ner_pass/ner.h"
#include "storage/matter_store.h"
#include "support/app_client.h"
#include "support/temp_home.h"

namespace velmora {
namespace {

using testing::AppClient;
using testing::TempHome;

const char* kCaption =
    "IN THE SUPERIOR COURT OF THE STATE OF NEW YORK\n"
    "COUNTY OF WESTCHESTER\n\n"
    "MARGARET E. WHITCOMBE,\n"
    "Plaintiff,\n"
    "v.\n"
    "STERLING FIDELITY BANK,\n"
    "Defendant.\n\n"
    "COMPLAINT\n\n"
    "Plaintiff MARGARET ELEANOR WHITCOMBE, by her attorneys, alleges that Sterling Fidelity Bank "
    "transferred her savings without her consent.\n";

const char* kLetter =
    "Dear Mrs Whitcombe,\n\n"
    "Thank you for meeting us on Tuesday. As we discussed, Margaret Whitcombe will sign the retainer "
    "and we will write to Sterling Fidelity Bank this week. Your client number is CLT-204417.\n\n"
    "Yours sincerely,\nDaniel Okafor\n";

const char* kDeclaration =
    "DECLARATION OF THOMAS A. WHITCOMBE\n\n"
    "I, Thomas A. Whitcombe, declare as follows. I am the husband of Margaret Whitcombe and have lived "
    "with her in White Plains for thirty years. Mrs Whitcombe kept the savings account herself. On "
    "March 3 Mr Whitcombe, that is I, called Sterling Fidelity Bank and was told the transfer was final.\n\n"
    "Thomas A. Whitcombe\n";

const char* kMemo =
    "MEMORANDUM\n\n"
    "Re: Margaret Whitcombe, client CLT-204417\n\n"
    "Mrs Whitcombe called to say that Thomas Whitcombe will testify. Daniel Okafor will prepare him.\n";

class MatterIdentity : public ::testing::Test {
 protected:
  // Detection with the built-in recogniser, whatever an earlier test left loaded.
  void SetUp() override {
    engine::reset_shared_ner_recognizer(engine::default_builtin_loader());
    matter = storage::create_matter("Whitcombe v. Sterling Fidelity")["matter_id"];
  }
  void TearDown() override { engine::reset_shared_ner_recognizer(); }
  std::string base() const { return "/api/cases/" + matter; }
  std::string add(const std::string& name, const std::string& text) {
    return storage::save_document(matter, name, text, text)["doc_id"];
  }

  /// Detects the document and encodes what the review selects at first: every finding not
  /// flagged, every finding the map names, with the map's token; plus `by_hand`.
  Json review_and_encode(const std::string& doc, const std::string& text, const Json& by_hand = Json::array()) {
    auto detected = client.post(base() + "/detect?doc_id=" + doc + "&sensitivity=3", Json::object());
    EXPECT_EQ(detected.status, 200) << detected.body;
    last_detections = detected.json()["structured_detections"];
    Json annotations = Json::array();
    std::set<std::string> seen;
    for (const auto& d : last_detections) {
      const bool selected = !d["ambiguous"].get<bool>() || d.contains("map_token");
      if (!selected || !seen.insert(d["category"].get<std::string>() + "\n" + d["text"].get<std::string>()).second)
        continue;
      Json a{{"text", d["text"]}, {"category", d["category"]}};
      if (d.contains("map_token")) a["token"] = d["map_token"];
      if (d.contains("aliases")) a["aliases"] = d["aliases"];
      annotations.push_back(std::move(a));
    }
    for (const auto& a : by_hand) annotations.push_back(a);
    auto encoded = client.post(base() + "/encode", Json{{"text", text}, {"annotations", annotations}});
    EXPECT_EQ(encoded.status, 200) << encoded.body;
    return encoded.json();
  }
  Json entities() const { return client.get(base() + "/entities").json()["entities"]; }
  /// The active entity holding `value` as its canonical value or an alias (by value key).
  std::string token_of(const std::string& value) const {
    auto key = [](std::string s) {
      for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    for (const auto& e : entities()) {
      if (key(e["canonical"]) == key(value)) return e["token"];
      for (const auto& a : e["aliases"])
        if (key(a) == key(value)) return e["token"];
    }
    return "";
  }

  TempHome home;
  AppClient client;
  std::string matter;
  Json last_detections;
};

TEST_F(MatterIdentity, TheClientHasOneTokenAcrossFourDocumentsAndHerHusbandHisOwn) {
  const std::string caption = add("caption.txt", kCaption), letter = add("letter.txt", kLetter),
                    declaration = add("declaration.txt", kDeclaration), memo = add("memo.txt", kMemo);

  const Json first = review_and_encode(caption, kCaption);
  const std::string client_token = token_of("MARGARET E. WHITCOMBE");
  ASSERT_FALSE(client_token.empty()) << entities().dump(1);
  // The caption's capitals are not how prose names her.
  for (const auto& e : entities())
    if (e["token"] == client_token) {
      EXPECT_EQ(e["canonical"], "Margaret Eleanor Whitcombe") << e.dump();
    }

  // The client number is added by hand in the letter.
  const Json second =
      review_and_encode(letter, kLetter, Json::array({Json{{"text", "CLT-204417"}, {"category", "ACCOUNT"}}}));
  for (const auto& d : last_detections)
    if (d["category"] == "PERSON" && d["text"].get<std::string>().find("Whitcombe") != std::string::npos) {
      EXPECT_EQ(d.value("map_token", ""), client_token) << d.dump();
    }
  EXPECT_EQ(second["encoded_text"].get<std::string>().find("Whitcombe"), std::string::npos) << second["encoded_text"];

  const Json third = review_and_encode(declaration, kDeclaration);
  const std::string husband = token_of("Thomas A. Whitcombe");
  ASSERT_FALSE(husband.empty()) << entities().dump(1);
  EXPECT_NE(husband, client_token);
  const std::string declared = third["encoded_text"];
  EXPECT_EQ(declared.find("Whitcombe"), std::string::npos) << declared;
  EXPECT_NE(declared.find("husband of " + client_token), std::string::npos) << declared;
  // "Mrs Whitcombe" is the wife, "Mr Whitcombe" the husband: each title form as a whole takes its person's token.
  EXPECT_NE(declared.find("thirty years. " + client_token + " kept"), std::string::npos) << declared;
  EXPECT_NE(declared.find("March 3 " + husband + ", that is I"), std::string::npos) << declared;

  // The memo: the number is in the map, so it is encoded although nobody marks it here.
  auto detected = client.post(base() + "/detect?doc_id=" + memo, Json::object()).json();
  Json annotations = Json::array();
  for (const auto& d : detected["structured_detections"])
    if (d["category"] == "PERSON") {
      Json a{{"text", d["text"]}, {"category", "PERSON"}};
      if (d.contains("map_token")) a["token"] = d["map_token"];
      annotations.push_back(a);
    }
  auto encoded = client.post(base() + "/encode", Json{{"text", kMemo}, {"annotations", annotations}}).json();
  const std::string memo_text = encoded["encoded_text"];
  const std::string number = token_of("CLT-204417");
  ASSERT_FALSE(number.empty());
  EXPECT_NE(memo_text.find("client " + number), std::string::npos) << memo_text;
  EXPECT_NE(encoded["from_map"].dump().find(number), std::string::npos) << encoded.dump();
  EXPECT_NE(memo_text.find("Re: " + client_token), std::string::npos) << memo_text;
  EXPECT_NE(memo_text.find("\n\n" + client_token + " called"), std::string::npos) << memo_text;
  EXPECT_NE(memo_text.find(husband + " will testify"), std::string::npos) << memo_text;

  // Exactly one person entity holds any Whitcombe form of hers, and the husband is another.
  std::set<std::string> people;
  for (const auto& e : entities()) {
    if (e["type"] != "PERSON") continue;
    std::string forms = e["canonical"];
    for (const auto& a : e["aliases"]) forms += "|" + a.get<std::string>();
    if (forms.find("Margaret") != std::string::npos || forms.find("MARGARET") != std::string::npos ||
        forms.find("Mrs") != std::string::npos)
      people.insert(e["token"]);
  }
  EXPECT_EQ(people, std::set<std::string>{client_token}) << entities().dump(1);

  // Every form a review lists under "Also written as" is one the map holds for that entity.
  for (const auto& doc : {caption, letter, declaration, memo}) {
    auto again = client.post(base() + "/detect?doc_id=" + doc, Json::object()).json();
    for (const auto& d : again["structured_detections"]) {
      if (!d.contains("aliases")) continue;
      ASSERT_TRUE(d.contains("map_token")) << d.dump();
      for (const auto& alias : d["aliases"]) EXPECT_EQ(token_of(alias), d["map_token"]) << alias << " of " << d.dump();
    }
  }
  // And decoding the memo gives it back in running text.
  auto decoded = client.post(base() + "/decode", Json{{"text", memo_text}}).json();
  EXPECT_NE(decoded["decoded_text"].get<std::string>().find("Margaret Eleanor Whitcombe called"), std::string::npos)
      << decoded.dump();
}

}  // namespace
}  // namespace velmora

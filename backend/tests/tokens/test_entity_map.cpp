/*
 * Checks how values become tokens such as [[PERSON:001]] and back again. Encoding looks a value up
 * by a folded key and gives out the next ordinal of its type only when the key is unknown;
 * decoding goes from token to the value of the entity that now stands for it. Edits such as
 * retiring, merging or adding aliases change which token a value encodes to, while tokens already
 * given out stay readable. State passes through to_dict and from_dict, which the tests use both to
 * inspect a map and to reload one. Ordinals follow the order of the encode calls, so moving a call
 * changes the tokens expected after it.
 */
#include "tokens/entity_map.h"

#include <gtest/gtest.h>

#include "tokens/tokens.h"

namespace velmora::engine {
namespace {

// Lays out the members in the order to_dict writes them for a new entity, with the category equal
// to the type. Tests that need a record without some member build it by hand instead.
Json record(const std::string& type, int ordinal, const std::string& canonical, const std::string& status = "active") {
  return Json{{"type", type},     {"ordinal", ordinal}, {"canonical", canonical},
              {"category", type}, {"status", status},   {"aliases", Json::array()}};
}

// Comparing the dumped text pins the order of the keys as well as their values. A counter holds
// the next ordinal to give, so an unused type stands at 1, not 0.
TEST(EntityMap, EmptyMapHasTenCountersInTableOrder) {
  EntityMap map;
  EXPECT_EQ(map.to_dict().dump(),
            R"({"entities":[],"_reverse":{},"_next_ordinals":{"PERSON":1,"ORG":1,"LOCATION":1,"ADDRESS":1,"SSN":1,)"
            R"("PHONE":1,"EMAIL":1,"CASE_NUM":1,"ACCOUNT":1,"PARCEL":1}})");
}

TEST(EntityMap, EncodeReusesTokenByValueKeyWhateverTheCategory) {
  EntityMap map;
  EXPECT_EQ(map.encode("PERSON", "John Smith"), "[[PERSON:001]]");
  // The key is looked up before the category matters: a known person asked for as ORG keeps its
  // PERSON token, and no ORG ordinal is used up.
  EXPECT_EQ(map.encode("ORG", "  john smith "), "[[PERSON:001]]");
  EXPECT_EQ(map.encode("PERSON", "JOHN SMITH"), "[[PERSON:001]]");
  EXPECT_EQ(map.active_count(), 1u);
  // A value with nothing left after trimming comes back unchanged and makes no record, so the
  // count below stays at 1.
  EXPECT_EQ(map.encode("PERSON", "   "), "   ");
  EXPECT_EQ(map.encode("PERSON", ""), "");
  EXPECT_EQ(map.active_count(), 1u);
  // Full Unicode lower-casing: "MÜLLER" and "müller" are one value.
  EXPECT_EQ(map.encode("PERSON", "MÜLLER"), "[[PERSON:002]]");
  EXPECT_EQ(map.encode("PERSON", "müller"), "[[PERSON:002]]");
}

TEST(EntityMap, EncodeRecordFieldsAndLabels) {
  EntityMap map;
  // Takes ordinals 1 to 41, so the next new organisation gets 42, padded to three digits as 042.
  for (int i = 0; i < 41; ++i) map.encode("ORG", "Org " + std::to_string(i));
  EXPECT_EQ(map.encode("ORG", "Acme LLC"), "[[ORG:042]]");
  // The label can differ from the category: CASE_NUMBER is written as CASE_NUM in the token, while
  // the record keeps the category as it was passed. The canonical value is stored trimmed.
  EXPECT_EQ(map.encode("CASE_NUMBER", " 2:24-cv-01234 "), "[[CASE_NUM:001]]");
  // A category without a label of its own is upper-cased for the token, and its counter appears on
  // first use, standing at 2 afterwards.
  EXPECT_EQ(map.encode("salary", "March 3"), "[[SALARY:001]]");
  const Json last_two = map.to_dict()["entities"];
  // The array holds all 44 entities: 42 organisations, then the case number at index 42 and the
  // salary at index 43. Size minus 2 therefore picks the case number.
  const Json& case_record = last_two[last_two.size() - 2];
  EXPECT_EQ(case_record.dump(),
            R"({"type":"CASE_NUM","ordinal":1,"canonical":"2:24-cv-01234","category":"CASE_NUMBER",)"
            R"("status":"active","aliases":[]})");
  EXPECT_EQ(last_two.back()["category"], "salary");
  EXPECT_EQ(map.to_dict()["_next_ordinals"]["SALARY"], 2);
  // A label outside the grammar is not decoded from text.
  EXPECT_EQ(map.decode_text(std::string_view("[[SALARY:001]] [[CASE_NUM:001]]")), "[[SALARY:001]] 2:24-cv-01234");
  // Decoding a single token looks it up directly, so it succeeds even for a label that the text
  // scan passes over.
  EXPECT_EQ(map.decode("[[SALARY:001]]"), "March 3");
  // The identifier categories have labels of the grammar, with counters from first use.
  EXPECT_FALSE(map.to_dict()["_next_ordinals"].contains("ID"));
  EXPECT_EQ(map.encode("ID_NUMBER", "D1234567"), "[[ID:001]]");
  EXPECT_EQ(map.decode_text(std::string_view("[[ID:001]]")), "D1234567");
}

TEST(EntityMap, ThousandthPersonStillInGrammarAndOrdinalsRunOutAt9999) {
  EntityMap map;
  // Moves the counter ahead without making 999 records. Three digits are a minimum width, so
  // ordinal 1000 is written in full and the scan must accept four digits.
  map.set_next_ordinal("PERSON", 1000);
  const std::string token = map.encode("PERSON", "Someone");
  EXPECT_EQ(token, "[[PERSON:1000]]");
  EXPECT_EQ(map.decode_text(std::string_view(token)), "Someone");
  map.set_next_ordinal("PERSON", 9999);
  EXPECT_EQ(map.encode("PERSON", "Last"), "[[PERSON:9999]]");
  // The failed call must leave no half-made record behind: the count stays at 2, for Someone and
  // Last.
  EXPECT_THROW(map.encode("PERSON", "One too many"), OrdinalsExhaustedError);
  EXPECT_EQ(map.active_count(), 2u);
  EXPECT_EQ(map.encode("PERSON", "last"), "[[PERSON:9999]]");  // known values still encode
}

TEST(EntityMap, RetiredOrdinalIsNeverGivenAgain) {
  EntityMap map;
  map.encode("PERSON", "John Smith");
  // Removal finds the entity by the same folded key as encoding, so case and outer blanks do not
  // matter. The second call returns false because no active entity holds the value any more.
  EXPECT_TRUE(map.remove_entity(" JOHN smith"));
  EXPECT_FALSE(map.remove_entity("John Smith"));
  // Retired means no longer used for new text: the old token still means John Smith.
  EXPECT_EQ(map.decode("[[PERSON:001]]"), "John Smith");
  EXPECT_EQ(map.encode("PERSON", "John Smith"), "[[PERSON:002]]");
  EXPECT_EQ(map.decode_text(std::string_view("[[PERSON:001]] [[PERSON:002]] [[PERSON:003]]")),
            "John Smith John Smith [[PERSON:003]]");
  // Survives a save and reload.
  EntityMap reloaded = EntityMap::from_dict(map.to_dict());
  EXPECT_EQ(reloaded.to_dict()["entities"][0]["status"], "retired");
  // Retires ordinal 2 in the reloaded map. The next encode gives 3, which shows that the counter
  // was carried through the save and not restarted.
  reloaded.remove_entity("John Smith");
  EXPECT_EQ(reloaded.encode("PERSON", "John Smith"), "[[PERSON:003]]");
}

TEST(EntityMap, DecodeTextReplacesOnlyKnownTokensOnce) {
  EntityMap map;
  map.encode("PERSON", "John Smith");
  map.encode("ORG", "[[PERSON:001]] Corp");  // an inserted value is not scanned again
  EXPECT_EQ(map.decode_text(std::string_view("Dear [[PERSON:001]], see [[PERSON:099]]")),
            "Dear John Smith, see [[PERSON:099]]");
  EXPECT_EQ(map.decode_text(std::string_view("[[ORG:001]]")), "[[PERSON:001]] Corp");
}

TEST(EntityMap, UpdateCanonicalAndAliases) {
  EntityMap map;
  const std::string token = map.encode("PERSON", "Jon Smith");
  // The new value is trimmed and its key now leads to the token. The old key is dropped, so
  // encoding the old spelling below makes a second person.
  EXPECT_TRUE(map.update_canonical(token, " John Smith "));
  EXPECT_EQ(map.decode(token), "John Smith");
  EXPECT_EQ(map.encode("PERSON", "john smith"), token);
  EXPECT_EQ(map.encode("PERSON", "Jon Smith"), "[[PERSON:002]]");  // old value is not an alias
  EXPECT_FALSE(map.update_canonical("[[PERSON:050]]", "x"));

  EXPECT_TRUE(map.add_alias(token, " J. Smith "));
  // Returns true although nothing is added: the key equals that of the alias already listed, and
  // the first spelling stays.
  EXPECT_TRUE(map.add_alias(token, "j. smith"));
  EXPECT_EQ(map.to_dict()["entities"][0]["aliases"], Json::array({"J. Smith"}));
  EXPECT_EQ(map.encode("PERSON", "J. SMITH"), token);
  // An alias equal to another entity's value takes that key over.
  EXPECT_TRUE(map.add_alias(token, "Jon Smith"));
  EXPECT_EQ(map.encode("PERSON", "jon smith"), token);
  EXPECT_FALSE(map.add_alias("[[PERSON:050]]", "x"));
}

TEST(EntityMap, ValueKeyFoldsWhiteSpaceAndEachFormIsListedOnce) {
  EntityMap map;
  // The line break is kept in the stored value; only the key folds runs of white space to compare
  // equal.
  const std::string token = map.encode("ORG", "Brentwood\nLogistics LLC");
  EXPECT_EQ(map.encode("ORG", " brentwood   logistics\tllc"), token);
  EXPECT_EQ(map.active_count(), 1u);
  // The canonical's own key, in any case or line breaking, is no second form.
  EXPECT_TRUE(map.add_alias(token, "BRENTWOOD LOGISTICS LLC"));
  EXPECT_TRUE(map.add_alias(token, "Brentwood  Logistics"));
  // This has the same key as the form added just before, so the call succeeds but the list keeps
  // only the spelling with two blanks.
  EXPECT_TRUE(map.add_alias(token, "Brentwood\nLogistics"));
  EXPECT_EQ(map.to_dict()["entities"][0]["canonical"], "Brentwood\nLogistics LLC");
  EXPECT_EQ(map.to_dict()["entities"][0]["aliases"], Json::array({"Brentwood  Logistics"}));

  // Linking a form never takes a value from another entity.
  const std::string other = map.encode("ORG", "Brentwood Freight");
  // Unlike add_alias, which takes a key over from its holder, link_alias refuses and returns false
  // when another entity has the value. Linking a form the entity already has still returns true.
  EXPECT_FALSE(map.link_alias(token, "brentwood freight"));
  EXPECT_EQ(map.encode("ORG", "Brentwood Freight"), other);
  EXPECT_TRUE(map.link_alias(token, "BLL"));
  EXPECT_TRUE(map.link_alias(token, "bll"));
  EXPECT_EQ(map.encode("ORG", "BLL"), token);
}

TEST(EntityMap, AddAliasCreatesMissingAliasesMember) {
  // The record also lacks a category, and the file has no counters; neither stops it from loading.
  Json stored = {
      {"entities", Json::array({Json{{"type", "ORG"}, {"ordinal", 1}, {"canonical", "Acme"}, {"status", "active"}}})}};
  EntityMap map = EntityMap::from_dict(stored);
  EXPECT_TRUE(map.add_alias("[[ORG:001]]", "ACME Inc"));
  EXPECT_EQ(map.to_dict()["entities"][0]["aliases"], Json::array({"ACME Inc"}));
}

TEST(EntityMap, MergeEntities) {
  EntityMap map;
  const std::string john = map.encode("PERSON", "John Smith");
  const std::string j = map.encode("PERSON", "J. Smith");
  // The first value names the entity to keep and the second the one to fold into it; the result is
  // the kept token. Both are matched by key.
  EXPECT_EQ(map.merge_entities("john smith", " J. Smith"), john);
  const Json entities = map.to_dict()["entities"];
  EXPECT_EQ(entities[0]["aliases"], Json::array({"J. Smith"}));
  EXPECT_EQ(entities[1]["status"], "merged");
  EXPECT_EQ(entities[1]["merged_into"], john);
  // The merged token goes on meaning the person, now by the kept entity's value.
  EXPECT_EQ(map.decode(j), "John Smith");
  EXPECT_EQ(map.encode("PERSON", "j. smith"), john);
  EXPECT_EQ(map.active_count(), 1u);
  // The merged entity no longer counts as active, but its token keeps an entry here so that text
  // already written with it can be decoded.
  EXPECT_EQ(map.to_dict()["_reverse"].size(), 2u);

  // Merging into a value no active entity has changes nothing.
  const std::string before = map.to_dict().dump();
  EXPECT_EQ(map.merge_entities("Nobody", "John Smith"), std::nullopt);
  EXPECT_EQ(map.to_dict().dump(), before);

  // A merge value that is not an entity simply becomes an alias.
  EXPECT_EQ(map.merge_entities("John Smith", "Johnny"), john);
  EXPECT_EQ(map.encode("PERSON", "JOHNNY"), john);
  EXPECT_EQ(map.to_dict()["entities"][0]["aliases"], Json::array({"J. Smith", "Johnny"}));
}

TEST(EntityMap, SummaryAndActiveList) {
  Json stored = {
      {"entities",
       Json::array(
           {record("PERSON", 1, "A"), record("ORG", 1, "B"), record("PERSON", 2, "C"),
            record("PERSON", 3, "D", "retired"),
            Json{{"type", "SSN"}, {"ordinal", 1}, {"canonical", "E"}, {"status", "active"}, {"extra", true}}})}};
  EntityMap map = EntityMap::from_dict(stored);
  // Counts go by category and cover active records only: D is retired, so PERSON is 2, and the SSN
  // record has no category, so it falls under UNKNOWN. The sum, 2 + 1 + 1, matches the active
  // count of 4.
  EXPECT_EQ(map.categories_summary().dump(), R"({"PERSON":2,"ORG":1,"UNKNOWN":1})");
  EXPECT_EQ(map.active_count(), 4u);
  const Json active = map.all_active();
  ASSERT_EQ(active.size(), 4u);
  // The token is added to a record's own members, and members the map does not know, such as
  // extra, are passed along.
  EXPECT_EQ(active[3].dump(), R"({"type":"SSN","ordinal":1,"canonical":"E","status":"active","extra":true,)"
                              R"("token":"[[SSN:001]]"})");
}

TEST(EntityMap, LoadsEarlierOneLetterForm) {
  Json stored = {{"entities", Json::array({record("P", 1, "John"), record("P", 2, "Jane"), record("O", 1, "Acme")})},
                 {"_next_ordinals", {{"P", 3}, {"PERSON", 2}, {"O", 2}, {"DATE", 4}}}};
  EntityMap map = EntityMap::from_dict(stored);
  const Json out = map.to_dict();
  EXPECT_EQ(out["entities"][0]["type"], "PERSON");
  EXPECT_EQ(out["entities"][2]["type"], "ORG");
  // P and PERSON both become PERSON, with counters 3 and 2. The higher must win, as ordinal 2 is
  // already Jane's.
  EXPECT_EQ(out["_next_ordinals"]["PERSON"], 3);
  EXPECT_EQ(out["_next_ordinals"]["DATE"], 4);
  // The ten standard counters plus DATE, which is kept though it is not one of them.
  EXPECT_EQ(out["_next_ordinals"].size(), 11u);
  EXPECT_EQ(out["_reverse"].dump(), R"({"[[PERSON:001]]":"John","[[PERSON:002]]":"Jane","[[ORG:001]]":"Acme"})");
  EXPECT_EQ(map.decode("[[PERSON:002]]"), "Jane");
}

TEST(EntityMap, LoadingKeepsRecordsItDoesNotUseAndIgnoresOtherKeys) {
  Json odd = {{"type", "PERSON"}, {"status", "retired"}, {"note", "kept"}};  // inactive: no ordinal needed
  Json stored = {{"matter_id", "m"},
                 {"_reverse", {{"[[PERSON:009]]", "stale"}}},
                 {"entities", Json::array({odd, record("PERSON", 1, "A")})}};
  EntityMap map = EntityMap::from_dict(stored);
  const Json out = map.to_dict();
  EXPECT_EQ(out["entities"][0], odd);
  // The reverse table is built from the records, not read from the file, so the stale entry for
  // ordinal 9 is gone. The retired record has no ordinal or canonical and adds no entry.
  EXPECT_EQ(out["_reverse"].dump(), R"({"[[PERSON:001]]":"A"})");
  EXPECT_FALSE(out.contains("matter_id"));
}

TEST(EntityMap, LoadingRejectsBrokenActiveRecords) {
  // Each record breaks one rule: no type, no ordinal, an ordinal as text, a fractional ordinal, no
  // canonical.
  const Json bad[] = {
      Json{{"status", "active"}, {"ordinal", 1}, {"canonical", "x"}},
      Json{{"status", "active"}, {"type", "PERSON"}, {"canonical", "x"}},
      Json{{"status", "active"}, {"type", "PERSON"}, {"ordinal", "1"}, {"canonical", "x"}},
      Json{{"status", "active"}, {"type", "PERSON"}, {"ordinal", 1.5}, {"canonical", "x"}},
      Json{{"status", "active"}, {"type", "PERSON"}, {"ordinal", 1}},
  };
  for (const auto& r : bad)
    EXPECT_THROW(EntityMap::from_dict(Json{{"entities", Json::array({r})}}), EntityMapError) << r;
  EXPECT_THROW(EntityMap::from_dict(Json{{"_next_ordinals", {{"PERSON", "x"}}}}), EntityMapError);
}

TEST(EntityMap, CounterBelowUsedOrdinalIsRaisedOnLoad) {
  // A hand-edited file whose counter lags behind its records must not hand out a token twice.
  Json stored = {{"entities", Json::array({record("PERSON", 1, "A"), record("PERSON", 5, "B", "retired")})},
                 {"_next_ordinals", {{"PERSON", 2}}}};
  // Retired records count too: the highest ordinal in use is 5, held by B, so the counter goes
  // from 2 to 6.
  EntityMap map = EntityMap::from_dict(stored);
  EXPECT_EQ(map.encode("PERSON", "C"), "[[PERSON:006]]");
}

TEST(EntityMap, ReverseKeepsInsertionOrderAcrossEdits) {
  EntityMap map;
  map.encode("PERSON", "A");
  map.encode("PERSON", "B");
  map.encode("PERSON", "C");
  map.update_canonical("[[PERSON:001]]", "A2");  // keeps its place
  // Retiring takes B's entry out of its place and puts it at the end, so 002 comes after 003; D is
  // then added behind it.
  map.remove_entity("B");
  map.encode("PERSON", "D");
  EXPECT_EQ(map.to_dict()["_reverse"].dump(),
            R"({"[[PERSON:001]]":"A2","[[PERSON:003]]":"C","[[PERSON:002]]":"B","[[PERSON:004]]":"D"})");
}

TEST(EntityMap, MergeCanBeUndoneAndChainsFollowLaterMerges) {
  EntityMap map;
  const std::string a = map.encode("PERSON", "Margaret Whitcombe");
  const std::string b = map.encode("PERSON", "Peggy Whitcombe");
  const std::string c = map.encode("PERSON", "M. Whitcombe");
  map.add_alias(b, "Peg");
  ASSERT_EQ(map.merge_entities("Peggy Whitcombe", "M. Whitcombe"), b);
  // The kept entity takes over b's aliases along with its value, including the forms b had gained
  // from c.
  ASSERT_EQ(map.merge_entities("Margaret Whitcombe", "Peggy Whitcombe"), a);
  // c joined b, which joined a: both read as a, and every form of b now encodes to a.
  EXPECT_EQ(map.decode(c), "Margaret Whitcombe");
  EXPECT_EQ(map.decode(b), "Margaret Whitcombe");
  EXPECT_EQ(map.encode("PERSON", "peg"), a);
  EXPECT_EQ(map.encode("PERSON", "m. whitcombe"), a);

  ASSERT_TRUE(map.unmerge(b));
  // Only a merged entity can be split off, so a second call finds nothing to undo and returns
  // false.
  EXPECT_FALSE(map.unmerge(b));
  EXPECT_EQ(map.decode(b), "Peggy Whitcombe");
  EXPECT_EQ(map.encode("PERSON", "Peggy Whitcombe"), b);
  EXPECT_EQ(map.encode("PERSON", "Peg"), b);
  // What b had taken over comes back with it.
  EXPECT_EQ(map.decode(c), "Peggy Whitcombe");
  // The forms that the merge gave to a are taken away again, leaving its list as empty as before.
  EXPECT_EQ(map.to_dict()["entities"][0]["aliases"], Json::array());
  EXPECT_FALSE(map.to_dict()["entities"][1].contains("merged_into"));

  // A merged record of an earlier file, without `merged_into`, follows the entity holding its value.
  Json old = {{"entities",
               Json::array({Json{{"type", "ORG"},
                                 {"ordinal", 1},
                                 {"canonical", "Acme LLC"},
                                 {"status", "active"},
                                 {"aliases", Json::array({"Acme"})}},
                            Json{{"type", "ORG"}, {"ordinal", 2}, {"canonical", "Acme"}, {"status", "merged"}},
                            Json{{"type", "ORG"}, {"ordinal", 3}, {"canonical", "Gone Co"}, {"status", "merged"}}})}};
  const EntityMap loaded = EntityMap::from_dict(old);
  // The second record's value, Acme, is an alias of the first, so its token reads as Acme LLC. No
  // active entity holds Gone Co, so the third token falls back to its own value.
  EXPECT_EQ(loaded.decode("[[ORG:002]]"), "Acme LLC");
  EXPECT_EQ(loaded.decode("[[ORG:003]]"), "Gone Co");
}

TEST(EntityMap, DecodeDoesNotDoubleATitle) {
  EntityMap map;
  map.encode("PERSON", "Mrs Whitcombe");
  map.encode("PERSON", "Dr. Ann Lee");
  map.encode("PERSON", "Tom Ray");
  // When the word before a token is the title its value starts with, compared without case or a
  // final dot, the value is inserted without its title and the text's own spelling stays. A token
  // with no title before it gets the full value.
  EXPECT_EQ(
      map.decode_text(std::string_view("Dear Mrs [[PERSON:001]], and MRS. [[PERSON:001]]; [[PERSON:001]] agreed.")),
      "Dear Mrs Whitcombe, and MRS. Whitcombe; Mrs Whitcombe agreed.");
  // Only an equal title is dropped: Dr matches Dr. and gives Dr Ann Lee, but Mr does not, so the
  // last name keeps its own title.
  EXPECT_EQ(map.decode_text(std::string_view("Dr [[PERSON:002]] met Mr [[PERSON:003]] and Mr [[PERSON:002]].")),
            "Dr Ann Lee met Mr Tom Ray and Mr Dr. Ann Lee.");
}

TEST(EntityMap, DecisionsSurviveASaveAndOldFilesHaveNone) {
  EntityMap map;
  EXPECT_FALSE(map.to_dict().contains("kept_apart"));
  EXPECT_FALSE(map.to_dict().contains("rejected_values"));
  map.keep_apart("[[PHONE:002]]", "[[PHONE:001]]");
  // The same pair in the other order is the same decision, so one pair is stored.
  map.keep_apart("[[PHONE:001]]", "[[PHONE:002]]");
  map.reject_value("PERSON", " Case No. ");
  // Rejected values are compared by the folded key too: this adds no second entry, and the trimmed
  // first spelling is the one saved.
  map.reject_value("PERSON", "case no.");
  const EntityMap loaded = EntityMap::from_dict(map.to_dict());
  EXPECT_TRUE(loaded.kept_apart("[[PHONE:001]]", "[[PHONE:002]]"));
  EXPECT_EQ(loaded.kept_apart_pairs().size(), 1u);
  EXPECT_TRUE(loaded.is_rejected("CASE  NO."));
  EXPECT_EQ(loaded.to_dict()["rejected_values"], Json::array({Json{{"value", "Case No."}, {"category", "PERSON"}}}));
  // Works on a copy, as the loaded map is const. Accepting a value lifts its rejection, again
  // whatever its case.
  EntityMap accepted = loaded;
  accepted.accept_value("case no.");
  EXPECT_FALSE(accepted.is_rejected("Case No."));
}

}  // namespace
}  // namespace velmora::engine

// The typed records against the files they stand for: every stored form comes back byte for
// byte, and what a record does not hold is left as the file had it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "storage/matter_store.h"
#include "storage/records.h"
#include "storage/safe_write.h"
#include "support/temp_home.h"
#include "util/json.h"

namespace fs = std::filesystem;
using velmora::Json;
using namespace velmora::storage;

namespace {

std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string file_form(const Json& value) { return velmora::dump_json_file(value); }

/// The file form of a record read from `stored`, written back as read and written as a new
/// record of the same fields (as the store writes one it makes).
template <class Record>
std::pair<std::string, std::string> both_forms(const Json& stored, void (*forget)(Record&)) {
  Record record = Record::from_json(stored);
  const std::string as_read = file_form(record.to_json());
  forget(record);
  return {as_read, file_form(record.to_json())};
}

void forget_matter(Matter& m) { m.stored = Json(); }
void forget_document(DocumentRecord& d) { d.stored = Json(); }
void forget_manifest(OcrManifest& m) {
  m.stored = Json();
  for (auto& p : m.pages) p.stored = Json();
}
void forget_batch(BatchManifest& m) {
  m.stored = Json();
  for (auto& d : m.documents) d.stored = Json();
}
void forget_decisions(AmbiguityDecisions& d) {
  for (auto& one : d.decisions) one.stored = Json();
}

/// The entity map with each of its entities passed through an EntityRecord.
std::pair<std::string, std::string> entity_forms(const Json& map) {
  Json as_read = map, as_new = map;
  as_read["entities"] = Json::array();
  as_new["entities"] = Json::array();
  for (const Json& stored : map["entities"]) {
    EntityRecord record = EntityRecord::from_json(stored);
    as_read["entities"].push_back(record.to_json());
    record.stored = Json();
    as_new["entities"].push_back(record.to_json());
  }
  return {file_form(as_read), file_form(as_new)};
}

bool starts(const std::string& name, const char* prefix) { return name.rfind(prefix, 0) == 0; }

}  // namespace

// The fixtures are files the server wrote (tests/data/storage/make_fixtures.py): a renamed
// matter with a setting, documents imported, pasted, edited, reparented, OCR-read, reviewed
// and finalised with and without unread pages, their OCR manifests and decisions, a batch,
// and an entity map with an alias and a retired entity.
TEST(Records, StoredFilesComeBackByteForByte) {
  const fs::path dir = fs::path(VELMORA_TEST_DATA) / "storage";
  size_t seen = 0;
  std::set<std::string> kinds;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json") continue;
    SCOPED_TRACE(name);
    const std::string bytes = bytes_of(entry.path());
    const std::optional<Json> stored = velmora::parse_json(bytes);
    ASSERT_TRUE(stored);
    std::pair<std::string, std::string> forms;
    if (name == "matter.json") {
      forms = both_forms<Matter>(*stored, forget_matter);
    } else if (starts(name, "document_")) {
      forms = both_forms<DocumentRecord>(*stored, forget_document);
    } else if (starts(name, "ocr_manifest_")) {
      forms = both_forms<OcrManifest>(*stored, forget_manifest);
    } else if (starts(name, "batch_")) {
      forms = both_forms<BatchManifest>(*stored, forget_batch);
    } else if (starts(name, "ambiguity_decisions_")) {
      forms = both_forms<AmbiguityDecisions>(*stored, forget_decisions);
    } else if (name == "entity_map.json") {
      forms = entity_forms(*stored);
    } else {
      ADD_FAILURE() << "no record for " << name;
      continue;
    }
    kinds.insert(name.substr(0, name.find('_')));
    if (starts(name, "ocr_manifest_")) {
      // Written a page at a time, as read and from pages given one by one.
      const velmora::testing::TempHome home;
      const OcrManifest manifest = OcrManifest::from_json(*stored);
      write_ocr_manifest_file(home.path() / "as_read.json", manifest);
      EXPECT_EQ(bytes_of(home.path() / "as_read.json"), bytes) << "streamed as read";
      OcrManifest head = manifest;
      head.pages.clear();
      write_ocr_manifest_file(home.path() / "given.json", head, OcrPageSource::of(manifest.pages));
      EXPECT_EQ(bytes_of(home.path() / "given.json"), bytes) << "streamed from given pages";
    }
    EXPECT_EQ(forms.first, bytes) << "written back as read";
    EXPECT_EQ(forms.second, bytes) << "written as a new record";
    ++seen;
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"matter.json", "document", "ocr", "batch", "ambiguity", "entity"}));
  EXPECT_GE(seen, 10u);
}

// A list written an item at a time gives the bytes of the object written whole, wherever the
// list sits and whatever its items hold.
TEST(Records, AListWrittenAnItemAtATimeIsTheWholeObjectsFileForm) {
  const velmora::testing::TempHome home;
  const Json nested = Json::parse(R"({"a":[1,{"b":[]},{}],"c":"\u00e9 \n \"q\" \u0001","d":null,"e":0.95})");
  struct Case {
    std::string name;
    Json object;  // the list under "list" in its place (or absent)
    Json items;
  };
  const std::vector<Case> cases = {
      {"first", Json::parse(R"({"list":[],"after":1})"), Json::parse(R"([1,"two",null])")},
      {"middle", Json::parse(R"({"before":"x","list":[],"after":{"k":[1,2]}})"), Json::array({nested, nested})},
      {"last", Json::parse(R"({"before":true,"list":"not a list"})"), Json::array({Json::object(), Json::array()})},
      {"absent, appended", Json::parse(R"({"before":1})"), Json::array({nested})},
      {"empty", Json::parse(R"({"before":1,"list":[]})"), Json::array()},
      {"empty and absent", Json::parse(R"({"before":1})"), Json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json whole = c.object;
    if (!c.items.empty()) whole["list"] = c.items;
    const fs::path file = home.path() / "list.json";
    atomic_write_json_list(file, c.object, "list", c.items.size(), [&](size_t i) { return c.items[i]; });
    EXPECT_EQ(bytes_of(file), file_form(whole));
  }
  // The parts of a long document, a part at a time, against the whole tree.
  std::vector<TextPartRecord> parts;
  for (int64_t i = 0; i < 5000; ++i) parts.push_back({"page", "Page " + std::to_string(i + 1), 3 * i, 3 * i + 2});
  parts.push_back({"metadata", "Title \u00e9", 15000, 15010});
  write_parts_file(home.path() / "parts.json", TextPartSource::of(parts));
  EXPECT_EQ(bytes_of(home.path() / "parts.json"), file_form(parts_to_json(parts)));
}

// A list read as a stream comes an item at a time and the rest of the object as read; what does
// not parse is refused as read_json_file refuses it.
TEST(Records, AListReadAsAStreamComesAnItemAtATime) {
  const velmora::testing::TempHome home;
  const fs::path file = home.path() / "read.json";
  const Json whole =
      Json::parse(R"({"total":2,"pages":[{"page":1,"x":[1,[2]]},3,[],{"pages":[9]}],"after":{"pages":[7]},"z":[1]})");
  atomic_write_json(file, whole);
  std::vector<Json> items;
  const auto head = read_json_file_with_list(file, "pages", [&](Json&& item) { items.push_back(std::move(item)); });
  ASSERT_TRUE(head);
  Json expected_head = whole;
  expected_head["pages"] = Json::array();
  EXPECT_EQ(file_form(*head), file_form(expected_head));
  EXPECT_EQ(Json(items), whole["pages"]);

  EXPECT_FALSE(read_json_file_with_list(home.path() / "missing.json", "pages", [](Json&&) {}));
  for (const std::string& bad : std::vector<std::string>{R"({"pages":[1,2)", R"({"pages":[1]} x)",
                                                         std::string(600, '[') + std::string(600, ']')}) {
    std::ofstream(home.path() / "bad.json") << bad;
    EXPECT_THROW(read_json_file_with_list(home.path() / "bad.json", "pages", [](Json&&) {}), std::runtime_error);
  }
}

// What a record does not hold stays where the file had it; what it holds changes in place.
TEST(Records, DocumentKeepsWhatItDoesNotHold) {
  struct Case {
    const char* name;
    const char* stored;
    void (*change)(DocumentRecord&);
    const char* written;
  };
  const Case cases[] = {
      {"unknown key kept in its place", R"({"doc_id":"d","note":{"a":[1,2]},"char_count":3})",
       [](DocumentRecord& d) { d.char_count = 4; }, R"({"doc_id":"d","note":{"a":[1,2]},"char_count":4})"},
      {"missing keys stay missing", R"({"doc_id":"bare"})", [](DocumentRecord&) {}, R"({"doc_id":"bare"})"},
      {"a key set late goes last", R"({"doc_id":"d","status":"imported"})", [](DocumentRecord& d) { d.page_count = 2; },
       R"({"doc_id":"d","status":"imported","page_count":2})"},
      {"a count that is no whole number is kept", R"({"char_count":"12","page_count":1.5})",
       [](DocumentRecord& d) { EXPECT_FALSE(d.char_count || d.page_count); },
       R"({"char_count":"12","page_count":1.5})"},
      {"a status this version does not know is kept", R"({"status":"archived"})",
       [](DocumentRecord& d) { EXPECT_FALSE(d.status); }, R"({"status":"archived"})"},
      {"status written by its text", R"({"status":"imported"})",
       [](DocumentRecord& d) { d.status = DocumentStatus::ReadyForDetection; }, R"({"status":"ready_for_detection"})"},
      {"null stays null, absent stays absent", R"({"parent_doc_id":null})", [](DocumentRecord&) {},
       R"({"parent_doc_id":null})"},
      {"unread pages removed once all are read", R"({"status":"ocr_incomplete","ocr_unread_pages":[2,3]})",
       [](DocumentRecord& d) {
         EXPECT_EQ(d.ocr_unread_pages, (std::vector<int64_t>{2, 3}));
         d.status = DocumentStatus::ReadyForDetection;
         d.ocr_unread_pages.reset();
       },
       R"({"status":"ready_for_detection"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DocumentRecord record = DocumentRecord::from_json(Json::parse(c.stored));
    c.change(record);
    EXPECT_EQ(velmora::dump_json_wire(record.to_json()), c.written);
  }
}

TEST(Records, EntityChangesKeepTheMapsOrder) {
  EntityRecord record = EntityRecord::from_json(Json::parse(
      R"({"type":"PERSON","ordinal":2,"canonical":"J","category":"PERSON","status":"active","aliases":[],"minor":true})"));
  record.status = "merged";
  record.merged_into = "[[PERSON:001]]";
  record.minor.reset();
  EXPECT_EQ(velmora::dump_json_wire(record.to_json()),
            R"({"type":"PERSON","ordinal":2,"canonical":"J","category":"PERSON","status":"merged","aliases":[],)"
            R"("merged_into":"[[PERSON:001]]"})");
  // An alias list holding something other than text is not the record's to rewrite.
  record = EntityRecord::from_json(Json::parse(R"({"canonical":"J","aliases":["a",7]})"));
  EXPECT_FALSE(record.aliases);
  EXPECT_EQ(record.alias_texts(), std::vector<std::string>{"a"});  // still checked and matched
  record.canonical = "K";
  EXPECT_EQ(velmora::dump_json_wire(record.to_json()), R"({"canonical":"K","aliases":["a",7]})");
}

TEST(Records, ListEntriesThatAreNoObjectAreKept) {
  const Json stored =
      Json::parse(R"({"total_pages":2,"pages":["odd",{"page":2,"char_count":5,"requires_ocr":false}]})");
  OcrManifest manifest = OcrManifest::from_json(stored);
  ASSERT_EQ(manifest.pages.size(), 2u);
  EXPECT_EQ(manifest.find_page(1), nullptr);
  ASSERT_NE(manifest.find_page(2), nullptr);
  manifest.find_page(2)->excluded = true;
  EXPECT_EQ(velmora::dump_json_wire(manifest.to_json()),
            R"({"total_pages":2,"pages":["odd",{"page":2,"char_count":5,"requires_ocr":false,"excluded":true}]})");

  EXPECT_THROW(AmbiguityDecisions::from_json(Json::array()), std::runtime_error);
  EXPECT_THROW(AmbiguityDecisions::from_json(Json{{"decisions", 3}}), std::runtime_error);
  EXPECT_TRUE(AmbiguityDecisions::from_json(Json{{"decisions", nullptr}}).decisions.empty());
}

TEST(Records, UpdateDocumentWritesOnlyAnExistingRecord) {
  velmora::testing::TempHome home;
  const std::string matter = create_matter("x")["matter_id"];
  const std::string doc = *import_document(matter, "a.txt", "", "text").record.doc_id;
  const fs::path file = home.cases() / matter / "documents" / doc / "document.json";
  const std::string before = bytes_of(file);

  auto updated = update_document(matter, doc, [](DocumentRecord& d) { d.parent_doc_id = "p"; });
  ASSERT_TRUE(updated);
  Json expected = *velmora::parse_json(before);
  expected["parent_doc_id"] = "p";
  EXPECT_EQ(bytes_of(file), file_form(expected));

  fs::remove(file);
  bool called = false;
  EXPECT_FALSE(update_document(matter, doc, [&](DocumentRecord&) { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_FALSE(fs::exists(file));
}

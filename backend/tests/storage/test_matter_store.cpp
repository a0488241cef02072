/*
 * Exercises the on-disk matter store by calling its functions and then inspecting both what they
 * return and the files they leave behind. Each test makes a TempHome before its first store call,
 * and the paths it checks lie under that directory, so tests share no matters. State passes
 * between calls through matter.json, document.json, the entity map and the audit log, which some
 * tests rewrite by hand to imitate OCR or outside changes. Two tests also use ListingCounter, an
 * inotify watcher, to prove that imports and deletions do their work without scanning directories.
 */
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "storage/audit_logger.h"
#include "storage/matter_store.h"
#include "storage/path_guard.h"
#include "storage/safe_write.h"
#include "support/temp_home.h"

using namespace velmora::storage;
using velmora::Json;
namespace fs = std::filesystem;

TEST(Matters, CreationWritesTheFourEntries) {
  velmora::testing::TempHome home;
  Json m = create_matter("Smith v. Jones");
  fs::path dir = home.cases() / m["matter_id"].get<std::string>();
  EXPECT_EQ(m["created_at"], m["updated_at"]);
  EXPECT_EQ(m["settings"],
            (Json{{"token_scheme_version", "1.0"}, {"domain_pack", "legal"}, {"domain_pack_version", "1.0"}}));
  std::vector<std::string> keys;
  for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
  // The comparison includes order, so Json must keep keys as inserted: sorted keys would put
  // created_at before matter_id.
  EXPECT_EQ(keys, (std::vector<std::string>{"matter_id", "name", "created_at", "updated_at", "settings",
                                            "document_count", "entity_count"}));
  Json map = *read_json_file(dir / "entity_map.json");
  EXPECT_EQ(map["_next_ordinals"].size(), 10u);
  EXPECT_EQ(map["_next_ordinals"].begin().key(), "PERSON");
  EXPECT_EQ(map["schema_version"], "2.0");
  Json log = read_audit_log(m["matter_id"]);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["event"], "matter.created");
  EXPECT_EQ(log[0]["name"], "Smith v. Jones");
  EXPECT_TRUE(fs::is_directory(dir / "documents"));
  EXPECT_TRUE(fs::is_empty(dir / "documents"));
  // Client data is owner-only all the way down from the data directory.
  for (const fs::path& p : {home.path() / ".velmora", home.cases(), dir})
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
}

TEST(Matters, ListingSortsByIdAndSkipsStrays) {
  velmora::testing::TempHome home;
  std::vector<std::string> ids;
  // Ids are collected in creation order and sorted afterwards, so the test does not depend on new
  // ids being ascending.
  for (int i = 0; i < 4; ++i) ids.push_back(create_matter("m" + std::to_string(i))["matter_id"]);
  // This directory holds no matter data, so it must be passed over without an error and without
  // adding a fifth result.
  fs::create_directories(home.cases() / "stray");
  std::sort(ids.begin(), ids.end());
  Json listed = list_matters();
  ASSERT_EQ(listed.size(), 4u);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(listed[i]["matter_id"], ids[i]);
}

TEST(Matters, SettingsUpdateErrorsAndAppliedFields) {
  velmora::testing::TempHome home;
  std::string id = create_matter("x")["matter_id"];
  try {
    update_matter_settings(id, Json{{"color", "red"}});
    // Reached only if the update returns normally. An exception of another type is not caught here
    // and fails the test as well.
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown settings keys: {'color'}");
  }
  EXPECT_THROW(update_matter_settings(id, Json{{"default_export_format", "rtf"}}), ValueError);
  Json m =
      update_matter_settings(id, Json{{"default_export_format", "docx"}, {"token_scheme_version", nullptr}})->to_json();
  // The new setting lands behind the three written at creation, because object order is insertion
  // order.
  EXPECT_EQ(std::prev(m["settings"].end()).key(), "default_export_format");
  Json last = read_audit_log(id).back();
  EXPECT_EQ(last["event"], "matter.settings_updated");
  // The three keys are ts, event and default_export_format. The null token_scheme_version
  // therefore leaves no trace in the log.
  EXPECT_EQ(last.size(), 3u);
  EXPECT_EQ(last["default_export_format"], "docx");
  // An unknown matter gives an empty result, whereas a bad key or value for an existing one
  // throws.
  EXPECT_FALSE(update_matter_settings("no-such-matter", Json{{"default_export_format", "pdf"}}));
}

TEST(Matters, DeleteLogsFirstAndRemovesTheDirectory) {
  velmora::testing::TempHome home;
  std::string id = create_matter("x")["matter_id"];
  EXPECT_TRUE(delete_matter(id));
  EXPECT_FALSE(fs::exists(home.cases() / id));
  EXPECT_FALSE(delete_matter(id));
  // The two calls treat a malformed id differently: deletion throws, while a lookup just reports
  // that nothing was found.
  EXPECT_THROW(delete_matter("..x"), PathTraversalError);
  EXPECT_FALSE(get_matter("..x"));
  // The matter went to the trash with its log, whose last line is the deletion.
  fs::path trashed = home.path() / ".local" / "share" / "Trash" / "files" / id;
  ASSERT_TRUE(fs::exists(trashed / "audit.log.jsonl"));
  std::string log = *read_file_if_exists(trashed / "audit.log.jsonl");
  // The brace and newline straight after the event name pin the shape of the record: event is its
  // last field and the line is complete.
  EXPECT_NE(log.rfind("\"event\": \"matter.deleted\"}\n"), std::string::npos);
}

TEST(Documents, ImportListReadDeleteAndCounts) {
  velmora::testing::TempHome home;
  std::string id = create_matter("x")["matter_id"];
  Json a = save_document(id, "Brief.TXT", "line one\r\nline two\f\fpage 3", "line one\r\nline two\f\fpage 3");
  EXPECT_EQ(a["source_type"], "txt");
  // Form feeds separate pages, and empty pages count: two of them give "line one / line two", an
  // empty page and "page 3", hence 3.
  EXPECT_EQ(a["page_count"], 3);
  fs::path dir = home.cases() / id / "documents" / a["doc_id"].get<std::string>();
  EXPECT_TRUE(fs::exists(dir / "source" / "original.txt"));
  for (const char* sub : {"extracted", "ocr/pages", "derived", "review", "temp"})
    EXPECT_TRUE(fs::is_directory(dir / sub));
  // Stored text has CRLF turned into LF, while both form feeds survive so that page boundaries are
  // kept.
  EXPECT_EQ(*get_document_text(id, a["doc_id"]), "line one\nline two\f\fpage 3");

  Json p = save_document(id, "Pasted title", "", "hello",
                         {.source_type = "paste", .parent_doc_id = {}, .variant_label = {}, .source_operation = {}});
  EXPECT_EQ(p["filename"], "Pasted title");
  // This is the SHA-256 of "hello": with no source bytes, the hash is taken from the text. No
  // original is written either, as the next check shows.
  EXPECT_EQ(p["hash_sha256"], "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_TRUE(fs::is_empty(home.cases() / id / "documents" / p["doc_id"].get<std::string>() / "source"));

  // A document directory without its metadata must be left out of the listing, so the size stays
  // 2.
  fs::create_directories(home.cases() / id / "documents" / "0-no-metadata");
  Json listed = list_documents(id);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_LT(listed[0]["doc_id"].get<std::string>(), listed[1]["doc_id"].get<std::string>());
  EXPECT_EQ((*get_matter(id))["document_count"], 2);

  EXPECT_TRUE(delete_document(id, a["doc_id"]));
  EXPECT_FALSE(delete_document(id, a["doc_id"]));
  Json log = read_audit_log(id);
  EXPECT_EQ(log.back()["event"], "document.deleted");
  EXPECT_EQ(log.back()["doc_id"], a["doc_id"]);
  EXPECT_EQ((*get_matter(id))["document_count"], 1);
}

/// Counts the times a directory is listed while it is watched (the kernel reports every
/// reading of a directory's entries as an access to it).
class ListingCounter {
 public:
  // Non-blocking mode lets listings() stop once the queue is empty; a blocking read would hang
  // there. IN_ONLYDIR makes the watch fail if the path is not a directory. Only accesses after
  // construction are seen, so build the counter after any setup that may list the directory.
  explicit ListingCounter(const fs::path& dir) : m_fd(inotify_init1(IN_NONBLOCK)) {
    EXPECT_GE(m_fd, 0);
    EXPECT_GE(inotify_add_watch(m_fd, dir.c_str(), IN_ACCESS | IN_ONLYDIR), 0) << dir;
  }
  ~ListingCounter() { ::close(m_fd); }
  // Drains the queued events and returns the running total since construction, not the number
  // since the last call. The kernel merges identical neighbouring events that are still unread, so
  // one listing that needs several reads counts once, but back-to-back listings can also merge.
  // Zero is therefore exact, while a positive total is a lower bound.
  int listings() {
    // The buffer is aligned for inotify_event because the records are read in place through a cast
    // pointer.
    alignas(inotify_event) char buf[1 << 16];
    for (ssize_t n; (n = ::read(m_fd, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        // Events of the directory itself carry no name; those of its entries do.
        if ((e->mask & IN_ACCESS) && (e->mask & IN_ISDIR) && e->len == 0) ++m_listings;
        // Records vary in size: len covers the name and its padding, so adding only the header
        // size would land inside the name.
        p += sizeof(inotify_event) + e->len;
      }
    }
    return m_listings;
  }

 private:
  // Owned by this object and closed in the destructor, which also drops the watch.
  int m_fd;
  int m_listings = 0;
};

TEST(Documents, ImportsAndDeletionsNeverListTheMattersDocuments) {
  // Counting every document again for each import made a matter of 2,000 documents take
  // 40 s to set up: the work of one import grew with the documents already there.
  velmora::testing::TempHome home;
  std::string id = create_matter("x")["matter_id"];
  // Watching starts before the first import, so even a listing made for an empty matter would
  // show.
  ListingCounter counter(home.cases() / id / "documents");
  std::vector<std::string> ids;
  for (int i = 0; i < 30; ++i)
    ids.push_back(save_document(id, "d" + std::to_string(i) + ".txt", "", "a letter")["doc_id"]);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(delete_document(id, ids[static_cast<size_t>(i)]));
  // Saving the entity map also updates matter.json, so it is held to the same rule against listing
  // documents.
  Json map = *load_entity_map(id);
  save_entity_map(id, map);
  EXPECT_EQ(counter.listings(), 0);
  // 30 imports less 10 deletions leave 20, kept right without a recount.
  EXPECT_EQ((*get_matter(id))["document_count"], 20);
  // A full refresh lists them once and agrees.
  refresh_counts(id);
  EXPECT_EQ(counter.listings(), 1);
  EXPECT_EQ((*get_matter(id))["document_count"], 20);
  // A count that cannot be trusted is counted afresh at the next import.
  Json matter = *read_json_file(home.cases() / id / "matter.json");
  // A string in place of the number makes the stored count unusable; the next import must arrive
  // at 20 + 1 = 21.
  matter["document_count"] = "many";
  atomic_write_json(home.cases() / id / "matter.json", matter);
  save_document(id, "late.txt", "", "a letter");
  EXPECT_EQ((*get_matter(id))["document_count"], 21);
}

TEST(Documents, ScannedPdfReusesTextAcrossMatters) {
  velmora::testing::TempHome home;
  std::string first = create_matter("a")["matter_id"];
  std::string second = create_matter("b")["matter_id"];
  const std::string bytes = "%PDF-1.4 scanned";
  std::string long_text(150, 'x');
  // The first import of a scanned PDF gets an empty text: nothing earlier to reuse.
  Json empty = save_document(first, "scan.pdf", bytes, "  short  ");
  // The few characters passed in are dropped for a PDF, so it is stored as having no text, with no
  // pages.
  EXPECT_EQ(empty["char_count"], 0);
  EXPECT_EQ(empty["page_count"], 0);
  EXPECT_FALSE(empty.contains("_reused_from"));
  EXPECT_TRUE(read_audit_log(first).back()["reused_from"].is_null());
  // Pretend OCR filled the text in.
  fs::path dir = home.cases() / first / "documents" / empty["doc_id"].get<std::string>();
  write_file(dir / "extracted" / "text.txt", long_text);
  // The metadata must change along with the text file, since char_count still says 0 from the
  // import.
  Json meta = *read_json_file(dir / "document.json");
  meta["char_count"] = 150;
  atomic_write_json(dir / "document.json", meta);

  Json reused = save_document(second, "copy.PDF", bytes, "");
  // The bytes match the document in the other matter, and the upper-case extension does not
  // prevent the match.
  EXPECT_EQ(reused["_reused_from"], "cross-case");
  EXPECT_EQ(reused["status"], "ocr_complete");
  EXPECT_EQ(reused["char_count"], 150);
  EXPECT_EQ(*get_document_text(second, reused["doc_id"]), long_text);
  EXPECT_EQ(read_audit_log(second).back()["reused_from"], "cross-case");

  // A DOCX with little text is never matched.
  Json docx = save_document(second, "copy.docx", bytes, "");
  EXPECT_EQ(docx["char_count"], 0);
  EXPECT_FALSE(docx.contains("_reused_from"));
}

TEST(Documents, ScannedPdfImportsFindEarlierTextWithoutListingTheStore) {
  // Each scanned PDF looked for an identical earlier one by reading every document of every
  // matter, so a batch of scans cost time in the square of the documents stored.
  velmora::testing::TempHome home;
  const std::string first = create_matter("a")["matter_id"];
  const std::string second = create_matter("b")["matter_id"];
  for (int i = 0; i < 10; ++i)
    save_document(first, "d" + std::to_string(i) + ".txt", "", "letter " + std::to_string(i));
  const std::string long_text(150, 'x');
  // Stands in for OCR: writes the text and a matching char_count directly to disk, without telling
  // the store.
  auto give_text = [&](const std::string& matter, const std::string& doc_id, const std::string& text) {
    const fs::path dir = home.cases() / matter / "documents" / doc_id;
    write_file(dir / "extracted" / "text.txt", text);
    Json meta = *read_json_file(dir / "document.json");
    meta["char_count"] = text.size();
    atomic_write_json(dir / "document.json", meta);
  };
  const std::string scanned = save_document(first, "scan.pdf", "%PDF scan", "")["doc_id"];
  give_text(first, scanned, long_text);  // as OCR would

  // Created after the setup, so listings made while preparing the matters are not counted.
  // Together they cover the directory of matters and both document directories.
  ListingCounter cases(home.cases());
  ListingCounter first_docs(home.cases() / first / "documents");
  ListingCounter second_docs(home.cases() / second / "documents");
  for (int i = 0; i < 30; ++i)
    EXPECT_FALSE(save_document(second, "other.pdf", "%PDF other " + std::to_string(i), "").contains("_reused_from"));
  Json copy = save_document(second, "copy.pdf", "%PDF scan", "");
  EXPECT_EQ(copy["_reused_from"], "cross-case");
  EXPECT_EQ(*get_document_text(second, copy["doc_id"]), long_text);
  EXPECT_EQ(cases.listings() + first_docs.listings() + second_docs.listings(), 0);

  // What the lookup remembers is checked before it is used: a document whose bytes or text
  // changed outside the store, or that has gone, never lends its text; a deleted one is
  // forgotten, and a later one with text is found.
  Json meta = *read_json_file(home.cases() / first / "documents" / scanned / "document.json");
  // The text of this document is still there, but its recorded hash no longer matches the bytes
  // being imported.
  meta["hash_sha256"] = "0000";
  atomic_write_json(home.cases() / first / "documents" / scanned / "document.json", meta);
  // The other candidate keeps its hash but now has only 5 characters, so neither can lend text to
  // the next import.
  give_text(second, copy["doc_id"], std::string(5, 'y'));
  EXPECT_FALSE(save_document(second, "again.pdf", "%PDF scan", "").contains("_reused_from"));
  const std::string later = save_document(first, "later.pdf", "%PDF scan", "")["doc_id"];
  give_text(first, later, std::string(150, 'z'));
  EXPECT_TRUE(delete_document(second, copy["doc_id"]));
  // Removing the directory behind the store's back reads the entries of that subdirectory. The
  // watch on its parent reports this with a name, so ListingCounter ignores it.
  fs::remove_all(home.cases() / first / "documents" / scanned);
  Json found = save_document(second, "found.pdf", "%PDF scan", "");
  EXPECT_EQ(found["_reused_from"], "cross-case");
  // Of the documents with these bytes, one has vanished, one was deleted and "again.pdf" has no
  // text. The z text can only come from "later.pdf".
  EXPECT_EQ(*get_document_text(second, found["doc_id"]), std::string(150, 'z'));
  EXPECT_TRUE(delete_matter(first));
  EXPECT_TRUE(delete_document(second, found["doc_id"]));
  // Both holders of the z text are gone by now, and the remaining "again.pdf" has none to give.
  EXPECT_FALSE(save_document(second, "last.pdf", "%PDF scan", "").contains("_reused_from"));
  EXPECT_EQ(cases.listings() + first_docs.listings() + second_docs.listings(), 0);
}

TEST(EntityMapFile, SaveRefreshesEntityCount) {
  velmora::testing::TempHome home;
  std::string id = create_matter("x")["matter_id"];
  Json map = *load_entity_map(id);
  map["entities"] = Json::array({Json{{"status", "active"}}, Json{{"status", "retired"}}, Json{{"status", "active"}}});
  std::string before = map["updated_at"];
  save_entity_map(id, map);
  Json loaded = *load_entity_map(id);
  EXPECT_EQ(loaded, map);
  // Only active entities count: two of the three, with the retired one left out.
  EXPECT_EQ((*get_matter(id))["entity_count"], 2);
}

TEST(AuditLog, SkipsBrokenLinesAndEscapesNonAscii) {
  velmora::testing::TempHome home;
  std::string id = create_matter("x")["matter_id"];
  fs::path file = home.cases() / id / "audit.log.jsonl";
  { std::ofstream(file, std::ios::app) << "\n{not json\n"; }
  log_event(id, "entity.added", Json{{"category", "PERSON"}, {"value", "Ren\xC3\xA9"}, {"token", "[[PERSON:001]]"}});
  std::string raw = *read_file_if_exists(file);
  // The unsigned type matters: where char is signed, a byte such as 0xC3 would be negative and
  // pass the comparison.
  for (unsigned char c : raw) EXPECT_LT(c, 0x80);
  // The UTF-8 pair C3 A9 is the code point U+00E9, written to the file as a six-character ASCII
  // escape and decoded again on reading.
  EXPECT_NE(raw.find("\"value\": \"Ren\\u00e9\""), std::string::npos);
  Json log = read_audit_log(id);
  // The creation record and the new one remain; the blank line and the broken one are skipped
  // without ending the read.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["value"], "Ren\xC3\xA9");
  std::vector<std::string> keys;
  for (auto it = log[1].begin(); it != log[1].end(); ++it) keys.push_back(it.key());
  // ts and event come first, then the caller's fields in the order given. Sorting would have put
  // token before value.
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "event", "category", "value", "token"}));
}

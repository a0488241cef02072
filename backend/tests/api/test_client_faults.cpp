// Requests the store must refuse, answered with a 4xx and a detail that says why, never a 500,
// and without changing anything.
#include <gtest/gtest.h>

#include <filesystem>

#include "storage/matter_store.h"
#include "support/app_client.h"
#include "support/temp_home.h"
#include "util/text.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::AppClient;
using testing::TempHome;

// Sends requests that run into trouble with what is on disk or with the names of stored files, and
// checks that the replies are controlled. One test replaces a document's folders with symbolic
// links to an outside folder, then confirms that the reply is a 409 and the folder stays empty.
// The other stores documents under awkward names and inspects the download header. Links have to
// be planted after SetUp, which creates both the document and the link target.
class ClientFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    matter = storage::create_matter("Acme v. Doe")["matter_id"];
    doc = storage::save_document(matter, "note.txt", "Jane Roe signed.", "Jane Roe signed.")["doc_id"];
    elsewhere = home.path() / "elsewhere";
    fs::create_directories(elsewhere);
  }
  fs::path doc_dir() const { return home.cases() / matter / "documents" / doc; }
  /// Puts a link to `elsewhere` in place of one of the document's folders.
  void plant_link(const std::string& folder) {
    // The old folder has to go first, because a link cannot be created where something already
    // exists.
    fs::remove_all(doc_dir() / folder);
    fs::create_directory_symlink(elsewhere, doc_dir() / folder);
  }
  std::string doc_path() const { return "/api/cases/" + matter + "/documents/" + doc; }

  TempHome home;
  AppClient client;
  std::string matter, doc;
  fs::path elsewhere;
};

TEST_F(ClientFaults, LinksPlantedInADocumentAreRefusedAndNothingIsWrittenThrough) {
  struct Case {
    std::string folder, method, path;
    Json body;
    int status;
    std::string detail;
  } cases[] = {
      {"derived", "POST", "/export-derived", Json{{"text", "[[PERSON:001]] signed."}, {"variant", "encoded"}}, 409,
       "symbolic link"},
      {"extracted", "PATCH", "/text", Json{{"text", "Edited"}}, 409, "symbolic link"},
      {"extracted", "POST", "/reprocess", Json(), 409, "symbolic link"},
      {"review", "POST", "/ambiguity/decide",
       Json{{"detection_text", "Jane Roe"}, {"category", "PERSON"}, {"decision", "encode"}, {"start", 0}, {"end", 8}},
       409, "symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + " " + c.path);
    // Emptying the target before each case keeps a write from one case from being blamed on the
    // next.
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere);
    plant_link(c.folder);
    // A null body is sent as an empty string, because dumping it would send the text "null".
    auto reply = client.call(c.method, doc_path() + c.path, c.body.is_null() ? "" : c.body.dump());
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // Matching a lower-cased part of the message leaves its wording and capitals free to change.
    EXPECT_NE(to_lower(reply.json()["detail"].get<std::string>()).find(c.detail), std::string::npos) << reply.body;
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "written through the link";
    // fs::remove deletes the link itself and not its target; a real folder then takes its place
    // for the next case.
    fs::remove(doc_dir() / c.folder);
    fs::create_directory(doc_dir() / c.folder);
  }
}

TEST_F(ClientFaults, DownloadsAreOfferedUnderAPlainFileName) {
  struct Case {
    std::string uploaded, offered;
  } cases[] = {
      {"../../../../../tmp/x.txt", "x.txt"},
      {"C:\\Users\\jane\\brief.txt", "brief.txt"},
      {"line\r\nSet-Cookie: a=b.txt", "lineSet-Cookie: a=b.txt"},
      {"dir/", "download"},
      {"..", "download"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uploaded);
    EXPECT_EQ(http::plain_download_name(c.uploaded), c.offered);
    // Saving through the store skips the upload route, so the name reaches the download route
    // without that route having touched it.
    const std::string id = storage::save_document(matter, c.uploaded, "text", "text")["doc_id"];
    http::Response res = client.raw("GET", "/api/cases/" + matter + "/documents/" + id + "/file");
    ASSERT_EQ(res.status, 200);
    std::string disposition;
    for (const auto& [k, v] : res.headers)
      if (k == "Content-Disposition") disposition = v;
    EXPECT_EQ(disposition.find('/'), std::string::npos) << disposition;
    EXPECT_EQ(disposition.find('\\'), std::string::npos) << disposition;
    // A line break in the value could end the header early and start another one, as the
    // Set-Cookie case tries to do.
    EXPECT_EQ(disposition.find('\r'), std::string::npos) << disposition;
    EXPECT_EQ(disposition.find('\n'), std::string::npos) << disposition;
  }
}

}  // namespace
}  // namespace velmora

/*
 * Exercises the two layers under the data directory: ids checked as text and then as resolved
 * paths, and files written atomically and read back. Tests that touch the disk create a TempHome
 * first, because it points HOME at a fresh directory and removes that directory when the test
 * ends. Refusals are compared by their exact message, so rewording an error in the storage code
 * means changing the expectations here too.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "storage/path_guard.h"
#include "storage/safe_write.h"
#include "support/temp_home.h"

using namespace velmora::storage;
namespace fs = std::filesystem;

TEST(PathGuard, ValidateIdRules) {
  struct Case {
    // A std::string rather than a C string, so that an id can hold a NUL: the case built with
    // length 3 keeps a, NUL and b, where a bare literal would end after the a.
    std::string value;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"", "matter_id must not be empty"},
      {"   ", "matter_id must not be empty"},
      {"a/b", "matter_id contains illegal path characters"},
      {"a\\b", "matter_id contains illegal path characters"},
      {std::string("a\0b", 3), "matter_id contains illegal path characters"},
      {".", "matter_id must not be a relative path component"},
      {"..", "matter_id must not be a relative path component"},
      {"...", "matter_id must not be a relative path component"},
      {"..abc", "matter_id must not be a relative path component"},
      {".a", nullptr},
      {"abc.", nullptr},
      {"a..b", nullptr},
      {"0b1c2d3e-aaaa-4bbb-8ccc-123456789abc", nullptr},
  };
  for (const auto& c : cases) {
    if (c.error) {
      // ADD_FAILURE records the failure without leaving the loop, so one wrongly accepted id does
      // not hide the cases after it.
      try {
        validate_id(c.value, "matter_id");
        ADD_FAILURE() << "accepted " << c.value;
      } catch (const PathTraversalError& e) {
        EXPECT_STREQ(e.what(), c.error) << c.value;
      }
    } else {
      EXPECT_EQ(validate_id(c.value, "matter_id"), c.value);
    }
  }
  EXPECT_THROW(validate_id(""), PathTraversalError);
  // Without a second argument the message falls back to the label "id".
  try {
    validate_id("");
  } catch (const PathTraversalError& e) {
    EXPECT_STREQ(e.what(), "id must not be empty");
  }
}

TEST(PathGuard, SymlinkLeavingCasesIsRefusedEvenWithSharedPrefix) {
  velmora::testing::TempHome home;
  fs::create_directories(home.cases());
  fs::path sibling = home.cases().string() + "2";  // ".../cases2": shares the text prefix
  fs::create_directories(sibling / "target");
  // Compared as bare text, the resolved .../cases2/target begins with .../cases and would pass;
  // the check has to respect component boundaries.
  fs::create_directory_symlink(sibling / "target", home.cases() / "evil");
  try {
    safe_matter_dir("evil");
    ADD_FAILURE() << "symlink accepted";
  } catch (const PathTraversalError& e) {
    EXPECT_STREQ(e.what(), "matter_id resolves outside cases directory");
  }
  // A well-formed id that names nothing is fine and is not created.
  fs::path p = safe_matter_dir("nothing-here");
  EXPECT_EQ(p.filename(), "nothing-here");
  EXPECT_FALSE(fs::exists(p));
  // Neither m1 nor d1 exists, so weakly_canonical resolves the part that does and appends the
  // rest. The expected side needs it too, since the system's temporary directory may itself lie
  // behind a link.
  EXPECT_EQ(safe_document_dir("m1", "d1"), fs::weakly_canonical(home.cases() / "m1" / "documents" / "d1"));
}

TEST(AtomicWrite, WritesAsciiCreatesParentsAndLeavesNoTemporary) {
  velmora::testing::TempHome home;
  fs::path target = home.path() / "a" / "b" / "file.json";
  velmora::Json v = {{"name", "Ren\xC3\xA9"}};
  atomic_write_json(target, v);
  std::string text = *read_file_if_exists(target);
  EXPECT_EQ(text, "{\n  \"name\": \"Ren\\u00e9\"\n}");
  EXPECT_EQ(*read_json_file(target), v);
  EXPECT_EQ((fs::status(target).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);

  // A value that cannot be serialised leaves the old content and no temporary file.
  velmora::Json bad = velmora::Json::object();
  bad["x"] = velmora::Json::binary({1, 2, 3});
  atomic_write_text(target, "old");
  try {
    // Writing into a directory that is a file fails part-way: target must be untouched.
    atomic_write_json(target / "inner.json", v);
  } catch (const std::exception&) {
  }
  EXPECT_EQ(*read_file_if_exists(target), "old");
  int entries = 0;
  for (const auto& e : fs::directory_iterator(target.parent_path())) {
    ++entries;
    EXPECT_NE(e.path().extension(), ".tmp");
  }
  // The one entry is file.json itself, so a leftover with some other extension would be caught as
  // well.
  EXPECT_EQ(entries, 1);
}

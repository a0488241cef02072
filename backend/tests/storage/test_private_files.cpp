// What the program leaves on disk is private to its user and nothing planted in the data
// directory redirects it: owner-only modes, no link followed, no leftovers of interrupted
// writes, and identifiers too long to name a file refused before the disk is asked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "storage/audit_logger.h"
#include "storage/constants.h"
#include "storage/matter_store.h"
#include "storage/path_guard.h"
#include "storage/safe_write.h"
#include "support/temp_home.h"
#include "util/text.h"

namespace velmora::storage {
namespace {

namespace fs = std::filesystem;

// Looks at the link itself, not its target, and masks to the nine rwx bits, so set-uid, set-gid
// and sticky bits do not enter the comparisons.
fs::perms mode_of(const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::all; }
constexpr fs::perms kFile = fs::perms::owner_read | fs::perms::owner_write;
constexpr fs::perms kDir = fs::perms::owner_all;

TEST(PrivateFiles, EverythingAMatterHoldsIsOwnerOnlyWhateverTheUmask) {
  velmora::testing::TempHome home;
  // Under 022, files and directories created with default modes come out as 0644 and 0755, so 0600
  // and 0700 can only come from modes the store sets itself. The umask belongs to the whole
  // process, hence its restoration before the checks.
  const mode_t old = ::umask(022);
  const std::string matter = create_matter("Quinlan")["matter_id"];
  const std::string doc = save_document(matter, "a.pdf", "%PDF bytes", "text")["doc_id"];
  log_event(matter, "test.event");
  ::umask(old);
  size_t checked = 0;
  for (auto it = fs::recursive_directory_iterator(base_dir()); it != fs::recursive_directory_iterator(); ++it) {
    SCOPED_TRACE(it->path().string());
    EXPECT_EQ(mode_of(it->path()), it->is_directory() ? kDir : kFile);
    ++checked;
  }
  // Keeps the loop from passing on a nearly empty tree, where it would have compared almost
  // nothing. The walk starts below base_dir(), so the root needs its own check on the next line.
  EXPECT_GT(checked, 10u);
  EXPECT_EQ(mode_of(base_dir()), kDir);
  EXPECT_TRUE(fs::exists(safe_document_dir(matter, doc) / "source" / "original.pdf"));
}

TEST(PrivateFiles, LinksBelowTheDataDirectoryAreNeverFollowed) {
  velmora::testing::TempHome home;
  const std::string matter = create_matter("Quinlan")["matter_id"];
  const std::string doc = save_document(matter, "a.txt", "", "the real text")["doc_id"];
  const fs::path outside = home.path() / "outside";
  fs::create_directories(outside);
  // The target is readable JSON shaped like a record, so a reader that followed the link would
  // return something rather than fail on a missing or broken file.
  std::ofstream(outside / "secret.json") << R"({"matter_id": "stolen", "name": "Secret"})";
  std::ofstream(outside / "log") << "";
  const fs::path doc_dir = safe_document_dir(matter, doc);

  // A file replaced by a link reads as missing; a directory replaced by one as well.
  fs::remove(doc_dir / "document.json");
  fs::create_symlink(outside / "secret.json", doc_dir / "document.json");
  EXPECT_EQ(get_document(matter, doc), std::nullopt);
  EXPECT_EQ(read_file_if_exists(doc_dir / "document.json"), std::nullopt);
  fs::remove_all(doc_dir / "extracted");
  // Here the link is a parent directory and text.txt behind it is an ordinary file, so checking
  // only the last component of the path would not catch it.
  fs::create_directory_symlink(outside, doc_dir / "extracted");
  std::ofstream(outside / "text.txt") << "planted";
  EXPECT_EQ(get_document_text(matter, doc), std::nullopt);
  EXPECT_THROW(atomic_write_text(doc_dir / "extracted" / "text.txt", "x"), std::exception);
  EXPECT_THROW(write_file(doc_dir / "extracted" / "text.txt", "x"), std::exception);
  // An exception alone does not prove the target was left alone, since a write could truncate it
  // first and throw afterwards. The unchanged content does.
  EXPECT_EQ(read_file(outside / "text.txt"), "planted");

  // Appends never pass through a link.
  const fs::path audit = safe_matter_dir(matter) / "audit.log.jsonl";
  fs::remove(audit);
  // The link points to an existing, empty, writable file, so an append that followed it would
  // succeed and show up in the read below.
  fs::create_symlink(outside / "log", audit);
  EXPECT_THROW(log_event(matter, "test.event"), std::exception);
  EXPECT_EQ(read_file(outside / "log"), "");

  // A linked matter or document directory is neither listed nor reachable.
  fs::create_directory_symlink(safe_matter_dir(matter), cases_dir() / "alias");
  // Both aliases lead to real directories inside the data directory. Resolving a path and finding
  // it still within bounds is therefore not enough to accept it: the link itself must be refused.
  fs::create_directory_symlink(doc_dir, safe_matter_dir(matter) / "documents" / "doc-alias");
  EXPECT_EQ(list_matters().size(), 1u);
  EXPECT_THROW(safe_matter_dir("alias"), PathTraversalError);
  EXPECT_THROW(safe_document_dir(matter, "doc-alias"), PathTraversalError);
  EXPECT_EQ(get_matter("alias"), std::nullopt);
  EXPECT_EQ(list_documents(matter).size(), 0u);  // the one real document's record is a link now
}

TEST(PrivateFiles, SweepAtStartRemovesInterruptedWritesAndTightensModes) {
  velmora::testing::TempHome home;
  const std::string matter = create_matter("Quinlan")["matter_id"];
  const fs::path dir = safe_matter_dir(matter);
  // What a write killed between creating and renaming its temporary file leaves.
  std::ofstream(dir / ".entity_map.json.0a1b2c3d.tmp") << R"({"entities": [{"canonical": "123-45-6789"}]})";
  std::ofstream(dir / "notes.tmp") << "not ours";
  fs::create_directories(base_dir() / "packages" / "bin");
  std::ofstream(base_dir() / "packages" / "bin" / "tool") << "#!/bin/sh";
  // Mode 0740 differs from both kFile and kDir, so tightening the tool in either way would show.
  fs::permissions(base_dir() / "packages" / "bin" / "tool", fs::perms::owner_all | fs::perms::group_read);
  fs::permissions(dir / "matter.json", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  fs::permissions(dir / "documents", fs::perms::owner_all | fs::perms::group_exec);
  // The name has the full temporary form, so only its being a link keeps the sweep from removing
  // it.
  fs::create_symlink("/etc/passwd", dir / ".link.json.0a1b2c3d.tmp");

  // The result counts removed files only: the two tightened modes, notes.tmp and the link add
  // nothing to it.
  EXPECT_EQ(sweep_data_dir(), 1u);
  EXPECT_FALSE(fs::exists(dir / ".entity_map.json.0a1b2c3d.tmp"));
  EXPECT_TRUE(fs::exists(dir / "notes.tmp"));
  EXPECT_TRUE(fs::is_symlink(dir / ".link.json.0a1b2c3d.tmp"));
  EXPECT_EQ(mode_of(dir / "matter.json"), kFile);
  EXPECT_EQ(mode_of(dir / "documents"), kDir);
  // The installed components keep their modes (their programs must stay runnable).
  EXPECT_EQ(mode_of(base_dir() / "packages" / "bin" / "tool"), fs::perms::owner_all | fs::perms::group_read);
}

TEST(PrivateFiles, TemporaryNamesAreOnlyThoseOfAtomicWrites) {
  // The accepted form is a dot, a non-empty name, a dot, eight lowercase hexadecimal digits and
  // ".tmp". The name may hold dots of its own.
  for (const char* name : {".entity_map.json.0a1b2c3d.tmp", ".x.ffffffff.tmp", ".text.txt.00000000.tmp"})
    EXPECT_TRUE(is_atomic_temp_name(name)) << name;
  // Near misses, in order: no leading dot, an empty name, uppercase digits, seven digits, text
  // after the suffix, and two names without the digits.
  for (const char* name : {"entity_map.json.0a1b2c3d.tmp", "..0a1b2c3d.tmp", ".x.0A1B2C3D.tmp", ".x.0a1b2c3.tmp",
                           ".x.0a1b2c3d.tmpx", "notes.tmp", ".tmp"})
    EXPECT_FALSE(is_atomic_temp_name(name)) << name;
}

TEST(PrivateFiles, AFileWrittenInPiecesAppearsOnlyWhole) {
  velmora::testing::TempHome home;
  const fs::path dir = base_dir() / "tmp" / "pieces";
  const fs::path target = dir / "merged.pdf";
  create_private_dirs(dir);
  std::ofstream(target) << "the earlier file";
  auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    return names;
  };
  {
    // Given up before its commit: the earlier file stays and no piece is left behind.
    AtomicFileWriter file(target);
    file.write("half of a new");
    // The target and one temporary file beside it. Being in the same directory keeps both on one
    // filesystem, which an atomic rename needs.
    ASSERT_EQ(entries().size(), 2u);
    for (const std::string& name : entries()) EXPECT_TRUE(name == "merged.pdf" || is_atomic_temp_name(name)) << name;
  }
  // Leaving the block destroyed the uncommitted writer, and that removed its temporary file.
  EXPECT_EQ(entries(), std::vector<std::string>{"merged.pdf"});
  EXPECT_EQ(read_file(target), "the earlier file");

  AtomicFileWriter file(target);
  file.write("%PDF-1.3 first piece, ");
  file.write("second piece");
  // Offset 5 is just past "%PDF-", so the three bytes "1.3" become "2.0" and the length stays the
  // same. Nothing of this reaches the target until commit().
  file.write_at(5, "2.0");
  EXPECT_EQ(read_file(target), "the earlier file");
  file.commit();
  EXPECT_EQ(read_file(target), "%PDF-2.0 first piece, second piece");
  // The target was first made by a plain ofstream with default modes, so the owner-only mode comes
  // with the file that replaces it.
  EXPECT_EQ(mode_of(target), kFile);
  EXPECT_EQ(entries(), std::vector<std::string>{"merged.pdf"});
}

TEST(PrivateFiles, AScratchFileLeftByACrashIsSweptAtStart) {
  velmora::testing::TempHome home;
  // The object is still alive when the sweep runs, so its destructor cannot be what removed the
  // file. It also shows that the sweep does not spare a scratch file in use, so it belongs before
  // any such work begins.
  ScratchFile file(base_dir(), "detect-reply");
  file.append("a reply too long to hold");
  EXPECT_TRUE(is_atomic_temp_name(file.path().filename().string())) << file.path();
  // The sweep at start finds it as a crash would have left it.
  EXPECT_EQ(sweep_data_dir(), 1u);
  EXPECT_FALSE(fs::exists(file.path()));
}

TEST(PrivateFiles, IdentifiersLongerThanAFileNameAreRefusedBeforeTheDiskIsAsked) {
  velmora::testing::TempHome home;
  const std::string longest(MAX_NAME_BYTES, 'a');
  // Exactly MAX_NAME_BYTES is still accepted and one byte more is refused, which pins the limit
  // from both sides.
  EXPECT_EQ(validate_id(longest, "matter_id"), longest);
  try {
    validate_id(longest + "a", "doc_id");
    ADD_FAILURE() << "accepted";
  } catch (const PathTraversalError& e) {
    // The message names the kind of identifier given as the second argument, without repeating the
    // overlong value.
    EXPECT_STREQ(e.what(), "doc_id is too long");
  }
  // The lookup reports an overlong identifier as not found, while the path helper below throws.
  EXPECT_EQ(get_matter(std::string(4000, 'x')), std::nullopt);
  EXPECT_THROW(safe_document_dir("m", std::string(300, 'd')), PathTraversalError);
}

}  // namespace
}  // namespace velmora::storage

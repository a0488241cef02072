/*
 * Checks the zip reader and writer against Python's zipfile, so a mistake the two classes share
 * would still show. The reader tests open archives that Python made, first for plain lookups and
 * then under tight limits. The writer test goes the other way: Python lists and hashes the
 * finished archive before ZipReader reads it back.
 */
#include <gtest/gtest.h>

#include "parser_test_support.h"
#include "parsers/zip_reader.h"
#include "parsers/zip_writer.h"

namespace velmora::parsers {
namespace {

using testing::python_zip;
using testing::run_command;
using testing::ScratchDir;
using testing::system_python;

TEST(ZipReader, ReadsEntriesByNameAndKnowsWhatIsMissing) {
  // The string is Python code run with z as the open archive.
  const std::string bytes = python_zip("z.writestr('a.xml', '<a/>')\nz.writestr('dir/b.txt', 'b' * 5000)");
  ZipReader zip(bytes);
  EXPECT_EQ(zip.names(), (std::vector<std::string>{"a.xml", "dir/b.txt"}));
  EXPECT_EQ(zip.read("a.xml"), "<a/>");
  EXPECT_EQ(zip.read("dir/b.txt"), std::string(5000, 'b'));
  EXPECT_EQ(zip.read("c"), std::nullopt);
  // 4 bytes of "<a/>" and 5000 of 'b'; asking for the missing "c" adds nothing.
  EXPECT_EQ(zip.total_inflated(), 5004u);
  EXPECT_THROW(ZipReader("not a zip at all"), ZipError);
  EXPECT_THROW(ZipReader(""), ZipError);
}

TEST(ZipReader, LimitsOnTotalSizeAndRatio) {
  ZipLimits limits;
  // The limits are 65,536 bytes in total and a ratio of 10 once past 4,096 bytes. 4,000 zeros stay
  // inside the grace. One noise entry of 40,000 bytes fits the total, but two make 80,000 and do
  // not, whether they sit in one stored entry or in two read one after the other.
  limits.max_total_inflated = 64 << 10;
  limits.max_ratio = 10;
  limits.ratio_grace = 4 << 10;
  // Incompressible bytes, so only the total can stop them.
  const std::string noise = "bytes(((i * 7919) ^ (i >> 3)) % 251 for i in range(40_000))";
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> reads;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"small and repetitive, within the grace", "z.writestr('a', b'0' * 4000)", {"a"}, false},
      {"repetitive past the grace", "z.writestr('a', b'0' * 100_000)", {"a"}, true},
      {"one entry within the total", "z.writestr('a', " + noise + ")", {"a"}, false},
      {"stored past the total", "z.writestr('a', " + noise + " * 2, compress_type=zipfile.ZIP_STORED)", {"a"}, true},
      {"two entries past the total together",
       "z.writestr('a', " + noise + ")\nz.writestr('b', " + noise + ")",
       {"a", "b"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = python_zip(c.body);
    ZipReader zip(bytes, limits);
    // ASSERT_TRUE leaves just this lambda when it fails, while a ZipLimitError passes through it
    // to the EXPECT_THROW below.
    auto read_all = [&] {
      for (const auto& name : c.reads) ASSERT_TRUE(zip.read(name));
    };
    if (c.refused) {
      EXPECT_THROW(read_all(), ZipLimitError);
      // The count must stay within the total even after a refusal, not run past it by the piece
      // that was refused.
      EXPECT_LE(zip.total_inflated(), limits.max_total_inflated);
    } else {
      EXPECT_NO_THROW(read_all());
    }
  }
}

// Entries written whole, a piece at a time, replaced, given up or moved from another writer:
// python's zipfile finds every kept entry whole (its CRC checked) and nothing else, and the
// reader reads the same entries a piece at a time.
TEST(ZipWriter, EntriesWrittenInPiecesReplacedOrMovedReadBackWhole) {
  std::string large;
  for (int i = 0; large.size() < (3u << 20); ++i) large += "<w:p>paragraph " + std::to_string(i % 977) + "</w:p>";
  ZipWriter other;
  other.add("moved.xml", "moved as packed");
  ZipWriter zip;
  zip.add("a.xml", "<a/>");
  zip.begin("large.xml");
  // A step of 70001 cuts paragraphs at arbitrary places; 3 MiB takes 45 writes, the last one
  // shorter because substr stops at the end.
  for (size_t at = 0; at < large.size(); at += 70001) zip.write(std::string_view(large).substr(at, 70001));
  zip.end();
  zip.begin("given up.xml");
  zip.write("never kept");
  zip.abandon();
  // Same name as the first entry: the later one wins and takes its place in the order of writing,
  // so the listing below has a.xml after large.xml.
  zip.add("a.xml", "<a>replaced</a>");
  zip.add("n\xc3\xa4me.txt", "");
  zip.add_last_of(other);
  const std::string bytes = zip.finish();
  EXPECT_LT(bytes.size(), large.size() / 10) << "the entries are not deflated";
  EXPECT_EQ(bytes.find("never kept"), std::string::npos);

  ScratchDir dir;
  const auto path = dir.write("out.zip", bytes);
  // testzip returns None when the CRCs match; otherwise the Python assert fails and the exit
  // status is no longer 0.
  const auto listed = run_command(system_python() +
                                  " -c \"import sys, zipfile, hashlib; z = zipfile.ZipFile(sys.argv[1]); "
                                  "assert z.testzip() is None; print(repr([(i.filename, i.file_size, "
                                  "hashlib.sha1(z.read(i)).hexdigest()[:8]) for i in z.infolist()]))\" '" +
                                  path.string() + "'");
  ASSERT_EQ(listed.status, 0) << listed.output;
  // Hashes with the same Python and the same first 8 digits as the listing; end='' keeps a newline
  // out of the expected text.
  const auto sha = [](const std::string& s) {
    ScratchDir d;
    const auto f = d.write("x", s);
    return run_command(system_python() + " -c \"import sys, hashlib; print(hashlib.sha1(open(sys.argv[1], "
                                         "'rb').read()).hexdigest()[:8], end='')\" '" +
                       f.string() + "'")
        .output;
  };
  const std::string expected = "[('large.xml', " + std::to_string(large.size()) + ", '" + sha(large) +
                               "'), ('a.xml', 15, '" + sha("<a>replaced</a>") + "'), ('n\xc3\xa4me.txt', 0, '" +
                               sha("") + "'), ('moved.xml', 15, '" + sha("moved as packed") + "')]\n";
  EXPECT_EQ(listed.output, expected);

  ZipReader reader(bytes);
  auto entry = reader.open("large.xml");
  ASSERT_TRUE(entry);
  std::string read;
  size_t pieces = 0;
  // An empty piece marks the end of the entry, so the loop counts just the pieces that carried
  // data.
  for (std::string_view piece = entry->next(); !piece.empty(); piece = entry->next(), ++pieces) read += piece;
  EXPECT_EQ(read, large);
  EXPECT_GT(pieces, 10u) << "read whole, not a piece at a time";
  EXPECT_EQ(reader.read("moved.xml"), "moved as packed");
  EXPECT_FALSE(reader.open("given up.xml"));
}

}  // namespace
}  // namespace velmora::parsers

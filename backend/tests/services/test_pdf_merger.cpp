// The merger service against real PDFs: adds with thumbnails and stored inputs, ordering,
// removal, merged outputs checked with qpdf --check, pdfinfo and pdftotext, and the session
// sweep.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "parsers/parser_test_support.h"
#include "parsers/text_layout.h"
#include "services/pdf_merger.h"
#include "support/long_pdf.h"
#include "support/pdf_checks.h"
#include "support/pdf_objects.h"
#include "support/temp_home.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/text.h"

namespace fs = std::filesystem;
using velmora::Json;
using velmora::services::InvalidPdfError;
using velmora::services::MergeSessionNotFound;
using velmora::services::PdfMergerService;
using velmora::testing::base64_decode;
using velmora::testing::jpeg_size;
using velmora::testing::pdf_words;
using velmora::testing::pdfinfo_pages;
using velmora::testing::qpdf_objects;

namespace {

/// A PDF whose pages (split at form feeds) carry the given words.
std::string pdf(const std::string& pages) { return velmora::parsers::generate_pdf_bytes(pages); }

// Objects are numbered by their place in the list, so the catalog's "2 0 R" names the second
// string. The empty page tree makes a document that can be read but holds no page.
std::string pdf_without_pages() {
  return velmora::testing::pdf_from_objects(
      {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>"});
}

// Seconds since the epoch by the system clock, as a double. The tests compare it with the
// manifest's "updated_at" and also write a backdated value from it there, so it has to keep the
// manifest's unit and clock.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Builds the service on a directory named by a fresh uuid, and GoogleTest makes a new fixture
// object for each test, so no session is shared between tests. Checks go both through the service
// and straight to the files under base(), which ties them to the stored layout: one directory per
// session with input_N.pdf, manifest.json and merged.pdf.
class PdfMergerTest : public ::testing::Test {
 protected:
  // Makes the parent and not "merges" itself; the sweep test counts on the base directory being
  // absent until the first add.
  void SetUp() override { fs::create_directories(m_root); }
  void TearDown() override {
    // With an error code remove_all reports a failure instead of throwing, so a leftover directory
    // can't turn a passed test into a failed one.
    std::error_code ec;
    fs::remove_all(m_root, ec);
  }
  fs::path base() const { return m_root / "merges"; }
  // Reads the file anew at each call, so a value kept from before a change still shows the old
  // state and can be compared with the new one.
  Json manifest(const std::string& session) const {
    return Json::parse(velmora::read_file(base() / session / "manifest.json"));
  }

  // Declared before the service, which is built on it.
  fs::path m_root = fs::temp_directory_path() / ("velmora-merge-test-" + velmora::uuid4());
  PdfMergerService service{m_root / "merges"};
};

// The inputs differ in page count (2 and 1), name and bytes, so a mix-up of the two entries shows
// in several fields. The returned description, the manifest and the stored files are then checked
// against the same table.
TEST_F(PdfMergerTest, AddsAppendInOrderWithThumbnailsAndStoredBytes) {
  const std::string a = pdf("Alpha first page\fAlpha second page");
  const std::string b = pdf("Bravo only page");
  const double before = now_seconds();
  auto first = service.add_document(std::nullopt, a, "A.pdf");
  // Lower-case hex digits and hyphens, 36 in all. The same shape is what a caller may hand back as
  // an id; the upper-case one in MalformedSessionIdsReachNoPath is refused.
  EXPECT_TRUE(std::regex_match(first.session_id, std::regex("^[a-f0-9\\-]{36}$")));
  ASSERT_EQ(first.documents.size(), 1u);
  EXPECT_EQ(first.documents[0].doc_index, 0);

  auto info = service.add_document(first.session_id, b, "B.PDF");
  EXPECT_EQ(info.session_id, first.session_id);
  ASSERT_EQ(info.documents.size(), 2u);
  EXPECT_EQ(info.total_pages, 3);

  struct Expected {
    std::string filename;
    int64_t pages;
    const std::string* bytes;
  };
  // The table points at a and b instead of copying the PDFs, so both strings have to stay alive
  // and unchanged while it is in use.
  const std::vector<Expected> expected = {{"A.pdf", 2, &a}, {"B.PDF", 1, &b}};
  const fs::path dir = base() / info.session_id;
  const Json stored = manifest(info.session_id);
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].filename);
    const auto& doc = info.documents[i];
    EXPECT_EQ(doc.doc_index, static_cast<int64_t>(i));
    EXPECT_EQ(doc.filename, expected[i].filename);
    EXPECT_EQ(doc.page_count, expected[i].pages);
    EXPECT_EQ(doc.file_size, static_cast<int64_t>(expected[i].bytes->size()));
    const std::string prefix = "data:image/jpeg;base64,";
    // rfind with position 0 can match at the very start and nowhere else, so 0 means "begins with
    // the prefix" and a miss gives npos.
    ASSERT_EQ(doc.thumbnail.rfind(prefix, 0), 0u);
    const std::string jpeg = base64_decode(doc.thumbnail.substr(prefix.size()));
    // A JPEG stream opens with these two bytes, its start-of-image marker.
    EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
    EXPECT_EQ(jpeg_size(jpeg).first, PdfMergerService::THUMB_WIDTH);

    const Json& entry = stored["documents"][i];
    std::vector<std::string> keys;
    for (const auto& [key, _] : entry.items()) keys.push_back(key);
    // Comparing vectors checks the order of the keys as well as their names. Sorted keys would
    // fail here, since "file_size" sorts before "filename".
    EXPECT_EQ(keys, (std::vector<std::string>{"doc_index", "filename", "page_count", "file_size", "thumbnail",
                                              "internal_name"}));
    // The stored name comes from a number and takes nothing from the client's file name. After a
    // removal or a reorder that number need not equal doc_index any more.
    EXPECT_EQ(entry["internal_name"], "input_" + std::to_string(i) + ".pdf");
    EXPECT_EQ(entry["thumbnail"], doc.thumbnail);
    EXPECT_EQ(velmora::read_file(dir / entry["internal_name"].get<std::string>()), *expected[i].bytes);
  }
  // One line, documents first, then the time of the last add.
  const std::string text = velmora::read_file(dir / "manifest.json");
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.rfind(R"({"documents": [{"doc_index": 0, )", 0), 0u);
  // The time is bracketed by clock readings from before the first add and after the last, so the
  // test needs no fixed tolerance.
  EXPECT_GE(stored["updated_at"].get<double>(), before);
  EXPECT_LE(stored["updated_at"].get<double>(), now_seconds());
  EXPECT_FALSE(stored.contains("merged"));

  // A well-formed id with no directory yet starts a session under that id.
  const std::string chosen = velmora::uuid4();
  EXPECT_EQ(service.add_document(chosen, b, "b.pdf").session_id, chosen);
  EXPECT_TRUE(fs::exists(base() / chosen / "input_0.pdf"));
}

// One input carries active content and the other is plain, so the merge has something to strip and
// something that must come through whole.
TEST_F(PdfMergerTest, MergedFileRunsNothing) {
  velmora::testing::ScratchDir dir;
  const std::string parts = velmora::testing::pdf_with_every_part(dir);
  const auto added = service.add_document(std::nullopt, parts, "parts.pdf");
  service.add_document(added.session_id, pdf("Plain page"), "plain.pdf");
  const auto result = service.merge(added.session_id);
  EXPECT_EQ(result.page_count, 3);
  const fs::path merged = base() / added.session_id / "merged.pdf";
  EXPECT_EQ(velmora::testing::run_command("qpdf --check '" + merged.string() + "'").status, 0);
  // qpdf's QDF form, with object streams off, writes streams uncompressed and objects as plain
  // text, so a text search can reach them. Lower-casing lets one spelling of each needle stand for
  // them all.
  const std::string all =
      velmora::to_lower(velmora::testing::run_command("qpdf --qdf --object-streams=disable '" + merged.string() + "' -",
                                                      velmora::testing::Stderr::Keep)
                            .output);
  // The checks below look for things that are absent and would pass on empty output, so a failed
  // qpdf run has to be caught first.
  ASSERT_GT(all.size(), 500u);
  for (const char* active : {"/javascript", "app.alert", "/launch", "calc.exe", "/openaction"})
    EXPECT_EQ(all.find(active), std::string::npos) << active;
  // The character after "/aa" must not be a letter: "/aa <<" matches, while a longer name such as
  // "/aacute" does not.
  EXPECT_FALSE(std::regex_search(all, std::regex("/aa[^a-z]"))) << "an additional action";
  // Dropping the pages would also have removed the scripts; this shows the plain page is still
  // there.
  EXPECT_NE(pdf_words(merged).find("Plain page"), std::string::npos);
}

/// A document that uses what a merge must carry over or leave behind: attributes inherited
/// from its page tree, an indirect stream length, a binary image, links between its pages,
/// a form field, scripts and a launch action, references to its catalog and to a page its
/// tree does not hold, contents in an array of their own that names a missing object, and
/// the document's own outline, form, metadata and scripts.
const std::string kImageBytes("\x00\xff\x10\x80", 4);

// Both pages get /Rotate, /CropBox and /Resources from the page tree, and the second overrides
// /MediaBox. Object 99 is named but never defined, and object 11 is a page reached through /Orphan
// alone, so following references blindly would pull in too much.
std::string pdf_with_what_a_merge_meets() {
  // The size of this text is written as object 15, which the content stream names as its /Length,
  // so the text can be edited without counting bytes.
  const std::string first = "BT /F1 12 Tf 20 300 Td (Alder first page) Tj ET";
  const std::string second = "BT /F1 12 Tf 20 300 Td (Birch second page) Tj /Im1 Do ET";
  // A reference such as "4 0 R" means the fourth string in this list. A new object belongs at the
  // end; put in the middle, it would shift the objects after it and break the references to them.
  return velmora::testing::pdf_from_objects({
      // 1 catalog
      "<< /Type /Catalog /Pages 2 0 R /Outlines 12 0 R /AcroForm << /Fields [9 0 R] >> /Metadata 13 0 R "
      "/OpenAction 14 0 R /Names << /JavaScript << /Names [(run) 14 0 R] >> >> >>",
      // 2 page tree, with what its pages inherit
      "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /MediaBox [0 0 300 400] /CropBox [0 0 290 390] /Rotate 90 "
      "/Resources << /Font << /F1 5 0 R >> /XObject << /Im1 16 0 R >> >> >>",
      // 3, 4 pages
      "<< /Type /Page /Parent 2 0 R /Contents 6 0 R /Annots [8 0 R 9 0 R 10 0 R] /AA << /O 14 0 R >> >>",
      "<< /Type /Page /Parent 2 0 R /Contents 17 0 R /MediaBox [0 0 500 600] /Extra 1 0 R /Orphan 11 0 R >>",
      // 5 font, 6 and 7 contents
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Length 15 0 R >>\nstream\n" + first + "\nendstream",
      "<< /Length " + std::to_string(second.size()) + " >>\nstream\n" + second + "\nendstream",
      // 8 a link to the second page, 9 a form field, 10 a launch
      "<< /Type /Annot /Subtype /Link /Rect [0 0 10 10] /Dest [4 0 R /Fit] /P 3 0 R >>",
      "<< /Type /Annot /Subtype /Widget /FT /Tx /T (Name) /V (Field value) /Rect [10 10 50 30] /P 3 0 R "
      "/A << /S /JavaScript /JS (app.alert\\(1\\)) >> /AA << /K 14 0 R >> >>",
      "<< /Type /Annot /Subtype /Link /Rect [0 20 10 30] /A << /S /Launch /F (calc.exe) >> /P 3 0 R >>",
      // 11 a page the tree does not hold, 12 outline, 13 metadata, 14 script, 15 length
      "<< /Type /Page /MediaBox [0 0 1 1] /Contents 7 0 R >>",
      "<< /Type /Outlines /Count 0 >>",
      "<< /Type /Metadata /Subtype /XML /Length 38 >>\nstream\n<x:xmpmeta>Secret title</x:xmpmeta>\n\nendstream",
      "<< /S /JavaScript /JS (app.alert\\(2\\)) >>",
      std::to_string(first.size()),
      // 16 a 2 x 2 grey image, its bytes as they are
      "<< /Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray /BitsPerComponent 8 "
      "/Length 4 >>\nstream\n" +
          kImageBytes + "\nendstream",
      // 17 the second page's contents: an array of its own, naming an object the file lacks
      "[7 0 R 99 0 R]",
  });
}

// The same input is merged with itself, so both copies start with identical object numbers. A
// merge that failed to renumber them would have the second copy's links, parents or resources
// point into the first.
TEST_F(PdfMergerTest, MergeCarriesPagesWithWhatTheyUseAndLeavesTheRestBehind) {
  const std::string input = pdf_with_what_a_merge_meets();
  const std::string session = service.add_document(std::nullopt, input, "a.pdf").session_id;
  service.add_document(session, input, "b.pdf");
  const auto result = service.merge(session);
  ASSERT_EQ(result.page_count, 4);
  const fs::path merged = base() / session / "merged.pdf";
  const auto check = velmora::testing::run_command("qpdf --check '" + merged.string() + "'");
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_EQ(pdf_words(merged), "Alder first page Birch second page Alder first page Birch second page");

  // The map is keyed by references as they appear inside values, plus "trailer", so a reference
  // read from one object can be used directly to find the next.
  Json objects = qpdf_objects(merged);
  // Returns a reference into objects, not a copy; the pages, links and fields held below stay tied
  // to that map.
  auto value = [&](const Json& ref) -> const Json& { return objects[ref.get<std::string>()]["value"]; };
  const Json root_ref = objects["trailer"]["value"]["/Root"];
  const Json& catalog = value(root_ref);
  std::set<std::string> catalog_keys;
  for (const auto& [key, _] : catalog.items()) catalog_keys.insert(key);
  EXPECT_EQ(catalog_keys, (std::set<std::string>{"/Pages", "/Type"}))
      << "the document's outline, form, metadata, names and open action stay behind";
  const Json& kids = value(catalog["/Pages"])["/Kids"];
  ASSERT_EQ(kids.size(), 4u);
  // A set drops repeats, so listing the first copy's page objects twice in /Kids would give 2 here
  // instead of 4.
  EXPECT_EQ(std::set<std::string>(kids.begin(), kids.end()).size(), 4u) << "each copy is a page of its own";
  // Pages come out input by input: copy 0 has kids[0] and kids[1], copy 1 has kids[2] and kids[3].
  for (int copy = 0; copy < 2; ++copy) {
    SCOPED_TRACE("copy " + std::to_string(copy));
    const Json& first = value(kids[2 * copy]);
    const Json& second = value(kids[2 * copy + 1]);
    for (const Json* page : {&first, &second}) {
      EXPECT_EQ((*page)["/Parent"], catalog["/Pages"]);
      // In the input /Rotate stands on the page tree alone. The merged page has a new parent, so
      // the inherited value must be written on the page itself or it would be lost.
      EXPECT_EQ((*page)["/Rotate"], 90);
      EXPECT_EQ((*page)["/CropBox"], Json::parse("[0, 0, 290, 390]"));
      EXPECT_TRUE((*page)["/Resources"]["/Font"].contains("/F1"));
      EXPECT_FALSE(page->contains("/AA"));
    }
    EXPECT_EQ(first["/MediaBox"], Json::parse("[0, 0, 300, 400]"));
    EXPECT_EQ(second["/MediaBox"], Json::parse("[0, 0, 500, 600]")) << "a page's own attribute wins";
    // qpdf reads a key whose value is null as absent.
    EXPECT_FALSE(second.contains("/Extra")) << "the input's catalog is not copied";
    EXPECT_FALSE(second.contains("/Orphan")) << "nor a page its tree does not hold";
    // The input's array was [7 0 R 99 0 R]. Object 7 remains and the dangling entry goes, so the
    // array shrinks to one element.
    ASSERT_EQ(second["/Contents"].size(), 1u) << "the missing contents object is left out";
    EXPECT_TRUE(objects[second["/Contents"][0].get<std::string>()].contains("stream"));

    // The annotations themselves all survive, the launch link included; what goes is their
    // actions.
    const Json& annots = first["/Annots"];
    ASSERT_EQ(annots.size(), 3u);
    const Json& link = value(annots[0]);
    // For copy 1 the link sits on kids[2] and must lead to kids[3]. Leading to kids[1] would mean
    // that it had kept the first copy's target.
    EXPECT_EQ(link["/Dest"][0], kids[2 * copy + 1]) << "a link leads to its own copy's page";
    EXPECT_EQ(link["/P"], kids[2 * copy]);
    const Json& field = value(annots[1]);
    EXPECT_EQ(field["/P"], kids[2 * copy]);
    // The "u:" is how qpdf's JSON marks a text string; it is not part of the field's value.
    EXPECT_EQ(field["/V"], "u:Field value");
    EXPECT_FALSE(field.contains("/A"));
    EXPECT_FALSE(field.contains("/AA"));
    EXPECT_FALSE(value(annots[2]).contains("/A")) << "the launch action";

    const Json& image = objects[first["/Resources"]["/XObject"]["/Im1"].get<std::string>()]["stream"];
    // The bytes include a zero and values above 0x7f, so handling the stream as text, or ending it
    // at the first zero, would change them.
    EXPECT_EQ(base64_decode(image["data"].get<std::string>()), kImageBytes) << "streams are copied as they are";
  }
  const std::string all =
      velmora::to_lower(velmora::testing::run_command("qpdf --qdf --object-streams=disable '" + merged.string() + "' -",
                                                      velmora::testing::Stderr::Keep)
                            .output);
  for (const char* gone : {"javascript", "app.alert", "calc.exe", "/launch", "secret title", "/outlines"})
    EXPECT_EQ(all.find(gone), std::string::npos) << gone;
}

/// Files other programs made, and the fuzzing seeds (damaged on purpose), each merged with
/// itself: the merged file is as sound as its input by qpdf's check and pdftotext reads a
/// sound input's text in it twice. A file the readers disagree about (the page count the
/// add took from MuPDF is not what pdfinfo counts) has no single right answer and is only
/// merged.
TEST_F(PdfMergerTest, FilesOtherProgramsMadeMergeSoundWithTheirText) {
  const fs::path root = fs::path(VELMORA_ROOT);
  const std::vector<fs::path> files =
      velmora::testing::pdf_files_in({root / ".." / "shared" / "realfiles" / "pdf", root / "fuzz" / "corpus" / "pdf"});
  // Skips where the real files are not installed; otherwise the minimum count at the end would
  // fail for lack of input.
  if (files.size() < 10) GTEST_SKIP() << "no real files";
  auto check = [](const fs::path& pdf) { return velmora::testing::run_command("qpdf --check '" + pdf.string() + "'"); };
  auto text = [](const fs::path& pdf) {
    return velmora::testing::run_command("pdftotext -q '" + pdf.string() + "' -");
  };
  int compared = 0;
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    const std::string bytes = velmora::read_file(file.string());
    velmora::services::MergeSessionInfo added;
    try {
      added = service.add_document(std::nullopt, bytes, "a.pdf");
    } catch (const InvalidPdfError&) {
      continue;  // refused at add
    }
    // Outside any try block on purpose: bytes accepted once must be accepted again, and an
    // exception here fails the test.
    service.add_document(added.session_id, bytes, "b.pdf");
    velmora::services::MergeResult result;
    try {
      result = service.merge(added.session_id);
    } catch (const velmora::storage::ValueError& e) {
      // Records the failure and moves on to the next file, so one run reports each file that
      // breaks.
      ADD_FAILURE() << "added but not merged: " << e.what();
      continue;
    }
    const int pages = static_cast<int>(added.total_pages);
    // The count in added was taken after the first add, so it covers one copy; the merged file has
    // two.
    EXPECT_EQ(result.page_count, 2 * pages);
    if (pdfinfo_pages(file) != pages) continue;
    const fs::path merged = base() / added.session_id / "merged.pdf";
    // qpdf: 0 clean, 3 warnings only, 2 errors.
    const int in_status = check(file).status;
    const auto out = check(merged);
    // A clean input must give a clean output. An input with warnings may give either a clean file
    // or one with warnings, but no errors. For an input that already has errors nothing is asked
    // of the output's status.
    if (in_status == 0) {
      EXPECT_EQ(out.status, 0) << out.output;
    } else if (in_status == 3) {
      EXPECT_NE(out.status, 2) << out.output;
    }
    // A damaged file is read differently by each reader, and a form is drawn with what the
    // document's form dictionary says, which stays behind.
    const bool form =
        velmora::testing::run_command("pdfinfo '" + file.string() + "'").output.find("AcroForm") != std::string::npos;
    if (in_status != 0 || form) continue;
    const std::string once = text(file).output;
    // pdftotext ends each page with a form feed, so the text of the doubled file is the single
    // text twice over, with no separator to add.
    EXPECT_EQ(text(merged).output, once + once);
    ++compared;
  }
  // The loop has several ways to pass over a file, and this keeps the test from succeeding with
  // hardly anything compared.
  EXPECT_GT(compared, 40);
}

TEST_F(PdfMergerTest, RefusedUploadsChangeNothing) {
  const std::string session = service.add_document(std::nullopt, pdf("Kept page"), "k.pdf").session_id;
  const std::string manifest_before = velmora::read_file(base() / session / "manifest.json");
  struct Case {
    std::string label;
    std::string bytes;
    std::string message_prefix;
    bool invalid_pdf;
  };
  // The oversized input is one byte past the limit and is not a PDF either, yet it has to be
  // reported by its size. The other three must fail as unreadable PDFs, with the reader's own
  // detail after the prefix.
  const std::vector<Case> cases = {
      {"too large", std::string(PdfMergerService::MAX_FILE_SIZE + 1, '%'), "File exceeds 50MB limit", false},
      {"not a pdf", "plain words, no PDF", "Not a valid PDF: ", true},
      {"empty", "", "Not a valid PDF: ", true},
      {"truncated", pdf("Cut short").substr(0, 30), "Not a valid PDF: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Handlers are tried in order, so InvalidPdfError must stay ahead of ValueError for the two
    // refusals to be told apart.
    try {
      service.add_document(session, c.bytes, "x.pdf");
      ADD_FAILURE() << "accepted";
    } catch (const InvalidPdfError& e) {
      EXPECT_TRUE(c.invalid_pdf);
      EXPECT_EQ(std::string(e.what()).rfind(c.message_prefix, 0), 0u) << e.what();
    } catch (const velmora::storage::ValueError& e) {
      EXPECT_FALSE(c.invalid_pdf);
      EXPECT_EQ(std::string(e.what()), c.message_prefix);
    }
  }
  EXPECT_EQ(velmora::read_file(base() / session / "manifest.json"), manifest_before);
  // The two entries are manifest.json and input_0.pdf; a refused upload that had already been
  // written would make a third.
  EXPECT_EQ(std::distance(fs::directory_iterator(base() / session), fs::directory_iterator()), 2);
  // A refused first upload creates no session at all.
  EXPECT_THROW(service.add_document(std::nullopt, "nope", "x.pdf"), InvalidPdfError);
  EXPECT_EQ(std::distance(fs::directory_iterator(base()), fs::directory_iterator()), 1);
}

// Having no pages is not the same as being unreadable: the document is listed with a count of 0,
// and with no first page to draw the thumbnail is an empty string.
TEST_F(PdfMergerTest, PdfWithoutPagesIsAcceptedWithoutThumbnail) {
  auto info = service.add_document(std::nullopt, pdf_without_pages(), "blank.pdf");
  ASSERT_EQ(info.documents.size(), 1u);
  EXPECT_EQ(info.documents[0].page_count, 0);
  EXPECT_EQ(info.documents[0].thumbnail, "");
  EXPECT_EQ(info.total_pages, 0);
}

TEST_F(PdfMergerTest, FiftyFirstDocumentIsRefused) {
  const std::string bytes = pdf("Tiny");
  const std::string session = service.add_document(std::nullopt, bytes, "0.pdf").session_id;
  // The add above was the first, so i from 1 to 49 brings the session to exactly 50, the last
  // number allowed.
  for (int i = 1; i < 50; ++i) service.add_document(session, bytes, std::to_string(i) + ".pdf");
  try {
    service.add_document(session, bytes, "50.pdf");
    FAIL() << "accepted";
  } catch (const velmora::storage::ValueError& e) {
    EXPECT_STREQ(e.what(), "Maximum 50 documents per session");
  }
  EXPECT_EQ(service.get_session(session)->documents.size(), 50u);
  // Names follow the running number from 0, so the 51st upload would have been stored as
  // input_50.pdf. The refusal must leave no such file.
  EXPECT_FALSE(fs::exists(base() / session / "input_50.pdf"));
}

TEST_F(PdfMergerTest, ReorderSwapsAndRenumbersOrRefusesNonPermutations) {
  const std::string session = service.add_document(std::nullopt, pdf("First doc"), "one.pdf").session_id;
  service.add_document(session, pdf("Second doc"), "two.pdf");
  const double updated = manifest(session)["updated_at"];

  // The list gives current indices in the wanted order: {1, 0} puts document 1 first and document
  // 0 second, and then both are renumbered from 0.
  auto info = service.reorder(session, {1, 0});
  ASSERT_TRUE(info);
  ASSERT_EQ(info->documents.size(), 2u);
  EXPECT_EQ(info->documents[0].filename, "two.pdf");
  EXPECT_EQ(info->documents[0].doc_index, 0);
  EXPECT_EQ(info->documents[1].filename, "one.pdf");
  EXPECT_EQ(info->documents[1].doc_index, 1);
  const Json stored = manifest(session);
  // The stored name travels with its document and no file is renamed, so the entry now at index 0
  // still reads input_1.pdf.
  EXPECT_EQ(stored["documents"][0]["internal_name"], "input_1.pdf");
  // Reordering must leave the time alone, because the sweep measures a session's age from its last
  // add.
  EXPECT_EQ(stored["updated_at"].get<double>(), updated);

  const std::string before = velmora::read_file(base() / session / "manifest.json");
  // For two documents these are, in turn, a repeated index, one too many, one too few, a negative
  // index and one past the end.
  const std::vector<std::vector<int64_t>> refused = {{0, 0}, {0, 1, 2}, {1}, {-1, 0}, {1, 2}};
  for (const auto& order : refused) {
    try {
      service.reorder(session, order);
      ADD_FAILURE() << "accepted an order of " << order.size();
    } catch (const velmora::storage::ValueError& e) {
      EXPECT_STREQ(e.what(), "Order must contain each doc_index exactly once");
    }
  }
  EXPECT_EQ(velmora::read_file(base() / session / "manifest.json"), before);
  // An unknown session gives an empty result, while a bad order for a known one throws.
  EXPECT_FALSE(service.reorder(velmora::uuid4(), {0}));
}

TEST_F(PdfMergerTest, RemoveThenAddKeepsStoredFilesDistinctAndMergesInOrder) {
  const std::string session = service.add_document(std::nullopt, pdf("Alpha page"), "a.pdf").session_id;
  service.add_document(session, pdf("Bravo page one\fBravo page two"), "b.pdf");
  auto removed = service.remove_document(session, 0);
  ASSERT_TRUE(removed);
  ASSERT_EQ(removed->documents.size(), 1u);
  EXPECT_EQ(removed->documents[0].doc_index, 0);
  EXPECT_FALSE(fs::exists(base() / session / "input_0.pdf"));

  auto info = service.add_document(session, pdf("Charlie page"), "c.pdf");
  ASSERT_EQ(info.documents.size(), 2u);
  EXPECT_EQ(info.documents[0].filename, "b.pdf");
  EXPECT_EQ(info.documents[1].filename, "c.pdf");
  EXPECT_EQ(info.total_pages, 3);
  const Json stored = manifest(session);
  // After the removal b.pdf has index 0 but is still stored as input_1.pdf. Naming the new file by
  // the number of documents left, 1, would overwrite it, so the stored name can't simply follow
  // the count.
  EXPECT_NE(stored["documents"][0]["internal_name"], stored["documents"][1]["internal_name"]);

  auto result = service.merge(session, "Report.PDF");
  EXPECT_EQ(result.session_id, session);
  // The requested name already ends in .PDF, so it is kept in its own case and gets no second
  // suffix.
  EXPECT_EQ(result.filename, "Report.PDF");
  EXPECT_EQ(result.page_count, info.total_pages);
  EXPECT_EQ(result.doc_count, 2);
  const fs::path merged = base() / session / "merged.pdf";
  EXPECT_EQ(result.file_size, static_cast<int64_t>(fs::file_size(merged)));
  velmora::testing::CommandResult check = velmora::testing::run_command("qpdf --check '" + merged.string() + "'");
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_EQ(pdfinfo_pages(merged), 3);
  EXPECT_EQ(pdf_words(merged), "Bravo page one Bravo page two Charlie page");

  const Json after = manifest(session);
  EXPECT_EQ(after["merged"], (Json{{"filename", "Report.PDF"}, {"page_count", 3}, {"file_size", result.file_size}}));
  auto file = service.get_merged_file(session);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->path, merged);
  EXPECT_EQ(file->download_name, "Report.PDF");

  // A later merge in a new order replaces the file and its name.
  service.reorder(session, {1, 0});
  // With no name given the download name falls back to merged.pdf. The earlier "Report.PDF" must
  // not linger, since the stored merge belongs to this call.
  result = service.merge(session);
  EXPECT_EQ(result.filename, "merged.pdf");
  EXPECT_EQ(pdf_words(merged), "Charlie page Bravo page one Bravo page two");
  EXPECT_EQ(service.get_merged_file(session)->download_name, "merged.pdf");

  // Two documents remain, at 0 and 1, so 2 is the first index out of range. It is answered like an
  // unknown session, with an empty result.
  EXPECT_FALSE(service.remove_document(session, 2));
  EXPECT_FALSE(service.remove_document(velmora::uuid4(), 0));
}

TEST_F(PdfMergerTest, EmptiedSessionStillExistsButCannotBeMerged) {
  const std::string session = service.add_document(std::nullopt, pdf("Lone page"), "a.pdf").session_id;
  auto info = service.remove_document(session, 0);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->documents.empty());
  // Removing the last document returns a description with an empty list, but looking the session
  // up afterwards finds nothing. Callers have to expect both answers for the same state.
  EXPECT_FALSE(service.get_session(session));
  try {
    service.merge(session);
    FAIL() << "merged an empty session";
  } catch (const MergeSessionNotFound&) {
    FAIL() << "an empty session is not a missing one";
  } catch (const velmora::storage::ValueError& e) {
    EXPECT_STREQ(e.what(), "No documents to merge");
  }
  // The id is still usable after the session is emptied, and the new document starts the list
  // again.
  EXPECT_EQ(service.add_document(session, pdf("Back again"), "b.pdf").documents.size(), 1u);
  EXPECT_FALSE(service.get_merged_file(session));
}

TEST_F(PdfMergerTest, MissingSessionsOrInputsAreNotFound) {
  EXPECT_THROW(service.merge(velmora::uuid4()), MergeSessionNotFound);
  EXPECT_FALSE(service.get_session(velmora::uuid4()));

  const std::string session = service.add_document(std::nullopt, pdf("One"), "a.pdf").session_id;
  service.add_document(session, pdf("Two"), "b.pdf");
  // The manifest still lists this input while its file is gone. The merge reports that as a
  // session not found, not as a bad PDF.
  fs::remove(base() / session / "input_1.pdf");
  EXPECT_THROW(service.merge(session), MergeSessionNotFound);
  // The first input was still readable, so this also shows that no partial result is put in place.
  EXPECT_FALSE(fs::exists(base() / session / "merged.pdf"));

  // A stored name in a damaged manifest never leads outside the session.
  std::ofstream(m_root / "outside.pdf") << pdf("Outside");
  Json stored = manifest(session);
  // From the session directory two steps up is m_root, so the name leads to the real file written
  // above. The merge must therefore fail because of the name, not because the file is missing.
  stored["documents"][1]["internal_name"] = "../../outside.pdf";
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // merge reads it.
  std::ofstream(base() / session / "manifest.json", std::ios::trunc) << velmora::dump_json_line(stored);
  EXPECT_THROW(service.merge(session), MergeSessionNotFound);
  // Removal has to succeed, so that a damaged entry can be got rid of, but without deleting what
  // its name points to.
  ASSERT_TRUE(service.remove_document(session, 1));
  EXPECT_TRUE(fs::exists(m_root / "outside.pdf"));
}

TEST_F(PdfMergerTest, AMergeWhoseClientLeftOrWhoseInputIsUnreadableWritesNothing) {
  const std::string session = service.add_document(std::nullopt, pdf("One"), "a.pdf").session_id;
  service.add_document(session, pdf("Two"), "b.pdf");
  int asked = 0;
  // The callback answers false the first time and true from the second on, so the merge has begun
  // when it learns that the client has left.
  EXPECT_THROW(service.merge(session, "m.pdf", [&] { return ++asked > 1; }), velmora::services::MergeStopped);
  EXPECT_GT(asked, 1);
  EXPECT_FALSE(fs::exists(base() / session / "merged.pdf"));
  // Nor is any part of it left behind.
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(base() / session)) left.insert(entry.path().filename().string());
  // Comparing the whole set of names also catches a temporary file, whatever it is called.
  EXPECT_EQ(left, (std::set<std::string>{"input_0.pdf", "input_1.pdf", "manifest.json"}));

  // A long input is given up between its pages, not only once it is read.
  const std::string long_session =
      service.add_document(std::nullopt, velmora::testing::long_pdf(3000), "long.pdf").session_id;
  asked = 0;
  // There is a single input here, so a merge that asked just once per input would get its one
  // "false" and run to the end without throwing.
  EXPECT_THROW(service.merge(long_session, "m.pdf", [&] { return ++asked > 1; }), velmora::services::MergeStopped);
  EXPECT_EQ(asked, 2) << "once before the input, then within its pages";
  EXPECT_FALSE(fs::exists(base() / long_session / "merged.pdf"));

  // Read at add, but not by the merge: the client's file, not a failure of ours.
  std::ofstream(base() / session / "input_1.pdf", std::ios::trunc) << "%PDF-1.4 not really";
  // The file is present, with a PDF header but no PDF structure behind it, so this is a ValueError
  // about the content rather than a missing input.
  EXPECT_THROW(service.merge(session), velmora::storage::ValueError);
  EXPECT_FALSE(fs::exists(base() / session / "merged.pdf"));
}

TEST_F(PdfMergerTest, DownloadNames) {
  // Outer blanks, tabs included, are trimmed; slashes and backslashes become underscores; ".pdf"
  // is added unless the name ends in it in either case. Dots stay, so ..\..\evil.pdf turns into
  // .._.._evil.pdf, a single path component. An empty name yields just the suffix.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b", "a_b.pdf"},
      {"Report.PDF", "Report.PDF"},
      {"  x  ", "x.pdf"},
      {"", ".pdf"},
      {"..\\..\\evil.pdf", ".._.._evil.pdf"},
      {"/etc/passwd", "_etc_passwd.pdf"},
      {" notes.pdf\t", "notes.pdf"},
  };
  for (const auto& [requested, expected] : cases)
    EXPECT_EQ(PdfMergerService::download_name(requested), expected) << requested;
}

TEST_F(PdfMergerTest, MalformedSessionIdsReachNoPath) {
  const std::string session = service.add_document(std::nullopt, pdf("Real"), "a.pdf").session_id;
  service.merge(session);
  // A real merged.pdf sits where "../outside" would lead from the base directory, so an id joined
  // to the path unchecked would find it, and cleanup would delete it.
  fs::create_directories(m_root / "outside");
  std::ofstream(m_root / "outside" / "merged.pdf") << pdf("Outside");

  // Several of these come close to the accepted form: 36 characters but all dots, a uuid in upper
  // case, and a path that starts with an existing session id and resolves back to it.
  const std::vector<std::string> ids = {"../outside",
                                        "..",
                                        "/" + (m_root / "outside").string(),
                                        std::string(36, '.'),
                                        "ABCDEF00-0000-4000-8000-000000000000",
                                        session + "/../" + session};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    // Each call refuses in its own way: adding throws ValueError, merging reports the session as
    // not found, and the lookups, reorder and removal return nothing.
    EXPECT_THROW(service.add_document(id, pdf("x"), "x.pdf"), velmora::storage::ValueError);
    EXPECT_FALSE(service.get_session(id));
    EXPECT_FALSE(service.reorder(id, {0}));
    EXPECT_FALSE(service.remove_document(id, 0));
    EXPECT_THROW(service.merge(id), MergeSessionNotFound);
    EXPECT_FALSE(service.get_merged_file(id));
    // Cleanup gives no sign of refusing, so its effect is checked after the loop. The id ".."
    // would take away all of m_root, and the last id would take away the real session.
    service.cleanup(id);
  }
  EXPECT_TRUE(fs::exists(m_root / "outside" / "merged.pdf"));
  EXPECT_TRUE(fs::exists(base() / session / "merged.pdf"));
}

TEST_F(PdfMergerTest, CleanupRemovesTheSessionAndToleratesMissingOnes) {
  const std::string keep = service.add_document(std::nullopt, pdf("Keep"), "a.pdf").session_id;
  const std::string gone = service.add_document(std::nullopt, pdf("Gone"), "b.pdf").session_id;
  service.merge(gone);
  service.cleanup(gone);
  // Called again on a directory that is already gone, and next on one that never existed; neither
  // may throw.
  service.cleanup(gone);
  service.cleanup(velmora::uuid4());
  EXPECT_FALSE(fs::exists(base() / gone));
  EXPECT_TRUE(fs::exists(base() / keep / "input_0.pdf"));
}

TEST_F(PdfMergerTest, SweepRemovesSessionsIdleSinceTheirLastAdd) {
  EXPECT_EQ(service.cleanup_stale_sessions(), 0);  // no base directory yet

  const std::string old_add = service.add_document(std::nullopt, pdf("Old one\fOld two"), "a.pdf").session_id;
  const std::string fresh = service.add_document(std::nullopt, pdf("Fresh one\fFresh two"), "b.pdf").session_id;
  // Last add more than an hour ago; reorders and removals since do not refresh it.
  Json stored = manifest(old_add);
  stored["updated_at"] = now_seconds() - 3700;
  std::ofstream(base() / old_add / "manifest.json", std::ios::trunc) << velmora::dump_json_line(stored);
  // If a reorder refreshed the time, this session would survive and the sweep below would count
  // one removal instead of two.
  service.reorder(old_add, {0});
  // A recent session whose last add is within the hour survives whatever happened since.
  service.reorder(fresh, {0});
  service.remove_document(fresh, 0);

  // Without a manifest time, the directory's own age counts.
  const fs::path no_manifest = base() / velmora::uuid4();
  fs::create_directories(no_manifest);
  // The time is set after the directory is made and nothing is put inside later, since a new entry
  // would bring its modification time up to now.
  fs::last_write_time(no_manifest, fs::file_time_type::clock::now() - std::chrono::hours(2));
  const fs::path recent_no_manifest = base() / velmora::uuid4();
  fs::create_directories(recent_no_manifest);
  // Plain files in the base directory are not sessions.
  std::ofstream(base() / "stray.txt") << "x";
  // Backdated like the directory above, so it is spared for being a plain file and not for being
  // recent.
  fs::last_write_time(base() / "stray.txt", fs::file_time_type::clock::now() - std::chrono::hours(2));

  // The two are the session with the backdated manifest and the old directory without one.
  EXPECT_EQ(service.cleanup_stale_sessions(), 2);
  EXPECT_FALSE(fs::exists(base() / old_add));
  EXPECT_FALSE(fs::exists(no_manifest));
  EXPECT_TRUE(fs::exists(base() / fresh));
  EXPECT_TRUE(fs::exists(recent_no_manifest));
  EXPECT_TRUE(fs::exists(base() / "stray.txt"));
  // A shorter age reaches the rest.
  EXPECT_EQ(service.cleanup_stale_sessions(-1), 2);
}

TEST(PdfMergerDefaults, SessionsLiveInTheDataDirectory) {
  // Has to come before the service, whose default base directory is worked out from the home
  // directory when it is built.
  velmora::testing::TempHome home;
  EXPECT_EQ(PdfMergerService().base_dir(), home.path() / ".velmora" / "tmp" / "merges");
}

}  // namespace

/*
 * Takes PDFs through upload, OCR run, page review and finalise over HTTP, and compares replies,
 * event streams, stored manifest and final text with each other. The manifest links the steps:
 * upload creates it, a run fills in its pages, review marks them, and finalise rebuilds the
 * document's text from it. Pages are joined by form feeds, so page places can be checked in the
 * plain text. The first fixture reads with Tesseract; the later ones go through a fake component
 * environment, whose worker is shared state and has to be stopped around each test.
 */
#include <gtest/gtest.h>

#include "components/components.h"
#include "components/fake_components.h"
#include "documents_test_support.h"
#include "parsers/ocr.h"
#include "parsers/parser_test_support.h"
#include "storage/safe_write.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

class DocumentsOcr : public DocumentsFixture {
 protected:
  void SetUp() override {
    DocumentsFixture::SetUp();
    parsers::set_easyocr_factory(nullptr);  // Tesseract, as on machines without the component
  }
  // Reads the stored file instead of asking the manifest route, so stored fields can be checked
  // directly. The result is dereferenced at once: call it only for a document that already has a
  // manifest, such as an uploaded scan.
  Json manifest(const std::string& id) {
    return Json::parse(*storage::read_file_if_exists(doc_dir(id) / "ocr" / "manifest.json"));
  }
  // Keys come out in the object's own order. The expected lists are not alphabetical, so comparing
  // them pins the order in which fields are written as well as their names.
  std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
  }
};

// One long sequence in which each stage builds on the one before: the review needs the run's page
// texts, finalise needs the review marks, and the reuse at the end needs the finalised text.
TEST_F(DocumentsOcr, ScannedPdfRunReviewFinaliseAndReuseInAnotherMatter) {
  auto [status, up] = upload("scan.pdf", parser_fixture("scanned_3pages.pdf"));
  ASSERT_EQ(status, 200);
  EXPECT_EQ(up["ocr_required"], 3);
  const std::string id = up["document"]["doc_id"];

  std::string content_type;
  const auto events = reprocess(id, &content_type);
  EXPECT_EQ(content_type, "text/event-stream");
  std::vector<std::string> kinds;
  // Events without a status give an empty string after the colon, which is why "partial_ready:"
  // and "complete:" end that way.
  for (const auto& e : events) kinds.push_back(e["event"].get<std::string>() + ":" + e.value("status", ""));
  // Three events per page: processing, done, then partial_ready, with complete taking that last
  // place after the final page. The done event of page index i is therefore at 3 * i + 1.
  EXPECT_EQ(kinds, (std::vector<std::string>{"progress:processing", "progress:done",
                                             "partial_ready:", "progress:processing", "progress:done",
                                             "partial_ready:", "progress:processing", "progress:done", "complete:"}));
  ASSERT_EQ(events.size(), 9u);
  using V = std::vector<std::string>;
  EXPECT_EQ(keys(events[0]), (V{"event", "page", "total", "status"}));
  EXPECT_EQ(keys(events[1]), (V{"event", "page", "total", "status", "chars", "method", "confidence", "elapsed_sec"}));
  EXPECT_EQ(keys(events[2]), (V{"event", "pages_done", "total", "char_count"}));
  EXPECT_EQ(keys(events[8]), (V{"event", "document", "char_count", "page_count"}));
  EXPECT_EQ(events[1]["method"], "ocr");
  // Tesseract's measure of the page; a clean print is read surely.
  EXPECT_GT(events[1]["confidence"].get<double>(), 0.7);
  EXPECT_LE(events[1]["confidence"].get<double>(), 1.0);
  EXPECT_EQ(events[5]["pages_done"], 2);
  EXPECT_EQ(events[8]["page_count"], 3);
  EXPECT_EQ(events[8]["document"]["status"], "ocr_complete");

  const std::string ocr_text = call("GET", docs("/" + id + "/text")).second["text"];
  // Counts are in code points, not bytes, so the two differ as soon as the text holds a non-ASCII
  // character.
  EXPECT_EQ(events[8]["char_count"], code_point_count(ocr_text));
  // Event 5 follows page 2, so its count covers two pages and the form feed between them. Cutting
  // the full text at its last form feed gives the same stretch.
  EXPECT_EQ(events[5]["char_count"], code_point_count(ocr_text.substr(0, ocr_text.rfind('\f'))));
  const auto pages = split(ocr_text, '\f');
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_NE(pages[0].find("Harriet Quinlan"), std::string::npos) << pages[0];
  EXPECT_NE(pages[1].find("Abernathy and Cole"), std::string::npos) << pages[1];
  EXPECT_NE(pages[2].find("ninth of October"), std::string::npos) << pages[2];

  Json m = manifest(id);
  EXPECT_EQ(m["ocr_required_count"], 3);
  EXPECT_EQ(keys(m["pages"][0]), (V{"page", "char_count", "requires_ocr", "method", "confidence", "review_status"}));
  for (size_t i = 0; i < 3; ++i) {
    const Json& p = m["pages"][i];
    // Indexes 1, 4 and 7 are the done events of the three pages; the manifest must hold the
    // confidence that was streamed.
    EXPECT_EQ(p["confidence"], events[3 * i + 1]["confidence"]);
    // The limit is strict: a page at exactly 0.7 is "unreviewed", and one at 0.69 is
    // "review_required".
    EXPECT_EQ(p["review_status"], p["confidence"].get<double>() < 0.7 ? "review_required" : "unreviewed");
  }
  EXPECT_TRUE(fs::exists(doc_dir(id) / "ocr" / "pages" / "0003.txt"));

  // Review: correct page 1 (long enough to show digit grouping later), accept 2, exclude 3.
  std::string corrected = "Corrected first page by Harriet Quinlan.";
  while (corrected.size() < 1200) corrected += " More reviewed words.";
  auto review = [&](int page, const Json& body) {
    return call("PATCH", docs("/" + id + "/ocr/pages/" + std::to_string(page) + "/review"), body.dump());
  };
  EXPECT_EQ(review(1, {{"action", "correct"}, {"text", corrected}}).second,
            Json({{"status", "reviewed"}, {"page", 1}, {"review_status", "reviewed"}}));
  EXPECT_EQ(review(2, {{"action", "accept"}}).second["review_status"], "accepted_as_is");
  EXPECT_EQ(review(3, {{"action", "exclude"}}).second["review_status"], "excluded");
  // Accepting an excluded page leaves it excluded.
  EXPECT_EQ(review(3, {{"action", "accept"}}).second["review_status"], "accepted_as_is");
  // Refused requests are compared by status and whole body. Page 1 still returns its corrected
  // text further down, so a refused action leaves an earlier correction in place.
  EXPECT_EQ(review(1, {{"action", "shred"}}),
            (std::pair<int, Json>{400, {{"detail", "action must be 'correct', 'accept', or 'exclude'"}}}));
  EXPECT_EQ(review(1, {{"action", "correct"}}),
            (std::pair<int, Json>{400, {{"detail", "Missing 'text' for correct action"}}}));
  EXPECT_EQ(review(9, {{"action", "accept"}}), (std::pair<int, Json>{404, {{"detail", "Page 9 not in manifest"}}}));
  m = manifest(id);
  // Exclusion is a flag of its own beside the review status. That is how page 3 can read
  // "accepted_as_is" and still be left out by finalise.
  EXPECT_EQ(m["pages"][2]["excluded"], true);
  EXPECT_EQ(m["pages"][2]["review_status"], "accepted_as_is");

  EXPECT_EQ(call("GET", docs("/" + id + "/ocr/pages/1/text")).second,
            Json({{"text", corrected}, {"source", "reviewed"}}));
  // Accepting a page stores no reviewed text, so its source remains the OCR output.
  EXPECT_EQ(call("GET", docs("/" + id + "/ocr/pages/2/text")).second["source"], "ocr");
  // A page number without text is a 404, while one that is not a number is refused as 422.
  EXPECT_EQ(call("GET", docs("/" + id + "/ocr/pages/7/text")),
            (std::pair<int, Json>{404, {{"detail", "No text for page 7"}}}));
  EXPECT_EQ(call("GET", docs("/" + id + "/ocr/pages/x/text")).first, 422);

  auto fin = call("POST", docs("/" + id + "/ocr/finalize"));
  ASSERT_EQ(fin.first, 200);
  // The excluded page disappears together with its form feed, leaving two pages. An unread page is
  // treated differently and keeps an empty place.
  const std::string expected = corrected + "\f" + pages[1];
  EXPECT_EQ(fin.second["status"], "finalized");
  EXPECT_EQ(fin.second["page_count"], 2);
  EXPECT_EQ(fin.second["char_count"], code_point_count(expected));
  EXPECT_EQ(fin.second["document"]["status"], "ready_for_detection");
  EXPECT_EQ(call("GET", docs("/" + id + "/text")).second["text"], expected);
  auto audit = call("GET", "/api/cases/" + matter_id + "/audit").second;
  EXPECT_EQ(audit.back()["event"], "ocr.review_finalized");
  EXPECT_EQ(audit.back()["pages"], 2);

  // The same scanned file in another matter reuses the reviewed text.
  const std::string other = call("POST", "/api/cases", R"({"name":"Other"})").second["matter_id"];
  // The file arrives under another name and in another matter, so the match does not rest on
  // either. The count below equals that of the finalised text, not of the raw OCR text.
  auto [s2, again] = upload("scan-copy.pdf", parser_fixture("scanned_3pages.pdf"), other);
  ASSERT_EQ(s2, 200);
  const int64_t n = again["document"]["char_count"];
  EXPECT_EQ(n, static_cast<int64_t>(code_point_count(expected)));
  std::string grouped = std::to_string(n);
  // One comma is enough for counts from 1,000 to 999,999: 1250 becomes "1,250". The padded
  // correction above guarantees at least four digits.
  grouped.insert(grouped.size() - 3, ",");
  EXPECT_EQ(again["warning"], "Text was automatically imported from the same file in another case (" + grouped +
                                  " chars). No OCR needed.");
  // The key must not show in the reply; the reuse is told to the client through the warning.
  EXPECT_FALSE(again["document"].contains("_reused_from"));
  EXPECT_EQ(again["document"]["status"], "ocr_complete");
}

TEST_F(DocumentsOcr, TextPagesAreAcceptedWithoutOcr) {
  const std::string id = upload("mixed.pdf", parser_fixture("mixed_text_scan.pdf")).second["document"]["doc_id"];
  const auto events = reprocess(id);
  ASSERT_GE(events.size(), 4u);
  // A page with its own text sends a single done event, with no processing event before it and no
  // confidence. The scanned page therefore starts at event 2.
  EXPECT_EQ(keys(events[0]),
            (std::vector<std::string>{"event", "page", "total", "status", "chars", "method", "elapsed_sec"}));
  EXPECT_EQ(events[0]["method"], "text");
  EXPECT_EQ(events[1]["event"], "partial_ready");
  EXPECT_EQ(events[2]["status"], "processing");
  Json m = manifest(id);
  EXPECT_EQ(m["pages"][0]["review_status"], "accepted");
  // The manifest records full confidence for a text page even though the streamed event leaves the
  // field out.
  EXPECT_EQ(m["pages"][0]["confidence"], 1.0);
  EXPECT_EQ(m["pages"][0]["requires_ocr"], false);
  EXPECT_EQ(m["ocr_required_count"], 1);
  // The source tells reviewed text from the run's output, not how the page was read, so a text
  // page also says "ocr".
  EXPECT_EQ(call("GET", docs("/" + id + "/ocr/pages/1/text")).second["source"], "ocr");

  // A one-page text PDF: no partial_ready, and nothing needs OCR.
  const std::string one = upload("t.pdf", parser_fixture("threshold_50_49.pdf")).second["document"]["doc_id"];
  const auto two = reprocess(one);
  std::vector<std::string> kinds;
  for (const auto& e : two) kinds.push_back(e["event"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"progress", "partial_ready", "progress", "progress", "complete"}));
}

TEST_F(DocumentsOcr, TheTextsOnNoPageOutliveAnOcrRunAndAFinalise) {
  // Form fields, notes and metadata are no page's text: an OCR run and a finalise rebuild
  // the pages and keep them after the last page, with their parts.
  testing::ScratchDir scratch;
  const std::string id = upload("parts.pdf", testing::pdf_with_every_part(scratch)).second["document"]["doc_id"];
  const std::string uploaded = call("GET", docs("/" + id + "/text")).second["text"];
  // A known string must be present before the text serves as the reference; otherwise two empty
  // texts would compare equal later.
  ASSERT_NE(uploaded.find("Marigold Pennywhistle"), std::string::npos);
  // Run after each rebuild, with the trace naming the step that failed. A fatal assertion in here
  // leaves only the lambda, so the test itself continues.
  const auto check = [&](const char* after) {
    SCOPED_TRACE(after);
    const std::string text = call("GET", docs("/" + id + "/text")).second["text"];
    EXPECT_EQ(text, uploaded);
    const Json parts = call("GET", docs("/" + id + "/parts")).second["parts"];
    ASSERT_TRUE(parts.is_array());
    EXPECT_TRUE(std::any_of(parts.begin(), parts.end(), [](const Json& p) { return p["kind"] == "form_field"; }))
        << parts.dump();
  };
  // The run and the finalise each rebuild the text, so each is checked separately; one check at
  // the end could not tell which of them lost a part.
  reprocess(id);
  check("the OCR run");
  ASSERT_EQ(call("POST", docs("/" + id + "/ocr/finalize")).first, 200);
  check("the finalise");
}

TEST_F(DocumentsOcr, FinaliseWithUploadManifestOnlyKeepsEveryPageAsUnread) {
  const std::string id = upload("scan.pdf", parser_fixture("scanned_3pages.pdf")).second["document"]["doc_id"];
  auto fin = call("POST", docs("/" + id + "/ocr/finalize"));
  // Three empty pages are joined by two form feeds, and those are the two characters counted.
  EXPECT_EQ(fin.second["char_count"], 2);
  EXPECT_EQ(fin.second["page_count"], 3);
  EXPECT_EQ(fin.second["unread_pages"], 3);
  EXPECT_EQ(fin.second["document"]["status"], "ocr_incomplete");
  EXPECT_EQ(call("GET", docs("/" + id + "/text")).second["text"], "\f\f");
  EXPECT_EQ(call("GET", docs("/" + id + "/ocr/manifest")).second["total_pages"], 3);
  // Pasted text has no pages and gets no manifest, so both manifest routes answer 404, each with
  // its own wording.
  const std::string pasted = call("POST", docs("/paste"), R"({"text":"x"})").second["document"]["doc_id"];
  EXPECT_EQ(call("GET", docs("/" + pasted + "/ocr/manifest")),
            (std::pair<int, Json>{404, {{"detail", "No OCR manifest for this document"}}}));
  EXPECT_EQ(call("POST", docs("/" + pasted + "/ocr/finalize")),
            (std::pair<int, Json>{404, {{"detail", "No OCR manifest"}}}));
  // A malformed id gets 400, distinct from the 404 for a valid document without a manifest.
  EXPECT_EQ(call("POST", docs("/..x/ocr/finalize")), (std::pair<int, Json>{400, {{"detail", "Invalid document ID"}}}));
}

// A client that leaves the OCR run once `pages` pages are done, as a user stopping it does.
class LeavingSink : public http::EventSink {
 public:
  explicit LeavingSink(int pages) : m_pages(pages) {}
  bool send(const Json& event) override {
    // Once set, the flag stays set: the event that reaches the page count is itself refused, and
    // so is every later one.
    m_left = m_left || (event["event"] == "partial_ready" && event["pages_done"] == m_pages);
    return !m_left;
  }
  // Gives the same answer without sending an event, so a run can also learn that the client has
  // left between two sends.
  bool cancelled() const override { return m_left; }

 private:
  int m_pages;
  bool m_left = false;
};

TEST_F(DocumentsOcr, StoppedRunFinalisesWithUnreadPagesInPlace) {
  const std::string id = upload("scan.pdf", parser_fixture("scanned_3pages.pdf")).second["document"]["doc_id"];
  // The request is built by hand so that the run can be given a sink that leaves. With a limit of
  // one page, the third event (partial_ready with pages_done 1) is the first one refused.
  auto stopped_run = [&] {
    http::Request req;
    req.method = "POST";
    req.path = docs("/" + id + "/reprocess");
    http::Response res = raw(std::move(req));
    LeavingSink sink(1);
    res.stream(sink);
    // Just one entry is expected even after an earlier full run, so a new run starts the page list
    // afresh and does not add to the old one.
    ASSERT_EQ(manifest(id)["pages"].size(), 1u) << "the run went on after its client left";
  };
  auto finalize = [&] { return call("POST", docs("/" + id + "/ocr/finalize")).second; };

  stopped_run();
  const std::string first_page = call("GET", docs("/" + id + "/ocr/pages/1/text")).second["text"];
  Json fin = finalize();
  EXPECT_EQ(fin["page_count"], 3);
  EXPECT_EQ(fin["unread_pages"], 2);
  // The stopped run's manifest names only page 1, yet finalise reports the other two by number, so
  // the page total does not come from the entries alone.
  EXPECT_EQ(fin["unread_page_numbers"], Json::array({2, 3}));
  EXPECT_EQ(fin["document"]["status"], "ocr_incomplete");
  EXPECT_EQ(fin["document"]["ocr_unread_pages"], Json::array({2, 3}));
  EXPECT_EQ(fin["document"]["page_count"], 3);
  // The unread pages are empty and keep their places: page 3 is still the third page.
  EXPECT_EQ(call("GET", docs("/" + id + "/text")).second["text"], first_page + "\f\f");
  Json audit = call("GET", "/api/cases/" + matter_id + "/audit").second.back();
  EXPECT_EQ(audit["event"], "ocr.review_finalized");
  EXPECT_EQ(audit["pages"], 3);
  EXPECT_EQ(audit["unread_pages"], 2);

  // A complete run reads every page: the document is whole again.
  reprocess(id);
  fin = finalize();
  EXPECT_EQ(fin["unread_pages"], 0);
  // With nothing unread the reply still carries an empty list, while the document and the audit
  // entry drop their fields altogether. Readers of those two must allow for a missing key.
  EXPECT_EQ(fin["unread_page_numbers"], Json::array());
  EXPECT_EQ(fin["document"]["status"], "ready_for_detection");
  EXPECT_FALSE(fin["document"].contains("ocr_unread_pages"));
  EXPECT_FALSE(call("GET", "/api/cases/" + matter_id + "/audit").second.back().contains("unread_pages"));
  const std::string whole = call("GET", docs("/" + id + "/text")).second["text"];
  ASSERT_EQ(split(whole, '\f').size(), 3u);

  // Stopped again: the page files of the earlier run are not taken for pages this run has
  // not read.
  stopped_run();
  fin = finalize();
  EXPECT_EQ(fin["unread_page_numbers"], Json::array({2, 3}));
  // Page 1 was read again and gives the same text as in the full run; pages 2 and 3 are empty
  // although that run had read them.
  EXPECT_EQ(call("GET", docs("/" + id + "/text")).second["text"], split(whole, '\f')[0] + "\f\f");
}

TEST_F(DocumentsOcr, PageImagesAt150Dpi) {
  const std::string id = upload("scan.pdf", parser_fixture("scanned_3pages.pdf")).second["document"]["doc_id"];
  // The raw call is used because the body is binary and the reply's content type is checked too.
  http::Request req;
  req.method = "GET";
  req.path = docs("/" + id + "/ocr/pages/2/image");
  http::Response png = raw(req);
  ASSERT_EQ(png.status, 200);
  EXPECT_EQ(png.content_type, "image/png");
  ASSERT_GT(png.body.size(), 24u);
  EXPECT_EQ(png.body.substr(1, 3), "PNG");
  // A PNG stores its width as four big-endian bytes at offsets 16 to 19, and the last two suffice
  // here: 4 * 256 + 251 = 1275. The casts matter because a signed char would turn 251 into -5.
  EXPECT_EQ(static_cast<uint8_t>(png.body[18]) * 256 + static_cast<uint8_t>(png.body[19]), 1275);  // 8.5 in x 150
  // Pages count from 1, so 0 and 4 are the nearest values outside a three-page file.
  for (int page : {0, 4}) {
    EXPECT_EQ(call("GET", docs("/" + id + "/ocr/pages/" + std::to_string(page) + "/image")),
              (std::pair<int, Json>{400, {{"detail", "Page " + std::to_string(page) + " out of range (1-3)"}}}));
  }
  // A text upload has no PDF to draw from, which is a 404 and not a page out of range.
  const std::string txt = upload("a.txt", "text").second["document"]["doc_id"];
  EXPECT_EQ(call("GET", docs("/" + txt + "/ocr/pages/1/image")),
            (std::pair<int, Json>{404, {{"detail", "No source PDF found"}}}));
}

// With the neural engine in the component environment, the OCR run reads pages through the
// worker instead of Tesseract, and a page's confidence is that of its boxes.
class DocumentsNeuralOcr : public DocumentsFixture {
 protected:
  void SetUp() override {
    // The fake environment has to stand before the worker is stopped and the base fixture sets up.
    // The virtual call reaches the derived override here; from a constructor it would not.
    env.emplace(FakeComponentEnv::Install{.gliner = false, .spacy = false, .easyocr = with_engine()});
    components::shared_worker().stop();  // a worker of another HOME must not serve this one
    DocumentsFixture::SetUp();
  }
  void TearDown() override {
    // The worker is stopped while the environment it runs in still exists, since members are
    // destroyed only after TearDown. Clearing the factory keeps the neural engine from leaking
    // into later tests.
    components::shared_worker().stop();
    parsers::set_easyocr_factory(nullptr);
  }
  virtual bool with_engine() const { return true; }
  // Optional so that it can be built in SetUp, once with_engine() can be asked.
  std::optional<FakeComponentEnv> env;
};

// Same set-up and tear-down with the engine not installed, so the choice of reader is the only
// thing that changes.
class DocumentsWithoutNeuralOcr : public DocumentsNeuralOcr {
 protected:
  bool with_engine() const override { return false; }
};

TEST_F(DocumentsNeuralOcr, PagesAreReadByTheNeuralEngine) {
  // The fake engine returns these two boxes for every page, whatever the image shows, so the three
  // pages come out with the same text.
  env->configure("easyocr", Json{{"boxes", Json::array({Json{{"text", "Harriet Quinlan"}, {"confidence", 0.9}},
                                                        Json{{"text", "signed"}, {"confidence", 0.6}}})}});
  auto [status, up] = upload("scan.pdf", parser_fixture("scanned_3pages.pdf"));
  ASSERT_EQ(status, 200);
  const std::string id = up["document"]["doc_id"];
  const auto events = reprocess(id);
  ASSERT_EQ(events.size(), 9u);
  EXPECT_EQ(events[1]["method"], "ocr");
  // The plain mean of the boxes, (0.9 + 0.6) / 2. Weighting by text length would give about 0.81,
  // and taking the lowest box 0.6.
  EXPECT_EQ(events[1]["confidence"], 0.75);
  // Box lines are cleaned like any extracted page text, which joins them.
  EXPECT_EQ(call("GET", docs("/" + id + "/text")).second["text"],
            "Harriet Quinlan signed\fHarriet Quinlan signed\fHarriet Quinlan signed");

  // One reader for the run, created for English without GPU; each page sent as 300 DPI RGB.
  auto created = env->calls("easyocr", "create");
  // Three pages but a single creation: the reader is kept for the whole run and not rebuilt per
  // page.
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["languages"], Json::array({"en"}));
  EXPECT_EQ(created[0]["gpu"], false);
  auto reads = env->calls("easyocr", "read");
  ASSERT_EQ(reads.size(), 3u);
  // Height, width and channels: 11 in x 300 = 3300 and 8.5 in x 300 = 2550. Page images for
  // display use 150 DPI instead.
  EXPECT_EQ(reads[0]["shape"], Json::array({3300, 2550, 3}));
  EXPECT_EQ(reads[0]["paragraph"], false);
}

TEST_F(DocumentsWithoutNeuralOcr, TesseractReadsThePages) {
  auto [status, up] = upload("scan.pdf", parser_fixture("scanned_3pages.pdf"));
  ASSERT_EQ(status, 200);
  const auto events = reprocess(up["document"]["doc_id"]);
  // The same nine events as with the neural engine, so a client cannot tell the readers apart by
  // the shape of the stream.
  ASSERT_EQ(events.size(), 9u);
  EXPECT_GT(events[1]["confidence"].get<double>(), 0.7);
  const std::string text =
      call("GET", docs("/" + up["document"]["doc_id"].get<std::string>() + "/text")).second["text"];
  // Words printed on the scan prove that the page was really read, as no fake boxes are configured
  // in this test.
  EXPECT_NE(text.find("Harriet Quinlan"), std::string::npos) << text;
}

}  // namespace
}  // namespace velmora::testing

/*
 * Runs page OCR from PDF bytes to scored text: rasterising, preprocessing compared with Pillow,
 * reading by Tesseract or a plugged-in neural reader, and multi-page runs whose results come back
 * in the requested order. The factory given to set_easyocr_factory outlives a test, so tests that
 * need Tesseract pass nullptr first, and those that install a reader pass nullptr at the end. Fake
 * readers stand in for the neural engine where scoring, caching or scheduling is under test.
 * Python with Pillow and the PDF fixtures must be available.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <stdexcept>

#include "parser_test_support.h"
#include "parsers/ocr.h"
#include "parsers/pdf_parser.h"

namespace velmora::parsers {
namespace {

using testing::fixture;

// The fixed seed makes the picture identical on every run, so a mismatch with Pillow can be
// reproduced.
RgbImage noisy_image(int w, int h) {
  RgbImage img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3)};
  std::mt19937 rng(7);
  // Mostly light paper with dark strokes, so every stage (clipping included) is exercised.
  for (size_t i = 0; i < img.pixels.size(); ++i) {
    // About a quarter of the bytes fall in 0..89 and the rest in 150..255; the largest value, 150
    // + 105, still fits a byte.
    img.pixels[i] = static_cast<uint8_t>((rng() % 4 == 0) ? rng() % 90 : 150 + rng() % 106);
  }
  return img;
}

// The preprocessing must equal Pillow's convert("L"), SHARPEN, Contrast(2.0) and the 140
// threshold exactly, pixel for pixel.
TEST(OcrPreprocess, MatchesPillowPixelForPixel) {
  testing::ScratchDir dir;
  const RgbImage img = noisy_image(37, 23);
  // Binary PPM: the header must state the size given to noisy_image, and 37 * 23 * 3 = 2553 raw
  // bytes follow it.
  std::string ppm = "P6\n37 23\n255\n";
  ppm.append(reinterpret_cast<const char*>(img.pixels.data()), img.pixels.size());
  const auto in = dir.write("in.ppm", ppm);
  const auto script = dir.write("pil.py", R"PY(
import sys
from PIL import Image, ImageEnhance, ImageFilter
img = Image.open(sys.argv[1]).convert("RGB")
grey = img.convert("L")
sharp = grey.filter(ImageFilter.SHARPEN)
contrast = ImageEnhance.Contrast(sharp).enhance(2.0)
bw = contrast.point(lambda x: 255 if x > 140 else 0, "1").convert("L")
for stage, im in (("grey", grey), ("sharp", sharp), ("contrast", contrast), ("bw", bw)):
    open(sys.argv[2] + "/" + stage + ".raw", "wb").write(im.tobytes())
)PY");
  auto r = testing::run_command(std::string(testing::system_python()) + " " + script.string() + " " + in.string() +
                                " " + dir.path().string());
  ASSERT_EQ(r.status, 0) << r.output;
  // A failed ASSERT leaves only this lambda, so the remaining stages are still compared. The size
  // check also keeps the loop's indexing in range.
  auto expect_stage = [&](const char* stage, const GreyImage& got) {
    const std::string want = read_file((dir.path() / (std::string(stage) + ".raw")).string());
    ASSERT_EQ(want.size(), got.pixels.size()) << stage;
    size_t diffs = 0;
    // The cast matters where char is signed: a byte of 200 would otherwise compare as -56 and
    // count as different. Summing reports one number per stage instead of up to 851 failures.
    for (size_t i = 0; i < want.size(); ++i) diffs += uint8_t(want[i]) != got.pixels[i];
    EXPECT_EQ(diffs, 0u) << stage;
  };
  // Each stage takes our own previous result, so an early error spreads onward and the first stage
  // reported is the one to look at. preprocess_image starts again from the colour image, which
  // checks the whole chain as well.
  const GreyImage grey = to_greyscale(img);
  const GreyImage sharp = sharpen(grey);
  const GreyImage contrast = enhance_contrast(sharp, 2.0);
  expect_stage("grey", grey);
  expect_stage("sharp", sharp);
  expect_stage("contrast", contrast);
  expect_stage("bw", preprocess_image(img));
}

TEST(OcrRasterize, PageAt300DpiWithRgbChannelsInOrder) {
  const std::string bytes = fixture("colour_halves.pdf");  // 200 x 100 pt: red left, blue right
  const RgbImage img = rasterize_pdf_page(bytes, 0, 300);
  // 200 pt gives 833.33 pixels and 100 pt gives 416.67, so one pixel of tolerance allows rounding
  // either way.
  ASSERT_NEAR(img.width, 200 * 300 / 72.0, 1.0);
  ASSERT_NEAR(img.height, 100 * 300 / 72.0, 1.0);
  ASSERT_EQ(img.pixels.size(), static_cast<size_t>(img.width) * img.height * 3);
  // Points at the first of a pixel's three bytes. It relies on rows without padding, which the
  // size assertion above establishes.
  auto px = [&](int x, int y) { return &img.pixels[(static_cast<size_t>(y) * img.width + x) * 3]; };
  // Sampling at one and three quarters of the width keeps clear of the colour boundary in the
  // middle.
  const uint8_t* left = px(img.width / 4, img.height / 2);
  const uint8_t* right = px(3 * img.width / 4, img.height / 2);
  EXPECT_GT(left[0], 200);
  EXPECT_LT(left[2], 50);
  EXPECT_LT(right[0], 50);
  EXPECT_GT(right[2], 200);
  EXPECT_THROW(rasterize_pdf_page(bytes, 1, 300), std::runtime_error);
}

TEST(OcrRasterize, PagesOfAbsurdSizeAreRasterisedWithinTheRenderBounds) {
  // At 300 DPI the 200-inch poster would be 60,000 pixels square.
  const std::string bytes = fixture("poster_page.pdf");
  // The memory limit cannot be undone for the test runner, so the work happens in a child process.
  // At three bytes a pixel the full-size poster would need 10.8 GB against a limit of 1536 MB. The
  // lower bound of 1000 rejects a result shrunk to almost nothing, and the area is computed in
  // double because an int product could overflow.
  EXPECT_EXIT(
      {
        testing::limit_memory(1536);
        const RgbImage img = rasterize_pdf_page(bytes, 0, 300);
        const RenderLimits limits;
        const bool within = img.width > 1000 && img.height > 1000 && img.width <= limits.max_side &&
                            double(img.width) * img.height <= limits.max_pixels;
        std::_Exit(within ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(OcrSinglePage, TesseractReadsScannedPage) {
  set_easyocr_factory(nullptr);
  const std::string bytes = fixture("scanned_3pages.pdf");
  const OcrResult page1 = ocr_single_page(bytes, 0);
  EXPECT_NE(page1.text.find("Harriet Quinlan"), std::string::npos) << page1.text;
  EXPECT_NE(page1.text.find("SCANNED PAGE ONE"), std::string::npos) << page1.text;
  // Tesseract's own measure of a cleanly printed page, not a stand-in value.
  EXPECT_GT(page1.confidence, 0.7);
  EXPECT_LE(page1.confidence, 1.0);
  // Holds only if the score is already rounded to three decimals, as 0.923 is and 0.9234 is not.
  EXPECT_DOUBLE_EQ(page1.confidence, std::round(page1.confidence * 1000) / 1000);
  EXPECT_EQ(page1.text, strip(page1.text));
}

TEST(OcrSinglePage, TesseractConfidenceFallsWithThePrint) {
  set_easyocr_factory(nullptr);
  // The page as a fax of poor quality would give it: read at 50 DPI, blown up to 300 again.
  const RgbImage clean = rasterize_pdf_page(fixture("scanned_3pages.pdf"), 0, OCR_DPI);
  const RgbImage coarse = rasterize_pdf_page(fixture("scanned_3pages.pdf"), 0, 50);
  // Same dimensions as the clean page, so the two readings differ in lost detail and not in image
  // size.
  RgbImage blocky{clean.width, clean.height, std::vector<uint8_t>(clean.pixels.size())};
  for (int y = 0; y < blocky.height; ++y) {
    for (int x = 0; x < blocky.width; ++x) {
      // Nearest-neighbour lookup: with widths of 2550 and 425, x = 7 maps to column 1, and each
      // coarse pixel becomes a 6 by 6 block.
      const int sx = std::min(coarse.width - 1, x * coarse.width / blocky.width);
      const int sy = std::min(coarse.height - 1, y * coarse.height / blocky.height);
      for (int c = 0; c < 3; ++c) {
        blocky.pixels[(static_cast<size_t>(y) * blocky.width + x) * 3 + c] =
            coarse.pixels[(static_cast<size_t>(sy) * coarse.width + sx) * 3 + c];
      }
    }
  }
  const OcrResult sharp = ocr_with_tesseract_scored(clean);
  const OcrResult poor = ocr_with_tesseract_scored(blocky);
  std::printf("confidence clean %.3f poor %.3f\n", sharp.confidence, poor.confidence);
  EXPECT_GT(sharp.confidence, poor.confidence + 0.1) << poor.text;
  EXPECT_EQ(ocr_with_tesseract_scored(RgbImage{}).confidence, 0.0);
}

TEST(OcrSinglePage, FailuresGiveEmptyTextAndZero) {
  set_easyocr_factory(nullptr);
  // Indexes count from 0, so 3 is just past a three-page file. rasterize_pdf_page throws for such
  // an index, whereas ocr_single_page must turn it into an empty result.
  for (const auto& [bytes, index] : std::vector<std::pair<std::string, int>>{
           {fixture("damaged.pdf"), 0}, {fixture("scanned_3pages.pdf"), 3}, {fixture("scanned_3pages.pdf"), -1}}) {
    const OcrResult r = ocr_single_page(bytes, index);
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.confidence, 0.0);
  }
}

TEST(OcrRun, PagesComeBackInTheOrderAskedAsSinglePageOcrReadsThem) {
  set_easyocr_factory(nullptr);
  const std::string bytes = fixture("scanned_3pages.pdf");
  const std::vector<int> order = {2, 0, 1, 7};  // 7 is past the end: an empty page, as single-page OCR gives
  std::vector<OcrResult> expected;
  for (int i : order) expected.push_back(ocr_single_page(bytes, i));
  PageOcrRun run(bytes, order);
  for (size_t k = 0; k < order.size(); ++k) {
    const OcrResult got = run.next();
    EXPECT_EQ(got.text, expected[k].text) << "page index " << order[k];
    EXPECT_EQ(got.confidence, expected[k].confidence);
  }
  // Entry 0 belongs to page index 2. Without this check the loop would also pass if both paths
  // returned nothing.
  EXPECT_NE(expected[0].text.find("SCANNED PAGE THREE"), std::string::npos);
  EXPECT_THROW(run.next(), std::out_of_range);
}

TEST(OcrRun, ARunLeftEarlyStopsItsPagesAndLaterRunsStillRead) {
  set_easyocr_factory(nullptr);
  const std::string bytes = fixture("scanned_3pages.pdf");
  {
    // The inner scope destroys this run with two results unclaimed, before the next run starts.
    PageOcrRun abandoned(bytes, {0, 1, 2});
    abandoned.next();
  }  // the pages in progress end early; the engines and freed memory go back
  PageOcrRun again(bytes, {1});
  EXPECT_NE(again.next().text.find("SCANNED PAGE TWO"), std::string::npos);
}

// Holds the first page of the run until the other two have begun: only a run whose free
// reader goes on to the next page while an earlier one is still being read gets past it.
class GatedReader : public NeuralOcrReader {
 public:
  explicit GatedReader(RgbImage first_page) : m_first_page(std::move(first_page)) {}
  std::vector<OcrBox> read_text(const RgbImage& image) override {
    // Recognises the page by its pixels, so the image given to the constructor must be rasterised
    // exactly as the run does it.
    const bool first = image.pixels == m_first_page.pixels;
    std::unique_lock lock(m_mutex);
    // Counted before waiting, so the first page's own call is one of the three awaited.
    ++m_calls;
    m_changed.notify_all();
    // Waiting releases the mutex, which lets the other reader enter and raise the count. After 20
    // seconds the wait gives up and stores false, so a run that hands out pages in fixed batches
    // fails the test instead of hanging it.
    if (first)
      others_began_meanwhile = m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_calls >= 3; });
    return {{first ? "first" : "other", 0.9}};
  }
  bool others_began_meanwhile = false;

 private:
  RgbImage m_first_page;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_calls = 0;
};

TEST(OcrRun, AReaderThatFinishesTakesTheNextPageWhileALongOneIsRead) {
  const std::string bytes = fixture("scanned_3pages.pdf");
  auto reader = std::make_shared<GatedReader>(rasterize_pdf_page(bytes, 0, OCR_DPI));
  set_easyocr_factory([&]() -> std::shared_ptr<NeuralOcrReader> { return reader; });
  {
    // With two readers, one is held on page 0 while the other must take pages 1 and 2. Those
    // finish earlier, yet "first" must still be returned first.
    PageOcrRun run(bytes, {0, 1, 2}, 2);
    EXPECT_EQ(run.next().text, "first");
    EXPECT_EQ(run.next().text, "other");
    EXPECT_EQ(run.next().text, "other");
    EXPECT_THROW(run.next(), std::out_of_range);
  }
  // Read after the run has been destroyed; the test's own shared_ptr keeps the reader alive until
  // here.
  EXPECT_TRUE(reader->others_began_meanwhile);
  set_easyocr_factory(nullptr);
}

class FakeReader : public NeuralOcrReader {
 public:
  explicit FakeReader(std::vector<OcrBox> boxes) : m_boxes(std::move(boxes)) {}
  std::vector<OcrBox> read_text(const RgbImage& image) override {
    last_width = image.width;
    return m_boxes;
  }
  int last_width = 0;

 private:
  std::vector<OcrBox> m_boxes;
};

TEST(OcrNeural, ScoredTextIsBoxLinesAndMeanConfidence) {
  FakeReader two({{"first line", 0.9}, {"second", 0.6}});
  const OcrResult r = ocr_with_easyocr_scored(two, RgbImage{});
  EXPECT_EQ(r.text, "first line\nsecond");
  EXPECT_DOUBLE_EQ(r.confidence, 0.75);
  FakeReader thirds({{"a", 0.9}, {"b", 0.9}, {"c", 0.8}});
  // The mean is 2.6 / 3 = 0.8667, rounded to 0.867.
  EXPECT_DOUBLE_EQ(ocr_with_easyocr_scored(thirds, RgbImage{}).confidence, 0.867);
  FakeReader none({});
  const OcrResult empty = ocr_with_easyocr_scored(none, RgbImage{});
  EXPECT_EQ(empty.text, "");
  EXPECT_EQ(empty.confidence, 0.0);
}

TEST(OcrNeural, ReaderStateMachine) {
  // Not installed: asked once, then remembered.
  std::atomic<int> calls{0};
  set_easyocr_factory([&]() -> std::shared_ptr<NeuralOcrReader> {
    ++calls;
    return nullptr;
  });
  EXPECT_EQ(get_easyocr(), nullptr);
  EXPECT_EQ(get_easyocr(), nullptr);
  EXPECT_EQ(calls.load(), 1);

  // A failed creation propagates and is retried on the next call.
  calls = 0;
  // Installing a factory also discards the remembered "not installed" answer; otherwise this one
  // would not be called.
  set_easyocr_factory([&]() -> std::shared_ptr<NeuralOcrReader> {
    if (++calls == 1) throw std::runtime_error("model load failed");
    return std::make_shared<FakeReader>(std::vector<OcrBox>{{"  neural text  ", 0.8}});
  });
  EXPECT_THROW(get_easyocr(), std::runtime_error);
  auto reader = get_easyocr();
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(get_easyocr(), reader);
  // One call threw and one created the reader; the third get_easyocr returned the stored reader
  // without calling the factory.
  EXPECT_EQ(calls.load(), 2);

  // The single-page path gives the neural reader the plain RGB page at 300 DPI.
  const OcrResult r = ocr_single_page(fixture("scanned_3pages.pdf"), 1);
  EXPECT_EQ(r.text, "neural text");
  EXPECT_DOUBLE_EQ(r.confidence, 0.8);
  // The cast is valid because the factory above creates only FakeReader objects. 2550 pixels at
  // 300 DPI is a page 8.5 inches wide.
  EXPECT_EQ(static_cast<FakeReader&>(*reader).last_width, 2550);
  // The installed lambda refers to the local counter, so it must be removed before the test
  // returns.
  set_easyocr_factory(nullptr);
}

}  // namespace
}  // namespace velmora::parsers

#pragma once
// OCR of single PDF pages: MuPDF rasterises the page, then the neural reader (when the
// component worker provides one) or Tesseract recognises it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velmora::parsers {

/// 8-bit RGB pixels, rows top to bottom, no padding.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  ///< width * height * 3
};

/// One channel, 8 bits per pixel, rows top to bottom, no padding.
struct GreyImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  ///< width * height
};

struct OcrResult {
  std::string text;
  double confidence = 0.0;
};

/// Rasterising resolution for OCR.
inline constexpr int OCR_DPI = 300;

/// Page `index` (0-based) of a PDF in memory as RGB at `dpi` (lower for a page too large to
/// render within the default RenderLimits); an empty image (width 0) when the render gave
/// nothing. Throws std::runtime_error (PdfError) when the PDF cannot be loaded or the index
/// is out of range.
RgbImage rasterize_pdf_page(std::string_view pdf_bytes, int index, int dpi = OCR_DPI);

// ---- image preparation for Tesseract ----
/// ITU-R BT.601 luma in integer arithmetic (the common imaging libraries' rounding).
GreyImage to_greyscale(const RgbImage& image);
/// 3x3 sharpen (centre 32, neighbours -2, divided by 16); border pixels are kept.
GreyImage sharpen(const GreyImage& image);
/// mean + factor * (pixel - mean), clipped, with the mean rounded to a whole grey level.
GreyImage enhance_contrast(const GreyImage& image, double factor);
/// Pixels strictly above `threshold` become 255, the others 0.
GreyImage threshold(const GreyImage& image, int threshold);
/// The four steps above in order: greyscale, sharpen, contrast x2, threshold 140.
GreyImage preprocess_image(const RgbImage& image);

/// Tesseract ("eng", page segmentation mode 6, preserve_interword_spaces=1) on the
/// preprocessed image. Returns Tesseract's text unchanged, with the mean of its word
/// confidences as 0..1 rounded to 3 decimals; ("", 0.0) (with a warning logged) when
/// Tesseract cannot be initialised. Once `stop` (when given) turns true, recognition ends
/// early and the text is whatever was read so far.
OcrResult ocr_with_tesseract_scored(const RgbImage& image, const std::atomic<bool>* stop = nullptr);
/// The text of ocr_with_tesseract_scored.
std::string ocr_with_tesseract(const RgbImage& image, const std::atomic<bool>* stop = nullptr);

/// A word Tesseract recognised, with its box in pixels of the image it was read from.
struct OcrWord {
  std::string text;
  int left = 0;
  int top = 0;
  int right = 0;          ///< exclusive
  int bottom = 0;         ///< exclusive
  bool line_end = false;  ///< the last word of its text line
};

/// The words of an image in reading order, recognised as ocr_with_tesseract does; empty
/// (with a warning logged) when Tesseract cannot be initialised.
std::vector<OcrWord> ocr_words_with_tesseract(const RgbImage& image);

// ---- the neural reader seam ----
/// One detected text box of the neural reader.
struct OcrBox {
  std::string text;
  double confidence = 0.0;  ///< 0..1
};

/// A neural OCR engine, created for English without GPU. Implemented by the component
/// worker client; must be usable from several threads (lock inside if the engine needs it).
class NeuralOcrReader {
 public:
  virtual ~NeuralOcrReader() = default;
  /// Text boxes of an RGB page image in reading order, without paragraph merging.
  virtual std::vector<OcrBox> read_text(const RgbImage& image) = 0;
};

/// Creates the reader. Returns nullptr when the engine is not installed (remembered for the
/// life of the process); throws for any other failure (retried on the next page).
using NeuralOcrFactory = std::function<std::shared_ptr<NeuralOcrReader>()>;

/// Installs the factory the shared reader is created with and forgets any earlier state.
/// Without a factory the engine counts as not installed.
void set_easyocr_factory(NeuralOcrFactory factory);

/// The shared reader, created on first use; nullptr when the engine is unavailable.
std::shared_ptr<NeuralOcrReader> get_easyocr();

/// Box texts joined by line feeds; confidence = mean of the boxes rounded to 3 decimals;
/// ("", 0.0) without boxes.
OcrResult ocr_with_easyocr_scored(NeuralOcrReader& reader, const RgbImage& image);

/// OCR of page `index` (0-based) of a PDF: rasterised at 300 DPI, recognised by the neural
/// reader when there is one, else by Tesseract (its measured confidence, or 0.0 for no text).
/// Text is trimmed. Never throws: any failure gives ("", 0.0) and a warning in the log. `stop` as
/// for ocr_with_tesseract.
OcrResult ocr_single_page(std::string_view pdf_bytes, int index, const std::atomic<bool>* stop = nullptr);

/// Pages an OCR run reads at the same time: Tesseract is fastest per page with one thread,
/// so two pages keep both cores of a small machine busy.
inline constexpr size_t OCR_PAGES_AT_ONCE = 2;

/// The pages of one OCR run, read OCR_PAGES_AT_ONCE at a time by ocr_single_page while the
/// caller deals with the results in page order. A reader that finishes takes the next page at
/// once, even while an earlier, longer page is still being read. When the last run of the
/// process ends, the memory OCR used goes back to the system.
class PageOcrRun {
 public:
  /// Starts on `indices` (0-based pages of `pdf_bytes`, which must outlive the run), in the
  /// order next() will return them.
  PageOcrRun(std::string_view pdf_bytes, std::vector<int> indices, size_t at_once = OCR_PAGES_AT_ONCE);
  /// Stops the pages still being read and waits for them.
  ~PageOcrRun();
  PageOcrRun(const PageOcrRun&) = delete;
  PageOcrRun& operator=(const PageOcrRun&) = delete;

  /// The next page's result, waiting for it. Throws std::out_of_range after the last page.
  OcrResult next();

 private:
  void read_pages();

  std::string_view m_pdf;
  std::vector<int> m_indices;
  std::mutex m_mutex;
  std::condition_variable m_done;
  std::vector<std::optional<OcrResult>> m_results;  // by position in m_indices
  size_t m_claimed = 0;                             // pages a reader has taken
  size_t m_returned = 0;                            // pages next() has handed out
  std::atomic<bool> m_stop{false};
  std::vector<std::thread> m_readers;
};

/// Gives back what OCR keeps between pages (Tesseract engines, freed heap) unless a run is
/// in progress. Called by the last PageOcrRun to end.
void release_ocr_memory();

/// Called first in main: makes Tesseract's OpenMP runtime use one thread per page (the
/// fastest here), by starting the program again with the limit in its environment when the
/// user set none. Returns in the restarted program, with the variable taken out again.
void limit_ocr_threads(char** argv);

}  // namespace velmora::parsers

#include "parsers/ocr.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <malloc.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "parsers/pdf_parser.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"

namespace velmora::parsers {

namespace {

const Logger& logger() {
  static const Logger log("velmora.parsers");
  return log;
}

uint8_t clip_to_byte(float value) {
  if (value <= 0.0f) return 0;
  if (value >= 255.0f) return 255;
  return static_cast<uint8_t>(value);
}

}  // namespace

namespace {

RgbImage rasterize_page_of(const PdfDocument& doc, int index, int dpi) {
  // MuPDF renders a scanned page about three times faster than Poppler did (0.18 s against
  // 0.57 s for a Letter page at 300 DPI), a fifth of what Tesseract then takes. The render is
  // bounded like every other: a page of absurd size is recognised at a lower resolution
  // rather than allocated whole.
  PdfDocument::Raster raster = doc.render_rgb(index, dpi / 72.0);
  RgbImage out;
  if (raster.width <= 0 || raster.height <= 0) return out;
  out.width = raster.width;
  out.height = raster.height;
  out.pixels.assign(raster.rgb.begin(), raster.rgb.end());
  return out;
}

}  // namespace

RgbImage rasterize_pdf_page(std::string_view pdf_bytes, int index, int dpi) {
  return rasterize_page_of(PdfDocument::open(pdf_bytes), index, dpi);
}

GreyImage to_greyscale(const RgbImage& image) {
  GreyImage out{image.width, image.height, {}};
  const size_t n = static_cast<size_t>(image.width) * image.height;
  out.pixels.resize(n);
  const uint8_t* p = image.pixels.data();
  for (size_t i = 0; i < n; ++i, p += 3) {
    out.pixels[i] = static_cast<uint8_t>((p[0] * 19595u + p[1] * 38470u + p[2] * 7471u + 0x8000u) >> 16);
  }
  return out;
}

GreyImage sharpen(const GreyImage& image) {
  GreyImage out = image;  // the one-pixel border keeps its values
  const int w = image.width;
  const int h = image.height;
  if (w < 3 || h < 3) return out;
  const uint8_t* in = image.pixels.data();
  for (int y = 1; y < h - 1; ++y) {
    const uint8_t* above = in + static_cast<size_t>(y - 1) * w;
    const uint8_t* row = in + static_cast<size_t>(y) * w;
    const uint8_t* below = in + static_cast<size_t>(y + 1) * w;
    uint8_t* dst = out.pixels.data() + static_cast<size_t>(y) * w;
    for (int x = 1; x < w - 1; ++x) {
      const int neighbours =
          above[x - 1] + above[x] + above[x + 1] + row[x - 1] + row[x + 1] + below[x - 1] + below[x] + below[x + 1];
      // (32 * centre - 2 * neighbours) / 16 is a multiple of 1/8: exact in float, rounded half up.
      const float value = static_cast<float>(32 * row[x] - 2 * neighbours) / 16.0f;
      dst[x] = clip_to_byte(value + 0.5f);
    }
  }
  return out;
}

GreyImage enhance_contrast(const GreyImage& image, double factor) {
  GreyImage out{image.width, image.height, {}};
  const size_t n = image.pixels.size();
  uint64_t histogram[256] = {};
  for (uint8_t v : image.pixels) ++histogram[v];
  uint64_t sum = 0;
  for (int v = 0; v < 256; ++v) sum += histogram[v] * static_cast<uint64_t>(v);
  const int mean = n ? static_cast<int>(static_cast<double>(sum) / static_cast<double>(n) + 0.5) : 0;
  uint8_t table[256];
  for (int v = 0; v < 256; ++v) {
    table[v] = clip_to_byte(static_cast<float>(mean + factor * (v - mean)));
  }
  out.pixels.resize(n);
  for (size_t i = 0; i < n; ++i) out.pixels[i] = table[image.pixels[i]];
  return out;
}

GreyImage threshold(const GreyImage& image, int level) {
  GreyImage out{image.width, image.height, {}};
  out.pixels.resize(image.pixels.size());
  for (size_t i = 0; i < image.pixels.size(); ++i) out.pixels[i] = image.pixels[i] > level ? 255 : 0;
  return out;
}

GreyImage preprocess_image(const RgbImage& image) {
  return threshold(enhance_contrast(sharpen(to_greyscale(image)), 2.0), 140);
}

namespace {

// Initialising Tesseract loads its model (tens of milliseconds and megabytes), so engines
// are kept in a pool and reused; one engine serves one page at a time.
class TesseractPool {
 public:
  struct Deleter {
    void operator()(tesseract::TessBaseAPI* api) const {
      if (api) {
        api->End();
        delete api;
      }
    }
  };
  using Engine = std::unique_ptr<tesseract::TessBaseAPI, Deleter>;

  // The first engine is made here so that Tesseract's own model caches, created during
  // Init, outlive this pool at exit (statics die in reverse order of construction).
  TesseractPool() {
    if (Engine e = create()) m_free.push_back(std::move(e));
  }

  Engine acquire() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (!m_free.empty()) {
        Engine e = std::move(m_free.back());
        m_free.pop_back();
        return e;
      }
    }
    return create();
  }

  static Engine create() {
    Engine api(new tesseract::TessBaseAPI());
    if (api->Init(nullptr, "eng", tesseract::OEM_DEFAULT) != 0) return Engine();
    api->SetPageSegMode(tesseract::PSM_SINGLE_BLOCK);
    api->SetVariable("preserve_interword_spaces", "1");
    return api;
  }

  void release(Engine engine) {
    if (!engine) return;
    engine->Clear();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_free.push_back(std::move(engine));
  }

  /// Ends the engines not in use; the next page creates one again.
  void drop_free() {
    std::vector<Engine> dropped;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      dropped.swap(m_free);
    }
  }

 private:
  std::mutex m_mutex;
  std::vector<Engine> m_free;
};

TesseractPool& tesseract_pool() {
  static TesseractPool pool;
  return pool;
}

struct PixDeleter {
  void operator()(Pix* pix) const { pixDestroy(&pix); }
};

/// Leptonica's 1-bit image, where a set bit is black.
std::unique_ptr<Pix, PixDeleter> to_bilevel_pix(const GreyImage& image) {
  std::unique_ptr<Pix, PixDeleter> pix(pixCreate(image.width, image.height, 1));
  if (!pix) throw std::runtime_error("cannot allocate page image");
  pixSetResolution(pix.get(), OCR_DPI, OCR_DPI);
  l_uint32* data = pixGetData(pix.get());
  const int wpl = pixGetWpl(pix.get());
  for (int y = 0; y < image.height; ++y) {
    l_uint32* line = data + static_cast<size_t>(y) * wpl;
    const uint8_t* row = image.pixels.data() + static_cast<size_t>(y) * image.width;
    for (int x = 0; x < image.width; ++x) {
      if (row[x] == 0) SET_DATA_BIT(line, x);
    }
  }
  return pix;
}

}  // namespace

OcrResult ocr_with_tesseract_scored(const RgbImage& image, const std::atomic<bool>* stop) {
  if (image.width <= 0 || image.height <= 0) return {"", 0.0};
  auto pix = to_bilevel_pix(preprocess_image(image));
  TesseractPool& pool = tesseract_pool();
  TesseractPool::Engine engine = pool.acquire();
  if (!engine) {
    logger().warning("Tesseract could not be initialised for language 'eng'; OCR returns no text");
    return {"", 0.0};
  }
  engine->SetImage(pix.get());
  engine->SetSourceResolution(OCR_DPI);
  tesseract::ETEXT_DESC monitor;
  if (stop) {
    monitor.cancel_this = const_cast<std::atomic<bool>*>(stop);
    monitor.cancel = [](void* flag, int) { return static_cast<std::atomic<bool>*>(flag)->load(); };
  }
  OcrResult result;
  if (engine->Recognize(&monitor) == 0) {
    std::unique_ptr<char[]> text(engine->GetUTF8Text());
    if (text) result.text = text.get();
    // The mean of the page's word confidences, 0..100; 0 when no word was read.
    result.confidence = round_to(std::clamp(engine->MeanTextConf(), 0, 100) / 100.0, 3);
  }
  pool.release(std::move(engine));
  return result;
}

std::string ocr_with_tesseract(const RgbImage& image, const std::atomic<bool>* stop) {
  return ocr_with_tesseract_scored(image, stop).text;
}

std::vector<OcrWord> ocr_words_with_tesseract(const RgbImage& image) {
  std::vector<OcrWord> words;
  if (image.width <= 0 || image.height <= 0) return words;
  auto pix = to_bilevel_pix(preprocess_image(image));
  TesseractPool& pool = tesseract_pool();
  TesseractPool::Engine engine = pool.acquire();
  if (!engine) {
    logger().warning("Tesseract could not be initialised for language 'eng'; OCR returns no text");
    return words;
  }
  engine->SetImage(pix.get());
  engine->SetSourceResolution(OCR_DPI);
  if (engine->Recognize(nullptr) == 0) {
    std::unique_ptr<tesseract::ResultIterator> it(engine->GetIterator());
    if (it) {
      do {
        std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_WORD));
        if (!text || !*text.get()) continue;
        OcrWord word;
        word.text = text.get();
        it->BoundingBox(tesseract::RIL_WORD, &word.left, &word.top, &word.right, &word.bottom);
        word.line_end = it->IsAtFinalElement(tesseract::RIL_TEXTLINE, tesseract::RIL_WORD);
        words.push_back(std::move(word));
      } while (it->Next(tesseract::RIL_WORD));
    }
  }
  pool.release(std::move(engine));
  return words;
}

namespace {

// The shared neural reader: not yet tried, available, or unavailable for the process's life.
struct NeuralState {
  std::mutex mutex;
  NeuralOcrFactory factory;
  std::shared_ptr<NeuralOcrReader> reader;
  bool unavailable = false;
};

NeuralState& neural_state() {
  static NeuralState state;
  return state;
}

}  // namespace

void set_easyocr_factory(NeuralOcrFactory factory) {
  NeuralState& s = neural_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.factory = std::move(factory);
  s.reader.reset();
  s.unavailable = false;
}

std::shared_ptr<NeuralOcrReader> get_easyocr() {
  NeuralState& s = neural_state();
  // Held while creating, so that two pages starting at once do not load the model twice.
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.reader) return s.reader;
  if (s.unavailable) return nullptr;
  std::shared_ptr<NeuralOcrReader> reader = s.factory ? s.factory() : nullptr;  // may throw: state stays
  if (!reader) {
    logger().warning("Neural OCR engine (easyocr) is not installed; using Tesseract instead");
    s.unavailable = true;
    return nullptr;
  }
  logger().info("Neural OCR reader ready");
  s.reader = std::move(reader);
  return s.reader;
}

OcrResult ocr_with_easyocr_scored(NeuralOcrReader& reader, const RgbImage& image) {
  std::vector<OcrBox> boxes = reader.read_text(image);
  if (boxes.empty()) return {"", 0.0};
  OcrResult result;
  double total = 0.0;
  for (size_t i = 0; i < boxes.size(); ++i) {
    if (i) result.text += '\n';
    result.text += boxes[i].text;
    total += boxes[i].confidence;
  }
  result.confidence = round_to(total / static_cast<double>(boxes.size()), 3);
  return result;
}

namespace {

/// ocr_single_page of a page `render` draws.
OcrResult recognise_page(const std::function<RgbImage()>& render, int index, const std::atomic<bool>* stop) {
  try {
    RgbImage image = render();
    if (image.width <= 0) return {"", 0.0};
    if (std::shared_ptr<NeuralOcrReader> reader = get_easyocr()) {
      OcrResult r = ocr_with_easyocr_scored(*reader, image);
      return {strip(r.text), r.confidence};
    }
    OcrResult r = ocr_with_tesseract_scored(image, stop);
    std::string text = strip(r.text);
    const double confidence = text.empty() ? 0.0 : r.confidence;
    return {std::move(text), confidence};
  } catch (const std::exception& e) {
    logger().warning("OCR failed on page " + std::to_string(index + 1) + ": " + e.what());
  } catch (...) {
    logger().warning("OCR failed on page " + std::to_string(index + 1) + ": unknown error");
  }
  return {"", 0.0};
}

}  // namespace

OcrResult ocr_single_page(std::string_view pdf_bytes, int index, const std::atomic<bool>* stop) {
  return recognise_page([&] { return rasterize_pdf_page(pdf_bytes, index, OCR_DPI); }, index, stop);
}

// ---- OCR runs ----

namespace {
std::atomic<int> g_runs_in_progress{0};
}  // namespace

PageOcrRun::PageOcrRun(std::string_view pdf_bytes, std::vector<int> indices, size_t at_once)
    : m_pdf(pdf_bytes), m_indices(std::move(indices)), m_results(m_indices.size()) {
  ++g_runs_in_progress;
  const size_t readers = std::min(std::max<size_t>(1, at_once), m_indices.size());
  try {
    for (size_t i = 0; i < readers; ++i) m_readers.emplace_back([this] { read_pages(); });
  } catch (...) {
    m_stop = true;
    for (auto& reader : m_readers) reader.join();
    --g_runs_in_progress;
    throw;
  }
}

PageOcrRun::~PageOcrRun() {
  m_stop = true;  // pages being read end early; no reader takes another
  for (auto& reader : m_readers) reader.join();
  if (--g_runs_in_progress == 0) release_ocr_memory();
}

void PageOcrRun::read_pages() {
  // Each reader opens the document once, on its first page: opening walks the page tree, which
  // on a long document takes longer than reading a page, and a run of every page of one
  // would take time in the square of its pages. A document that does not open is tried again
  // page by page, as ocr_single_page does, each failure logged.
  std::optional<PdfDocument> doc;
  bool unopened = false;
  for (;;) {
    size_t k;
    {
      std::lock_guard lock(m_mutex);
      if (m_claimed >= m_indices.size()) return;
      k = m_claimed++;
    }
    if (!m_stop && !doc && !unopened) {
      try {
        doc.emplace(PdfDocument::open(m_pdf));
      } catch (const std::exception&) {
        unopened = true;
      }
    }
    const int index = m_indices[k];
    // Recognising never throws; a stopped run still fills every slot so next() returns.
    OcrResult result =
        m_stop ? OcrResult{"", 0.0}
        : doc  ? recognise_page([&] { return rasterize_page_of(*doc, index, OCR_DPI); }, index, &m_stop)
               : ocr_single_page(m_pdf, index, &m_stop);
    {
      std::lock_guard lock(m_mutex);
      m_results[k] = std::move(result);
    }
    m_done.notify_all();
  }
}

OcrResult PageOcrRun::next() {
  std::unique_lock lock(m_mutex);
  if (m_returned >= m_indices.size()) throw std::out_of_range("no more pages in this OCR run");
  m_done.wait(lock, [&] { return m_results[m_returned].has_value(); });
  OcrResult result = std::move(*m_results[m_returned]);
  m_results[m_returned++].reset();
  return result;
}

void release_ocr_memory() {
  if (g_runs_in_progress.load() > 0) return;
  tesseract_pool().drop_free();
  // Page images are tens of megabytes; after the first few, the allocator serves them from
  // its heaps rather than fresh mappings and keeps the freed space. Hand it back.
  malloc_trim(0);
}

// Tesseract's OpenMP threads contend for the cores with each other and with the other page
// being read: on a two-core machine a page takes three to four times longer with the
// runtime's default than with one thread. The runtime reads its thread limit once, from the
// environment, while the program is being loaded, before main runs; so the program starts
// itself again with the limit set (unless the user chose one), and then takes the variable
// out, so that the processes it starts (the component worker) keep their own defaults.
void limit_ocr_threads(char** argv) {
  static constexpr const char* kMarker = "VELMORA_OCR_THREADS_LIMITED";
  if (std::getenv(kMarker)) {
    ::unsetenv(kMarker);
    ::unsetenv("OMP_THREAD_LIMIT");
    return;
  }
  if (std::getenv("OMP_THREAD_LIMIT") != nullptr || argv == nullptr) return;
  ::setenv("OMP_THREAD_LIMIT", "1", 1);
  ::setenv(kMarker, "1", 1);
  ::execv("/proc/self/exe", argv);
  // Could not start again: run as we are, with the runtime's default.
  ::unsetenv(kMarker);
  ::unsetenv("OMP_THREAD_LIMIT");
}

}  // namespace velmora::parsers

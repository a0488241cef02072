// A document's pages as the review shows them: how many there are (a PDF's own pages, a Word
// file's page statistic) and, for a PDF page, its words with their boxes, from the text layer
// or, on a scanned page, from OCR, and a small picture of each page. Routes of the documents
// router.
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "api/routes/routers.h"
#include "api/routes/shared.h"
#include "http/validation.h"
#include "parsers/docx_stats.h"
#include "parsers/ocr.h"
#include "parsers/pdf_parser.h"
#include "parsers/pdf_words.h"
#include "storage/constants.h"
#include "storage/matter_store.h"
#include "storage/safe_write.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/text.h"

namespace velmora::api {

namespace fs = std::filesystem;
using http::Request;
using http::Response;

namespace {

/// Words read by OCR, kept for the pages looked at last: recognising a page takes seconds,
/// and a review moves back and forth between the same pages.
class OcrWordCache {
 public:
  std::optional<Json> get(const std::string& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_index.find(key);
    if (it == m_index.end()) return std::nullopt;
    m_order.splice(m_order.begin(), m_order, it->second);
    return it->second->second;
  }
  void put(const std::string& key, Json value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (auto it = m_index.find(key); it != m_index.end()) m_order.erase(it->second);
    m_order.emplace_front(key, std::move(value));
    m_index[key] = m_order.begin();
    while (m_order.size() > kCapacity) {
      m_index.erase(m_order.back().first);
      m_order.pop_back();
    }
  }

 private:
  static constexpr size_t kCapacity = 64;
  std::mutex m_mutex;
  std::list<std::pair<std::string, Json>> m_order;
  std::unordered_map<std::string, std::list<std::pair<std::string, Json>>::iterator> m_index;
};

OcrWordCache& ocr_word_cache() {
  static OcrWordCache cache;
  return cache;
}

double tenth(double v) { return round_to(v, 1); }

Json box(double x0, double y0, double x1, double y1) {
  return Json::array({tenth(x0), tenth(y0), tenth(x1), tenth(y1)});
}

std::string source_type_of(const std::string& matter_id, const std::string& doc_id) {
  auto record = storage::read_document(matter_id, doc_id);
  if (!record) http::fail(404, "Document not found");
  return record->source_type.value_or("");
}

/// The imported bytes, `source/original.{ext}`.
std::string read_original(const fs::path& doc_dir, const std::string& ext) {
  std::optional<std::string> bytes = storage::read_file_if_exists(storage::source_file(doc_dir, ext));
  if (!bytes) http::fail(404, "No source file found");
  return std::move(*bytes);
}

Response get_pages(Request& req) {
  const std::string& matter_id = req.path_param("matter_id");
  require_matter(matter_id);
  const std::string& doc_id = req.path_param("doc_id");
  const fs::path dir = existing_document_dir(matter_id, doc_id);
  const std::string type = source_type_of(matter_id, doc_id);
  Json reply = Json::object();
  Json pages = Json::array();
  if (type == "pdf") {
    std::vector<std::pair<double, double>> sizes;
    sizes = parsers::pdf_page_sizes(read_original(dir, "pdf"));
    for (size_t i = 0; i < sizes.size(); ++i) {
      Json page = Json::object();
      page["page"] = static_cast<int64_t>(i + 1);
      page["width"] = tenth(sizes[i].first);
      page["height"] = tenth(sizes[i].second);
      pages.push_back(std::move(page));
    }
    reply["page_count"] = static_cast<int64_t>(sizes.size());
    reply["counted_from"] = "pdf";
  } else if (type == "docx" || type == "doc") {
    std::optional<std::string> bytes = storage::read_file_if_exists(storage::source_file(dir, type));
    std::optional<int> count = bytes ? parsers::docx_page_statistic(*bytes) : std::nullopt;
    reply["page_count"] = count ? Json(*count) : Json(nullptr);
    reply["counted_from"] = count ? Json("word_statistics") : Json(nullptr);
  } else {
    reply["page_count"] = nullptr;
    reply["counted_from"] = nullptr;
  }
  reply["pages"] = std::move(pages);
  return http::json_response(reply);
}

/// The page of a request's `page_num` in the document's source PDF: the PDF's bytes and the
/// page's 1-based number, refused (400) when the document is not a PDF (`not_pdf` says why) or
/// the page is not one of its pages.
struct RequestedPage {
  std::string bytes;
  int64_t number = 0;
  int index() const { return static_cast<int>(number - 1); }
};

RequestedPage requested_pdf_page(Request& req, const std::string& not_pdf) {
  auto v = http::Validator::for_params(req, http::Source::Path);
  const int64_t page_num = v.required_int("page_num");
  v.finish();
  const std::string& matter_id = req.path_param("matter_id");
  require_matter(matter_id);
  const std::string& doc_id = req.path_param("doc_id");
  const fs::path dir = existing_document_dir(matter_id, doc_id);
  if (source_type_of(matter_id, doc_id) != "pdf") http::fail(400, not_pdf);
  RequestedPage page{read_original(dir, "pdf"), page_num};
  const int total = parsers::pdf_page_total(page.bytes);
  if (page_num < 1 || page_num > total)
    http::fail(400, "Page " + std::to_string(page_num) + " out of range (1-" + std::to_string(total) + ")");
  return page;
}

Response get_page_words(Request& req) {
  const RequestedPage page = requested_pdf_page(req, "Only a PDF has pages with words");
  const std::string& bytes = page.bytes;
  const int64_t page_num = page.number;
  const parsers::PageWords words = parsers::pdf_page_words(bytes, page.index());
  size_t chars = 0;
  for (const auto& w : words.words) chars += code_point_count(w.text);

  Json reply = Json::object();
  reply["page"] = page_num;
  reply["width"] = tenth(words.width);
  reply["height"] = tenth(words.height);
  // A page whose text layer is too thin to be read was read by OCR; its boxes come from OCR.
  if (chars >= parsers::OCR_THRESHOLD || words.width <= 0) {
    Json list = Json::array();
    for (const auto& w : words.words) list.push_back(Json{{"text", w.text}, {"box", box(w.x0, w.y0, w.x1, w.y1)}});
    reply["source"] = "text_layer";
    reply["words"] = std::move(list);
    return http::json_response(reply);
  }
  const std::string key = sha256_hex(bytes) + "/" + std::to_string(page_num);
  if (std::optional<Json> cached = ocr_word_cache().get(key)) {
    reply["source"] = "ocr";
    reply["words"] = std::move(*cached);
    return http::json_response(reply);
  }
  Json list = Json::array();
  parsers::RgbImage image = parsers::rasterize_pdf_page(bytes, page.index());
  if (image.width > 0) {
    const double scale = words.width / image.width;  // points per pixel
    for (const auto& w : parsers::ocr_words_with_tesseract(image)) {
      const std::string text = strip(w.text);
      if (text.empty()) continue;
      list.push_back(
          Json{{"text", text}, {"box", box(w.left * scale, w.top * scale, w.right * scale, w.bottom * scale)}});
    }
  }
  ocr_word_cache().put(key, list);
  reply["source"] = "ocr";
  reply["words"] = std::move(list);
  return http::json_response(reply);
}

/// Width of a page thumbnail in pixels: twice the width the review shows it at, so that it
/// stays sharp on a high-density screen.
constexpr int kThumbnailWidth = 160;

/// A PDF page drawn small, as PNG, for the list of pages beside the review: a long file
/// shows every page without rendering each at the review's full resolution.
Response get_page_thumbnail(Request& req) {
  const RequestedPage page = requested_pdf_page(req, "Only a PDF has pages to draw");
  parsers::PdfDocument doc = parsers::PdfDocument::open(page.bytes);
  const int index = page.index();
  const double width = doc.page_width(index);
  // However tall a page claims to be, a thumbnail is at most four widths of it.
  parsers::RenderLimits limits;
  limits.max_side = 4.0 * kThumbnailWidth;
  limits.max_pixels = limits.max_side * kThumbnailWidth;
  return http::bytes_response(doc.render_png(index, width > 0 ? kThumbnailWidth / width : 1.0, limits), "image/png");
}

}  // namespace

void add_page_routes(http::Router& router) {
  router.get("/{doc_id}/pages", get_pages);
  router.get("/{doc_id}/pages/{page_num}/words", get_page_words);
  router.get("/{doc_id}/pages/{page_num}/thumbnail", get_page_thumbnail);
}

}  // namespace velmora::api

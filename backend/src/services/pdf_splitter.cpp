#include "services/pdf_splitter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

// Use qpdf's std::shared_ptr interfaces only, without its transition warnings.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Pl_DCT.hh>
#include <qpdf/Pl_String.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

extern "C" {
#include <mupdf/fitz.h>
}

#include "util/ids.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"

namespace velmora::services {

namespace fs = std::filesystem;

namespace {

const Logger& log() {
  static const Logger logger("velmora.pdf_splitter");
  return logger;
}

constexpr size_t kLineCut = 150;

std::string base64(std::string_view bytes) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
    out += table[(n >> 18) & 63];
    out += table[(n >> 12) & 63];
    out += table[(n >> 6) & 63];
    out += table[n & 63];
  }
  if (i + 1 == bytes.size()) {
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
    out += table[(n >> 18) & 63];
    out += table[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8);
    out += table[(n >> 18) & 63];
    out += table[(n >> 12) & 63];
    out += table[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

/// Replaces `path` through a synchronised temporary file in the same directory and a rename,
/// so a download never sees a half-written output.
void write_atomically(const fs::path& path, std::string_view bytes) {
  const fs::path tmp = path.parent_path() / ("." + path.filename().string() + ".tmp-" + random_hex(8));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + tmp.string());
  const char* p = bytes.data();
  size_t left = bytes.size();
  int err = 0;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), "cannot write " + path.string());
  }
}

std::string cut(const std::string& line, size_t max_code_points) {
  std::u32string u = to_u32(line);
  if (u.size() <= max_code_points) return line;
  return to_utf8(std::u32string_view(u).substr(0, max_code_points));
}

int64_t count_words(std::string_view text) {
  int64_t words = 0;
  bool in_word = false;
  for (char32_t c : to_u32(text)) {
    if (is_space(c)) {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      ++words;
    }
  }
  return words;
}

void append_utf8(std::string& out, int c) {
  if (c < 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  out += to_utf8(static_cast<char32_t>(c));
}

/// One rendered page: RGB rows without padding.
struct Raster {
  int width = 0;
  int height = 0;
  std::string rgb;
};

std::string encode_jpeg(const Raster& raster) {
  std::string jpeg;
  Pl_String sink("thumbnail", nullptr, jpeg);
  Pl_DCT dct("thumbnail-jpeg", &sink, static_cast<JDIMENSION>(raster.width), static_cast<JDIMENSION>(raster.height),
             3, JCS_RGB);
  dct.write(reinterpret_cast<const unsigned char*>(raster.rgb.data()), raster.rgb.size());
  dct.finish();
  return jpeg;
}

// MuPDF reports errors with setjmp/longjmp: the fz_try bodies below call MuPDF functions
// only, so no C++ object with a destructor is jumped over; results are copied out afterwards.
struct ContextDeleter {
  void operator()(fz_context* ctx) const { fz_drop_context(ctx); }
};

/// An opened PDF in one MuPDF context; not shared across threads.
class MupdfDocument {
 public:
  explicit MupdfDocument(std::string_view bytes) {
    m_ctx.reset(fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT));
    if (!m_ctx) throw std::runtime_error("cannot create a MuPDF context");
    fz_context* ctx = m_ctx.get();
    fz_set_warning_callback(ctx, [](void*, const char*) {}, nullptr);
    fz_set_error_callback(ctx, [](void*, const char*) {}, nullptr);
    fz_stream* stream = nullptr;
    fz_document* doc = nullptr;
    int pages = 0;
    bool failed = false;
    fz_var(stream);
    fz_var(doc);
    fz_var(pages);
    fz_try(ctx) {
      fz_register_document_handlers(ctx);
      stream = fz_open_memory(ctx, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
      doc = fz_open_document_with_stream(ctx, "application/pdf", stream);
      if (fz_needs_password(ctx, doc)) fz_throw(ctx, FZ_ERROR_GENERIC, "document is encrypted");
      pages = fz_count_pages(ctx, doc);
    }
    fz_always(ctx) { fz_drop_stream(ctx, stream); }
    fz_catch(ctx) { failed = true; }
    if (failed) {
      std::string message = fz_caught_message(ctx);
      if (doc) fz_drop_document(ctx, doc);
      throw std::runtime_error("cannot open PDF: " + message);
    }
    m_doc = doc;
    m_pages = pages;
  }
  ~MupdfDocument() {
    if (m_doc) fz_drop_document(m_ctx.get(), m_doc);
  }
  MupdfDocument(const MupdfDocument&) = delete;
  MupdfDocument& operator=(const MupdfDocument&) = delete;

  int page_count() const { return m_pages; }

  /// The page's plain text (one line per text line) and its thumbnail raster.
  void read_page(int index, std::string& text, Raster& raster) const {
    fz_context* ctx = m_ctx.get();
    fz_page* page = nullptr;
    fz_stext_page* stext = nullptr;
    fz_pixmap* pixmap = nullptr;
    bool failed = false;
    fz_var(page);
    fz_var(stext);
    fz_var(pixmap);
    fz_try(ctx) {
      page = fz_load_page(ctx, m_doc, index);
      fz_stext_options options{};
      options.flags = FZ_STEXT_PRESERVE_LIGATURES | FZ_STEXT_PRESERVE_WHITESPACE | FZ_STEXT_MEDIABOX_CLIP;
      stext = fz_new_stext_page_from_page(ctx, page, &options);
      fz_rect bounds = fz_bound_page(ctx, page);
      const float width = bounds.x1 - bounds.x0;
      const float zoom = width > 0 ? static_cast<float>(PdfSplitterService::THUMB_WIDTH) / width : 1.0f;
      pixmap = fz_new_pixmap_from_page(ctx, page, fz_scale(zoom, zoom), fz_device_rgb(ctx), 0);
    }
    fz_catch(ctx) { failed = true; }
    if (failed) {
      std::string message = fz_caught_message(ctx);
      if (pixmap) fz_drop_pixmap(ctx, pixmap);
      if (stext) fz_drop_stext_page(ctx, stext);
      if (page) fz_drop_page(ctx, page);
      throw std::runtime_error("cannot read page " + std::to_string(index + 1) + ": " + message);
    }
    // Walking the finished structures calls no MuPDF function that can throw.
    text.clear();
    for (fz_stext_block* block = stext->first_block; block; block = block->next) {
      if (block->type != FZ_STEXT_BLOCK_TEXT) continue;
      for (fz_stext_line* line = block->u.t.first_line; line; line = line->next) {
        for (fz_stext_char* ch = line->first_char; ch; ch = ch->next) append_utf8(text, ch->c);
        text += '\n';
      }
      text += '\n';
    }
    raster.width = pixmap->w;
    raster.height = pixmap->h;
    raster.rgb.clear();
    const size_t row = static_cast<size_t>(pixmap->w) * 3;
    raster.rgb.reserve(row * static_cast<size_t>(pixmap->h));
    if (pixmap->n == 3) {
      for (int y = 0; y < pixmap->h; ++y)
        raster.rgb.append(reinterpret_cast<const char*>(pixmap->samples + static_cast<ptrdiff_t>(y) * pixmap->stride),
                          row);
    }
    const bool rgb = pixmap->n == 3;
    fz_drop_pixmap(ctx, pixmap);
    fz_drop_stext_page(ctx, stext);
    fz_drop_page(ctx, page);
    if (!rgb) throw std::runtime_error("unexpected pixel layout of page " + std::to_string(index + 1));
  }

 private:
  std::unique_ptr<fz_context, ContextDeleter> m_ctx;
  fz_document* m_doc = nullptr;
  int m_pages = 0;
};

PageInfo describe_page(int number, const std::string& raw_text, const Raster& raster) {
  PageInfo info;
  info.page_number = number;
  const std::string text = strip(raw_text);
  std::vector<std::string> candidates;
  for (const std::string& line : split(text, '\n')) {
    std::string trimmed = strip(line);
    if (code_point_count(trimmed) > 2) candidates.push_back(std::move(trimmed));
  }
  info.word_count = count_words(text);
  if (!candidates.empty()) info.first_line = cut(candidates.front(), kLineCut);
  if (candidates.size() >= 2) info.last_line = cut(candidates.back(), kLineCut);
  if (info.first_line.empty()) info.first_line = "(Page " + std::to_string(number) + " \u2014 scanned / image-only)";
  if (raster.width > 0 && raster.height > 0) {
    info.thumbnail = "data:image/jpeg;base64," + base64(encode_jpeg(raster));
  } else {
    // A page too small to render even one pixel row has no picture to show.
    info.thumbnail = "data:image/jpeg;base64,";
  }
  return info;
}

std::string output_name(int64_t index) { return "file_" + std::to_string(index) + ".pdf"; }

}  // namespace

PdfSplitterService::PdfSplitterService(fs::path base_dir) : m_base_dir(std::move(base_dir)) {}

bool PdfSplitterService::is_session_id(std::string_view session_id) {
  if (session_id.size() != 36) return false;
  for (char c : session_id)
    if (!((c >= 'a' && c <= 'f') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::optional<fs::path> PdfSplitterService::session_dir(const std::string& session_id) const {
  if (!is_session_id(session_id)) return std::nullopt;
  return m_base_dir / session_id;
}

PdfAnalysis PdfSplitterService::analyze(std::string_view pdf_bytes, const std::string& filename) const {
  PdfAnalysis analysis;
  analysis.session_id = uuid4();
  analysis.filename = filename;
  {
    MupdfDocument doc(pdf_bytes);
    analysis.page_count = doc.page_count();
    analysis.pages.reserve(static_cast<size_t>(doc.page_count()));
    std::string text;
    Raster raster;
    for (int i = 0; i < doc.page_count(); ++i) {
      doc.read_page(i, text, raster);
      analysis.pages.push_back(describe_page(i + 1, text, raster));
    }
  }
  // The session exists only once every page could be read.
  const fs::path dir = m_base_dir / analysis.session_id;
  try {
    fs::create_directories(dir);
    write_atomically(dir / "source.pdf", pdf_bytes);
  } catch (...) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    throw;
  }
  return analysis;
}

std::vector<SplitResult> PdfSplitterService::split(const std::string& session_id,
                                                   const std::vector<std::pair<int64_t, int64_t>>& ranges) const {
  const auto dir = session_dir(session_id);
  if (!dir || !fs::is_regular_file(*dir / "source.pdf"))
    throw SplitSessionNotFound("Session not found or expired. Please re-upload the PDF.");

  QPDF source;
  source.setSuppressWarnings(true);
  source.processFile((*dir / "source.pdf").c_str());
  const std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(source).getAllPages();
  const auto total = static_cast<int64_t>(pages.size());

  std::vector<SplitResult> results;
  Json manifest = Json::object();
  for (size_t i = 0; i < ranges.size(); ++i) {
    const auto [start, end] = ranges[i];
    QPDF out;
    out.setSuppressWarnings(true);
    out.emptyPDF();
    QPDFPageDocumentHelper out_pages(out);
    int64_t copied = 0;
    for (int64_t p = std::max<int64_t>(start, 1); p <= std::min(end, total); ++p) {
      out_pages.addPage(pages[static_cast<size_t>(p - 1)], false);
      ++copied;
    }
    QPDFWriter writer(out);
    writer.setOutputMemory();
    writer.write();
    std::shared_ptr<Buffer> buffer = writer.getBufferSharedPointer();
    write_atomically(*dir / output_name(static_cast<int64_t>(i)),
                     std::string_view(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize()));

    SplitResult result;
    result.file_index = static_cast<int64_t>(i);
    result.filename = "split_" + std::to_string(i + 1) + "_pages_" + std::to_string(start) + "-" +
                      std::to_string(end) + ".pdf";
    result.page_start = start;
    result.page_end = end;
    result.page_count = copied;
    manifest[std::to_string(i)] = result.filename;
    results.push_back(std::move(result));
  }
  write_atomically(*dir / "manifest.json", dump_json_line(manifest));
  log().info("pdf_split_complete session_id=" + session_id + " file_count=" + std::to_string(results.size()));
  return results;
}

std::optional<SplitFile> PdfSplitterService::get_split_file(const std::string& session_id, int64_t file_index) const {
  const auto dir = session_dir(session_id);
  if (!dir || file_index < 0) return std::nullopt;
  const fs::path path = *dir / output_name(file_index);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;

  SplitFile file{path, output_name(file_index)};
  // A missing, damaged or older manifest leaves the plain output name.
  try {
    const std::string text = read_file((*dir / "manifest.json").string());
    if (auto manifest = parse_json(text); manifest && manifest->is_object()) {
      auto it = manifest->find(std::to_string(file_index));
      if (it != manifest->end() && it->is_string()) file.download_name = it->get<std::string>();
    }
  } catch (const std::exception&) {
  }
  return file;
}

void PdfSplitterService::cleanup(const std::string& session_id) const {
  const auto dir = session_dir(session_id);
  if (!dir) return;
  std::error_code ec;
  if (!fs::is_directory(*dir, ec)) return;
  fs::remove_all(*dir, ec);
  log().info("pdf_split_cleanup session_id=" + session_id);
}

}  // namespace velmora::services

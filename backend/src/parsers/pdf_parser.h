#pragma once
// PDF text layers through MuPDF: page count, page text, the OCR-needed judgement, page
// images, and the cleaning every page text goes through before it is stored.
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parsers/text_parts.h"
#include "util/error.h"

namespace velmora::parsers {

/// A page whose trimmed text layer has fewer code points than this needs OCR.
inline constexpr size_t OCR_THRESHOLD = 50;

/// The PDF could not be opened or read (damaged, truncated, not a PDF, encrypted). Its detail,
/// which an unreadable upload is refused with, is "The file could not be read as a PDF: " and
/// the reason ("The PDF is password-protected" for a locked one).
class PdfError : public Error {
 public:
  explicit PdfError(const std::string& message) : PdfError(message, message, unreadable_detail(message)) {}
  /// `what` says which step failed, `reason` why (the part a user can be shown).
  PdfError(const std::string& what, const std::string& reason)
      : PdfError(what + ": " + reason, reason, unreadable_detail(reason)) {}
  const std::string& reason() const { return m_reason; }

 protected:
  PdfError(const std::string& message, const std::string& reason, std::string detail)
      : Error(Fault::Unreadable, message, std::move(detail)), m_reason(reason) {}

 private:
  static std::string unreadable_detail(const std::string& reason) {
    return "The file could not be read as a PDF: " + reason;
  }
  std::string m_reason;
};

/// A text of a PDF that lies on no page: a form field's value, an annotation or its author, a
/// bookmark title, an attached file's name, a metadata entry. `kind` and `label` are those of
/// its TextPart.
struct PdfPartText {
  std::string kind;
  std::string label;
  std::string text;
};

/// A PDF's stored text and its parts: the cleaned `page_texts` joined by form feeds, each a
/// "page" part ("Page 3"); then, after the last page, each of `others` as its own part,
/// every one after a blank line ("\n\n") and never with a form feed, so that the pages still
/// count as form feeds + 1.
ExtractedText join_pdf_text(const std::vector<std::string>& page_texts, const std::vector<PdfPartText>& others);
/// join_pdf_text of pages already joined by form feeds, with each page's length in code points.
ExtractedText join_pdf_text(std::string pages_text, const std::vector<size_t>& lengths,
                            const std::vector<PdfPartText>& others);
/// The texts on no page put after the pages as join_pdf_text puts them: appended to `text`, of
/// `length` code points so far (the pages; `has_pages` when there are any); their parts.
std::vector<TextPart> append_pdf_other_parts(std::string& text, size_t length, bool has_pages,
                                             const std::vector<PdfPartText>& others);

/// The PDF is encrypted and needs a password to be read.
class PdfPasswordError : public PdfError {
 public:
  PdfPasswordError(const std::string& what, const std::string& reason)
      : PdfError(what + ": " + reason, reason, "The PDF is password-protected") {}
};

/// How large a page render may become. A page may declare any size (a 1-point-wide strip
/// 2,000 points tall, a 200-inch poster); the pixels of every render are bounded, and a page
/// beyond them is rendered at the largest scale that fits instead of the one asked for.
struct RenderLimits {
  double max_pixels = 16e6;  ///< width x height (a Letter page at 300 DPI is 8.4 million)
  double max_side = 16384;   ///< pixels along either side
};

/// The largest scale, at most `scale`, at which an area of `width` x `height` points renders
/// within `limits`. A degenerate or non-finite size gives `scale` unchanged when it is
/// sensible, else 1.
double fit_render_scale(double width, double height, double scale, const RenderLimits& limits = {});

/// One PDF opened from bytes in memory. The bytes must outlive the object. Not shareable
/// across threads; open one per thread.
class PdfDocument {
 public:
  /// Throws PdfError when MuPDF cannot open the bytes as a PDF, finds no page in a file it
  /// had to repair (a truncated file is not an empty document), or more pages than a file
  /// of this size may have (reading each takes memory beyond what its bytes account for:
  /// about 1 KB, and a file may take 4 times its size and 200 MB); PdfPasswordError when a
  /// password is needed. A file encrypted with an empty user password (one every viewer
  /// opens without asking) is read like any other.
  static PdfDocument open(std::string_view bytes);
  PdfDocument(PdfDocument&&) noexcept;
  PdfDocument& operator=(PdfDocument&&) noexcept;
  ~PdfDocument();

  int page_count() const;
  /// The extractor's text of a page (0-based): one line per text line, a blank line
  /// between text blocks. Throws PdfError.
  std::string page_text(int index) const;
  /// The page's text layer as every caller judges it: the extractor's text, trimmed.
  std::string text_layer(int index) const;
  /// Every text of the document that lies on no page, in the order the stored text keeps
  /// them (form fields, annotations, bookmarks, attached files, metadata). Throws PdfError.
  std::vector<PdfPartText> other_parts() const;
  /// PNG of the page rendered at `scale` (1.0 = 72 DPI), or smaller to stay within
  /// `limits`, in RGB. Throws PdfError.
  std::string render_png(int index, double scale, const RenderLimits& limits = {}) const;

  /// A rendered page: RGB rows without padding.
  struct Raster {
    int width = 0;
    int height = 0;
    std::string rgb;
  };
  /// The page rendered at `scale`, or smaller to stay within `limits`, in RGB without
  /// alpha. Throws PdfError.
  Raster render_rgb(int index, double scale, const RenderLimits& limits = {}) const;
  /// The page's width in points (0 when the page cannot be measured). Throws PdfError.
  double page_width(int index) const;
  /// The page's width and height in points, as it is shown (rotation applied). Throws
  /// PdfError when the page cannot be loaded.
  std::pair<double, double> page_size(int index) const;

 private:
  struct Impl;
  explicit PdfDocument(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

/// One record per page, in page order.
struct OcrPageDetection {
  int page = 0;               ///< 1-based
  bool requires_ocr = false;  ///< char_count < OCR_THRESHOLD
  size_t char_count = 0;      ///< code points of the trimmed text layer
};

namespace pdf_parser {
/// The page-separated text of the text layers (pages cleaned, joined by form feeds), then
/// the texts on no page. Never runs OCR. Throws PdfError for a PDF that cannot be read.
std::string extract_text(std::string_view pdf_bytes);
}  // namespace pdf_parser

/// The OCR judgement of every page. Throws PdfError for a PDF that cannot be read.
std::vector<OcrPageDetection> detect_ocr_pages(std::string_view pdf_bytes);

/// What an upload takes from a PDF, reading each page's text layer once: the text of
/// pdf_parser::extract_text and the records of detect_ocr_pages.
struct PdfTextLayers {
  std::string text;  ///< the pages, then the texts on no page, as join_pdf_text lays them out
  std::vector<OcrPageDetection> pages;
  std::vector<TextPart> parts;  ///< where each page and each other part lies in `text`
};
/// `should_stop` is asked every few dozen pages; once it answers true, PdfStopped is thrown.
PdfTextLayers read_text_layers(std::string_view pdf_bytes, const std::function<bool()>& should_stop = nullptr);

/// Reading stopped because the caller asked it to (its client left, the server is stopping).
struct PdfStopped : Error {
  PdfStopped() : Error(Fault::Cancelled, "PDF reading stopped", "The request was cancelled") {}
};

/// Merges the ragged line breaks of extracted text: runs of 4+ line feeds become 3, trailing
/// whitespace goes, and a line that starts with a lower-case letter continues the previous
/// one (rejoining a hyphenated word, or with one space).
std::string clean_extracted_text(std::string_view text);

}  // namespace velmora::parsers

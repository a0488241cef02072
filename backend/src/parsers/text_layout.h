#pragma once
// The page layout shared by the DOCX and PDF text exports: form feeds separate pages, every
// line is trimmed, and a run of blank lines collapses into one blank element.
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace velmora::parsers {

struct LayoutElement {
  enum class Kind { Paragraph, Blank, PageBreak };
  Kind kind = Kind::Paragraph;
  std::string text;  ///< the trimmed line (paragraphs only)

  bool operator==(const LayoutElement&) const = default;
};

/// Pages split at form feeds with a page break between them; lines split at line feeds and
/// trimmed; the first blank line after a non-blank one (or at a page start) gives one blank
/// element, further blank lines nothing.
std::vector<LayoutElement> layout_text(std::string_view text);
/// The same elements given to `visit` one by one, without holding them all.
void for_each_layout_element(std::string_view text, const std::function<void(const LayoutElement&)>& visit);

/// The export DOCX of a text: one paragraph per element, a blank element as an empty
/// paragraph, page breaks as page-break paragraphs. Throws LayoutStopped when `should_stop`
/// answers true (it is asked every few hundred elements).
std::string generate_docx_bytes(std::string_view text, const std::function<bool()>& should_stop = nullptr);

/// A DOCX with one paragraph per line of `text` (split at line feeds, empty lines kept, no
/// trimming); a form feed inside a line becomes a page break.
std::string docx_from_lines(std::string_view text);

/// The export PDF of a text: US Letter, 1-inch margins, Courier 10 pt (a standard font, not
/// embedded) on a 13 pt leading, 2 pt after each paragraph, an 8 pt gap for a blank element,
/// lines wrapped at word boundaries to the frame width, a new page at every page break.
/// Characters outside the font's Latin set print as '?'. Throws std::runtime_error, and
/// LayoutStopped when `should_stop` answers true (it is asked every few hundred elements).
std::string generate_pdf_bytes(std::string_view text, const std::function<bool()>& should_stop = nullptr);

/// A PDF export given up: its client left or the server is stopping.
struct LayoutStopped : Error {
  LayoutStopped() : Error(Fault::Cancelled, "export stopped", "The request was cancelled") {}
};

}  // namespace velmora::parsers

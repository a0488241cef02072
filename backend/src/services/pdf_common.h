#pragma once
// Pieces both PDF tools share: the form of a session id, page thumbnails as JPEG data URLs,
// and saving a qpdf document to bytes.
#include <string>
#include <string_view>

class QPDF;

namespace velmora::parsers {
class PdfDocument;
}

namespace velmora::services {

/// Whether `session_id` has the form of a tool session id (36 of [a-f0-9-]). It has no dots
/// or slashes, so joined to a base directory it always names a direct child.
bool is_session_id(std::string_view session_id);

/// The page (0-based) rendered `width` pixels wide without alpha, as
/// "data:image/jpeg;base64,..." (only the prefix for a page too small to give one pixel row).
std::string page_thumbnail(const parsers::PdfDocument& doc, int index, int width);

/// The document written out as PDF bytes.
std::string pdf_to_bytes(QPDF& pdf);

}  // namespace velmora::services

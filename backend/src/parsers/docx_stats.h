#pragma once
// What a Word file says about itself in its extended properties (docProps/app.xml): the page
// count the word processor wrote when it last saved the file. Nothing else knows a Word
// file's pages; its text has no page breaks of its own.
#include <optional>
#include <string_view>

namespace velmora::parsers {

/// The <Pages> statistic of a DOCX package, when it holds one that is a whole number of at
/// least 1; nullopt for a package without it, a broken package, or bytes that are no zip.
std::optional<int> docx_page_statistic(std::string_view docx_bytes);

}  // namespace velmora::parsers

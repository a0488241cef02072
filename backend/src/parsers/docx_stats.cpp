#include "parsers/docx_stats.h"

#include <charconv>
#include <cstring>
#include <exception>
#include <string>

#include <pugixml.hpp>

#include "parsers/zip_reader.h"

namespace velmora::parsers {

std::optional<int> docx_page_statistic(std::string_view docx_bytes) {
  try {
    // The properties part is a few kilobytes; a tight budget keeps a hostile one small.
    ZipLimits limits;
    limits.max_total_inflated = 4ull << 20;
    ZipReader zip(docx_bytes, limits);
    std::optional<std::string> xml = zip.read("docProps/app.xml");
    if (!xml) return std::nullopt;
    pugi::xml_document doc;
    if (!doc.load_buffer(xml->data(), xml->size())) return std::nullopt;
    pugi::xml_node root = doc.document_element();
    for (pugi::xml_node child : root.children()) {
      // The element's local name; writers may or may not give the namespace a prefix.
      const char* name = child.name();
      const char* colon = std::strrchr(name, ':');
      if (std::strcmp(colon ? colon + 1 : name, "Pages") != 0) continue;
      std::string value = child.text().get();
      while (!value.empty() &&
             (value.back() == ' ' || value.back() == '\n' || value.back() == '\r' || value.back() == '\t'))
        value.pop_back();
      size_t start = value.find_first_not_of(" \t\r\n");
      if (start == std::string::npos) return std::nullopt;
      int pages = 0;
      auto [end, ec] = std::from_chars(value.data() + start, value.data() + value.size(), pages);
      if (ec != std::errc() || end != value.data() + value.size() || pages < 1) return std::nullopt;
      return pages;
    }
  } catch (const std::exception&) {
    // A package that cannot be read tells nothing about its pages.
  }
  return std::nullopt;
}

}  // namespace velmora::parsers

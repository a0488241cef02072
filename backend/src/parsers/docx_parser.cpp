/*
 * Reads the text out of DOCX packages and writes plain new ones. Reading goes from the zip archive
 * through the package relationships to the main document part, which is size-checked, parsed in
 * place and walked into one string per paragraph; the plain-text extraction joins those strings.
 * Writing runs the other way: the writer gathers paragraph markup in `m_body`, and `to_bytes`
 * wraps it with fixed parts for styles, settings and properties. Both halves turn zip errors into
 * DOCX errors, so callers need not know the zip types.
 */
#include "parsers/docx_parser.h"

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <pugixml.hpp>

#include "parsers/zip_reader.h"
#include "parsers/zip_writer.h"
#include "util/text.h"

namespace velmora::parsers {

namespace {

// Elements and attributes cost the XML reader far more memory than their text: a document
// part of nothing but "<a/>" would take some sixteen times its size. Real documents of a
// thousand pages stay well below this many.
constexpr size_t kMaxMarkup = 4'000'000;

// The limit error is caught ahead of the general zip error so that it keeps a type of its own, and
// callers can tell an oversized package from a broken one. An empty result is passed through, and
// the callers treat it as an absent entry.
std::optional<std::string> read_entry(ZipReader& archive, const std::string& name) {
  try {
    return archive.read(name);
  } catch (const ZipLimitError& e) {
    throw DocxLimitError(e.what());
  } catch (const ZipError& e) {
    throw DocxError(e.what());
  }
}

// Cuts at the last colon, so "w:p" gives "p", and a name without a colon comes back whole. The
// pointer leads into the node's own name and lives no longer than the document.
const char* local_name(const pugi::xml_node& node) {
  const char* name = node.name();
  const char* colon = std::strrchr(name, ':');
  return colon ? colon + 1 : name;
}

// The prefix is ignored, so a document may bind the word-processing namespace to any prefix or to
// none. Text nodes and comments fail the type test.
bool is(const pugi::xml_node& node, const char* name) {
  return node.type() == pugi::node_element && std::strcmp(local_name(node), name) == 0;
}

/// The part the package's relationships name as the office document.
std::string main_part_name(ZipReader& archive) {
  // A missing or unparsable relationships entry is not an error here: control falls through to the
  // conventional part name at the end.
  if (auto rels = read_entry(archive, "_rels/.rels")) {
    pugi::xml_document doc;
    if (doc.load_buffer(rels->data(), rels->size())) {
      for (pugi::xml_node rel : doc.document_element().children()) {
        if (!is(rel, "Relationship")) continue;
        std::string type = rel.attribute("Type").as_string();
        // Only the end of the type is compared, so the leading part of the URI may vary. A type
        // ending in "/extended-properties" does not match, although "officeDocument" occurs in the
        // middle of it.
        if (ends_with(type, "/officeDocument")) {
          std::string target = rel.attribute("Target").as_string();
          while (!target.empty() && target.front() == '/') target.erase(0, 1);
          // The target is used as an archive entry name, hence the removed slashes:
          // "/word/document.xml" becomes "word/document.xml". An empty target lets the search go
          // on to the next relationship.
          if (!target.empty()) return target;
        }
      }
    }
  }
  return "word/document.xml";
}

// Looks at the run's direct children only, in document order. Text that a tracked deletion keeps
// in "delText" is not "t" and so stays out. The type of a break is not examined: a page break
// reads as a newline too.
void append_run_text(const pugi::xml_node& run, std::string& out) {
  for (pugi::xml_node child : run.children()) {
    if (is(child, "t")) {
      out += child.text().get();
    } else if (is(child, "tab")) {
      out += '\t';
    } else if (is(child, "br") || is(child, "cr")) {
      out += '\n';
    }
  }
}

// Runs sit directly in the paragraph or inside inline containers (hyperlinks, insertions,
// smart tags, simple fields); their text is part of what the reader sees. The walk keeps no
// stack of its own, so containers nested without end cannot exhaust the thread's stack.
void append_paragraph_text(const pugi::xml_node& paragraph, std::string& out) {
  pugi::xml_node node = paragraph.first_child();
  while (node) {
    if (is(node, "r")) {
      append_run_text(node, out);
    } else if ((is(node, "hyperlink") || is(node, "ins") || is(node, "smartTag") || is(node, "fldSimple")) &&
               node.first_child()) {
      // Going down must skip the climbing step below, or the container's first child would be
      // passed over unread. A container without children does not get here and is stepped over
      // like any unlisted element.
      node = node.first_child();
      continue;
    }
    while (node != paragraph && !node.next_sibling()) node = node.parent();
    // Reaching the paragraph again means that everything inside it was visited; taking its sibling
    // instead would run on into the next paragraph. With a hyperlink holding run A, followed by
    // run B, the walk goes hyperlink, A, up to the hyperlink, B, up to the paragraph, end.
    node = node == paragraph ? pugi::xml_node() : node.next_sibling();
  }
}

}  // namespace

std::vector<std::string> read_docx_paragraphs(std::string_view docx_bytes) {
  // Held in an optional so that construction can fail inside the try block while the archive stays
  // usable after it.
  std::optional<ZipReader> archive;
  try {
    archive.emplace(docx_bytes);
  } catch (const ZipLimitError& e) {
    throw DocxLimitError(e.what());
  } catch (const ZipError&) {
    throw DocxError("not a zip archive (not an Office Open XML document)");
  }
  const std::string part = main_part_name(*archive);
  std::optional<std::string> xml = read_entry(*archive, part);
  if (!xml) throw DocxError("no main document part '" + part + "' in the DOCX package");
  // Counted on the raw text, before the parser builds its tree, since the tree is what costs the
  // memory. The count errs on the high side: an element with one attribute and a closing tag
  // counts three, and an equals sign in the text counts as well.
  if (static_cast<size_t>(std::count(xml->begin(), xml->end(), '<') + std::count(xml->begin(), xml->end(), '=')) >
      kMaxMarkup)
    throw DocxLimitError("the document part holds more than " + std::to_string(kMaxMarkup) + " elements and attributes");
  pugi::xml_document doc;
  // Parsing in place rewrites the buffer and leaves the tree pointing into it, so `xml` must
  // outlive `doc` and stay untouched from here on.
  pugi::xml_parse_result parsed = doc.load_buffer_inplace(xml->data(), xml->size());
  if (!parsed) throw DocxError(std::string("cannot parse the DOCX document part: ") + parsed.description());
  pugi::xml_node root = doc.document_element();
  if (!is(root, "document")) throw DocxError("the DOCX main part is not a word-processing document");
  std::vector<std::string> paragraphs;
  for (pugi::xml_node body : root.children()) {
    if (!is(body, "body")) continue;
    // Only paragraphs directly under the body are taken; those nested in other elements, such as
    // table cells, are not visited.
    for (pugi::xml_node p : body.children()) {
      if (!is(p, "p")) continue;
      std::string text;
      append_paragraph_text(p, text);
      // Empty paragraphs are kept as empty strings, so positions in the result match the body's
      // paragraphs.
      paragraphs.push_back(std::move(text));
    }
  }
  return paragraphs;
}

std::string docx_parser::extract_text(std::string_view docx_bytes) {
  std::string out;
  bool first = true;
  for (const std::string& p : read_docx_paragraphs(docx_bytes)) {
    // Stripping only decides whether a paragraph counts as blank; the text is appended unstripped.
    // Paragraphs "a", "" and "b" give "a", one newline, "b".
    if (strip(p).empty()) continue;
    if (!first) out += '\n';
    out += p;
    first = false;
  }
  return out;
}

// ---- writing ----

namespace {

// `word_part` binds these two to the prefixes w and r, which the markup fragments below rely on.
constexpr const char* kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr const char* kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Enough for element content only: quotes are not escaped, so the result must not be placed in an
// attribute value.
void append_escaped(std::string& out, std::u32string_view text) {
  for (char32_t c : text) {
    switch (c) {
      case U'&': out += "&amp;"; break;
      case U'<': out += "&lt;"; break;
      case U'>': out += "&gt;"; break;
      default: out += to_utf8(c);
    }
  }
}

/// Characters XML 1.0 cannot carry, and the control characters that have no meaning in a
/// word-processing run.
bool droppable(char32_t c) {
  // Tab, newline and form feed survive because `run_xml` turns them into elements. Carriage return
  // is dropped, so a CR LF pair yields a single break.
  if (c < 0x20) return c != U'\t' && c != U'\n' && c != U'\f';
  if (c >= 0x7F && c <= 0x9F) return true;
  if (c >= 0xD800 && c <= 0xDFFF) return true;
  return c == 0xFFFE || c == 0xFFFF;
}

// Collects plain characters in `pending` and writes them out as one text element whenever a tab or
// break interrupts them. "a", tab, "b" becomes a text element, a tab element and a second text
// element within one run.
std::string run_xml(std::string_view utf8) {
  std::u32string text = to_u32(utf8);
  std::string out;
  std::u32string pending;
  auto flush = [&] {
    if (pending.empty()) return;
    // Without the preserve attribute, word processors may discard blanks at the ends of the text.
    out += "<w:t xml:space=\"preserve\">";
    append_escaped(out, pending);
    out += "</w:t>";
    pending.clear();
  };
  for (char32_t c : text) {
    if (c == U'\t') {
      flush();
      out += "<w:tab/>";
    } else if (c == U'\n') {
      flush();
      out += "<w:br/>";
    } else if (c == U'\f') {
      flush();
      out += "<w:br w:type=\"page\"/>";
    } else if (!droppable(c)) {
      // A dropped character does not flush, so the text on both sides of it stays in one element.
      pending += c;
    }
  }
  flush();
  // Text with nothing to write yields no run at all, which leaves `add_paragraph` with a valid
  // empty paragraph.
  return out.empty() ? out : "<w:r>" + out + "</w:r>";
}

// The part names listed here must match the entries added in `to_bytes`; a new part with a type of
// its own needs an override here too.
const char* kContentTypes =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/word/document.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
    "<Override PartName=\"/word/styles.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>"
    "<Override PartName=\"/word/settings.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.settings+xml\"/>"
    "<Override PartName=\"/docProps/core.xml\" "
    "ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/>"
    "<Override PartName=\"/docProps/app.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.extended-properties+xml\"/>"
    "</Types>";

// The first relationship is the one `main_part_name` looks for when such a package is read back.
// Targets here are relative to the package root.
const char* kPackageRels =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"word/document.xml\"/>"
    "<Relationship Id=\"rId2\" "
    "Type=\"http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties\" "
    "Target=\"docProps/core.xml\"/>"
    "<Relationship Id=\"rId3\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/extended-properties\" "
    "Target=\"docProps/app.xml\"/>"
    "</Relationships>";

// These targets are relative to the folder of the document part, so "styles.xml" means
// "word/styles.xml".
const char* kDocumentRels =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" Target=\"styles.xml\"/>"
    "<Relationship Id=\"rId2\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/settings\" Target=\"settings.xml\"/>"
    "</Relationships>";

// Calibri 11 pt (22 half-points), single line spacing (240 = one line, "auto"), no space
// before or after a paragraph.
const char* kStylesBody =
    "<w:docDefaults>"
    "<w:rPrDefault><w:rPr><w:rFonts w:ascii=\"Calibri\" w:hAnsi=\"Calibri\" w:eastAsia=\"Calibri\" w:cs=\"Calibri\"/>"
    "<w:sz w:val=\"22\"/><w:szCs w:val=\"22\"/><w:lang w:val=\"en-US\"/></w:rPr></w:rPrDefault>"
    "<w:pPrDefault><w:pPr><w:spacing w:before=\"0\" w:after=\"0\" w:line=\"240\" w:lineRule=\"auto\"/></w:pPr>"
    "</w:pPrDefault>"
    "</w:docDefaults>"
    "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/><w:qFormat/>"
    "<w:pPr><w:spacing w:before=\"0\" w:after=\"0\" w:line=\"240\" w:lineRule=\"auto\"/></w:pPr>"
    "<w:rPr><w:rFonts w:ascii=\"Calibri\" w:hAnsi=\"Calibri\" w:eastAsia=\"Calibri\" w:cs=\"Calibri\"/>"
    "<w:sz w:val=\"22\"/><w:szCs w:val=\"22\"/></w:rPr></w:style>"
    "<w:style w:type=\"character\" w:default=\"1\" w:styleId=\"DefaultParagraphFont\">"
    "<w:name w:val=\"Default Paragraph Font\"/><w:uiPriority w:val=\"1\"/><w:semiHidden/><w:unhideWhenUsed/>"
    "</w:style>";

// The default tab stop of 720 twips is half an inch.
const char* kSettingsBody =
    "<w:defaultTabStop w:val=\"720\"/><w:characterSpacingControl w:val=\"doNotCompress\"/>"
    "<w:compat><w:compatSetting w:name=\"compatibilityMode\" w:uri=\"http://schemas.microsoft.com/office/word\" "
    "w:val=\"15\"/></w:compat>";

const char* kCoreProps =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><dc:creator>Velmora</dc:creator></cp:coreProperties>";

const char* kAppProps =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\">"
    "<Application>Velmora</Application></Properties>";

// `inner` is inserted as it is and must already be well-formed, escaped markup. `root` is given
// without its prefix, which is added to both the opening and the closing tag.
std::string word_part(const std::string& root, const std::string& inner) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:") + root + " xmlns:w=\"" +
         kWordNs + "\" xmlns:r=\"" + kRelNs + "\">" + inner + "</w:" + root + ">";
}

// US Letter (12240 x 15840 twips) with 1440-twip (2.54 cm) margins on every side.
const char* kSection =
    "<w:sectPr><w:pgSz w:w=\"12240\" w:h=\"15840\"/>"
    "<w:pgMar w:top=\"1440\" w:right=\"1440\" w:bottom=\"1440\" w:left=\"1440\" w:header=\"720\" w:footer=\"720\" "
    "w:gutter=\"0\"/></w:sectPr>";

}  // namespace

// A newline within `text` becomes a line break inside this one paragraph, not a new paragraph.
void DocxWriter::add_paragraph(std::string_view text) {
  m_body += "<w:p>";
  m_body += run_xml(text);
  m_body += "</w:p>";
}

// The break gets a paragraph of its own, which `read_docx_paragraphs` returns as a single newline.
void DocxWriter::add_page_break() { m_body += "<w:p><w:r><w:br w:type=\"page\"/></w:r></w:p>"; }

// Leaves `m_body` unchanged, so more paragraphs can be added afterwards and the package built
// again.
std::string DocxWriter::to_bytes() const {
  try {
    ZipWriter zip;
    zip.add("[Content_Types].xml", kContentTypes);
    zip.add("_rels/.rels", kPackageRels);
    // The section properties have to be the last element of the body, so they are appended only
    // here, after all paragraphs.
    zip.add("word/document.xml", word_part("document", "<w:body>" + m_body + kSection + "</w:body>"));
    zip.add("word/_rels/document.xml.rels", kDocumentRels);
    zip.add("word/styles.xml", word_part("styles", kStylesBody));
    zip.add("word/settings.xml", word_part("settings", kSettingsBody));
    zip.add("docProps/core.xml", kCoreProps);
    zip.add("docProps/app.xml", kAppProps);
    return zip.finish();
  } catch (const ZipWriteError& e) {
    throw DocxError(e.what());
  }
}

}  // namespace velmora::parsers

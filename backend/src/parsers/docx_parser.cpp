#include "parsers/docx_parser.h"

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <unordered_set>
#include <utility>

#include "parsers/xml_tokens.h"
#include "parsers/zip_reader.h"
#include "parsers/zip_writer.h"
#include "util/text.h"

namespace velmora::parsers {

namespace {

// Elements and attributes cost the XML reader far more memory than their text: a document
// part of nothing but "<a/>" would take some sixteen times its size.
constexpr size_t kMaxMarkup = kMaxPartMarkup;

// Tables in cells in tables, and text boxes in text boxes, are read by recursion up to this
// depth; anything deeper is read as plain lines, so that no nesting can exhaust the
// thread's stack and no text is lost.
constexpr int kMaxNesting = 48;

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

// Names are compared as views: the walks below look at every element of a part, and most
// names differ from the one sought in their length already.
std::string_view local_name(const char* name) {
  std::string_view n(name);
  const auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

bool is(const pugi::xml_node& node, std::string_view name) {
  return node.type() == pugi::node_element && local_name(node.name()) == name;
}

/// The attribute of `node` whose local name is `name`, whatever its prefix.
pugi::xml_attribute attribute_named(const pugi::xml_node& node, std::string_view name) {
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    const std::string_view full(a.name());
    if (full.size() < name.size() || full.substr(full.size() - name.size()) != name) continue;
    if (full.size() == name.size() || (full[full.size() - name.size() - 1] == ':' && full.rfind("xmlns", 0) != 0))
      return a;
  }
  return pugi::xml_attribute();
}

pugi::xml_node child_named(const pugi::xml_node& node, std::string_view name) {
  for (pugi::xml_node c : node.children())
    if (is(c, name)) return c;
  return pugi::xml_node();
}

/// The next node of a document-order walk below `root`; `descend` false skips the children
/// of `node`. The walk keeps no stack, so nesting without end cannot exhaust the thread's.
pugi::xml_node next_in_walk(pugi::xml_node node, const pugi::xml_node& root, bool descend) {
  if (descend && node.first_child()) return node.first_child();
  while (node != root && !node.next_sibling()) node = node.parent();
  return node == root ? pugi::xml_node() : node.next_sibling();
}

/// A branch of alternate content that a reader does not show: a drawing and its fallback
/// copy hold the same text, so only the first choice (or, without one, the fallback) counts.
bool is_unchosen_branch(const pugi::xml_node& node) {
  if (!is(node, "Choice") && !is(node, "Fallback")) return false;
  const pugi::xml_node alternate = node.parent();
  if (!is(alternate, "AlternateContent")) return false;
  const pugi::xml_node chosen =
      child_named(alternate, "Choice") ? child_named(alternate, "Choice") : child_named(alternate, "Fallback");
  return node != chosen;
}

/// Elements that hold no text a reader sees: properties of paragraphs, runs, tables and
/// content controls, and field codes.
bool holds_no_text(std::string_view name) {
  if (name.size() < 3 || name.size() > 9) return false;
  for (std::string_view word :
       {"pPr", "rPr", "sdtPr", "sdtEndPr", "tblPr", "tblGrid", "trPr", "tcPr", "instrText", "sectPr"})
    if (name == word) return true;
  return false;
}

/// The elements named `name` below `container` in document order, looking through content
/// controls, custom markup and alternate content, but not into the elements found.
std::vector<pugi::xml_node> unwrapped(const pugi::xml_node& container, std::initializer_list<std::string_view> names) {
  std::vector<pugi::xml_node> found;
  pugi::xml_node node = container.first_child();
  while (node) {
    bool descend = false;
    if (node.type() == pugi::node_element) {
      const std::string_view name = local_name(node.name());
      bool wanted = false;
      for (std::string_view n : names) wanted |= name == n;
      if (wanted) {
        found.push_back(node);
      } else if (!holds_no_text(name) && !is_unchosen_branch(node)) {
        descend = name == "sdt" || name == "sdtContent" || name == "customXml" || name == "smartTag" ||
                  name == "AlternateContent" || name == "Choice" || name == "Fallback";
      }
    }
    node = next_in_walk(node, container, descend);
  }
  return found;
}

}  // namespace

std::string resolve_part_target(const std::string& source, const std::string& target) {
  std::vector<std::string> segments;
  auto split_into = [&](const std::string& path) {
    size_t from = 0;
    while (from <= path.size()) {
      const auto next = path.find('/', from);
      std::string seg = path.substr(from, next == std::string::npos ? std::string::npos : next - from);
      if (seg == "..") {
        if (!segments.empty()) segments.pop_back();
      } else if (!seg.empty() && seg != ".") {
        segments.push_back(std::move(seg));
      }
      if (next == std::string::npos) break;
      from = next + 1;
    }
  };
  if (target.empty() || target.front() != '/') {
    const auto slash = source.rfind('/');
    if (slash != std::string::npos) split_into(source.substr(0, slash));
  }
  split_into(target);
  std::string out;
  for (const auto& seg : segments) out += (out.empty() ? "" : "/") + seg;
  return out;
}

namespace {

/// Joins non-blank lines with line feeds, as the paragraphs of a body are joined.
void append_line(std::string& out, const std::string& line) {
  if (strip(line).empty()) return;
  if (!out.empty()) out += '\n';
  out += line;
}

/// Collects text into labelled parts, counting code points as it goes.
class PartsBuilder {
 public:
  /// Adds `text` as a part unless it is blank; parts are apart by one blank line, so that
  /// no value runs from one into the next.
  void add(const char* kind, std::string label, const std::string& text) {
    if (strip(text).empty()) return;
    if (!m_out.text.empty()) append("\n\n");
    TextPart part{kind, std::move(label), m_length, 0};
    append(text);
    part.end = m_length;
    m_out.parts.push_back(std::move(part));
  }
  /// Starts a part whose lines come one at a time (`line`), as `add` of the lines joined.
  void begin(const char* kind, std::string label) {
    m_kind = kind;
    m_label = std::move(label);
    m_open = false;
  }
  void line(const std::string& text) {
    if (strip(text).empty()) return;
    if (!m_open) {
      if (!m_out.text.empty()) append("\n\n");
      m_out.parts.push_back(TextPart{m_kind, m_label, m_length, 0});
      m_open = true;
    } else {
      append("\n");
    }
    append(text);
    m_out.parts.back().end = m_length;
  }
  void end() { m_open = false; }
  ExtractedText finish() { return std::move(m_out); }

 private:
  void append(std::string_view s) {
    m_out.text += s;
    for (char c : s) m_length += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }
  ExtractedText m_out;
  size_t m_length = 0;
  const char* m_kind = "";
  std::string m_label;
  bool m_open = false;  // whether the part begun has a line yet
};

/// A list of distinct non-blank texts in the order they were first met.
class DistinctTexts {
 public:
  void add(const std::string& value) {
    if (!strip(value).empty() && m_seen.insert(value).second) append_line(m_text, value);
  }
  const std::string& text() const { return m_text; }

 private:
  std::string m_text;
  std::unordered_set<std::string> m_seen;
};

/// Reads the text of word-processing markup: paragraphs, tables, content controls and text
/// boxes, and the deleted text, authors and picture descriptions met on the way.
class WordReader {
 public:
  /// Text of the paragraph's runs (fields, hyperlinks, insertions and inline content
  /// controls included); the text boxes anchored in it go to `boxes`.
  std::string paragraph_text(const pugi::xml_node& p, std::vector<pugi::xml_node>& boxes) {
    std::string text;
    std::string deleted;
    std::string field_codes;
    bool in_deletion = false;
    auto add_deleted = [&](const std::string& piece) {
      if (piece.empty()) return;
      if (!in_deletion && !deleted.empty()) deleted += '\n';
      deleted += piece;
      in_deletion = true;
    };
    pugi::xml_node node = p.first_child();
    while (node) {
      bool descend = true;
      if (node.type() == pugi::node_element) {
        const std::string_view name = local_name(node.name());
        if (name == "r" || name == "hyperlink" || name == "ins") {
          // the containers runs sit in: read what they hold
        } else if (name == "t") {
          if (is(node.parent(), "r")) {
            text += node.child_value();
            in_deletion = false;
          }
          descend = false;
        } else if (name == "instrText") {
          field_codes += node.child_value();
          descend = false;
        } else if (name == "fldChar") {
          field_codes += '\n';  // a field's code ends where its result or a nested field begins
        } else if (holds_no_text(name) || name == "p" || is_unchosen_branch(node)) {
          descend = false;
        } else if (name == "txbxContent") {
          boxes.push_back(node);
          descend = false;
        } else if (name == "moveFrom") {
          // Text moved elsewhere stays in the file at its old place too, like deleted text.
          add_deleted(subtree_text(node));
          descend = false;
        } else if (name == "delText") {
          add_deleted(node.child_value());
          descend = false;
        } else if ((name == "tab" || name == "ptab") && is(node.parent(), "r")) {
          text += '\t';
        } else if ((name == "br" || name == "cr") && is(node.parent(), "r")) {
          text += '\n';
        } else if (name == "noBreakHyphen" && is(node.parent(), "r")) {
          text += '-';
        }
      }
      node = next_in_walk(node, p, descend);
    }
    append_line(m_deleted, deleted);
    if (!field_codes.empty()) add_link_targets(field_codes);
    return text;
  }

  /// The targets of the hyperlink fields in `codes` (HYPERLINK "mailto:..."), which a reader
  /// sees when pointing at the link; a link to a place in the document has none.
  void add_link_targets(std::string_view codes) {
    for (size_t at = codes.find("HYPERLINK"); at != std::string_view::npos; at = codes.find("HYPERLINK", at + 1)) {
      size_t from = at + 9;
      while (from < codes.size() && (codes[from] == ' ' || codes[from] == '\t')) ++from;
      if (from >= codes.size() || codes[from] == '\\') continue;
      const bool quoted = codes[from] == '"';
      if (quoted) ++from;
      size_t to = from;
      while (to < codes.size() && codes[to] != '\n' && (quoted ? codes[to] != '"' : codes[to] != ' ')) ++to;
      m_links.add(std::string(codes.substr(from, to - from)));
    }
  }

  /// The blocks below `container` as one text: paragraphs and table rows on lines of their
  /// own, a row's cells apart by tabs, the text boxes of a paragraph on the lines after it.
  std::string blocks_text(const pugi::xml_node& container, int depth) {
    if (depth > kMaxNesting) return flat_text(container);
    std::string out;
    for (const pugi::xml_node& block : unwrapped(container, {"p", "tbl"})) {
      if (is(block, "p")) {
        std::vector<pugi::xml_node> boxes;
        append_line(out, paragraph_text(block, boxes));
        for (const auto& box : boxes) append_line(out, blocks_text(box, depth + 1));
      } else {
        append_line(out, table_text(block, depth + 1));
      }
    }
    return out;
  }

  std::string table_text(const pugi::xml_node& table, int depth) {
    if (depth > kMaxNesting) return flat_text(table);
    std::string out;
    for (const pugi::xml_node& row : unwrapped(table, {"tr"})) {
      std::string line;
      bool first = true;
      for (const pugi::xml_node& cell : unwrapped(row, {"tc"})) {
        if (!first) line += '\t';
        first = false;
        line += blocks_text(cell, depth + 1);
      }
      append_line(out, line);
    }
    return out;
  }

  /// Notes the people named as authors of comments and changes, and the descriptions of
  /// pictures, anywhere in the part.
  void gather_attributes(const pugi::xml_node& root) {
    for (pugi::xml_node node = root; node; node = next_in_walk(node, root, true)) {
      if (node.type() != pugi::node_element) continue;
      if (pugi::xml_attribute author = attribute_named(node, "author")) m_authors.add(author.value());
      if (is(node, "fldSimple")) {
        if (m_defer_links)
          m_later_links.emplace_back(attribute_named(node, "instr").value());
        else
          add_link_targets(attribute_named(node, "instr").value());
      }
      if (is(node, "docPr") || is(node, "cNvPr")) {
        m_descriptions.add(node.attribute("descr").value());
        m_descriptions.add(node.attribute("title").value());
      } else if (is(node, "shape")) {
        m_descriptions.add(node.attribute("alt").value());  // an older drawing's alternative text
      } else if (is(node, "textpath")) {
        m_descriptions.add(node.attribute("string").value());  // the words of a watermark
      }
    }
  }

  /// While a part is read a piece at a time, the link targets of simple fields wait, so that
  /// they follow those of the part's paragraphs as when the part is read whole.
  void defer_links(bool defer) {
    m_defer_links = defer;
    if (defer) return;
    for (const auto& codes : m_later_links) add_link_targets(codes);
    m_later_links.clear();
  }

  DistinctTexts& authors() { return m_authors; }
  DistinctTexts& links() { return m_links; }
  const std::string& deleted() const { return m_deleted; }
  const DistinctTexts& descriptions() const { return m_descriptions; }

 private:
  /// Text and deleted text below `node`, read without recursion.
  static std::string subtree_text(const pugi::xml_node& node) {
    std::string out;
    for (pugi::xml_node n = node.first_child(); n; n = next_in_walk(n, node, true)) {
      if ((is(n, "t") || is(n, "delText")) && is(n.parent(), "r")) out += n.child_value();
    }
    return out;
  }

  /// Every text below `node`, a line per paragraph and row, cells apart by tabs, read
  /// without recursion: the reading of nesting too deep for the structured one.
  std::string flat_text(const pugi::xml_node& node) {
    std::string out;
    for (pugi::xml_node n = node.first_child(); n; n = next_in_walk(n, node, !is_unchosen_branch(n))) {
      if (is(n, "p") || is(n, "tr")) {
        if (!out.empty() && out.back() != '\n') out += '\n';
      } else if (is(n, "tc")) {
        if (!out.empty() && out.back() != '\n') out += '\t';
      } else if (is(n, "t") && is(n.parent(), "r")) {
        out += n.child_value();
      } else if (is(n, "delText")) {
        append_line(m_deleted, n.child_value());
      }
    }
    return out;
  }

  std::string m_deleted;
  bool m_defer_links = false;
  std::vector<std::string> m_later_links;
  DistinctTexts m_authors;
  DistinctTexts m_descriptions;
  DistinctTexts m_links;
};

struct Relationship {
  std::string type;    // the type URI's last segment: "header", "footnotes", "hyperlink"...
  std::string target;  // a part name, or as written for a target outside the package
  bool external = false;
};

/// One opened package: its parts are read and parsed on demand, within the reader's limits.
class Package {
 public:
  explicit Package(std::string_view bytes) {
    if (is_password_protected_office_file(bytes)) throw DocxPasswordError();
    try {
      m_archive.emplace(bytes);
    } catch (const ZipLimitError& e) {
      throw DocxLimitError(e.what());
    } catch (const ZipError&) {
      throw DocxError("not a zip archive (not an Office Open XML document)");
    }
  }

  /// A parsed part and the buffer it was parsed in.
  struct Part {
    std::string xml;
    pugi::xml_document doc;
    pugi::xml_node root() const { return doc.document_element(); }
  };

  /// The parsed part, or null when the package has no such part.
  std::unique_ptr<Part> parse(const std::string& name) {
    std::optional<std::string> xml = read_entry(*m_archive, name);
    if (!xml) return nullptr;
    check_docx_markup(*xml, name);
    auto part = std::make_unique<Part>();
    part->xml = std::move(*xml);
    // Text of white space only is kept: a run of one blank is a word break the reader sees.
    pugi::xml_parse_result parsed =
        part->doc.load_buffer_inplace(part->xml.data(), part->xml.size(), pugi::parse_default | pugi::parse_ws_pcdata);
    if (!parsed) throw DocxError("cannot parse the DOCX part '" + name + "': " + parsed.description());
    return part;
  }

  /// The part to be read a piece at a time (its markup counted as in `parse`), or nullopt
  /// when the package has no such part.
  std::optional<ZipEntryStream> open(const std::string& name) {
    try {
      return m_archive->open(name);
    } catch (const ZipError& e) {
      throw DocxError(e.what());
    }
  }

  /// As parse, with a damaged part read as absent: for the parts Word itself opens a file
  /// without (its lists of links, its properties), which hide no text of their own.
  std::unique_ptr<Part> parse_if_readable(const std::string& name) {
    try {
      return parse(name);
    } catch (const DocxLimitError&) {
      throw;
    } catch (const DocxError&) {
      return nullptr;
    }
  }

  /// The relationships of the part named `part` by identifier, in the order written.
  std::vector<std::pair<std::string, Relationship>> relationships(const std::string& part) {
    std::vector<std::pair<std::string, Relationship>> out;
    const auto slash = part.rfind('/');
    const std::string rels = slash == std::string::npos
                                 ? "_rels/" + part + ".rels"
                                 : part.substr(0, slash) + "/_rels/" + part.substr(slash + 1) + ".rels";
    std::unique_ptr<Part> doc = parse_if_readable(rels);
    if (!doc) return out;
    for (pugi::xml_node rel : doc->root().children()) {
      if (!is(rel, "Relationship")) continue;
      Relationship r;
      const std::string type = rel.attribute("Type").value();
      r.type = type.substr(type.rfind('/') == std::string::npos ? 0 : type.rfind('/') + 1);
      r.external = std::strcmp(rel.attribute("TargetMode").value(), "External") == 0;
      r.target =
          r.external ? rel.attribute("Target").value() : resolve_part_target(part, rel.attribute("Target").value());
      out.emplace_back(rel.attribute("Id").value(), std::move(r));
    }
    return out;
  }

 private:
  std::optional<ZipReader> m_archive;
};

std::string target_of(const std::vector<std::pair<std::string, Relationship>>& rels, const std::string& id) {
  for (const auto& [rid, rel] : rels)
    if (rid == id && !rel.external) return rel.target;
  return std::string();
}

/// The body in document order: runs of paragraphs, each table and each text box a part. It
/// is read a container at a time (the body itself, or each of its children in turn).
class BodyReader {
 public:
  BodyReader(WordReader& reader, PartsBuilder& parts) : m_reader(reader), m_parts(parts) {
    // A run of paragraphs goes into the text a line at a time, so that a long body is not
    // held twice.
    m_parts.begin("body", "Body");
  }

  /// The blocks below `container`, and its sections (their properties, kept in `sections`).
  void read(const pugi::xml_node& container) {
    for (const pugi::xml_node& block : unwrapped(container, {"p", "tbl"})) {
      if (is(block, "tbl")) {
        m_parts.end();
        m_parts.add("table", "Table " + std::to_string(++m_tables), m_reader.table_text(block, 1));
        m_parts.begin("body", "Body");
        continue;
      }
      std::vector<pugi::xml_node> anchored;
      m_parts.line(m_reader.paragraph_text(block, anchored));
      if (anchored.empty()) continue;
      m_parts.end();
      for (const auto& box : anchored)
        m_parts.add("text_box", "Text box " + std::to_string(++m_boxes), m_reader.blocks_text(box, 1));
      m_parts.begin("body", "Body");
    }
    for (pugi::xml_node n = container.first_child(); n; n = next_in_walk(n, container, !is(n, "r") && !is(n, "tbl")))
      if (is(n, "sectPr")) m_sections.append_copy(n);
  }

  void finish() { m_parts.end(); }

  /// The section properties met, in document order.
  std::vector<pugi::xml_node> sections() const {
    return std::vector<pugi::xml_node>(m_sections.children().begin(), m_sections.children().end());
  }

 private:
  WordReader& m_reader;
  PartsBuilder& m_parts;
  pugi::xml_document m_sections;
  int m_tables = 0;
  int m_boxes = 0;
};

/// How a part is read a piece at a time: its root element alone (without its children),
/// then each child of the root parsed on its own below a stand-in parent; the first child
/// named `opened`, if any, is read like the root, its own children one at a time. Text and
/// anything beyond the first root are not read, as the readers of whole parts do not.
struct PartInPieces {
  std::string_view opened;
  /// The root (depth 0) or the opened child (depth 1), alone.
  std::function<void(const pugi::xml_node& element, int depth)> element;
  /// A stand-in holding one child of the root, or of the opened child (`in_opened`).
  std::function<void(const pugi::xml_node& holder, bool in_opened)> children;
};

/// Reads the part `name` as `how` says, holding about one child of its root at a time, so
/// that a long part is never held whole. A part not in UTF-8 is read whole, as the XML reader
/// converts it first, and handed over the same way. Returns false when there is no such part;
/// throws DocxError when it does not read, DocxLimitError past the limits.
bool read_in_pieces(Package& package, const std::string& name, const PartInPieces& how) {
  std::optional<ZipEntryStream> entry = package.open(name);
  if (!entry) return false;
  size_t markup = 0;
  auto next_piece = [&]() -> std::string_view {
    std::string_view piece;
    try {
      piece = entry->next();
    } catch (const ZipLimitError& e) {
      throw DocxLimitError(e.what());
    } catch (const ZipError& e) {
      throw DocxError(e.what());
    }
    markup += static_cast<size_t>(std::count(piece.begin(), piece.end(), '<') +
                                  std::count(piece.begin(), piece.end(), '='));
    if (markup > kMaxPartMarkup)
      throw DocxLimitError("the part '" + name + "' holds more than " + std::to_string(kMaxPartMarkup) +
                           " elements and attributes");
    return piece;
  };
  XmlTokens tokens(next_piece);
  const auto damaged = [&](const char* why) {
    while (!next_piece().empty()) {
    }
    return DocxError("cannot parse the DOCX part '" + name + "': " + why);
  };
  // Text of white space only is kept: a run of one blank is a word break the reader sees.
  constexpr unsigned kFlags = pugi::parse_default | pugi::parse_ws_pcdata;
  auto alone = [](pugi::xml_document& doc, const pugi::xml_node& element) {
    pugi::xml_node copy = doc.append_child(element.name());
    for (pugi::xml_attribute a : element.attributes()) copy.append_copy(a);
    return copy;
  };

  if (!is_utf8_markup(tokens.head())) {
    std::string xml = tokens.rest();
    for (std::string_view piece = next_piece(); !piece.empty(); piece = next_piece()) xml += piece;
    pugi::xml_document whole;
    pugi::xml_parse_result parsed = whole.load_buffer_inplace(xml.data(), xml.size(), kFlags);
    if (!parsed) throw DocxError("cannot parse the DOCX part '" + name + "': " + parsed.description());
    const pugi::xml_node root = whole.document_element();
    auto hand_over = [&](const pugi::xml_node& parent, int depth) {
      pugi::xml_document doc;
      how.element(alone(doc, parent), depth);
      for (pugi::xml_node child : parent.children()) {
        if (child.type() != pugi::node_element) continue;
        pugi::xml_document one;
        pugi::xml_node holder = one.append_child("_");
        holder.append_copy(child);
        how.children(holder, depth == 1);
      }
    };
    pugi::xml_document doc;
    how.element(alone(doc, root), 0);
    bool opened = false;
    for (pugi::xml_node child : root.children()) {
      if (child.type() != pugi::node_element) continue;
      if (!opened && !how.opened.empty() && local_name(child.name()) == how.opened) {
        opened = true;
        hand_over(child, 1);
        continue;
      }
      pugi::xml_document one;
      pugi::xml_node holder = one.append_child("_");
      holder.append_copy(child);
      how.children(holder, false);
    }
    return true;
  }

  // Each element wanted whole is parsed below a stand-in parent, as a fragment.
  auto parse_element = [&](pugi::xml_document& doc, const std::string& raw) {
    pugi::xml_node holder = doc.append_child("_");
    pugi::xml_parse_result parsed = holder.append_buffer(raw.data(), raw.size(), kFlags, pugi::encoding_utf8);
    if (!parsed) throw damaged(parsed.description());
    return holder;
  };
  std::vector<std::string> open;  // names of the elements open, outermost first
  int roots = 0;
  bool in_opened = false, opened_seen = false;
  std::string raw;
  try {
    for (XmlTokens::Kind kind = tokens.next(raw); kind != XmlTokens::Kind::End; kind = tokens.next(raw)) {
      if (kind == XmlTokens::Kind::Close) {
        if (open.empty() || open.back() != tag_name(raw)) throw damaged("Start-end tags mismatch");
        open.pop_back();
        if (in_opened && open.size() == 1) in_opened = false;
        continue;
      }
      if (kind != XmlTokens::Kind::Start) continue;
      const bool empty = closes_itself(raw);
      const size_t depth = open.size();
      if (depth == 0) ++roots;
      const bool first_root = roots == 1;
      const std::string tag = tag_name(raw);
      const bool opening = first_root && depth == 1 && !opened_seen && !how.opened.empty() &&
                           local_name(tag.c_str()) == how.opened;
      const bool whole = first_root && !opening && (depth == 2 ? in_opened : depth == 1);
      if (!whole) {
        if (first_root && depth <= 1) {
          std::string alone_tag = raw;
          if (!empty) alone_tag.insert(alone_tag.size() - 1, "/");
          pugi::xml_document doc;
          how.element(parse_element(doc, alone_tag).first_child(), static_cast<int>(depth));
        }
        if (opening) {
          opened_seen = true;
          in_opened = !empty;
        }
        if (!empty) open.push_back(tag);
        continue;
      }
      std::string chunk = raw;
      for (int inner = empty ? 0 : 1; inner > 0;) {
        const XmlTokens::Kind k = tokens.next(raw);
        if (k == XmlTokens::Kind::End) throw damaged("Start-end tags mismatch");
        if (k == XmlTokens::Kind::Start && !closes_itself(raw)) ++inner;
        if (k == XmlTokens::Kind::Close) --inner;
        chunk += raw;
      }
      pugi::xml_document doc;
      const pugi::xml_node holder = parse_element(doc, chunk);
      std::string().swap(chunk);
      how.children(holder, depth == 2);
    }
  } catch (const XmlDamaged&) {
    throw damaged("Unexpected end of the part");
  }
  if (!open.empty()) throw damaged("Start-end tags mismatch");
  if (roots == 0) throw damaged("No document element found");
  return true;
}

/// A part whose blocks (paragraphs and tables below its root) are one text, read a child of
/// its root at a time, with what it names gathered (headers, footers).
std::optional<std::string> blocks_of_part(Package& package, const std::string& name, WordReader& reader) {
  std::string text;
  reader.defer_links(true);
  const bool found = read_in_pieces(package, name,
                                    {"", [&](const pugi::xml_node& e, int) { reader.gather_attributes(e); },
                                     [&](const pugi::xml_node& holder, bool) {
                                       append_line(text, reader.blocks_text(holder, 1));
                                       for (pugi::xml_node c = holder.first_child(); c; c = c.next_sibling())
                                         reader.gather_attributes(c);
                                     }});
  reader.defer_links(false);
  if (!found) return std::nullopt;
  return text;
}

/// Each child of a part's root in turn (notes, comments, people), read a child at a time,
/// with what the part names gathered after them. Returns false when there is no such part.
bool children_of_part(Package& package, const std::string& name, WordReader& reader,
                      const std::function<void(const pugi::xml_node&)>& each) {
  reader.defer_links(true);
  const bool found = read_in_pieces(package, name,
                                    {"", [&](const pugi::xml_node& e, int) { reader.gather_attributes(e); },
                                     [&](const pugi::xml_node& holder, bool) {
                                       for (pugi::xml_node c = holder.first_child(); c; c = c.next_sibling()) {
                                         each(c);
                                         reader.gather_attributes(c);
                                       }
                                     }});
  reader.defer_links(false);
  return found;
}

/// Headers and footers of every section, each part once: per section its headers, then its
/// footers, each as first page, even pages, default; then any the sections do not name.
void read_headers_and_footers(Package& package, const std::vector<pugi::xml_node>& sections,
                              const std::vector<std::pair<std::string, Relationship>>& rels, WordReader& reader,
                              PartsBuilder& parts) {
  std::unordered_set<std::string> done;
  auto read_one = [&](const std::string& part, const char* kind, const std::string& label) {
    if (part.empty() || !done.insert(part).second) return;
    if (const auto text = blocks_of_part(package, part, reader)) parts.add(kind, label, *text);
  };
  for (size_t s = 0; s < sections.size(); ++s) {
    for (const char* which : {"header", "footer"}) {
      const std::string reference = std::string(which) + "Reference";
      for (const char* type : {"first", "even", "default"}) {
        for (pugi::xml_node ref : sections[s].children()) {
          if (!is(ref, reference.c_str())) continue;
          const std::string ref_type = attribute_named(ref, "type").value();
          if (ref_type != type && !(ref_type.empty() && std::strcmp(type, "default") == 0)) continue;
          std::string label = std::strcmp(type, "first") == 0  ? "First-page "
                              : std::strcmp(type, "even") == 0 ? "Even-page "
                                                               : "";
          label += label.empty() ? (which[0] == 'h' ? "Header" : "Footer") : which;
          if (s > 0) label += " (section " + std::to_string(s + 1) + ")";
          read_one(target_of(rels, attribute_named(ref, "id").value()), which, label);
        }
      }
    }
  }
  for (const auto& [id, rel] : rels)
    if (!rel.external && (rel.type == "header" || rel.type == "footer"))
      read_one(rel.target, rel.type == "header" ? "header" : "footer", rel.type == "header" ? "Header" : "Footer");
}

/// Footnotes or endnotes, numbered as they stand in their part; the separators Word keeps
/// there are not notes.
void read_notes(Package& package, const std::string& part, const char* element, const char* kind, const char* label,
                WordReader& reader, PartsBuilder& parts) {
  if (part.empty()) return;
  int number = 0;
  children_of_part(package, part, reader, [&](const pugi::xml_node& note) {
    if (!is(note, element)) return;
    const std::string type = attribute_named(note, "type").value();
    if (!type.empty() && type != "normal") return;
    parts.add(kind, std::string(label) + " " + std::to_string(++number), reader.blocks_text(note, 1));
  });
}

void read_comments(Package& package, const std::string& part, WordReader& reader, PartsBuilder& parts) {
  if (part.empty()) return;
  children_of_part(package, part, reader, [&](const pugi::xml_node& comment) {
    if (!is(comment, "comment")) return;
    const std::string author = attribute_named(comment, "author").value();
    parts.add("comment", strip(author).empty() ? "Comment" : "Comment by " + author, reader.blocks_text(comment, 1));
  });
}

/// The people Word lists as authors of the document's comments and changes, with the
/// account names it keeps for them.
void read_people(Package& package, const std::string& part, WordReader& reader) {
  if (part.empty()) return;
  auto doc = package.parse(part);
  if (!doc) return;
  for (pugi::xml_node person : doc->root().children()) {
    if (!is(person, "person")) continue;
    reader.authors().add(attribute_named(person, "author").value());
    if (pugi::xml_node presence = child_named(person, "presenceInfo"))
      reader.authors().add(attribute_named(presence, "userId").value());
  }
}

/// The document properties that name people or say what the document is about.
std::string read_properties(Package& package) {
  std::string core_part = "docProps/core.xml", app_part = "docProps/app.xml", custom_part = "docProps/custom.xml";
  for (const auto& [id, rel] : package.relationships("")) {
    if (rel.external) continue;
    if (rel.type == "core-properties") core_part = rel.target;
    if (rel.type == "extended-properties") app_part = rel.target;
    if (rel.type == "custom-properties") custom_part = rel.target;
  }
  DistinctTexts values;
  auto read_named = [&](const std::string& part, std::initializer_list<const char*> names) {
    std::unique_ptr<Package::Part> doc = package.parse_if_readable(part);
    if (!doc) return;
    for (const char* name : names)
      for (pugi::xml_node n : doc->root().children())
        if (is(n, name)) values.add(n.text().get());
  };
  read_named(core_part, {"title", "subject", "creator", "keywords", "description", "lastModifiedBy", "category"});
  read_named(app_part, {"Company", "Manager"});
  if (std::unique_ptr<Package::Part> custom = package.parse_if_readable(custom_part))
    for (pugi::xml_node property : custom->root().children())
      if (is(property, "property"))
        for (pugi::xml_node value : property.children()) values.add(value.text().get());
  return values.text();
}

/// The main part read a piece at a time: each child of its body, and each other child of the
/// document, is parsed on its own and read before the next, so that a long document is never
/// held whole; what is read is what reading the part whole gives. Returns the section
/// properties (held in `keep`).
std::vector<pugi::xml_node> read_main(Package& package, const std::string& name, WordReader& reader,
                                      PartsBuilder& parts, pugi::xml_document& keep) {
  BodyReader body(reader, parts);
  reader.defer_links(true);
  const bool found = read_in_pieces(
      package, name,
      {"body",
       [&](const pugi::xml_node& element, int depth) {
         if (depth == 0 && !is(element, "document"))
           throw DocxError("the DOCX main part is not a word-processing document");
         reader.gather_attributes(element);
       },
       [&](const pugi::xml_node& holder, bool in_body) {
         if (in_body) body.read(holder);
         for (pugi::xml_node child = holder.first_child(); child; child = child.next_sibling())
           reader.gather_attributes(child);
       }});
  if (!found) throw DocxError("no main document part '" + name + "' in the DOCX package");
  body.finish();
  reader.defer_links(false);
  for (const pugi::xml_node& section : body.sections()) keep.append_copy(section);
  return std::vector<pugi::xml_node>(keep.children().begin(), keep.children().end());
}

}  // namespace

bool is_password_protected_office_file(std::string_view bytes) {
  // An encrypted Office file is a compound file whose directory names its encrypted package
  // stream (in UTF-16).
  static const std::string_view kCompound("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  if (bytes.substr(0, kCompound.size()) != kCompound) return false;
  static const std::string kStream = [] {
    std::string s;
    for (char c : std::string_view("EncryptedPackage")) {
      s += c;
      s += '\0';
    }
    return s;
  }();
  return bytes.find(kStream) != std::string_view::npos;
}

void check_docx_markup(std::string_view xml, const std::string& part) {
  if (static_cast<size_t>(std::count(xml.begin(), xml.end(), '<') + std::count(xml.begin(), xml.end(), '=')) >
      kMaxMarkup)
    throw DocxLimitError("the part '" + part + "' holds more than " + std::to_string(kMaxMarkup) +
                         " elements and attributes");
}

ExtractedText read_docx(std::string_view docx_bytes) {
  Package package(docx_bytes);
  std::string main = "word/document.xml";
  for (const auto& [id, rel] : package.relationships(""))
    if (rel.type == "officeDocument" && !rel.external && !rel.target.empty()) {
      main = rel.target;
      break;
    }
  WordReader reader;
  PartsBuilder parts;
  pugi::xml_document sections_held;
  const std::vector<pugi::xml_node> sections = read_main(package, main, reader, parts, sections_held);
  const auto rels = package.relationships(main);
  read_headers_and_footers(package, sections, rels, reader, parts);
  std::string footnotes, endnotes, comments, people;
  for (const auto& [id, rel] : rels) {
    if (rel.external) continue;
    if (rel.type == "footnotes") footnotes = rel.target;
    if (rel.type == "endnotes") endnotes = rel.target;
    if (rel.type == "comments") comments = rel.target;
    if (rel.type == "people") people = rel.target;
  }
  read_notes(package, footnotes, "footnote", "footnote", "Footnote", reader, parts);
  read_notes(package, endnotes, "endnote", "endnote", "Endnote", reader, parts);
  read_comments(package, comments, reader, parts);
  read_people(package, people, reader);
  parts.add("deleted", "Deleted text", reader.deleted());
  parts.add("authors", "Authors of comments and changes", reader.authors().text());
  parts.add("alt_text", "Picture descriptions", reader.descriptions().text());
  DistinctTexts& links = reader.links();
  for (const auto& [id, rel] : rels)
    if (rel.external && rel.type == "hyperlink") links.add(rel.target);
  parts.add("link", "Link targets", links.text());
  parts.add("properties", "Document properties", read_properties(package));
  return parts.finish();
}

std::string docx_parser::extract_text(std::string_view docx_bytes) { return read_docx(docx_bytes).text; }

// ---- writing ----

namespace {

// `word_part` binds these two to the prefixes w and r, which the markup fragments below rely on.
constexpr const char* kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr const char* kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

void append_escaped(std::string& out, std::u32string_view text) {
  for (char32_t c : text) {
    switch (c) {
      case U'&':
        out += "&amp;";
        break;
      case U'<':
        out += "&lt;";
        break;
      case U'>':
        out += "&gt;";
        break;
      default:
        out += to_utf8(c);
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

DocxWriter::DocxWriter() {
  // The document part up to its body; paragraphs are added to it as they come.
  const std::string empty = word_part("document", "");
  m_document = empty.substr(0, empty.rfind("</w:document>")) + "<w:body>";
}

void DocxWriter::add_paragraph(std::string_view text) {
  m_document += "<w:p>";
  m_document += run_xml(text);
  m_document += "</w:p>";
}

void DocxWriter::add_page_break() { m_document += "<w:p><w:r><w:br w:type=\"page\"/></w:r></w:p>"; }

std::string DocxWriter::to_bytes() {
  try {
    ZipWriter zip;
    zip.add("[Content_Types].xml", kContentTypes);
    zip.add("_rels/.rels", kPackageRels);
    // The part moves into the archive, so that a long text's XML is held once.
    m_document += kSection;
    m_document += "</w:body></w:document>";
    zip.add("word/document.xml", std::move(m_document));
    m_document.clear();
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

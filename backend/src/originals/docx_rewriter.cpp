#include "originals/docx_rewriter.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <pugixml.hpp>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "parsers/docx_parser.h"
#include "parsers/zip_reader.h"
#include "parsers/zip_writer.h"
#include "util/text.h"

namespace velmora::originals {

namespace {

constexpr const char* kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
const char* const kNotWord = "This file could not be read: it may be damaged or not really a Word file";

const char* local_name(const char* name) {
  const char* colon = std::strrchr(name, ':');
  return colon ? colon + 1 : name;
}

const char* local_name(const pugi::xml_node& node) { return local_name(node.name()); }

bool is(const pugi::xml_node& node, const char* name) {
  return node.type() == pugi::node_element && std::strcmp(local_name(node), name) == 0;
}

bool is_xml_part(const std::string& name) {
  const std::string lower = to_lower(name);
  return ends_with(lower, ".xml") || ends_with(lower, ".rels") || ends_with(lower, ".vml");
}

/// The namespace an element's prefix stands for, looked up through its ancestors.
std::string namespace_of(const pugi::xml_node& element) {
  const char* name = element.name();
  const char* colon = std::strrchr(name, ':');
  const std::string attribute = colon ? "xmlns:" + std::string(name, colon) : "xmlns";
  for (pugi::xml_node n = element; n; n = n.parent())
    if (pugi::xml_attribute a = n.attribute(attribute.c_str())) return a.value();
  return std::string();
}

/// The next node of a document-order walk below `root`; `descend` false skips the children
/// of `node`. The walk keeps no stack, so nesting without end cannot exhaust the thread's.
pugi::xml_node next_in_walk(pugi::xml_node node, const pugi::xml_node& root, bool descend) {
  if (descend && node.first_child()) return node.first_child();
  while (node != root && !node.next_sibling()) node = node.parent();
  return node == root ? pugi::xml_node() : node.next_sibling();
}

// One piece of a paragraph's text: a text element of a run, or a tab, break or non-breaking
// hyphen that stands for one character.
struct Piece {
  pugi::xml_node node;
  bool atom = false;
  std::u32string text;
};

struct Paragraph {
  std::vector<Piece> pieces;
  std::u32string text;
  std::vector<uint32_t> piece_of;  // per character of `text`
};

Paragraph read_paragraph(const pugi::xml_node& p) {
  Paragraph out;
  auto add = [&](const pugi::xml_node& node, bool atom, std::u32string text) {
    out.piece_of.insert(out.piece_of.end(), text.size(), static_cast<uint32_t>(out.pieces.size()));
    out.text += text;
    out.pieces.push_back({node, atom, std::move(text)});
  };
  pugi::xml_node node = p.first_child();
  while (node) {
    bool descend = true;
    if (node.type() == pugi::node_element) {
      const char* name = local_name(node);
      const pugi::xml_node parent = node.parent();
      // Nested paragraphs (text boxes) are paragraphs of their own; properties hold no text.
      if (is(node, "p") || is(node, "pPr") || is(node, "rPr")) {
        descend = false;
      } else if (std::strcmp(name, "t") == 0 && is(parent, "r")) {
        add(node, false, to_u32(node.child_value()));
        descend = false;
      } else if (std::strcmp(name, "tab") == 0 && is(parent, "r")) {
        add(node, true, U"\t");
      } else if ((std::strcmp(name, "br") == 0 || std::strcmp(name, "cr") == 0) &&
                 (is(parent, "r") || is(parent, "p"))) {
        add(node, true, U"\n");
      } else if (std::strcmp(name, "noBreakHyphen") == 0 && is(parent, "r")) {
        add(node, true, U"-");
      }
    }
    node = next_in_walk(node, p, descend);
  }
  return out;
}

void set_text(pugi::xml_node element, const std::u32string& text) {
  while (element.first_child()) element.remove_child(element.first_child());
  if (text.empty()) return;
  element.append_child(pugi::node_pcdata).set_value(to_utf8(text).c_str());
  // Word drops blanks at the ends of a text element unless told to keep them.
  if ((is_space(text.front()) || is_space(text.back())) && namespace_of(element) == kWordNs &&
      !element.attribute("xml:space"))
    element.append_attribute("xml:space") = "preserve";
}

/// Applies the edits to the paragraph's pieces; returns whether anything changed.
bool edit_paragraph(Paragraph& paragraph, const std::vector<TextEdit>& edits) {
  if (edits.empty()) return false;
  std::vector<std::u32string> texts(paragraph.pieces.size());
  std::vector<bool> removed(paragraph.pieces.size(), false);
  const std::u32string& text = paragraph.text;
  size_t e = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    while (e < edits.size() && edits[e].end <= edits[e].start) ++e;
    if (e < edits.size() && edits[e].start == i && edits[e].end <= text.size()) {
      const TextEdit& edit = edits[e++];
      // The replacement goes where the first text piece of the span is, with its formatting.
      size_t target = edit.start;
      while (target < edit.end && paragraph.pieces[paragraph.piece_of[target]].atom) ++target;
      if (target < edit.end) {
        texts[paragraph.piece_of[target]] += to_u32(edit.replacement);
        for (size_t j = edit.start; j < edit.end; ++j)
          if (paragraph.pieces[paragraph.piece_of[j]].atom) removed[paragraph.piece_of[j]] = true;
        i = edit.end - 1;
        continue;
      }
    }
    const uint32_t piece = paragraph.piece_of[i];
    if (!paragraph.pieces[piece].atom) texts[piece] += text[i];
  }
  bool changed = false;
  for (size_t k = 0; k < paragraph.pieces.size(); ++k) {
    Piece& piece = paragraph.pieces[k];
    if (piece.atom) {
      if (removed[k]) {
        piece.node.parent().remove_child(piece.node);
        changed = true;
      }
    } else if (texts[k] != piece.text) {
      set_text(piece.node, texts[k]);
      changed = true;
    }
  }
  return changed;
}

/// Attributes that carry words a reader sees: picture titles and descriptions, tooltips,
/// field codes, content-control titles and choices, and the targets of links that leave the
/// document.
bool is_text_attribute(const pugi::xml_node& element, const pugi::xml_attribute& attribute) {
  const char* name = local_name(attribute.name());
  if (std::strncmp(attribute.name(), "xmlns", 5) == 0) return false;
  for (const char* word : {"descr", "title", "tooltip", "instr", "displayText"})
    if (std::strcmp(name, word) == 0) return true;
  if (std::strcmp(name, "name") == 0) return is(element, "docPr") || is(element, "cNvPr");
  // Content-control titles, document variables, and the choices, defaults and help texts
  // of form fields: words the file shows or keeps for its reader.
  if (std::strcmp(name, "val") == 0)
    return is(element, "alias") || is(element, "tag") || is(element, "docVar") || is(element, "default") ||
           is(element, "listEntry") || is(element, "helpText") || is(element, "statusText");
  if (std::strcmp(name, "value") == 0) return is(element, "listItem");
  // Older drawings: a shape's alternative text, and the words of a watermark.
  if (std::strcmp(name, "alt") == 0) return is(element, "shape") || is(element, "rect") || is(element, "group");
  if (std::strcmp(name, "string") == 0) return is(element, "textpath");
  if (std::strcmp(attribute.name(), "Target") == 0)
    return is(element, "Relationship") && std::strcmp(element.attribute("TargetMode").value(), "External") == 0;
  return false;
}

/// Attributes that name a person who wrote comments or changes, or their account.
bool is_person_attribute(const pugi::xml_node& element, const pugi::xml_attribute& attribute) {
  const char* name = local_name(attribute.name());
  if (std::strcmp(name, "author") == 0 || std::strcmp(name, "initials") == 0) return true;
  return std::strcmp(name, "userId") == 0 && is(element, "presenceInfo");
}

class PartRewriter {
 public:
  PartRewriter(const EditFinder& find_edits, DocumentPeople people, std::string& before, std::string& after)
      : m_find_edits(find_edits), m_people(people), m_before(before), m_after(after) {}

  /// Rewrites one parsed part; returns whether it changed.
  bool rewrite(pugi::xml_document& doc) {
    bool changed = false;
    std::unordered_set<const void*> paragraph_text;  // text elements already read with their paragraph
    const pugi::xml_node root = doc.document_element();
    for (pugi::xml_node node = root; node; node = next_in_walk(node, root, true)) {
      if (!is(node, "p")) continue;
      Paragraph paragraph = read_paragraph(node);
      if (paragraph.pieces.empty()) continue;
      for (const auto& piece : paragraph.pieces) paragraph_text.insert(piece.node.internal_object());
      const auto edits = m_find_edits(paragraph.text);
      note(paragraph.text, edits);
      changed |= edit_paragraph(paragraph, edits);
    }
    for (pugi::xml_node node = root; node; node = next_in_walk(node, root, true)) {
      if (node.type() == pugi::node_element) {
        for (pugi::xml_attribute a : node.attributes()) {
          if (m_people == DocumentPeople::Clear && is_person_attribute(node, a)) {
            changed |= rewrite_person(a);
          } else if (is_text_attribute(node, a) || is_person_attribute(node, a)) {
            changed |= rewrite_value(a);
          }
        }
        continue;
      }
      if (node.type() != pugi::node_pcdata && node.type() != pugi::node_cdata) continue;
      if (paragraph_text.count(node.parent().internal_object())) continue;
      changed |= rewrite_value(node);
    }
    return changed;
  }

 private:
  void note(const std::u32string& text, const std::vector<TextEdit>& edits) {
    m_before += to_utf8(text);
    m_before += '\n';
    m_after += edits.empty() ? to_utf8(text) : to_utf8(apply_edits(text, edits));
    m_after += '\n';
  }

  template <typename Holder>
  bool rewrite_value(Holder holder) {
    const std::u32string text = to_u32(holder.value());
    if (strip(text).empty()) return false;
    const auto edits = m_find_edits(text);
    note(text, edits);
    if (edits.empty()) return false;
    holder.set_value(to_utf8(apply_edits(text, edits)).c_str());
    return true;
  }

  /// A person's name becomes its token when the whole name is a known value, and "Author"
  /// otherwise (initials "A"): the names of those who worked on a file identify as surely as
  /// the names in it.
  bool rewrite_person(pugi::xml_attribute attribute) {
    const std::u32string text = to_u32(attribute.value());
    if (text.empty()) return false;
    const auto edits = m_find_edits(text);
    std::string replacement = std::strcmp(local_name(attribute.name()), "initials") == 0 ? "A" : "Author";
    if (edits.size() == 1 && edits[0].start == 0 && edits[0].end == text.size() &&
        std::strcmp(local_name(attribute.name()), "author") == 0)
      replacement = edits[0].replacement;
    note(text, {TextEdit{0, text.size(), replacement}});
    if (replacement == attribute.value()) return false;
    attribute.set_value(replacement.c_str());
    return true;
  }

  const EditFinder& m_find_edits;
  DocumentPeople m_people;
  std::string& m_before;
  std::string& m_after;
};

/// Empties the properties that name the people behind the document.
bool clear_people(const std::string& part, pugi::xml_document& doc) {
  std::vector<const char*> names;
  if (part == "docProps/core.xml") names = {"creator", "lastModifiedBy"};
  if (part == "docProps/app.xml") names = {"Company", "Manager"};
  bool changed = false;
  const pugi::xml_node root = doc.document_element();
  for (pugi::xml_node node = root; node; node = next_in_walk(node, root, true)) {
    for (const char* name : names) {
      if (is(node, name) && node.first_child()) {
        while (node.first_child()) node.remove_child(node.first_child());
        changed = true;
      }
    }
  }
  return changed;
}

/// Collects what pugixml writes straight into one string (a string stream holds it twice).
class StringWriter : public pugi::xml_writer {
 public:
  void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
  std::string out;
};

std::string serialise(const pugi::xml_document& doc) {
  StringWriter writer;
  doc.save(writer, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return std::move(writer.out);
}

constexpr unsigned kParseFlags = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol | pugi::parse_ws_pcdata |
                                 pugi::parse_declaration | pugi::parse_pi | pugi::parse_comments | pugi::parse_doctype;

/// The part the package's relationships name as the office document.
std::optional<std::string> main_part(const pugi::xml_document& rels) {
  for (pugi::xml_node rel : rels.document_element().children()) {
    if (!is(rel, "Relationship") || !ends_with(rel.attribute("Type").value(), "/officeDocument")) continue;
    std::string target = rel.attribute("Target").value();
    while (!target.empty() && target.front() == '/') target.erase(0, 1);
    return target;
  }
  return std::nullopt;
}

}  // namespace

namespace {

constexpr const char* kRelationshipsNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

/// Entries no rewriting can clean: data stores of custom XML, embedded objects (OLE,
/// spreadsheets behind charts, other packages); imported chunks of other formats and the
/// package's thumbnail are found through their relationships. Their contents are out of any
/// reader's view and hold whatever their source held.
bool is_unrewritable_entry(const std::string& name) {
  const std::string lower = to_lower(name);
  return starts_with(lower, "customxml/") || lower.find("/embeddings/") != std::string::npos ||
         starts_with(lower, "embeddings/");
}

/// The part a relationships entry describes ("word/_rels/document.xml.rels" ->
/// "word/document.xml"; "_rels/.rels" -> "", the package).
std::optional<std::string> source_of_rels(const std::string& name) {
  if (!ends_with(name, ".rels")) return std::nullopt;
  const auto marker = name.rfind("_rels/");
  if (marker == std::string::npos || (marker > 0 && name[marker - 1] != '/')) return std::nullopt;
  return name.substr(0, marker) + name.substr(marker + 6, name.size() - marker - 6 - 5);
}

/// What leaves the package: entries, and per source part the relationship identifiers that
/// pointed to them.
struct Removal {
  std::unordered_set<std::string> entries;
  std::unordered_map<std::string, std::unordered_set<std::string>> ids;  // by source part
};

bool drop_relationships(pugi::xml_document& rels, const std::string& source, Removal& removal) {
  std::vector<pugi::xml_node> dropped;
  for (pugi::xml_node rel : rels.document_element().children()) {
    if (!is(rel, "Relationship") || std::strcmp(rel.attribute("TargetMode").value(), "External") == 0) continue;
    const std::string target = parsers::resolve_part_target(source, rel.attribute("Target").value());
    const std::string type = rel.attribute("Type").value();
    // A thumbnail is a picture of the first page as it stood, names and all.
    if (removal.entries.count(target) || ends_with(type, "/aFChunk") || ends_with(type, "/metadata/thumbnail")) {
      removal.entries.insert(target);
      removal.ids[source].insert(rel.attribute("Id").value());
      dropped.push_back(rel);
    }
  }
  for (auto& rel : dropped) rels.document_element().remove_child(rel);
  return !dropped.empty();
}

/// The namespace an attribute's prefix stands for at `element`.
std::string attribute_namespace(const pugi::xml_node& element, const pugi::xml_attribute& attribute) {
  const char* colon = std::strchr(attribute.name(), ':');
  if (!colon) return std::string();
  const std::string declaration = "xmlns:" + std::string(attribute.name(), colon);
  for (pugi::xml_node n = element; n; n = n.parent())
    if (pugi::xml_attribute a = n.attribute(declaration.c_str())) return a.value();
  return std::string();
}

/// Removes the elements of a part that refer to a removed relationship (an OLE object, an
/// imported chunk, a chart's embedded data), so that no reference is left dangling.
bool drop_references(pugi::xml_document& doc, const std::unordered_set<std::string>& ids) {
  std::vector<pugi::xml_node> dropped;
  const pugi::xml_node root = doc.document_element();
  for (pugi::xml_node node = root; node; node = next_in_walk(node, root, true)) {
    if (node.type() != pugi::node_element) continue;
    for (pugi::xml_attribute a : node.attributes()) {
      if (ids.count(a.value()) && attribute_namespace(node, a) == kRelationshipsNs) {
        dropped.push_back(node);
        break;
      }
    }
  }
  // Dropped in reverse document order, so that an element goes before any ancestor of it.
  for (auto it = dropped.rbegin(); it != dropped.rend(); ++it) it->parent().remove_child(*it);
  return !dropped.empty();
}

bool drop_content_types(pugi::xml_document& types, const Removal& removal) {
  std::vector<pugi::xml_node> dropped;
  for (pugi::xml_node o : types.document_element().children()) {
    if (!is(o, "Override")) continue;
    std::string part = o.attribute("PartName").value();
    while (!part.empty() && part.front() == '/') part.erase(0, 1);
    if (removal.entries.count(part)) dropped.push_back(o);
  }
  for (auto& o : dropped) types.document_element().remove_child(o);
  return !dropped.empty();
}

std::optional<std::string> read_or_refuse(parsers::ZipReader& reader, const std::string& name) {
  try {
    return reader.read(name);
  } catch (const parsers::ZipLimitError&) {
    throw UnreadableFileError("This file could not be read: it unpacks to far more data than a Word file holds");
  } catch (const parsers::ZipError&) {
    throw UnreadableFileError(kNotWord);
  }
}

bool parse_xml(pugi::xml_document& doc, const std::string& name, const std::string& content) {
  try {
    parsers::check_docx_markup(content, name);
  } catch (const parsers::DocxLimitError&) {
    throw UnreadableFileError(
        "This file could not be read: one of its parts holds far more markup than a Word file does");
  }
  return static_cast<bool>(doc.load_buffer(content.data(), content.size(), kParseFlags));
}

}  // namespace

DocxRewrite rewrite_docx(std::string_view bytes, const EditFinder& find_edits, DocumentPeople people) {
  if (parsers::is_password_protected_office_file(bytes)) throw UnreadableFileError(parsers::DocxPasswordError().what());
  std::optional<parsers::ZipReader> reader;
  try {
    // Pictures and other media are copied whole: the budget grows with the file, while the
    // ratio limit still refuses an entry that inflates without end.
    parsers::ZipLimits limits;
    limits.max_total_inflated += 2 * static_cast<uint64_t>(bytes.size());
    reader.emplace(bytes, limits);
  } catch (const parsers::ZipError&) {
    throw UnreadableFileError(kNotWord);
  }

  DocxRewrite result;
  PartRewriter rewriter(find_edits, people, result.text_before, result.text_after);
  parsers::ZipWriter writer;
  bool has_main = false;
  std::optional<std::string> main_name;
  std::vector<std::string> names = reader->names();
  // The main part comes first so that its text leads the collected text.
  if (auto rels = read_or_refuse(*reader, "_rels/.rels")) {
    pugi::xml_document doc;
    if (doc.load_buffer(rels->data(), rels->size(), kParseFlags)) main_name = main_part(doc);
  }
  if (!main_name) main_name = "word/document.xml";
  std::stable_partition(names.begin(), names.end(), [&](const std::string& n) { return n == *main_name; });

  // What cannot be rewritten leaves the package when encoding; a decoded file keeps all.
  Removal removal;
  if (people == DocumentPeople::Clear) {
    for (const auto& name : names)
      if (is_unrewritable_entry(name) && name.back() != '/') removal.entries.insert(name);
    for (const auto& name : names) {
      const auto source = source_of_rels(name);
      if (!source) continue;
      pugi::xml_document doc;
      auto content = read_or_refuse(*reader, name);
      if (content && parse_xml(doc, name, *content)) drop_relationships(doc, *source, removal);
    }
  }

  for (const std::string& name : names) {
    if (removal.entries.count(name)) continue;
    std::optional<std::string> content = read_or_refuse(*reader, name);
    if (!content) continue;
    if (!is_xml_part(name) || name.back() == '/') {
      writer.add(name, std::move(*content));
      continue;
    }
    pugi::xml_document doc;
    if (!parse_xml(doc, name, *content)) {
      // A damaged part besides the document itself is no text any reader shows, and it
      // cannot be cleaned: it leaves with what cannot be rewritten.
      if (name == *main_name || people != DocumentPeople::Clear) throw UnreadableFileError(kNotWord);
      removal.entries.insert(name);
      continue;
    }
    if (name == *main_name) has_main = is(doc.document_element(), "document");
    // Cleared first, so that the collected text holds only what the output holds.
    bool changed = people == DocumentPeople::Clear && clear_people(name, doc);
    if (people == DocumentPeople::Clear) {
      if (const auto source = source_of_rels(name)) changed |= drop_relationships(doc, *source, removal);
      if (auto it = removal.ids.find(name); it != removal.ids.end()) changed |= drop_references(doc, it->second);
      if (name == "[Content_Types].xml") changed |= drop_content_types(doc, removal);
    }
    changed |= rewriter.rewrite(doc);
    if (changed) {
      // The parsed document holds its own copy: the part as read is not needed beside the
      // part as written.
      std::string().swap(*content);
      writer.add(name, serialise(doc));
    } else {
      writer.add(name, std::move(*content));
    }
  }
  if (!has_main) throw UnreadableFileError(kNotWord);
  for (const auto& name : names)
    if (removal.entries.count(name)) result.removed.push_back(name);
  result.bytes = writer.finish();
  return result;
}

}  // namespace velmora::originals

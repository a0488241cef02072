#include "originals/docx_rewriter.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <pugixml.hpp>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "parsers/docx_parser.h"
#include "parsers/xml_tokens.h"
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

/// Where the text a part held before and after its edits goes, as the collected text orders
/// it: every paragraph of the part first (straight into the collected text), then every
/// other text, each in document order.
struct PartNotes {
  std::string& paragraphs_before;
  std::string& paragraphs_after;
  std::string others_before, others_after;
};

class PartRewriter {
 public:
  PartRewriter(const EditFinder& find_edits, DocumentPeople people, CollectedTexts collect)
      : m_find_edits(find_edits), m_people(people), m_collect(collect) {}

  /// Where the notes of the part at hand go.
  void notes_into(PartNotes& notes) { m_notes = &notes; }

  /// Rewrites the subtree at `root` (a whole part, or one piece of it); returns whether it
  /// changed.
  bool rewrite(const pugi::xml_node& root) {
    bool changed = false;
    std::unordered_set<const void*> paragraph_text;  // text elements already read with their paragraph
    for (pugi::xml_node node = root; node; node = next_in_walk(node, root, true)) {
      if (!is(node, "p")) continue;
      Paragraph paragraph = read_paragraph(node);
      if (paragraph.pieces.empty()) continue;
      for (const auto& piece : paragraph.pieces) paragraph_text.insert(piece.node.internal_object());
      const auto edits = m_find_edits(paragraph.text);
      note(paragraph.text, edits, m_notes->paragraphs_before, m_notes->paragraphs_after);
      changed |= edit_paragraph(paragraph, edits);
    }
    for (pugi::xml_node node = root; node; node = next_in_walk(node, root, true)) {
      if (node.type() == pugi::node_element) {
        changed |= rewrite_attributes(node);
        continue;
      }
      if (node.type() != pugi::node_pcdata && node.type() != pugi::node_cdata) continue;
      if (paragraph_text.count(node.parent().internal_object())) continue;
      changed |= rewrite_value(node);
    }
    return changed;
  }

  /// Rewrites the attributes of one element; returns whether any changed.
  bool rewrite_attributes(const pugi::xml_node& element) {
    bool changed = false;
    for (pugi::xml_attribute a : element.attributes()) {
      if (m_people == DocumentPeople::Clear && is_person_attribute(element, a)) {
        changed |= rewrite_person(a);
      } else if (is_text_attribute(element, a) || is_person_attribute(element, a)) {
        changed |= rewrite_value(a);
      }
    }
    return changed;
  }

  template <typename Holder>
  bool rewrite_value(Holder holder) {
    const std::u32string text = to_u32(holder.value());
    if (strip(text).empty()) return false;
    const auto edits = m_find_edits(text);
    note(text, edits, m_notes->others_before, m_notes->others_after);
    if (edits.empty()) return false;
    holder.set_value(to_utf8(apply_edits(text, edits)).c_str());
    return true;
  }

 private:
  void note(const std::u32string& text, const std::vector<TextEdit>& edits, std::string& before,
            std::string& after) const {
    if (m_collect.before) {
      before += to_utf8(text);
      before += '\n';
    }
    if (m_collect.after) {
      after += edits.empty() ? to_utf8(text) : to_utf8(apply_edits(text, edits));
      after += '\n';
    }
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
    note(text, {TextEdit{0, text.size(), replacement}}, m_notes->others_before, m_notes->others_after);
    if (replacement == attribute.value()) return false;
    attribute.set_value(replacement.c_str());
    return true;
  }

  const EditFinder& m_find_edits;
  DocumentPeople m_people;
  CollectedTexts m_collect;
  PartNotes* m_notes = nullptr;
};

/// The properties that name the people behind the document, in the property parts.
std::vector<const char*> people_properties(const std::string& part) {
  if (part == "docProps/core.xml") return {"creator", "lastModifiedBy"};
  if (part == "docProps/app.xml") return {"Company", "Manager"};
  return {};
}

/// Empties the properties that name the people behind the document.
bool clear_people(const std::string& part, const pugi::xml_node& root) {
  const std::vector<const char*> names = people_properties(part);
  if (names.empty()) return false;
  bool changed = false;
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

/// The part the package's relationships (each parsed on its own) name as the office
/// document.
std::optional<std::string> main_part(const std::vector<pugi::xml_document>& rels) {
  for (const pugi::xml_document& doc : rels) {
    const pugi::xml_node rel = doc.first_child();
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

/// Whether a relationship (a child of the root of the relationships of `source`) points to
/// what leaves the package; if so, its target and identifier are noted as leaving too.
bool drops_relationship(const pugi::xml_node& rel, const std::string& source, Removal& removal) {
  if (!is(rel, "Relationship") || std::strcmp(rel.attribute("TargetMode").value(), "External") == 0) return false;
  const std::string target = parsers::resolve_part_target(source, rel.attribute("Target").value());
  const std::string type = rel.attribute("Type").value();
  // A thumbnail is a picture of the first page as it stood, names and all.
  if (!removal.entries.count(target) && !ends_with(type, "/aFChunk") && !ends_with(type, "/metadata/thumbnail"))
    return false;
  removal.entries.insert(target);
  removal.ids[source].insert(rel.attribute("Id").value());
  return true;
}

bool drop_relationships(pugi::xml_document& rels, const std::string& source, Removal& removal) {
  std::vector<pugi::xml_node> dropped;
  for (pugi::xml_node rel : rels.document_element().children())
    if (drops_relationship(rel, source, removal)) dropped.push_back(rel);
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

/// Whether an element refers to one of the relationships `ids`.
bool refers_to(const pugi::xml_node& element, const std::unordered_set<std::string>& ids) {
  if (element.type() != pugi::node_element || ids.empty()) return false;
  for (pugi::xml_attribute a : element.attributes())
    if (ids.count(a.value()) && attribute_namespace(element, a) == kRelationshipsNs) return true;
  return false;
}

/// Removes the comments of the markup below `root`: no reader shows them, and they hold
/// whatever their writer left there.
bool drop_comments(const pugi::xml_node& root) {
  std::vector<pugi::xml_node> dropped;
  for (pugi::xml_node node = root; node; node = next_in_walk(node, root, true))
    if (node.type() == pugi::node_comment) dropped.push_back(node);
  for (auto& node : dropped) node.parent().remove_child(node);
  return !dropped.empty();
}

/// Removes the elements of a part that refer to a removed relationship (an OLE object, an
/// imported chunk, a chart's embedded data), so that no reference is left dangling.
bool drop_references(const pugi::xml_node& root, const std::unordered_set<std::string>& ids) {
  std::vector<pugi::xml_node> dropped;
  for (pugi::xml_node node = root; node; node = next_in_walk(node, root, true))
    if (refers_to(node, ids)) dropped.push_back(node);
  // Dropped in reverse document order, so that an element goes before any ancestor of it.
  for (auto it = dropped.rbegin(); it != dropped.rend(); ++it) it->parent().remove_child(*it);
  return !dropped.empty();
}

/// Whether a child of the root of the content types names a part that leaves.
bool drops_content_type(const pugi::xml_node& o, const Removal& removal) {
  if (!is(o, "Override")) return false;
  std::string part = o.attribute("PartName").value();
  while (!part.empty() && part.front() == '/') part.erase(0, 1);
  return removal.entries.count(part) > 0;
}

bool drop_content_types(pugi::xml_document& types, const Removal& removal) {
  std::vector<pugi::xml_node> dropped;
  for (pugi::xml_node o : types.document_element().children())
    if (drops_content_type(o, removal)) dropped.push_back(o);
  for (auto& o : dropped) types.document_element().remove_child(o);
  return !dropped.empty();
}

const char* const kTooMuchMarkup =
    "This file could not be read: one of its parts holds far more markup than a Word file does";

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
    throw UnreadableFileError(kTooMuchMarkup);
  }
  return static_cast<bool>(doc.load_buffer(content.data(), content.size(), kParseFlags));
}

/// The markup of a part does not read (as the XML reader would refuse the part whole).
using DamagedPart = parsers::XmlDamaged;
using parsers::closes_itself;
using parsers::is_utf8_markup;
using parsers::tag_name;
using parsers::XmlTokens;

/// One entry of the package read a piece at a time, its markup counted as it comes: a part
/// is refused past the same count of elements and attributes as when it is read whole.
class EntryInput {
 public:
  EntryInput(parsers::ZipReader& reader, const std::string& name) : m_name(name) {
    try {
      m_stream = reader.open(name);
    } catch (const parsers::ZipError&) {
      throw UnreadableFileError(kNotWord);
    }
  }
  bool exists() const { return m_stream.has_value(); }
  /// Where every piece read is copied as well.
  void copy_into(std::function<void(std::string_view)> copy) { m_copy = std::move(copy); }

  /// The next piece, empty at the end.
  std::string_view next() {
    std::string_view piece;
    try {
      piece = m_stream->next();
    } catch (const parsers::ZipLimitError&) {
      throw UnreadableFileError("This file could not be read: it unpacks to far more data than a Word file holds");
    } catch (const parsers::ZipError&) {
      throw UnreadableFileError(kNotWord);
    }
    m_markup +=
        static_cast<size_t>(std::count(piece.begin(), piece.end(), '<') + std::count(piece.begin(), piece.end(), '='));
    if (m_markup > parsers::kMaxPartMarkup) throw UnreadableFileError(kTooMuchMarkup);
    if (m_copy && !piece.empty()) m_copy(piece);
    return piece;
  }

  /// Reads what is left, so that its markup is counted too.
  void drain() {
    while (!next().empty()) {
    }
  }

 private:
  std::string m_name;
  std::optional<parsers::ZipEntryStream> m_stream;
  std::function<void(std::string_view)> m_copy;
  size_t m_markup = 0;  // elements and attributes, as parsers::check_docx_markup counts them
};

/// Everything a pugixml writer writes, appended to a string.
void print_raw(const pugi::xml_node& node, std::string& out) {
  StringWriter writer;
  writer.out.swap(out);
  node.print(writer, "", pugi::format_raw, pugi::encoding_utf8);
  writer.out.swap(out);
}

/// One XML part rewritten as it is read: markup outside paragraphs passes a node at a time,
/// and each outermost paragraph (with the tables, text boxes and notes inside it) is read
/// into a document of its own, rewritten and written out before the next is read. What it
/// writes is what writing the whole part's rewritten document would give.
class StreamedPart {
 public:
  struct Setup {
    std::string name;
    bool clear = false;
    std::optional<std::string> rels_source;      // for a relationships part: the part it describes
    bool content_types = false;                  // the package's content types
    const std::unordered_set<std::string>* ids;  // relationships of this part that leave
    Removal* removal = nullptr;
  };

  StreamedPart(Setup setup, PartRewriter& rewriter, std::function<void(std::string_view)> out)
      : m_setup(std::move(setup)),
        m_rewriter(rewriter),
        m_out(std::move(out)),
        m_people(people_properties(m_setup.name)) {}

  /// Reads the part to its end; returns whether anything in it changed. Throws DamagedPart.
  bool run(XmlTokens& tokens) {
    std::string raw;
    for (XmlTokens::Kind kind = tokens.next(raw); kind != XmlTokens::Kind::End; kind = tokens.next(raw)) {
      switch (kind) {
        case XmlTokens::Kind::Start:
          start(tokens, raw);
          break;
        case XmlTokens::Kind::Close:
          close(raw);
          break;
        case XmlTokens::Kind::Text:
          text(raw);
          break;
        case XmlTokens::Kind::Other:
          other(raw);
          break;
        case XmlTokens::Kind::End:
          break;
      }
    }
    if (!m_open.empty() || m_roots == 0) throw DamagedPart();
    flush();
    return m_changed;
  }

  /// The local name of the part's first element.
  const std::string& root_name() const { return m_root_name; }

 private:
  struct Open {
    std::string name;
    std::vector<std::pair<std::string, std::string>> namespaces;  // declared on it
    std::string pending;   // its start tag, until its first child is written ("" once written)
    bool written = true;   // whether it is written at all
    bool children = true;  // whether its children are written (not when emptied)
    bool active = true;    // inside the part's first element, which alone is rewritten
  };

  bool writing_children() const { return m_open.empty() || (m_open.back().written && m_open.back().children); }

  /// Notes a node below an element whose children are dropped.
  void dropped_child() {
    if (!m_open.empty() && m_open.back().written && !m_open.back().children) m_changed = true;
  }

  void write(std::string_view bytes) {
    for (Open& open : m_open) {
      if (!open.pending.empty()) {
        m_buffer += open.pending;
        m_buffer += '>';
        open.pending.clear();
      }
    }
    m_buffer += bytes;
    if (m_buffer.size() >= (1u << 16)) flush();
  }

  void flush() {
    if (!m_buffer.empty()) m_out(m_buffer);
    m_buffer.clear();
  }

  /// A document holding the namespaces in scope on an element whose children are parsed into
  /// it, so that lookups through ancestors find what they would in the whole part.
  pugi::xml_node scope(pugi::xml_document& doc) const {
    pugi::xml_node holder = doc.append_child("_");
    std::unordered_set<std::string> declared;
    for (auto open = m_open.rbegin(); open != m_open.rend(); ++open)
      for (const auto& [name, value] : open->namespaces)
        if (declared.insert(name).second) holder.append_attribute(name.c_str()) = value.c_str();
    return holder;
  }

  /// The element of a start tag, parsed into `doc` below its scope; DamagedPart when it does
  /// not read.
  pugi::xml_node parse_into(pugi::xml_document& doc, const std::string& raw, bool whole_scope) const {
    pugi::xml_node holder = whole_scope ? scope(doc) : doc.append_child("_");
    if (!holder.append_buffer(raw.data(), raw.size(), kParseFlags | pugi::parse_fragment, pugi::encoding_utf8))
      throw DamagedPart();
    pugi::xml_node element = holder.first_child();
    if (element.type() != pugi::node_element || element.next_sibling()) throw DamagedPart();
    return element;
  }

  void start(XmlTokens& tokens, std::string& raw) {
    const bool empty = closes_itself(raw);
    const std::string name = tag_name(raw);
    if (!writing_children()) {
      dropped_child();
      if (!empty) m_open.push_back(Open{name, {}, {}, false, false, false});
      return;
    }
    const bool top = m_open.empty();
    if (top && ++m_roots == 1) m_root_name = local_name(name.c_str());
    const bool active = top ? m_roots == 1 : m_open.back().active;
    if (std::strcmp(local_name(name.c_str()), "p") == 0) return paragraph(tokens, raw, empty, active);

    std::string tag = raw;
    if (!empty) tag.insert(tag.size() - 1, "/");
    pugi::xml_document doc;
    const bool references = active && m_setup.ids && !m_setup.ids->empty();
    pugi::xml_node element = parse_into(doc, tag, references);
    Open open{name, {}, {}, true, true, active};
    for (pugi::xml_attribute a : element.attributes())
      if (std::strncmp(a.name(), "xmlns", 5) == 0 && (a.name()[5] == '\0' || a.name()[5] == ':'))
        open.namespaces.emplace_back(a.name(), a.value());
    if (active) {
      // As the whole part is cleaned: what leaves goes with all it holds, before any rewriting.
      bool drop = false;
      if (m_open.size() == 1 && m_setup.rels_source)
        drop = drops_relationship(element, *m_setup.rels_source, *m_setup.removal);
      if (m_open.size() == 1 && m_setup.content_types) drop |= drops_content_type(element, *m_setup.removal);
      if (references) drop |= refers_to(element, *m_setup.ids);
      if (drop) {
        m_changed = true;
        if (!empty) m_open.push_back(Open{name, {}, {}, false, false, false});
        return;
      }
      if (m_setup.clear)
        for (const char* property : m_people)
          if (is(element, property)) open.children = false;
      m_changed |= m_rewriter.rewrite_attributes(element);
    }
    std::string printed;
    print_raw(element, printed);
    if (empty) return write(printed);
    // Held back until a child is written: an element left without children is written
    // closed in itself, as the XML writer writes it.
    if (printed.size() < 2 || printed.compare(printed.size() - 2, 2, "/>") != 0) throw DamagedPart();
    printed.resize(printed.size() - 2);
    write("");
    open.pending = std::move(printed);
    m_open.push_back(std::move(open));
  }

  /// An outermost paragraph: read whole into a document of its own and rewritten there.
  void paragraph(XmlTokens& tokens, std::string& raw, bool empty, bool active) {
    std::string chunk = raw;
    for (int depth = empty ? 0 : 1; depth > 0;) {
      const XmlTokens::Kind kind = tokens.next(raw);
      if (kind == XmlTokens::Kind::End) throw DamagedPart();
      if (kind == XmlTokens::Kind::Start && !closes_itself(raw)) ++depth;
      if (kind == XmlTokens::Kind::Close) --depth;
      chunk += raw;
    }
    pugi::xml_document doc;
    pugi::xml_node p = parse_into(doc, chunk, true);
    std::string().swap(chunk);
    if (m_setup.clear) m_changed |= drop_comments(p);
    if (active) {
      if (m_setup.clear) {
        m_changed |= clear_people(m_setup.name, p);
        if (m_setup.ids) m_changed |= drop_references(p, *m_setup.ids);
        p = doc.first_child().first_child();
      }
      if (p) m_changed |= m_rewriter.rewrite(p);
    }
    if (!p) return;
    std::string printed;
    print_raw(p, printed);
    write(printed);
  }

  void close(const std::string& raw) {
    const std::string name = tag_name(raw);
    size_t at = name.size() + 2;
    while (at < raw.size() && std::strchr(" \t\r\n", raw[at])) ++at;
    if (m_open.empty() || m_open.back().name != name || at + 1 != raw.size()) throw DamagedPart();
    Open open = std::move(m_open.back());
    m_open.pop_back();
    if (!open.written) return;
    if (!open.pending.empty()) {
      std::string closed = std::move(open.pending);
      closed += "/>";
      return write(closed);
    }
    write("</" + name + ">");
  }

  /// Text between tags; at the level of the part, outside every element, the XML reader
  /// keeps none.
  void text(const std::string& raw) {
    if (m_open.empty()) return;
    if (!writing_children()) return dropped_child();
    pugi::xml_document doc;
    pugi::xml_node holder = doc.append_child("_");
    if (!holder.append_buffer(raw.data(), raw.size(), kParseFlags | pugi::parse_fragment, pugi::encoding_utf8))
      throw DamagedPart();
    write_children(holder);
  }

  /// Comments, processing instructions, CDATA sections, doctypes, the declaration.
  void other(const std::string& raw) {
    if (!writing_children()) return dropped_child();
    if (m_setup.clear && raw.compare(0, 4, "<!--") == 0) {
      m_changed = true;
      return;
    }
    pugi::xml_document doc;
    pugi::xml_node holder = doc;
    if (m_open.empty()) {
      // A document of the node alone has no element, which the reader refuses: one follows.
      const std::string alone = raw + "<_/>";
      if (!doc.load_buffer(alone.data(), alone.size(), kParseFlags, pugi::encoding_utf8)) throw DamagedPart();
      doc.remove_child(doc.last_child());
    } else {
      holder = doc.append_child("_");
      if (!holder.append_buffer(raw.data(), raw.size(), kParseFlags | pugi::parse_fragment, pugi::encoding_utf8))
        throw DamagedPart();
    }
    write_children(holder);
  }

  void write_children(const pugi::xml_node& holder) {
    const bool active = !m_open.empty() && m_open.back().active;
    std::string printed;
    for (pugi::xml_node node = holder.first_child(); node; node = node.next_sibling()) {
      if (node.type() == pugi::node_element) throw DamagedPart();
      if (active && (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata))
        m_changed |= m_rewriter.rewrite_value(node);
      print_raw(node, printed);
    }
    if (!printed.empty()) write(printed);
  }

  Setup m_setup;
  PartRewriter& m_rewriter;
  std::function<void(std::string_view)> m_out;
  std::vector<const char*> m_people;
  std::vector<Open> m_open;
  std::string m_buffer;
  std::string m_root_name;
  int m_roots = 0;
  bool m_changed = false;
};

/// The children of a part's first element that a streamed read of it meets, parsed one at a
/// time (the part's relationships, its content types); nothing when the part does not read.
std::vector<pugi::xml_document> root_children(parsers::ZipReader& reader, const std::string& name) {
  std::vector<pugi::xml_document> out;
  EntryInput in(reader, name);
  if (!in.exists()) return out;
  XmlTokens tokens([&] { return in.next(); });
  if (!is_utf8_markup(tokens.head())) {
    std::string content = tokens.rest();
    for (std::string_view piece = in.next(); !piece.empty(); piece = in.next()) content += piece;
    pugi::xml_document doc;
    if (!doc.load_buffer(content.data(), content.size(), kParseFlags)) return out;
    for (pugi::xml_node child : doc.document_element().children()) {
      if (child.type() != pugi::node_element) continue;
      out.emplace_back();
      out.back().append_copy(child);
    }
    return out;
  }
  std::string raw;
  int depth = 0, roots = 0;
  try {
    for (XmlTokens::Kind kind = tokens.next(raw); kind != XmlTokens::Kind::End; kind = tokens.next(raw)) {
      if (kind == XmlTokens::Kind::Start) {
        if (depth == 0) ++roots;
        if (depth == 1 && roots == 1) {
          std::string tag = raw;
          if (!closes_itself(tag)) tag.insert(tag.size() - 1, "/");
          out.emplace_back();
          if (!out.back().load_buffer(tag.data(), tag.size(), kParseFlags, pugi::encoding_utf8)) throw DamagedPart();
        }
        if (!closes_itself(raw)) ++depth;
      } else if (kind == XmlTokens::Kind::Close) {
        if (--depth < 0) throw DamagedPart();
      }
    }
    if (depth != 0 || roots == 0) throw DamagedPart();
  } catch (const DamagedPart&) {
    in.drain();
    out.clear();
  }
  return out;
}

}  // namespace

DocxRewrite rewrite_docx(std::string_view bytes, const EditFinder& find_edits, DocumentPeople people,
                         CollectedTexts collect) {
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
  PartRewriter rewriter(find_edits, people, collect);
  parsers::ZipWriter writer;
  // Each XML part is written twice as it is read: as rewritten, and as it was, for a part
  // that nothing changes leaves as it came. Only the one kept stays.
  parsers::ZipWriter unchanged;
  bool has_main = false;
  std::optional<std::string> main_name;
  std::vector<std::string> names = reader->names();
  // The main part comes first so that its text leads the collected text.
  main_name = main_part(root_children(*reader, "_rels/.rels"));
  if (!main_name) main_name = "word/document.xml";
  std::stable_partition(names.begin(), names.end(), [&](const std::string& n) { return n == *main_name; });

  // What cannot be rewritten leaves the package when encoding; a decoded file keeps all.
  Removal removal;
  const bool clear = people == DocumentPeople::Clear;
  if (clear) {
    for (const auto& name : names)
      if (is_unrewritable_entry(name) && name.back() != '/') removal.entries.insert(name);
    for (const auto& name : names) {
      const auto source = source_of_rels(name);
      if (!source) continue;
      for (const auto& rel : root_children(*reader, name)) drops_relationship(rel.first_child(), *source, removal);
    }
  }

  for (const std::string& name : names) {
    if (removal.entries.count(name)) continue;
    if (!is_xml_part(name) || name.back() == '/') {
      std::optional<std::string> content = read_or_refuse(*reader, name);
      if (content) writer.add(name, *content);
      continue;
    }
    EntryInput in(*reader, name);
    if (!in.exists()) continue;
    // The part as it was goes into a second writer as it is read: a part that nothing
    // changes leaves as it came, and only the copy kept stays.
    unchanged.begin(name);
    in.copy_into([&](std::string_view piece) { unchanged.write(piece); });
    XmlTokens tokens([&] { return in.next(); });
    // A part that turns out damaged leaves nothing in the collected text.
    const size_t before_size = result.text_before.size(), after_size = result.text_after.size();
    PartNotes notes{result.text_before, result.text_after, {}, {}};
    rewriter.notes_into(notes);
    const auto source = source_of_rels(name);
    const auto ids = clear ? removal.ids.find(name) : removal.ids.end();
    bool changed = false;
    bool damaged = false;
    std::string root_name;
    if (!is_utf8_markup(tokens.head())) {
      // Read whole, as the XML reader converts it first.
      unchanged.abandon();
      in.copy_into(nullptr);
      std::string content = tokens.rest();
      for (std::string_view piece = in.next(); !piece.empty(); piece = in.next()) content += piece;
      pugi::xml_document doc;
      if (!parse_xml(doc, name, content)) {
        damaged = true;
      } else {
        root_name = local_name(doc.document_element());
        changed = clear && clear_people(name, doc.document_element());
        if (clear) {
          changed |= drop_comments(doc);
          if (source) changed |= drop_relationships(doc, *source, removal);
          if (ids != removal.ids.end()) changed |= drop_references(doc.document_element(), ids->second);
          if (name == "[Content_Types].xml") changed |= drop_content_types(doc, removal);
        }
        changed |= rewriter.rewrite(doc.document_element());
        writer.add(name, changed ? serialise(doc) : content);
      }
    } else {
      StreamedPart::Setup setup;
      setup.name = name;
      setup.clear = clear;
      if (clear && source) setup.rels_source = source;
      setup.content_types = clear && name == "[Content_Types].xml";
      setup.ids = ids != removal.ids.end() ? &ids->second : nullptr;
      setup.removal = &removal;
      writer.begin(name);
      StreamedPart part(std::move(setup), rewriter, [&](std::string_view piece) { writer.write(piece); });
      try {
        changed = part.run(tokens);
        root_name = part.root_name();
      } catch (const DamagedPart&) {
        damaged = true;
        in.drain();
      }
      in.copy_into(nullptr);
      if (damaged) {
        writer.abandon();
        unchanged.abandon();
      } else if (changed) {
        writer.end();
        unchanged.abandon();
      } else {
        writer.abandon();
        unchanged.end();
        writer.add_last_of(unchanged);
      }
    }
    if (damaged) {
      result.text_before.resize(before_size);
      result.text_after.resize(after_size);
      // A damaged part besides the document itself is no text any reader shows, and it
      // cannot be cleaned: it leaves with what cannot be rewritten.
      if (name == *main_name || !clear) throw UnreadableFileError(kNotWord);
      removal.entries.insert(name);
      continue;
    }
    if (name == *main_name) has_main = root_name == "document";
    result.text_before += notes.others_before;
    result.text_after += notes.others_after;
  }
  if (!has_main) throw UnreadableFileError(kNotWord);
  for (const auto& name : names)
    if (removal.entries.count(name)) result.removed.push_back(name);
  result.bytes = writer.finish();
  return result;
}

}  // namespace velmora::originals

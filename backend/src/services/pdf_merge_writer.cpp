#include "services/pdf_merge_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "parsers/pdf_actions.h"
#include "parsers/pdf_mupdf.h"
#include "storage/safe_write.h"
#include "util/ids.h"

namespace velmora::services {

namespace fs = std::filesystem;
namespace mupdf = parsers::mupdf;

namespace {

// The output goes to disk in pieces of about this size.
constexpr size_t kFlushBytes = size_t{1} << 20;
// Parsed objects of the input already written are let go after this many more objects: a
// long document's objects are never all held at once, and an object stream whose members
// are wanted again is read again at most once per round.
constexpr int kObjectsBetweenClears = 8192;
// Direct objects nested deeper than any real file nests them are written as null.
constexpr int kMaxDepth = 100;
constexpr int64_t kPagesBetweenStopChecks = 1024;
// The output's catalog and page tree, written last under these numbers.
constexpr int32_t kCatalog = 1;
constexpr int32_t kPageTree = 2;
// The attributes a page inherits from the page tree, set on the page itself.
constexpr int kInheritable = 4;

const char* const kHeader = "%PDF-1.3\n%\xE2\xE3\xCF\xD3\n";

bool is_action_key(const char* key) {
  return std::strcmp(key, "A") == 0 || std::strcmp(key, "Next") == 0 || std::strcmp(key, "OpenAction") == 0;
}

/// A name as PDF writes it: bytes outside the printable range, delimiters and "#" as #xx.
void append_name(std::string& out, const char* name) {
  out += '/';
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    const unsigned char c = *p;
    if (c < 0x21 || c > 0x7e || std::strchr("()<>[]{}/%#", c)) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "#%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
}

/// A string as PDF writes it: literal when it is printable text, else in hexadecimal.
void append_string(std::string& out, const char* data, size_t size) {
  bool printable = true;
  for (size_t i = 0; printable && i < size; ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    printable = c >= 0x20 && c < 0x7f;
  }
  if (printable) {
    out += '(';
    for (size_t i = 0; i < size; ++i) {
      if (data[i] == '(' || data[i] == ')' || data[i] == '\\') out += '\\';
      out += data[i];
    }
    out += ')';
    return;
  }
  static const char digits[] = "0123456789ABCDEF";
  out += '<';
  for (size_t i = 0; i < size; ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  out += '>';
}

void append_real(std::string& out, float value) {
  if (!std::isfinite(value)) value = 0;
  // MuPDF's shortest form that reads back as the same number, never with an exponent.
  char text[64];
  fz_snprintf(text, sizeof text, "%g", value);
  out += text;
}

}  // namespace

struct MergeOutput {
  explicit MergeOutput(const fs::path& target) : file(target) { put(kHeader); }

  uint64_t tell() const { return flushed + buffer.size(); }
  void put(std::string_view bytes) {
    if (bytes.size() >= kFlushBytes) {
      // A large stream goes to the file as it is, without a copy in the buffer.
      flush();
      file.write(bytes);
      flushed += bytes.size();
      return;
    }
    buffer.append(bytes);
    if (buffer.size() >= kFlushBytes) flush();
  }
  void flush() {
    file.write(buffer);
    flushed += buffer.size();
    buffer.clear();
  }
  int32_t new_number() {
    offsets.push_back(0);
    return static_cast<int32_t>(offsets.size() - 1);
  }
  void begin_object(int32_t number) {
    offsets[static_cast<size_t>(number)] = tell();
    put(std::to_string(number));
    put(" 0 obj\n");
  }

  storage::AtomicFileWriter file;
  std::string buffer;
  uint64_t flushed = 0;
  // Where each object starts, by its number; 0 is the free head, 1 and 2 come at the end.
  std::vector<uint64_t> offsets{0, 0, 0};
  // The output's pages in order, as object numbers.
  std::vector<int32_t> kids;
  // The highest version of the inputs, as MuPDF counts it (17 for 1.7).
  int version = 13;
};

namespace {

/// What a page inherits from the nodes above it (each kept, or null), in the order of
/// kInheritableKeys.
using Inherited = std::array<pdf_obj*, kInheritable>;

/// A page as the walk of the page tree found it, in a few bytes however long the document:
/// its object number (or, for a page written inside its parent's Kids, minus one less its
/// place among such pages) and which of the inherited sets applies to it.
struct PageEntry {
  int32_t number = 0;
  int32_t inherited = 0;
};

/// One input's pages, and the copy of some of them and the objects they reach into an output.
class InputCopy {
 public:
  InputCopy(fz_context* ctx, pdf_document* doc) : m_ctx(ctx), m_doc(doc) { m_inherited.push_back(Inherited{}); }
  ~InputCopy() {
    for (const Inherited& set : m_inherited)
      for (pdf_obj* value : set) pdf_drop_obj(m_ctx, value);
    for (pdf_obj* page : m_direct_pages) pdf_drop_obj(m_ctx, page);
  }
  InputCopy(const InputCopy&) = delete;
  InputCopy& operator=(const InputCopy&) = delete;

  /// Finds the pages; false when the document has no page tree to walk (its catalog or
  /// tree root cannot be read).
  bool walk_page_tree();
  size_t page_count() const { return m_pages.size(); }
  /// Copies the pages at [first, last) of the tree's order into `out`, each with what it
  /// reaches; the objects are numbered afresh for each output.
  int64_t copy_pages(MergeOutput& out, size_t first, size_t last, const std::function<void()>& check_stop);

 private:
  /// Looks at one entry of the tree: a page is noted, a node not met before is pushed.
  struct Frame {
    pdf_obj* kids;  // kept
    int next;
    int count;
    int32_t inherited;
  };
  void visit(pdf_obj* node, int32_t inherited, std::vector<Frame>& frames, std::vector<bool>& seen);
  int32_t inherited_index(const Inherited& set);

  pdf_obj* load(int number);
  void set_target(int number, int32_t target);
  int32_t target_of(pdf_obj* ref);
  bool is_active_action(pdf_obj* obj);
  void append_object(pdf_obj* obj, int depth);
  void append_dict(pdf_obj* dict, int depth, const Inherited* page, int64_t stream_length);
  bool is_stream_reference(pdf_obj* obj);
  void append_contents(pdf_obj* value);
  void write_object(int number, int32_t target);
  void write_page(const PageEntry& page, int32_t target);
  void drain();
  void clear_parsed_objects();

  fz_context* m_ctx;
  pdf_document* m_doc;
  MergeOutput* m_out = nullptr;  // the output being written
  std::vector<PageEntry> m_pages;
  // The distinct sets of inherited attributes (the first: none), and where each is.
  std::vector<Inherited> m_inherited;
  std::map<Inherited, int32_t> m_inherited_index;
  // Pages written inside their parent's Kids instead of as objects of their own (kept).
  std::vector<pdf_obj*> m_direct_pages;
  // The output number of each input object: 0 not yet decided, -1 written as null; and the
  // objects decided, so that the next output starts afresh without a pass over them all.
  std::vector<int32_t> m_target;
  std::vector<int> m_decided;
  // Input objects given a number but not yet written.
  std::vector<int> m_pending;
  std::string m_text;
  int m_since_clear = 0;
};

pdf_obj* const kInheritableKeys[kInheritable] = {PDF_NAME(Resources), PDF_NAME(MediaBox), PDF_NAME(CropBox),
                                                 PDF_NAME(Rotate)};

int32_t InputCopy::inherited_index(const Inherited& set) {
  // The values are kept while the table holds them, so no other object takes their place.
  if (auto it = m_inherited_index.find(set); it != m_inherited_index.end()) return it->second;
  Inherited kept{};
  for (int k = 0; k < kInheritable; ++k) kept[k] = pdf_keep_obj(m_ctx, set[k]);
  const auto index = static_cast<int32_t>(m_inherited.size());
  m_inherited.push_back(kept);
  m_inherited_index.emplace(kept, index);
  return index;
}

void InputCopy::visit(pdf_obj* node, int32_t inherited, std::vector<Frame>& frames, std::vector<bool>& seen) {
  fz_context* ctx = m_ctx;
  pdf_obj* kids = nullptr;
  int count = -1;
  int number = 0;
  bool dict = false;
  bool leaf_type = false;
  Inherited own{};
  try {
    mupdf::run(ctx, [&] {
      number = pdf_is_indirect(ctx, node) ? pdf_to_num(ctx, node) : 0;
      dict = pdf_is_dict(ctx, node);
      if (!dict) return;
      kids = pdf_dict_get(ctx, node, PDF_NAME(Kids));
      count = pdf_is_array(ctx, kids) ? pdf_array_len(ctx, kids) : -1;
      leaf_type = pdf_name_eq(ctx, pdf_dict_get(ctx, node, PDF_NAME(Type)), PDF_NAME(Page));
      for (int k = 0; k < kInheritable; ++k) own[k] = pdf_dict_get(ctx, node, kInheritableKeys[k]);
    });
  } catch (const mupdf::Error&) {
    return;
  }
  if (!dict) return;
  if (count < 0 || leaf_type) {
    // A page; what it sets itself is taken from it when it is written.
    PageEntry page;
    page.inherited = inherited;
    if (number > 0) {
      page.number = number;
    } else {
      m_direct_pages.push_back(pdf_keep_obj(ctx, node));
      page.number = -static_cast<int32_t>(m_direct_pages.size());
    }
    m_pages.push_back(page);
    // Each page's object was read to tell it from a node of the tree; those of a long
    // document are let go as the walk goes (the walk keeps the Kids it is going through).
    if (m_pages.size() % kObjectsBetweenClears == 0) clear_parsed_objects();
    return;
  }
  if (number > 0) {
    // A node met twice makes a loop: its pages are taken once.
    if (static_cast<size_t>(number) >= seen.size()) seen.resize(static_cast<size_t>(number) + 1);
    if (seen[static_cast<size_t>(number)]) return;
    seen[static_cast<size_t>(number)] = true;
  }
  Inherited set = m_inherited[static_cast<size_t>(inherited)];
  for (int k = 0; k < kInheritable; ++k)
    if (own[k]) set[k] = own[k];
  frames.push_back(Frame{pdf_keep_obj(ctx, kids), 0, count, inherited_index(set)});
}

bool InputCopy::walk_page_tree() {
  fz_context* ctx = m_ctx;
  pdf_obj* root = nullptr;
  try {
    mupdf::run(ctx, [&] { root = pdf_keep_obj(ctx, pdf_dict_getp(ctx, pdf_trailer(ctx, m_doc), "Root/Pages")); });
  } catch (const mupdf::Error&) {
    return false;
  }
  if (!root) return false;
  std::vector<Frame> frames;
  std::vector<bool> seen;
  visit(root, 0, frames, seen);
  pdf_drop_obj(ctx, root);
  while (!frames.empty()) {
    Frame& frame = frames.back();
    if (frame.next >= frame.count) {
      pdf_drop_obj(ctx, frame.kids);
      frames.pop_back();
      continue;
    }
    pdf_obj* kid = nullptr;
    const int at = frame.next++;
    const int32_t inherited = frame.inherited;
    try {
      mupdf::run(ctx, [&] { kid = pdf_keep_obj(ctx, pdf_array_get(ctx, frame.kids, at)); });
    } catch (const mupdf::Error&) {
      continue;
    }
    // `frame` may move as visit pushes.
    visit(kid, inherited, frames, seen);
    pdf_drop_obj(ctx, kid);
  }
  return true;
}

pdf_obj* InputCopy::load(int number) {
  pdf_obj* obj = nullptr;
  try {
    mupdf::run(m_ctx, [&] { obj = pdf_load_object(m_ctx, m_doc, number); });
  } catch (const mupdf::Error&) {
    return nullptr;  // a missing or broken object reads as null, as readers take it
  }
  return obj;
}

void InputCopy::set_target(int number, int32_t target) {
  int32_t& entry = m_target[static_cast<size_t>(number)];
  if (entry == 0) m_decided.push_back(number);
  entry = target;
}

int32_t InputCopy::target_of(pdf_obj* ref) {
  const int number = pdf_to_num(m_ctx, ref);
  if (number <= 0) return -1;
  if (static_cast<size_t>(number) >= m_target.size()) {
    // A repair may have found objects beyond the table the document started with.
    int length = 0;
    try {
      mupdf::run(m_ctx, [&] { length = pdf_xref_len(m_ctx, m_doc); });
    } catch (const mupdf::Error&) {
    }
    if (number >= length) return -1;
    m_target.resize(static_cast<size_t>(length), 0);
  }
  if (const int32_t target = m_target[static_cast<size_t>(number)]; target != 0) return target;
  set_target(number, -1);
  pdf_obj* obj = load(number);
  bool copy = obj && !pdf_is_null(m_ctx, obj);
  if (copy && pdf_is_dict(m_ctx, obj)) {
    // The input's page tree and catalog stay behind, and so does a page its tree does not
    // hold: copying one would bring the whole input along.
    pdf_obj* type = pdf_dict_get(m_ctx, obj, PDF_NAME(Type));
    if (type && !pdf_is_indirect(m_ctx, type) &&
        (pdf_name_eq(m_ctx, type, PDF_NAME(Page)) || pdf_name_eq(m_ctx, type, PDF_NAME(Pages)) ||
         pdf_name_eq(m_ctx, type, PDF_NAME(Catalog))))
      copy = false;
  }
  pdf_drop_obj(m_ctx, obj);
  if (!copy) return -1;
  const int32_t target = m_out->new_number();
  m_target[static_cast<size_t>(number)] = target;
  m_pending.push_back(number);
  return target;
}

bool InputCopy::is_active_action(pdf_obj* obj) {
  bool active = false;
  try {
    mupdf::run(m_ctx, [&] {
      if (!pdf_is_dict(m_ctx, obj)) return;
      pdf_obj* type = pdf_dict_get(m_ctx, obj, PDF_NAME(S));
      active = pdf_is_name(m_ctx, type) && parsers::is_active_action_type(pdf_to_name(m_ctx, type));
    });
  } catch (const mupdf::Error&) {
    return false;  // what cannot be read runs nothing either
  }
  return active;
}

void InputCopy::append_object(pdf_obj* obj, int depth) {
  fz_context* ctx = m_ctx;
  // Every test below looks at `obj` itself: a reference is never followed here.
  if (!obj) {
    m_text += "null";
  } else if (pdf_is_indirect(ctx, obj)) {
    const int32_t target = target_of(obj);
    m_text += target > 0 ? std::to_string(target) + " 0 R" : "null";
  } else if (depth > kMaxDepth || pdf_is_null(ctx, obj)) {
    m_text += "null";
  } else if (pdf_is_bool(ctx, obj)) {
    m_text += pdf_to_bool(ctx, obj) ? "true" : "false";
  } else if (pdf_is_int(ctx, obj)) {
    m_text += std::to_string(pdf_to_int64(ctx, obj));
  } else if (pdf_is_real(ctx, obj)) {
    append_real(m_text, pdf_to_real(ctx, obj));
  } else if (pdf_is_name(ctx, obj)) {
    append_name(m_text, pdf_to_name(ctx, obj));
  } else if (pdf_is_string(ctx, obj)) {
    append_string(m_text, pdf_to_str_buf(ctx, obj), pdf_to_str_len(ctx, obj));
  } else if (pdf_is_array(ctx, obj)) {
    m_text += '[';
    const int length = pdf_array_len(ctx, obj);
    for (int i = 0; i < length; ++i) {
      if (i > 0) m_text += ' ';
      append_object(pdf_array_get(ctx, obj, i), depth + 1);
    }
    m_text += ']';
  } else if (pdf_is_dict(ctx, obj)) {
    append_dict(obj, depth, nullptr, -1);
  } else {
    m_text += "null";
  }
}

void InputCopy::append_dict(pdf_obj* dict, int depth, const Inherited* page, int64_t stream_length) {
  fz_context* ctx = m_ctx;
  const bool active = is_active_action(dict);
  bool has[kInheritable] = {};
  bool typed = false;
  m_text += "<<";
  const int length = pdf_dict_len(ctx, dict);
  for (int i = 0; i < length; ++i) {
    pdf_obj* key = pdf_dict_get_key(ctx, dict, i);
    pdf_obj* value = pdf_dict_get_val(ctx, dict, i);
    if (!pdf_is_name(ctx, key)) continue;
    const char* name = pdf_to_name(ctx, key);
    // Additional actions run by themselves (on opening, closing, printing, keystrokes);
    // script, launch, import and submit actions lose what they would run.
    if (std::strcmp(name, "AA") == 0) continue;
    if (active && parsers::is_active_action_payload_key(name)) continue;
    if (is_action_key(name) && is_active_action(value)) continue;
    // The page's parent is the output's page tree, and it has no kids (a damaged file's
    // page that lists some would be read as a node of the tree); the stream's length is
    // what is copied.
    if (page && (std::strcmp(name, "Parent") == 0 || std::strcmp(name, "Kids") == 0)) continue;
    if (stream_length >= 0 && std::strcmp(name, "Length") == 0) continue;
    if (page) {
      typed = typed || pdf_name_eq(ctx, key, PDF_NAME(Type));
      for (int k = 0; k < kInheritable; ++k)
        if (pdf_name_eq(ctx, key, kInheritableKeys[k])) has[k] = true;
    }
    if (page && std::strcmp(name, "Contents") == 0) {
      append_contents(value);
      continue;
    }
    append_name(m_text, name);
    m_text += ' ';
    append_object(value, depth + 1);
  }
  if (page) {
    // A leaf of the tree is a page even when it does not say so; the output's tree says it.
    if (!typed) m_text += "/Type/Page";
    m_text += "/Parent " + std::to_string(kPageTree) + " 0 R";
    for (int k = 0; k < kInheritable; ++k) {
      if (has[k] || !(*page)[k]) continue;
      append_name(m_text, pdf_to_name(ctx, kInheritableKeys[k]));
      m_text += ' ';
      append_object((*page)[k], depth + 1);
    }
  }
  if (stream_length >= 0) m_text += "/Length " + std::to_string(stream_length);
  m_text += ">>";
}

bool InputCopy::is_stream_reference(pdf_obj* obj) {
  if (!pdf_is_indirect(m_ctx, obj)) return false;
  bool stream = false;
  try {
    mupdf::run(m_ctx, [&] { stream = pdf_obj_num_is_stream(m_ctx, m_doc, pdf_to_num(m_ctx, obj)); });
  } catch (const mupdf::Error&) {
    return false;
  }
  return stream;
}

void InputCopy::append_contents(pdf_obj* value) {
  // A page's contents are streams; whatever else a damaged file has there (a missing
  // object, a number) is left out rather than written as an entry no reader can draw.
  if (is_stream_reference(value)) {
    const int32_t target = target_of(value);
    if (target > 0) m_text += "/Contents " + std::to_string(target) + " 0 R";
    return;
  }
  // An array of them may stand in an object of its own; it is written in the page.
  pdf_obj* loaded = pdf_is_indirect(m_ctx, value) ? load(pdf_to_num(m_ctx, value)) : nullptr;
  pdf_obj* array = loaded ? loaded : value;
  if (!pdf_is_indirect(m_ctx, array) && pdf_is_array(m_ctx, array)) {
    std::string streams;
    const int length = pdf_array_len(m_ctx, array);
    for (int i = 0; i < length; ++i) {
      pdf_obj* item = pdf_array_get(m_ctx, array, i);
      if (!is_stream_reference(item)) continue;
      const int32_t target = target_of(item);
      if (target > 0) streams += (streams.empty() ? "" : " ") + std::to_string(target) + " 0 R";
    }
    m_text += "/Contents [" + streams + "]";
  }
  pdf_drop_obj(m_ctx, loaded);
}

void InputCopy::write_object(int number, int32_t target) {
  pdf_obj* obj = load(number);
  bool stream = false;
  fz_buffer* data = nullptr;
  try {
    mupdf::run(m_ctx, [&] {
      stream = obj && pdf_is_dict(m_ctx, obj) && pdf_obj_num_is_stream(m_ctx, m_doc, number);
      if (stream) data = pdf_load_raw_stream_number(m_ctx, m_doc, number);
    });
  } catch (const mupdf::Error&) {
    pdf_drop_obj(m_ctx, obj);
    throw UnreadableInputError();  // a stream that cannot be read cannot be copied whole
  }
  unsigned char* bytes = nullptr;
  const size_t size = data ? fz_buffer_storage(m_ctx, data, &bytes) : 0;
  m_text.clear();
  if (stream)
    append_dict(obj, 0, nullptr, static_cast<int64_t>(size));
  else
    append_object(obj, 0);
  pdf_drop_obj(m_ctx, obj);
  m_out->begin_object(target);
  m_out->put(m_text);
  if (stream) {
    m_out->put("\nstream\n");
    m_out->put(std::string_view(reinterpret_cast<const char*>(bytes), size));
    m_out->put("\nendstream");
    fz_drop_buffer(m_ctx, data);
  }
  m_out->put("\nendobj\n");
  ++m_since_clear;
}

void InputCopy::write_page(const PageEntry& page, int32_t target) {
  pdf_obj* loaded = page.number > 0 ? load(page.number) : nullptr;
  pdf_obj* obj = page.number > 0 ? loaded : m_direct_pages[static_cast<size_t>(-page.number - 1)];
  m_text.clear();
  if (obj && pdf_is_dict(m_ctx, obj))
    append_dict(obj, 0, &m_inherited[static_cast<size_t>(page.inherited)], -1);
  else
    m_text += "<</Type/Page/Parent " + std::to_string(kPageTree) + " 0 R>>";
  pdf_drop_obj(m_ctx, loaded);
  m_out->begin_object(target);
  m_out->put(m_text);
  m_out->put("\nendobj\n");
  ++m_since_clear;
}

void InputCopy::drain() {
  while (!m_pending.empty()) {
    const int number = m_pending.back();
    m_pending.pop_back();
    write_object(number, m_target[static_cast<size_t>(number)]);
  }
  if (m_since_clear >= kObjectsBetweenClears) clear_parsed_objects();
}

void InputCopy::clear_parsed_objects() {
  m_since_clear = 0;
  // Only objects nothing else holds go; they are read again from the file when wanted.
  try {
    mupdf::run(m_ctx, [&] { pdf_clear_xref(m_ctx, m_doc); });
  } catch (const mupdf::Error&) {
  }
}

int64_t InputCopy::copy_pages(MergeOutput& out, size_t first, size_t last, const std::function<void()>& check_stop) {
  last = std::min(last, m_pages.size());
  if (first >= last) return 0;
  int length = 0;
  try {
    mupdf::run(m_ctx, [&] { length = pdf_xref_len(m_ctx, m_doc); });
  } catch (const mupdf::Error&) {
    throw UnreadableInputError();
  }
  // What an earlier output numbered means nothing in this one.
  m_out = &out;
  for (const int number : m_decided) m_target[static_cast<size_t>(number)] = 0;
  m_decided.clear();
  m_pending.clear();
  if (m_target.size() < static_cast<size_t>(std::max(length, 0))) m_target.resize(static_cast<size_t>(length), 0);
  // Every page gets its number first, so a link or an annotation of one page that names
  // another page of the output finds it.
  std::vector<int32_t> numbers;
  numbers.reserve(last - first);
  for (size_t i = first; i < last; ++i) {
    const int number = m_pages[i].number;
    if (number > 0 && static_cast<size_t>(number) < m_target.size() && m_target[static_cast<size_t>(number)] == 0) {
      set_target(number, out.new_number());
      numbers.push_back(m_target[static_cast<size_t>(number)]);
    } else {
      // A page the tree lists twice is copied twice: each copy is a page of its own.
      numbers.push_back(out.new_number());
    }
  }
  for (size_t i = first; i < last; ++i) {
    if ((i - first) % kPagesBetweenStopChecks == kPagesBetweenStopChecks - 1) check_stop();
    write_page(m_pages[i], numbers[i - first]);
    drain();
  }
  out.kids.insert(out.kids.end(), numbers.begin(), numbers.end());
  return static_cast<int64_t>(last - first);
}

/// A MuPDF document open on a file, closed (with its context) when dropped.
struct OpenInput {
  mupdf::ContextPtr ctx;
  FILE* file = nullptr;
  pdf_document* doc = nullptr;
  ~OpenInput() {
    if (doc) pdf_drop_document(ctx.get(), doc);
    ctx.reset();
    if (file) std::fclose(file);
  }
};

}  // namespace

/// An input open for copying: its document, and its pages as the walk of its tree found them.
/// The copy goes before the document it reads.
struct PageSourceState {
  OpenInput in;
  std::unique_ptr<InputCopy> copy;
  int version = 0;
};

PdfPageSource::PdfPageSource(const fs::path& input) : m_state(std::make_unique<PageSourceState>()) {
  OpenInput& in = m_state->in;
  // Stored inputs are never reached through a link.
  const int fd = storage::open_no_follow(input, O_RDONLY);
  if (fd < 0) throw UnreadableInputError();
  in.file = ::fdopen(fd, "rb");
  if (!in.file) {
    ::close(fd);
    throw UnreadableInputError();
  }
  std::error_code ec;
  const auto size = fs::file_size(input, ec);
  try {
    in.ctx = mupdf::new_context(mupdf::heap_limit_for(ec ? 0 : static_cast<size_t>(size)));
  } catch (const mupdf::Error&) {
    throw UnreadableInputError();
  }
  fz_context* ctx = in.ctx.get();
  bool locked = false;
  int version = 0;
  try {
    mupdf::run(ctx, [&] {
      fz_stream* stream = fz_open_file_ptr_no_close(ctx, in.file);
      fz_try(ctx) { in.doc = pdf_open_document_with_stream(ctx, stream); }
      fz_always(ctx) { fz_drop_stream(ctx, stream); }
      fz_catch(ctx) { fz_rethrow(ctx); }
      locked = pdf_needs_password(ctx, in.doc) && !pdf_authenticate_password(ctx, in.doc, "");
      version = pdf_version(ctx, in.doc);
    });
  } catch (const mupdf::Error&) {
    throw UnreadableInputError();
  }
  if (locked) throw UnreadableInputError();
  m_state->version = version;
  m_state->copy = std::make_unique<InputCopy>(ctx, in.doc);
  // Without a page tree to walk the document has no pages, as its page count said when it
  // was added; but a file rebuilt from its pieces without a single page is not one to read.
  if (!m_state->copy->walk_page_tree() || m_state->copy->page_count() == 0) {
    if (in.doc->repair_attempted) throw UnreadableInputError();
  }
}

PdfPageSource::~PdfPageSource() = default;

int64_t PdfPageSource::page_count() const { return static_cast<int64_t>(m_state->copy->page_count()); }

PdfMergeWriter::PdfMergeWriter(const fs::path& target) : m_out(std::make_unique<MergeOutput>(target)) {}

PdfMergeWriter::~PdfMergeWriter() = default;

int64_t PdfMergeWriter::append(const fs::path& input, const std::function<void()>& check_stop) {
  check_stop();
  PdfPageSource source(input);
  return append_pages(source, 1, source.page_count(), check_stop);
}

int64_t PdfMergeWriter::append_pages(PdfPageSource& source, int64_t first, int64_t last,
                                     const std::function<void()>& check_stop) {
  const int64_t count = source.page_count();
  first = std::max<int64_t>(first, 1);
  last = std::min(last, count);
  m_out->version = std::max(m_out->version, source.m_state->version);
  if (first > last) return 0;
  return source.m_state->copy->copy_pages(*m_out, static_cast<size_t>(first - 1), static_cast<size_t>(last),
                                          check_stop);
}

int64_t PdfMergeWriter::finish() {
  MergeOutput& out = *m_out;
  out.begin_object(kCatalog);
  out.put("<</Type/Catalog/Pages " + std::to_string(kPageTree) + " 0 R>>\nendobj\n");
  out.begin_object(kPageTree);
  out.put("<</Type/Pages/Count " + std::to_string(out.kids.size()) + "/Kids[");
  for (size_t i = 0; i < out.kids.size(); ++i) {
    if (i > 0) out.put(" ");
    out.put(std::to_string(out.kids[i]));
    out.put(" 0 R");
  }
  out.put("]>>\nendobj\n");
  const uint64_t xref = out.tell();
  const size_t count = out.offsets.size();
  out.put("xref\n0 " + std::to_string(count) + "\n0000000000 65535 f \n");
  char line[32];
  for (size_t number = 1; number < count; ++number) {
    std::snprintf(line, sizeof line, "%010llu 00000 n \n", static_cast<unsigned long long>(out.offsets[number]));
    out.put(line);
  }
  // A file identifier of its own: the file is a new one, not a version of any input.
  const std::string id = "<" + random_hex(16) + ">";
  out.put("trailer\n<</Size " + std::to_string(count) + "/Root " + std::to_string(kCatalog) + " 0 R/ID[" + id + id +
          "]>>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n");
  out.flush();
  const uint64_t size = out.tell();
  // The header names the highest version among the inputs, known only now.
  const int v = std::clamp(out.version, 10, 29);
  const char version[3] = {static_cast<char>('0' + v / 10), '.', static_cast<char>('0' + v % 10)};
  out.file.write_at(5, std::string_view(version, 3));
  out.file.commit();
  return static_cast<int64_t>(size);
}

}  // namespace velmora::services

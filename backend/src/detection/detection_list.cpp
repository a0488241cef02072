/*
 * Packs findings into small fixed-size items and rebuilds full detections from them on request.
 * Adding compares a finding's text and context with what its piece yields and keeps a copy in a
 * side record only where they differ; reading starts from the stored fields and cuts whatever was
 * not copied from the text the caller hands in. Callers must therefore pass text that matches what
 * the finding was added from, or the rebuilt strings will be different ones.
 */
#include "detection/detection_list.h"

#include <algorithm>
#include <stdexcept>

namespace velmora::engine {

namespace {

// UTF-8 of a slice of the text as to_utf8(to_u32(...)) would give it, which is the slice
// itself unless the text holds malformed bytes.
std::string well_formed(std::string_view slice) {
  if (std::all_of(slice.begin(), slice.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::string(slice);
  return to_utf8(to_u32(slice));
}

}  // namespace

// Returns the position of `name`, appending it when new. The limit is tested before growing, so
// the cast to the narrower index loses nothing: with 255 for sources, the last index given out is
// 254.
uint16_t DetectionList::intern(std::vector<std::string>& names, std::string_view name, size_t limit) {
  auto it = std::find(names.begin(), names.end(), name);
  if (it != names.end()) return static_cast<uint16_t>(it - names.begin());
  if (names.size() >= limit) throw std::length_error("too many kinds of detection");
  names.emplace_back(name);
  return static_cast<uint16_t>(names.size() - 1);
}

void DetectionList::add(const Detection& d, std::u32string_view piece, size_t offset) {
  // A reversed span would wrap the unsigned length, and a sum above 32 bits would be cut by the
  // casts below.
  if (d.end < d.start || offset + d.end > UINT32_MAX) throw std::length_error("detection span out of range");
  Item item;
  item.start = static_cast<uint32_t>(offset + d.start);
  item.length = static_cast<uint32_t>(d.end - d.start);
  item.confidence = d.confidence;
  item.category = intern(m_categories, d.category, UINT16_MAX);
  item.source = static_cast<uint8_t>(intern(m_sources, d.source, UINT8_MAX));
  item.ambiguous = d.ambiguous;
  Extra extra;
  // The size test comes first because `substr` throws on a start beyond the piece; a span reaching
  // past the piece keeps its own strings.
  if (d.end > piece.size() || d.text != utf8_of(piece.substr(d.start, d.end - d.start))) {
    extra.own_text = true;
    extra.text = d.text;
  }
  if (d.end > piece.size() || d.context != context_snippet(piece, d.start, d.end)) {
    extra.own_context = true;
    extra.context = d.context;
  }
  extra.aliases = d.aliases;
  extra.role = d.role;
  if (extra.own_text || extra.own_context || !extra.aliases.empty() || extra.role) {
    // `kNone` marks an item without a record, so it must never become a real index.
    if (m_extras.size() >= kNone) throw std::length_error("too many detections");
    item.extra = static_cast<uint32_t>(m_extras.size());
    m_extras.push_back(std::move(extra));
  }
  // Also true for the empty list, so `back()` below has a chunk to refer to. Item 32767 fills the
  // first chunk; item 32768 opens the second at slot 0.
  if (m_size % kChunk == 0) {
    m_chunks.emplace_back();
    if (m_chunks.size() > 1) m_chunks.back().reserve(kChunk);  // a long list: its chunks fill up
  }
  m_chunks.back().push_back(item);
  ++m_size;
}

const DetectionList::Extra* DetectionList::extra_of(size_t i) const {
  const uint32_t extra = item(i).extra;
  return extra == kNone ? nullptr : &m_extras[extra];
}

Detection DetectionList::base(size_t i) const {
  const Item& item = this->item(i);
  Detection d;
  d.category = m_categories[item.category];
  d.confidence = item.confidence;
  d.ambiguous = item.ambiguous;
  d.source = m_sources[item.source];
  d.start = item.start;
  d.end = item.start + item.length;
  if (item.extra != kNone) {
    const Extra& extra = m_extras[item.extra];
    if (extra.own_text) d.text = extra.text;
    if (extra.own_context) d.context = extra.context;
    d.aliases = extra.aliases;
    d.role = extra.role;
  }
  return d;
}

Detection DetectionList::in_piece(size_t i, std::u32string_view piece, size_t offset) const {
  Detection d = base(i);
  // Stored offsets count from the start of the whole text: start 1012 in a piece at 1000 becomes
  // 12. A span before the piece would wrap.
  d.start -= offset;
  d.end -= offset;
  const Extra* extra = extra_of(i);
  if (!extra || !extra->own_text) d.text = utf8_of(piece.substr(d.start, d.end - d.start));
  if (!extra || !extra->own_context) d.context = context_snippet(piece, d.start, d.end);
  return d;
}

Detection DetectionList::without_context(size_t i, CodePointIndex& text) const {
  Detection d = base(i);
  const Extra* extra = extra_of(i);
  if (!extra || !extra->own_text) d.text = well_formed(text.slice(d.start, d.end));
  return d;
}

Detection DetectionList::in_text(size_t i, CodePointIndex& text) const {
  Detection d = without_context(i, text);
  const Extra* extra = extra_of(i);
  if (!extra || !extra->own_context) {
    // Near the start of the text the unsigned subtraction would wrap, so the window begins at 0
    // instead.
    const size_t from = d.start > CONTEXT_RADIUS ? d.start - CONTEXT_RADIUS : 0;
    d.context = well_formed(text.slice(from, d.end + CONTEXT_RADIUS));
  }
  return d;
}

void DetectionList::shrink_to_fit() {
  // A new chunk is opened only once the previous one is full, so only the last is worth trimming.
  if (!m_chunks.empty()) m_chunks.back().shrink_to_fit();
  m_extras.shrink_to_fit();
}

void DetectionList::set_aliases(size_t i, std::vector<std::string> aliases) {
  Item& item = this->item(i);
  if (item.extra == kNone) {
    // Without a record there are no aliases to clear, so none is created for an empty list.
    if (aliases.empty()) return;
    if (m_extras.size() >= kNone) throw std::length_error("too many detections");
    item.extra = static_cast<uint32_t>(m_extras.size());
    m_extras.emplace_back();
  }
  m_extras[item.extra].aliases = std::move(aliases);
}

// Span, category, source, text and context stay as they were; only the marks are overwritten, and
// empty ones clear what an existing record held.
void DetectionList::set_marks(size_t i, const Detection& d) {
  Item& item = this->item(i);
  item.confidence = d.confidence;
  item.ambiguous = d.ambiguous;
  if (item.extra == kNone) {
    if (d.aliases.empty() && !d.role) return;
    if (m_extras.size() >= kNone) throw std::length_error("too many detections");
    item.extra = static_cast<uint32_t>(m_extras.size());
    m_extras.emplace_back();
  }
  Extra& extra = m_extras[item.extra];
  extra.aliases = d.aliases;
  extra.role = d.role;
}

}  // namespace velmora::engine

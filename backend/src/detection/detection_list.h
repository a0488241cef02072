#pragma once
// The detections of a long text held compactly: a finding's text and context are read back
// from the text itself wherever they are what the text holds at its span (as they almost
// always are), so that a document with hundreds of thousands of findings holds some thirty
// bytes for each instead of hundreds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detection/detection.h"
#include "util/text.h"

namespace velmora::engine {

class DetectionList {
 public:
  /// Appends `d`, whose offsets count the code points of `piece`, a part of the whole text
  /// that begins `offset` code points into it.
  void add(const Detection& d, std::u32string_view piece, size_t offset);

  size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }
  /// Code-point offsets of the span in the whole text.
  size_t start(size_t i) const { return item(i).start; }
  size_t end(size_t i) const { return item(i).start + item(i).length; }
  std::string_view category(size_t i) const { return m_categories[item(i).category]; }
  double confidence(size_t i) const { return item(i).confidence; }

  /// The detection with offsets in `piece` (which begins `offset` code points into the text
  /// and holds the span), its text and context cut from the piece.
  Detection in_piece(size_t i, std::u32string_view piece, size_t offset) const;
  /// The detection with offsets in the whole text (`text`), its context cut from it.
  Detection in_text(size_t i, CodePointIndex& text) const;
  /// The detection without its context, its text from `text`.
  Detection without_context(size_t i, CodePointIndex& text) const;

  /// Gives back the room kept for detections not added yet: a list filled once (a piece's)
  /// holds only what it holds.
  void shrink_to_fit();

  /// Gives the detection at `i` these aliases.
  void set_aliases(size_t i, std::vector<std::string> aliases);

  /// Gives the detection at `i` the confidence, ambiguity, aliases and role of `d`.
  void set_marks(size_t i, const Detection& d);

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  /// 24 bytes: code-point offsets fit 32 bits, for every text the limits accept.
  struct Item {
    double confidence = 0.0;
    uint32_t start = 0;
    uint32_t length = 0;
    uint32_t extra = kNone;  ///< index into m_extras
    uint16_t category = 0;
    uint8_t source = 0;
    bool ambiguous = false;
  };
  /// What a detection has beyond its span: most have none of it.
  struct Extra {
    bool own_text = false;  ///< text not the span's
    bool own_context = false;
    std::string text;
    std::string context;
    std::vector<std::string> aliases;
    std::optional<std::string> role;
  };

  uint16_t intern(std::vector<std::string>& names, std::string_view name, size_t limit);
  Detection base(size_t i) const;
  const Extra* extra_of(size_t i) const;
  Item& item(size_t i) { return m_chunks[i / kChunk][i % kChunk]; }
  const Item& item(size_t i) const { return m_chunks[i / kChunk][i % kChunk]; }

  /// Items are kept in chunks of a fixed size, so that growing never copies them all.
  static constexpr size_t kChunk = size_t{1} << 15;
  std::vector<std::vector<Item>> m_chunks;
  size_t m_size = 0;
  std::vector<Extra> m_extras;
  std::vector<std::string> m_categories;
  std::vector<std::string> m_sources;
};

}  // namespace velmora::engine

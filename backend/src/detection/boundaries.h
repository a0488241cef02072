#pragma once
// No detection crosses a boundary of the text: a paragraph break (a blank line or more), a
// page break (form feed), a table cell (files' readers put a row's cells apart by tabs) or a
// part of the file (parts lie apart by blank lines). A value broken only by a line break or
// a line-end hyphen is still one value; its value key folds the break (util/text.h).
#include <string_view>
#include <vector>

#include "detection/detection.h"

namespace velmora::engine {

/// True when text[start, end) holds a boundary: a form feed, a tab, U+2029, or a line break
/// followed (after blanks) by another line break.
bool crosses_boundary(std::u32string_view text, size_t start, size_t end);

/// Cuts each detection that crosses a boundary to the piece that holds its value, when the
/// value itself lies within one piece (a label across a cell from its number); drops it when
/// the value is split, unless the largest piece is still a value of two words or more, or
/// (for numbers, addresses and e-mail) a value of its own. `text` is the detection text.
void keep_within_boundaries(std::vector<Detection>& detections, std::u32string_view text);

}  // namespace velmora::engine

#pragma once
// The edits the rewriter targets apply: every "the" becomes a token, and every run of three
// or more digits another, so that edits fall inside words, across runs and lines, and on
// the text of pages, fields, notes and metadata alike.
#include <string_view>
#include <vector>

#include "originals/text_edits.h"

namespace velmora::fuzzing {

inline std::vector<originals::TextEdit> fuzz_edits(std::u32string_view text) {
  std::vector<originals::TextEdit> edits;
  for (size_t i = 0; i < text.size();) {
    if (text.substr(i, 3) == U"the") {
      edits.push_back({i, i + 3, "[[PERSON:001]]"});
      i += 3;
      continue;
    }
    size_t end = i;
    while (end < text.size() && text[end] >= U'0' && text[end] <= U'9') ++end;
    if (end - i >= 3) {
      edits.push_back({i, end, "[[ID_NUMBER:002]]"});
      i = end;
      continue;
    }
    i = end > i ? end : i + 1;
  }
  return edits;
}

}  // namespace velmora::fuzzing

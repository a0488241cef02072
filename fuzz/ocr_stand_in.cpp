// Stands in for Tesseract in the fuzz targets: a page image "reads" as a few words laid out
// on it by its size alone, so that the code around OCR (redaction of scanned words, the
// text it adds) runs on every scanned page at the speed fuzzing needs.
#include <algorithm>

#include "parsers/ocr.h"

namespace velmora::parsers {

std::vector<OcrWord> ocr_words_with_tesseract(const RgbImage& image) {
  std::vector<OcrWord> words;
  if (image.width <= 0 || image.height <= 0) return words;
  const int w = image.width;
  const int h = image.height;
  const char* texts[] = {"the", "letter", "12345", "the"};
  for (int i = 0; i < 4; ++i) {
    OcrWord word;
    word.text = texts[i];
    word.left = (i % 2) * w / 2;
    word.right = std::max(word.left + 1, word.left + w / 3);
    word.top = (i / 2) * h / 2;
    word.bottom = std::max(word.top + 1, word.top + h / 4);
    word.line_end = i % 2 == 1;
    words.push_back(word);
  }
  return words;
}

}  // namespace velmora::parsers

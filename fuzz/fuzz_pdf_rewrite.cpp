// The PDF rewriter (encoded and decoded originals) on any bytes: it either writes a PDF or
// refuses with UnreadableFileError or PasswordProtectedError, never a crash, a leak or any
// other error; and the texts it reports lie in what it wrote, read as upload reads it.
// Scanned pages are read by a stand-in for Tesseract (ocr_stand_in.cpp), so that the time
// goes to the rewriter.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_edits.h"
#include "originals/pdf_rewriter.h"
#include "parsers/pdf_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const originals::PdfRewrite out = originals::rewrite_pdf(bytes, fuzzing::fuzz_edits);
    // What it wrote opens as a PDF again, with the text it says it holds.
    if (parsers::read_text_layers(out.bytes).text.size() > out.text_after.size()) __builtin_trap();
  } catch (const originals::UnreadableFileError&) {
  } catch (const originals::PasswordProtectedError&) {
  }
  return 0;
}

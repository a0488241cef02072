// The Word rewriter (encoded and decoded originals) on any bytes, keeping and clearing the
// people who wrote the document: it either writes a package or refuses with
// UnreadableFileError, never a crash, a leak or any other error; and a package the reader
// took before it was rewritten, it takes after.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_edits.h"
#include "originals/docx_rewriter.h"
#include "parsers/docx_parser.h"

namespace {

bool readable(std::string_view bytes) {
  try {
    (void)velmora::parsers::docx_parser::extract_text(bytes);
    return true;
  } catch (const velmora::parsers::DocxError&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const bool was_readable = readable(bytes);
  for (const auto people : {originals::DocumentPeople::Keep, originals::DocumentPeople::Clear}) {
    try {
      const originals::DocxRewrite out = originals::rewrite_docx(bytes, fuzzing::fuzz_edits, people);
      if (was_readable && !readable(out.bytes)) __builtin_trap();
    } catch (const originals::UnreadableFileError&) {
    }
  }
  return 0;
}

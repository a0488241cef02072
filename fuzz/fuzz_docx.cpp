// The Word reader on any bytes: a file it cannot take is refused with DocxError, never a
// crash, and no archive makes it unpack more than its limits allow (the fuzzer's memory
// limit stops a run that does).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "parsers/docx_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::parsers;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    (void)docx_parser::extract_text(bytes);
  } catch (const DocxError&) {
  }
  return 0;
}

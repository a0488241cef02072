// The JSON reader and the three written forms: no input crashes the reader, and any value it
// accepts is written by every form as text that reads back as the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<Json> value = parse_json(text);
  if (!value) return 0;
  for (const std::string& written : {dump_json_file(*value, 2), dump_json_line(*value), dump_json_wire(*value)}) {
    const std::optional<Json> back = parse_json(written);
    if (!back || *back != *value) __builtin_trap();
  }
  return 0;
}

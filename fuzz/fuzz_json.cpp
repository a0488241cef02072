// The JSON reader and the three written forms. No input crashes the reader, and any value it
// accepts is written by every form as text that reads back as the same value. Bytes that are
// no JSON are written as a key and a string, as a file name or a document text from outside
// would be: every form must still read back (valid UTF-8 unchanged).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/text.h"

namespace {

bool valid_utf8(std::string_view s) { return velmora::to_utf8(velmora::to_u32(s)) == s; }

void check_round_trip(const velmora::Json& value, bool exact) {
  using namespace velmora;
  for (const std::string& written : {dump_json_file(value, 2), dump_json_line(value), dump_json_wire(value)}) {
    const std::optional<Json> back = parse_json(written);
    if (!back) __builtin_trap();
    if (exact && *back != value) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const std::optional<Json> value = parse_json(text)) {
    check_round_trip(*value, true);
    return 0;
  }
  Json object = Json::object();
  object[std::string(text)] = std::string(text);
  check_round_trip(object, valid_utf8(text));
  return 0;
}

// The token normaliser and the decoder on any text: repairing never crashes, a repaired text
// needs no second repair, and decoding and the prose scan take whatever comes back from an
// outside tool.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tokens/entity_map.h"
#include "tokens/tokens.h"

namespace {

const velmora::engine::EntityMap& sample_map() {
  static const velmora::engine::EntityMap map = [] {
    velmora::engine::EntityMap m;
    for (const char* person : {"Harriet Quinlan", "Daniel R. Fitzgerald", "Ann Lee"}) m.encode("PERSON", person);
    m.encode("ORG", "Brentwood Logistics LLC");
    m.encode("SSN", "123-45-6789");
    m.encode("date", "5 May 2024");
    return m;
  }();
  return map;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::engine;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto [repaired, changed] = normalize_token_variants(text);
  const auto [again, changed_again] = normalize_token_variants(repaired);
  if (changed_again != 0 || again != repaired) __builtin_trap();
  const std::string decoded = sample_map().decode_text(repaired);
  (void)decoded;
  (void)detect_prose_rewrites(text);
  (void)changed;
  return 0;
}

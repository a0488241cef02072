/*
 * Pulls sensitivities into range, cuts the context around a span and turns a detection into JSON.
 */
#include "detection/detection.h"

#include <algorithm>

#include "util/text.h"

namespace velmora::engine {

int clamp_sensitivity(int sensitivity) { return std::clamp(sensitivity, 1, 5); }

std::string utf8_of(std::u32string_view text) {
  // Most detections and their surroundings are plain ASCII; copy those without encoding.
  std::string out(text.size(), '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] >= 0x80) return to_utf8(text);
    out[i] = static_cast<char>(text[i]);
  }
  return out;
}

std::string context_snippet(std::u32string_view text, size_t start, size_t end) {
  // Sizes are unsigned, so subtracting first would wrap: start 10 gives 0, start 100 gives 60.
  size_t from = start > CONTEXT_RADIUS ? start - CONTEXT_RADIUS : 0;
  size_t to = std::min(text.size(), end + CONTEXT_RADIUS);
  // A span that starts far past the end has no context: start 200 in 100 characters makes from 160
  // and to 100.
  if (from >= to) return {};
  return utf8_of(text.substr(from, to - from));
}

Json Detection::to_dict() const {
  Json j = Json::object();
  j["text"] = text;
  j["category"] = category;
  j["confidence"] = round_to(confidence, 3);
  j["ambiguous"] = ambiguous;
  j["source"] = source;
  j["start"] = start;
  j["end"] = end;
  j["context"] = context;
  if (!aliases.empty()) j["aliases"] = aliases;
  if (role) j["role"] = *role;
  return j;
}

}  // namespace velmora::engine

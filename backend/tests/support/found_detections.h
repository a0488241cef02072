#pragma once
// What a detection test expects to find, and how it shows what was found when it fails.
#include <string>
#include <vector>

#include "detection/detection.h"

namespace velmora::testing {

/// A value the detections must hold; an empty category takes any category.
struct Found {
  std::string category;
  std::string text;
};

/// The detections, a line each, for a failure message.
inline std::string listing(const std::vector<engine::Detection>& ds) {
  std::string out;
  for (const auto& d : ds) out += "  " + d.category + " \"" + d.text + "\"\n";
  return out;
}

inline bool has(const std::vector<engine::Detection>& ds, const Found& f) {
  for (const auto& d : ds)
    if ((f.category.empty() || d.category == f.category) && d.text == f.text) return true;
  return false;
}

}  // namespace velmora::testing

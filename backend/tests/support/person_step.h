#pragma once
// A recogniser for tests that takes the given names for persons, found in the unmasked text:
// at their first place, as the built-in one finds a name in body text and misses it in a
// caption's capitals, or at every place.
#include <string>
#include <string_view>
#include <vector>

#include "detection/ner_interface.h"
#include "util/text.h"

namespace velmora::testing {

class NamedPersonsStep : public engine::NerStep {
 public:
  enum class Places { First, Every };

  explicit NamedPersonsStep(std::vector<std::u32string> names, Places places = Places::First)
      : m_names(std::move(names)), m_places(places) {}

  engine::NerStepResult detect(std::u32string_view, std::u32string_view text, int) override {
    engine::NerStepResult result;
    for (const auto& name : m_names)
      for (size_t at = text.find(name); at != std::u32string_view::npos; at = text.find(name, at + 1)) {
        engine::Detection d;
        d.text = to_utf8(name);
        d.category = "PERSON";
        d.confidence = 0.75;
        d.source = "builtin";
        d.start = at;
        d.end = at + name.size();
        result.detections.push_back(std::move(d));
        if (m_places == Places::First) break;
      }
    return result;
  }

 private:
  std::vector<std::u32string> m_names;
  Places m_places;
};

}  // namespace velmora::testing

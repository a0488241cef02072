/*
 * Turns the merged JSON configuration into settings that detection can query, and applies them to
 * findings. Reading is lenient: a missing or misshapen entry is passed over, in some cases with a
 * warning, so one bad value does not cost the rest. Skip terms are stored under the same
 * normalised key that later lookups use. The custom patterns run over the masked text and feed a
 * collector, while the two drop functions filter a finished list by category, skip term and
 * confidence floor.
 */
#include "detection/detection_settings.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <unordered_map>

#include "detection/detection_config.h"
#include "detection/filters.h"
#include "tokens/tokens.h"
#include "util/log.h"
#include "util/text.h"

namespace velmora::engine {
namespace {

const Logger& logger() {
  static const Logger log("velmora.engine.detection_settings");
  return log;
}

// Gives null for a non-object as well as for a missing key, so callers can descend without
// checking each level. The pointer refers into `object` and lasts no longer than it does.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

bool known_category(std::string_view category) {
  return std::any_of(CATEGORY_TOKEN_LABEL.begin(), CATEGORY_TOKEN_LABEL.end(),
                     [&](const CategoryTokenLabel& row) { return row.category == category; });
}

// Adds to `into` without clearing it. Terms whose key comes out empty are left out, since an empty
// key would match every value that also normalises to nothing.
void read_terms(const Json& skip, std::string_view list, std::unordered_set<std::string>& into) {
  const Json* terms = member(skip, list);
  if (!terms || !terms->is_array()) return;
  for (const auto& term : *terms) {
    if (!term.is_string()) continue;
    std::string key = value_key(term.get<std::string>());
    if (!key.empty()) into.insert(std::move(key));
  }
}

// An entry without a usable regex, or one switched off, is dropped silently; an unknown category
// or a failed compile is logged with the pattern's name.
std::optional<CustomPattern> read_pattern(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  const Json* regex = member(item, "regex");
  if (!regex || !regex->is_string()) return std::nullopt;
  const Json* name = member(item, "name");
  CustomPattern p;
  p.name = name && name->is_string() ? name->get<std::string>() : "?";
  // Tested before the category, so a pattern that is switched off causes no warning about its
  // other fields.
  if (const Json* enabled = member(item, "enabled"); enabled && enabled->is_boolean() && !enabled->get<bool>())
    return std::nullopt;
  const Json* category = member(item, "category");
  if (!category || !category->is_string() || !known_category(category->get<std::string>())) {
    logger().warning("Custom pattern '" + p.name + "' skipped: its category is not a known one");
    return std::nullopt;
  }
  p.category = category->get<std::string>();
  // Clamped while still 64 bits wide, then narrowed: 0 becomes 1 and 9 becomes 5.
  if (const Json* level = member(item, "min_sensitivity"); level && level->is_number_integer())
    p.min_sensitivity = static_cast<int>(std::clamp<int64_t>(level->get<int64_t>(), 1, 5));
  if (const Json* confidence = member(item, "confidence");
      confidence && confidence->is_number() && !confidence->is_boolean()) {
    const double value = confidence->get<double>();
    // A value outside the range, such as 0 or 1.5, leaves the default confidence in place rather
    // than rejecting the pattern.
    if (value > 0.0 && value <= 1.0) p.confidence = value;
  }
  try {
    // Compiled once here and shared read-only, so copies of the settings do not compile it again.
    p.regex = std::make_shared<const Regex>(translate_python_pattern(regex->get<std::string>(), CaseMode::Sensitive));
  } catch (const std::exception&) {
    logger().warning("Custom pattern '" + p.name + "' skipped: it does not compile");
    return std::nullopt;
  }
  return p;
}

// A user's pattern may backtrack without end on some text; past this much work on one text
// the remaining custom patterns are not run.
constexpr std::chrono::seconds kCustomPatternBudget{5};

}  // namespace

DetectionSettings DetectionSettings::from_config(const Json& config) {
  DetectionSettings s;
  if (const Json* categories = member(config, "categories"); categories && categories->is_object()) {
    for (const auto& [name, entry] : categories->items()) {
      if (const Json* enabled = member(entry, "enabled"); enabled && enabled->is_boolean() && !enabled->get<bool>())
        s.m_disabled.insert(name);
      if (const Json* all = member(entry, "all_dates"); name == "DATE" && all && all->is_boolean())
        s.m_all_dates = all->get<bool>();
      // An explicit null counts as no floor and is not worth a warning; other non-numbers are.
      if (const Json* floor = member(entry, "min_confidence"); floor && !floor->is_null()) {
        if (floor->is_number() && !floor->is_boolean()) {
          s.m_floors[name] = floor->get<double>();
        } else {
          logger().warning("min_confidence of " + name + " ignored: it is not a number");
        }
      }
    }
  }
  if (const Json* skip = member(config, "skip_terms"); skip && skip->is_object()) {
    read_terms(*skip, "global", s.m_skip_global);
    read_terms(*skip, "person", s.m_skip_person);
    read_terms(*skip, "organization", s.m_skip_org);
  }
  if (const Json* custom = member(config, "custom_patterns"); custom && custom->is_object()) {
    if (const Json* patterns = member(*custom, "patterns"); patterns && patterns->is_array()) {
      for (const auto& item : *patterns)
        if (auto p = read_pattern(item)) s.m_patterns.push_back(std::move(*p));
    }
  }
  if (const Json* engines = member(config, "engines")) {
    if (const Json* ner = member(*engines, "ner")) {
      const Json* provider = member(*ner, "provider");
      // Only this one provider value turns named entities off; any other, or none, leaves the
      // member's default.
      if (provider && provider->is_string() && provider->get<std::string>() == "regex_only") s.m_named_entities = false;
    }
  }
  return s;
}

// Built on the first call and kept until the program ends, so the reference may be held.
const DetectionSettings& DetectionSettings::defaults() {
  static const DetectionSettings settings = from_config(default_config());
  return settings;
}

bool DetectionSettings::category_enabled(std::string_view category) const {
  return m_disabled.empty() || !m_disabled.count(std::string(category));
}

// No value means the category has no floor. The early return spares building a string key for each
// finding when no floors are set.
std::optional<double> DetectionSettings::min_confidence(std::string_view category) const {
  if (m_floors.empty()) return std::nullopt;
  auto it = m_floors.find(std::string(category));
  if (it == m_floors.end()) return std::nullopt;
  return it->second;
}

bool DetectionSettings::is_skip_term(const Detection& detection) const {
  return is_skip_value(detection.text, detection.category);
}

// The person and organisation lists count only for their own category, the global list for all.
// When no list applies, the value is not normalised at all.
bool DetectionSettings::is_skip_value(std::string_view text, std::string_view category) const {
  const bool person = category == "PERSON" && !m_skip_person.empty();
  const bool org = category == "ORG" && !m_skip_org.empty();
  if (m_skip_global.empty() && !person && !org) return false;
  const std::string key = value_key(text);
  if (m_skip_global.count(key)) return true;
  // The second lookup repeats the test on the name without its honorific, so a term listed in the
  // bare form also covers the titled one.
  if (person && (m_skip_person.count(key) || m_skip_person.count(value_key(strip_honorific(text))))) return true;
  if (org && m_skip_org.count(key)) return true;
  return false;
}

// The result is a snapshot: later edits to the configuration files show only after another load.
std::shared_ptr<const DetectionSettings> load_detection_settings(const std::optional<std::string>& matter_id) {
  return std::make_shared<const DetectionSettings>(DetectionSettings::from_config(load_config(matter_id)));
}

void detect_custom_patterns(std::u32string_view masked, int sensitivity, const DetectionSettings& settings,
                            DetectionCollector& out, std::vector<std::string>& warnings) {
  if (settings.custom_patterns().empty()) return;
  const auto started = std::chrono::steady_clock::now();
  for (const CustomPattern& p : settings.custom_patterns()) {
    // A pattern with `min_sensitivity` 3 runs at 3 and above, not at 2.
    if (sensitivity < p.min_sensitivity || !settings.category_enabled(p.category)) continue;
    // The clock is read only between patterns, so one begun just inside the budget still runs on.
    // Each pattern left over gets its own warning, hence `continue` and not `break`.
    if (std::chrono::steady_clock::now() - started > kCustomPatternBudget) {
      warnings.push_back("Custom pattern '" + p.name + "' was not run: the custom patterns took too long on this text");
      continue;
    }
    try {
      p.regex->for_each_match(masked, [&](const RegexMatch& m) {
        // With a group, the first group is the value and the rest of the match its label.
        const int group = m.matched(1) ? 1 : 0;
        const size_t start = m.start(group), end = m.end(group);
        // A pattern such as `x*` can match nothing at all; an empty span has no value to report.
        if (end <= start) return;
        out.add(masked.substr(start, end - start), p.category, p.confidence, "custom", start, end);
      });
    } catch (const std::runtime_error&) {
      // Matches added before the exception stay in `out`, and the next pattern still gets its
      // turn.
      warnings.push_back("Custom pattern '" + p.name + "' was stopped: it takes too long to match on this text");
    }
  }
}

// Works in two passes, judging first and moving afterwards, because the cache's keys are views
// into the detections' own strings.
void drop_unwanted(std::vector<Detection>& detections, const DetectionSettings& settings) {
  // A long document names the same people and firms thousands of times: each value of a
  // category is judged once.
  std::unordered_map<std::string_view, std::unordered_map<std::string_view, bool>> judged;
  std::vector<bool> drop(detections.size(), false);
  bool any = false;
  for (size_t i = 0; i < detections.size(); ++i) {
    const Detection& d = detections[i];
    bool unwanted = !settings.category_enabled(d.category);
    if (!unwanted) {
      // `fresh` is true only for the first finding with this category and text; later ones reuse
      // the stored verdict.
      auto [it, fresh] = judged[d.category].try_emplace(d.text, false);
      if (fresh) it->second = settings.is_skip_value(d.text, d.category);
      unwanted = it->second;
    }
    drop[i] = unwanted;
    any = any || unwanted;
  }
  judged.clear();  // its keys view the detections about to move
  if (any) {
    // Closes the gaps in order: with the middle of three dropped, index 2 moves to 1 and the list
    // shrinks to 2. The `kept != i` test avoids moving an element onto itself.
    size_t kept = 0;
    for (size_t i = 0; i < detections.size(); ++i)
      if (!drop[i]) {
        if (kept != i) detections[kept] = std::move(detections[i]);
        ++kept;
      }
    detections.resize(kept);
  }
  // Aliases are judged one by one under the finding's category; a finding stays even when it loses
  // all of them.
  for (auto& d : detections) {
    if (d.aliases.empty()) continue;
    std::erase_if(d.aliases, [&](const std::string& alias) { return settings.is_skip_value(alias, d.category); });
  }
}

void drop_below_floors(std::vector<Detection>& detections, const DetectionSettings& settings) {
  std::erase_if(detections, [&](const Detection& d) {
    const auto floor = settings.min_confidence(d.category);
    // The comparison is strict, so a finding at exactly the floor is kept: 0.6 passes a floor of
    // 0.6.
    return floor && d.confidence < *floor;
  });
}

}  // namespace velmora::engine

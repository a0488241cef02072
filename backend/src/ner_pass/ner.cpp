#include "ner_pass/ner.h"

#include <unicode/uchar.h>
#include <algorithm>
#include <array>
#include <unordered_map>

#include "detection/filters.h"
#include "ner/tokenizer.h"
#include "tokens/regex.h"
#include "util/log.h"
#include "util/text.h"

namespace velmora::engine {

namespace {

namespace comp = velmora::components;

const Logger& logger() {
  static const Logger log("velmora.pii_engine");
  return log;
}

bool has_space(std::u32string_view text) { return text.find(U' ') != std::u32string_view::npos; }

bool low_sensitivity(int sensitivity) { return sensitivity <= 2; }

/// Python's str.rstrip(chars).
std::u32string_view rstrip_chars(std::u32string_view text, std::u32string_view chars) {
  while (!text.empty() && chars.find(text.back()) != std::u32string_view::npos) text.remove_suffix(1);
  return text;
}

bool is_ascii_space_or_punct(char32_t c) {
  if (c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\x0b' || c == U'\x0c') return true;
  return c < 0x80 &&
         ((c >= U'!' && c <= U'/') || (c >= U':' && c <= U'@') || (c >= U'[' && c <= U'`') || (c >= U'{' && c <= U'~'));
}

bool has_letter(std::u32string_view text) {
  return std::any_of(text.begin(), text.end(), [](char32_t c) { return u_isalpha(static_cast<UChar32>(c)) != 0; });
}

/// Python's str.islower(): at least one cased character and none upper or title case.
bool all_letters_lower(std::u32string_view text) {
  bool cased = false;
  for (char32_t c : text) {
    const auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_UPPERCASE) || u_istitle(cp)) return false;
    if (u_hasBinaryProperty(cp, UCHAR_LOWERCASE)) cased = true;
  }
  return cased;
}

/// The organisation skip list holds lower-cased entries; the text is compared as it is,
/// lower-cased, without trimming.
bool in_skip_orgs(const std::string& utf8) { return skip_orgs().count(to_lower(utf8)) > 0; }

/// A span a recogniser reported that does not lie in the text it was given is dropped.
bool valid_span(const comp::RawEntity& e, size_t length) {
  return e.start >= 0 && e.end >= e.start && static_cast<size_t>(e.end) <= length;
}

}  // namespace

// ---- parameters ----

double gliner_threshold(int sensitivity) {
  static constexpr double thresholds[] = {0.55, 0.45, 0.4, 0.35, 0.25};
  return thresholds[clamp_sensitivity(sensitivity) - 1];
}

std::vector<size_t> gliner_chunk_starts(size_t length) {
  std::vector<size_t> starts;
  for (size_t s = 0; s < length; s += GLINER_CHUNK_SIZE - GLINER_CHUNK_OVERLAP) starts.push_back(s);
  return starts;
}

std::vector<TextPiece> ner_pieces(std::u32string_view text, size_t limit) { return text_pieces(text, limit); }

std::u32string normalize_caps_for_ner(std::u32string_view text) {
  static const Regex caps_run = Regex::from_python(R"(\b(?:[A-Z]{2,}\s+){2,}[A-Z]{2,}\b)");
  std::u32string out(text);
  caps_run.for_each_match(text, [&](const RegexMatch& m) {
    size_t i = m.start();
    const size_t end = m.end();
    while (i < end) {
      if (out[i] < U'A' || out[i] > U'Z') {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < end && out[j] >= U'A' && out[j] <= U'Z') ++j;
      if (j - i >= 3) {
        for (size_t k = i + 1; k < j; ++k) out[k] = out[k] - U'A' + U'a';
      }
      i = j;
    }
  });
  return out;
}

// ---- the NLP pass's filters ----

namespace {

// Where a person's name starts when the recogniser left out given names between an honorific
// and the span ("Mr Laïfa Ben Naceur" seen as "Ben Naceur"): the capitalised words after the
// honorific, on the same line, belong to the name.
size_t given_names_start(std::u32string_view t, size_t start) {
  static const std::array<std::u32string_view, 16> kHonorifics = {U"mr",   U"mrs", U"ms",   U"miss", U"mx",   U"dr",
                                                                  U"prof", U"sir", U"dame", U"mme",  U"mlle", U"herr",
                                                                  U"frau", U"sr",  U"sra",  U"hon"};
  size_t k = start;
  size_t first = start;
  for (int words = 0; words < 3; ++words) {
    if (k == 0 || t[k - 1] != U' ') break;
    size_t w = k - 1;
    while (w > 0 && (ner::is_letter(t[w - 1]) || t[w - 1] == U'-' || t[w - 1] == U'\'' || t[w - 1] == 0x2019)) --w;
    if (w == k - 1) break;
    const std::u32string word(t.substr(w, k - 1 - w));
    const std::u32string low = ner::lower(word);
    if (std::find(kHonorifics.begin(), kHonorifics.end(), low) != kHonorifics.end()) return first;
    if (!ner::is_upper(word[0]) || function_words().count(to_utf8(low)) || common_words().count(to_utf8(low))) break;
    first = w;
    k = w;
    // An honorific with its full stop: "Mr. " before the word.
    if (k >= 2 && t[k - 1] == U' ' && t[k - 2] == U'.') {
      size_t h = k - 2;
      while (h > 0 && ner::is_letter(t[h - 1])) --h;
      const std::u32string honorific = ner::lower(t.substr(h, k - 2 - h));
      if (std::find(kHonorifics.begin(), kHonorifics.end(), honorific) != kHonorifics.end()) return first;
    }
  }
  return start;
}

}  // namespace

void add_nlp_entities(const std::vector<comp::RawEntity>& entities, const NerInput& input, std::string_view source,
                      DetectionCollector& out, NlpConfidence confidence_from) {
  const int sensitivity = input.sensitivity;
  for (const auto& ent : entities) {
    if (ent.start < 0 || ent.end < ent.start) continue;
    const std::u32string ent_text = strip(std::u32string_view(to_u32(ent.text)));
    const auto start = static_cast<size_t>(ent.start);
    const auto end = static_cast<size_t>(ent.end);
    std::u32string source_text = ent_text;
    if (end <= input.unmasked.size()) source_text = strip(input.unmasked.substr(start, end - start));

    if (ent_text.size() < 2 || std::all_of(ent_text.begin(), ent_text.end(), is_ascii_space_or_punct)) continue;
    const std::string ent_utf8 = to_utf8(ent_text);
    const std::string_view label = ent.label;
    // The built-in recogniser was taught public bodies, firms and trusts by name: a role or
    // legal word inside such a proper name ("Department of Human Services", "Kowalczyk
    // Family Trust") does not make it a role or a defined term.
    const bool named_body = source == "builtin" && label == "ORG" && names_an_organisation(ent_utf8);
    if (!named_body && (is_legal_role(ent_utf8) || looks_like_ocr_garble(ent_utf8))) continue;
    // Citations ("Fed. R. Civ. P."), form labels ("IBAN", "DEA No.") and the names of other
    // languages' statutes ("Wehrgesetz") are never names.
    if (is_citation_piece(ent_utf8) || is_form_label(ent_utf8)) continue;
    if ((label == "GPE" || label == "LOC") && is_statute_name(ent_utf8)) continue;

    std::string_view category;
    double fixed = 0.0;
    if (label == "PERSON") {
      if (is_skip_person(ent_utf8) || looks_like_legal_term(ent_utf8)) continue;
      if (!has_letter(ent_text)) continue;
      if (low_sensitivity(sensitivity) && !has_space(ent_text)) continue;
      if (!has_space(ent_text) && all_letters_lower(ent_text)) continue;
      category = "PERSON";
      fixed = has_space(ent_text) ? 0.75 : 0.55;
    } else if (label == "FAC" || label == "ORG" || label == "NORP") {
      if (in_skip_orgs(ent_utf8) || (!named_body && looks_like_legal_term(ent_utf8))) continue;
      if (ent_text.size() < 3) continue;
      const bool indicator = has_org_indicator(ent_utf8);
      if (low_sensitivity(sensitivity) && (is_common_word(ent_utf8) || !indicator)) continue;
      category = "ORG";
      fixed = indicator ? 0.75 : 0.55;
    } else if (label == "GPE" || label == "LOC") {
      if (low_sensitivity(sensitivity) || ent_text.size() < 3) continue;
      category = "LOCATION";
      fixed = 0.6;
    } else {
      continue;
    }
    const double conf = confidence_from == NlpConfidence::EntityScore && ent.score ? *ent.score : fixed;
    if (category == "PERSON" && end <= input.masked.size()) {
      // Every given name is kept: the words between an honorific and the span are the name's.
      const size_t from = given_names_start(input.masked, start);
      if (from < start && !out.is_taken(from, end)) {
        out.add(input.unmasked.substr(from, end - from), category, conf, source, from, end);
        continue;
      }
    }
    if (out.is_taken(start, end)) continue;
    out.add(source_text.empty() ? ent_text : source_text, category, conf, source, start, end);
  }
}

// ---- provider state ----

NerRecognizer::NerRecognizer(comp::Components& components, BuiltinLoader builtin)
    : m_components(components), m_builtin_loader(std::move(builtin)) {}

std::optional<std::string> NerRecognizer::get_gliner() {
  if (m_gliner_state.load() == Load::NotTried) {
    std::lock_guard lock(m_gliner_mutex);
    if (m_gliner_state.load() == Load::NotTried) {
      Load outcome = Load::Unavailable;
      try {
        comp::GlinerLoad load = m_components.load_gliner(gliner_model_ids());
        for (const auto& f : load.failures) {
          logger().debug("Failed to load GLiNER model " + f.model_id + ": " + f.error);
        }
        if (load.model_id) {
          logger().info("Loaded GLiNER model: " + *load.model_id);
          m_gliner_model = *load.model_id;
          outcome = Load::Loaded;
        } else {
          logger().warning("No GLiNER model could be loaded; falling back to spaCy");
        }
      } catch (const comp::ComponentError& e) {
        if (e.kind() == comp::ErrorKind::NotInstalled) {
          logger().info("GLiNER not installed; falling back to spaCy");
        } else {
          logger().warning(std::string("No GLiNER model could be loaded (") + e.what() + "); falling back to spaCy");
        }
      } catch (const comp::WorkerFailure& e) {
        // The worker gave out while loading (memory, most likely): trying again at every
        // detection would only repeat that.
        logger().warning(std::string("No GLiNER model could be loaded (") + e.what() + "); falling back to spaCy");
      }
      m_gliner_state.store(outcome);
    }
  }
  if (m_gliner_state.load() != Load::Loaded) return std::nullopt;
  return m_gliner_model;
}

bool NerRecognizer::get_nlp() {
  if (m_nlp_state.load() == Load::NotTried) {
    std::lock_guard lock(m_nlp_mutex);
    if (m_nlp_state.load() == Load::NotTried) {
      try {
        m_components.load_nlp(std::string(NLP_MODEL));
        logger().info("Loaded spaCy model: " + std::string(NLP_MODEL));
        m_nlp_state.store(Load::Loaded);
      } catch (const comp::ComponentError& e) {
        if (e.kind() == comp::ErrorKind::NotInstalled) {
          logger().warning("spaCy not installed; named-entity recognition by spaCy is unavailable");
        } else if (e.kind() == comp::ErrorKind::NotFound) {
          logger().warning("spaCy model " + std::string(NLP_MODEL) + " not found");
        } else {
          throw;  // an unexpected loading error reaches the caller; the next call tries again
        }
        m_nlp_state.store(Load::Unavailable);
      }
    }
  }
  return m_nlp_state.load() == Load::Loaded;
}

std::shared_ptr<const BuiltinEntitySource> NerRecognizer::get_builtin() {
  if (m_builtin_state.load() == Load::NotTried) {
    std::lock_guard lock(m_builtin_mutex);
    if (m_builtin_state.load() == Load::NotTried) {
      std::shared_ptr<const BuiltinEntitySource> loaded;
      if (m_builtin_loader) {
        try {
          loaded = m_builtin_loader();
        } catch (const std::exception& e) {
          logger().warning(std::string("Built-in recogniser could not be loaded: ") + e.what());
        }
      }
      if (loaded) {
        logger().info("Loaded built-in recogniser: " + loaded->model_name());
        m_builtin = std::move(loaded);
        m_builtin_state.store(Load::Loaded);
      } else {
        m_builtin_state.store(Load::Unavailable);
      }
    }
  }
  return m_builtin_state.load() == Load::Loaded ? m_builtin : nullptr;
}

std::optional<std::string> NerRecognizer::choose_provider() {
  if (get_gliner()) return "gliner";
  if (get_nlp()) return "spacy";
  if (get_builtin()) return "builtin";
  return std::nullopt;
}

std::optional<std::string> NerRecognizer::get_ner_provider() {
  if (!m_provider_decided.load()) {
    std::lock_guard lock(m_provider_mutex);
    if (!m_provider_decided.load()) {
      m_provider = choose_provider();
      logger().info("NER provider: " + m_provider.value_or("none"));
      m_provider_decided.store(true);
    }
  }
  return m_provider;
}

void NerRecognizer::detect(const NerInput& input, DetectionCollector& out) {
  const auto provider = get_ner_provider();
  if (!provider) return;
  if (*provider == "gliner") {
    detect_with_gliner_structured(input, out);
  } else if (*provider == "spacy") {
    detect_with_spacy_structured(input, out);
  } else if (*provider == "builtin") {
    detect_with_builtin_structured(input, out);
  }
}

// ---- the zero-shot pass ----

void NerRecognizer::detect_with_gliner_structured(const NerInput& input, DetectionCollector& out) {
  const auto model = get_gliner();
  if (!model) return;
  const double threshold = gliner_threshold(input.sensitivity);
  const int sensitivity = input.sensitivity;

  struct Candidate {
    std::string label;  // lower-cased
    std::u32string text;
    double score;
    size_t start;
    size_t end;
  };
  std::vector<Candidate> recorded;
  for (size_t chunk_start : gliner_chunk_starts(input.masked.size())) {
    const std::u32string_view chunk = input.masked.substr(chunk_start, GLINER_CHUNK_SIZE);
    std::vector<comp::RawEntity> entities;
    try {
      entities = m_components.gliner_predict(*model, to_utf8(chunk), gliner_labels(), threshold);
    } catch (const comp::ComponentError& e) {
      std::string warning = "GLiNER prediction failed for chunk at " + std::to_string(chunk_start) + ": " + e.what();
      if (input.warnings) {
        input.warnings->push_back(std::move(warning));
      } else {
        logger().warning(warning);
      }
      continue;
    }
    for (const auto& ent : entities) {
      if (!valid_span(ent, chunk.size())) continue;
      const std::u32string trimmed = strip(std::u32string_view(to_u32(ent.text)));
      const std::u32string_view text = rstrip_chars(trimmed, U".,;:!?");
      if (text.size() < 2) continue;
      recorded.push_back(Candidate{to_lower(ent.label), std::u32string(text), ent.score.value_or(0.5),
                                   chunk_start + static_cast<size_t>(ent.start),
                                   chunk_start + static_cast<size_t>(ent.end)});
    }
  }

  // One candidate per value key, the best-scoring one (the first on a tie); keys in order of
  // first appearance, each remembering the text it was first found as.
  std::vector<std::u32string> keys;
  std::unordered_map<std::u32string, size_t> best;        // key -> index into recorded
  std::unordered_map<std::u32string, size_t> first_seen;  // key -> index into recorded
  for (size_t i = 0; i < recorded.size(); ++i) {
    std::u32string key = strip(std::u32string_view(to_lower(std::u32string_view(recorded[i].text))));
    auto it = best.find(key);
    if (it == best.end()) {
      best.emplace(key, i);
      first_seen.emplace(key, i);
      keys.push_back(std::move(key));
    } else if (recorded[i].score > recorded[it->second].score) {
      it->second = i;
    }
  }

  // Containment pruning: a key inside a longer key of the same label says nothing new.
  std::vector<size_t> by_length(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) by_length[i] = i;
  std::stable_sort(by_length.begin(), by_length.end(),
                   [&](size_t a, size_t b) { return keys[a].size() > keys[b].size(); });
  std::vector<bool> removed(keys.size(), false);
  for (size_t i = 0; i < by_length.size(); ++i) {
    const size_t outer = by_length[i];
    if (removed[outer]) continue;
    const std::string& label = recorded[best[keys[outer]]].label;
    for (size_t j = i + 1; j < by_length.size(); ++j) {
      const size_t inner = by_length[j];
      if (removed[inner]) continue;
      if (keys[outer].find(keys[inner]) != std::u32string::npos && recorded[best[keys[inner]]].label == label) {
        removed[inner] = true;
      }
    }
  }

  for (size_t k = 0; k < keys.size(); ++k) {
    if (removed[k]) continue;
    const Candidate& cand = recorded[best[keys[k]]];
    const std::u32string& text = recorded[first_seen[keys[k]]].text;
    const std::string utf8 = to_utf8(text);
    if (is_legal_role(utf8) || looks_like_ocr_garble(utf8)) continue;
    std::string_view category;
    if (cand.label == "person") {
      if (is_skip_person(utf8) || looks_like_legal_term(utf8)) continue;
      if (low_sensitivity(sensitivity) && !has_space(text)) continue;
      category = "PERSON";
    } else if (cand.label == "organization" || cand.label == "company") {
      if (in_skip_orgs(utf8) || is_legal_entity_type(utf8)) continue;
      if (low_sensitivity(sensitivity) && is_common_word(utf8)) continue;
      category = "ORG";
    } else if (cand.label == "address") {
      category = "ADDRESS";
    } else if (cand.label == "location" || cand.label == "city" || cand.label == "country") {
      if (low_sensitivity(sensitivity)) continue;
      category = "LOCATION";
    } else {
      continue;
    }
    if (out.is_taken(cand.start, cand.end)) continue;
    out.add(text, category, cand.score, "gliner", cand.start, cand.end);
  }
}

// ---- the NLP passes ----

namespace {

/// The entities `recognise` finds in each piece of the capital-normalised masked text, with
/// offsets into the whole text; spans that do not lie in their piece are dropped. The whole
/// text is normalised at once, so a run of capitals across a piece boundary reads as in one.
template <typename Recognise>
std::vector<comp::RawEntity> entities_by_piece(const NerInput& input, Recognise&& recognise) {
  const std::u32string analysed = normalize_caps_for_ner(input.masked);
  std::vector<comp::RawEntity> kept;
  for (const TextPiece& piece : ner_pieces(analysed)) {
    const std::u32string_view text = std::u32string_view(analysed).substr(piece.start, piece.end - piece.start);
    for (auto& e : recognise(text)) {
      if (!valid_span(e, text.size())) continue;
      e.start += static_cast<int64_t>(piece.start);
      e.end += static_cast<int64_t>(piece.start);
      kept.push_back(std::move(e));
    }
  }
  return kept;
}

}  // namespace

void NerRecognizer::detect_with_spacy_structured(const NerInput& input, DetectionCollector& out) {
  if (!get_nlp()) return;
  const auto kept = entities_by_piece(input, [&](std::u32string_view text) {
    return m_components.nlp_entities(std::string(NLP_MODEL), to_utf8(text));
  });
  add_nlp_entities(kept, input, "spacy", out);
}

void NerRecognizer::detect_with_builtin_structured(const NerInput& input, DetectionCollector& out) {
  const auto builtin = get_builtin();
  if (!builtin) return;
  const auto kept = entities_by_piece(input, [&](std::u32string_view text) { return builtin->entities(text); });
  add_nlp_entities(kept, input, "builtin", out);
}

// ---- system view ----

Json NerRecognizer::engine_state() {
  auto state = [](std::string provider, std::string model, std::string status) {
    return Json{{"provider", std::move(provider)}, {"model", std::move(model)}, {"status", std::move(status)}};
  };
  try {
    const auto provider = get_ner_provider();
    if (!provider) return state("regex_only", "N/A", "ready");
    if (*provider == "gliner") {
      const auto model = get_gliner();
      return state("gliner", model && !model->empty() ? *model : "gliner", "loaded");
    }
    if (*provider == "spacy") return state("spacy", std::string(NLP_MODEL), "loaded");
    if (*provider == "builtin") {
      const auto builtin = get_builtin();
      return state("builtin", builtin ? builtin->model_name() : "builtin", "loaded");
    }
  } catch (const std::exception& e) {
    logger().warning(std::string("Named-entity engine state unavailable: ") + e.what());
  }
  return state("unknown", "unknown", "not loaded");
}

namespace {
std::mutex g_shared_mutex;
std::unique_ptr<NerRecognizer> g_shared;
}  // namespace

NerRecognizer& shared_ner_recognizer() {
  std::lock_guard lock(g_shared_mutex);
  if (!g_shared) g_shared = std::make_unique<NerRecognizer>(comp::shared_components(), default_builtin_loader());
  return *g_shared;
}

void reset_shared_ner_recognizer(BuiltinLoader builtin) {
  std::lock_guard lock(g_shared_mutex);
  comp::shared_worker().stop();
  g_shared = std::make_unique<NerRecognizer>(comp::shared_components(), std::move(builtin));
}

Json ner_engine() { return shared_ner_recognizer().engine_state(); }

namespace {

/// The pass as the pipeline's named-entity step. It asks for the process-wide recogniser at
/// every detection, so a reset recogniser is picked up.
class NerPassStep final : public NerStep {
 public:
  NerStepResult detect(std::u32string_view masked, std::u32string_view text, int sensitivity) override {
    NerStepResult result;
    // The pipeline refuses spans its passes took; this collector refuses the pass's own
    // repeats, so both together refuse what a single collector would.
    DetectionCollector collector(text);
    shared_ner_recognizer().detect(NerInput{masked, text, sensitivity, &result.warnings}, collector);
    result.detections = collector.take();
    return result;
  }
};

}  // namespace

void install_ner_step() {
  // Two first callers may both install; the steps are interchangeable.
  if (!ner_step()) set_ner_step(std::make_shared<NerPassStep>());
}

}  // namespace velmora::engine

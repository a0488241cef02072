#pragma once
// The named-entity pass of detection: persons, organisations, places and (with the zero-shot
// recogniser) street addresses that no pattern catches.
//
// Recognisers, in order of preference, the first that loads being used for the life of the
// process: the zero-shot recogniser ("gliner") and the NLP pipeline ("spacy"), both Python
// components answered by the component worker; the recogniser built into the program
// ("builtin"); or none, in which case detection keeps its pattern detections only.
//
// Raw entities become detection records through the plausibility filters and sensitivity
// rules below; the pass appends them to the run's DetectionCollector, which refuses spans
// already taken and cuts the context from the unmasked text.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "components/components.h"
#include "detection/ner_interface.h"
#include "detection/patterns.h"
#include "util/json.h"
#include "util/text.h"

namespace velmora::engine {

// ---- fixed parameters of the pass ----

/// Zero-shot model identifiers, tried in this order.
inline const std::vector<std::string>& gliner_model_ids() {
  static const std::vector<std::string> ids{"knowledgator/gliner-multitask-large-v0.5",
                                            "gliner-community/gliner_small-v2.5"};
  return ids;
}
/// Zero-shot labels, passed in this order.
inline const std::vector<std::string>& gliner_labels() {
  static const std::vector<std::string> labels{"person",   "organization", "company", "address",
                                               "location", "city",         "country"};
  return labels;
}
inline constexpr size_t GLINER_CHUNK_SIZE = 3000;
inline constexpr size_t GLINER_CHUNK_OVERLAP = 500;
/// The NLP pipeline's English model.
inline constexpr std::string_view NLP_MODEL = "en_core_web_sm";
/// The NLP pipeline and the built-in recogniser read at most this many characters at once
/// (the pipeline refuses more); a longer text is read in pieces of this size at most.
inline constexpr size_t NLP_MAX_CHARS = 1'000'000;

/// The pieces the recognisers read a text in (text_pieces).
std::vector<TextPiece> ner_pieces(std::u32string_view text, size_t limit = NLP_MAX_CHARS);

/// Zero-shot threshold for a (clamped) sensitivity: 0.55, 0.45, 0.4, 0.35, 0.25 for 1..5.
double gliner_threshold(int sensitivity);
/// Chunk starts for a text of `length` characters: 0, 2500, 5000, ... below `length`.
std::vector<size_t> gliner_chunk_starts(size_t length);

/// Runs of three or more all-capital words (A-Z, two letters or more, separated by white
/// space) get their words of three or more letters capitalised ("JOHN  DOE SMITH" ->
/// "John  Doe Smith"); everything else, white space included, stays. Same length out.
std::u32string normalize_caps_for_ner(std::u32string_view text);

// ---- the built-in recogniser seam ----

/// A recogniser inside the program that answers like the NLP pipeline: entity spans with
/// OntoNotes labels and code-point offsets, in text order.
class BuiltinEntitySource {
 public:
  virtual ~BuiltinEntitySource() = default;
  virtual std::vector<components::RawEntity> entities(std::u32string_view text) const = 0;
  /// What the system view reports as the model ("<identifier> <version>").
  virtual std::string model_name() const = 0;
};

/// Loads the built-in recogniser; nullptr (or an exception) when it cannot be loaded.
using BuiltinLoader = std::function<std::shared_ptr<const BuiltinEntitySource>()>;

/// The loader of the model shipped with the program.
BuiltinLoader default_builtin_loader();

// ---- the pass ----

/// What the pipeline hands to the pass.
struct NerInput {
  std::u32string_view masked;    ///< text with canonical tokens blanked out
  std::u32string_view unmasked;  ///< the text as given (same offsets)
  int sensitivity = 3;           ///< already clamped to 1..5
  /// Where problems the pass works around go (a skipped chunk); logged here when null.
  std::vector<std::string>* warnings = nullptr;
};

/// The provider state, decided on first use and kept for the life of the object (one per
/// process in production: shared_ner_recognizer()). "Unavailable" outcomes are never retried;
/// an unexpected error while loading leaves the state undecided and reaches the caller.
/// Loading happens once under a guard; concurrent callers wait for it and use its outcome.
class NerRecognizer {
 public:
  NerRecognizer(components::Components& components, BuiltinLoader builtin);

  /// "gliner", "spacy", "builtin", or nullopt when there is no recogniser. The first call
  /// makes the choice and logs "NER provider: {provider}" ("none" for no recogniser).
  std::optional<std::string> get_ner_provider();
  /// The loaded zero-shot model's identifier, or nullopt when it is unavailable.
  std::optional<std::string> get_gliner();
  /// True when the NLP pipeline is loaded. Throws for an unexpected loading error.
  bool get_nlp();
  /// The built-in recogniser, or nullptr.
  std::shared_ptr<const BuiltinEntitySource> get_builtin();

  /// Runs the chosen recogniser's pass (nothing when there is none).
  void detect(const NerInput& input, DetectionCollector& out);

  /// The zero-shot pass. A failed prediction skips its chunk with a warning in the log; a
  /// worker that died or hung fails the pass (components::WorkerFailure).
  void detect_with_gliner_structured(const NerInput& input, DetectionCollector& out);
  /// The NLP pipeline pass; any failure of the pipeline reaches the caller.
  void detect_with_spacy_structured(const NerInput& input, DetectionCollector& out);
  /// The NLP pass over the built-in recogniser's entities, with source "builtin".
  void detect_with_builtin_structured(const NerInput& input, DetectionCollector& out);

  /// The system view's {"provider", "model", "status"}, from the provider choice (made now if
  /// it was not yet); {"unknown", "unknown", "not loaded"} when that fails.
  Json engine_state();

 private:
  enum class Load { NotTried, Loaded, Unavailable };

  std::optional<std::string> choose_provider();

  components::Components& m_components;
  BuiltinLoader m_builtin_loader;

  std::mutex m_provider_mutex;
  std::atomic<bool> m_provider_decided{false};
  std::optional<std::string> m_provider;

  std::mutex m_gliner_mutex;
  std::atomic<Load> m_gliner_state{Load::NotTried};
  std::string m_gliner_model;

  std::mutex m_nlp_mutex;
  std::atomic<Load> m_nlp_state{Load::NotTried};

  std::mutex m_builtin_mutex;
  std::atomic<Load> m_builtin_state{Load::NotTried};
  std::shared_ptr<const BuiltinEntitySource> m_builtin;
};

/// The process-wide recogniser over the shared component worker and the shipped model.
NerRecognizer& shared_ner_recognizer();

/// Starts the process-wide state afresh: the worker is stopped and the next detection decides
/// the provider again, loading the built-in recogniser with `builtin`. For tests that change
/// the environment; never call it while a detection runs.
void reset_shared_ner_recognizer(BuiltinLoader builtin = default_builtin_loader());

/// `ner_engine` of the system view: the process-wide recogniser's engine_state().
Json ner_engine();

/// Installs the named-entity pass over the process-wide recogniser as the detection
/// pipeline's named-entity step (ner_interface.h). Idempotent.
void install_ner_step();

/// Where the NLP pass takes a kept entity's confidence from.
enum class NlpConfidence {
  Fixed,        ///< 0.75 / 0.55 for persons and organisations, 0.6 for places
  EntityScore,  ///< the recogniser's own score where it gives one (else the fixed value)
};

/// The NLP pass's filters and confidences over recogniser entities (offsets into the
/// capital-normalised text the recogniser saw); stored texts come from `input.unmasked`.
/// Shared by the NLP pipeline and the built-in recogniser.
void add_nlp_entities(const std::vector<components::RawEntity>& entities, const NerInput& input,
                      std::string_view source, DetectionCollector& out,
                      NlpConfidence confidence = NlpConfidence::Fixed);

}  // namespace velmora::engine

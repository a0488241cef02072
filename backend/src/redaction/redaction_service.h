#pragma once
// The engine's face towards the API: detection in its structured and flat forms, and the
// encoding of text with a matter's entity map, either from the user's annotations or from
// detection. Beside it, find_similar_entities proposes merges of look-alike entities.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "detection/detection.h"
#include "detection/detection_list.h"
#include "detection/detection_settings.h"
#include "redaction/merge_suggestions.h"
#include "tokens/entity_map.h"
#include "util/json.h"

namespace velmora::engine {

/// Detection and encoding read a long text in pieces of at most this many bytes, cut at
/// paragraph or line breaks (text_pieces): the wide working copies and the structured
/// detections of a piece are some fifty times its size, which a whole text of hundreds of
/// megabytes could not afford. A text that fits one piece is read whole.
inline constexpr size_t TEXT_PIECE_BYTES = size_t{1} << 20;

/// A value as the user selected it, the category it was marked with, and other forms of the
/// same value (a person's surname after a title, ...) that take its token.
struct Annotation {
  std::string value;
  std::string category;
  std::vector<std::string> aliases = {};
  /// The map entity the user chose for this value (one of several a name could be).
  std::optional<std::string> token = std::nullopt;
  /// The user set this category: a value the map holds under another category takes a new
  /// token of this one (the old token still decodes).
  bool category_chosen = false;
};

/// Another form of a detected value: it encodes to the canonical value's token.
struct AliasLink {
  std::string alias;
  std::string canonical;
};

/// Flat detection result: per category (in order of first detection) the distinct texts,
/// and the forms detection linked to one of them.
struct CategoryValues {
  std::string category;
  std::vector<std::string> values;
  std::vector<AliasLink> aliases = {};
};
using FlatDetections = std::vector<CategoryValues>;

struct AnnotatedEncoding {
  std::string text;
  /// Tokens assigned or reused by this encoding (a blank value stands for itself).
  std::unordered_set<std::string> tokens_used;
  /// Tokens of values the map already held that stood in the text without being annotated
  /// (or detected), replaced all the same, in order of first occurrence.
  std::vector<std::string> from_map;
};

/// A value and its replacement, applied longest value first.
struct Replacement {
  std::u32string value;
  std::string token;
};

enum class LetterCase { Exact, Ignore };

/// Replaces every occurrence of each value by its token, pairs taken in the order given,
/// each value's occurrences left to right without overlap. Canonical tokens already in the
/// text and tokens inserted by an earlier pair are never changed or matched into. With
/// LetterCase::Ignore, characters match when their simple case folds are equal, as a
/// case-insensitive literal pattern does. A run of white space in a value matches any run
/// of white space in the text (a value broken over a line is the same value). Values that
/// are empty or equal to their token change nothing and are skipped.
std::u32string replace_values(std::u32string_view text, const std::vector<Replacement>& pairs, LetterCase letter_case);

/// The flat form of the detections `found` in `text` (whose code points their offsets
/// count): per category, the distinct texts in order of first detection and the forms linked
/// to them.
FlatDetections flat_detections(const DetectionList& found, std::string_view text);

enum class LineBreaks { Refuse, Allow };

/// Whether a found value may become an entity without the user marking it: never a span
/// that holds a token (or a piece of one), crosses a line break (unless Allow: the leak check
/// still reports such a span, for the user to judge), or is only a label ("Case No.",
/// "Account No.", "Re", "Tel.").
bool may_become_entity(std::string_view value, LineBreaks line_breaks = LineBreaks::Refuse);

class PIIRedactionService {
 public:
  /// Structured detection over text and a sensitivity (clamped to 1..5).
  using Detector = std::function<std::vector<Detection>(std::string_view text, int sensitivity)>;
  /// The same, following detection settings.
  using SettingsDetector =
      std::function<std::vector<Detection>(std::string_view text, int sensitivity, const DetectionSettings& settings)>;

  /// Uses the engine's detection pipeline.
  PIIRedactionService();
  /// Uses `detector` instead (tests, tools); it is given no settings.
  explicit PIIRedactionService(Detector detector);
  explicit PIIRedactionService(SettingsDetector detector);

  std::vector<Detection> detect_entities_structured(
      std::string_view text, int sensitivity = SENSITIVITY_DEFAULT,
      const DetectionSettings& settings = DetectionSettings::defaults()) const;

  /// detect_entities_structured for a text of any length, read in pieces of TEXT_PIECE_BYTES
  /// (detect_in_pieces) and held compactly: what a reply listing every finding needs.
  /// `between_pieces` runs before each piece is read (it may throw to give the work up). A
  /// detector given at construction reads the text whole.
  DetectionList detect_structured_in_pieces(std::string_view text, int sensitivity, const DetectionSettings& settings,
                                            const std::function<void()>& between_pieces = nullptr) const;

  /// Per category, the distinct detected texts in order of first detection, with the forms
  /// linked to them (a canonical detection's aliases): flat_detections of
  /// detect_structured_in_pieces, so a person's forms are linked over the whole of a long
  /// text. `between_pieces` runs before each piece of a long text (it may throw to give the
  /// work up). A detector given at construction reads each piece on its own.
  FlatDetections detect_entities(std::string_view text, int sensitivity = SENSITIVITY_DEFAULT,
                                 const DetectionSettings& settings = DetectionSettings::defaults(),
                                 const std::function<void()>& between_pieces = nullptr) const;

  /// Detects at sensitivity 5, registers every detected value in `map` and replaces each
  /// one (exact letter case, any white space between words), longest first. A linked form
  /// takes its canonical value's token.
  std::string encode_text(std::string_view text, EntityMap& map,
                          const DetectionSettings& settings = DetectionSettings::defaults()) const;

  /// The second half of encode_text, for callers that detect before taking the matter's
  /// lock: registers the detected values and replaces them, then every other value the map
  /// knows (from_map). `between_pieces` runs before each piece of a long text is encoded (it
  /// may throw to give the work up), as in detect_entities.
  AnnotatedEncoding encode_detected(std::string_view text, EntityMap& map, const FlatDetections& detected,
                                    const std::function<void()>& between_pieces = nullptr) const;

  /// Registers each distinct (value key, category) annotation in `map` and replaces every
  /// occurrence of its value, ignoring letter case and matching any white space between
  /// words, longest value first. A person or organisation the map holds under another form
  /// takes that entity's token (encode_identity); full names are registered before bare
  /// surnames so that a surname meets the people it may belong to. An annotation's aliases
  /// become forms of its entity (unless another entity has them already) and are replaced
  /// with its token. Then every value and alias of the map's active entities still standing
  /// in the text (whole words, by value key) is replaced too. Detection is not run.
  /// `between_pieces` as for encode_detected.
  AnnotatedEncoding encode_text_with_annotations(std::string_view text, EntityMap& map,
                                                 const std::vector<Annotation>& annotations,
                                                 const std::function<void()>& between_pieces = nullptr) const;

 private:
  SettingsDetector m_detector;
  bool m_engine = false;  ///< m_detector is the engine's pipeline
};

}  // namespace velmora::engine

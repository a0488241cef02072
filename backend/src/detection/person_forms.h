#pragma once
// Every form of a detected person, found after reconciliation so that none of them leaks:
// the surname after a title ("Dr Whitcombe", "Justice Farrow"), the full name in another
// letter case or broken over a line ("GRETCHEN L. ABERNATHY" in the caption), and the bare
// surname where the document has exactly one person of that name. Each becomes a PERSON
// detection of its own, and its text is listed among the aliases of the person's canonical
// detection, so that encoding gives all of them that person's token.
//
// A title and a surname that no detected person has ("Justice Farrow", named once) is a
// person of its own; where several detected persons share the surname the title form stays
// unlinked and is flagged ambiguous, since the document does not say which one is meant.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "detection/detection.h"
#include "detection/detection_list.h"

namespace velmora::engine {

/// Confidences of the forms found here.
inline constexpr double TITLE_FORM_CONFIDENCE = 0.85;    ///< title + surname of one detected person
inline constexpr double TITLED_PERSON_CONFIDENCE = 0.7;  ///< title + a surname no detected person has
inline constexpr double BARE_SURNAME_CONFIDENCE = 0.65;

/// Adds the forms of the persons in `detections` (reconciled, ordered by start) found in
/// `masked` (the detection text with tokens blanked; contexts are cut from `text`), links
/// them as aliases and leaves every canonical detection's aliases listing each form once.
/// The result stays ordered by start; earlier records keep their relative order.
void link_person_forms(std::vector<Detection>& detections, std::u32string_view masked, std::u32string_view text);

/// link_person_forms for a text read a piece at a time: the persons are learnt from the
/// detections of the whole text, each piece is scanned with the detections that lie in it,
/// and finish() links what was found.
class PersonFormLinker {
 public:
  /// `people` holds at least the text's reconciled PERSON detections, in order (offsets in
  /// the whole text); it must outlive this, and finish() changes their aliases.
  explicit PersonFormLinker(std::vector<Detection>& people);
  ~PersonFormLinker();
  /// Scans one piece of the text (`masked`, and `text` unmasked), which begins `offset` code
  /// points into it and holds `detections` (offsets in the piece). Pieces come in order.
  void scan_piece(const std::vector<Detection>& detections, std::u32string_view masked, std::u32string_view text,
                  size_t offset);
  /// Whether there was anything to look for (a person or a title); link_person_forms leaves
  /// the aliases of the text's detections as they are when there was not.
  bool searched() const;
  /// Sets the aliases of the people and returns the forms found (offsets in the whole text),
  /// in text order; merge_by_start places them among the detections.
  DetectionList finish();

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

/// Appends `added` (ordered by start) to `detections` and orders both by start, earlier
/// records first where starts are equal.
void merge_by_start(std::vector<Detection>& detections, std::vector<Detection> added);

/// A list of forms with each one once: white space folded to single blanks, repeats and the
/// canonical form itself left out (exact letter case: "ACME" and "Acme" are two forms).
std::vector<std::string> distinct_forms(const std::vector<std::string>& forms, std::string_view canonical);

}  // namespace velmora::engine

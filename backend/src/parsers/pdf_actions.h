#pragma once
// What in a PDF acts by itself: the one list every writer of PDFs (encoded originals, merge,
// split) leaves out of what it writes.
#include <set>
#include <string_view>

namespace velmora::parsers {

/// Whether an action of type `type` (its /S, without the slash) runs code, starts a program,
/// sends the form away, opens embedded files or plays embedded media.
inline bool is_active_action_type(std::string_view type) {
  static const std::set<std::string_view> active = {"JavaScript", "Launch", "ImportData",       "SubmitForm", "GoToE",
                                                    "Rendition",  "Sound",  "RichMediaExecute", "Movie"};
  return active.count(type) > 0;
}

/// Whether `key` (without the slash) of such an action carries what it runs, opens or sends.
inline bool is_active_action_payload_key(std::string_view key) {
  static const std::set<std::string_view> payload = {"JS", "F", "Win", "Mac", "Unix", "Next", "Fields"};
  return payload.count(key) > 0;
}

}  // namespace velmora::parsers

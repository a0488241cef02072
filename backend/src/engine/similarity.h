#pragma once
// The similarity ratio used to compare entity values (merge suggestions, person-variant
// grouping, consolidation): the Ratcliff/Obershelp gestalt ratio, computed exactly as
// Python's difflib.SequenceMatcher(None, a, b).ratio() so that scores agree with the
// figures users already know, including its "popular character" heuristic for a second
// text of 200 characters or more.
#include <string_view>

namespace velmora::engine {

/// 2*M / (len(a) + len(b)), M being the total size of the matching blocks; 1.0 when both are
/// empty. Compares code points as they are (callers lower-case first where they need to).
double similarity_ratio(std::u32string_view a, std::u32string_view b);

/// The same over UTF-8 text (decoded to code points first).
double similarity_ratio(std::string_view a_utf8, std::string_view b_utf8);

}  // namespace velmora::engine

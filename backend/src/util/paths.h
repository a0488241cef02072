#pragma once
// Path containment, the one test every guard of a directory uses: the data directory's guard,
// the safe writer and the file servers.
#include <filesystem>

namespace velmora {

/// True when `child` is `parent` or lies beneath it, compared component by component (a
/// trailing separator of `parent` counts for nothing). Both should be absolute and normal:
/// nothing is resolved here.
bool is_within(const std::filesystem::path& child, const std::filesystem::path& parent);

/// True when `child` lies beneath `parent` by at least one more component.
bool is_strictly_within(const std::filesystem::path& child, const std::filesystem::path& parent);

}  // namespace velmora

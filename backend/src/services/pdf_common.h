#pragma once
// Pieces both PDF tools share: where sessions live, the form of a session id, the sweep of
// old sessions and page thumbnails as JPEG data URLs.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace velmora::parsers {
class PdfDocument;
}

namespace velmora::services {

/// Sessions hold uploaded client PDFs: they live in the owner-only data directory, as
/// `~/.velmora/tmp/{tool}`, and none outlives this many seconds without a change.
inline constexpr double TOOL_SESSION_MAX_AGE_SECONDS = 86400;
std::filesystem::path default_session_base(const std::string& tool);

/// Removes every session directory of `base` whose last change, as `last_change` reports it
/// in seconds since the epoch, is more than `max_age_seconds` ago, logging `log_event` with
/// its id; entries that are no real directory are left alone. Returns how many went.
int remove_stale_sessions(const std::filesystem::path& base, double max_age_seconds,
                          const std::function<double(const std::filesystem::path&)>& last_change,
                          const std::string& log_event);

/// Last modification of `path` in seconds since the epoch; 0 when it cannot be read.
double modified_seconds(const std::filesystem::path& path);

/// Seconds since the epoch, now.
double now_seconds();

/// Whether `session_id` has the form of a tool session id (36 of [a-f0-9-]). It has no dots
/// or slashes, so joined to a base directory it always names a direct child.
bool is_session_id(std::string_view session_id);

/// The page (0-based) rendered `width` pixels wide (narrower when the page is more than four
/// times as tall as it is wide: the picture is at most 4 x `width` tall) without alpha, as
/// "data:image/jpeg;base64,..." (only the prefix for a page too small to give one pixel row).
std::string page_thumbnail(const parsers::PdfDocument& doc, int index, int width);

}  // namespace velmora::services

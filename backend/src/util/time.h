#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace velmora {

/// Current UTC time as ISO 8601 with microseconds (left out when zero) and "+00:00",
/// e.g. "2026-12-15T04:29:32.123456+00:00". Text order is time order.
std::string now_iso();

/// Local time in the log line form "2026-12-15 04:29:32,123".
std::string now_log_stamp();

/// Local time as "YYYYMMDD_HHMMSS" for file names.
std::string now_file_stamp();

/// Whole milliseconds since `start` on the monotonic clock, rounded to the nearest (ties to
/// even): the `elapsed_ms` of timed operations.
int64_t elapsed_ms_since(std::chrono::steady_clock::time_point start);

}  // namespace velmora

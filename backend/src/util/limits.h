#pragma once
// Limits every layer agrees on: the web server refuses a body over them before reading it,
// the upload routes refuse a file over them with their own words.
#include <cstdint>
#include <string>

namespace velmora {

/// The largest file a client may send (500 MB); a larger one is refused with 413.
inline constexpr uint64_t MAX_UPLOAD_BYTES = 500ull * 1024 * 1024;

/// What a request body may carry beside the largest file: its multipart framing and fields.
inline constexpr uint64_t UPLOAD_FRAMING_BYTES = 1024 * 1024;

/// The upload limit as its messages name it: "500 MB".
inline std::string max_upload_words() { return std::to_string(MAX_UPLOAD_BYTES / (1024 * 1024)) + " MB"; }

}  // namespace velmora

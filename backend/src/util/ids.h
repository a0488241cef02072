#pragma once
#include <string>
#include <string_view>

namespace velmora {

/// A new random UUID version 4 in lower-case text (36 characters).
std::string uuid4();

/// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

/// `n` random bytes as lower-case hexadecimal text.
std::string random_hex(size_t n);

}  // namespace velmora

/*
 * Produces random identifiers and SHA-256 digests as lower-case hexadecimal text, using OpenSSL
 * for both. The public functions fill a byte buffer and pass it to hex().
 */
#include "util/ids.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <random>
#include <stdexcept>

namespace velmora {
namespace {
// Falls back to std::random_device when OpenSSL reports failure. `n` must fit in an int.
void random_bytes(unsigned char* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    std::random_device rd;
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(rd());
  }
}
std::string hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 0xF]);
  }
  return out;
}
}  // namespace

std::string uuid4() {
  unsigned char b[16];
  random_bytes(b, sizeof b);
  // Sets the version and variant bits: 0xAB here becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string h = hex(b, 16);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// The text has two digits per byte, so `n` = 8 gives 16 characters.
std::string random_hex(size_t n) {
  std::string buf(n, '\0');
  random_bytes(reinterpret_cast<unsigned char*>(buf.data()), n);
  return hex(reinterpret_cast<const unsigned char*>(buf.data()), n);
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("sha256 failed");
  // `len` is 32 for SHA-256; the buffer has room for the largest digest.
  return hex(md, len);
}

}  // namespace velmora

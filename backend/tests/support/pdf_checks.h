#pragma once
// Reading PDFs and thumbnails we wrote with tools we did not write: page counts from pdfinfo,
// words from pdftotext, and the pieces of a JPEG data URL.
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <utility>

#include "support/command.h"

namespace velmora::testing {

/// The page count pdfinfo reports; -1 when it cannot read the file.
inline int pdfinfo_pages(const std::filesystem::path& path) {
  CommandResult r = run_command("pdfinfo '" + path.string() + "'");
  std::smatch m;
  if (r.status != 0 || !std::regex_search(r.output, m, std::regex(R"(Pages:\s+(\d+))"))) return -1;
  return std::stoi(m[1]);
}

/// The words pdftotext finds, in reading order, joined by single blanks.
inline std::string pdf_words(const std::filesystem::path& path) {
  CommandResult r = run_command("pdftotext -q '" + path.string() + "' -");
  std::istringstream in(r.output);
  std::string word, out;
  while (in >> word) out += (out.empty() ? "" : " ") + word;
  return out;
}

inline std::string base64_decode(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int bits = 0, acc = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) break;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

/// Width and height from a JPEG's baseline frame header; {0, 0} when there is none.
inline std::pair<int, int> jpeg_size(const std::string& jpeg) {
  for (size_t i = 2; i + 8 < jpeg.size(); ++i) {
    if (static_cast<uint8_t>(jpeg[i]) == 0xFF && static_cast<uint8_t>(jpeg[i + 1]) == 0xC0) {
      int h = (static_cast<uint8_t>(jpeg[i + 5]) << 8) | static_cast<uint8_t>(jpeg[i + 6]);
      int w = (static_cast<uint8_t>(jpeg[i + 7]) << 8) | static_cast<uint8_t>(jpeg[i + 8]);
      return {w, h};
    }
  }
  return {0, 0};
}

}  // namespace velmora::testing

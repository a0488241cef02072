#pragma once
// Reading PDFs and thumbnails we wrote with tools we did not write: page counts from pdfinfo,
// words from pdftotext, objects from qpdf, and the pieces of a JPEG data URL.
#include <cctype>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/command.h"
#include "util/json.h"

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

/// The PDF files (by extension, in any case) directly in those of `folders` that exist.
inline std::vector<std::filesystem::path> pdf_files_in(const std::vector<std::filesystem::path>& folders) {
  std::vector<std::filesystem::path> files;
  for (const auto& folder : folders) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      std::string extension = entry.path().extension().string();
      for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (extension == ".pdf") files.push_back(entry.path());
    }
  }
  return files;
}

/// What qpdf --check says of the file: 0 sound, 3 warnings only, 2 errors.
inline int qpdf_check_status(const std::filesystem::path& pdf) {
  return run_command("qpdf --check '" + pdf.string() + "'").status;
}

/// The file's objects as qpdf reads them ("N 0 R" to value, and "trailer"), streams with
/// their raw bytes in base64.
inline Json qpdf_objects(const std::filesystem::path& pdf) {
  const auto r =
      run_command("qpdf --json=2 --json-key=qpdf --json-stream-data=inline --decode-level=none '" + pdf.string() + "'",
                  Stderr::Keep);
  const Json read = Json::parse(r.output);
  Json objects = Json::object();
  for (const auto& [key, value] : read["qpdf"][1].items())
    objects[key.rfind("obj:", 0) == 0 ? key.substr(4) : key] = value;
  return objects;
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

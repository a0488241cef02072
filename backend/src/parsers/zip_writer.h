#pragma once
// Writing a zip archive in memory, entry by entry, as Office Open XML packages are written.
#include <list>
#include <stdexcept>
#include <string>
#include <string_view>

#include "util/error.h"

struct zip;
struct zip_source;

namespace velmora::parsers {

/// The archive could not be built.
class ZipWriteError : public Error {
 public:
  explicit ZipWriteError(const std::string& message) : Error(Fault::Internal, message) {}
};

class ZipWriter {
 public:
  /// Throws ZipWriteError.
  ZipWriter();
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  /// Adds an entry, deflated. Throws ZipWriteError.
  void add(const std::string& name, std::string content);
  /// The archive's bytes; the writer is spent afterwards. Throws ZipWriteError.
  std::string finish();

 private:
  zip_source* m_source = nullptr;
  zip* m_archive = nullptr;
  std::list<std::string> m_contents;  // stable addresses until the archive is closed
};

}  // namespace velmora::parsers

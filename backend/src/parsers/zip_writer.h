#pragma once
// Writing a zip archive in memory, entry by entry, as Office Open XML packages are written.
// Each entry is deflated as it is written, so that only the packed archive is held: a large
// entry can be written a piece at a time without ever being whole in memory.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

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

  /// Adds an entry, deflated; an entry of the same name written before is replaced. Throws
  /// ZipWriteError.
  void add(const std::string& name, std::string_view content);
  /// Starts an entry to be written a piece at a time with `write`, ended by `end` (or given
  /// up by `abandon`). Throws ZipWriteError.
  void begin(const std::string& name);
  void write(std::string_view piece);
  void end();
  /// Drops the entry begun, as if it had never been started.
  void abandon();
  /// Moves the last entry `other` ended into this archive as it is packed (replacing an
  /// entry of the same name).
  void add_last_of(ZipWriter& other);
  /// The archive's bytes; the writer is spent afterwards. Throws ZipWriteError.
  std::string finish();

 private:
  struct Entry {
    std::string name;
    uint64_t offset = 0;  // of its local header
    uint32_t crc = 0;
    uint64_t packed = 0;
    uint64_t size = 0;
  };
  struct Deflater;
  void deflate(std::string_view piece, bool last);
  void replace(const std::string& name);

  std::string m_out;
  std::vector<Entry> m_entries;
  std::unique_ptr<Deflater> m_deflater;  // of the entry begun, if any
  bool m_finished = false;
};

}  // namespace velmora::parsers

#pragma once
// Reading entries of a zip archive held in memory (the container of Office Open XML files)
// without trusting anything the archive says about itself: entries are inflated in pieces
// and counted as they arrive, against a budget for the whole archive.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace velmora::parsers {

/// The bytes are not a zip archive, or an entry cannot be read.
class ZipError : public Error {
 public:
  explicit ZipError(const std::string& message) : Error(Fault::Unreadable, message) {}
};

/// The archive asks for more than its limits allow (a zip bomb, or far too many entries).
class ZipLimitError : public ZipError {
 public:
  using ZipError::ZipError;
};

/// What one ZipReader may spend. The defaults hold any real word-processing document while
/// keeping a hostile one within a few hundred megabytes.
struct ZipLimits {
  /// Inflated bytes of all entries read through one reader, together.
  uint64_t max_total_inflated = 128ull << 20;
  /// Inflated bytes per compressed byte of one entry, enforced once the entry has grown
  /// past `ratio_grace` (small entries of repeated markup compress very well).
  uint64_t max_ratio = 200;
  uint64_t ratio_grace = 1ull << 20;
  /// Entries in the central directory; checked before the directory is loaded.
  uint64_t max_entries = 10000;
};

class ZipReader;

/// One entry's content a piece at a time, counted against its reader's limits as it
/// arrives, so that a large entry is never held whole. The reader must outlive it.
class ZipEntryStream {
 public:
  ZipEntryStream(ZipEntryStream&&) noexcept;
  ZipEntryStream& operator=(ZipEntryStream&&) noexcept;
  ~ZipEntryStream();
  /// The next piece (at most 64 KB), empty at the end of the entry. Throws ZipLimitError
  /// when the entry breaks the limits, ZipError when it cannot be inflated. The view holds
  /// until the next call.
  std::string_view next();

 private:
  friend class ZipReader;
  struct Impl;
  explicit ZipEntryStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

/// One archive opened from bytes in memory. The bytes must outlive the reader.
class ZipReader {
 public:
  /// Throws ZipError when the bytes are not a zip archive, ZipLimitError when the archive
  /// declares more entries than `limits.max_entries`.
  explicit ZipReader(std::string_view bytes, ZipLimits limits = {});
  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  /// The entry names in directory order.
  std::vector<std::string> names() const;
  /// The inflated content of entry `name`, or nullopt when there is no such entry. Throws
  /// ZipLimitError when the entry would break the limits (nothing beyond them is kept in
  /// memory), ZipError when it cannot be inflated.
  std::optional<std::string> read(const std::string& name);
  /// The entry `name` to be read a piece at a time, within the same limits, or nullopt when
  /// there is no such entry. Throws ZipError when it cannot be opened.
  std::optional<ZipEntryStream> open(const std::string& name);
  /// Inflated bytes read so far through this reader.
  uint64_t total_inflated() const;

 private:
  friend class ZipEntryStream;
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace velmora::parsers

/*
 * Opens an in-memory zip archive through libzip and hands out its entries in pieces, within set
 * limits. Construction checks the length and the declared entry count before libzip loads the
 * directory. open() then finds an entry and builds a stream, next() inflates and charges one
 * piece, and read() drains such a stream into a string. Streams point at their reader's Impl, so
 * the entries of one archive draw on one shared total.
 */
#include "parsers/zip_reader.h"

#include <zip.h>

#include <algorithm>
#include <cstring>

namespace velmora::parsers {

namespace {

// Builds the number from its highest byte down: bytes 34 12 with width 2 give 0x12, then 0x1234.
// The caller must make sure that `at + width` lies within `bytes`.
uint64_t read_le(std::string_view bytes, size_t at, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

/// The largest entry count any end-of-central-directory record near the end of the archive
/// declares (its zip64 form included). The library allocates per declared entry before we
/// could look, so every candidate record it might pick is judged here first.
uint64_t declared_entry_count(std::string_view bytes) {
  constexpr size_t kEocdSize = 22;
  constexpr size_t kZip64LocatorSize = 20;
  constexpr size_t kZip64EocdSize = 56;
  if (bytes.size() < kEocdSize) return 0;
  // A trailing comment can take up to 65535 bytes, so the record begins no earlier than this: an
  // archive of 100,000 bytes is searched from offset 34,443.
  const size_t lowest = bytes.size() > kEocdSize + 0xFFFF ? bytes.size() - kEocdSize - 0xFFFF : 0;
  uint64_t most = 0;
  // The test decrements, so the body sees size - 22 first and `lowest` last. A match does not end
  // the scan, since the signature may also occur inside a comment or packed data.
  for (size_t at = bytes.size() - kEocdSize + 1; at-- > lowest;) {
    if (std::memcmp(bytes.data() + at, "PK\x05\x06", 4) != 0) continue;
    most = std::max(most, read_le(bytes, at + 10, 2));
    if (at < kZip64LocatorSize || std::memcmp(bytes.data() + at - kZip64LocatorSize, "PK\x06\x07", 4) != 0) continue;
    const uint64_t record = read_le(bytes, at - kZip64LocatorSize + 8, 8);
    // Comparing before subtracting keeps the unsigned difference from wrapping when the record
    // offset points past the end.
    if (record > bytes.size() || bytes.size() - record < kZip64EocdSize) continue;
    if (std::memcmp(bytes.data() + record, "PK\x06\x06", 4) != 0) continue;
    most = std::max(most, read_le(bytes, static_cast<size_t>(record) + 32, 8));
  }
  return most;
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};

struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string limit_text(uint64_t bytes) { return std::to_string(bytes >> 20) + " MB"; }

}  // namespace

// Kept on the heap so that its address survives a move of the ZipReader: open streams hold that
// address and add to `total`.
struct ZipReader::Impl {
  std::unique_ptr<zip_t, ZipCloser> archive;
  ZipLimits limits;
  uint64_t archive_size = 0;
  uint64_t total = 0;
};

ZipReader::ZipReader(std::string_view bytes, ZipLimits limits) : m_impl(std::make_unique<Impl>()) {
  m_impl->limits = limits;
  m_impl->archive_size = bytes.size();
  // The library takes an empty buffer for an empty archive; no file we read is one.
  if (bytes.size() < 22) throw ZipError("not a zip archive");
  if (declared_entry_count(bytes) > limits.max_entries)
    throw ZipLimitError("the archive declares more than " + std::to_string(limits.max_entries) + " entries");
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the buffer with the caller: libzip reads it in place and does not free it.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!src) {
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw ZipError("cannot read the archive: " + message);
  }
  zip_t* archive = zip_open_from_source(src, ZIP_RDONLY, &error);
  if (!archive) {
    // A failed open leaves the source with us; after a successful one the archive owns and frees
    // it.
    zip_source_free(src);
    zip_error_fini(&error);
    throw ZipError("not a zip archive");
  }
  zip_error_fini(&error);
  m_impl->archive.reset(archive);
}

ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

std::vector<std::string> ZipReader::names() const {
  std::vector<std::string> out;
  const zip_int64_t count = zip_get_num_entries(m_impl->archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(m_impl->archive.get(), static_cast<zip_uint64_t>(i), 0);
    if (name) out.emplace_back(name);
  }
  return out;
}

uint64_t ZipReader::total_inflated() const { return m_impl->total; }

// `chunk` lives in this heap object, so a view from next() stays valid when the stream itself is
// moved.
struct ZipEntryStream::Impl {
  ZipReader::Impl* reader = nullptr;
  std::string name;
  std::unique_ptr<zip_file_t, FileCloser> file;
  uint64_t compressed = 1;
  uint64_t inflated = 0;
  uint64_t declared = 0;  // what the archive says, which only sizes the first allocation
  char chunk[64 * 1024];
};

ZipEntryStream::ZipEntryStream(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
ZipEntryStream::ZipEntryStream(ZipEntryStream&&) noexcept = default;
ZipEntryStream& ZipEntryStream::operator=(ZipEntryStream&&) noexcept = default;
ZipEntryStream::~ZipEntryStream() = default;

std::string_view ZipEntryStream::next() {
  Impl& s = *m_impl;
  const zip_int64_t got = zip_fread(s.file.get(), s.chunk, sizeof s.chunk);
  if (got < 0) throw ZipError("cannot inflate '" + s.name + "' in the archive: " + zip_file_strerror(s.file.get()));
  if (got == 0) return {};
  const ZipLimits& limits = s.reader->limits;
  const uint64_t entry = s.inflated + static_cast<uint64_t>(got);
  // Both limits are tested before the piece is counted, so a refused piece changes neither counter
  // and never reaches the caller.
  if (s.reader->total + static_cast<uint64_t>(got) > limits.max_total_inflated)
    throw ZipLimitError("the archive unpacks to more than " + limit_text(limits.max_total_inflated));
  // Integer division: with 10,000 packed bytes and a ratio of 200, 1,999,999 inflated bytes give
  // 199 and pass, while 2,000,000 give 200 and throw.
  if (entry > limits.ratio_grace && entry / s.compressed >= limits.max_ratio)
    throw ZipLimitError("'" + s.name + "' unpacks to more than " + std::to_string(limits.max_ratio) +
                        " times its packed size");
  s.reader->total += static_cast<uint64_t>(got);
  s.inflated = entry;
  return std::string_view(s.chunk, static_cast<size_t>(got));
}

std::optional<ZipEntryStream> ZipReader::open(const std::string& name) {
  zip_t* archive = m_impl->archive.get();
  const zip_int64_t index = zip_name_locate(archive, name.c_str(), 0);
  if (index < 0) return std::nullopt;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &st) != 0)
    throw ZipError("cannot read '" + name + "' in the archive");
  auto impl = std::make_unique<ZipEntryStream::Impl>();
  impl->reader = m_impl.get();
  impl->name = name;
  // The compressed size bounds how much input the inflater can consume, but only as far as
  // the archive really holds that much.
  const uint64_t compressed = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : m_impl->archive_size;
  // Capping at the archive size stops a false claim from loosening the ratio: 1 GB claimed inside
  // a 10 MB archive counts as 10 MB. The floor of 1 keeps next() from dividing by zero.
  impl->compressed = std::max<uint64_t>(1, std::min(compressed, m_impl->archive_size));
  if (st.valid & ZIP_STAT_SIZE) impl->declared = st.size;
  impl->file.reset(zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
  if (!impl->file) throw ZipError("cannot open '" + name + "' in the archive: " + zip_strerror(archive));
  return ZipEntryStream(std::move(impl));
}

std::optional<std::string> ZipReader::read(const std::string& name) {
  std::optional<ZipEntryStream> entry = open(name);
  if (!entry) return std::nullopt;
  std::string data;
  // Sized once from the declared size, within what the budget still allows, so that a large
  // entry is not copied over and over as it grows.
  const ZipLimits& limits = m_impl->limits;
  // The subtraction cannot wrap, because next() never lets the total pass the limit. For 1,000
  // packed bytes and the default limits, the second bound is 200,000 + 1,048,576 = 1,248,576
  // bytes.
  const uint64_t most = std::min(limits.max_total_inflated - m_impl->total,
                                 entry->m_impl->compressed * limits.max_ratio + limits.ratio_grace);
  data.reserve(static_cast<size_t>(std::min(entry->m_impl->declared, most)));
  for (std::string_view piece = entry->next(); !piece.empty(); piece = entry->next()) data.append(piece);
  return data;
}

}  // namespace velmora::parsers

/*
 * Builds a zip archive in one growing string, m_out, deflating entries with zlib as their content
 * arrives. An entry goes through begin(), write() calls and end(), which add() runs in one go;
 * abandon() drops it instead. A Deflater exists only while an entry is open, and the methods test
 * for it to refuse calls out of order. finish() appends the directory built from m_entries and
 * gives the string away, after which no entry can be added.
 */
#include "parsers/zip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace velmora::parsers {

namespace {

// put32 writes the low byte first, so 0x04034b50 comes out as 50 4b 03 04, which begins with "PK".
constexpr uint32_t kLocalHeader = 0x04034b50;
constexpr uint32_t kCentralHeader = 0x02014b50;
constexpr uint32_t kEndOfDirectory = 0x06054b50;
constexpr size_t kLocalHeaderSize = 30;
constexpr uint16_t kVersion = 20;      // 2.0: deflate
constexpr uint16_t kUtf8Name = 0x800;  // general purpose flag: the name is UTF-8
constexpr uint16_t kDeflated = 8;
constexpr uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;  // 1 January 1980, the format's first day
constexpr uint64_t kMost32 = std::numeric_limits<uint32_t>::max();

void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void set32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint16_t name_flags(const std::string& name) {
  return std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }) ? kUtf8Name
                                                                                                             : 0;
}

}  // namespace

// Held by pointer because zlib's state refers back to its z_stream, which must stay in place.
// `open` is set only after deflateInit2 succeeds, so a failed start is not passed to deflateEnd.
struct ZipWriter::Deflater {
  z_stream stream{};
  Entry entry;
  bool open = false;
  ~Deflater() {
    if (open) deflateEnd(&stream);
  }
};

ZipWriter::ZipWriter() = default;
ZipWriter::~ZipWriter() = default;

void ZipWriter::add(const std::string& name, std::string_view content) {
  begin(name);
  write(content);
  end();
}

void ZipWriter::begin(const std::string& name) {
  if (m_finished) throw ZipWriteError("the archive is already finished");
  if (m_deflater) throw ZipWriteError("an entry is still being written");
  if (name.size() > 0xFFFF) throw ZipWriteError("the entry name is too long: " + name.substr(0, 80));
  // Comes before the offset is taken, because removing an earlier entry shortens m_out.
  replace(name);
  auto deflater = std::make_unique<Deflater>();
  // Negative window bits ask for raw deflate data, without the zlib header and checksum, as a zip
  // entry requires.
  if (deflateInit2(&deflater->stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw ZipWriteError("cannot start deflating " + name);
  deflater->open = true;
  deflater->entry.name = name;
  deflater->entry.offset = m_out.size();
  deflater->entry.crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
  put32(m_out, kLocalHeader);
  put16(m_out, kVersion);
  put16(m_out, name_flags(name));
  put16(m_out, kDeflated);
  put16(m_out, 0);
  put16(m_out, kDosDate);
  put32(m_out, 0);  // crc, sizes: set once the entry is written
  put32(m_out, 0);
  put32(m_out, 0);
  put16(m_out, static_cast<uint16_t>(name.size()));
  put16(m_out, 0);
  m_out += name;
  m_deflater = std::move(deflater);
}

void ZipWriter::replace(const std::string& name) {
  // A later entry of the same name replaces the earlier one, whose bytes leave the archive.
  auto same = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.name == name; });
  if (same == m_entries.end()) return;
  const uint64_t from = same->offset;
  const uint64_t length = kLocalHeaderSize + same->name.size() + same->packed;
  m_out.erase(static_cast<size_t>(from), static_cast<size_t>(length));
  // Entries lie back to back in m_entries order, so the later ones slide down. With A at 0, B at
  // 100 and C at 160, removing B takes out 60 bytes and puts C at 100.
  for (auto it = same + 1; it != m_entries.end(); ++it) it->offset -= length;
  m_entries.erase(same);
}

// Moves the packed bytes as they are, without inflating them. The local header holds no archive
// offset, so only entry.offset changes. The last entry runs to the end of other.m_out, so a resize
// is enough to cut it off there.
void ZipWriter::add_last_of(ZipWriter& other) {
  if (m_finished || m_deflater) throw ZipWriteError("the archive cannot take an entry now");
  if (other.m_entries.empty() || other.m_deflater) throw ZipWriteError("no entry to move");
  Entry entry = std::move(other.m_entries.back());
  other.m_entries.pop_back();
  replace(entry.name);
  const uint64_t from = entry.offset;
  entry.offset = m_out.size();
  m_out.append(other.m_out, static_cast<size_t>(from), std::string::npos);
  other.m_out.resize(static_cast<size_t>(from));
  if (m_out.size() > kMost32) throw ZipWriteError("the archive grows past 4 GB");
  m_entries.push_back(std::move(entry));
}

void ZipWriter::deflate(std::string_view piece, bool last) {
  z_stream& z = m_deflater->stream;
  char buffer[64 * 1024];
  while (!piece.empty() || last) {
    // zlib counts in unsigned int: a piece is fed in slices it can take.
    const size_t slice = std::min<size_t>(piece.size(), 1u << 30);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z.avail_in = static_cast<uInt>(slice);
    // Only the final slice may carry Z_FINISH: 2.5 GiB with `last` set goes in as 1, 1 and 0.5
    // GiB, the first two with Z_NO_FLUSH.
    const int flush = last && slice == piece.size() ? Z_FINISH : Z_NO_FLUSH;
    int status = Z_OK;
    // A full buffer means zlib may have more output waiting, so it is called again. If nothing was
    // left, that call returns Z_BUF_ERROR, which is not a failure here.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      status = ::deflate(&z, flush);
      if (status == Z_STREAM_ERROR) throw ZipWriteError("cannot deflate " + m_deflater->entry.name);
      m_out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
    piece.remove_prefix(slice);
    if (flush == Z_FINISH) break;
  }
}

void ZipWriter::write(std::string_view piece) {
  if (!m_deflater) throw ZipWriteError("no entry is being written");
  if (piece.empty()) return;
  Entry& entry = m_deflater->entry;
  for (std::string_view rest = piece; !rest.empty();) {
    const size_t slice = std::min<size_t>(rest.size(), 1u << 30);
    entry.crc =
        static_cast<uint32_t>(crc32(entry.crc, reinterpret_cast<const Bytef*>(rest.data()), static_cast<uInt>(slice)));
    rest.remove_prefix(slice);
  }
  entry.size += piece.size();
  deflate(piece, false);
}

void ZipWriter::end() {
  if (!m_deflater) throw ZipWriteError("no entry is being written");
  deflate(std::string_view(), true);
  Entry entry = std::move(m_deflater->entry);
  m_deflater.reset();
  const size_t data_at = static_cast<size_t>(entry.offset) + kLocalHeaderSize + entry.name.size();
  // What follows the header and name is packed data: for "a.xml" at offset 100 it starts at 135,
  // so an m_out of 235 bytes gives 100.
  entry.packed = m_out.size() - data_at;
  if (entry.size > kMost32 || entry.packed > kMost32 || m_out.size() > kMost32)
    throw ZipWriteError("the archive grows past 4 GB");
  // In the local header a 4-byte signature and five 2-byte fields precede the crc, which puts it
  // at 14, the packed size at 18 and the full size at 22.
  set32(m_out, static_cast<size_t>(entry.offset) + 14, entry.crc);
  set32(m_out, static_cast<size_t>(entry.offset) + 18, static_cast<uint32_t>(entry.packed));
  set32(m_out, static_cast<size_t>(entry.offset) + 22, static_cast<uint32_t>(entry.size));
  m_entries.push_back(std::move(entry));
}

// Cuts m_out back to where the entry's header began. An earlier entry of the same name was already
// removed by begin() and does not come back. Without an open entry nothing happens.
void ZipWriter::abandon() {
  if (!m_deflater) return;
  m_out.resize(static_cast<size_t>(m_deflater->entry.offset));
  m_deflater.reset();
}

std::string ZipWriter::finish() {
  if (m_finished) throw ZipWriteError("the archive is already finished");
  if (m_deflater) throw ZipWriteError("an entry is still being written");
  // The end record counts entries in 16 bits, and no zip64 record is written to hold more.
  if (m_entries.size() > 0xFFFF) throw ZipWriteError("the archive holds more than 65535 entries");
  m_finished = true;
  const uint64_t directory = m_out.size();
  for (const Entry& e : m_entries) {
    put32(m_out, kCentralHeader);
    put16(m_out, kVersion);  // made by: MS-DOS attributes, 2.0
    put16(m_out, kVersion);
    put16(m_out, name_flags(e.name));
    put16(m_out, kDeflated);
    put16(m_out, 0);
    put16(m_out, kDosDate);
    put32(m_out, e.crc);
    put32(m_out, static_cast<uint32_t>(e.packed));
    put32(m_out, static_cast<uint32_t>(e.size));
    put16(m_out, static_cast<uint16_t>(e.name.size()));
    put16(m_out, 0);  // extra field
    put16(m_out, 0);  // comment
    put16(m_out, 0);  // disk
    put16(m_out, 0);  // internal attributes
    put32(m_out, 0);  // external attributes
    put32(m_out, static_cast<uint32_t>(e.offset));
    m_out += e.name;
  }
  // Also covers the directory's offset and size, written below in 32 bits, as neither can exceed
  // the length of m_out.
  if (m_out.size() > kMost32) throw ZipWriteError("the archive grows past 4 GB");
  const uint64_t directory_size = m_out.size() - directory;
  put32(m_out, kEndOfDirectory);
  put16(m_out, 0);
  put16(m_out, 0);
  put16(m_out, static_cast<uint16_t>(m_entries.size()));
  put16(m_out, static_cast<uint16_t>(m_entries.size()));
  put32(m_out, static_cast<uint32_t>(directory_size));
  put32(m_out, static_cast<uint32_t>(directory));
  put16(m_out, 0);
  return std::move(m_out);
}

}  // namespace velmora::parsers

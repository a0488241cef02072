/*
 * Builds a zip archive in a memory buffer owned by libzip. add() queues entries, finish() has
 * libzip compress and write them all, then copies the result out of the buffer. After a successful
 * close m_archive is null, and both methods refuse further use.
 */
#include "parsers/zip_writer.h"

#include <zip.h>

namespace velmora::parsers {

namespace {

[[noreturn]] void fail(const std::string& what, zip_error_t* error) {
  // The message text belongs to the error object, so it is copied before that object is released.
  std::string message = what + ": " + zip_error_strerror(error);
  zip_error_fini(error);
  throw ZipWriteError(message);
}

}  // namespace

ZipWriter::ZipWriter() {
  zip_error_t error;
  zip_error_init(&error);
  m_source = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!m_source) fail("cannot create archive buffer", &error);
  zip_source_keep(m_source);  // the finished bytes are read from it after zip_close
  m_archive = zip_open_from_source(m_source, ZIP_TRUNCATE, &error);
  if (!m_archive) fail("cannot create archive", &error);
  zip_error_fini(&error);
}

ZipWriter::~ZipWriter() {
  // Still set only when the archive was not closed successfully; its queued entries are then
  // dropped unwritten.
  if (m_archive) zip_discard(m_archive);
  if (m_source) zip_source_free(m_source);
}

void ZipWriter::add(const std::string& name, std::string content) {
  if (!m_archive) throw ZipWriteError("the archive is already finished");
  m_contents.push_back(std::move(content));
  const std::string& data = m_contents.back();
  // libzip keeps just the pointer and reads the data in zip_close, so the string must stay
  // unchanged in m_contents until then.
  zip_source_t* s = zip_source_buffer(m_archive, data.data(), data.size(), 0);
  if (!s) throw ZipWriteError("cannot add " + name);
  // Adding a name again replaces the earlier entry instead of creating a duplicate.
  zip_int64_t index = zip_file_add(m_archive, name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (index < 0) {
    // The archive owns the source only once the entry has been added.
    zip_source_free(s);
    throw ZipWriteError("cannot add " + name);
  }
  zip_set_file_compression(m_archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 6);
}

std::string ZipWriter::finish() {
  if (!m_archive) throw ZipWriteError("the archive is already finished");
  if (zip_close(m_archive) != 0) throw ZipWriteError(std::string("cannot write archive: ") + zip_strerror(m_archive));
  // A successful zip_close has freed the archive, so the pointer must be cleared to keep the
  // destructor from discarding it again. After a failed close it stays set and the destructor
  // releases it.
  m_archive = nullptr;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(m_source, &st) != 0 || zip_source_open(m_source) != 0) throw ZipWriteError("cannot read archive");
  std::string bytes(static_cast<size_t>(st.size), '\0');
  zip_int64_t got = bytes.empty() ? 0 : zip_source_read(m_source, bytes.data(), st.size);
  zip_source_close(m_source);
  if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) throw ZipWriteError("cannot read archive");
  return bytes;
}

}  // namespace velmora::parsers

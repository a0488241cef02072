#pragma once
// Atomic replacement of state files and the plain reads and writes around it.
//
// Everything the program writes is owner-only: files 0600, directories 0700. Below the data
// directory no symbolic link is ever followed, by reads, writes or appends alike: a link
// planted there cannot lead a request to a file outside it, or to another matter's file.
#include <sys/types.h>

#include <cstdint>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace velmora::storage {

/// Replaces `path` by the file form of `value` through a synchronised temporary file in the
/// same directory and a rename. On failure the target is unchanged and no temporary remains.
void atomic_write_json(const std::filesystem::path& path, const Json& value, int indent = 2);

/// The file form (or the wire form of replies) of an object whose top-level `list_key` holds a
/// list too long to hold whole, handed to `out` a piece at a time as the items are added: the
/// bytes dump_json_file (or dump_json_wire) gives for the object with the list in place. The
/// key keeps its place in `object`, or comes last when `object` lacks it; with no item added
/// the object is written as given.
class JsonListWriter {
 public:
  enum class Form { File, Wire };
  JsonListWriter(Json object, std::string_view list_key, Form form, std::function<void(std::string_view)> out);
  void add(const Json& item);
  /// Hands on the rest.
  void finish();

 private:
  Form m_form;
  std::function<void(std::string_view)> m_out;
  std::string m_empty;   // the whole form without an item
  std::string m_prefix;  // up to and with the list's "["
  std::string m_suffix;  // from the list's "]" on
  std::string m_buffer;
  size_t m_count = 0;
};

/// Same as atomic_write_json for an object whose top-level `list_key` holds a list too long to
/// hold whole (a page or a part of a long document each): its `count` items are made one at a
/// time by `item(i)` and written as they are made. The bytes are those atomic_write_json gives
/// for the object with the list in place; the key keeps its place in `object`, or comes last
/// when `object` lacks it (an empty list is written only where `object` has the key).
void atomic_write_json_list(const std::filesystem::path& path, Json object, std::string_view list_key, size_t count,
                            const std::function<Json(size_t)>& item);

/// Same as atomic_write_json for UTF-8 text.
void atomic_write_text(const std::filesystem::path& path, std::string_view text);

/// Same as atomic_write_text for any bytes: a reader, or a restart after a crash, sees the
/// old file or the new one, never a part of either.
void write_file(const std::filesystem::path& path, std::string_view bytes);

/// A file written in pieces that replaces `path` only when whole: the pieces go to a
/// temporary file in the same directory (named as is_atomic_temp_name says), which commit()
/// synchronises and renames over `path`. Dropped without commit(), or when commit() fails,
/// the temporary file is removed and `path` is unchanged. Throws std::system_error and
/// std::filesystem::filesystem_error.
class AtomicFileWriter {
 public:
  explicit AtomicFileWriter(const std::filesystem::path& path);
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  void write(std::string_view bytes);
  /// Writes over bytes already written, starting `offset` bytes into the file.
  void write_at(uint64_t offset, std::string_view bytes);
  void commit();

 private:
  int m_dirfd = -1;
  int m_fd = -1;
  std::string m_name;
  std::string m_tmp;
};

/// Waits until the entries of `dir` (files created or renamed in it) are on disk.
void sync_directory(const std::filesystem::path& dir);

/// Appends `bytes` with one write on an O_APPEND descriptor, so that concurrent appends of
/// whole lines never interleave; creates the file (and its parents) when missing.
void append_file(const std::filesystem::path& path, std::string_view bytes);

/// Whole file as bytes; nullopt when it does not exist or cannot be read (a symbolic link
/// below the data directory counts as not there).
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path);

/// open(2) of `path` with `flags` (and `mode` when creating) that refuses, with ELOOP, to
/// pass through a symbolic link anywhere below the data directory; outside it only the last
/// component must not be a link. Returns the descriptor or -1 with errno set.
int open_no_follow(const std::filesystem::path& path, int flags, mode_t mode = 0600);

/// Creates `dir` and its missing ancestors, each owner-only (0700). Throws
/// std::filesystem::filesystem_error, also when a component below the data directory is a
/// symbolic link.
void create_private_dirs(const std::filesystem::path& dir);

/// Whether the entry itself (not what it may point to) is a symbolic link.
bool is_symlink_entry(const std::filesystem::path& path);

/// The name a temporary file of an atomic write has: "." + target name + "." + 8 hex digits
/// + ".tmp". Only such files are swept as left over from an interrupted write.
bool is_atomic_temp_name(std::string_view name);

/// A file of the program's own for bytes too many to hold (a reply many times its input),
/// created owner-only in the data directory under a name is_atomic_temp_name accepts, so that
/// one a crash leaves behind is swept at start; removed when the object is destroyed.
class ScratchFile {
 public:
  /// Creates the file in `dir` as "." + `stem` + "." + 8 hex digits + ".tmp".
  ScratchFile(const std::filesystem::path& dir, std::string_view stem);
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  /// Writes `bytes` at the end.
  void append(std::string_view bytes);
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
  int m_fd = -1;
};

/// Parsed JSON file; nullopt when missing. Throws std::runtime_error when it does not parse.
std::optional<Json> read_json_file(const std::filesystem::path& path);

/// read_json_file for an object whose top-level `list_key` holds a list too long to hold whole:
/// the file is read as a stream and each item of the list is handed to `on_item` as soon as it
/// is read, then let go. The object comes back with that list empty, every other key as read.
std::optional<Json> read_json_file_with_list(const std::filesystem::path& path, std::string_view list_key,
                                             const std::function<void(Json&& item)>& on_item);

}  // namespace velmora::storage

/*
 * Replaces, appends to and reads files so that a reader sees a whole old or new file, and symbolic
 * links below the data directory are not followed. A replacement goes through AtomicFileWriter:
 * create the directories, open the directory, fill a temporary file in it, then commit() to
 * synchronise and rename. Directories and files are opened by way of open_no_follow, which splits
 * a path at the data directory and walks the rest without links. JsonListWriter produces the bytes
 * of a long list piece by piece, and atomic_write_json_list feeds them to the same writer, calling
 * finish() before commit().
 */
#include "storage/safe_write.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "storage/constants.h"
#include "util/ids.h"
#include "util/paths.h"

namespace velmora::storage {

namespace fs = std::filesystem;

namespace {

// The code comes in as an argument rather than from errno because some callers choose their own,
// such as ELOOP for a refused link or EIO for a short write.
[[noreturn]] void throw_errno(const std::string& what, const fs::path& path, int err) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// temp_name builds names from these two constants and is_atomic_temp_name checks against them, so
// a change here also changes which leftover files are recognised.
constexpr std::string_view kTempSuffix = ".tmp";
constexpr size_t kTempHexDigits = 8;

/// A fresh name for a temporary file of ours: "." + `stem` + "." + eight random hex digits +
/// ".tmp", the one form is_atomic_temp_name knows, so that a file a crash leaves is swept.
std::string temp_name(std::string_view stem) {
  // random_hex is given half the digit count, as each random byte yields two digits. For the stem
  // "matter.json" a result could be ".matter.json.0a1b2c3d.tmp".
  return "." + std::string(stem) + "." + random_hex(kTempHexDigits / 2) + std::string(kTempSuffix);
}

// One write may take fewer bytes than asked, so the loop goes on from where it stopped: of 10
// bytes with 6 taken, the next call offers the remaining 4. An interrupted call is repeated with
// nothing lost.
void write_all(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "write failed");
    }
    off += static_cast<size_t>(n);
  }
}

// Sole owner of one descriptor, with -1 for none. Copying is forbidden because two owners would
// close the same number twice, and by then it might belong to another file.
class Fd {
 public:
  explicit Fd(int fd = -1) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }
  void reset(int fd) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
  }
  // Gives the descriptor up without closing it; from here on the caller must close it.
  int release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
  }

 private:
  int m_fd;
};

// Works on the text of the path alone: "." and ".." are folded without asking the file system, so
// links stay in the result for the later checks to find.
fs::path absolute_normal(const fs::path& path) {
  fs::path abs = fs::absolute(path).lexically_normal();
  // "a/b/" names the same directory as "a/b".
  if (!abs.has_filename() && abs.has_parent_path() && abs != abs.root_path()) abs = abs.parent_path();
  return abs;
}

/// The data directory `path` lies in (as given, or with its own links resolved, which is how
/// the guarded paths name it) and the part of `path` below it; nullopt outside it.
std::optional<std::pair<fs::path, fs::path>> split_at_data_dir(const fs::path& abs) {
  const fs::path given = absolute_normal(base_dir());
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(given, ec);
  // Both spellings are tried, the configured one first; if resolving fails, the configured one
  // simply stands in twice. With the base "/data", the path "/data/m1/matter.json" splits into
  // "/data" and "m1/matter.json".
  for (const fs::path& base : {given, ec ? given : resolved}) {
    if (is_within(abs, base)) return std::make_pair(base, abs.lexically_relative(base));
  }
  return std::nullopt;
}

/// Opens `rel` below the directory `dirfd` without passing through any symbolic link.
int open_beneath(int dirfd, const fs::path& rel, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  // openat2 rejects a non-zero mode when nothing is to be created, so the mode is passed on only
  // with O_CREAT.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
  // ENOSYS means the kernel lacks the call, and EPERM can come from a sandbox that blocks it; both
  // lead to the fallback. Any other failure, a refused link among them, is the final answer.
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
  // Kernels before openat2: one component at a time, none of them a link.
  Fd dir(::dup(dirfd));
  if (dir.get() < 0) return -1;
  std::vector<fs::path> parts(rel.begin(), rel.end());
  while (!parts.empty() && parts.back().empty()) parts.pop_back();
  // An empty relative path means the starting directory itself.
  if (parts.empty()) return ::openat(dir.get(), ".", flags, mode);
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // For "a/b/c" this opens "a", then "b" relative to it, and the final openat opens "c" with the
    // caller's flags. Holding each directory open means that renaming or swapping an earlier
    // component can't redirect the next step.
    const int next = ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    dir.reset(next);
  }
  return ::openat(dir.get(), parts.back().c_str(), flags | O_NOFOLLOW, mode);
}

// If write or commit throws, the writer's destructor removes the temporary file and the target
// keeps its old content.
void atomic_replace(const fs::path& path, std::string_view content) {
  AtomicFileWriter file(path);
  file.write(content);
  file.commit();
}

}  // namespace

// The directory is kept open for the writer's lifetime, so the temporary file, the rename and the
// clean-up all act in the same directory even if its path changes meanwhile. The local Fd objects
// hold the descriptors until the end, because the class destructor doesn't run when a constructor
// throws.
AtomicFileWriter::AtomicFileWriter(const fs::path& path) : m_name(path.filename().string()) {
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  create_private_dirs(dir);
  Fd dirfd(open_no_follow(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.get() < 0) throw_errno("cannot open directory", dir, errno);
  Fd fd;
  for (int attempt = 0; attempt < 16 && fd.get() < 0; ++attempt) {
    m_tmp = temp_name(m_name);
    // O_EXCL guarantees that the file is a new one. A name already in use gives EEXIST and another
    // random name is tried, up to 16 times; any other error ends the attempt at once.
    fd.reset(::openat(dirfd.get(), m_tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0 && errno != EEXIST) throw_errno("cannot create a temporary file", dir / m_tmp, errno);
  }
  if (fd.get() < 0) throw std::runtime_error("cannot create a temporary file in " + dir.string());
  m_dirfd = dirfd.release();
  m_fd = fd.release();
}

AtomicFileWriter::~AtomicFileWriter() {
  if (m_fd >= 0) ::close(m_fd);
  // A non-empty m_tmp means the rename has not succeeded, so the temporary file is still there to
  // be removed.
  if (!m_tmp.empty()) ::unlinkat(m_dirfd, m_tmp.c_str(), 0);
  ::close(m_dirfd);
}

void AtomicFileWriter::write(std::string_view bytes) {
  if (m_fd < 0) throw std::logic_error("write after commit");
  write_all(m_fd, bytes);
}

// pwrite leaves the file position alone, so a later write() still continues where the last write()
// ended. This allows a header to be filled in after the body.
void AtomicFileWriter::write_at(uint64_t offset, std::string_view bytes) {
  if (m_fd < 0) throw std::logic_error("write after commit");
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(m_fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "write failed");
    }
    done += static_cast<size_t>(n);
  }
}

void AtomicFileWriter::commit() {
  if (m_fd < 0) throw std::logic_error("commit twice");
  // The content must be on disk before the rename; otherwise a crash could leave the target's name
  // on a file whose data never arrived.
  if (::fsync(m_fd) != 0) throw std::system_error(errno, std::generic_category(), "fsync failed");
  const int fd = m_fd;
  // The member is cleared before close so that the destructor does not close the same number again
  // if close reports an error. It also makes later calls to write, write_at or commit throw.
  m_fd = -1;
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "close failed");
  // A link at the target's name is replaced, never followed.
  if (::renameat(m_dirfd, m_tmp.c_str(), m_dirfd, m_name.c_str()) != 0)
    throw std::system_error(errno, std::generic_category(), "rename failed");
  // The temporary name no longer exists after the rename, and clearing it tells the destructor
  // that nothing is left to remove.
  m_tmp.clear();
}

int open_no_follow(const fs::path& path, int flags, mode_t mode) {
  const fs::path abs = absolute_normal(path);
  flags |= O_CLOEXEC;
  auto split = split_at_data_dir(abs);
  // Outside the data directory only the last component is checked; links in the directories above
  // it are followed.
  if (!split) return ::open(abs.c_str(), flags | O_NOFOLLOW, mode);
  const auto& [base, rel] = *split;
  // The data directory itself may be reached through links (a home directory elsewhere).
  Fd basefd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (basefd.get() < 0) return -1;
  return open_beneath(basefd.get(), rel, flags, mode);
}

// Walks from the root down and creates what is missing. Directories that already exist keep their
// permissions; only new ones get 0700.
void create_private_dirs(const fs::path& dir) {
  const fs::path abs = absolute_normal(dir);
  auto split = split_at_data_dir(abs);
  fs::path current;
  for (const fs::path& part : abs) {
    if (part.empty()) continue;
    current /= part;
    struct stat st {};
    if (::lstat(current.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) {
        // The data directory itself and whatever lies above it may be links, provided they lead to
        // a directory; a link strictly below it is refused.
        const bool below_data_dir = split && is_within(current, split->first) && current != split->first;
        if (below_data_dir) throw_errno("refusing to pass through a symbolic link", current, ELOOP);
        if (::stat(current.c_str(), &st) != 0) throw_errno("cannot create directory", current, errno);
      }
      if (!S_ISDIR(st.st_mode)) throw_errno("cannot create directory", current, ENOTDIR);
      continue;
    }
    if (errno != ENOENT) throw_errno("cannot create directory", current, errno);
    // EEXIST is accepted because another thread or process may create the directory between the
    // lstat and this call.
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) throw_errno("cannot create directory", current, errno);
  }
}

// A missing entry or a failed lookup gives false, not an exception.
bool is_symlink_entry(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::symlink;
}

ScratchFile::ScratchFile(const fs::path& dir, std::string_view stem) {
  create_private_dirs(dir);
  for (int attempt = 0; attempt < 16 && m_fd < 0; ++attempt) {
    m_path = dir / temp_name(stem);
    m_fd = open_no_follow(m_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (m_fd < 0 && errno != EEXIST) throw_errno("cannot create a temporary file", m_path, errno);
  }
  if (m_fd < 0) throw std::runtime_error("cannot create a temporary file in " + dir.string());
}

ScratchFile::~ScratchFile() {
  ::close(m_fd);
  ::unlink(m_path.c_str());
}

void ScratchFile::append(std::string_view bytes) { write_all(m_fd, bytes); }

bool is_atomic_temp_name(std::string_view name) {
  constexpr std::string_view suffix = kTempSuffix;
  constexpr size_t hex = kTempHexDigits;
  // "." + at least one character + "." + 8 hex digits + ".tmp"
  if (name.size() < 1 + 1 + 1 + hex + suffix.size() || name.front() != '.') return false;
  if (name.substr(name.size() - suffix.size()) != suffix) return false;
  // The length check above keeps these offsets in range. The shortest accepted name,
  // ".a.0a1b2c3d.tmp", has 15 characters: the digits start at index 3 and the dot before them is
  // at index 2.
  const std::string_view digits = name.substr(name.size() - suffix.size() - hex, hex);
  if (name[name.size() - suffix.size() - hex - 1] != '.') return false;
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void atomic_write_json(const fs::path& path, const Json& value, int indent) {
  // Serialise before touching the disk so that a value that cannot be written leaves nothing.
  std::string content = dump_json_file(value, indent);
  atomic_replace(path, content);
}

JsonListWriter::JsonListWriter(Json object, std::string_view list_key, Form form,
                               std::function<void(std::string_view)> out)
    : m_form(form), m_out(std::move(out)) {
  if (!object.is_object()) throw std::logic_error("a streamed list belongs to an object");
  const auto dump = [&](const Json& value) { return form == Form::File ? dump_json_file(value) : dump_json_wire(value); };
  // Kept for the case where no item is added: the object is then written as given, even when it
  // lacks the list key.
  m_empty = dump(object);
  // The object is written with a marker in the list's place, and the list is put there.
  static const std::string marker = "\x01streamed list\x01";
  object[std::string(list_key)] = marker;
  const std::string head = dump(object);
  // The marker is searched for in its serialised form, since JSON escapes its control characters.
  // It must occur exactly once, or the text could be cut at the wrong place.
  const std::string quoted = dump(Json(marker));
  const size_t at = head.find(quoted);
  if (at == std::string::npos || head.find(quoted, at + 1) != std::string::npos)
    throw std::logic_error("a streamed list's place is not unique");
  m_prefix = head.substr(0, at) + "[";
  m_suffix = (form == Form::File ? "\n  ]" : "]") + head.substr(at + quoted.size());
}

void JsonListWriter::add(const Json& item) {
  // The opening part of the object goes out with the first item and a comma before each later one,
  // so two items in wire form give prefix, item, comma, item.
  m_buffer += m_count++ == 0 ? m_prefix : ",";
  if (m_form == Form::Wire) {
    m_buffer += dump_json_wire(item);
  } else {
    // Items sit two levels in: each line of an item's own form moves right by two indents.
    m_buffer += "\n    ";
    for (char c : dump_json_file(item)) {
      m_buffer += c;
      if (c == '\n') m_buffer += "    ";
    }
  }
  constexpr size_t kFlushBytes = size_t{1} << 20;
  // Pieces are handed on once they reach 1 MiB, which bounds memory to about that plus one item.
  // Whatever is below the limit waits for the next add() or for finish().
  if (m_buffer.size() >= kFlushBytes) {
    m_out(m_buffer);
    m_buffer.clear();
  }
}

// Must be called once after the last add(): without it the buffered items and the closing part of
// the object never reach the output.
void JsonListWriter::finish() {
  m_buffer += m_count == 0 ? m_empty : m_suffix;
  m_out(m_buffer);
  m_buffer.clear();
}

void atomic_write_json_list(const fs::path& path, Json object, std::string_view list_key, size_t count,
                            const std::function<Json(size_t)>& item) {
  // A write that fails part way leaves nothing: the temporary file goes with the writer.
  AtomicFileWriter file(path);
  JsonListWriter writer(std::move(object), list_key, JsonListWriter::Form::File,
                        [&](std::string_view bytes) { file.write(bytes); });
  // Each item is made just before it is written and dropped afterwards. If item(i) throws, the
  // commit below is never reached.
  for (size_t i = 0; i < count; ++i) writer.add(item(i));
  writer.finish();
  file.commit();
}

void atomic_write_text(const fs::path& path, std::string_view text) { atomic_replace(path, text); }

void write_file(const fs::path& path, std::string_view bytes) { atomic_replace(path, bytes); }

// AtomicFileWriter::commit synchronises the file's content but not its directory entry; a caller
// that needs the rename itself on disk calls this afterwards.
void sync_directory(const fs::path& dir) {
  Fd fd(open_no_follow(dir, O_RDONLY | O_DIRECTORY));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) throw_errno("cannot synchronise directory", dir, errno);
}

void append_file(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) create_private_dirs(path.parent_path());
  Fd fd(open_no_follow(path, O_WRONLY | O_CREAT | O_APPEND, 0600));
  if (fd.get() < 0) throw_errno("cannot append to", path, errno);
  // A short write is reported as EIO instead of being continued, because another appender could
  // get in before the second part and split the line.
  const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
  if (n != static_cast<ssize_t>(bytes.size())) throw_errno("cannot append to", path, n < 0 ? errno : EIO);
}

std::optional<std::string> read_file_if_exists(const fs::path& path) {
  Fd fd(open_no_follow(path, O_RDONLY));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  // Directories, pipes and devices count as absent. An empty regular file is different: it gives
  // an empty string.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  // The size only saves reallocations; the loop reads to the end of the file, so one that grows
  // meanwhile is not cut at the old size.
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Keeps absent and damaged apart: an unreadable file gives nullopt, while one that does not parse
// throws, so a caller does not mistake it for a new one.
std::optional<Json> read_json_file(const fs::path& path) {
  auto text = read_file_if_exists(path);
  if (!text) return std::nullopt;
  auto parsed = parse_json(*text);
  if (!parsed) throw std::runtime_error("malformed JSON in " + path.filename().string());
  return parsed;
}

// Items reach on_item while the rest of the file is still unread, so a file that turns out
// malformed further on throws after earlier items were already delivered.
std::optional<Json> read_json_file_with_list(const fs::path& path, std::string_view list_key,
                                             const std::function<void(Json&& item)>& on_item) {
  Fd fd(open_no_follow(path, O_RDONLY));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::FILE* file = ::fdopen(fd.get(), "r");
  if (!file) return std::nullopt;
  // The stream now owns the descriptor and fclose will close it, so Fd has to let go. If fdopen
  // fails, Fd still closes it.
  fd.release();
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, std::fclose);
  struct TooDeep {};
  std::string key;       // the top-level key last read
  bool in_list = false;  // inside the list under `list_key`
  const auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    using Event = Json::parse_event_t;
    // Throwing from the callback is what stops the parser here, before deeper nesting can build
    // up; the handler below turns it into the ordinary malformed-file error.
    if (static_cast<size_t>(depth) > MAX_JSON_DEPTH) throw TooDeep();
    if (depth == 1) {
      if (event == Event::key) key = parsed.get<std::string>();
      // In {"pages":[{"page":1}]} with list key "pages", the key and the opening bracket arrive at
      // depth 1 and set in_list; the inner object's end then arrives at depth 2 and delivers the
      // item. The key is compared only at depth 1, so a nested key of the same name has no effect.
      if (event == Event::array_start) in_list = key == list_key;
      if (event == Event::array_end) in_list = false;
      return true;
    }
    // An item of the list is whole once its value, or its closing bracket, has been read.
    const bool item_done = event == Event::value || event == Event::object_end || event == Event::array_end;
    if (depth != 2 || !in_list || !item_done) return true;
    on_item(std::move(parsed));
    // Returning false makes the parser discard the value just moved out, which keeps the list
    // empty and memory use independent of its length.
    return false;
  };
  try {
    return Json::parse(file, callback);
  } catch (const Json::exception&) {
    throw std::runtime_error("malformed JSON in " + path.filename().string());
  } catch (const TooDeep&) {
    throw std::runtime_error("malformed JSON in " + path.filename().string());
  }
}

}  // namespace velmora::storage

#include "storage/safe_write.h"

#include "util/ids.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace velmora::storage {

namespace fs = std::filesystem;

namespace {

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

void atomic_replace(const fs::path& path, const std::string& content) {
  fs::path dir = path.parent_path();
  if (!dir.empty()) fs::create_directories(dir);
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = dir / ("." + path.filename().string() + "." + random_hex(8) + ".tmp");
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) throw std::system_error(errno, std::generic_category(), "cannot create " + tmp.string());
  }
  if (fd < 0) throw std::runtime_error("cannot create a temporary file in " + dir.string());
  try {
    write_all(fd, content);
    if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), "fsync failed");
    if (::close(fd) != 0) {
      fd = -1;
      throw std::system_error(errno, std::generic_category(), "close failed");
    }
    fd = -1;
    if (::rename(tmp.c_str(), path.c_str()) != 0)
      throw std::system_error(errno, std::generic_category(), "rename failed");
  } catch (...) {
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    fs::remove(tmp, ec);
    throw;
  }
}

}  // namespace

void atomic_write_json(const fs::path& path, const Json& value, int indent) {
  // Serialise before touching the disk so that a value that cannot be written leaves nothing.
  std::string content = dump_json_file(value, indent);
  atomic_replace(path, content);
}

void atomic_write_text(const fs::path& path, std::string_view text) { atomic_replace(path, std::string(text)); }

void write_file(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::optional<std::string> read_file_if_exists(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<Json> read_json_file(const fs::path& path) {
  auto text = read_file_if_exists(path);
  if (!text) return std::nullopt;
  auto parsed = parse_json(*text);
  if (!parsed) throw std::runtime_error("malformed JSON in " + path.filename().string());
  return parsed;
}

}  // namespace velmora::storage

#pragma once
// A temporary HOME for a test, so the data directory ~/.velmora is private to it.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "util/ids.h"
#include "util/text.h"

namespace velmora::testing {

class TempHome {
 public:
  TempHome() {
    m_dir = std::filesystem::temp_directory_path() / ("velmora-test-" + uuid4());
    std::filesystem::create_directories(m_dir);
    if (const char* old = std::getenv("HOME")) m_old = old;
    ::setenv("HOME", m_dir.c_str(), 1);
  }
  ~TempHome() {
    ::setenv("HOME", m_old.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
  const std::filesystem::path& path() const { return m_dir; }
  std::filesystem::path cases() const { return m_dir / ".velmora" / "cases"; }
  /// Every file under the home, by path, with its bytes: what a refused request must leave
  /// as it was.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_dir))
      if (entry.is_regular_file()) out[entry.path().string()] = read_file(entry.path().string());
    return out;
  }

 private:
  std::filesystem::path m_dir;
  std::string m_old;
};

}  // namespace velmora::testing

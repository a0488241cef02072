#pragma once
// A temporary HOME for a test, so the data directory ~/.velmora is private to it.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "util/ids.h"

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

 private:
  std::filesystem::path m_dir;
  std::string m_old;
};

}  // namespace velmora::testing

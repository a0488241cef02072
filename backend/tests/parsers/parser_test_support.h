#pragma once
// Fixtures and the independent command-line readers the parser tests check our output with.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_home.h"
#include "util/ids.h"
#include "util/text.h"

namespace velmora::testing {

inline std::string fixture(const std::string& name) {
  return read_file(std::string(VELMORA_TEST_DATA) + "/parsers/" + name);
}

/// A scratch directory removed at the end of the test.
class ScratchDir {
 public:
  ScratchDir() : m_dir(std::filesystem::temp_directory_path() / ("velmora-parsers-" + uuid4())) {
    std::filesystem::create_directories(m_dir);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
  std::filesystem::path write(const std::string& name, const std::string& bytes) const {
    std::ofstream(m_dir / name, std::ios::binary) << bytes;
    return m_dir / name;
  }
  const std::filesystem::path& path() const { return m_dir; }

 private:
  std::filesystem::path m_dir;
};

struct CommandResult {
  int status = -1;
  std::string output;  ///< standard output and standard error
};

inline CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) result.output.append(buf.data(), n);
  int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

/// python3-docx is installed for the system interpreter, not for other pythons on PATH.
inline const char* system_python() { return "/usr/bin/python3"; }

}  // namespace velmora::testing

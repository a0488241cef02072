#pragma once
// Runs an independent command-line tool (python3, pdftotext, qpdf, ...) and captures what it
// printed, for tests that check our output with readers we did not write.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

namespace velmora::testing {

struct CommandResult {
  int status = -1;
  std::string output;  ///< standard output (and standard error when merged)
};

enum class Stderr { Merge, Keep };

inline CommandResult run_command(const std::string& command, Stderr stderr_mode = Stderr::Merge) {
  CommandResult result;
  const std::string line = stderr_mode == Stderr::Merge ? command + " 2>&1" : command;
  FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe) return result;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) result.output.append(buf.data(), n);
  int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

/// The system interpreter, which has python3-docx; a version-manager python first on PATH
/// does not.
inline std::string system_python() {
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

}  // namespace velmora::testing

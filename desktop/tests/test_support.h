#pragma once
// Helpers shared by the desktop tests: scratch directories, files, child processes, ports
// and a private X display.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::desktop::testing {

namespace fs = std::filesystem;

/// A fresh directory removed at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

/// Sets an environment variable for the current scope and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();

 private:
  std::string m_name;
  std::optional<std::string> m_old;
};

std::string read_text(const fs::path& p);
void write_text(const fs::path& p, const std::string& text);
void write_executable(const fs::path& p, const std::string& text);

/// Lines of a file, without their line ends.
std::vector<std::string> read_lines(const fs::path& p);

/// Listening sockets on 127.0.0.1 held open for the life of the object.
class PortBlocker {
 public:
  void occupy(int port);
  ~PortBlocker();

 private:
  std::vector<int> m_fds;
};

/// A base port no other test of this run uses: a distinct 40-port block derived from the
/// process id, far from the ports of servers others run on this machine.
int unusual_base_port(int slot);

/// A package index on this machine for the installer's reachability check: a listening socket
/// (reachable) or a port nothing listens on (unreachable). While it lives, this process's
/// PIP_INDEX_URL names it and proxies and pip's configuration files are set aside; env() gives
/// the same settings for a child process.
class LocalPackageIndex {
 public:
  enum class State { Reachable, Unreachable };
  explicit LocalPackageIndex(State state);
  int port() const { return m_port; }
  std::map<std::string, std::string> env() const;

 private:
  PortBlocker m_listener;
  int m_port = 0;
  std::vector<std::unique_ptr<ScopedEnv>> m_env;
};

/// A private Xvfb display for tests that open windows in this process.
class XDisplay {
 public:
  XDisplay();
  ~XDisplay();
  bool ok() const { return m_pid > 0 && !m_display.empty(); }
  const std::string& display() const { return m_display; }

 private:
  int m_pid = -1;
  std::string m_display;
};

}  // namespace velmora::desktop::testing

#pragma once
// Starts the real server binary on a free loopback port with a temporary HOME, for
// end-to-end tests that talk HTTP to it.
#include <httplib.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/temp_home.h"

namespace velmora::testing {

inline int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

class ServerProcess {
 public:
  /// `env` entries "NAME=value" are added to the child's environment.
  explicit ServerProcess(std::vector<std::string> env = {}) : m_home(std::in_place), m_port(free_port()) {
    start(m_home->path(), env);
  }
  /// A server on the caller's home directory, which outlives it: for restarts.
  explicit ServerProcess(const TempHome& home, std::vector<std::string> env = {}) : m_port(free_port()) {
    start(home.path(), env);
  }
  ~ServerProcess() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      int status = 0;
      for (int i = 0; i < 100; ++i) {
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, &status, 0);
    }
  }
  /// Sends SIGTERM and returns the exit status.
  int terminate() {
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  /// Ends the server with SIGKILL, as a crash or power cut would, and reaps it.
  void kill_hard() {
    ::kill(m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
  }
  bool alive() const { return m_pid > 0 && ::kill(m_pid, 0) == 0; }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", m_port);
    c.set_read_timeout(120);
    return c;
  }
  int port() const { return m_port; }
  pid_t pid() const { return m_pid; }
  const TempHome& home() const { return *m_home; }

 private:
  void start(const std::filesystem::path& home_dir, const std::vector<std::string>& env) {
    std::string binary = std::string(VELMORA_BINARY_DIR) + "/velmora-server";
    std::string home = home_dir.string();
    m_pid = ::fork();
    if (m_pid == 0) {
      ::setenv("HOME", home.c_str(), 1);
      for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
      std::string port = std::to_string(m_port);
      std::string log = home + "/server.log";
      FILE* out = std::freopen(log.c_str(), "a", stdout);
      (void)out;
      ::execl(binary.c_str(), binary.c_str(), "--port", port.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      httplib::Client c("127.0.0.1", m_port);
      if (auto r = c.Get("/api/health"); r && r->status == 200) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("server did not start");
  }

  std::optional<TempHome> m_home;
  int m_port;
  pid_t m_pid = -1;
};

}  // namespace velmora::testing

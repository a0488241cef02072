/*
 * Gives a desktop test its own files, environment, ports and display, bound to objects whose
 * destructors undo what was set up. The package index builds on two of the others: it picks an
 * unused port, listens on it only when it should be reachable, and points the environment at it
 * through scoped variables. The display starts an Xvfb child process and learns its number through
 * a pipe.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace velmora::desktop::testing {

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "velmora-desktop-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  m_path = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Entries cannot be deleted from a directory without write and search rights, so the owner's are
  // added back first, on the top directory alone. Errors go to ec, because a destructor must not
  // throw.
  fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(m_path, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : m_name(std::move(name)) {
  // A variable that was unset leaves m_old empty, which the destructor tells apart from one set to
  // an empty string. Scopes on the same name must end in reverse order.
  if (const char* old = std::getenv(m_name.c_str())) m_old = old;
  if (value) {
    ::setenv(m_name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(m_name.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (m_old) {
    ::setenv(m_name.c_str(), m_old->c_str(), 1);
  } else {
    ::unsetenv(m_name.c_str());
  }
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << text;
}

void write_executable(const fs::path& p, const std::string& text) {
  write_text(p, text);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

std::vector<std::string> read_lines(const fs::path& p) {
  std::vector<std::string> lines;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

void PortBlocker::occupy(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot occupy port " + std::to_string(port));
  }
  m_fds.push_back(fd);
}

PortBlocker::~PortBlocker() {
  for (int fd : m_fds) ::close(fd);
}

int unusual_base_port(int slot) {
  // 20000..31999 in blocks of 40, below the range the system gives outgoing connections (which
  // may hold any port in it while other tests run); ctest runs each test in its own process.
  int block = static_cast<int>(::getpid() % 300);
  // With process id 12345 the block is 45, so slot 0 gives 21800 and slot 1 gives 21820; a slot of
  // 2 would reach into the next block.
  return 20000 + block * 40 + slot * 20;
}

namespace {
int unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 in the zeroed address makes the kernel pick a free one, which getsockname then reads
  // back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}
}  // namespace

LocalPackageIndex::LocalPackageIndex(State state) : m_port(unused_port()) {
  if (state == State::Reachable) m_listener.occupy(m_port);
  for (const auto& [name, value] : env()) {
    // An empty value unsets the variable here, while a child given env() receives it as an empty
    // string.
    m_env.push_back(std::make_unique<ScopedEnv>(name, value.empty() ? std::nullopt : std::optional(value)));
  }
}

std::map<std::string, std::string> LocalPackageIndex::env() const {
  // Empty values count as unset for the installer, and override the caller's in a child.
  std::map<std::string, std::string> e = {{"PIP_INDEX_URL", "http://127.0.0.1:" + std::to_string(m_port) + "/simple/"},
                                          {"PIP_CONFIG_FILE", "/dev/null"}};
  for (const char* name :
       {"PIP_PROXY", "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    e[name] = "";
  }
  return e;
}

XDisplay::XDisplay() {
  int fds[2];
  if (::pipe(fds) != 0) return;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string fd = std::to_string(fds[1]);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1200x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  m_pid = pid;
  std::string number;
  pollfd pfd{fds[0], POLLIN, 0};
  // Xvfb writes its number and a newline once it is ready. If it cannot be started, the child's
  // exit closes the pipe, the read returns 0 and the number stays empty, so ok() is false.
  while (::poll(&pfd, 1, 10000) > 0) {
    char c;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  if (!number.empty()) m_display = ":" + number;
}

XDisplay::~XDisplay() {
  // After a failed fork m_pid is -1, and kill(-1) would signal every process this user may signal.
  if (m_pid > 0) {
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
  }
}

}  // namespace velmora::desktop::testing

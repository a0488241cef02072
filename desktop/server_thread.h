#pragma once
// The HTTP server of the application running on a background thread of the launcher.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace velmora::http {
class Server;
}

namespace velmora::desktop {

class ServerThread {
 public:
  ServerThread(std::string host, int port, bool reload = false);

  /// Starts run() on a detached thread: the process never waits for it to end.
  void start();
  /// Builds the application and the server and serves until stop().
  void run();
  /// Asks a running server to leave its loop; does nothing before the server exists.
  void stop();
  /// Waits up to `timeout_ms` for run() to return; true when it has.
  bool wait_finished(int timeout_ms);

  const std::string& host() const { return m_host; }
  int port() const { return m_port; }
  bool reload() const { return m_reload; }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable finished_cv;
    bool finished = false;
    std::shared_ptr<http::Server> server;
  };

  std::string m_host;
  int m_port;
  bool m_reload;
  std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
};

}  // namespace velmora::desktop

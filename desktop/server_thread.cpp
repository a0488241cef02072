#include "server_thread.h"

#include <thread>

#include "api/application.h"
#include "http/server.h"
#include "util/log.h"

namespace velmora::desktop {
namespace {
const Logger kLog("velmora.desktop");
}

ServerThread::ServerThread(std::string host, int port, bool reload)
    : m_host(std::move(host)), m_port(port), m_reload(reload) {}

void ServerThread::start() {
  // The thread holds the shared record, not `this`, so the launcher may return while the
  // server is still winding down.
  std::thread([self = *this]() mutable { self.run(); }).detach();
}

void ServerThread::run() {
  std::shared_ptr<Shared> shared = m_shared;
  try {
    // Reloading on source changes has no meaning for a compiled server; the flag is kept for
    // the command line's sake.
    auto server = std::make_shared<http::Server>(api::create_app());
    {
      std::lock_guard lock(shared->mutex);
      shared->server = server;
    }
    if (!server->bind(m_host, m_port)) {
      kLog.error("Server could not bind " + m_host + ":" + std::to_string(m_port));
    } else {
      server->listen_after_bind();
    }
  } catch (const std::exception& e) {
    kLog.error(std::string("Server stopped with an error: ") + e.what());
  }
  std::lock_guard lock(shared->mutex);
  shared->finished = true;
  shared->finished_cv.notify_all();
}

void ServerThread::stop() {
  std::shared_ptr<http::Server> server;
  {
    std::lock_guard lock(m_shared->mutex);
    server = m_shared->server;
  }
  if (server) server->stop();
}

bool ServerThread::wait_finished(int timeout_ms) {
  std::unique_lock lock(m_shared->mutex);
  return m_shared->finished_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                        [&] { return m_shared->finished; });
}

}  // namespace velmora::desktop

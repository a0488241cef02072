#pragma once
// The HTTP server over cpp-httplib: a pool of worker threads, streaming uploads into memory,
// event streams that notice a client that left, and a stop request from another thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "http/app.h"

namespace velmora::http {

struct ServerOptions {
  /// Workers kept ready; more are started while every one is busy, up to `max_threads`.
  int threads = 16;
  int max_threads = 1024;
  /// Longest wait for the next bytes of a request's head or body.
  int read_timeout_seconds = 5;
  /// Bodies declared larger than this are refused at once with 413 and `too_large_detail`.
  uint64_t max_body_bytes = 500ull * 1024 * 1024 + 1024 * 1024;
  std::string too_large_detail = "Request body too large";
};

class Server {
 public:
  explicit Server(std::shared_ptr<const App> app, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Binds the listening socket; false when the address is taken.
  bool bind(const std::string& host, int port);
  /// Serves until stop(); returns false when the server could not run.
  bool listen_after_bind();
  /// bind + listen_after_bind.
  bool listen(const std::string& host, int port);
  /// Asks the server to stop; safe from any thread. Open event streams are cancelled.
  void stop();
  bool is_running() const;
  int port() const { return m_port; }

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
  int m_port = 0;
};

}  // namespace velmora::http

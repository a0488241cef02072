#pragma once
// The HTTP server over cpp-httplib: connections are accepted and their request heads read by
// one event loop of our own, so a client that trickles its head or sits idle holds no thread;
// a request whose head arrived whole runs on a pool of workers. Uploads stream into memory,
// bodies must keep a minimum rate, event streams notice a client that left, and a stop
// request may come from another thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "http/app.h"
#include "util/limits.h"

namespace velmora::http {

struct ServerOptions {
  /// Workers kept ready; more are started while every one is busy, up to `max_threads`.
  int threads = 16;
  int max_threads = 1024;
  /// Longest wait for the next bytes of a request's body.
  int read_timeout_seconds = 5;
  /// A request head must arrive whole within this time from its first byte.
  int head_timeout_seconds = 5;
  /// A connection with no request under way is closed after this long.
  int idle_timeout_seconds = 5;
  /// After a grace of `body_grace_seconds`, a body must have arrived at this average rate.
  uint64_t min_body_bytes_per_second = 16 * 1024;
  int body_grace_seconds = 10;
  /// Bodies declared larger than this are refused at once with 413 and `too_large_detail`.
  uint64_t max_body_bytes = MAX_UPLOAD_BYTES + UPLOAD_FRAMING_BYTES;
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

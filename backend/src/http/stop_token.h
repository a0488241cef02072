#pragma once
// One answer to "should this long work end early?": its client has gone, or the server is
// stopping. Handlers read it from `Request::stop_token`, event-stream producers from
// `EventSink::stop_token()`; engine, parser and service functions that take a
// `std::function<bool()> should_stop` callback are given `token.should_stop()`.
//
// Asking is cheap (the connection itself is looked at no more than every few milliseconds) and
// safe from any thread, so long work can ask in its inner loops, also on threads it started.
#include <atomic>
#include <functional>
#include <memory>

namespace velmora::http {

class StopToken {
 public:
  /// A token that never asks to stop (in-process calls, tests).
  StopToken() = default;
  /// A token that asks `check` (for stand-ins in tests, or to combine with another signal).
  explicit StopToken(std::function<bool()> check);

  /// True once the client has gone or the server is stopping; stays true from then on.
  bool stop_requested() const;
  /// The same question as a plain callable that keeps the token alive.
  std::function<bool()> should_stop() const;

 private:
  friend class StopSource;
  struct State;
  explicit StopToken(std::shared_ptr<State> state) : m_state(std::move(state)) {}
  std::shared_ptr<State> m_state;
};

/// The server's side of one request's token: it says when the client has gone.
class StopSource {
 public:
  /// `server_stopping` is the server-wide flag (may be null); `socket` the connection, or -1.
  StopSource(std::shared_ptr<const std::atomic<bool>> server_stopping, int socket);
  /// As above, with the socket found by `find_socket` (-1 when it cannot be) the first time
  /// the connection is to be looked at, so that requests that never ask pay nothing.
  StopSource(std::shared_ptr<const std::atomic<bool>> server_stopping, std::function<int()> find_socket);
  StopSource(const StopSource&) = delete;
  StopSource& operator=(const StopSource&) = delete;
  /// Detaches the connection: from now on its socket is no longer looked at.
  ~StopSource();

  StopToken token() const;
  /// The client is known to have gone (a write to it failed).
  void cancel();

 private:
  std::shared_ptr<StopToken::State> m_state;
};

/// True when the peer of a connected socket has closed or reset it. Bytes it sent that are
/// still unread (a pipelined request) do not count as leaving.
bool connection_closed_by_peer(int socket);

}  // namespace velmora::http

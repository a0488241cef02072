/*
 * Answers whether a request's work should end early. A source and its tokens share one State,
 * which tries the cheapest signal first: the latched answer, the server-wide flag, the custom
 * check, then a rate-limited look at the connection. The source cuts the link to the socket when
 * destroyed, while tokens and their callables may outlive it because they share ownership of the
 * state.
 */
#include "http/stop_token.h"

#include <poll.h>

#include <chrono>
#include <mutex>

namespace velmora::http {

namespace {
// How often the connection is looked at; a poll(2) costs about a microsecond.
constexpr int64_t PROBE_INTERVAL_NS = 5'000'000;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The zero timeout makes poll return at once. POLLRDHUP has to be requested, whereas the other
// three flags are reported unasked.
bool connection_closed_by_peer(int socket) {
  pollfd p{socket, POLLRDHUP, 0};
  int n = ::poll(&p, 1, 0);
  return n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

struct StopToken::State {
  std::function<bool()> check;
  std::shared_ptr<const std::atomic<bool>> server_stopping;
  std::atomic<bool> stopped{false};
  std::atomic<int64_t> next_probe_ns{0};
  std::mutex socket_mu;  // held while the socket is looked at, so it is never closed meanwhile
  int socket = -1;
  std::function<int()> find_socket;  // cleared once called, and when the request ends

  bool ask() {
    if (stopped.load(std::memory_order_relaxed)) return true;
    if (server_stopping && server_stopping->load(std::memory_order_relaxed)) return stopped = true;
    if (check && check()) return stopped = true;
    int64_t now = now_ns();
    if (now < next_probe_ns.load(std::memory_order_relaxed)) return false;
    // Moved forward before the probe, so threads asking during the next 5 ms return false without
    // waiting for the mutex.
    next_probe_ns.store(now + PROBE_INTERVAL_NS, std::memory_order_relaxed);
    std::lock_guard lock(socket_mu);
    if (find_socket) {
      socket = find_socket();
      find_socket = nullptr;
    }
    if (socket >= 0 && connection_closed_by_peer(socket)) return stopped = true;
    return false;
  }
};

StopToken::StopToken(std::function<bool()> check) : m_state(std::make_shared<State>()) {
  m_state->check = std::move(check);
}

bool StopToken::stop_requested() const { return m_state && m_state->ask(); }

std::function<bool()> StopToken::should_stop() const {
  return [state = m_state] { return state && state->ask(); };
}

StopSource::StopSource(std::shared_ptr<const std::atomic<bool>> server_stopping, int socket)
    : m_state(std::make_shared<StopToken::State>()) {
  m_state->server_stopping = std::move(server_stopping);
  m_state->socket = socket;
}

StopSource::StopSource(std::shared_ptr<const std::atomic<bool>> server_stopping, std::function<int()> find_socket)
    : StopSource(std::move(server_stopping), -1) {
  m_state->find_socket = std::move(find_socket);
}

StopSource::~StopSource() {
  // Waits out a probe in progress. Afterwards a surviving token cannot poll a descriptor number
  // that has been reused for another connection.
  std::lock_guard lock(m_state->socket_mu);
  m_state->socket = -1;
  m_state->find_socket = nullptr;
}

StopToken StopSource::token() const { return StopToken(m_state); }

void StopSource::cancel() { m_state->stopped = true; }

}  // namespace velmora::http

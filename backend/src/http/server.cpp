#include "http/server.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "http/stop_token.h"
#include "util/allocator.h"
#include "util/log.h"
#include "util/text.h"

namespace velmora::http {

namespace {

const Logger& log() {
  static const Logger logger("velmora.api");
  return logger;
}

/// Events flow from a producer thread to the connection through this queue.
class StreamState : public EventSink, public std::enable_shared_from_this<StreamState> {
 public:
  explicit StreamState(StopToken token) : m_token(std::move(token)) {}

  bool send(const Json& event) override {
    std::lock_guard lock(m_mu);
    if (m_cancelled) return false;
    m_queue.push_back("data: " + dump_json_line(event) + "\n\n");
    m_queued_bytes += m_queue.back().size();
    m_cv.notify_all();
    return true;
  }
  bool send_line(std::string line) override {
    line.insert(0, "data: ");
    line += "\n\n";
    std::lock_guard lock(m_mu);
    if (m_cancelled) return false;
    m_queued_bytes += line.size();
    m_queue.push_back(std::move(line));
    m_cv.notify_all();
    return true;
  }
  bool send_line_part(std::string part, bool last) override {
    if (!m_in_line) part.insert(0, "data: ");
    m_in_line = !last;
    if (last) part += "\n\n";
    std::unique_lock lock(m_mu);
    // The parts of a large event wait for the connection to take what is queued, so that the
    // event is never held whole.
    while (!m_cancelled && m_queued_bytes > kMaxQueuedBytes) {
      m_cv.wait_for(lock, std::chrono::milliseconds(200));
      if (m_token.stop_requested()) return false;
    }
    if (m_cancelled) return false;
    m_queued_bytes += part.size();
    m_queue.push_back(std::move(part));
    m_cv.notify_all();
    return true;
  }
  bool cancelled() const override {
    {
      std::lock_guard lock(m_mu);
      if (m_cancelled) return true;
    }
    return m_token.stop_requested();
  }
  StopToken stop_token() const override {
    return StopToken([self = shared_from_this()] { return self->cancelled(); });
  }
  void cancel() {
    std::lock_guard lock(m_mu);
    m_cancelled = true;
    m_cv.notify_all();
  }
  void finish() {
    std::lock_guard lock(m_mu);
    m_done = true;
    m_cv.notify_all();
  }
  /// Next chunk to write; nullopt with `ended` when the producer finished and all was sent.
  std::optional<std::string> next(bool& ended) {
    std::unique_lock lock(m_mu);
    m_cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return !m_queue.empty() || m_done || m_cancelled; });
    ended = false;
    if (!m_queue.empty()) {
      std::string out = std::move(m_queue.front());
      m_queue.pop_front();
      m_queued_bytes -= out.size();
      m_cv.notify_all();
      return out;
    }
    if (m_done || m_cancelled) ended = true;
    return std::nullopt;
  }

  std::thread producer;

 private:
  StopToken m_token;
  mutable std::mutex m_mu;
  std::condition_variable m_cv;
  static constexpr size_t kMaxQueuedBytes = size_t{4} << 20;
  std::deque<std::string> m_queue;
  size_t m_queued_bytes = 0;  ///< of the chunks queued
  bool m_in_line = false;     ///< a part of a line has been queued, its last part not yet
  bool m_done = false;
  bool m_cancelled = false;
};

/// Workers for connections: a few kept ready, one more started whenever every worker is busy,
/// up to a ceiling. A connection holds its worker for as long as it is kept alive, so a fixed
/// pool lets a handful of slow or idle clients starve every other one; surplus workers leave
/// again after a while without work.
class GrowingPool : public httplib::TaskQueue {
 public:
  GrowingPool(size_t min_threads, size_t max_threads) : m_min(min_threads), m_max(max_threads) {
    std::lock_guard lock(m_mu);
    while (m_threads < m_min) start_worker();
  }
  ~GrowingPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(m_mu);
    m_jobs.push_back(std::move(fn));
    if (m_idle < m_jobs.size() && m_threads < m_max) start_worker();
    m_cv.notify_one();
  }

  void shutdown() override {
    std::unique_lock lock(m_mu);
    m_shutdown = true;
    m_cv.notify_all();
    m_done.wait(lock, [&] { return m_threads == 0; });
  }

 private:
  static constexpr auto kIdleLinger = std::chrono::seconds(30);

  // Called with m_mu held.
  void start_worker() {
    ++m_threads;
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock lock(m_mu);
    for (;;) {
      ++m_idle;
      bool woke = m_cv.wait_for(lock, kIdleLinger, [&] { return m_shutdown || !m_jobs.empty(); });
      --m_idle;
      if (m_jobs.empty() && (m_shutdown || (!woke && m_threads > m_min))) break;
      if (m_jobs.empty()) continue;
      auto job = std::move(m_jobs.front());
      m_jobs.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // A connection's failure is its own; the worker goes on.
      }
      lock.lock();
    }
    if (--m_threads == 0) m_done.notify_all();
  }

  const size_t m_min;
  const size_t m_max;
  std::mutex m_mu;
  std::condition_variable m_cv;
  std::condition_variable m_done;
  std::deque<std::function<void()>> m_jobs;
  size_t m_threads = 0;
  size_t m_idle = 0;
  bool m_shutdown = false;
};

using Clock = std::chrono::steady_clock;

/// The connection a worker is serving, for the stop token of the request it runs.
thread_local int t_connection_socket = -1;

/// Most a request head may hold before it is refused; the library's own limits on its lines
/// are far below this.
constexpr size_t kMaxHeadBytes = 64 * 1024;

std::string ip_text(const sockaddr_storage& addr, int& port) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
  } else {
    port = 0;
  }
  return buf;
}

/// A connection between requests: its socket and the bytes read from it that no request has
/// used yet (a head under way, or what a client sent after its last request).
struct Connection {
  int fd = -1;
  std::string pending;
  size_t scanned = 0;       // bytes of `pending` known to hold no end of head
  Clock::time_point since;  // when it was accepted or last handed back
  Clock::time_point first_byte;
  bool has_bytes = false;
  int served = 0;

  /// Length of the head (through its blank line) when it arrived whole, else 0.
  size_t head_length() {
    size_t from = scanned > 3 ? scanned - 3 : 0;
    size_t at = pending.find("\r\n\r\n", from);
    scanned = pending.size();
    return at == std::string::npos ? 0 : at + 4;
  }
};

/// What the head says of the body that follows it: its declared length, or chunked framing.
struct BodyFraming {
  uint64_t length = 0;
  bool chunked = false;
};

BodyFraming body_framing(std::string_view head) {
  BodyFraming out;
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) break;
    std::string_view line = head.substr(start, end - start);
    pos = end;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = to_lower(std::string(line.substr(0, colon)));
    std::string value = to_lower(strip(std::string(line.substr(colon + 1))));
    if (name == "content-length") {
      out.length = std::strtoull(value.c_str(), nullptr, 10);
    } else if (name == "transfer-encoding" && value.find("chunked") != std::string::npos) {
      out.chunked = true;
    }
  }
  return out;
}

/// The library's view of one request on a connection: first the bytes the front already read,
/// then the socket, each wait bounded and the body held to a minimum rate.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(Connection& conn, size_t head_length, const ServerOptions& options)
      : m_conn(conn),
        m_head_length(head_length),
        m_received(conn.pending.size()),
        m_options(options),
        m_body_start(Clock::now()) {}

  bool is_readable() const override {
    return m_pos < m_conn.pending.size() || wait_for(POLLIN, m_options.read_timeout_seconds * 1000);
  }
  bool is_writable() const override {
    return wait_for(POLLOUT, kWriteTimeoutMs) && !connection_closed_by_peer(m_conn.fd);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (m_pos == m_conn.pending.size() && !fill()) return -1;
    size_t n = std::min(size, m_conn.pending.size() - m_pos);
    std::memcpy(ptr, m_conn.pending.data() + m_pos, n);
    m_pos += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      ssize_t n = ::send(m_conn.fd, ptr, size, MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait_for(POLLOUT, kWriteTimeoutMs)) {
        m_failed = true;
        return -1;
      }
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    port = 0;
    if (::getpeername(m_conn.fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) ip = ip_text(addr, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    port = 0;
    if (::getsockname(m_conn.fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) ip = ip_text(addr, port);
  }
  socket_t socket() const override { return m_conn.fd; }

  /// Bytes handed to the library so far.
  size_t consumed() const { return m_pos; }
  bool failed() const { return m_failed; }
  /// Keeps only the bytes not yet read, for the connection's next request.
  void keep_unread() {
    m_conn.pending.erase(0, m_pos);
    m_conn.scanned = 0;
    m_pos = 0;
  }

 private:
  static constexpr int kWriteTimeoutMs = 60'000;
  static constexpr size_t kReadChunk = 64 * 1024;

  bool wait_for(short events, int timeout_ms) const {
    for (;;) {
      pollfd p{m_conn.fd, events, 0};
      int n = ::poll(&p, 1, std::max(0, timeout_ms));
      if (n < 0 && errno == EINTR) continue;
      return n > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
    }
  }

  /// Reads more of the connection into the buffer; false on end, failure or a client too slow.
  bool fill() {
    m_conn.pending.clear();
    m_pos = 0;
    for (;;) {
      auto now = Clock::now();
      auto deadline = now + std::chrono::seconds(m_options.read_timeout_seconds);
      if (m_options.min_body_bytes_per_second > 0) {
        // By this moment the body must have reached one byte more than it has.
        const uint64_t body = m_received > m_head_length ? m_received - m_head_length : 0;
        auto due = m_body_start + std::chrono::seconds(m_options.body_grace_seconds) +
                   std::chrono::microseconds((body + 1) * 1'000'000 / m_options.min_body_bytes_per_second);
        deadline = std::min(deadline, due);
      }
      m_conn.pending.resize(kReadChunk);
      ssize_t n = ::recv(m_conn.fd, m_conn.pending.data(), kReadChunk, 0);
      if (n > 0) {
        m_conn.pending.resize(static_cast<size_t>(n));
        m_received += static_cast<uint64_t>(n);
        return true;
      }
      m_conn.pending.clear();
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      if (left <= 0 || !wait_for(POLLIN, static_cast<int>(left))) break;
    }
    m_failed = true;
    return false;
  }

  Connection& m_conn;
  size_t m_pos = 0;
  const size_t m_head_length;
  uint64_t m_received;
  const ServerOptions& m_options;
  const Clock::time_point m_body_start;
  bool m_failed = false;
};

/// The library's request handling, reached for one request at a time on a stream of ours.
class Engine : public httplib::Server {
 public:
  bool serve(httplib::Stream& stream, bool close_connection, bool& connection_closed) {
    return process_request(stream, close_connection, connection_closed, nullptr);
  }
  /// The library writes streamed and file replies only while it believes it is listening.
  void set_listening(int socket) { svr_sock_ = socket; }
};

constexpr auto kLongRequest = std::chrono::milliseconds(100);

bool is_body_method(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

std::multimap<std::string, std::string> parse_urlencoded(const std::string& body) {
  std::multimap<std::string, std::string> out;
  for (const auto& pair : split(body, '&')) {
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string k = pair.substr(0, eq);
    std::string v = eq == std::string::npos ? "" : pair.substr(eq + 1);
    out.emplace(httplib::detail::decode_url(k, true), httplib::detail::decode_url(v, true));
  }
  return out;
}

}  // namespace

struct Server::Impl {
  std::shared_ptr<const App> app;
  ServerOptions options;
  Engine svr;
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> running{false};
  int listen_socket = -1;
  int epoll_fd = -1;
  int wake_fd = -1;
  std::unique_ptr<GrowingPool> pool;
  // Connections between requests, watched by the front's loop (its thread alone touches them).
  std::unordered_map<int, Connection> parked;
  // Connections a worker is done with, for the front to watch again.
  std::mutex returns_mu;
  std::vector<Connection> returns;

  static constexpr int kMaxRequestsPerConnection = 100;

  ~Impl() {
    for (int fd : {listen_socket, epoll_fd, wake_fd})
      if (fd >= 0) ::close(fd);
  }

  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  }

  /// Runs the front until stop(): accepts connections and reads each request head whole
  /// before a worker takes the request, so that slow or idle clients hold no worker.
  void run_front() {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listen_socket;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_socket, &ev);
    ev.data.fd = wake_fd;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev);
    std::vector<epoll_event> events(256);
    auto next_sweep = Clock::now();
    while (!stopping->load()) {
      int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), 100);
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<size_t>(i)].data.fd;
        if (fd == listen_socket) {
          accept_all();
        } else if (fd == wake_fd) {
          take_returns();
        } else {
          read_head(fd);
        }
      }
      if (Clock::now() >= next_sweep) {
        sweep();
        next_sweep = Clock::now() + std::chrono::milliseconds(250);
      }
    }
    for (auto& [fd, conn] : parked) ::close(fd);
    parked.clear();
  }

  void accept_all() {
    for (;;) {
      int fd = ::accept4(listen_socket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        // Out of descriptors: the connection waiting longest for its head makes room.
        if ((errno == EMFILE || errno == ENFILE) && !drop_oldest())
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
      }
      int yes = 1;
      // Headers and body go out as separate writes; without this the body of every reply
      // after the first on a kept-alive connection waits for the peer's delayed acknowledgement.
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      Connection conn;
      conn.fd = fd;
      conn.since = Clock::now();
      park(std::move(conn));
    }
  }

  void park(Connection conn) {
    if (size_t head = conn.head_length()) {
      dispatch(std::move(conn), head);
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = conn.fd;
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, conn.fd, &ev) != 0) {
      ::close(conn.fd);
      return;
    }
    const int fd = conn.fd;
    parked.emplace(fd, std::move(conn));
  }

  Connection unpark(int fd) {
    auto it = parked.find(fd);
    Connection conn = std::move(it->second);
    parked.erase(it);
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    return conn;
  }

  void close_parked(int fd) { ::close(unpark(fd).fd); }

  /// A refusal written without waiting, then the connection closed.
  void refuse_parked(int fd, const char* status) {
    std::string reply = std::string("HTTP/1.1 ") + status + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    [[maybe_unused]] ssize_t n = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    close_parked(fd);
  }

  bool drop_oldest() {
    auto oldest = parked.end();
    for (auto it = parked.begin(); it != parked.end(); ++it)
      if (oldest == parked.end() || it->second.since < oldest->second.since) oldest = it;
    if (oldest == parked.end()) return false;
    close_parked(oldest->first);
    return true;
  }

  void read_head(int fd) {
    auto it = parked.find(fd);
    if (it == parked.end()) return;
    Connection& conn = it->second;
    char buf[16 * 1024];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        if (!conn.has_bytes) {
          conn.has_bytes = true;
          conn.first_byte = Clock::now();
        }
        conn.pending.append(buf, static_cast<size_t>(n));
        if (size_t head = conn.head_length()) {
          dispatch(unpark(fd), head);
          return;
        }
        if (conn.pending.size() > kMaxHeadBytes) {
          refuse_parked(fd, "431 Request Header Fields Too Large");
          return;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      close_parked(fd);  // the client left, or the connection failed
      return;
    }
  }

  /// Gives up heads that take too long from their first byte, and idle connections.
  void sweep() {
    const auto now = Clock::now();
    const auto head_limit = std::chrono::seconds(options.head_timeout_seconds);
    const auto idle_limit = std::chrono::seconds(options.idle_timeout_seconds);
    std::vector<int> late, idle;
    for (const auto& [fd, conn] : parked) {
      if (conn.has_bytes && now - conn.first_byte > head_limit)
        late.push_back(fd);
      else if (!conn.has_bytes && now - conn.since > idle_limit)
        idle.push_back(fd);
    }
    for (int fd : late) refuse_parked(fd, "408 Request Timeout");
    for (int fd : idle) close_parked(fd);
  }

  void take_returns() {
    uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(wake_fd, &count, sizeof count);
    std::vector<Connection> back;
    {
      std::lock_guard lock(returns_mu);
      back.swap(returns);
    }
    for (auto& conn : back) park(std::move(conn));
  }

  void dispatch(Connection conn, size_t head) {
    auto shared = std::make_shared<Connection>(std::move(conn));
    pool->enqueue([this, shared, head] { serve(*shared, head); });
  }

  /// One request on a worker; the connection then goes back to the front, or is closed.
  void serve(Connection& conn, size_t head) {
    bool keep = false;
    {
      const BodyFraming framing = body_framing(std::string_view(conn.pending).substr(0, head));
      ConnectionStream stream(conn, head, options);
      const bool last = stopping->load() || ++conn.served >= kMaxRequestsPerConnection;
      bool closed = false;
      t_connection_socket = conn.fd;
      const bool ok = svr.serve(stream, last, closed);
      t_connection_socket = -1;
      // A body the request left unread (refused before it was read) would be taken for the
      // next request's head; chunked bodies are not followed to their end here.
      keep =
          ok && !closed && !last && !stream.failed() && !framing.chunked && stream.consumed() >= head + framing.length;
      if (keep) stream.keep_unread();
    }
    if (!keep || stopping->load()) {
      ::close(conn.fd);
      return;
    }
    conn.since = Clock::now();
    conn.first_byte = conn.since;
    conn.has_bytes = !conn.pending.empty();
    {
      std::lock_guard lock(returns_mu);
      returns.push_back(std::move(conn));
    }
    wake();
  }

  void to_httplib(Request& ours, httplib::Response& res, const httplib::Request&) {
    StopSource stop(stopping, t_connection_socket);
    ours.stop_token = stop.token();
    const auto began = std::chrono::steady_clock::now();
    Response reply = app->handle(ours);
    // Long work (detection, an upload, an export) held large buffers: once the program is
    // idle, the memory kept for reuse goes back to the system.
    if (std::chrono::steady_clock::now() - began > kLongRequest) release_memory_when_idle();
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (reply.stream) {
      auto state = std::make_shared<StreamState>(ours.stop_token);
      auto producer = std::move(reply.stream);
      state->producer = std::thread([state, producer] {
        try {
          producer(*state);
        } catch (const std::exception& e) {
          log().error(std::string("Event stream failed: ") + e.what());
        }
        state->finish();
        release_memory_when_idle();  // a stream is long work
      });
      res.set_chunked_content_provider(
          "text/event-stream",
          [state, this](size_t, httplib::DataSink& sink) {
            bool ended = false;
            auto chunk = state->next(ended);
            if (chunk) {
              if (!sink.write(chunk->data(), chunk->size())) {
                state->cancel();
                return false;
              }
              return true;
            }
            if (ended) {
              sink.done();
              return true;
            }
            if (stopping->load() || !sink.is_writable()) {
              state->cancel();
              return false;
            }
            return true;
          },
          [state](bool) {
            state->cancel();
            if (state->producer.joinable()) state->producer.join();
          });
      return;
    }
    if (reply.file) {
      std::error_code ec;
      auto size = std::filesystem::file_size(*reply.file, ec);
      if (ec) {
        res.status = 404;
        res.set_content(dump_json_wire(Json{{"detail", "Not Found"}}), "application/json");
        return;
      }
      std::string path = reply.file->string();
      res.set_content_provider(static_cast<size_t>(size), reply.content_type,
                               [path, owner = reply.file_owner](size_t offset, size_t length,
                                                                 httplib::DataSink& sink) {
                                 (void)owner;  // kept alive with the provider, not used in it
                                 int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                                 if (fd < 0) return false;
                                 std::string buf(std::min<size_t>(length, 1 << 20), '\0');
                                 ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
                                 ::close(fd);
                                 if (n <= 0) return false;
                                 return sink.write(buf.data(), static_cast<size_t>(n));
                               });
      return;
    }
    // Moved, not copied: a reply can be many times its request.
    res.body = std::move(reply.body);
    res.headers.erase("Content-Type");
    res.set_header("Content-Type", reply.content_type);
  }

  Request make_request(const httplib::Request& req) {
    Request ours;
    ours.method = req.method;
    ours.path = req.path;
    for (const auto& [k, v] : req.params) ours.query.emplace(k, v);
    for (const auto& [k, v] : req.headers) ours.headers.emplace(k, v);
    ours.remote_addr = req.remote_addr;
    ours.server_port = req.local_port > 0 ? req.local_port : 0;
    return ours;
  }

  void handle_plain(const httplib::Request& req, httplib::Response& res) {
    Request ours = make_request(req);
    ours.body = req.body;
    to_httplib(ours, res, req);
  }

  /// The request is refused before its handler runs: the body went over the cap while it
  /// arrived (a chunked body declares no length), or could not be read.
  void refuse_body(httplib::Response& res, bool too_large) {
    res.status = too_large ? 413 : 400;
    res.set_content(dump_json_wire(Json{{"detail", too_large ? options.too_large_detail
                                                             : std::string("There was an error parsing the body")}}),
                    "application/json");
    res.set_header("Connection", "close");
  }

  void handle_with_reader(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    Request ours = make_request(req);
    // Bytes are counted as they arrive, so a body without a declared length is refused at the
    // cap instead of being held whole first.
    uint64_t received = 0;
    bool too_large = false;
    auto count = [&](size_t len) {
      received += len;
      too_large = received > options.max_body_bytes;
      return !too_large;
    };
    bool complete = true;
    if (req.is_multipart_form_data()) {
      std::vector<httplib::MultipartFormData> parts;
      complete = reader(
          [&](const httplib::MultipartFormData& part) {
            parts.push_back(part);
            return true;
          },
          [&](const char* data, size_t len) {
            if (!count(len)) return false;
            parts.back().content.append(data, len);
            return true;
          });
      if (complete && !too_large) {
        for (auto& p : parts) {
          if (p.filename.empty() && p.content_type.empty()) {
            ours.form.emplace(p.name, std::move(p.content));
          } else {
            ours.files.push_back(UploadedFile{p.name, p.filename, p.content_type, std::move(p.content)});
          }
        }
      }
    } else {
      complete = reader([&](const char* data, size_t len) {
        if (!count(len)) return false;
        ours.body.append(data, len);
        return true;
      });
      if (ours.media_type() == "application/x-www-form-urlencoded") ours.form = parse_urlencoded(ours.body);
    }
    if (too_large || !complete) {
      refuse_body(res, too_large);
      return;
    }
    to_httplib(ours, res, req);
  }
};

Server::Server(std::shared_ptr<const App> app, ServerOptions options) : m_impl(std::make_unique<Impl>()) {
  m_impl->app = std::move(app);
  m_impl->options = options;
  auto& svr = m_impl->svr;
  const size_t threads = static_cast<size_t>(std::max(1, options.threads));
  const size_t max_threads = std::max(threads, static_cast<size_t>(options.max_threads));
  m_impl->pool = std::make_unique<GrowingPool>(threads, max_threads);
  m_impl->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  m_impl->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // Only the Keep-Alive header of replies says these; the front enforces them.
  svr.set_keep_alive_max_count(Impl::kMaxRequestsPerConnection);
  svr.set_keep_alive_timeout(options.idle_timeout_seconds);
  svr.set_payload_max_length(static_cast<size_t>(options.max_body_bytes));
  Impl* impl = m_impl.get();
  svr.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
    // Nothing is compressed: replies go to a browser on the same machine, where compressing
    // a large reply costs far more time than sending it.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    // A request with neither a length nor chunked framing has no body; waiting for one would
    // hold the connection until the client gives up.
    if (is_body_method(req.method) && !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
      impl->handle_plain(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    // Refuse an oversized body before reading it, instead of reading and discarding it.
    auto len = req.get_header_value("Content-Length");
    if (!len.empty()) {
      char* end = nullptr;
      unsigned long long n = std::strtoull(len.c_str(), &end, 10);
      if (end && *end == '\0' && n > impl->options.max_body_bytes) {
        res.status = 413;
        res.set_content(dump_json_wire(Json{{"detail", impl->options.too_large_detail}}), "application/json");
        res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    if (auto refused = impl->app->screen(impl->make_request(req))) {
      // The body is left unread, so the connection cannot carry another request.
      res.status = refused->status;
      res.set_content(refused->body, refused->content_type);
      res.set_header("Connection", "close");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto plain = [impl](const httplib::Request& req, httplib::Response& res) { impl->handle_plain(req, res); };
  auto with_reader = [impl](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    impl->handle_with_reader(req, res, reader);
  };
  svr.Get(".*", plain);
  svr.Options(".*", plain);
  svr.Post(".*", httplib::Server::HandlerWithContentReader(with_reader));
  svr.Put(".*", httplib::Server::HandlerWithContentReader(with_reader));
  svr.Patch(".*", httplib::Server::HandlerWithContentReader(with_reader));
  svr.Delete(".*", httplib::Server::HandlerWithContentReader(with_reader));
  svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content("Internal Server Error", "text/plain; charset=utf-8");
  });
}

Server::~Server() { stop(); }

bool Server::bind(const std::string& host, int port) {
  // Every connection is a descriptor, and a few thousand may be open at once.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  int fd = -1;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // An address another program already serves is refused (no port sharing).
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) return false;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (m_impl->listen_socket >= 0) ::close(m_impl->listen_socket);
  m_impl->listen_socket = fd;
  ip_text(addr, m_port);
  return true;
}

bool Server::listen_after_bind() {
  if (m_impl->listen_socket < 0 || m_impl->epoll_fd < 0 || m_impl->wake_fd < 0 || m_impl->stopping->load())
    return false;
  m_impl->running = true;
  m_impl->svr.set_listening(m_impl->listen_socket);
  m_impl->run_front();
  m_impl->svr.set_listening(INVALID_SOCKET);
  ::close(m_impl->listen_socket);
  m_impl->listen_socket = -1;
  // Requests under way end (their stop tokens say the server is stopping) before this returns.
  m_impl->pool->shutdown();
  m_impl->running = false;
  return true;
}

bool Server::listen(const std::string& host, int port) { return bind(host, port) && listen_after_bind(); }

void Server::stop() {
  *m_impl->stopping = true;
  if (m_impl->wake_fd >= 0) m_impl->wake();
}

bool Server::is_running() const { return m_impl->running.load(); }

}  // namespace velmora::http

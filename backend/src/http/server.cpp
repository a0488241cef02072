#include "http/server.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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
  std::deque<std::string> m_queue;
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

/// The socket of the connection a request came on, found by its peer's address: the HTTP
/// library does not hand it to handlers. Looked up only when long work first asks whether its
/// client is still there; -1 when not found.
int connection_socket(const std::string& remote_addr, int remote_port, int local_port) {
  if (remote_port <= 0) return -1;
  in_addr want{};
  if (::inet_pton(AF_INET, remote_addr.c_str(), &want) != 1) return -1;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    struct stat st {};
    if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in peer{}, local{};
    socklen_t len = sizeof peer;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (peer.sin_family != AF_INET || ntohs(peer.sin_port) != remote_port || peer.sin_addr.s_addr != want.s_addr)
      continue;
    len = sizeof local;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    if (local_port > 0 && ntohs(local.sin_port) != local_port) continue;
    found = static_cast<int>(fd);
    break;
  }
  ::closedir(dir);
  return found;
}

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
  httplib::Server svr;
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
  int listen_socket = -1;

  void to_httplib(Request& ours, httplib::Response& res, const httplib::Request& raw) {
    StopSource stop(stopping, [addr = raw.remote_addr, remote = raw.remote_port, local = raw.local_port] {
      return connection_socket(addr, remote, local);
    });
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
                               [path](size_t offset, size_t length, httplib::DataSink& sink) {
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
    res.set_content(reply.body, reply.content_type);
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

  void handle_with_reader(const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) {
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
  svr.new_task_queue = [threads, max_threads] { return new GrowingPool(threads, max_threads); };
  svr.set_keep_alive_max_count(100);
  svr.set_keep_alive_timeout(2);
  svr.set_payload_max_length(static_cast<size_t>(options.max_body_bytes));
  // Each wait for bytes of a request is bounded: a client that stops half-way through its
  // head or body loses its connection after a few seconds instead of holding a worker.
  svr.set_read_timeout(options.read_timeout_seconds);
  svr.set_write_timeout(60);
  // Headers and body go out as separate writes; without this the body of every reply after
  // the first on a kept-alive connection waits for the peer's delayed acknowledgement.
  svr.set_tcp_nodelay(true);
  Impl* impl = m_impl.get();
  // The listening socket: an address another program already serves is refused (no port
  // sharing), and the socket is kept so that its backlog can be raised after bind.
  svr.set_socket_options([impl](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    impl->listen_socket = sock;
  });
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
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto plain = [impl](const httplib::Request& req, httplib::Response& res) { impl->handle_plain(req, res); };
  auto with_reader = [impl](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) { impl->handle_with_reader(req, res, reader); };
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
  if (port == 0) {
    // Any free port, as the system picks it.
    port = m_impl->svr.bind_to_any_port(host);
    if (port <= 0) return false;
  } else if (!m_impl->svr.bind_to_port(host, port)) {
    return false;
  }
  // The library listens with a backlog of 5; a burst of connections would see resets.
  if (m_impl->listen_socket >= 0) ::listen(m_impl->listen_socket, SOMAXCONN);
  m_port = port;
  return true;
}

bool Server::listen_after_bind() { return m_impl->svr.listen_after_bind(); }

bool Server::listen(const std::string& host, int port) { return bind(host, port) && listen_after_bind(); }

void Server::stop() {
  *m_impl->stopping = true;
  if (m_impl->svr.is_running()) m_impl->svr.stop();
}

bool Server::is_running() const { return m_impl->svr.is_running(); }

}  // namespace velmora::http

#include "http/server.h"

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

#include "http/stop_token.h"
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

  void to_httplib(Request& ours, httplib::Response& res) {
    StopSource stop(stopping, -1);
    ours.stop_token = stop.token();
    Response reply = app->handle(ours);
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
    to_httplib(ours, res);
  }

  void handle_with_reader(const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) {
    Request ours = make_request(req);
    if (req.is_multipart_form_data()) {
      std::vector<httplib::MultipartFormData> parts;
      reader(
          [&](const httplib::MultipartFormData& part) {
            parts.push_back(part);
            return true;
          },
          [&](const char* data, size_t len) {
            parts.back().content.append(data, len);
            return true;
          });
      for (auto& p : parts) {
        if (p.filename.empty() && p.content_type.empty()) {
          ours.form.emplace(p.name, std::move(p.content));
        } else {
          ours.files.push_back(UploadedFile{p.name, p.filename, p.content_type, std::move(p.content)});
        }
      }
    } else {
      reader([&](const char* data, size_t len) {
        ours.body.append(data, len);
        return true;
      });
      if (ours.media_type() == "application/x-www-form-urlencoded") ours.form = parse_urlencoded(ours.body);
    }
    to_httplib(ours, res);
  }
};

Server::Server(std::shared_ptr<const App> app, ServerOptions options) : m_impl(std::make_unique<Impl>()) {
  m_impl->app = std::move(app);
  m_impl->options = options;
  auto& svr = m_impl->svr;
  const int threads = options.threads;
  svr.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  svr.set_keep_alive_max_count(100);
  svr.set_keep_alive_timeout(2);
  svr.set_payload_max_length(static_cast<size_t>(options.max_body_bytes));
  svr.set_read_timeout(60);
  svr.set_write_timeout(60);
  Impl* impl = m_impl.get();
  // Reuse an address whose old connections wait out their close (a restart), but never share
  // a port another program is serving.
  svr.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  svr.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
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
    const int chosen = m_impl->svr.bind_to_any_port(host);
    if (chosen <= 0) return false;
    m_port = chosen;
    return true;
  }
  if (!m_impl->svr.bind_to_port(host, port)) return false;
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

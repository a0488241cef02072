// The multipart reader of uploads, through the real server: any body sent as
// multipart/form-data gets a reply and leaves the server serving, and what reaches a handler
// is well formed (a file part's bytes, a field's text) whatever the parts claim.
//
// Each input is one request body, sent over a loopback connection to a server in this
// process whose one route echoes what it received.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "http/app.h"
#include "http/server.h"
#include "util/json.h"

namespace {

int g_port = 0;

int connect_loopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(g_port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  return fd;
}

void send_all(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;  // libFuzzer's timeout alarm, not the server
    if (n <= 0) return;                     // the server may answer and close before reading everything
    sent += static_cast<size_t>(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace velmora;
  auto app = std::make_shared<http::App>();
  app->add("POST", "/upload", [](http::Request& req) {
    Json files = Json::array();
    for (const auto& f : req.files)
      files.push_back(Json{{"field", f.field}, {"filename", f.filename}, {"size", f.content.size()}});
    Json form = Json::object();
    for (const auto& [name, value] : req.form) form[name] = value;
    return http::json_response(Json{{"files", files}, {"form", form}});
  });
  // Never destroyed: the serving thread is detached and runs until the process ends, so a
  // static object's destructor at exit would free the server under it.
  static http::Server& server = *new http::Server(app);
  if (!server.bind("127.0.0.1", 0)) std::abort();
  g_port = server.port();
  std::thread([] { server.listen_after_bind(); }).detach();
  // Serving once the first connection is accepted.
  for (int i = 0; i < 200; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(g_port));
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const std::string head =
      "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: multipart/form-data; boundary=XyZzy\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  const int fd = connect_loopback();
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  send_all(fd, head + body);
  std::string reply;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // libFuzzer's timeout alarm interrupts waits now and then: that is no end of the reply.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Every request is answered with a status line.
  if (reply.rfind("HTTP/1.1 ", 0) != 0) __builtin_trap();
  return 0;
}

// The HTTP API alone, without the desktop window: `velmora-server [--port N]`.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "api/application.h"
#include "http/server.h"
#include "parsers/ocr.h"
#include "util/allocator.h"
#include "util/log.h"

int main(int argc, char** argv) {
  velmora::tune_allocator();
  velmora::parsers::limit_ocr_threads(argv);
  int port = 8321;
  std::string host = "127.0.0.1";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (arg.rfind("--port=", 0) == 0) {
      port = std::atoi(arg.c_str() + 7);
    } else {
      std::cerr << "usage: velmora-server [--port N]\n";
      return 2;
    }
  }
  if (port <= 0 || port > 65535) {
    std::cerr << "velmora-server: invalid port\n";
    return 2;
  }
  velmora::configure_logging(velmora::LogLevel::Info, true, "");
  velmora::Logger log("velmora.api");

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  velmora::http::Server server(velmora::api::create_app());
  if (!server.bind(host, port)) {
    log.error("Port " + std::to_string(port) + " is not available on " + host);
    return 1;
  }
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    log.info("Shutting down");
    server.stop();
    // Long work notices the stop within moments; a client that holds its connection open
    // must not keep the process alive. Every state file is written atomically, so ending
    // here loses nothing that was acknowledged.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    log.info("Stopped");
    std::_Exit(0);
  });
  waiter.detach();
  log.info("Velmora API listening on http://" + host + ":" + std::to_string(port));
  bool ok = server.listen_after_bind();
  return ok ? 0 : 1;
}

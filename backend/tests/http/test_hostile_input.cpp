// Hostile and careless requests sent to the real server binary: none of them may bring it
// down, hold it up or make it grow without bound.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"
#include "util/json.h"

using velmora::Json;
using velmora::testing::ServerProcess;

namespace {

// A missing or non-201 reply is recorded as a failure without stopping the caller, because gtest's
// ASSERT macros cannot be used in a function that returns a value. Without a reply the id comes
// back as an empty string.
std::string create_matter(httplib::Client& c) {
  auto r = c.Post("/api/cases", R"({"name":"Hostile"})", "application/json");
  EXPECT_TRUE(r && r->status == 201);
  return r ? Json::parse(r->body)["matter_id"].get<std::string>() : "";
}

/// A raw connection to the server, for requests no well-behaved client sends.
class RawConnection {
 public:
  // A constructor cannot return a failure, so the outcome of the connect is kept in m_connected
  // for the caller to ask about with connected().
  explicit RawConnection(int port) : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() { ::close(m_fd); }
  // The object owns its descriptor. A copy would close the same number a second time, perhaps
  // after another socket had been given it.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return m_connected; }
  bool send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      // The kernel may take only part of the bytes, hence the loop over `off`. MSG_NOSIGNAL turns
      // a write to a closed connection into an error return; the default SIGPIPE would end the
      // whole test process.
      ssize_t n = ::send(m_fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  /// Everything the server sends until it closes the connection, or until `seconds` pass;
  /// `closed` says which.
  std::string read_until_closed(int seconds, bool& closed) {
    std::string out;
    closed = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{m_fd, POLLIN, 0};
      // Waiting at most 100 ms at a time lets the loop look at the deadline again even when the
      // server sends nothing.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
      // Zero is an orderly close and a negative result an error such as a reset; both count as
      // closed. If the deadline passes instead, `closed` stays false and the bytes read so far are
      // still returned.
      if (n <= 0) {
        closed = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  /// The first reply's status line, read within `seconds`.
  std::string status_line(int seconds) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (out.find("\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    // If no line end arrived, find gives npos and substr returns whatever came, possibly an empty
    // string. Bytes after the status line that were read along with it are dropped, so a later
    // read_until_closed would not see them.
    return out.substr(0, out.find("\r\n"));
  }

 private:
  int m_fd;
  bool m_connected = false;
};

}  // namespace

TEST(HostileInput, DeeplyNestedJsonIsRefusedLikeOtherBadJson) {
  ServerProcess server;
  // The server answers only requests addressed to itself.
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  auto c = server.client();
  const std::string matter = create_matter(c);
  // This body is never closed, so it is malformed as well as deep. The next one is balanced, 80000
  // bytes of correct JSON syntax, and the third puts that array where a route may expect a string.
  // Depth alone has to be enough for a refusal.
  const std::string open(40000, '[');
  const std::string closed = open + std::string(40000, ']');
  const std::string in_object = R"({"name":)" + closed + "}";
  struct Case {
    const char* method;
    std::string path;
  } cases[] = {
      {"POST", "/api/cases"},
      {"POST", "/api/cases/" + matter + "/encode"},
      {"PUT", "/api/cases/" + matter + "/entities"},
      {"PUT", "/api/config/detection"},
      {"POST", "/api/export/docx"},
  };
  // The method is passed as text so that POST and PUT routes share one path through the client.
  auto send = [&](const char* method, const std::string& path, const std::string& body) {
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    req.set_header("Content-Type", "application/json");
    return c.send(req);
  };
  for (const auto& c_ : cases) {
    // Short malformed JSON sets the expected status for each route, so the test demands equal
    // treatment without fixing a number.
    auto bad = send(c_.method, c_.path, "{nope");
    ASSERT_TRUE(bad) << c_.path;
    for (const std::string* body : {&open, &closed, &in_object}) {
      auto r = send(c_.method, c_.path, *body);
      // A server brought down by the recursion would show here as a missing reply, before there is
      // a status to compare.
      ASSERT_TRUE(r) << c_.method << " " << c_.path << ": no reply (" << body->size() << " bytes)";
      EXPECT_EQ(r->status, bad->status) << c_.path << " " << r->body.substr(0, 200);
    }
  }
  auto health = c.Get("/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_TRUE(server.alive());
}

TEST(HostileInput, SlowClientsNeitherHoldUpOthersNorKeepTheirConnections) {
  ServerProcess server;
  // The server answers only requests addressed to itself.
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  // Many clients that send half a request head and then nothing.
  std::vector<std::unique_ptr<RawConnection>> slow;
  // The connections stay in `slow` until the test ends, so all 64 are still open while the
  // ordinary client asks. They are held by pointer because RawConnection cannot be copied or
  // moved.
  for (int i = 0; i < 64; ++i) {
    slow.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(slow.back()->connected());
    // The text stops inside a header value and the blank line that ends a head never follows, so
    // the server cannot treat the request as complete.
    ASSERT_TRUE(slow.back()->send("GET /api/health HTTP/1.1\r\nHost: " + host + "\r\nX-Half: "));
  }
  httplib::Client c("127.0.0.1", server.port());
  // With these limits a held-up server shows as an empty result after about ten seconds instead of
  // a test that hangs.
  c.set_read_timeout(10);
  c.set_connection_timeout(10);
  for (int i = 0; i < 5; ++i) {
    auto r = c.Get("/api/cases");
    ASSERT_TRUE(r) << "no reply while slow clients are connected";
    EXPECT_EQ(r->status, 200);
  }
  // An incomplete head is given up within seconds, not a minute.
  bool closed = false;
  // The first connection has waited longest. What the server may send before closing does not
  // matter here, so the returned text is ignored.
  slow.front()->read_until_closed(20, closed);
  EXPECT_TRUE(closed) << "a half-sent request head kept its connection";
}

TEST(HostileInput, PlainFormsAndHostlessRequestsChangeNothing) {
  ServerProcess server;
  auto c = server.client();
  // What a page of another site can send without asking first, and without an Origin.
  for (const char* type : {"text/plain", "application/x-www-form-urlencoded"}) {
    // The body is valid JSON for this route, which leaves the declared type as the reason for the
    // 415.
    auto r = c.Post("/api/cases", R"({"name":"Cross site"})", type);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 415) << type;
  }
  // Here the media type is the accepted one, so the 403 has to come from the Sec-Fetch-Site
  // header.
  httplib::Headers cross = {{"Sec-Fetch-Site", "cross-site"}};
  auto r = c.Post("/api/cases", cross, R"({"name":"Cross site"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  auto list = c.Get("/api/cases");
  ASSERT_TRUE(list);
  // The count shows that the refusals came before anything was created, which the status codes
  // alone would not prove.
  EXPECT_EQ(Json::parse(list->body).size(), 0u) << list->body;

  RawConnection conn(server.port());
  // This goes over a raw connection because httplib's client adds a Host header by itself.
  ASSERT_TRUE(conn.send("GET /api/health HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(conn.status_line(10), "HTTP/1.1 400 Bad Request");
}

TEST(HostileInput, RequestWithoutBodyFramingIsAnsweredAtOnceAsAnEmptyBody) {
  ServerProcess server;
  // The server answers only requests addressed to itself.
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  for (const char* path : {"/api/cases", "/api/config/detection"}) {
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.connected());
    const std::string method = std::string(path) == "/api/cases" ? "POST" : "PUT";
    // The head has neither Content-Length nor Transfer-Encoding, which in HTTP/1.1 means a request
    // without a body. A server that waited for one would leave status_line with nothing until its
    // ten seconds ran out.
    ASSERT_TRUE(
        conn.send(method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: application/json\r\n\r\n"));
    const std::string status = conn.status_line(10);
    // The same answer an empty body with a length of 0 gets.
    auto c = server.client();
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.set_header("Content-Type", "application/json");
    req.set_header("Content-Length", "0");
    auto framed = c.send(req);
    ASSERT_TRUE(framed);
    // Twelve characters cover "HTTP/1.1 " (nine) and the three status digits, so the reason phrase
    // is left out of the comparison.
    EXPECT_EQ(status.substr(0, 12), "HTTP/1.1 " + std::to_string(framed->status)) << path << ": " << status;
  }
}

TEST(HostileInput, ChunkedBodyIsRefusedAtTheCapWhileItArrives) {
  ServerProcess server;
  // The server answers only requests addressed to itself.
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  auto c = server.client();
  const std::string matter = create_matter(c);
  struct Case {
    std::string path;
    std::string head_type;
  } cases[] = {
      {"/api/cases/" + matter + "/encode", "application/json"},
      {"/api/cases/" + matter + "/documents", "multipart/form-data; boundary=XyZ"},
  };
  const std::string chunk(1 << 20, 'a');
  char size_line[32];
  // A chunk starts with its size in hexadecimal: 1 << 20 is 1048576 bytes, written as "100000".
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  for (const auto& cs : cases) {
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.connected());
    // A chunked request states no total length, so the cap can only be applied by counting bytes
    // as they come in.
    std::string head = "POST " + cs.path + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: " + cs.head_type +
                       "\r\nTransfer-Encoding: chunked\r\n\r\n";
    ASSERT_TRUE(conn.send(head));
    // The part head travels in a chunk of its own, and the bytes after it become the content of a
    // file part whose closing boundary never comes.
    if (cs.head_type.rfind("multipart", 0) == 0) {
      const std::string part_head =
          "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\nContent-Type: "
          "text/plain\r\n\r\n";
      char line[32];
      std::snprintf(line, sizeof line, "%zx\r\n", part_head.size());
      ASSERT_TRUE(conn.send(line + part_head + "\r\n"));
    }
    // Up to 600 MiB: the server must answer before the client is done sending.
    bool refused_early = false;
    for (int i = 0; i < 600; ++i) {
      // A send fails once the server has closed its side, which ends the upload before the 600
      // chunks are through.
      if (!conn.send(size_line + chunk + "\r\n")) {
        refused_early = true;
        break;
      }
    }
    bool closed = false;
    // The zero-length chunk that ends a body is never sent, so a reply read here was given while
    // the body was still open.
    const std::string reply = conn.read_until_closed(30, closed);
    // Closing a socket with unread input can reset the connection and lose the reply on its way. A
    // broken upload is therefore accepted in place of a readable 413, and the wording is checked
    // only if something arrived.
    EXPECT_TRUE(reply.rfind("HTTP/1.1 413", 0) == 0 || refused_early) << cs.path << ": " << reply.substr(0, 80);
    if (!reply.empty()) {
      EXPECT_NE(reply.find("Request body too large"), std::string::npos) << reply.substr(0, 300);
    }
  }
  auto health = c.Get("/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  // Nothing of the refused upload was stored.
  auto docs = c.Get(("/api/cases/" + matter + "/documents").c_str());
  ASSERT_TRUE(docs);
  EXPECT_EQ(Json::parse(docs->body).size(), 0u) << docs->body.substr(0, 200);
}

TEST(HostileInput, BurstOfConnectionsIsServedWithoutResets) {
  ServerProcess server;
  // The server answers only requests addressed to itself.
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  std::vector<std::unique_ptr<RawConnection>> conns;
  // All 200 connections are opened before the first request is sent, so the server meets them as
  // one burst.
  for (int i = 0; i < 200; ++i) conns.push_back(std::make_unique<RawConnection>(server.port()));
  int ok = 0;
  for (auto& conn : conns) {
    if (conn->connected() &&
        conn->send("GET /api/health HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n") &&
        conn->status_line(20) == "HTTP/1.1 200 OK")
      ++ok;
  }
  EXPECT_EQ(ok, 200);
}

TEST(HostileInput, TerminationEndsTheServerPromptlyWhileClientsHoldConnections) {
  ServerProcess server;
  // The server answers only requests addressed to itself.
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  RawConnection idle(server.port());
  // The blank line is missing, so this connection is held in the middle of a head.
  ASSERT_TRUE(idle.send("GET /api/health HTTP/1.1\r\nHost: " + host + "\r\n"));
  RawConnection kept(server.port());
  // This request is complete and does not ask for a close, so the connection stays open after its
  // reply. Reading the reply first makes sure the server has finished with it before termination
  // starts.
  ASSERT_TRUE(kept.send("GET /api/health HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
  ASSERT_EQ(kept.status_line(10), "HTTP/1.1 200 OK");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server.terminate(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(HostileInput, IntegersBeyondSixtyFourBitsAreRefusedNotWrapped) {
  ServerProcess server;
  // The server answers only requests addressed to itself.
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  auto c = server.client();
  const std::string matter = create_matter(c);
  auto doc = c.Post(("/api/cases/" + matter + "/documents").c_str(),
                    httplib::MultipartFormDataItems{{"file", "Ann Lee paid.", "a.txt", "text/plain"}});
  ASSERT_TRUE(doc && doc->status / 100 == 2) << (doc ? doc->body : "");
  const std::string doc_id = Json::parse(doc->body)["document"]["doc_id"];
  const std::string decide = "/api/cases/" + matter + "/documents/" + doc_id + "/ambiguity/decide";
  // The number is pasted in as text, so its digits reach the server exactly as written and no JSON
  // type on the test's side can alter them.
  auto decision = [](const std::string& start) {
    return R"({"detection_text":"Ann","category":"PERSON","decision":"leave","start":)" + start + R"(,"end":3})";
  };
  // The first value is 2^63, one more than a signed 64-bit integer holds. The second is 2^64 - 1,
  // which would wrap to -1, and 1e30 is far larger than either. The last row brings its number in
  // the query string instead of the body.
  struct Case {
    std::string path;
    std::string body;
  } cases[] = {
      {decide, decision("9223372036854775808")},
      {decide, decision("18446744073709551615")},
      {decide, decision("1e30")},
      {"/api/cases/" + matter + "/detect?sensitivity=9223372036854775296&doc_id=" + doc_id, ""},
  };
  for (const auto& cs : cases) {
    auto r = c.Post(cs.path.c_str(), cs.body, "application/json");
    ASSERT_TRUE(r) << cs.path;
    EXPECT_EQ(r->status, 422) << cs.path << " " << cs.body << ": " << r->body;
    if (r->status == 422) {
      EXPECT_EQ(Json::parse(r->body)["detail"][0]["type"], "int_parsing_size") << r->body;
    }
  }
  // The largest 64-bit integer is kept exactly, not rounded through a double.
  auto kept = c.Post(decide.c_str(), decision("9223372036854775807"), "application/json");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 200) << kept->body;
  auto status = c.Get(("/api/cases/" + matter + "/documents/" + doc_id + "/ambiguity/status").c_str());
  ASSERT_TRUE(status);
  EXPECT_NE(status->body.find("9223372036854775807"), std::string::npos) << status->body;
}

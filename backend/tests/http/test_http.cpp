/*
 * Checks the HTTP layer at two levels. Most tests build a Request by hand and pass it to
 * App::handle, so routing, validation, error replies and origin rules are tried without a socket.
 * The last two run a Server on a thread of their own at a free loopback port and reach it through
 * a client library and raw sockets. Those two keep a fixed order: bind, start the listening
 * thread, wait for is_running, send requests, then stop and join.
 */
#include <gtest/gtest.h>

#include <httplib.h>

#include <poll.h>

#include <atomic>
#include <thread>

#include "http/app.h"
#include "http/server.h"
#include "http/validation.h"
#include "support/server_process.h"

using namespace velmora::http;
using velmora::Json;

namespace {

// Leaves server_port unset; tests that want the Host header checked as on a real connection set it
// themselves. Content-Type is added only along with a body. Because emplace does not replace an
// existing header, a test that needs another Host or Origin erases the old one first.
Request make(const std::string& method, const std::string& path, const std::string& body = "") {
  Request r;
  r.method = method;
  r.path = path;
  r.body = body;
  r.headers.emplace("Host", "127.0.0.1:8321");
  if (!body.empty()) r.headers.emplace("Content-Type", "application/json");
  return r;
}

// The application most tests share: its routes cover a path parameter, a validated JSON body, two
// kinds of failure and a catch-all, and one foreign origin is allowed.
App sample_app() {
  App app;
  app.set_cors_origins({"http://127.0.0.1:5173"});
  Router r("/api/items", "items");
  r.get("/{item_id}", [](Request& req) { return json_response(Json{{"id", req.path_param("item_id")}}); });
  r.post("", [](Request& req) {
    // The checks gather their errors, and finish() turns them into the 422 reply. It therefore has
    // to follow the last check and come before the answer is built; finishing after the first
    // field would report one fault where the tests expect two.
    auto v = Validator::for_json_body(req);
    auto name = v.required_string("name", StringRule().min(1).max(5));
    v.optional_int("n", NumberRule().ge(1).le(5));
    v.optional_string("fmt", StringRule().match("^(txt|pdf)$"));
    v.finish();
    return json_response(Json{{"name", name}}, 201);
  });
  // An exception the app knows nothing about, in contrast to the deliberate fail() of the next
  // route. Both lambdas spell out their return type because they have no return statement to
  // deduce it from.
  r.get("/{item_id}/boom", [](Request&) -> Response { throw std::runtime_error("boom"); });
  r.get("/{item_id}/gone", [](Request&) -> Response { fail(404, "Item not found"); });
  app.include(r);
  // The `:path` suffix lets the parameter run across slashes, so /files/a/b.txt gives "a/b.txt".
  app.add("GET", "/files/{rest:path}", [](Request& req) {
    return json_response(Json{{"rest", req.path_param("rest")}});
  });
  return app;
}

}  // namespace

TEST(Router, TemplatesAndCatchAll) {
  // The map is reused by all the calls below, so each lookup reads a key that the match just
  // before it has filled.
  std::map<std::string, std::string> p;
  EXPECT_TRUE(match_path("/api/cases/{matter_id}/documents/{doc_id}", "/api/cases/m1/documents/d2", p));
  EXPECT_EQ(p["matter_id"], "m1");
  EXPECT_EQ(p["doc_id"], "d2");
  // An ordinary placeholder stands for exactly one non-empty segment: "a/b" is too much for it and
  // the empty text after the last slash too little.
  EXPECT_FALSE(match_path("/api/cases/{matter_id}", "/api/cases/a/b", p));
  EXPECT_FALSE(match_path("/api/cases/{matter_id}", "/api/cases/", p));
  // The captured text is handed on as it came, with ".." unresolved, so a handler that uses it as
  // a file path has to deal with that itself.
  EXPECT_TRUE(match_path("/{full_path:path}", "/a/b/../c", p));
  EXPECT_EQ(p["full_path"], "a/b/../c");
  // Unlike an ordinary placeholder, a catch-all also matches nothing at all.
  EXPECT_TRUE(match_path("/{full_path:path}", "/", p));
  EXPECT_EQ(p["full_path"], "");
}

TEST(App, StatusesForUnmatchedFailingAndRefusedRequests) {
  App app = sample_app();
  // An unknown path gives 404, while a known path with the wrong method gives 405. The failing
  // handler's row expects a fixed plain text, so the exception's own "boom" does not reach the
  // client.
  struct Case {
    std::string method, path, body;
    int status;
    std::string reply;
  } cases[] = {
      {"GET", "/api/items/7", "", 200, R"({"id":"7"})"},
      {"GET", "/nothing", "", 404, R"({"detail":"Not Found"})"},
      {"DELETE", "/api/items/7", "", 405, R"({"detail":"Method Not Allowed"})"},
      {"GET", "/api/items/7/gone", "", 404, R"({"detail":"Item not found"})"},
      {"GET", "/api/items/7/boom", "", 500, "Internal Server Error"},
      {"GET", "/files/a/b.txt", "", 200, R"({"rest":"a/b.txt"})"},
  };
  for (auto& c : cases) {
    Request req = make(c.method, c.path, c.body);
    Response res = app.handle(req);
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(res.body, c.reply) << c.path;
  }
  // The app keeps serving after a handler failed.
  Request again = make("GET", "/api/items/8");
  EXPECT_EQ(app.handle(again).status, 200);
}

TEST(App, EachFaultAnswersItsStatusAndDetailWhereverItIsRaised) {
  using velmora::Error;
  using velmora::Fault;
  App app;
  Router plain("/plain");
  Router tools("/tools");
  // Replies from this router carry their message under "error" instead of "detail". Both routers
  // get identical handlers, so that key is the one difference the table can show.
  tools.answer_errors_under("error");
  for (Router* r : {&plain, &tools}) {
    r->get("/{fault}", [](Request& req) -> Response {
      const std::string& f = req.path_param("fault");
      // Any word not listed, such as "internal", ends up as Fault::Internal.
      const Fault fault = f == "not-found"    ? Fault::NotFound
                          : f == "id"         ? Fault::RefusedId
                          : f == "value"      ? Fault::BadValue
                          : f == "unreadable" ? Fault::Unreadable
                          : f == "large"      ? Fault::TooLarge
                          : f == "conflict"   ? Fault::Conflict
                          : f == "cancelled"  ? Fault::Cancelled
                                              : Fault::Internal;
      // The second argument is the wording for the log and the third the wording for the client.
      // The "value" row expects the logged wording in the reply, and the "internal" rows expect
      // neither, just the plain 500 text.
      throw Error(fault, "logged words of " + f, f == "value" ? "" : "Words for " + f);
    });
    // A catch-all that words failures of its own lets refusals through untouched.
    r->get("/guarded/{fault}", [](Request& req) -> Response {
      try {
        // This Error is caught by the handler below as well, since that takes any std::exception.
        if (req.path_param("fault") == "id") throw Error(Fault::RefusedId, "bad id", "Invalid matter ID");
        throw std::runtime_error("disk on fire");
      } catch (const std::exception&) {
        // Has to be called inside the catch block, because it passes on the exception being
        // handled. For a refusal it does not return, so "id" keeps its 400 and its words; for the
        // runtime_error it does return, and the next line answers 500.
        rethrow_refusal();
        fail(500, "Failed to do it");
      }
    });
  }
  app.include(plain);
  app.include(tools);
  // The guarded paths have one segment more than the plain ones, so the two route templates cannot
  // both match a request.
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/plain/not-found", 404, R"({"detail":"Words for not-found"})"},
      {"/plain/id", 400, R"({"detail":"Words for id"})"},
      {"/plain/value", 400, R"({"detail":"logged words of value"})"},
      {"/plain/unreadable", 400, R"({"detail":"Words for unreadable"})"},
      {"/plain/large", 413, R"({"detail":"Words for large"})"},
      {"/plain/conflict", 409, R"({"detail":"Words for conflict"})"},
      {"/plain/cancelled", 503, R"({"detail":"Words for cancelled"})"},
      {"/plain/internal", 500, "Internal Server Error"},
      {"/tools/not-found", 404, R"({"error":"Words for not-found"})"},
      {"/tools/internal", 500, "Internal Server Error"},
      {"/plain/guarded/id", 400, R"({"detail":"Invalid matter ID"})"},
      {"/plain/guarded/disk", 500, R"({"detail":"Failed to do it"})"},
      {"/tools/guarded/id", 400, R"({"error":"Invalid matter ID"})"},
  };
  for (const auto& c : cases) {
    Request req = make("GET", c.path);
    Response res = app.handle(req);
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(res.body, c.body) << c.path;
  }
}

TEST(Validation, ErrorsHaveTheFrameworkShape) {
  App app = sample_app();
  // Each row breaks one rule. "toolong" has seven characters where five are allowed, and 9 is
  // above the limit of 5 for `n`. `loc` leads from "body" to the field; for JSON that cannot be
  // parsed it holds a number in place of a field name.
  struct Case {
    std::string body;
    std::string type;
    Json loc;
    std::string msg;
  } cases[] = {
      {"", "missing", Json::array({"body"}), "Field required"},
      {"{nope", "json_invalid", Json::array({"body", 0}), "JSON decode error"},
      {"[1]", "model_attributes_type", Json::array({"body"}),
       "Input should be a valid dictionary or object to extract fields from"},
      {"{}", "missing", Json::array({"body", "name"}), "Field required"},
      {R"({"name": ""})", "string_too_short", Json::array({"body", "name"}), "String should have at least 1 character"},
      {R"({"name": "toolong"})", "string_too_long", Json::array({"body", "name"}),
       "String should have at most 5 characters"},
      {R"({"name": 5})", "string_type", Json::array({"body", "name"}), "Input should be a valid string"},
      {R"({"name": "a", "n": 9})", "less_than_equal", Json::array({"body", "n"}),
       "Input should be less than or equal to 5"},
      {R"({"name": "a", "n": "x"})", "int_parsing", Json::array({"body", "n"}),
       "Input should be a valid integer, unable to parse string as an integer"},
      {R"({"name": "a", "fmt": "rtf"})", "string_pattern_mismatch", Json::array({"body", "fmt"}),
       "String should match pattern '^(txt|pdf)$'"},
  };
  for (const auto& c : cases) {
    // For the row with an empty body make() adds no Content-Type, so that request arrives as one
    // without a body and is answered with a missing "body", not with a 415.
    Request req = make("POST", "/api/items", c.body);
    Response res = app.handle(req);
    ASSERT_EQ(res.status, 422) << c.body;
    Json detail = Json::parse(res.body)["detail"];
    // Exactly one entry is required, so a row would also fail if a single fault were reported
    // twice or set off a second error.
    ASSERT_EQ(detail.size(), 1u) << res.body;
    EXPECT_EQ(detail[0]["type"], c.type) << c.body;
    EXPECT_EQ(detail[0]["loc"], c.loc) << c.body;
    EXPECT_EQ(detail[0]["msg"], c.msg) << c.body;
    EXPECT_TRUE(detail[0].contains("input"));
  }
  // Several failing fields are all reported.
  Request req = make("POST", "/api/items", R"({"name": "", "n": 0})");
  EXPECT_EQ(Json::parse(app.handle(req).body)["detail"].size(), 2u);
}

TEST(App, CrossOriginPolicyAndHostGuard) {
  App app = sample_app();
  Request pre = make("OPTIONS", "/api/items/1");
  pre.headers.emplace("Origin", "http://127.0.0.1:5173");
  // OPTIONS together with an Origin and this header is what a browser sends as a preflight, to ask
  // before it sends the real request.
  pre.headers.emplace("Access-Control-Request-Method", "DELETE");
  pre.headers.emplace("Access-Control-Request-Headers", "x-custom");
  Response ok = app.handle(pre);
  EXPECT_EQ(ok.status, 200);
  // Names are compared exactly, including case, and a header that is absent gives an empty string.
  // That is how the refused preflight below is checked for carrying no permission.
  auto header = [](const Response& r, const std::string& name) {
    for (const auto& [k, v] : r.headers)
      if (k == name) return v;
    return std::string();
  };
  EXPECT_EQ(header(ok, "Access-Control-Allow-Origin"), "http://127.0.0.1:5173");
  // The requested header name comes back in the permission.
  EXPECT_EQ(header(ok, "Access-Control-Allow-Headers"), "x-custom");

  // The copy differs from the accepted preflight in the port alone, 8080 instead of 5173, because
  // the port is part of an origin.
  Request bad = pre;
  bad.headers.erase("Origin");
  bad.headers.emplace("Origin", "http://127.0.0.1:8080");
  Response refused = app.handle(bad);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(header(refused, "Access-Control-Allow-Origin"), "");

  // Permission has to be on the actual reply as well as on the preflight, or the browser would
  // keep the body from the page.
  Request simple = make("GET", "/api/items/1");
  simple.headers.emplace("Origin", "http://127.0.0.1:5173");
  EXPECT_EQ(header(app.handle(simple), "Access-Control-Allow-Origin"), "http://127.0.0.1:5173");
}

TEST(App, StateChangingRequestsTakeOnlyTheirOwnMediaTypesAndNoForeignSite) {
  App app = sample_app();
  // The last argument lists the media types this route accepts. Routes registered without one take
  // JSON here, as the 415 for a form sent to /api/items shows.
  app.add("POST", "/api/forms",
          [](Request&) {
            return json_response(Json{{"ok", true}}, 201);
          },
          {"application/x-www-form-urlencoded"});
  // The last rows show how the two headers work together: "cross-site" is matched whatever its
  // case and refused, but an Origin on the allowed list still gets through. "same-origin" and
  // "none" are not foreign.
  struct Case {
    std::string path, content_type, body, sec_fetch_site, origin;
    int status;
  } cases[] = {
      // What a plain HTML form or an old client sends, without asking first and without Origin.
      {"/api/items", "text/plain", R"({"name":"a"})", "", "", 415},
      {"/api/items", "text/plain;charset=UTF-8", R"({"name":"a"})", "", "", 415},
      {"/api/items", "application/x-www-form-urlencoded", "name=a", "", "", 415},
      {"/api/items", "", R"({"name":"a"})", "", "", 415},                       // a body of no declared type
      {"/api/items", "text/plain", "", "", "", 415},                            // even an empty one
      {"/api/items", "multipart/form-data; boundary=x", "--x--", "", "", 415},  // not what it reads
      {"/api/items", "application/json; charset=utf-8", R"({"name":"a"})", "", "", 201},
      {"/api/items", "", "", "", "", 422},  // no body at all: the route says what is missing
      {"/api/forms", "application/x-www-form-urlencoded", "a=b", "", "", 201},
      {"/api/forms", "text/plain", "a=b", "", "", 415},
      // A browser names the site that sent a request, also where it sends no Origin.
      {"/api/items", "application/json", R"({"name":"a"})", "cross-site", "", 403},
      {"/api/items", "application/json", R"({"name":"a"})", "Cross-Site", "http://evil.example", 403},
      {"/api/items", "application/json", R"({"name":"a"})", "same-origin", "", 201},
      {"/api/items", "application/json", R"({"name":"a"})", "none", "", 201},
      {"/api/items", "application/json", R"({"name":"a"})", "cross-site", "http://127.0.0.1:5173", 201},
  };
  for (const auto& c : cases) {
    // The request is made without a body, because make() would otherwise declare JSON for it. Body
    // and type are then set separately, so a row can have either one without the other.
    Request req = make("POST", c.path);
    req.body = c.body;
    // Matches the port in make()'s Host header, so the host check passes and the rows depend on
    // type and site alone.
    req.server_port = 8321;
    // An empty column means that the header is left out, not that it is sent with an empty value.
    if (!c.content_type.empty()) req.headers.emplace("Content-Type", c.content_type);
    if (!c.sec_fetch_site.empty()) req.headers.emplace("Sec-Fetch-Site", c.sec_fetch_site);
    if (!c.origin.empty()) req.headers.emplace("Origin", c.origin);
    Response res = app.handle(req);
    EXPECT_EQ(res.status, c.status) << c.path << " " << c.content_type << " " << c.sec_fetch_site;
    if (c.status == 415) {
      // The refusal has to name an accepted type, which for both routes begins with
      // "application/".
      EXPECT_NE(Json::parse(res.body)["detail"].get<std::string>().find("application/"), std::string::npos) << res.body;
    }
  }
  // A cross-site read is refused too; a request without a Host is refused on a connection.
  Request read = make("GET", "/api/items/1");
  read.headers.emplace("Sec-Fetch-Site", "cross-site");
  EXPECT_EQ(app.handle(read).status, 403);
  Request hostless = make("GET", "/api/items/1");
  hostless.headers.erase("Host");
  // The port marks the request as one that came over a connection, where a Host header is
  // required.
  hostless.server_port = 8321;
  Response res = app.handle(hostless);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, R"({"detail":"Missing Host header"})");
}

TEST(App, ForeignHostsAndForeignOriginsAreForbidden) {
  App app = sample_app();
  // Host has to name this machine and the server's own port, whatever the method. A foreign Origin
  // matters for the state-changing methods; a read is still answered, and the browser withholds
  // the result from the page for want of a CORS permission.
  struct Case {
    std::string method, host, origin;
    int status;
  } cases[] = {
      {"GET", "127.0.0.1:8321", "", 200},
      {"GET", "localhost:8321", "", 200},
      {"GET", "attacker.example:8321", "", 403},
      {"GET", "127.0.0.1:9999", "", 403},  // rebound name with another port
      {"POST", "127.0.0.1:8321", "http://evil.example", 403},
      {"DELETE", "127.0.0.1:8321", "http://127.0.0.1:8080", 403},
      {"POST", "127.0.0.1:8321", "http://127.0.0.1:8321", 201},  // the app's own window
      {"POST", "127.0.0.1:8321", "http://127.0.0.1:5173", 201},  // the development server
      {"POST", "127.0.0.1:8321", "", 201},                       // curl, tests
      {"GET", "127.0.0.1:8321", "http://evil.example", 200},     // reads get no CORS permission instead
  };
  for (const auto& c : cases) {
    // Allowed requests must also succeed in their handlers, so GET asks for an item and POST sends
    // a valid body to the collection. That way a 200 or 201 shows that the guard let the request
    // pass.
    Request req =
        make(c.method, c.method == "GET" ? "/api/items/1" : "/api/items", c.method == "POST" ? R"({"name":"a"})" : "");
    if (c.method == "DELETE") req.path = "/api/items/1";
    req.server_port = 8321;
    req.headers.erase("Host");
    req.headers.emplace("Host", c.host);
    if (!c.origin.empty()) req.headers.emplace("Origin", c.origin);
    Response res = app.handle(req);
    int expected = c.status == 201 && c.method == "DELETE" ? 405 : c.status;
    EXPECT_EQ(res.status, expected) << c.method << " " << c.host << " " << c.origin;
    if (expected == 403) {
      EXPECT_EQ(res.body, R"({"detail":"Forbidden"})");
    }
  }
}

TEST(Server, StreamsEventsUploadsAndNoticesAClientThatLeft) {
  auto app = std::make_shared<App>(sample_app());
  // Both values are written on a server thread and read by the test, hence the atomics. The
  // /endless handler refers to them by reference, so the server has to be stopped before they go
  // out of scope.
  std::atomic<bool> producer_saw_cancel{false};
  std::atomic<int> sent{0};
  app->add("GET", "/stream", [](Request&) {
    return event_stream([](EventSink& sink) {
      for (int i = 0; i < 3; ++i) sink.send(Json{{"step", i}, {"name", "\xC3\xA9"}});
    });
  });
  app->add("GET", "/endless", [&](Request&) {
    return event_stream([&](EventSink& sink) {
      // The bound ends the producer even if a departed client is never noticed: 2000 rounds of 5
      // ms take at least ten seconds.
      for (int i = 0; i < 2000 && !sink.cancelled(); ++i) {
        if (!sink.send(Json{{"i", i}, {"pad", std::string(4096, 'x')}})) break;
        ++sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // Read after the loop, so it stays false when the rounds simply run out.
      producer_saw_cancel = sink.cancelled();
    });
  });
  app->add("POST", "/upload", [](Request& req) {
    Json files = Json::array();
    // Reports the sizes of the files instead of their contents, which keeps the reply small while
    // still showing that the upload arrived whole.
    for (const auto& f : req.files)
      files.push_back(Json{{"field", f.field}, {"name", f.filename}, {"size", f.content.size()}});
    return json_response(Json{{"files", files}, {"title", req.form_field("title").value_or("")}});
  });
  app->add("POST", "/form",
           [](Request& req) {
             return json_response(Json{{"text", req.form_field("text").value_or("")}});
           },
           {"application/x-www-form-urlencoded"});

  int port = velmora::testing::free_port();
  // The cap is 1048576 bytes: the 300000-byte upload and the 20000-byte form fit under it, the
  // declared 5000000 bytes do not.
  Server server(app, ServerOptions{.threads = 8, .max_body_bytes = 1 << 20, .too_large_detail = "too big"});
  // Binding on the test's own thread means that a failure ends the test before the listening
  // thread exists.
  ASSERT_TRUE(server.bind("127.0.0.1", port));
  // This call blocks until stop(), so it needs a thread of its own.
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  httplib::Client c("127.0.0.1", port);
  auto r = c.Get("/stream");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/event-stream");
  EXPECT_EQ(r->body,
            "data: {\"step\": 0, \"name\": \"\\u00e9\"}\n\ndata: {\"step\": 1, \"name\": \"\\u00e9\"}\n\n"
            "data: {\"step\": 2, \"name\": \"\\u00e9\"}\n\n");

  httplib::MultipartFormDataItems items = {{"file", std::string(300000, 'a'), "big.pdf", "application/pdf"},
                                           {"title", "My title", "", ""}};
  auto up = c.Post("/upload", items);
  ASSERT_TRUE(up);
  EXPECT_EQ(Json::parse(up->body),
            (Json{{"files", Json::array({Json{{"field", "file"}, {"name", "big.pdf"}, {"size", 300000}}})},
                  {"title", "My title"}}));
  // "%20" decodes to a single space, so the field holds 20000 + 1 + 1 = 20002 characters.
  std::string large_form = "text=" + std::string(20000, 'b') + "%20c";
  auto form = c.Post("/form", large_form, "application/x-www-form-urlencoded");
  ASSERT_TRUE(form);
  EXPECT_EQ(Json::parse(form->body)["text"].get<std::string>().size(), 20002u);

  // A declared oversized body is refused before it is read.
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Only the head is sent, never any of the announced 5000000 bytes. A server that wanted to
    // read the body first would have nothing to answer.
    std::string head =
        "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
        "Content-Length: 5000000\r\n\r\n";
    ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    std::string reply;
    char buf[512];
    ssize_t n;
    // The JSON reply ends with a brace, so reading stops there without depending on the server to
    // close the connection.
    while (reply.find("}") == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0)
      reply.append(buf, static_cast<size_t>(n));
    ::close(fd);
    EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply;
    EXPECT_NE(reply.find(R"({"detail":"too big"})"), std::string::npos);
  }

  // A client that reads a little and hangs up stops the producer.
  {
    httplib::Client quitter("127.0.0.1", port);
    int chunks = 0;
    // Returning false makes httplib give up the transfer. The first two pieces are accepted and
    // the third ends it, and the connection closes with the client at the end of the block.
    quitter.Get("/endless", [&](const char*, size_t) { return ++chunks < 3; });
  }
  // Allows about four seconds (200 times 20 ms), since the producer learns of the hang-up only
  // some time after it happened.
  for (int i = 0; i < 200 && !producer_saw_cancel; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(producer_saw_cancel);
  // Fewer than 2000 events shows that the producer was stopped and did not just finish.
  EXPECT_LT(sent.load(), 2000);

  // Stopping makes the listening call return; joining first would wait for ever.
  server.stop();
  t.join();
}

namespace {

// Returns a connected descriptor that the caller has to close, or -1 when the connection failed.
int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// Whether the server closed the connection within `seconds` (bytes it sends first are read).
bool closed_within(int fd, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // The short wait keeps the deadline in force while the connection is silent. Data that arrives
    // is read and dropped, because unread replies would hide the close behind them.
    if (::poll(&p, 1, 50) <= 0) continue;
    // A reset counts as closed too, since recv then returns a negative value.
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

}  // namespace

TEST(Server, TricklingClientsHoldNoWorkerAndAreDroppedOnTime) {
  auto app = std::make_shared<App>(sample_app());
  app->add("GET", "/api/health", [](Request&) { return json_response(Json{{"status", "ok"}}); });
  const int port = velmora::testing::free_port();
  // Few workers, so that connections holding one each would soon take them all.
  Server server(app, ServerOptions{.threads = 2,
                                   .max_threads = 4,
                                   .head_timeout_seconds = 2,
                                   .min_body_bytes_per_second = 1000,
                                   .body_grace_seconds = 1});
  // The options allow at most four workers against forty slow connections. A server that gave each
  // connection a worker while its head was arriving would have none left for the ordinary client.
  ASSERT_TRUE(server.bind("127.0.0.1", port));
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

  // Clients that send their head a byte at a time.
  std::vector<int> tricklers;
  // All the connections are opened before the first byte is sent, so they trickle in step.
  for (int i = 0; i < 40; ++i) tricklers.push_back(connect_to(port));
  // About sixty bytes at one per 100 ms take some six seconds, well past the two-second limit for
  // a head.
  const std::string head = "GET /api/health HTTP/1.1\r\n" + host + "X-Slow: 1\r\n\r\n";
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (size_t i = 0; i < head.size() && !done; ++i) {
      // The result is ignored because the server is expected to drop these connections during the
      // loop; MSG_NOSIGNAL keeps that from ending the process.
      for (int fd : tricklers) ::send(fd, &head[i], 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // Gives the first few bytes time to arrive, so the requests below really compete with heads in
  // progress.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(3);
  c.set_read_timeout(3);
  for (int i = 0; i < 5; ++i) {
    auto r = c.Get("/api/health");
    ASSERT_TRUE(r) << "no reply while clients trickle their heads";
    EXPECT_EQ(r->status, 200);
  }
  // A head that has not arrived whole two seconds after its first byte is given up.
  EXPECT_TRUE(closed_within(tricklers.front(), 4)) << "a trickled head kept its connection";
  done = true;
  // The thread still uses these descriptors, so it has to finish before they are closed. Otherwise
  // it could write into a new connection that was given one of the old numbers.
  trickle.join();
  for (int fd : tricklers) ::close(fd);

  // A body that arrives far below the minimum rate loses its connection.
  int slow_body = connect_to(port);
  // The head is complete and one byte of the body follows, so the head timeout no longer applies
  // and the rate rule for bodies is what gets tested.
  const std::string post =
      "POST /api/items HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n{";
  ASSERT_EQ(::send(slow_body, post.data(), post.size(), MSG_NOSIGNAL), static_cast<ssize_t>(post.size()));
  std::thread body_trickle([&] {
    // One byte per 100 ms is about 10 bytes a second against a minimum of 1000, with one second of
    // grace. Forty rounds last about four seconds, as long as the wait below, so the client does
    // not fall silent first.
    for (int i = 0; i < 40; ++i) {
      if (::send(slow_body, " ", 1, MSG_NOSIGNAL) <= 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  EXPECT_TRUE(closed_within(slow_body, 4)) << "a trickled body kept its connection";
  // Joined before the close for the same reason as the first trickling thread.
  body_trickle.join();
  ::close(slow_body);

  // Kept-alive connections and pipelined requests still work through the front.
  int kept = connect_to(port);
  // Both requests leave in a single send, so the second is already waiting while the first is
  // served. It asks for the connection to be closed, and that close is what ends the reading loop
  // below.
  const std::string two =
      "GET /api/items/1 HTTP/1.1\r\n" + host + "\r\nGET /api/items/2 HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
  ASSERT_EQ(::send(kept, two.data(), two.size(), MSG_NOSIGNAL), static_cast<ssize_t>(two.size()));
  std::string replies;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(kept, buf, sizeof buf, 0)) > 0) replies.append(buf, static_cast<size_t>(n));
  ::close(kept);
  // Each id has to appear, which shows that bytes read past the end of the first request were kept
  // for the second.
  EXPECT_NE(replies.find(R"({"id":"1"})"), std::string::npos) << replies;
  EXPECT_NE(replies.find(R"({"id":"2"})"), std::string::npos) << replies;

  server.stop();
  t.join();
}

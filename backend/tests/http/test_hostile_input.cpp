// Hostile and careless requests sent to the real server binary: none of them may bring it
// down, hold it up or make it grow without bound.
#include <gtest/gtest.h>

#include <string>

#include "support/server_process.h"
#include "util/json.h"

using velmora::Json;
using velmora::testing::ServerProcess;

namespace {

std::string create_matter(httplib::Client& c) {
  auto r = c.Post("/api/cases", R"({"name":"Hostile"})", "application/json");
  EXPECT_TRUE(r && r->status == 201);
  return r ? Json::parse(r->body)["matter_id"].get<std::string>() : "";
}

}  // namespace

TEST(HostileInput, DeeplyNestedJsonIsRefusedLikeOtherBadJson) {
  ServerProcess server;
  auto c = server.client();
  const std::string matter = create_matter(c);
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
  auto send = [&](const char* method, const std::string& path, const std::string& body) {
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    req.set_header("Content-Type", "application/json");
    return c.send(req);
  };
  for (const auto& c_ : cases) {
    auto bad = send(c_.method, c_.path, "{nope");
    ASSERT_TRUE(bad) << c_.path;
    for (const std::string* body : {&open, &closed, &in_object}) {
      auto r = send(c_.method, c_.path, *body);
      ASSERT_TRUE(r) << c_.method << " " << c_.path << ": no reply (" << body->size() << " bytes)";
      EXPECT_EQ(r->status, bad->status) << c_.path << " " << r->body.substr(0, 200);
    }
  }
  auto health = c.Get("/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_TRUE(server.alive());
}

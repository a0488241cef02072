#include <gtest/gtest.h>

#include "support/command.h"
#include "support/server_process.h"
#include "util/json.h"

using velmora::Json;
using velmora::testing::ServerProcess;

TEST(EndToEnd, ServerAnswersHealthAndKeepsMattersOnDisk) {
  // An application root without a built front end: unmatched paths are plain 404s.
  ServerProcess server({"VELMORA_APP_ROOT=/nonexistent-velmora-root"});
  auto c = server.client();
  auto health = c.Get("/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, R"({"status":"ok","product":"Velmora","version":"0.1.0"})");

  auto created = c.Post("/api/cases", R"({"name": "Doe v. Roe \u00e9"})", "application/json");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201);
  std::string id = Json::parse(created->body)["matter_id"];
  auto file = server.home().cases() / id / "matter.json";
  ASSERT_TRUE(std::filesystem::exists(file));

  // The stored file is pure ASCII and reads back with python's json as the same object.
  std::string cmd = "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d[\"name\"] == \"Doe v. Roe \\u00e9\")' " +
                    file.string();
  EXPECT_EQ(velmora::testing::run_command(cmd).output, "True\n");

  auto missing = c.Get("/api/nothing/here");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  // Many requests at once are served.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&] {
      auto cc = server.client();
      if (auto r = cc.Get("/api/cases"); r && r->status == 200) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 16);
  EXPECT_EQ(server.terminate(), 0);
}

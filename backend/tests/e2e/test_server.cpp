#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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
  std::string cmd =
      "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d[\"name\"] == \"Doe v. Roe \\u00e9\")' " +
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

// Tesseract's OpenMP runtime reads its thread limit while the program loads: the server starts
// itself again with one thread per page, unless the user chose a limit, and keeps the
// variable out of what it passes on.
TEST(EndToEnd, ServerRunsOcrSingleThreadedWithoutPassingTheLimitOn) {
  auto environ_of = [](pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> vars;
    for (size_t start = 0, end; start < all.size(); start = end + 1) {
      end = all.find('\0', start);
      if (end == std::string::npos) end = all.size();
      vars.push_back(all.substr(start, end - start));
    }
    return vars;
  };
  auto has = [](const std::vector<std::string>& vars, const std::string& var) {
    return std::find(vars.begin(), vars.end(), var) != vars.end();
  };
  {
    velmora::testing::ServerProcess server;
    EXPECT_TRUE(has(environ_of(server.pid()), "OMP_THREAD_LIMIT=1"));
  }
  {
    velmora::testing::ServerProcess server({"OMP_THREAD_LIMIT=2"});
    const auto vars = environ_of(server.pid());
    EXPECT_TRUE(has(vars, "OMP_THREAD_LIMIT=2"));
    EXPECT_FALSE(has(vars, "OMP_THREAD_LIMIT=1"));
  }
}

/*
 * Drives the assembled application in process and checks what comes back: reading of an
 * environment file, serving of the front end, the life of a matter, and the vocabulary. Each test
 * makes a TempHome before its client, so the data it stores lies in a directory of its own.
 * Requests go through AppClient, and some tests then look past it, at files on disk or at python3
 * as a second reader. The environment is shared by the whole process, so variables must be set
 * before the code that reads them runs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "api/application.h"
#include "storage/safe_write.h"
#include "support/app_client.h"
#include "support/command.h"
#include "support/temp_home.h"
#include "tokens/tokens.h"
#include "util/text.h"

using velmora::Json;
using velmora::testing::AppClient;
using velmora::testing::TempHome;
namespace fs = std::filesystem;

TEST(EnvFile, ParsesLinesWithoutOverridingTheEnvironment) {
  TempHome home;
  fs::path env = home.path() / ".env";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the loader opens it. The last line has an empty key and the loader only has to survive
  // it.
  std::ofstream(env) << "  VELMORA_T_A = spaced value  \n# VELMORA_T_B=comment\n   # VELMORA_T_C=indented comment\n"
                        "no equals here\nVELMORA_T_D=a=b=c\nVELMORA_T_E=\"quoted\" # kept\nexport VELMORA_T_F=1\n"
                        "VELMORA_T_G=from file\nVELMORA_T_H=first\nVELMORA_T_H=second\n=nokey\n";
  ::setenv("VELMORA_T_G", "from parent", 1);
  velmora::api::load_env_file(env);
  // A missing file must be passed over quietly: an exception here would fail the test.
  velmora::api::load_env_file(home.path() / "missing.env");
  // getenv returns null for an unset name, and a std::string must not be built from null, so a
  // marker stands in for it. That also keeps unset apart from set but empty.
  auto get = [](const char* k) {
    const char* v = std::getenv(k);
    return v ? std::string(v) : std::string("<unset>");
  };
  // Blanks are trimmed round both key and value, while those inside the value stay.
  EXPECT_EQ(get("VELMORA_T_A"), "spaced value");
  EXPECT_EQ(get("VELMORA_T_B"), "<unset>");
  EXPECT_EQ(get("VELMORA_T_C"), "<unset>");
  // The line is split at its first equals sign: the key is VELMORA_T_D and the rest, a=b=c, is the
  // value.
  EXPECT_EQ(get("VELMORA_T_D"), "a=b=c");
  // Quotes and a hash sign after the value are plain characters here; a hash makes a comment only
  // where the line begins with it, blanks aside.
  EXPECT_EQ(get("VELMORA_T_E"), "\"quoted\" # kept");
  // There is no shell syntax either, so the word export and its blank become part of the key.
  EXPECT_EQ(get("export VELMORA_T_F"), "1");
  EXPECT_EQ(get("VELMORA_T_G"), "from parent");
  // The rule that spares the parent's variables also settles duplicates: by the second line the
  // name is already set, so the first value stays.
  EXPECT_EQ(get("VELMORA_T_H"), "first");
}

// The checks here are EXPECTs, which go on after a failure, so a failed one still reaches the
// unsetenv at the end and later tests do not inherit this root.
TEST(Frame, HealthAndFrontEndServing) {
  TempHome home;
  // A private application root with a built front end.
  fs::path root = home.path() / "app";
  fs::path stat = root / "backend" / "src" / "api" / "static";
  fs::create_directories(stat / "assets");
  std::ofstream(stat / "index.html") << "<html>entry</html>";
  std::ofstream(stat / "robots.txt") << "robots";
  std::ofstream(stat / "assets" / "app.js") << "js";
  std::ofstream(root / "secret.txt") << "secret";
  ::setenv("VELMORA_APP_ROOT", root.c_str(), 1);
  AppClient client;
  auto health = client.get("/api/health");
  EXPECT_EQ(health.status, 200);
  // Compared as text rather than as parsed JSON, so the order of the keys counts too.
  EXPECT_EQ(health.body, R"({"status":"ok","product":"Velmora","version":"0.1.0"})");

  // Calls the application directly because a response may name a file instead of carrying a body.
  // The lambda reads that file, so both kinds compare alike as a status and a text.
  auto read = [&](const std::string& path) {
    velmora::http::Request req;
    req.method = "GET";
    req.path = path;
    req.headers.emplace("Host", "127.0.0.1");
    auto res = client.app().handle(req);
    std::string body = res.file ? *velmora::storage::read_file_if_exists(*res.file) : res.body;
    return std::make_pair(res.status, body);
  };
  EXPECT_EQ(read("/"), std::make_pair(200, std::string("<html>entry</html>")));
  // A path that matches no file gets the entry page with 200, so an address inside the front end
  // can be opened directly.
  EXPECT_EQ(read("/matters/123/review"), std::make_pair(200, std::string("<html>entry</html>")));
  EXPECT_EQ(read("/robots.txt"), std::make_pair(200, std::string("robots")));
  EXPECT_EQ(read("/assets/app.js"), std::make_pair(200, std::string("js")));
  // Under /assets there is no such fallback: a missing script must be a 404, not a page of HTML.
  EXPECT_EQ(read("/assets/missing.js").first, 404);
  EXPECT_EQ(read("/../../secret.txt"), std::make_pair(200, std::string("<html>entry</html>")));
  EXPECT_EQ(read("/assets/../../../../secret.txt").first, 404);
  // The fallback to the entry page does not extend to other methods.
  EXPECT_EQ(client.call("DELETE", "/somewhere").status, 405);

  // Without index.html the root is simply not found.
  fs::remove(stat / "index.html");
  // A second client is built after the removal, so the answer cannot rest on anything the first
  // one holds.
  AppClient bare;
  EXPECT_EQ(bare.get("/").status, 404);
  ::unsetenv("VELMORA_APP_ROOT");
}

TEST(MattersApi, LifecycleAndRefusals) {
  TempHome home;
  AppClient c;
  // Names of 1 to 200 characters are accepted. The three requests try 0, 201 and exactly 200.
  EXPECT_EQ(c.post("/api/cases", Json{{"name", ""}}).status, 422);
  EXPECT_EQ(c.post("/api/cases", Json{{"name", std::string(201, 'a')}}).status, 422);
  auto created = c.post("/api/cases", Json{{"name", std::string(200, 'a')}});
  ASSERT_EQ(created.status, 201);
  Json m = created.json();
  std::string id = m["matter_id"];
  EXPECT_EQ(m["document_count"], 0);
  EXPECT_EQ(m["created_at"], m["updated_at"]);

  // Reading the matter and listing the matters must both give the very object that creation
  // returned.
  EXPECT_EQ(c.get("/api/cases/" + id).json(), m);
  EXPECT_EQ(c.get("/api/cases").json(), Json::array({m}));

  // The table fixes which check wins. A malformed ID is 404 when read but 400 when changed or
  // deleted, and an update with nothing in it is 400 even for a matter that does not exist.
  // Settings given as null count as not given.
  struct Refusal {
    std::string method, path;
    Json body;
    int status;
    std::string detail;
  } refusals[] = {
      {"GET", "/api/cases/..bad", {}, 404, "Matter not found"},
      {"GET", "/api/cases/..bad/settings", {}, 404, "Matter not found"},
      {"GET", "/api/cases/..bad/audit", {}, 404, "Matter not found"},
      {"PATCH", "/api/cases/..bad", Json{{"name", "x"}}, 400, "Invalid matter ID"},
      {"DELETE", "/api/cases/..bad", {}, 400, "Invalid matter ID"},
      {"PATCH", "/api/cases/no-such", Json{{"name", "x"}}, 404, "Matter not found"},
      {"PATCH", "/api/cases/no-such/settings", Json::object(), 400, "No settings to update"},
      {"PATCH", "/api/cases/no-such/settings",
       Json{{"token_scheme_version", nullptr}, {"default_export_format", nullptr}}, 400, "No settings to update"},
      {"PATCH", "/api/cases/..bad/settings", Json{{"default_export_format", "pdf"}}, 400, "Invalid matter ID"},
      {"PATCH", "/api/cases/no-such/settings", Json{{"default_export_format", "pdf"}}, 404, "Matter not found"},
      {"DELETE", "/api/cases/no-such", {}, 404, "Matter not found"},
  };
  for (const auto& r : refusals) {
    // Bodies written as {} are null and are sent as no body at all, whereas Json::object() is sent
    // as "{}".
    auto reply = c.call(r.method, r.path, r.body.is_null() ? "" : r.body.dump());
    EXPECT_EQ(reply.status, r.status) << r.method << " " << r.path;
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(reply.json(), (Json{{"detail", r.detail}})) << r.method << " " << r.path;
  }
  EXPECT_EQ(c.patch("/api/cases/" + id + "/settings", Json{{"default_export_format", "rtf"}}).status, 422);
  EXPECT_EQ(c.patch("/api/cases/" + id + "/settings", Json{{"token_scheme_version", "2.0"}}).status, 422);

  auto settings = c.patch("/api/cases/" + id + "/settings", Json{{"default_export_format", "docx"}});
  EXPECT_EQ(settings.status, 200);
  // Only the export format was sent, so the other three values show that an update leaves the rest
  // of the settings as they were.
  EXPECT_EQ(
      settings.body,
      R"({"token_scheme_version":"1.0","domain_pack":"legal","domain_pack_version":"1.0","default_export_format":"docx"})");
  EXPECT_EQ(c.get("/api/cases/" + id + "/settings").json(), settings.json());

  auto renamed = c.patch("/api/cases/" + id, Json{{"name", "Renamed"}});
  EXPECT_EQ(renamed.json()["name"], "Renamed");
  EXPECT_EQ(renamed.json()["created_at"], m["created_at"]);

  Json audit = c.get("/api/cases/" + id + "/audit").json();
  // Creation, settings update and rename make three lines. The two updates answered with 422 above
  // left none.
  ASSERT_EQ(audit.size(), 3u);
  EXPECT_EQ(audit[1]["event"], "matter.settings_updated");
  // The time cannot be known beforehand, so it is copied from the entry itself. The comparison
  // still proves that the entry has these three keys and no others.
  EXPECT_EQ(audit[2], (Json{{"ts", audit[2]["ts"]}, {"event", "matter.updated"}, {"name", "Renamed"}}));

  EXPECT_EQ(c.del("/api/cases/" + id).body, R"({"status":"deleted"})");
  EXPECT_EQ(c.get("/api/cases").json(), Json::array());
  EXPECT_EQ(c.del("/api/cases/" + id).status, 404);
}

TEST(MattersApi, AuditOfAMatterWithoutLogIsEmpty) {
  TempHome home;
  AppClient c;
  std::string id = c.post("/api/cases", Json{{"name", "x"}}).json()["matter_id"];
  // Creating the matter writes a log line, so the file is removed afterwards; the matter itself
  // stays.
  fs::remove(home.cases() / id / "audit.log.jsonl");
  EXPECT_EQ(c.get("/api/cases/" + id + "/audit").body, "[]");
}

TEST(MattersApi, ConcurrentRenamesAndSettingsUpdatesLoseNothing) {
  TempHome home;
  AppClient c;
  std::string id = c.post("/api/cases", Json{{"name", "x"}}).json()["matter_id"];
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Odd numbers rename and even ones change the settings, 100 of each, all through one client. Of
  // the even ones, 2 sends pdf because 2 % 4 is not zero, and 4 sends txt. The counter i is
  // captured by value, since the loop changes it while the threads run.
  for (int i = 0; i < 200; ++i) {
    threads.emplace_back([&, i] {
      auto r = i % 2
                   ? c.patch("/api/cases/" + id, Json{{"name", "name " + std::to_string(i)}})
                   : c.patch("/api/cases/" + id + "/settings", Json{{"default_export_format", i % 4 ? "pdf" : "txt"}});
      if (r.status == 200) ++ok;
    });
  }
  // All threads must have ended before the count, the file and the log are read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 200);
  // The file parses (python's json as the independent reader) and every request left one line.
  fs::path file = home.cases() / id / "matter.json";
  std::string cmd = "python3 -c 'import json,sys; json.load(open(sys.argv[1])); print(\"ok\")' " + file.string();
  EXPECT_EQ(velmora::testing::run_command(cmd).output, "ok\n");
  Json audit = c.get("/api/cases/" + id + "/audit").json();
  // One line for the creation and one for each of the 200 updates; a lost append would make it
  // fewer.
  EXPECT_EQ(audit.size(), 201u);
}

TEST(Frame, VocabularyGivesTheCategoryTableAndTheTokenGrammar) {
  TempHome home;
  AppClient client;
  auto res = client.get("/api/vocabulary");
  ASSERT_EQ(res.status, 200);
  const Json v = Json::parse(res.body);
  // The token table's categories, in its order, each named, labelled and coloured.
  std::vector<std::string> names;
  for (const auto& c : v["categories"]) {
    names.push_back(c["category"]);
    // The label in a token can differ from the category's name, as CASE_NUM does for CASE_NUMBER,
    // so it is compared with what the engine itself gives.
    EXPECT_EQ(c["token_label"], velmora::engine::token_label_for(c["category"].get<std::string>()));
    EXPECT_FALSE(c["label"].get<std::string>().empty());
    EXPECT_TRUE(std::regex_match(c["colour"].get<std::string>(), std::regex("#[0-9a-f]{6}"))) << c.dump();
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"PERSON", "ORG", "LOCATION", "ADDRESS", "SSN", "PHONE", "EMAIL", "CASE_NUMBER",
                                      "ACCOUNT", "PARCEL", "DATE", "ID_NUMBER", "VEHICLE", "NETWORK", "DEMOGRAPHIC"}));
  EXPECT_EQ(v["categories"][0]["label"], "People");
  EXPECT_EQ(v["categories"][7]["token_label"], "CASE_NUM");
  // The braces are a placeholder that the reader of the vocabulary fills with a label.
  EXPECT_EQ(v["token_example"], "[[{label}:001]]");

  // Another reader (python3's re, as the browser reads it) takes the pattern as the engine does.
  const fs::path pattern = home.path() / "pattern.txt";
  std::ofstream(pattern) << v["token_pattern"].get<std::string>();
  // The first three samples are valid, with three or four digits. The others each break one rule:
  // too few digits, lower case, an unknown label, single brackets, and a category name where its
  // label belongs.
  const std::string script =
      "import re,sys\n"
      "p = re.compile(open(sys.argv[1]).read())\n"
      "for t in ['[[PERSON:001]]', '[[CASE_NUM:1234]]', '[[NET:012]]', '[[PERSON:01]]', '[[person:001]]',"
      " '[[PERSN:001]]', '[PERSON:001]', '[[CASE_NUMBER:001]]']:\n"
      "    print(t, bool(p.fullmatch(t)))\n";
  std::ofstream(home.path() / "check.py") << script;
  const auto out =
      velmora::testing::run_command("/usr/bin/python3 " + (home.path() / "check.py").string() + " " + pattern.string());
  ASSERT_EQ(out.status, 0) << out.output;
  EXPECT_EQ(out.output,
            "[[PERSON:001]] True\n[[CASE_NUM:1234]] True\n[[NET:012]] True\n[[PERSON:01]] False\n"
            "[[person:001]] False\n[[PERSN:001]] False\n[PERSON:001] False\n[[CASE_NUMBER:001]] False\n");
  // The engine must find the same three samples that the pattern accepts.
  EXPECT_EQ(velmora::engine::find_tokens(velmora::to_u32("[[PERSON:001]] [[CASE_NUM:1234]] [[NET:012]]")).size(), 3u);
}

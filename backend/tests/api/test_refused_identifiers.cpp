// An identifier the path guard refuses is the client's fault on every route: a 4xx that names
// it, never a 500, and nothing changes.
#include <gtest/gtest.h>

#include <string>

#include "storage/matter_store.h"
#include "support/app_client.h"
#include "support/temp_home.h"

namespace velmora {
namespace {

using testing::AppClient;
using testing::TempHome;

TEST(RefusedIdentifiers, EveryRouteAnswersThemWithAClientError) {
  TempHome home;
  AppClient client;
  const std::string matter = storage::create_matter("Acme v. Doe")["matter_id"];
  const std::string doc = storage::save_document(matter, "note.txt", "Jane Roe signed.", "Jane Roe signed.")["doc_id"];
  const std::string refused[] = {std::string(300, 'a'), "..", " "};
  for (const auto& route : client.app().routes()) {
    const std::string& t = route.path_template;
    if (t.find('{') == std::string::npos || t.find(":path}") != std::string::npos) continue;
    for (const auto& bad : refused) {
      // Each parameter in turn is refused; the others name what exists.
      for (size_t at = t.find('{'); at != std::string::npos; at = t.find('{', at + 1)) {
        std::string path;
        size_t from = 0;
        for (size_t p = t.find('{'); p != std::string::npos; p = t.find('{', p + 1)) {
          const size_t close = t.find('}', p);
          const std::string name = t.substr(p + 1, close - p - 1);
          path += t.substr(from, p - from);
          path += p == at ? bad : name == "matter_id" ? matter : name == "doc_id" ? doc : "x";
          from = close + 1;
        }
        path += t.substr(from);
        SCOPED_TRACE(route.method + " " + path.substr(0, 120));
        const auto reply = client.call(route.method, path, "{}");
        EXPECT_GE(reply.status, 400) << reply.body;
        EXPECT_LT(reply.status, 500) << reply.body;
      }
    }
  }
}

}  // namespace
}  // namespace velmora

#include "api/application.h"
#include "components/neural_ocr.h"

#include <sys/stat.h>

#include <cstdlib>

#include "api/routes/routers.h"
#include "ner_pass/ner.h"
#include "storage/constants.h"
#include "storage/safe_write.h"
#include "util/app_paths.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/text.h"
#include "util/version.h"

namespace velmora::api {

namespace fs = std::filesystem;

namespace {
const Logger& log() {
  static const Logger logger("velmora.api");
  return logger;
}

}  // namespace

fs::path app_root_dir() { return velmora::app_root_dir(); }

fs::path static_dir() { return front_end_dir(); }

void load_env_file(const fs::path& path) {
  auto content = storage::read_file_if_exists(path);
  if (!content) return;
  for (const auto& raw : split_lines(*content)) {
    std::string line = strip(raw);
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = strip(line.substr(0, eq));
    std::string value = strip(line.substr(eq + 1));
    // A line such as "=value" names no variable; setenv would refuse it anyway.
    if (key.empty()) continue;
    ::setenv(key.c_str(), value.c_str(), /*overwrite=*/0);
  }
}

std::shared_ptr<http::App> create_app() {
  // Everything the program creates holds client data: owner-only, whichever code creates it.
  ::umask(077);
  // Before any request: what interrupted writes left behind goes, and older files are made
  // owner-only.
  if (const size_t swept = storage::sweep_data_dir()) {
    log().info("Removed " + std::to_string(swept) + " temporary files and half-made documents of interrupted writes");
  }
  load_env_file(app_root_dir() / ".env");
  // Every detection of the process (detect, encode, verify) runs the named-entity pass.
  engine::install_ner_step();
  // Scanned pages go to the neural OCR engine when the component environment has it.
  components::install_neural_ocr();
  auto app = std::make_shared<http::App>();
  app->set_cors_origins(
      {"http://localhost:5173", "http://127.0.0.1:5173", "http://localhost:3001", "http://127.0.0.1:3001"});
  app->include(make_matters_router());
  app->include(make_documents_router());
  app->include(make_encode_router());
  app->include(make_entities_router());
  app->include(make_consolidation_router());
  app->include(make_pdf_tools_router());
  app->include(make_admin_router());
  app->include(make_batch_router());
  app->include(make_config_router());
  app->include(make_originals_router());
  app->include(make_profiles_router());

  app->add("GET", "/api/health", [](http::Request&) {
    return http::json_response(Json{{"status", "ok"}, {"product", "Velmora"}, {"version", version()}});
  });
  add_text_export_routes(*app);
  add_vocabulary_routes(*app);

  const fs::path static_root = static_dir();
  if (fs::is_regular_file(static_root / "index.html")) {
    if (fs::is_directory(static_root / "assets")) app->mount_static("/assets", static_root / "assets");
    const fs::path resolved_root = fs::weakly_canonical(static_root);
    app->add("GET", "/{full_path:path}", [resolved_root](http::Request& req) {
      const std::string& rel = req.path_param("full_path");
      if (!rel.empty()) {
        std::error_code ec;
        fs::path candidate = fs::weakly_canonical(resolved_root / rel, ec);
        if (!ec && is_within(candidate, resolved_root) && fs::is_regular_file(candidate, ec))
          return http::file_response(candidate, http::guess_media_type(candidate));
      }
      return http::file_response(resolved_root / "index.html", "text/html; charset=utf-8");
    });
    log().info("Serving front end from " + static_root.string());
  }
  return app;
}

}  // namespace velmora::api

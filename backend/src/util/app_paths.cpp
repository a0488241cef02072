/*
 * Finds the root of the program's read-only files and builds each path from it. root() also
 * reports which layout applies, because the front end and the worker script sit at different
 * places in each; the model has the same relative place in both.
 */
#include "util/app_paths.h"

#include <cstdlib>
#include <optional>
#include <system_error>

namespace velmora {

namespace fs = std::filesystem;

namespace {

enum class Layout { SourceTree, Installed };

struct Root {
  fs::path dir;
  Layout layout;
};

// For "/opt/x/bin/velmora" this yields "/opt/x/share/velmora", provided that directory exists.
std::optional<fs::path> installed_share_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.parent_path().filename() != "bin") return std::nullopt;
  fs::path share = exe.parent_path().parent_path() / "share" / "velmora";
  if (!fs::is_directory(share, ec)) return std::nullopt;
  return share;
}

Root root() {
  // Read at each call and ahead of the cached result below; an empty value counts as unset.
  if (const char* over = std::getenv("VELMORA_APP_ROOT"); over && *over) return {fs::path(over), Layout::SourceTree};
  // Decided once: the executable does not move while it runs.
  static const std::optional<fs::path> installed = installed_share_dir();
  if (installed) return {*installed, Layout::Installed};
  return {fs::path(VELMORA_ROOT), Layout::SourceTree};
}

}  // namespace

fs::path app_root_dir() { return root().dir; }

fs::path front_end_dir() {
  const Root r = root();
  return r.layout == Layout::Installed ? r.dir / "static" : r.dir / "backend" / "src" / "api" / "static";
}

fs::path ner_model_path() { return root().dir / "models" / "velmora-ner-en.bin"; }

fs::path component_worker_script() {
  const Root r = root();
  return r.layout == Layout::Installed ? r.dir / "worker.py" : r.dir / "backend" / "src" / "components" / "worker.py";
}

}  // namespace velmora

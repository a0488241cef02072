/*
 * Works out, from environment variables and the disk, the command that starts the component
 * worker. default_worker_command settles the interpreter first and gives up without one, then adds
 * the script and package directory; argv turns the result into arguments. Nothing is cached here,
 * so a later call sees a changed environment.
 */
#include "components/environment.h"

#include <pwd.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "util/app_paths.h"

namespace velmora::components {

namespace {

fs::path home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    // With no passwd entry either, an unset HOME ends as "." and an empty one as an empty path.
    if (passwd* pw = getpwuid(getuid())) home = pw->pw_dir;
  }
  return fs::path(home ? home : ".");
}

bool path_exists(const fs::path& p) {
  // With an error code, a failed lookup reads as absent instead of throwing.
  std::error_code ec;
  return fs::exists(p, ec);
}

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to nothing counts as unset.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

fs::path packages_dir() { return home_dir() / ".velmora" / "packages"; }

fs::path venv_dir() { return packages_dir() / ".venv"; }

std::optional<fs::path> venv_python() {
  const fs::path bin = venv_dir() / "bin";
  for (const char* name : {"python3", "python"}) {
    if (path_exists(bin / name)) return bin / name;
  }
  return std::nullopt;
}

std::optional<fs::path> venv_site_packages() {
  const fs::path lib = venv_dir() / "lib";
  std::error_code ec;
  if (!fs::is_directory(lib, ec)) return std::nullopt;
  std::vector<fs::path> entries;
  // An error while listing ends the loop; entries gathered so far are still tried.
  for (fs::directory_iterator it(lib, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() > b.filename().string(); });
  for (const auto& entry : entries) {
    const fs::path site = entry / "site-packages";
    if (fs::is_directory(site, ec)) return site;
  }
  return std::nullopt;
}

fs::path worker_script() {
  if (auto over = env_value("VELMORA_COMPONENTS_WORKER")) return fs::path(*over);
  return component_worker_script();
}

std::vector<std::string> WorkerCommand::argv() const {
  // -s: the user's own site directory must not shadow the environment's packages.
  std::vector<std::string> args{python.string(), "-s", script.string()};
  // Placed after the script, so the script receives these arguments, not the interpreter.
  if (site_packages) {
    args.push_back("--site-packages");
    args.push_back(site_packages->string());
  }
  return args;
}

std::optional<WorkerCommand> default_worker_command() {
  WorkerCommand cmd;
  if (auto over = env_value("VELMORA_COMPONENTS_PYTHON")) {
    // Taken as given, without checking that it exists.
    cmd.python = *over;
  } else if (auto python = venv_python()) {
    cmd.python = *python;
  } else {
    return std::nullopt;
  }
  cmd.script = worker_script();
  cmd.site_packages = venv_site_packages();
  return cmd;
}

}  // namespace velmora::components

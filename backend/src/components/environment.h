#pragma once
// Where the private component environment lives and how the component worker is started.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::components {

namespace fs = std::filesystem;

/// `~/.velmora/packages`, from the HOME of the running process.
fs::path packages_dir();
/// `~/.velmora/packages/.venv`.
fs::path venv_dir();
/// The environment's interpreter: `bin/python3`, else `bin/python`; nullopt when neither exists.
std::optional<fs::path> venv_python();
/// The first `site-packages` inside an entry of the environment's `lib` directory, entries taken
/// in descending name order; nullopt when there is none.
std::optional<fs::path> venv_site_packages();

/// The worker script shipped with the program (`VELMORA_COMPONENTS_WORKER` overrides it).
fs::path worker_script();

/// Everything needed to start one worker process.
struct WorkerCommand {
  fs::path python;
  fs::path script;
  std::optional<fs::path> site_packages;

  std::vector<std::string> argv() const;
};

/// The command for the private environment, or nullopt when no interpreter is installed.
/// `VELMORA_COMPONENTS_PYTHON` names another interpreter (the package directory is then still
/// taken from the private environment when it exists).
std::optional<WorkerCommand> default_worker_command();

}  // namespace velmora::components

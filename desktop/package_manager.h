#pragma once
// First-run installer of the recognition components: a private Python 3 environment under
// `~/.velmora/packages/.venv` and the requirements installed into it one by one. The
// components run in that environment's interpreter, so "installed" means "that interpreter
// can import them".
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace velmora::package_manager {

namespace fs = std::filesystem;

/// One progress report of the installation; an error report has only `error` set.
struct SetupProgress {
  std::string stage;
  std::string detail;
  int percent = 0;
  bool done = false;
  std::optional<std::string> error;

  /// {"stage", "detail", "percent", "done", "error"} with null for no error.
  Json to_json() const;
};

using ProgressCallback = std::function<void(const SetupProgress&)>;

/// A failed installation; what() is the text shown to the user.
class SetupError : public Error {
 public:
  explicit SetupError(const std::string& message) : Error(Fault::Internal, message) {}
};

/// Requirement texts in install order: a name with version bounds, optionally followed by
/// installer options ("--index-url URL") or a direct reference ("name @ URL").
extern const std::vector<std::string> REQUIRED_PACKAGES;

/// The modules that must import for the components to count as installed, in check order.
extern const std::vector<std::string> REQUIRED_MODULES;

inline constexpr std::chrono::seconds VENV_TIMEOUT{120};
/// How long the installer waits for the package index (or the proxy in front of it) to
/// accept a connection before it gives up: an offline machine learns it at once.
inline constexpr std::chrono::seconds INDEX_CHECK_TIMEOUT{5};
inline constexpr std::chrono::seconds INSTALL_TIMEOUT{600};
inline constexpr std::chrono::seconds IMPORT_CHECK_TIMEOUT{120};

/// The requirement's name alone: its text up to the first blank, '@', '<', '>' or '=', trimmed.
std::string requirement_label(std::string_view requirement);

/// A requirement split into installer options (each with its value, if any) and the
/// requirement itself (the remaining words joined by single blanks).
struct ParsedRequirement {
  std::vector<std::string> options;
  std::string requirement;
};
ParsedRequirement parse_requirement(std::string_view requirement);

/// `~/.velmora/packages`.
fs::path packages_dir();
/// `~/.velmora/packages/.venv`.
fs::path venv_dir();
/// `bin/python3` of the environment, or `bin/python`; nullopt when neither exists.
std::optional<fs::path> venv_python(const fs::path& venv = venv_dir());
/// The first `lib/*/site-packages` of the environment, entries taken in descending name order.
std::optional<fs::path> site_packages_dir(const fs::path& venv = venv_dir());

/// Puts the environment's package directory at the front of PYTHONPATH, once per process,
/// so every component process started later finds the installed modules. Nothing happens
/// when the environment or its package directory does not exist.
void ensure_packages_on_path();

/// Where the installer looks for the machine's Python 3 when the environment must be created.
struct InterpreterSearch {
  /// Directories searched for `python3` first; nullopt means the PATH of this process.
  std::optional<std::string> search_path;
  std::vector<fs::path> fallbacks = {"/usr/bin/python3", "/usr/local/bin/python3"};
};

/// The first of `python3` on the search path and the fallbacks that exists.
std::optional<fs::path> find_machine_python(const InterpreterSearch& search = {});

/// The text shown when no Python 3 interpreter exists on the machine.
std::string python_not_found_message();

/// The package index pip will download from, as pip itself chooses it: PIP_INDEX_URL, else
/// `index-url` of pip's configuration files (PIP_CONFIG_FILE, the user's, the machine's; the
/// `install` section before `global`), else PyPI.
std::string package_index_url();

/// Where a connection to `url` goes first: the proxy pip would use for it (PIP_PROXY, pip's
/// `proxy` setting, then the *_proxy variables unless no_proxy names the host), else the
/// index itself. "host:port".
std::string index_connection_target(const std::string& url);

/// Throws SetupError unless the package index (or its proxy) accepts a TCP connection within
/// `limit`, name resolution included.
void check_index_reachable(std::chrono::milliseconds limit = INDEX_CHECK_TIMEOUT);

/// `~/.velmora/setup.json`: the user chose to work without the optional components after an
/// installation failed, so later starts do not try again on their own.
fs::path setup_choice_file();
bool components_declined();
void remember_components_declined();
void forget_components_declined();

/// True when the environment's interpreter imports every module of REQUIRED_MODULES; the
/// first one that does not import is logged at debug level.
bool packages_installed();

/// Checks that the package index can be reached, creates the environment if needed and
/// installs every requirement, reporting progress. Throws SetupError whose text is also
/// reported to `progress` as an error object; the environment is then removed, so that a
/// half-installed one is never taken for the components later.
void install_packages(const ProgressCallback& progress = {}, const InterpreterSearch& search = {});

// ---- Running external commands -------------------------------------------------------

/// How a command ended: its exit status, or minus the signal that ended it.
struct CommandResult {
  int status = 0;
  std::string output;  // standard output, when captured
};

enum class CaptureOutput { No, Yes };

/// Runs `argv` (argv[0] a path) without a shell, standard input from /dev/null, in its own
/// process group. After `limit` the group is killed and CommandTimeout is thrown. A program
/// that cannot be started throws std::runtime_error with the system's reason.
CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                          CaptureOutput capture = CaptureOutput::No);

class CommandTimeout : public Error {
 public:
  explicit CommandTimeout(const std::string& message) : Error(Fault::Internal, message) {}
};

/// A command that exited with a non-zero status; what() describes the command and status.
class CommandFailed : public Error {
 public:
  explicit CommandFailed(const std::string& message) : Error(Fault::Internal, message) {}
};

/// run_command, then CommandFailed unless the status is 0.
void check_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

/// "['a', 'b']": the argument list as the failure texts show it.
std::string describe_command(const std::vector<std::string>& argv);

}  // namespace velmora::package_manager

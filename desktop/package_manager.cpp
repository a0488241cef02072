/*
 * Sets up and checks a private Python environment for the optional components, using the machine's
 * Python 3 and pip. install_packages works in order: it probes the package index, creates the
 * environment if it is absent, runs pip once per requirement and reports progress; a failure
 * removes the environment again. The probe follows pip's environment variables and configuration
 * files to find the host, or proxy, to connect to. External programs go through run_command, which
 * enforces a time limit and turns the outcome into a status. The process-wide state is PYTHONPATH,
 * extended at most once under a mutex and inherited by programs started afterwards. A declined
 * setup is remembered in a small JSON file.
 */
#include "package_manager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "storage/constants.h"
#include "storage/safe_write.h"
#include "util/log.h"
#include "util/text.h"
#include "util/time.h"

namespace velmora::package_manager {
namespace {

const Logger kLog("velmora.packages");

// Ends every import check with the name of the first module that failed, on a line of its
// own, so that whatever a module prints while importing cannot be mistaken for it.
constexpr const char* kImportCheckScript =
    "import importlib, sys\n"
    "for name in sys.argv[1:]:\n"
    "    try:\n"
    "        importlib.import_module(name)\n"
    "    except BaseException:\n"
    "        sys.stdout.write('\\n' + name + '\\n')\n"
    "        sys.stdout.flush()\n"
    "        sys.exit(1)\n";

// Writes text as a Python string literal for the error messages. Double quotes are used when the
// text has a single quote and no double one, so it's becomes "it's"; with both kinds present,
// single quotes are used and the inner ones escaped.
std::string python_repr(std::string_view s) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  // Read as unsigned so that UTF-8 bytes from 0x80 up do not look negative and fall into the
  // control character branch; they are copied unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c == static_cast<unsigned char>(quote)) {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += quote;
  return out;
}

// Whole seconds print without a fraction: 5000 ms gives "5" and 1500 ms gives "1.5".
std::string seconds_text(std::chrono::milliseconds limit) {
  auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(ms) / 1000.0);
  return buf;
}

std::string errno_text(int err, const std::string& path) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + python_repr(path);
}

// The message sent here has `done` false even at 100 percent; install_packages sends the finishing
// one itself. An empty callback is allowed, and the step is then just logged.
void report(const ProgressCallback& progress, const std::string& stage, const std::string& detail, int percent) {
  kLog.info("[" + std::to_string(percent) + "%] " + stage + " \xE2\x80\x94 " + detail);
  if (progress) progress(SetupProgress{stage, detail, percent, false, std::nullopt});
}

bool is_executable_file(const fs::path& p) {
  std::error_code ec;
  // Directories carry execute permission too, so the test for a regular file is needed. It follows
  // symbolic links, which is how python3 is often installed.
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// Guards g_path_added and the PYTHONPATH update that goes with it.
std::mutex g_path_mutex;
bool g_path_added = false;

// ---- the package index --------------------------------------------------------------

constexpr const char* kDefaultIndexUrl = "https://pypi.org/simple/";

// A variable that is set but empty counts as unset, so callers fall through to their next source.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Holds an IPv6 host without its brackets. The port stays text because getaddrinfo takes it in
// that form.
struct HostPort {
  std::string host;
  std::string port;
};

// The host and port of a URL as pip's HTTP library reads it; a URL without a scheme (a proxy
// written "proxy:3128") counts as http.
std::optional<HostPort> url_host_port(std::string_view url) {
  std::string scheme = "http";
  if (size_t sep = url.find("://"); sep != std::string_view::npos) {
    scheme = to_lower(url.substr(0, sep));
    url.remove_prefix(sep + 3);
  }
  // The authority ends at the first of these characters, or at the end of the text when there is
  // none.
  std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  // Drops user name and password. Searching from the right keeps an "@" inside the password from
  // being taken as the separator.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  HostPort hp;
  std::string_view port;
  // In "[::1]:3128" the brackets keep the colons of the address apart from the one before the
  // port, giving host "::1" and port "3128".
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hp.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else {
    size_t colon = authority.rfind(':');
    hp.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  hp.port = !port.empty() ? std::string(port) : scheme == "https" ? "443" : "80";
  if (hp.host.empty() || hp.port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  hp.host = to_lower(hp.host);
  return hp;
}

// Settings of pip's configuration files that decide where it connects, in pip's order of
// precedence: the machine's files, the user's, then PIP_CONFIG_FILE ("/dev/null" there turns
// every file off). Within a file the `install` section overrides `global`.
std::map<std::string, std::string> pip_file_settings() {
  std::map<std::string, std::string> settings;
  const std::optional<std::string> env_file = env_text("PIP_CONFIG_FILE");
  if (env_file && *env_file == "/dev/null") return settings;
  // The files are read in this order and later values overwrite earlier ones, so moving an entry
  // changes which setting wins.
  std::vector<fs::path> files = {"/etc/xdg/pip/pip.conf", "/etc/pip.conf"};
  const fs::path home = storage::base_dir().parent_path();
  files.push_back(home / ".pip" / "pip.conf");
  const std::optional<std::string> xdg = env_text("XDG_CONFIG_HOME");
  files.push_back((xdg ? fs::path(*xdg) : home / ".config") / "pip" / "pip.conf");
  if (env_file) files.push_back(*env_file);
  for (const fs::path& file : files) {
    std::optional<std::string> text = storage::read_file_if_exists(file);
    if (!text) continue;
    // Kept apart until the whole file is read, so that `install` wins even when it comes before
    // `global`.
    std::map<std::string, std::string> sections[2];  // global, install
    // Settings before the first header or in any other section are skipped while this is -1.
    int section = -1;
    for (const std::string& raw : split_lines(*text)) {
      std::string line = strip(raw);
      if (line.empty() || line[0] == '#' || line[0] == ';') continue;
      if (line.front() == '[' && line.back() == ']') {
        std::string name = to_lower(strip(line.substr(1, line.size() - 2)));
        section = name == "global" ? 0 : name == "install" ? 1 : -1;
        continue;
      }
      size_t sep = line.find_first_of("=:");
      if (section < 0 || sep == std::string::npos) continue;
      std::string key = to_lower(strip(line.substr(0, sep)));
      // Lets index_url and index-url name the same setting.
      std::replace(key.begin(), key.end(), '_', '-');
      // An empty value is stored as well and can replace one from an earlier file. The callers
      // treat empty as not set.
      if (key == "index-url" || key == "proxy") sections[section][key] = strip(line.substr(sep + 1));
    }
    for (auto& s : sections) {
      for (auto& [k, v] : s) settings[k] = v;
    }
  }
  return settings;
}

bool bypasses_proxy(const std::string& host, const std::string& port) {
  std::optional<std::string> list = env_text("no_proxy");
  if (!list) list = env_text("NO_PROXY");
  if (!list) return false;
  std::string entries = *list;
  // Entries may be separated by blanks as well as commas; the empty pieces this produces are
  // skipped below.
  std::replace(entries.begin(), entries.end(), ' ', ',');
  for (std::string entry : split(entries, ',')) {
    entry = to_lower(strip(entry));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // "host:port" applies to that port only (an IPv6 address has more than one colon).
    if (size_t colon = entry.find(':'); colon != std::string::npos && entry.rfind(':') == colon) {
      if (entry.substr(colon + 1) != port) continue;
      entry.resize(colon);
    }
    if (entry.front() == '.') entry.erase(0, 1);
    // The added dot limits matches to whole labels: "example.org" covers "pypi.example.org" but
    // not "notexample.org".
    if (host == entry || ends_with(host, "." + entry)) return true;
  }
  return false;
}

std::string addrinfo_reason(int rc) {
  if (rc == EAI_SYSTEM) return std::strerror(errno);
  return ::gai_strerror(rc);
}

// Name lookup that gives up at `deadline`: getaddrinfo cannot be interrupted, so it runs on a
// thread of its own that is left to finish alone when the caller stops waiting.
struct Lookup {
  // The mutex covers all the fields below. Both threads hold the struct through a shared_ptr, so
  // it lives until the later of them is finished.
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  // Set when the caller has stopped waiting, and decides who frees the addresses: the lookup
  // thread if true, otherwise whoever received the Lookup.
  bool abandoned = false;
  int rc = 0;
  addrinfo* result = nullptr;
};

std::shared_ptr<Lookup> resolve(const HostPort& target, std::chrono::steady_clock::time_point deadline) {
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host = target.host, port = target.port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo would list each address once per type and the same
    // address would be tried repeatedly.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    // Runs without the lock; holding it here would keep the caller from returning at its deadline.
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &result);
    std::lock_guard lock(lookup->mutex);
    if (lookup->abandoned) {
      if (result) ::freeaddrinfo(result);
      return;
    }
    lookup->rc = rc;
    lookup->result = result;
    lookup->done = true;
    lookup->cv.notify_all();
  }).detach();
  std::unique_lock lock(lookup->mutex);
  // The condition also covers a lookup that finished before the wait began, when the notification
  // has already passed. `abandoned` is set under the same lock, so the thread sees either a
  // waiting caller or one that has given up.
  if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    lookup->abandoned = true;
    return nullptr;
  }
  return lookup;
}

// Empty when a connection to `address` opened before `deadline`, else why not.
std::string try_connect(const addrinfo& address, std::chrono::steady_clock::time_point deadline) {
  int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol);
  if (fd < 0) return std::strerror(errno);
  std::string reason;
  if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      reason = std::strerror(errno);
    } else {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd pfd{fd, POLLOUT, 0};
      // Clamped at zero because a negative timeout makes poll wait without limit. Once the
      // deadline has passed, this checks the socket a single time and returns.
      int ready = ::poll(&pfd, 1, static_cast<int>(std::max<long long>(0, left.count())));
      int err = 0;
      socklen_t len = sizeof err;
      if (ready == 0) {
        // check_index_reachable compares against this exact text, so the two must change together.
        reason = "no answer";
      } else if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        reason = std::strerror(errno);
      } else if (err != 0) {
        reason = std::strerror(err);
      }
    }
  }
  ::close(fd);
  return reason;
}

// A half-installed environment would later pass for the components (some modules import,
// others not), so a failed installation leaves none behind; the next attempt starts afresh.
void remove_failed_environment() {
  const fs::path venv = venv_dir();
  std::error_code ec;
  // Looks at the entry itself instead of following it, so a symbolic link with a missing target is
  // still found. remove_all then deletes such a link and not what it points to.
  if (!fs::exists(fs::symlink_status(venv, ec))) return;
  fs::remove_all(venv, ec);
  // Logged and not thrown, so that the installation error being handled by the caller remains the
  // one reported.
  if (ec) {
    kLog.warning("Could not remove the incomplete package environment at " + venv.string() + ": " + ec.message());
  } else {
    kLog.info("Removed the incomplete package environment at " + venv.string());
  }
}

}  // namespace

Json SetupProgress::to_json() const {
  Json j = Json::object();
  j["stage"] = stage;
  j["detail"] = detail;
  j["percent"] = percent;
  j["done"] = done;
  // The key is present in every case, as null when there is no error.
  j["error"] = error ? Json(*error) : Json(nullptr);
  return j;
}

// Installed in this order, one pip run each. torch comes first from its CPU index, so later
// packages that depend on it find it there; the limits on transformers and numpy come last and
// replace a newer version an earlier run may have pulled in. parse_requirement splits the entries
// at spaces.
const std::vector<std::string> REQUIRED_PACKAGES = {
    "torch --index-url https://download.pytorch.org/whl/cpu",
    "spacy>=3.7,<4",
    "en_core_web_sm @ https://github.com/explosion/spacy-models/releases/download/"
    "en_core_web_sm-3.8.0/en_core_web_sm-3.8.0-py3-none-any.whl",
    "gliner>=0.2,<1",
    "easyocr>=1.7,<2",
    "transformers>=4.38,<4.44",
    "numpy<2",
};

// Names to import, not to install. The first one stands in when the failing module is unknown, so
// the list must not be empty.
const std::vector<std::string> REQUIRED_MODULES = {"spacy", "gliner", "easyocr"};

// "gliner>=0.2,<1" becomes "gliner" and "torch --index-url ..." becomes "torch", for progress and
// error texts.
std::string requirement_label(std::string_view requirement) {
  size_t end = requirement.find_first_of(" @<>=");
  return strip(requirement.substr(0, end));
}

ParsedRequirement parse_requirement(std::string_view requirement) {
  std::vector<std::string> words;
  for (const std::string& w : split(requirement, ' ')) {
    if (!w.empty()) words.push_back(w);
  }
  ParsedRequirement parsed;
  std::vector<std::string> rest;
  for (size_t i = 0; i < words.size(); ++i) {
    if (starts_with(words[i], "--")) {
      parsed.options.push_back(words[i]);
      // The word after an option is taken as its value unless it starts with "--". An option
      // without a value must therefore not stand directly before the package name, or it would
      // swallow it.
      if (i + 1 < words.size() && !starts_with(words[i + 1], "--")) parsed.options.push_back(words[++i]);
    } else {
      rest.push_back(words[i]);
    }
  }
  for (size_t i = 0; i < rest.size(); ++i) {
    if (i) parsed.requirement += ' ';
    parsed.requirement += rest[i];
  }
  return parsed;
}

fs::path packages_dir() { return storage::base_dir() / "packages"; }

fs::path venv_dir() { return packages_dir() / ".venv"; }

std::optional<fs::path> venv_python(const fs::path& venv) {
  for (const char* name : {"python3", "python"}) {
    fs::path candidate = venv / "bin" / name;
    std::error_code ec;
    // Follows links, so an interpreter link whose target has been removed is passed over.
    if (fs::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> site_packages_dir(const fs::path& venv) {
  std::error_code ec;
  fs::path lib = venv / "lib";
  if (!fs::is_directory(lib, ec)) return std::nullopt;
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(lib, ec)) entries.push_back(entry.path());
  // Sorted so that the result does not depend on the order in which the file system lists the
  // entries.
  std::sort(entries.begin(), entries.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() > b.filename().string(); });
  for (const fs::path& entry : entries) {
    fs::path candidate = entry / "site-packages";
    if (fs::is_directory(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

void ensure_packages_on_path() {
  std::lock_guard lock(g_path_mutex);
  if (g_path_added) return;
  std::optional<fs::path> site = site_packages_dir();
  // The flag stays false here, so the call made after an installation can still add the new
  // directory.
  if (!site) return;
  std::string value = site->string();
  // The environment goes in front and thus takes precedence over what the user had set. An empty
  // old value is left out, as it would add a trailing colon.
  if (const char* old = std::getenv("PYTHONPATH"); old && *old) value += ":" + std::string(old);
  ::setenv("PYTHONPATH", value.c_str(), 1);
  g_path_added = true;
}

std::optional<fs::path> find_machine_python(const InterpreterSearch& search) {
  std::string path_list;
  // A search path given by the caller replaces PATH entirely, even when it is empty.
  if (search.search_path) {
    path_list = *search.search_path;
  } else if (const char* env = std::getenv("PATH")) {
    path_list = env;
  }
  for (const std::string& dir : split(path_list, ':')) {
    // Empty entries, which a shell would read as the current directory, are skipped.
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / "python3";
    if (is_executable_file(candidate)) return candidate;
  }
  for (const fs::path& candidate : search.fallbacks) {
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::string python_not_found_message() {
  return "Python 3 is required for first-time setup but was not found. "
         "Please install Python 3 from https://www.python.org/downloads/ "
         "(on macOS you can also run: xcode-select --install), then relaunch Velmora.";
}

// The environment variable beats the configuration files, and the public index is used when
// neither gives a value.
std::string package_index_url() {
  if (std::optional<std::string> env = env_text("PIP_INDEX_URL")) return *env;
  std::map<std::string, std::string> settings = pip_file_settings();
  if (auto it = settings.find("index-url"); it != settings.end() && !it->second.empty()) return it->second;
  return kDefaultIndexUrl;
}

std::string index_connection_target(const std::string& url) {
  std::optional<HostPort> index = url_host_port(url);
  if (!index) throw SetupError("The package index address " + url + " is not valid");
  std::optional<std::string> proxy = env_text("PIP_PROXY");
  if (!proxy) {
    std::map<std::string, std::string> settings = pip_file_settings();
    if (auto it = settings.find("proxy"); it != settings.end() && !it->second.empty()) proxy = it->second;
  }
  // An explicit pip proxy, from PIP_PROXY or a configuration file, applies regardless of no_proxy;
  // the exclusion list matters just for the general proxy variables.
  if (!proxy && !bypasses_proxy(index->host, index->port)) {
    const bool https = to_lower(url).rfind("https://", 0) == 0;
    // The scheme of the index, not of the proxy, selects the variables. The first non-empty one is
    // used, lower case before upper case.
    for (const char* name : https ? std::vector<const char*>{"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}
                                  : std::vector<const char*>{"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
      if ((proxy = env_text(name))) break;
    }
  }
  HostPort target = *index;
  if (proxy) {
    std::optional<HostPort> via = url_host_port(*proxy);
    if (!via) throw SetupError("The proxy address " + *proxy + " is not valid");
    target = *via;
  }
  // A colon in the host can only come from an IPv6 address. Its brackets are put back so that the
  // text can be shown and also parsed again by check_index_reachable.
  const bool ipv6 = target.host.find(':') != std::string::npos;
  return (ipv6 ? "[" + target.host + "]" : target.host) + ":" + target.port;
}

// Opens a TCP connection and closes it again without sending a request. Success therefore shows
// that the host or proxy answers, not that the index itself works.
void check_index_reachable(std::chrono::milliseconds limit) {
  const std::string url = package_index_url();
  const std::string target_text = index_connection_target(url);
  const HostPort target = *url_host_port(target_text);
  // One deadline covers the name lookup and all the connection attempts together, so `limit`
  // bounds the whole check and not each step.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string failure = "The package index could not be reached (" + target_text + "): ";
  std::shared_ptr<Lookup> lookup = resolve(target, deadline);
  if (!lookup) throw SetupError(failure + "no answer to the name lookup within " + seconds_text(limit) + " seconds");
  if (lookup->rc != 0) throw SetupError(failure + addrinfo_reason(lookup->rc));
  // Takes over the list from the lookup, whose thread no longer touches it once `done` is set, and
  // frees it on every way out.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(lookup->result, ::freeaddrinfo);
  std::string reason = "no address";
  for (const addrinfo* a = addresses.get(); a; a = a->ai_next) {
    reason = try_connect(*a, deadline);
    // One address that answers is enough, so an unreachable IPv6 address does not matter when an
    // IPv4 one works.
    if (reason.empty()) return;
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  if (reason == "no answer") reason = "no answer within " + seconds_text(limit) + " seconds";
  throw SetupError(failure + to_lower(reason));
}

fs::path setup_choice_file() { return storage::base_dir() / "setup.json"; }

// True just for a readable file with exactly this value; a missing file or any other content means
// the user has not declined.
bool components_declined() {
  try {
    std::optional<Json> choice = storage::read_json_file(setup_choice_file());
    return choice && choice->is_object() && choice->value("optional_components", Json()) == "declined";
  } catch (const std::exception&) {
    return false;  // an unreadable choice counts as none: the next start asks again
  }
}

void remember_components_declined() {
  fs::create_directories(storage::base_dir());
  Json choice = Json::object();
  choice["optional_components"] = "declined";
  choice["decided_at"] = now_iso();
  storage::atomic_write_json(setup_choice_file(), choice);
}

void forget_components_declined() {
  std::error_code ec;
  fs::remove(setup_choice_file(), ec);
}

bool packages_installed() {
  // Done before the check starts its interpreter, which inherits PYTHONPATH from this process.
  ensure_packages_on_path();
  std::optional<fs::path> python = venv_python();
  if (!python) {
    kLog.debug("Package " + REQUIRED_MODULES.front() + " not importable");
    return false;
  }
  // With -c, Python puts the arguments after the script into sys.argv[1:], which is where the
  // script looks for the module names.
  std::vector<std::string> argv = {python->string(), "-c", kImportCheckScript};
  argv.insert(argv.end(), REQUIRED_MODULES.begin(), REQUIRED_MODULES.end());
  try {
    CommandResult result = run_command(argv, IMPORT_CHECK_TIMEOUT, CaptureOutput::Yes);
    if (result.status == 0) return true;
    // Used if the interpreter ended without naming a module, for instance because it crashed
    // during an import.
    std::string failed = REQUIRED_MODULES.front();
    std::vector<std::string> lines = split_lines(result.output);
    // Searched from the end, since the script writes the name last, and accepted just when a whole
    // line equals a required module.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      std::string name = strip(*it);
      if (std::find(REQUIRED_MODULES.begin(), REQUIRED_MODULES.end(), name) != REQUIRED_MODULES.end()) {
        failed = name;
        break;
      }
    }
    kLog.debug("Package " + failed + " not importable");
  } catch (const std::exception& e) {
    kLog.debug("Package " + REQUIRED_MODULES.front() + " not importable (" + e.what() + ")");
  }
  return false;
}

void install_packages(const ProgressCallback& progress, const InterpreterSearch& search) {
  try {
    fs::create_directories(packages_dir());
    report(progress, "setup", "Preparing package environment...", 5);
    // Before anything is created or downloaded: pip alone would retry for a long while.
    check_index_reachable();

    const fs::path venv = venv_dir();
    // An environment already there is used again; pip then adds to it whatever is missing.
    if (!fs::exists(venv)) {
      std::optional<fs::path> python = find_machine_python(search);
      if (!python) throw SetupError(python_not_found_message());
      kLog.info("Creating venv at " + venv.string() + " using " + python->string());
      try {
        check_command({python->string(), "-m", "venv", venv.string()}, VENV_TIMEOUT);
      } catch (const CommandFailed& e) {
        throw SetupError(std::string("Failed to create package environment: ") + e.what());
      }
    }
    report(progress, "setup", "Environment ready, installing packages...", 10);

    const int n = static_cast<int>(REQUIRED_PACKAGES.size());
    for (int i = 0; i < n; ++i) {
      const std::string& requirement = REQUIRED_PACKAGES[i];
      const std::string label = requirement_label(requirement);
      // Integer steps between 15 and 90: with the seven requirements the first shows 15, the
      // second 15 + 75 / 7 = 25 and the last 15 + 450 / 7 = 79.
      report(progress, "installing", "Installing " + label + "...", 15 + (75 * i) / n);

      std::optional<fs::path> python = venv_python(venv);
      if (!python) throw SetupError("Venv Python not found at " + (venv / "bin").string());
      ParsedRequirement parsed = parse_requirement(requirement);
      std::vector<std::string> argv = {python->string(), "-m", "pip", "install", "--disable-pip-version-check",
                                       "--quiet"};
      argv.insert(argv.end(), parsed.options.begin(), parsed.options.end());
      argv.push_back(parsed.requirement);
      try {
        check_command(argv, INSTALL_TIMEOUT);
      } catch (const CommandFailed& e) {
        throw SetupError("Failed to install " + label + ": " + e.what());
      }
    }

    ensure_packages_on_path();
    report(progress, "done", "Setup complete", 100);
    // Sent in addition to the 100 percent report above, because a listener learns from `done` that
    // nothing more will follow.
    if (progress) progress(SetupProgress{"done", "Setup complete", 100, true, std::nullopt});
  } catch (const std::exception& e) {
    std::string message = e.what();
    kLog.error(message);
    // Comes before the callback, so a listener hears of the failure after the cleanup. It applies
    // to any failure above, the index check included, and also to an environment that existed
    // before this call.
    remove_failed_environment();
    if (progress) {
      SetupProgress failed;
      failed.error = message;
      progress(failed);
    }
    // Whatever was thrown leaves as SetupError, so callers have a single type to handle.
    throw SetupError(message);
  }
}

// ---- Running external commands -------------------------------------------------------

std::string describe_command(const std::vector<std::string>& argv) {
  std::string out = "[";
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) out += ", ";
    out += python_repr(argv[i]);
  }
  return out + "]";
}

// Runs argv[0] directly, without a shell or a PATH search, so it has to be a path. Throws if the
// program cannot be started or runs past `limit`; a program that ends by itself, even with an
// error, is reported through the status.
CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                          CaptureOutput capture) {
  if (argv.empty()) throw std::invalid_argument("empty command");
  // Everything the child needs is prepared before fork: between fork and exec only
  // async-signal-safe calls are allowed, as other threads (the window's) may hold locks.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers refer to the strings in argv, which stay alive for the whole call. execv wants
  // them non-const but does not change them.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int out_pipe[2] = {-1, -1};
  int err_pipe[2];  // carries the errno of a failed exec; closes on a successful one
  if (capture == CaptureOutput::Yes && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    if (out_pipe[0] >= 0) ::close(out_pipe[0]), ::close(out_pipe[1]);
    throw std::runtime_error(std::string("pipe: ") + std::strerror(err));
  }

  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    if (out_pipe[0] >= 0) ::close(out_pipe[0]), ::close(out_pipe[1]);
    throw std::runtime_error(std::string("fork: ") + std::strerror(err));
  }
  // The child gets a process group of its own, so that on a timeout the signal to -pid also
  // reaches programs it has started, such as pip's helpers.
  if (pid == 0) {
    ::setpgid(0, 0);
    // The signal mask survives exec. Without the reset, signals blocked in the calling thread
    // would stay blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int devnull = ::open("/dev/null", O_RDONLY);
    // A program that asks for input reads end of file at once instead of waiting until the time
    // limit.
    if (devnull >= 0) ::dup2(devnull, 0);
    // The duplicate does not inherit close-on-exec, so it stays open in the new program. Standard
    // error is not redirected.
    if (out_pipe[1] >= 0) ::dup2(out_pipe[1], 1);
    ::execv(args[0], args.data());
    int err = errno;
    ssize_t ignored = ::write(err_pipe[1], &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }

  ::close(err_pipe[1]);
  if (out_pipe[1] >= 0) ::close(out_pipe[1]);
  int exec_errno = 0;
  ssize_t got;
  do {
    // Blocks until the exec is decided: success closes the child's end and gives 0 bytes, failure
    // delivers the errno. This works because the parent has closed its own copy of the write end.
    got = ::read(err_pipe[0], &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  ::close(err_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    ::waitpid(pid, nullptr, 0);
    if (out_pipe[0] >= 0) ::close(out_pipe[0]);
    throw std::runtime_error(errno_text(exec_errno, argv[0]));
  }

  CommandResult result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int out_fd = out_pipe[0];
  int wstatus = 0;
  while (true) {
    if (out_fd >= 0) {
      pollfd pfd{out_fd, POLLIN, 0};
      // Waits at most 20 ms, so that a silent program does not hold up the checks for its end and
      // for the deadline.
      if (::poll(&pfd, 1, 20) > 0) {
        char buf[4096];
        ssize_t n = ::read(out_fd, buf, sizeof buf);
        if (n > 0) {
          // Only the end matters to the caller; keep memory bounded for chatty programs.
          result.output.append(buf, static_cast<size_t>(n));
          // Once the output exceeds 1,048,576 bytes, just the last 524,288 are kept, so the text
          // may begin in the middle of a line.
          if (result.output.size() > (1u << 20)) result.output.erase(0, result.output.size() - (1u << 19));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          ::close(out_fd);
          // A program can close its output and go on running, so the loop continues and sleeps
          // between checks instead of polling.
          out_fd = -1;
        }
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_t done = ::waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      if (out_fd >= 0) ::close(out_fd);
      throw CommandTimeout("Command '" + describe_command(argv) + "' timed out after " + seconds_text(limit) +
                           " seconds");
    }
  }
  // Drain what the program wrote just before it ended.
  if (out_fd >= 0) {
    ::fcntl(out_fd, F_SETFL, O_NONBLOCK);
    char buf[4096];
    // The descriptor was made non-blocking because a process left behind by the program may still
    // hold the pipe open, and a blocking read would then wait for it.
    ssize_t n;
    while ((n = ::read(out_fd, buf, sizeof buf)) > 0) result.output.append(buf, static_cast<size_t>(n));
    ::close(out_fd);
  }
  // A normal end gives the exit code and death by a signal its negative number: SIGKILL becomes
  // -9. check_command relies on the sign to tell them apart.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
  return result;
}

void check_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  CommandResult result = run_command(argv, limit);
  if (result.status == 0) return;
  std::string cmd = "Command '" + describe_command(argv) + "'";
  if (result.status < 0) {
    int sig = -result.status;
    // Gives the name without its prefix, such as "KILL", or null for a number it does not know;
    // signal 9 is thus shown as "SIGKILL: 9".
    const char* abbrev = ::sigabbrev_np(sig);
    throw CommandFailed(cmd + " died with <Signals.SIG" + std::string(abbrev ? abbrev : "UNKNOWN") + ": " +
                        std::to_string(sig) + ">.");
  }
  throw CommandFailed(cmd + " returned non-zero exit status " + std::to_string(result.status) + ".");
}

}  // namespace velmora::package_manager

/*
 * Collects facts about the running process and host, runs outside tools under a time limit, and
 * turns their text into values for the platform adapters. An adapter gets its facts through the
 * callables of a PlatformHost, and its tool output through run_tool or output_of followed by one
 * of the small readers. A tool that cannot be run ends as an empty optional and not as an
 * exception, so the caller chooses the fallback. The cache at the end picks an adapter by system
 * name under a lock and keeps it for later calls.
 */
#include "durer/pwm/platform_adapter.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/process.h"
#include "core/pytext.h"

namespace talvenor::durer::pwm {

namespace {

utsname uname_now() {
  utsname u{};
  if (::uname(&u) != 0) throw std::runtime_error("uname failed");
  return u;
}

}  // namespace

PlatformHost system_host() {
  PlatformHost h;
  // getlogin returns a pointer to storage that a later call may overwrite, so the name is copied
  // into a string at once.
  h.login_name = []() -> std::optional<std::string> {
    const char* name = ::getlogin();
    if (name == nullptr) return std::nullopt;
    return std::string(name);
  };
  h.node_name = [] { return std::string(uname_now().nodename); };
  h.release = [] { return std::string(uname_now().release); };
  h.version = [] { return std::string(uname_now().version); };
  h.env = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  h.home = [] {
    // An empty HOME counts as unset, and the lookup moves on to the password entry of the
    // effective user.
    if (const char* v = std::getenv("HOME"); v != nullptr && *v != '\0') return std::filesystem::path(v);
    if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr) {
      return std::filesystem::path(pw->pw_dir);
    }
    throw std::runtime_error("no home folder");
  };
  h.process_id = [] { return static_cast<std::int64_t>(::getpid()); };
  h.session_id = [] { return static_cast<std::int64_t>(::getsid(::getpid())); };
  h.effective_root = [] { return ::geteuid() == 0; };
  // Not a macOS build: the product version is unknown.
  h.macos_product_version = [] { return std::string(); };
  h.account = platform::user_account::system_user_account();
  return h;
}

namespace platform_adapter_detail {

std::optional<ToolRun> run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  try {
    // An empty argv makes at() throw, which the catch below turns into none.
    const auto program = core::find_program_absolute(argv.at(0));
    if (!program) return std::nullopt;
    std::vector<std::string> args = argv;
    // The absolute path replaces the bare name, so the program that was found is the one that
    // runs.
    args[0] = program->string();
    core::ProcessOptions options;
    options.timeout = limit;
    options.kill_grace = std::chrono::milliseconds(500);
    options.separate_error = true;
    core::ProcessResult r = core::run_process(args, options);
    if (r.timed_out || r.cancelled) return std::nullopt;
    // Text in the system's encoding (UTF-8): other bytes fail the read.
    if (!core::pytext::is_valid_utf8(r.output)) return std::nullopt;
    // The exit code is passed on unjudged: dscl_address and log_with_logger read it, output_of
    // drops it.
    return ToolRun{r.exit_code, std::move(r.output)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool contains_true(std::string_view out) { return out.find("True") != std::string_view::npos; }

bool bitlocker_on(std::string_view out) { return out.find("On") != std::string_view::npos; }

std::optional<std::string> wmic_uuid(std::string_view out) {
  // Stripping the whole text first drops trailing blank lines, so a lone header such as "  UUID\n"
  // has no newline left and gives none. "UUID  \r\n4C4C  \r\n\r\n" becomes "UUID  \r\n4C4C", and
  // the part after the newline is the id.
  const std::string_view trimmed = core::pytext::strip(out);
  const std::size_t first = trimmed.find('\n');
  if (first == std::string_view::npos) return std::nullopt;
  const std::string_view rest = trimmed.substr(first + 1);
  return std::string(core::pytext::strip(rest.substr(0, rest.find('\n'))));
}

std::optional<std::string> dscl_address(const ToolRun& run) {
  if (!run.exit_code || *run.exit_code != 0 || run.output.empty()) return std::nullopt;
  const std::string_view trimmed = core::pytext::strip(run.output);
  // The last ": " counts: "EMailAddress: a: b@c" gives "b@c", while "EMailAddress: ann@corp: none"
  // gives "none", which has no "@" and is refused.
  const std::size_t sep = trimmed.rfind(": ");
  const std::string_view last = sep == std::string_view::npos ? trimmed : trimmed.substr(sep + 2);
  if (last.find('@') == std::string_view::npos) return std::nullopt;
  return std::string(last);
}

bool secure_boot_listed(std::string_view out) { return out.find("Secure Boot") != std::string_view::npos; }

bool secure_enclave_listed(std::string_view out) {
  return out.find("Apple M") != std::string_view::npos || out.find("T2") != std::string_view::npos;
}

std::string spctl_status(std::string_view out) {
  // "disabled" does not contain "enabled", so a plain search tells them apart; empty or unrelated
  // text also reads as "disabled".
  return core::pytext::lower(out).find("enabled") != std::string::npos ? "enabled" : "disabled";
}

std::optional<std::string> hardware_uuid(std::string_view out) {
  std::size_t start = 0;
  while (start <= out.size()) {
    // Without a further newline find gives npos, and min cuts the last line at the end of the
    // text; start then becomes size + 1 and the loop ends.
    const std::size_t end = std::min(out.find('\n', start), out.size());
    const std::string_view line = out.substr(start, end - start);
    if (line.find("Hardware UUID") != std::string_view::npos) {
      const std::size_t sep = line.rfind(": ");
      return std::string(core::pytext::strip(sep == std::string_view::npos ? line : line.substr(sep + 2)));
    }
    start = end + 1;
  }
  return std::nullopt;
}

bool mokutil_enabled(std::string_view out) { return core::pytext::lower(out).find("enabled") != std::string::npos; }

bool lsblk_crypt(std::string_view out) { return out.find("crypt") != std::string_view::npos; }

std::string logger_priority(std::string_view level) {
  const std::string lower = core::pytext::lower(level);
  // util-linux logger knows "crit", not "critical".
  return "user." + (lower == "critical" ? std::string("crit") : lower);
}

std::optional<std::string> login_at_node(const PlatformHost& host) {
  try {
    const std::optional<std::string> login = host.login_name();
    if (!login) return std::nullopt;
    return *login + "@" + host.node_name();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void log_with_logger(const std::string& level, const std::string& message) {
  // The message travels as one argument, so spaces and quotes need no escaping, and the prefix
  // keeps a leading "-" from reading as an option.
  const std::optional<ToolRun> run =
      run_tool({"logger", "-p", logger_priority(level), "[Talvenor Durer] " + message}, std::chrono::seconds(5));
  // A refused priority or an unreachable log exits non-zero: the message
  // goes to our own log instead of vanishing.
  if (!run || !run->exit_code || *run->exit_code != 0) log_fallback(level, message);
}


// The tool's standard output; none when it does not run to its end.
std::optional<std::string> output_of(const std::vector<std::string>& argv, std::chrono::seconds limit) {
  std::optional<ToolRun> run = run_tool(argv, limit);
  if (!run) return std::nullopt;
  return std::move(run->output);
}

SessionInfo posix_session(const PlatformHost& host) {
  SessionInfo info;
  info.session_id = host.session_id();
  const std::optional<std::string> login = host.login_name();
  if (!login) throw std::runtime_error("no login name for this process");
  info.username = *login;
  // Presence alone decides: an SSH_CONNECTION that is set but empty still counts as remote.
  info.is_remote = host.env("SSH_CONNECTION").has_value();
  return info;
}

std::filesystem::path made(const std::filesystem::path& dir) {
  // A folder that already exists is no error; a regular file in the way throws filesystem_error.
  std::filesystem::create_directories(dir);
  return dir;
}


}  // namespace platform_adapter_detail

PlatformAdapterCache::PlatformAdapterCache(OsName os_name, HostFactory host)
    : os_name_(std::move(os_name)), host_(std::move(host)) {}

std::shared_ptr<PlatformAdapter> PlatformAdapterCache::get() {
  // The lock covers both the choice and the construction, so two first callers cannot build two
  // adapters. instance_ is set only once an adapter is complete; a throw from the name, the host
  // or the choice leaves it empty for the next call.
  std::lock_guard lock(mu_);
  if (instance_) return instance_;
  const std::string name = os_name_();
  if (name == "Darwin") {
    instance_ = std::make_shared<MacOSAdapter>(host_());
  } else if (name == "Windows") {
    instance_ = std::make_shared<WindowsAdapter>(host_());
  } else if (name == "Linux") {
    instance_ = std::make_shared<LinuxAdapter>(host_());
  } else {
    throw std::runtime_error("Unsupported platform: " + name);
  }
  return instance_;
}

std::string os_name() { return std::string(uname_now().sysname); }

std::shared_ptr<PlatformAdapter> get_platform_adapter() {
  static PlatformAdapterCache cache([] { return os_name(); });
  return cache.get();
}

}  // namespace talvenor::durer::pwm

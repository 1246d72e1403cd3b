#include "service/service_command_line.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>

#include "core/atomic_file.h"
#include "core/pytext.h"
#include "durer/trust/cert_trust.h"
#include "service/data_folder_hand_over.h"
#include "platform/machine_cert_store.h"
#include "platform/program_data.h"
#include "platform/unique_fd.h"

namespace talvenor::service {

namespace {

struct Parsed {
  std::optional<std::string> username;
  bool password_given = false;
  std::optional<StartType> startup;
  std::optional<int> wait_sec;
  std::string command;
  bool help = false;  // --help or -h among the options: the usage, nothing else
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::optional<StartType> start_type_of(std::string_view s) {
  if (s == "manual") return StartType::Manual;
  if (s == "auto") return StartType::Auto;
  if (s == "delayed") return StartType::Delayed;
  if (s == "disabled") return StartType::Disabled;
  return std::nullopt;
}

Parsed parse(const std::vector<std::string>& args) {
  Parsed p;
  std::size_t i = 0;
  auto value_of = [&](const std::string& arg, const std::string& name) -> std::string {
    if (arg.size() > name.size() && arg[name.size()] == '=') return arg.substr(name.size() + 1);
    if (i + 1 >= args.size()) throw UsageError("option " + name + " needs a value");
    return args[++i];
  };
  auto is = [](const std::string& arg, const std::string& name) {
    return arg == name || (arg.rfind(name + "=", 0) == 0);
  };
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.empty() || a[0] != '-') break;
    if (a == "--help" || a == "-h") {
      p.help = true;
      return p;
    }
    if (is(a, "--username")) {
      p.username = value_of(a, "--username");
    } else if (is(a, "--password")) {
      // The value is skipped, never echoed.
      if (a.find('=') == std::string::npos && i + 1 < args.size()) ++i;
      p.password_given = true;
    } else if (is(a, "--startup")) {
      const std::string v = value_of(a, "--startup");
      p.startup = start_type_of(v);
      if (!p.startup) throw UsageError("--startup must be manual, auto, delayed or disabled, not " + core::pytext::repr(v));
    } else if (a == "--interactive") {
      // No desktop to interact with under systemd.
    } else if (is(a, "--perfmonini") || is(a, "--perfmondll")) {
      (void)value_of(a, a.rfind("--perfmonini", 0) == 0 ? "--perfmonini" : "--perfmondll");
    } else if (is(a, "--wait")) {
      const std::string v = value_of(a, "--wait");
      auto n = core::pytext::parse_int(v);
      if (!n || *n < 0 || *n > 86400) throw UsageError("--wait needs a number of seconds, not " + core::pytext::repr(v));
      p.wait_sec = static_cast<int>(*n);
    } else {
      throw UsageError("unknown option " + core::pytext::repr(a));
    }
  }
  if (p.password_given) {
    throw UsageError(
        "--password is not accepted: a password on the command line is visible to every local user, and systemd "
        "needs none (use --username alone)");
  }
  if (i >= args.size()) throw UsageError("no command given");
  p.command = args[i++];
  static const char* commands[] = {"install", "update", "remove", "start", "stop", "restart"};
  bool known = false;
  for (const char* c : commands) known = known || p.command == c;
  if (!known) throw UsageError("unknown command " + core::pytext::repr(p.command));
  if (i < args.size()) throw UsageError("unexpected argument " + core::pytext::repr(args[i]) + " after the command");
  return p;
}

// StateDirectory= is relative to /var/lib: it names our data folder only when PROGRAMDATA is
// /var/lib itself.
bool names_state_directory(const UnitSettings& s) {
  const auto plain = [](const std::filesystem::path& p) {
    std::string t = p.lexically_normal().string();
    while (t.size() > 1 && t.back() == '/') t.pop_back();
    return t;
  };
  return plain(s.programdata) == plain(s.state_base);
}

bool has_control_chars(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

core::ProcessResult run_systemctl(const std::vector<std::string>& args, std::optional<std::chrono::milliseconds> timeout) {
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  core::ProcessOptions opts;
  opts.timeout = timeout ? timeout : std::optional<std::chrono::milliseconds>(std::chrono::minutes(2));
  return core::run_process(argv, opts);
}

}  // namespace

std::optional<std::string> unit_user(const std::filesystem::path& unit_path) {
  std::ifstream in(unit_path);
  std::optional<std::string> user;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("User=", 0) == 0) user = line.substr(5);
  }
  return user;
}

namespace {

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The PROGRAMDATA a unit file gives the service, as compose_unit quoted it, when it gives one.
std::optional<std::string> unit_programdata(const std::filesystem::path& unit_path) {
  static const std::string head = "Environment=\"PROGRAMDATA=";
  std::ifstream in(unit_path);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(head, 0) != 0 || line.size() <= head.size() || line.back() != '"') continue;
    std::string value;
    const std::size_t end = line.size() - 1;  // the closing quote
    for (std::size_t i = head.size(); i < end; ++i) {
      if ((line[i] == '\\' || (line[i] == '%' && line[i + 1] == '%')) && i + 1 < end) ++i;
      value += line[i];
    }
    return value;
  }
  return std::nullopt;
}

// The other host's unit, empty for a unit of neither host.
std::string other_host_unit(const std::string& unit_name) {
  if (unit_name == SYSTEMD_UNIT_NAME) return SECOND_HOST_UNIT_NAME;
  if (unit_name == SECOND_HOST_UNIT_NAME) return SYSTEMD_UNIT_NAME;
  return {};
}

// The account a unit's User= names: a name, or a number.
std::optional<Account> find_account(const std::string& user) {
  const passwd* pw = ::getpwnam(user.c_str());
  if (pw == nullptr && !user.empty() && user.find_first_not_of("0123456789") == std::string::npos) {
    pw = ::getpwuid(static_cast<uid_t>(std::stoul(user)));
  }
  if (pw == nullptr) return std::nullopt;
  return Account{pw->pw_uid, pw->pw_gid};
}

}  // namespace

std::string quote_unit_value(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string quote_exec_value(std::string_view value) {
  // ExecStart= also expands $NAME and ${NAME}; "$$" is a literal "$".
  std::string out;
  for (char c : quote_unit_value(value)) {
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

std::string compose_unit(const UnitSettings& s) {
  const std::string exe = s.executable.string();
  if (exe.empty() || s.executable.is_relative()) throw UnitValueError("the executable path must be absolute");
  if (has_control_chars(exe)) throw UnitValueError("the executable path holds control characters");
  if (has_control_chars(s.programdata)) throw UnitValueError("PROGRAMDATA holds control characters");
  if (!std::filesystem::path(s.programdata).is_absolute()) {
    throw UnitValueError("PROGRAMDATA must be an absolute path, not " + core::pytext::repr(s.programdata));
  }
  if (s.user) {
    // The form systemd and useradd accept; anything else could change the
    // unit's meaning.
    static const std::regex user_re("^[A-Za-z_][A-Za-z0-9_.-]{0,31}\\$?$|^[0-9]{1,10}$");
    if (!std::regex_match(*s.user, user_re)) {
      throw UnitValueError("--username " + core::pytext::repr(*s.user) + " is not a valid user name");
    }
  }
  std::ostringstream u;
  u << "# Written by " << s.identity.program << "'s service command line.\n";
  if (!s.identity.description.empty()) u << "# " << s.identity.description << "\n";
  u << "[Unit]\n"
    << "Description=" << s.identity.display_name << "\n"
    << "Wants=network-online.target\n"
    << "After=network-online.target\n"
    << "StartLimitIntervalSec=" << UNIT_START_LIMIT_INTERVAL_SEC << "\n"
    << "StartLimitBurst=" << UNIT_START_LIMIT_BURST << "\n";
  if (s.startup == StartType::Disabled) u << "RefuseManualStart=yes\n";
  u << "\n[Service]\n"
    << "Type=notify\n"
    << "NotifyAccess=main\n"
    << "ExecStart=" << quote_exec_value(exe) << "\n"
    << "Environment=" << quote_unit_value("PROGRAMDATA=" + s.programdata) << "\n"
    // GnuTLS comes in only through libcurl's RTMP library and is never used;
    // its implicit start-up would cost resident memory for nothing.
    << "Environment=GNUTLS_NO_IMPLICIT_INIT=1\n";
  if (s.user) u << "User=" << *s.user << "\n";
  // systemd makes the folders for the unit's account before each start (and hands over
  // existing ones). The pipe folder outlives a stop: the locks the agent's other programs
  // hold live there too.
  u << "RuntimeDirectory=" << UNIT_RUNTIME_DIRECTORY << "\n"
    << "RuntimeDirectoryMode=0755\n"
    << "RuntimeDirectoryPreserve=yes\n";
  if (names_state_directory(s)) {
    u << "StateDirectory=" << UNIT_STATE_DIRECTORY << "\n"
      << "StateDirectoryMode=0700\n";
  }
  u << "TimeoutStopSec=" << UNIT_STOP_TIMEOUT_SEC << "\n"
    << "KillMode=mixed\n"
    // A crash or a failed start is tried again shortly; a program that cannot start at all
    // (its database cannot be upgraded, its logging cannot be set up) stops after a few tries
    // instead of looping. A stop asked for is never restarted.
    << "Restart=on-failure\n"
    << "RestartSec=" << UNIT_RESTART_SEC << "\n"
    // The service writes its own logs; what it writes on its standard streams (the second
    // host's events, console lines, the logging watchdog) is kept in the journal.
    << "StandardOutput=journal\n"
    << "StandardError=journal\n"
    // journald's own default, kept whatever journald.conf says: the agents write far less (some
    // 15 lines a minute at rest), and a burst beyond it would lose the second host's events.
    << "LogRateLimitIntervalSec=" << UNIT_LOG_RATE_LIMIT_INTERVAL_SEC << "s\n"
    << "LogRateLimitBurst=" << UNIT_LOG_RATE_LIMIT_BURST << "\n"
    << "\n[Install]\n"
    << "WantedBy=multi-user.target\n";
  return u.str();
}

std::string service_usage_text(const UnitIdentity& identity) {
  const std::string& p = identity.program;
  // The second host takes its window switches after `debug` too; the first takes them anywhere,
  // and a `debug` before them is the window's argument.
  const std::string windows = identity.manual_update ? " " + p + " " : " " + p + " [debug] ";
  std::string text = "Usage: '" + p + " [options] install|update|remove|start|stop|restart'\n"
         "Other ways to run " + p + ":\n"
         " " + p + "                     : Runs as the service (as the unit runs it)\n"
         " " + p + " debug               : Runs the service in this console; Ctrl+C stops it\n";
  if (identity.manual_update) {
    text += " " + p + " update [--attempts N] [--wait S] [--log FILE] : Checks for and installs an agent update\n";
  }
  text += windows + "--settings [--gui]  : Opens the settings window (as text without --gui on a terminal)\n" +
          windows + "--show-enrollment [--json] : Opens the enrollment window (its status as JSON with --json)\n";
  text += "Options for 'install' and 'update' commands only";
  // A first word "update" is the manual update: the command needs an option before it.
  text += identity.manual_update ? " (e.g. '" + p + " --startup auto update'):\n" : ":\n";
  text +=
      " --username user : The user the service runs as (the unit's User=); root without it\n"
      " --password      : Not accepted: a password on the command line is visible to every local user\n"
      " --startup mode  : How the service starts: manual (default), auto, delayed or disabled\n"
      " --interactive   : Accepted; has no effect under systemd\n"
      " --perfmonini file, --perfmondll file : Accepted; no performance counters under systemd\n"
      "Options for 'start', 'stop' and 'restart' commands only:\n"
      " --wait seconds  : Wait for the service to reach its state, at most this many seconds\n"
      "'install' is refused while the other host's unit is installed: a PC runs one of the two.\n"
      "'remove' stops the service first and keeps the unit when the stop fails; the data folder\n"
      "and the local HTTPS service's trusted certificate stay (it says how to take them away).\n";
  return text;
}

namespace {

// The PROGRAMDATA a unit written now gives the service.
std::string programdata_of(const ServiceCommandContext& ctx) {
  if (ctx.programdata) return *ctx.programdata;
  return platform::program_data_root(platform::ProgramDataRule::UnsetOrEmptyToDefault).string();
}

}  // namespace

int handle_service_command_line(const std::vector<std::string>& args, ServiceCommandContext ctx) {
  std::ostream& out = ctx.out ? *ctx.out : std::cout;
  std::ostream& err = ctx.err ? *ctx.err : std::cerr;
  Parsed p;
  try {
    p = parse(args);
  } catch (const UsageError& e) {
    err << service_usage_text(ctx.identity) << "error: " << e.what() << "\n";
    return 1;
  }
  if (p.help) {
    out << service_usage_text(ctx.identity) << std::flush;
    return 0;
  }
  if (!ctx.systemctl) ctx.systemctl = run_systemctl;

  std::error_code ec;
  if (!std::filesystem::is_directory(ctx.systemd_marker, ec)) {
    err << "systemd is not running on this machine; the service command line needs it to " << p.command
        << " the service\n";
    return 1;
  }
  const std::string unit_name = ctx.identity.unit_name;
  const std::filesystem::path unit_path = ctx.unit_dir / unit_name;
  const auto call = [&](std::vector<std::string> a, std::optional<std::chrono::milliseconds> timeout,
                        std::string_view what) -> bool {
    core::ProcessResult r;
    try {
      r = ctx.systemctl(a, timeout);
    } catch (const std::exception& e) {
      err << "Error " << what << " service: cannot run systemctl: " << e.what() << "\n";
      return false;
    }
    if (r.ok()) return true;
    if (!r.output.empty()) err << r.output << (r.output.back() == '\n' ? "" : "\n");
    if (r.timed_out) {
      err << "Error " << what << " service: systemctl did not finish in time\n";
    } else {
      err << "Error " << what << " service: systemctl ended with status " << r.returncode() << "\n";
    }
    return false;
  };
  // --wait 0 asks for no wait, as no --wait does.
  const bool wait = p.wait_sec && *p.wait_sec > 0;
  const auto wait_timeout = [&]() -> std::optional<std::chrono::milliseconds> {
    if (!wait) return std::nullopt;
    return std::chrono::milliseconds(static_cast<long long>(*p.wait_sec) * 1000);
  };

  if (p.command == "install" || p.command == "update") {
    const bool exists = std::filesystem::exists(unit_path, ec);
    if (p.command == "update" && !exists) {
      err << "Error updating service: " << unit_name << " is not installed\n";
      return 1;
    }
    UnitSettings settings;
    try {
      settings.executable = ctx.executable ? *ctx.executable : platform::executable_path();
    } catch (const std::exception& e) {
      err << "Error installing service: cannot find this executable: " << e.what() << "\n";
      return 1;
    }
    settings.programdata = programdata_of(ctx);
    settings.user = p.username;
    settings.identity = ctx.identity;
    settings.startup = p.startup.value_or(StartType::Manual);
    settings.state_base = ctx.state_base;
    std::string text;
    bool stopped = false, handed = false, to_root = false;
    try {
      text = compose_unit(settings);
      // The data folder first: a unit whose account cannot open it could never start.
      Account account;
      if (settings.user) {
        const auto found = find_account(*settings.user);
        if (!found) throw UnitValueError("there is no account " + core::pytext::repr(*settings.user) + " on this machine");
        account = *found;
      }
      // The two hosts are alternatives: they serve the same pipe and port from the same data
      // folder, so a PC runs one of them.
      if (const std::string other = other_host_unit(unit_name);
          !other.empty() && std::filesystem::exists(std::filesystem::symlink_status(ctx.unit_dir / other, ec))) {
        // The other host's program lies beside this one; root's shell finds it by its path alone.
        const std::filesystem::path other_program =
            settings.executable.parent_path() / other.substr(0, other.size() - std::string_view(".service").size());
        err << "Error installing service: " << other << " is installed, and a PC runs one of the two hosts: "
            << "remove it first (sudo " << quote_shell_word(other_program.string())
            << " remove); nothing was changed\n";
        return 1;
      }
      std::optional<uid_t> previous;
      if (exists) {
        if (const auto user = unit_user(unit_path)) {
          if (const auto found = find_account(*user)) previous = found->uid;
        }
      }
      const std::filesystem::path data = platform::join_program_data(settings.programdata);
      // Every check before the stop: a refused folder leaves the service running as it was.
      DataFolderPlan plan = check_data_folder(data, account.uid, account.gid, previous);
      to_root = account.uid == 0;
      const bool account_changes = exists && previous.value_or(0) != account.uid;
      // A running service would go on writing as its old account into a folder that is no
      // longer its own, or into the copy a hand-over to root replaces: it stops before the
      // folder changes hands, or nothing changes.
      const bool stops = account_changes || (exists && plan.changes_hands);
      // No other run may write in the folder while it changes hands: the service's own run
      // lock waits for its stop, any other holder is refused now.
      RunLocks locks;
      if (plan.changes_hands) locks.take(plan, stops ? unit_name : std::string());
      if (p.command == "install" && exists) out << "Service already installed, updating its configuration\n";
      if (stops) {
        if (!call({"stop", unit_name}, std::chrono::seconds(REMOVE_STOP_WAIT_SEC), "installing")) {
          err << "Error installing service: " << unit_name
              << " could not be stopped; its unit and data folder stay as they were\n";
          return 1;
        }
        out << (account_changes ? "Service stopped to change its account; start it again to run it as the new one\n"
                                : "Service stopped to hand its data folder over; start it again afterwards\n");
        stopped = true;
      }
      if (plan.changes_hands) locks.take(plan, std::string());
      const HandOverReport report = hand_over_data_folder(plan);
      handed = true;
      for (const auto& l : report.left) err << "Left as it is in the data folder: " << l << "\n";
      for (const auto& n : report.notes) out << n << "\n";
      core::atomic_write(unit_path, text, static_cast<mode_t>(0644));
    } catch (const std::exception& e) {
      err << "Error installing service: " << e.what() << "\n";
      if (stopped) {
        err << "The service was stopped for this and stays stopped"
            << (to_root && !handed ? "; its unit and data folder are as they were" : "") << "\n";
      }
      return 1;
    }
    if (!call({"daemon-reload"}, std::nullopt, "installing")) return 1;
    const bool enable = settings.startup == StartType::Auto || settings.startup == StartType::Delayed;
    if (!call({enable ? "enable" : "disable", unit_name}, std::nullopt, "installing")) return 1;
    out << (exists ? "Service updated\n" : "Service installed\n");
    return 0;
  }

  if (p.command == "remove") {
    if (!std::filesystem::exists(unit_path, ec)) {
      err << "Error removing service: " << unit_name << " is not installed\n";
      return 1;
    }
    // Read before the unit goes: the data folder is where the unit put it.
    const std::string programdata = unit_programdata(unit_path).value_or(programdata_of(ctx));
    // A unit deleted under a running service would leave it running with nothing to stop it by.
    if (!call({"stop", unit_name}, std::chrono::seconds(REMOVE_STOP_WAIT_SEC), "removing")) {
      err << "Error removing service: " << unit_name << " could not be stopped; it stays installed\n";
      return 1;
    }
    if (!call({"disable", unit_name}, std::nullopt, "removing")) return 1;
    if (!std::filesystem::remove(unit_path, ec) && ec) {
      err << "Error removing service: " << ec.message() << "\n";
      return 1;
    }
    if (!call({"daemon-reload"}, std::nullopt, "removing")) return 1;
    out << "Service removed\n";
    // What the service made stays: an agent installed again finds its store and identity.
    const std::filesystem::path data = platform::join_program_data(programdata);
    std::filesystem::path tool = "talvenor_durer_cert";
    try {
      tool = (ctx.executable ? *ctx.executable : platform::executable_path()).parent_path() / tool;
    } catch (const std::exception&) {
      // Named alone, as sudo finds it.
    }
    out << "Left in place: the data folder " << data.string()
        << " with the agent's store, logs and keys, the local HTTPS service's key ("
        << (data / "qcm" / "key.pem").string() << ") among them; delete the folder to take them away\n"
        << "Left in place: the local HTTPS service's certificate in the machine's trust store ("
        << (std::filesystem::path(platform::machine_cert_store::DEFAULT_LOCAL_CA_DIR) / durer::LINUX_CA_FILE_NAME).string()
        << "), if the service trusted it there; take it out with: sudo " << quote_shell_word(tool.string()) << " uninstall\n";
    // The console setting lives in the hive, in that folder: an agent installed again syncs with it.
    out << "Left in place: the console setting CloudSyncUrl (under SOFTWARE\\Policies\\Talvenor\\Durer or "
           "SOFTWARE\\Talvenor\\Durer) in the registry hive "
        << (data / "registry.db").string() << ", if one was set\n";
    const std::filesystem::path drop_ins = unit_path.string() + ".d";
    if (std::filesystem::is_directory(drop_ins, ec))
      out << "Left in place: the unit's drop-in folder " << drop_ins.string()
          << " (a TALVENOR_API_BASE_URL set there is not the PC's console setting); delete it to take it away\n";
    return 0;
  }

  // start, stop, restart: without --wait systemctl is not waited for.
  std::vector<std::string> a{p.command};
  if (!wait) a.push_back("--no-block");
  a.push_back(unit_name);
  const std::string verb = p.command == "start" ? "starting" : p.command == "stop" ? "stopping" : "restarting";
  out << (p.command == "start" ? "Starting" : p.command == "stop" ? "Stopping" : "Restarting") << " service "
      << ctx.identity.program << "\n";
  if (!call(a, wait_timeout(), verb)) return 1;
  return 0;
}

}  // namespace talvenor::service

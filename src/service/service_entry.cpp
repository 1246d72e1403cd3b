#include "service/service_entry.h"

#include <cstdint>
#include <malloc.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <variant>

#include "core/http_server.h"
#include "core/logging.h"
#include "core/sqlite_db.h"
#include "core/version.h"
#include "devices/pipe/named_pipe.h"
#include "platform/data_folder_lock.h"
#include "platform/program_data.h"
#include "platform/signals.h"
#include "platform/std_streams.h"
#include "service/my_service.h"
#include "service/service_command_line.h"
#include "service/service_logging.h"
#include "service/startup_pages.h"
#include "ui/enrollment_cli.h"

namespace talvenor::service {

namespace lg = core::logging;

namespace {

// glibc's malloc arenas for the whole process (README, "Memory at rest").
constexpr int kMallocArenas = 2;
// Blocks from this size up are mapped on their own and unmapped when freed.
constexpr int kMallocMapFrom = 64 * 1024;

lg::Logger& log() { return lg::get_logger(ENTRY_LOGGER); }

std::mutex g_entries_mu;  // guards the three registrations below
WindowEntry& settings_entry() {
  static auto* e = new WindowEntry();
  return *e;
}
WindowEntry& enrollment_entry() {
  static auto* e = new WindowEntry();
  return *e;
}
ManualUpdateFn& manual_update() {
  static auto* f = new ManualUpdateFn();
  return *f;
}

std::atomic<bool> g_stop_requested{false};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string exe_text() {
  try {
    return platform::executable_path().string();
  } catch (const std::exception&) {
    return "?";
  }
}

// Parses `args` (CLI11 takes them last first). The status to end with when
// help was asked for (0, help on standard output) or the words are wrong
// (2, the usage line and the error on standard error); none to go on.
std::optional<int> parse_or_status(CLI::App& app, const std::vector<std::string>& args, std::string_view prog,
                                   std::string_view usage) {
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help() << std::flush;
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << "usage: " << prog << " " << usage << "\n" << prog << ": error: " << e.what() << std::endl;
    return 2;
  }
  return std::nullopt;
}

std::string current_exception_text() {
  lg::Record r;
  lg::describe_current_exception(r);
  return r.exc_text;
}

// The service command line's log: the console alone.
void init_console_logging(int level) {
  auto handler = std::make_shared<lg::StreamHandler>(lg::StdStream::Stdout);
  handler->set_formatter(std::make_shared<const lg::Formatter>(lg::LINE_FORMAT));
  lg::Logger& root = lg::root_logger();
  root.set_level(level);
  root.add_handler(handler);
}

// Runs a window when its flag is present; the status to end with, or nothing.
std::optional<int> window_mode(const std::vector<std::string>& args, std::string_view flag, WindowEntry& slot,
                               std::string_view what) {
  if (std::find(args.begin(), args.end(), flag) == args.end()) return std::nullopt;
  WindowEntry entry;
  {
    std::lock_guard lock(g_entries_mu);
    entry = slot;
  }
  if (!entry) {
    platform::print_stderr(std::string(flag) + " unavailable: the " + std::string(what) +
                           " window is not part of this build");
    return 2;
  }
  return entry(forward_args(args, flag));
}

int update_mode(const std::vector<std::string>& args) {
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  auto parsed = parse_update_args(rest);
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  const UpdateArgs& u = std::get<UpdateArgs>(parsed);
  init_logging(u.log, lg::DEBUG, true);
  log().info("Running in UPDATE mode from %s", exe_text());
  log().info("Current version: %s", core::APP_VERSION);
  ManualUpdateFn fn;
  {
    std::lock_guard lock(g_entries_mu);
    fn = manual_update();
  }
  if (!fn) {
    platform::print_stderr("update mode unavailable: the installer monitor is not built");
    return 1;
  }
  return fn(u.attempts, u.wait) ? 0 : 1;
}

// Runs `body` with Ctrl+C and SIGTERM read on a thread of ours (the signals
// are blocked first, so every thread started later leaves them to it). The
// first raises the interrupt handed to the body: the supervisor then stops in
// order, or leaves with KeyboardInterrupt before its main loop. A second,
// while that stop runs, ends the process at once with status 1: the stop
// was cut short (threads unjoined, write-ahead logs left).
bool with_console_interrupt(const std::function<bool(ConsoleInterrupt&)>& body) {
  platform::block_stop_signals();
  ConsoleInterrupt interrupt;
  std::atomic<int> interrupts{0};
  platform::StopSignalListener listener([&](int) {
    if (interrupts.fetch_add(1) == 0) {
      interrupt.raise();
      return;
    }
    log().warning("Second interrupt received: ending now, before the stop is done (status 1)");
    _shutdown_logging();
    std::fflush(nullptr);
    ::_exit(1);
  });
  return body(interrupt);  // the listener stops when it goes out of scope
}

// Start-up touches far more code than the service runs at rest: once it is over, those pages go.
void shipped_run_options(RunOptions& options) {
  options.supervisor.on_running = [] {
    log().info("start-up pages released: %d mappings", static_cast<std::int64_t>(release_startup_pages()));
  };
}

RunOptions console_run_options(const EntryOptions& entry, ConsoleInterrupt& interrupt) {
  RunOptions options;
  shipped_run_options(options);
  options.supervisor.interrupt = &interrupt;
  if (entry.adjust_run) entry.adjust_run(options);
  return options;
}

int service_mode(const EntryOptions& entry) {
  // Under the unit, a client's every connection would reach the journal.
  devices::named_pipe::set_service_run(true);
  MyServiceDeps deps;
  if (entry.stop_deadline_sec) deps.stop_deadline_sec = *entry.stop_deadline_sec;
  deps.run = [adjust = entry.adjust_run](const ShouldStop& stop, const ServiceStatusFn& status) {
    RunOptions options;
    shipped_run_options(options);
    if (adjust) adjust(options);
    return run(stop, status, std::move(options));
  };
  return serve({}, std::move(deps));
}

int debug_mode(const EntryOptions& entry) {
  log().info("Running in DEBUG mode from %s", exe_text());
  // A console run goes with its console: a closed terminal is a Ctrl+C.
  platform::stop_on_terminal_hangup();
  g_stop_requested.store(false);
  try {
    const bool ran = with_console_interrupt([&](ConsoleInterrupt& interrupt) {
      return run([] { return should_stop(); }, {}, console_run_options(entry, interrupt));
    });
    return ran ? 0 : 1;
  } catch (const KeyboardInterrupt&) {
    log().info("Keyboard interrupt received, stopping...");
    return 0;
  } catch (const std::exception& e) {
    log().error("Error in debug mode: %s", e.what());
    platform::print_stderr(current_exception_text());
    return 1;
  }
}

}  // namespace

void set_settings_window_entry(WindowEntry entry) {
  std::lock_guard lock(g_entries_mu);
  settings_entry() = std::move(entry);
}

void set_enrollment_window_entry(WindowEntry entry) {
  std::lock_guard lock(g_entries_mu);
  enrollment_entry() = std::move(entry);
}

WindowEntry settings_window_entry() {
  std::lock_guard lock(g_entries_mu);
  return settings_entry();
}

WindowEntry enrollment_window_entry() {
  std::lock_guard lock(g_entries_mu);
  return enrollment_entry();
}

void set_manual_update(ManualUpdateFn fn) {
  std::lock_guard lock(g_entries_mu);
  manual_update() = std::move(fn);
}

std::vector<std::string> forward_args(const std::vector<std::string>& args, std::string_view flag) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    if (a != flag) out.push_back(a);
  }
  return out;
}

std::variant<UpdateArgs, int> parse_update_args(const std::vector<std::string>& rest) {
  UpdateArgs u;
  CLI::App app{"Talvenor Durer Service Manual Update", "TalvenorDurerService update"};
  app.add_option("--attempts", u.attempts, "Maximum number of update attempts")->capture_default_str();
  app.add_option("--wait", u.wait, "Wait time between attempts in seconds")->capture_default_str();
  app.add_option("--log", u.log, "Log file path")->capture_default_str();
  if (auto status = parse_or_status(app, rest, "TalvenorDurerService update",
                                    "[-h] [--attempts ATTEMPTS] [--wait WAIT] [--log LOG]")) {
    return *status;
  }
  return u;
}

namespace {

// One word of a command line as a shell reads it back.
std::string shell_word(const std::string& word) { return quote_shell_word(word); }

// The uid a unit's User= names (a name or a number); root's when it names none.
std::optional<uid_t> unit_account_uid(const std::filesystem::path& unit_file) {
  const std::optional<std::string> user = unit_user(unit_file);
  if (!user) return 0;
  if (const passwd* pw = ::getpwnam(user->c_str()); pw != nullptr) return pw->pw_uid;
  if (!user->empty() && user->size() < 10 && user->find_first_not_of("0123456789") == std::string::npos) {
    return static_cast<uid_t>(std::stoul(*user));
  }
  return std::nullopt;
}

// The words to run again as the account. The manual update's log defaults to
// the current folder, which is root's and closed to the account: it goes to
// the data folder instead.
std::vector<std::string> words_for_the_account(const std::vector<std::string>& args,
                                               const std::filesystem::path& folder) {
  std::vector<std::string> words = args;
  if (words.empty() || lower(words[0]) != "update") return words;
  const bool has_log = std::any_of(words.begin(), words.end(),
                                   [](const std::string& w) { return w == "--log" || w.rfind("--log=", 0) == 0; });
  if (!has_log) {
    words.push_back("--log");
    words.push_back((folder / "update.log").string());
  }
  return words;
}

}  // namespace

std::optional<std::string> account_data_folder_refusal(const std::vector<std::string>& args,
                                                       const std::filesystem::path& unit_file) {
  if (::geteuid() != 0) return std::nullopt;
  const std::filesystem::path folder = platform::program_data_dir(platform::ProgramDataRule::UnsetToDefault);
  struct stat st{};
  // A link or no folder is the data folder's own rule's to refuse.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid == 0) return std::nullopt;
  std::string account = std::to_string(st.st_uid);
  if (const passwd* pw = ::getpwuid(st.st_uid); pw != nullptr && pw->pw_name != nullptr) account = pw->pw_name;
  const std::string owner =
      "The data folder " + folder.string() + " belongs to " + account + " (uid " + std::to_string(st.st_uid) + ")";
  // Either host's unit: the two share the data folder, and a PC runs one of them.
  std::vector<std::filesystem::path> units{unit_file};
  const std::string name = unit_file.filename().string();
  if (name == SYSTEMD_UNIT_NAME) units.push_back(unit_file.parent_path() / SECOND_HOST_UNIT_NAME);
  if (name == SECOND_HOST_UNIT_NAME) units.push_back(unit_file.parent_path() / SYSTEMD_UNIT_NAME);
  std::string installed;
  bool the_units_account = false;
  for (const auto& unit : units) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(unit, ec)) continue;
    the_units_account = the_units_account || unit_account_uid(unit) == st.st_uid;
    const std::optional<std::string> user = unit_user(unit);
    installed += std::string(installed.empty() ? "" : ", ") + unit.filename().string() + " runs as " +
                 (user ? *user : std::string("root"));
  }
  if (!the_units_account) {
    return owner + ", which is neither root nor the account the service runs as (" +
           (installed.empty() ? std::string("neither host's unit is installed") : installed) +
           "): it is not the service's folder, and root writes nothing into it.";
  }
  // sudo starts the command with an environment of its own: a PROGRAMDATA of ours goes along.
  std::string command = "sudo -u " + shell_word(account);
  if (const char* programdata = std::getenv(platform::PROGRAM_DATA_ENV.data());
      programdata != nullptr && programdata != platform::DEFAULT_PROGRAM_DATA) {
    command += " env " + shell_word(std::string(platform::PROGRAM_DATA_ENV) + "=" + programdata);
  }
  command += " " + shell_word(exe_text());
  for (const auto& a : words_for_the_account(args, folder)) command += " " + shell_word(a);
  return owner + ", the account the service runs as; root writes nothing into it, as the service could not open "
                 "what root left there. Run this as that account:\n  " + command;
}

int refuse_account_data_folder(const std::vector<std::string>& args, const std::string& refusal) {
  platform::print_stderr(refusal);
  // A script reading the enrollment document gets one, with the status of a failure.
  const auto has = [&](std::string_view word) { return std::find(args.begin(), args.end(), word) != args.end(); };
  if (!has("--show-enrollment") || !has("--json")) return 1;
  std::string document = ui::enrollment_cli::view_json_text(ui::enrollment_cli::failure_json(
      "Talvenor could not show the enrollment code.", refusal, ui::enrollment_cli::machine_name()));
  document.pop_back();  // print_stdout ends the line
  platform::print_stdout(document);
  return 3;
}

namespace {

// A /proc file of another process, at most 64 KiB of it; false when unreadable.
bool read_small_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(64 * 1024, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return !out.empty();
}

// What a run of ours with this pid is, read from its command line: "debug"
// for a console run, "service" for a run with no words, "" when not known.
std::string run_kind(pid_t pid) {
  std::string words;
  if (!read_small_file("/proc/" + std::to_string(pid) + "/cmdline", words)) return {};
  const std::size_t first_end = words.find('\0');
  if (first_end == std::string::npos) return {};
  const std::string rest = words.substr(first_end + 1);
  if (rest.empty()) return "service";
  const std::string first = lower(rest.substr(0, rest.find('\0')));
  return first == "debug" ? "debug" : std::string();
}

// The run `pid` belongs to the unit `unit_name` (systemd put it in the unit's cgroup).
bool in_unit(pid_t pid, std::string_view unit_name) {
  std::string cgroups;
  if (!read_small_file("/proc/" + std::to_string(pid) + "/cgroup", cgroups)) return false;
  const std::string tail = "/" + std::string(unit_name);
  for (std::size_t at = 0; at < cgroups.size();) {
    const std::size_t end = std::min(cgroups.find('\n', at), cgroups.size());
    const std::string_view line(cgroups.data() + at, end - at);
    if (line.size() >= tail.size() && line.substr(line.size() - tail.size()) == tail) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

std::optional<std::string> hold_data_folder(const std::filesystem::path& folder, std::string_view program,
                                            std::string_view unit_name) {
  // Never released: the run holds it until the process ends.
  static auto* held = new std::optional<platform::DataFolderLock>();
  try {
    auto taken = platform::DataFolderLock::take(folder, std::string(program) + ".lock");
    if (auto* lock = std::get_if<platform::DataFolderLock>(&taken)) {
      *held = std::move(*lock);
      return std::nullopt;
    }
    const auto& other = std::get<platform::DataFolderLock::Held>(taken);
    const std::string kind = other.pid ? run_kind(*other.pid) : std::string();
    const std::string pid = other.pid ? std::to_string(*other.pid) : std::string();
    std::string holder;
    std::string advice;
    if (kind == "debug") {
      holder = "a debug run, pid " + pid;
      advice = "End it first (kill -INT " + pid + ", as Ctrl+C in its console does)";
    } else if (kind == "service" && in_unit(*other.pid, unit_name)) {
      holder = "the service, pid " + pid;
      advice = "Stop it first (systemctl stop " + std::string(unit_name) + ")";
    } else if (kind == "service") {
      holder = "a service run outside its unit, pid " + pid;
      advice = "Stop it first (kill " + pid + ")";
    } else {
      holder = other.pid ? "pid " + pid : std::string("pid not known yet");
      advice = "Stop it first (the service: systemctl stop " + std::string(unit_name) + "; a debug run: Ctrl+C in its "
               "console" + (other.pid ? " or kill -INT " + pid : std::string()) + ")";
    }
    return std::string(program) + " is already running on the data folder " + folder.string() + " (" + holder +
           ", from " + other.file.string() + "). " + advice +
           ", then start this one; --settings and --show-enrollment talk to the running one.";
  } catch (const std::system_error& e) {
    return std::string(program) + " cannot take its lock on the data folder " + folder.string() + ": " + e.what();
  }
}

void ignore_stray_signals_logged(std::function<void(const std::string&)> write) {
  using core::http_server::LineBudget;
  auto lines = std::make_shared<LineBudget>(STRAY_SIGNAL_LINES_PER_MINUTE, std::chrono::minutes(1));
  platform::ignore_stray_signals([lines, write = std::move(write)](const platform::StraySignal& s) {
    const LineBudget::User sender = s.sender_known ? LineBudget::User(s.uid) : std::nullopt;
    const LineBudget::Verdict v = lines->take(sender);
    if (v.write) write(platform::stray_signal_text(s) + LineBudget::dropped_text(sender, v.dropped, "stray signal lines"));
  });
}

std::filesystem::path installed_unit_file(std::string_view unit_name) {
  return ServiceCommandContext{}.unit_dir / unit_name;
}

bool should_stop() { return g_stop_requested.load(); }

void prepare_process() {
  // Nothing else may have opened a file yet: a closed 0-2 would hand its
  // number to the next file, and console lines would land in it.
  (void)platform::bind_closed_std_fds_to_null();
  platform::ignore_sigpipe();
  // Before any thread: glibc gives each thread that allocates an arena of its own, up to
  // eight per core, and most of the service's threads only wait.
  ::mallopt(M_ARENA_MAX, kMallocArenas);
  // A fixed threshold: glibc's own follows the largest mapped block freed (up to 32 MiB), and
  // then serves the HTTP client's 64 KiB buffers, SQLite's first cache blocks and the pipes'
  // read buffers from the heap, where small blocks taken meanwhile pin the space each leaves,
  // so the heap grows with every run of requests. The top is given back from the same size.
  ::mallopt(M_MMAP_THRESHOLD, kMallocMapFrom);
  ::mallopt(M_TRIM_THRESHOLD, kMallocMapFrom);
  // Before any database opens: SQLite's page caches together stay within a bound.
  core::bound_sqlite_heap();
}

int entry_main(const std::vector<std::string>& args, const EntryOptions& options) {
  const std::string first = args.empty() ? std::string() : lower(args[0]);
  const bool window = std::find(args.begin(), args.end(), "--show-enrollment") != args.end() ||
                      std::find(args.begin(), args.end(), "--settings") != args.end();
  // `debug --help` asks for the usage, not a run.
  const bool debug_help = first == "debug" && std::any_of(args.begin() + 1, args.end(), [](const std::string& a) {
                            return a == "-h" || a == "--help";
                          });
  const bool command_line = !window && !args.empty() && ((first != "update" && first != "debug") || debug_help);
  if (!command_line) {
    const auto unit_file = options.unit_file.value_or(installed_unit_file(SYSTEMD_UNIT_NAME));
    if (auto refusal = account_data_folder_refusal(args, unit_file)) return refuse_account_data_folder(args, *refusal);
  }
  if (auto status = window_mode(args, "--show-enrollment", enrollment_entry(), "enrollment")) return *status;
  if (auto status = window_mode(args, "--settings", settings_entry(), "settings")) return *status;

  try {
    platform::print_stdout("TalvenorDurerService v" + std::string(core::APP_VERSION));
    if (first == "update") return update_mode(args);

    if (command_line) {
      // The unit's data folder may be its account's, where root leaves nothing: the command
      // line logs to the console alone.
      init_console_logging(lg::DEBUG);
      log().info("Running as exe from %s", exe_text());
      // Built here rather than as the default argument's temporary, which GCC 12 at -O3 takes
      // for a string read before it was made.
      const ServiceCommandContext context;
      return handle_service_command_line(debug_help ? std::vector<std::string>{"--help"} : args, context) == 0 ? 0 : 1;
    }

    // Before the log's threads start: they inherit the mask.
    ignore_stray_signals_logged([](const std::string& line) { log().info("%s", line); });
    const std::filesystem::path programdata_dir = platform::program_data_root(platform::ProgramDataRule::UnsetToDefault);
    const std::filesystem::path log_path = platform::join_program_data(programdata_dir) / std::string(SERVICE_LOG_NAME);
    platform::make_private_data_folder(log_path.parent_path());  // the logs, databases and state: the service's alone
    // One run of this host on the folder at a time, before anything is written there.
    if (auto refusal = hold_data_folder(log_path.parent_path(), SERVICE_NAME, SYSTEMD_UNIT_NAME)) {
      platform::print_stderr(*refusal);
      return 1;
    }
    init_logging(log_path, lg::DEBUG, /*console=*/!args.empty());

    if (args.empty()) {
      log().info("Running as SERVICE from %s", exe_text());
      return service_mode(options);
    }
    return debug_mode(options);
  } catch (const std::exception& e) {
    platform::print_stderr(current_exception_text());
    return 1;
  }
}

void end_process(int status) {
  _shutdown_logging();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

int console_main(const std::vector<std::string>& args, const EntryOptions& options, ConsoleRunFn run_fn) {
  CLI::App app{"Talvenor Durer", "talvenor_durer"};
  if (auto status = parse_or_status(app, args, "talvenor_durer", "[-h]")) return *status;
  platform::print_stdout("DEBUG: About to call run() from monitor_all");
  const ShouldStop never = [] { return false; };
  (void)with_console_interrupt([&](ConsoleInterrupt& interrupt) {
    RunOptions run_options = console_run_options(options, interrupt);
    return run_fn ? run_fn(never, std::move(run_options)) : run(never, {}, std::move(run_options));
  });
  platform::print_stdout("Threads alive " + std::to_string(process_thread_count()));
  return 0;
}

}  // namespace talvenor::service

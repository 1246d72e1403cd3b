// The executable's entry: chooses, from the arguments, between the enrollment
// window, the settings window, the manual update, the service, the console
// debug run and the service command line, sets up the logging that mode
// needs and hands over.
//
// Also the package console entry (console_main): the supervisor in the
// foreground, for a developer's console.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "service/monitor_all.h"

namespace talvenor::service {

inline constexpr std::string_view ENTRY_LOGGER = "talvenor_durer.entry";
inline constexpr std::string_view SERVICE_LOG_NAME = "service.log";

// A window's entry: takes the forwarded arguments, returns the exit status.
using WindowEntry = std::function<int(const std::vector<std::string>& forward)>;
// The windows register themselves when they are part of the build.
void set_settings_window_entry(WindowEntry entry);
void set_enrollment_window_entry(WindowEntry entry);
// The registered entries (empty: not part of this build).
WindowEntry settings_window_entry();
WindowEntry enrollment_window_entry();

// The manual update loop: true on success.
using ManualUpdateFn = std::function<bool(int max_attempts, int wait_time)>;
void set_manual_update(ManualUpdateFn fn);

// The arguments a window receives: all of `args`, in order, without `flag`.
std::vector<std::string> forward_args(const std::vector<std::string>& args, std::string_view flag);

struct UpdateArgs {
  int attempts = 3;
  int wait = 10;
  std::string log = "update.log";
};
// Parses the options after "update". On -h/--help (status 0) or an error
// (status 2, usage on standard error) returns the status to end with.
std::variant<UpdateArgs, int> parse_update_args(const std::vector<std::string>& rest);

// Root's runs leave no file in a data folder another account owns, since the
// service could not open it: the refusal to print, or none when the run may
// go on (not root, no such folder, or root's own). When the owner is the
// account `unit_file`'s User= names, it names the same command run as that
// account (`sudo -u <account> [env PROGRAMDATA=<value>] <program> <args>`,
// the manual update's log in the data folder); a folder of any other account
// is not the service's, and no command is named. The service command line
// never opens the data folder.
std::optional<std::string> account_data_folder_refusal(const std::vector<std::string>& args,
                                                       const std::filesystem::path& unit_file);
// Prints `refusal` on standard error; with `--show-enrollment --json` also the
// enrollment window's error document on standard output. The status to end
// with: 3 for the document, else 1.
int refuse_account_data_folder(const std::vector<std::string>& args, const std::string& refusal);
// Where `install` writes the unit `unit_name`.
std::filesystem::path installed_unit_file(std::string_view unit_name);
// Takes this run's lock on its data folder (`<program>.lock` in it) for the
// rest of the process: the refusal to print and end with status 1 when
// another run of `program` holds it (naming its pid and what to do) or the
// lock cannot be taken. Each host locks a file of its own: the two run beside
// each other on one folder as alternatives.
std::optional<std::string> hold_data_folder(const std::filesystem::path& folder, std::string_view program,
                                            std::string_view unit_name);

// From now on the stray signals (platform::ignore_stray_signals) are each
// one line through `write`: at most STRAY_SIGNAL_LINES_PER_MINUTE of one
// sending account, the rest counted and told with its next line, so a sender
// in a loop costs the log that many. Call it before any thread starts.
inline constexpr std::size_t STRAY_SIGNAL_LINES_PER_MINUTE = 20;
void ignore_stray_signals_logged(std::function<void(const std::string&)> write);

// The debug run's stop predicate: false, always (nothing sets the flag).
bool should_stop();

// The process's first step, before anything opens a file: closed standard
// descriptors are bound to the null device and SIGPIPE is ignored (a write
// to a closed pipe fails with EPIPE instead of ending the process).
void prepare_process();

// What a launcher may change in the runs the entry starts. The shipped
// executable passes none; the test-only launcher shortens timings with it.
struct EntryOptions {
  // Applied to the supervisor's options before it runs.
  std::function<void(RunOptions&)> adjust_run;
  // The service's stop deadline in seconds; empty: the standard one.
  std::optional<double> stop_deadline_sec;
  // The installed unit whose User= may own the data folder; empty: the one install writes.
  std::optional<std::filesystem::path> unit_file;
};

// The whole entry; returns the process's exit status. `args` are the words
// after the program name. The caller ends the process (see main.cpp).
int entry_main(const std::vector<std::string>& args, const EntryOptions& options = {});

// Ends the process with `status` after writing out the queued log and the
// standard streams. Daemon threads may still run, so no destructor of a
// static object runs under them.
[[noreturn]] void end_process(int status);

// The package console entry: parses the command line (description "Talvenor
// Durer"; only -h), runs the supervisor with a stop predicate that never
// answers yes, prints the live thread count if it returns, and returns 0.
// Ctrl+C (or SIGTERM) stops the supervisor in order, as in the `debug` mode;
// one before the main loop leaves with KeyboardInterrupt. `run_fn` empty:
// the supervisor's run.
using ConsoleRunFn = std::function<bool(const ShouldStop&, RunOptions)>;
int console_main(const std::vector<std::string>& args, const EntryOptions& options = {}, ConsoleRunFn run_fn = {});

}  // namespace talvenor::service

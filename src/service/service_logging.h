// The process's logging set-ups.
//
//  - setup_logging: the service's queued log. Every record of the service
//    goes through one bounded queue (LOG_QUEUE_MAX records; a full queue drops
//    the newest record and counts it) to one listener thread that writes the
//    rotating "MyService.log" (level DEBUG) and standard error (the level
//    given). It takes the root logger over: handlers installed earlier are
//    removed from it.
//  - _start_watchdog: the "LoggingWatchdog" thread writing one line of queue
//    statistics to fd 2 every 30 s, outside the log.
//  - _shutdown_logging: writes what is queued and stops the listener; every
//    normal end of the process calls it before it exits.
//  - init_logging: the executable entry's plain rotating log ("service.log",
//    the update mode's log) with an optional copy on standard output.
//  - setup_plain_logging: the package console entry's plain "durer.log".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/logging.h"

namespace talvenor::service {

inline constexpr int TRACE = core::logging::TRACE;
// Capacity of the service log queue, in records.
inline constexpr std::size_t LOG_QUEUE_MAX = 10000;
inline constexpr std::string_view SERVICE_LOG_FILE_NAME = "MyService.log";
inline constexpr std::string_view WATCHDOG_THREAD_NAME = "LoggingWatchdog";
inline constexpr std::chrono::seconds WATCHDOG_INTERVAL{30};

// "MyService.log" in the program-data folder "TalvenorDurer", beside the
// service's other files (/var/lib/TalvenorDurer with PROGRAMDATA unset).
// Nothing is created.
std::filesystem::path service_log_path();

// Sets up queued logging at `log_level` (console level and the level of the
// root logger and of the bridge service/update loggers). Throws when the log
// file cannot be opened, before anything changes; throws after the queue
// handler is in place when the error ring's reattach fails. A second call
// replaces the first set: its listener writes what it holds and stops, and
// its handlers are closed.
void setup_logging(int log_level = core::logging::INFO);

// Queues the stop marker and waits for the listener to write the records
// queued before it, then forgets the listener. No listener: does nothing.
// Never throws. Records logged afterwards are queued but not written.
void _shutdown_logging() noexcept;

// Starts the "LoggingWatchdog" daemon thread (no guard against a second call).
void _start_watchdog();

// The watchdog body: writes the watchdog line to fd 2 at once and then every
// 30 s, for as long as the process lives.
[[noreturn]] void _watchdog_thread();
// Same with the clock, sleeper and descriptor given; returns when the
// sleeper is interrupted (tests).
void _watchdog_thread(const core::Clock& clock, core::Sleeper& sleeper, int fd);

// The current watchdog line ("WATCHDOG ...: threads=N qsize=N|none qmax=10000
// dropped=N\n") at the clock's local time.
std::string compose_watchdog_line(const core::Clock& clock);

// The service log queue, or nullptr before setup_logging.
std::shared_ptr<core::logging::LogQueue> log_queue();
// Records dropped because the queue was full (never reset).
std::uint64_t log_dropped_count();
// Whether a listener is running (between setup_logging and _shutdown_logging).
bool log_listener_running();

// Plain rotating logging for the executable's entry: prints "Logging to
// <log_file>" to standard output, adds a rotating file handler (10485760
// bytes, 5 older files) and, when `console` is true, a standard-output
// handler to the root logger (neither has a level of its own), and sets the
// root logger's level. Handlers already there stay. Throws (after the
// "Logging to" line) when the file cannot be opened; the root logger is then
// unchanged.
void init_logging(const std::filesystem::path& log_file, int log_level = core::logging::DEBUG,
                  bool console = true);

// The package console entry's plain logging: when the root logger has no
// handler yet, adds a plain (never rotated) appending file handler on
// `log_file` and sets the root logger's level; otherwise leaves both alone.
// Then always adds a standard-error handler at `log_level`. Throws, adding
// nothing, when the file cannot be opened.
void setup_plain_logging(const std::filesystem::path& log_file = "durer.log",
                         int log_level = core::logging::INFO);

}  // namespace talvenor::service

// The agent's logging facility.
//
// Loggers have dot-separated names under one root logger ("a.b" is a child of
// "a"); a logger without a level of its own (NOTSET) takes its nearest
// ancestor's. A record goes to the handlers of its logger and of every
// ancestor up to the root, unless a logger on the way has propagate off. A
// logger passes records at or above its effective level; each handler has its
// own level too.
//
//   auto& log = core::logging::get_logger("talvenor_durer.bridge_service");
//   log.info("bridge %s connected after %.1f s", port, seconds);
//   try { ... } catch (...) { log.exception("reconnect failed for %r", port); }
//
// Messages are Python %-format texts rendered by core::pytext when the record
// is made, and only when the logger is enabled for the level: a record shows
// the arguments as they were at the call, and a disabled call costs a level
// check. A call without arguments uses the text as it stands ("100%" stays).
// A message that does not fit its arguments is not an error of the caller:
// the record carries the raw text, the error and the arguments' repr instead.
//
// Records may carry any bytes. Stream and file handlers write valid UTF-8:
// each byte that does not decode is written as the escape the hardened
// standard streams use ("\udc80" for byte 0x80), so no record is lost or
// refused on its bytes, whether or not the streams were hardened yet.
//
// Queued logging: BoundedDroppingQueueHandler renders nothing more and puts a
// copy of the record into a LogQueue without ever blocking (a full queue drops
// the newest record and counts it); one QueueListener thread writes queued
// records to its handlers. Producers never touch a file.
//
// Tests attach a CaptureHandler (core/logging_fake.h).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/pytext.h"

namespace talvenor::platform {
class TextStream;
}

namespace talvenor::core::logging {

// ---------------------------------------------------------------- levels

inline constexpr int NOTSET = 0;
inline constexpr int TRACE = 5;
inline constexpr int DEBUG = 10;
inline constexpr int INFO = 20;
inline constexpr int WARNING = 30;
inline constexpr int ERROR = 40;
inline constexpr int CRITICAL = 50;

// "TRACE", "DEBUG", ..., "NOTSET" for 0, and "Level N" for a level without a
// name (as Python prints it).
std::string level_name(int level);
// The level of a name ("INFO" -> 20; exact, upper case); std::nullopt if unknown.
std::optional<int> level_from_name(std::string_view name);

// The record line format of the agent's logs.
inline constexpr std::string_view LINE_FORMAT = "%(asctime)s - %(name)s - %(levelname)s - %(message)s";

// ---------------------------------------------------------------- records

struct Record {
  std::string name;       // logger name ("root" for the root logger)
  int level = NOTSET;
  std::string levelname;  // level_name(level) when the record was made
  std::string message;    // the rendered message
  // The raw template when the message did not fit its arguments (`message`
  // then holds the facility's error text); none when it rendered.
  std::optional<std::string> raw_template;
  // Text of the exception the record carries (type, message, and a stack
  // when one was available), written on the lines after the message; empty
  // when there is none.
  std::string exc_text;
  std::string exc_type;     // demangled type name of that exception, or ""
  std::string exc_message;  // its what(), or ""
  std::chrono::system_clock::time_point created{};
  // Where the call was made (static strings from std::source_location).
  const char* file = "";
  const char* function = "";
  unsigned line = 0;
  pid_t thread = 0;  // kernel thread id of the caller
  // A structured record (core/structlog.h): the event name and its fields in
  // order, the event's own first and bound ones last; empty otherwise.
  std::string event;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> fields;
};

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// A compiler without std::source_location (the fuzz builds' clang) logs
// without call sites.
struct SourceLocation {
  static constexpr SourceLocation current() noexcept { return {}; }
  constexpr const char* file_name() const noexcept { return ""; }
  constexpr const char* function_name() const noexcept { return ""; }
  constexpr unsigned line() const noexcept { return 0; }
};
#endif

// The message text: the format and the call site. Converts implicitly from
// any string, capturing the caller's source location.
struct FormatString {
  std::string_view text;
  SourceLocation where;

  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  FormatString(const S& s, SourceLocation w = SourceLocation::current())  // NOLINT
      : text(s), where(w) {}
};

// ---------------------------------------------------------------- formatters

// A Python-style record format: "%(key)s" fields, with optional "-" and a
// width ("%(levelname)-7s"); "%%" is a percent sign. Keys: asctime, name,
// levelname, levelno, message, filename, pathname, module, lineno, funcName,
// thread, process, created, msecs. An unknown key or a bad field throws
// std::invalid_argument at construction.
class Formatter {
 public:
  explicit Formatter(std::string_view fmt = LINE_FORMAT);
  // The record as text: the fields filled in, then exc_text on the following
  // lines (no trailing line feed).
  std::string format(const Record& record) const;
  void format_to(std::string& out, const Record& record) const;
  const std::string& fmt() const { return fmt_; }

  // One parsed field or literal of the format (internal).
  struct Field {
    enum Kind {
      Literal, AscTime, Name, LevelName, LevelNo, Message, FileName, PathName, Module,
      LineNo, FuncName, Thread, Process, Created, Msecs
    };
    Kind kind = Literal;
    std::string literal;
    bool left = false;
    bool zero = false;
    int width = 0;
    int precision = -1;
    char conv = 's';
  };

  // Local time "YYYY-MM-DD HH:MM:SS,mmm" (milliseconds cut, not rounded).
  static std::string format_time(std::chrono::system_clock::time_point t);

 private:
  std::string fmt_;
  std::vector<Field> fields_;
  bool uses_asctime_ = false;
};

// ---------------------------------------------------------------- handlers

class Handler {
 public:
  virtual ~Handler();
  Handler() = default;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  void set_level(int level) { level_.store(level, std::memory_order_relaxed); }
  int level() const { return level_.load(std::memory_order_relaxed); }
  void set_formatter(std::shared_ptr<const Formatter> f);
  std::shared_ptr<const Formatter> formatter() const;

  // Emits `record` under the handler's lock when it passes the handler's
  // level. A failure while emitting goes to handle_error(); never throws.
  virtual void handle(const Record& record);
  virtual void flush() {}
  // Releases what the handler holds (files). Idempotent.
  virtual void close() {}

  // The record as text with this handler's formatter ("%(message)s" when none).
  std::string format(const Record& record) const;

 protected:
  // Writes the record; may throw, handle() reports the error.
  virtual void emit(const Record& record) = 0;
  // emit(), with a failure passed to handle_error(). Takes no lock.
  void emit_reporting_errors(const Record& record) noexcept;
  // The facility's report of a handler failure: "--- Logging error ---", the
  // error and the record's message on standard error (fd 2). Never throws.
  void handle_error(const Record& record, std::string_view error) noexcept;

  std::mutex emit_mutex_;  // serialises emit() of this handler

 private:
  std::atomic<int> level_{NOTSET};
  mutable std::mutex formatter_mutex_;  // guards formatter_
  std::shared_ptr<const Formatter> formatter_;
};

using HandlerPtr = std::shared_ptr<Handler>;

enum class StdStream { Stdout, Stderr };

// Writes each record as one text line to a standard stream and flushes it.
// The stream is the process's platform::TextStream of that slot, looked up
// at each write (hardening and tests replace it); an absent stream drops the
// line silently, as a process without a console does.
class StreamHandler : public Handler {
 public:
  explicit StreamHandler(StdStream stream = StdStream::Stderr);
  // A fixed stream (tests).
  explicit StreamHandler(std::shared_ptr<platform::TextStream> stream);

 protected:
  void emit(const Record& record) override;

 private:
  StdStream slot_ = StdStream::Stderr;
  std::shared_ptr<platform::TextStream> fixed_;
};

// Appends each record as one line to a file, flushed to the operating system
// at once. The file is opened (created, mode 0600 less umask) by the
// constructor, which throws std::system_error when it cannot (missing
// folder, no permission) or will not: a symbolic link in the file's place
// is never followed, and what is not a regular file (a FIFO, a device) is
// refused. Lines are valid UTF-8: invalid bytes are escaped.
//
// A line the file cannot take (a full disk) is reported once, as any
// handler failure is; the lines after it are only counted, and the count
// goes into the file, and to standard error, before the first line that
// gets through again.
class FileHandler : public Handler {
 public:
  explicit FileHandler(std::filesystem::path path);
  ~FileHandler() override;
  const std::filesystem::path& path() const { return path_; }
  void close() override;

 protected:
  void emit(const Record& record) override;
  // Writes the whole line to the open file; throws std::system_error.
  void write_line(std::string_view line);
  // write_line(), with a failure reported or counted as the class says.
  void write_or_count(const Record& record, std::string_view line);
  void open_file();
  void close_file() noexcept;
  // Current size of the file, or -1 when it is not open.
  long long file_size() const;
  bool is_regular_file() const;

  std::filesystem::path path_;
  int fd_ = -1;

 private:
  // Lines lost since the file last took one, and the first one's error
  // (emit_mutex_ held).
  std::uint64_t unwritten_ = 0;
  std::string unwritten_error_;
};

inline constexpr std::uint64_t ROTATING_MAX_BYTES = 10485760;
inline constexpr int ROTATING_BACKUP_COUNT = 5;

// FileHandler that rotates before a line would bring the file to `max_bytes`
// or more: path.5 is deleted, path.4 becomes path.5, ..., path becomes path.1
// (the newest older file) and a fresh file is opened. An empty file is never
// rotated (a line longer than the limit is written whole to a fresh file), nor
// is anything but a regular file. A failed rotation is reported and the line
// still written to the file that is open.
class RotatingFileHandler : public FileHandler {
 public:
  explicit RotatingFileHandler(std::filesystem::path path,
                               std::uint64_t max_bytes = ROTATING_MAX_BYTES,
                               int backup_count = ROTATING_BACKUP_COUNT);
  // Rotates now, under the handler's lock (safe beside other threads'
  // records). Throws std::system_error when a rename fails; a fresh file is
  // open either way.
  void do_rollover();

 protected:
  void emit(const Record& record) override;

 private:
  void rollover_locked();  // emit_mutex_ held
  std::uint64_t max_bytes_;
  int backup_count_;
};

// ---------------------------------------------------------------- loggers

class Logger {
 public:
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const { return name_; }
  Logger* parent() const { return parent_; }

  void set_level(int level) { level_.store(level, std::memory_order_relaxed); }
  int level() const { return level_.load(std::memory_order_relaxed); }
  // The first level set on this logger or an ancestor (NOTSET if none).
  int effective_level() const;
  bool enabled_for(int level) const { return level >= effective_level(); }

  void set_propagate(bool on) { propagate_.store(on, std::memory_order_relaxed); }
  bool propagate() const { return propagate_.load(std::memory_order_relaxed); }

  void add_handler(HandlerPtr h);  // no-op when already present
  void remove_handler(const HandlerPtr& h);
  std::vector<HandlerPtr> handlers() const;
  bool has_handler(const HandlerPtr& h) const;
  void clear_handlers();

  template <class... Args>
  void log(int level, FormatString fmt, Args&&... args) {
    if (enabled_for(level)) make_record(level, fmt, false, std::forward<Args>(args)...);
  }
  template <class... Args>
  void trace(FormatString fmt, Args&&... args) {
    log(TRACE, fmt, std::forward<Args>(args)...);
  }
  template <class... Args>
  void debug(FormatString fmt, Args&&... args) {
    log(DEBUG, fmt, std::forward<Args>(args)...);
  }
  template <class... Args>
  void info(FormatString fmt, Args&&... args) {
    log(INFO, fmt, std::forward<Args>(args)...);
  }
  template <class... Args>
  void warning(FormatString fmt, Args&&... args) {
    log(WARNING, fmt, std::forward<Args>(args)...);
  }
  template <class... Args>
  void error(FormatString fmt, Args&&... args) {
    log(ERROR, fmt, std::forward<Args>(args)...);
  }
  template <class... Args>
  void critical(FormatString fmt, Args&&... args) {
    log(CRITICAL, fmt, std::forward<Args>(args)...);
  }
  // At `level`, with the exception being handled (std::current_exception())
  // appended on the following lines: its type and text, after the stack of
  // the handling site. Without a current exception it appends nothing.
  template <class... Args>
  void log_exception(int level, FormatString fmt, Args&&... args) {
    if (enabled_for(level)) make_record(level, fmt, true, std::forward<Args>(args)...);
  }
  // log_exception at ERROR (Python's logger.exception).
  template <class... Args>
  void exception(FormatString fmt, Args&&... args) {
    log_exception(ERROR, fmt, std::forward<Args>(args)...);
  }

  // Sends a made record to the handlers of this logger and its ancestors.
  void handle(const Record& record) const;

 private:
  friend class Manager;
  Logger(std::string name, Logger* parent);

  template <class... Args>
  void make_record(int level, const FormatString& fmt, bool with_exception, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      emit_record(level, fmt, {}, with_exception);
    } else {
      const pytext::PyValue values[] = {pytext::PyValue(std::forward<Args>(args))...};
      emit_record(level, fmt, std::span<const pytext::PyValue>(values, sizeof...(Args)),
                  with_exception);
    }
  }
  void emit_record(int level, const FormatString& fmt, std::span<const pytext::PyValue> args,
                   bool with_exception) const;
  static void handlers_changed();

  const std::string name_;
  Logger* const parent_;
  std::atomic<int> level_{NOTSET};
  std::atomic<bool> propagate_{true};
  mutable std::mutex handlers_mutex_;  // guards writes of handlers_
  std::atomic<std::shared_ptr<const std::vector<HandlerPtr>>> handlers_;
};

// The logger of that dotted name, created on first use with its ancestors;
// "" and "root" give the root logger (level WARNING at start). Loggers live
// until the process ends.
Logger& get_logger(std::string_view dotted_name = "");
Logger& root_logger();
// The names of every logger made so far, the root excluded, in name order.
std::vector<std::string> logger_names();

// Renders a message as the facility does (exposed for tests and for handlers
// that need the same text): no args -> fmt unchanged; a format error gives
// "<fmt> (logging error: <error>; args: (<repr>, ...))".
std::string render_message(std::string_view fmt, std::span<const pytext::PyValue> args);
// The same, setting `*failed` when the template did not fit its arguments.
std::string render_message(std::string_view fmt, std::span<const pytext::PyValue> args, bool* failed);
// Text of the current exception for a record: exc_type, exc_message and
// exc_text (stack of the calling site, then "Type: message"). Empty fields
// when there is no current exception.
void describe_current_exception(Record& record);

// ---------------------------------------------------------------- queue

// Bounded many-producer queue of records that never blocks a producer: a put
// into a full queue fails at once. One consumer takes records in order.
class LogQueue {
 public:
  explicit LogQueue(std::size_t capacity);
  ~LogQueue();
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // False when the queue already holds `capacity()` items.
  bool try_put(Record record);
  // Queues the listener's stop marker; false when the queue is full.
  bool try_put_stop();

  struct Item {
    bool stop = false;
    Record record;
  };
  // Takes the oldest item, waiting while the queue is empty. One consumer.
  Item take();
  std::optional<Item> try_take();

  // Items waiting now (a momentary value).
  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }

 private:
  bool put(Item&& item);
  struct Cell;
  const std::size_t capacity_;
  std::unique_ptr<Cell[]> cells_;
  alignas(64) std::atomic<std::uint64_t> head_{0};  // next position to put
  alignas(64) std::atomic<std::uint64_t> tail_{0};  // next position to take
  alignas(64) std::atomic<bool> consumer_waiting_{false};
  std::mutex wake_mutex_;  // held by the consumer from "about to sleep" into the wait
  std::condition_variable wake_cv_;
};

// Hands every record to a LogQueue; a full queue drops the record and adds
// one to `dropped`. No level of its own, no lock: producers never wait.
class BoundedDroppingQueueHandler : public Handler {
 public:
  BoundedDroppingQueueHandler(std::shared_ptr<LogQueue> queue,
                              std::shared_ptr<std::atomic<std::uint64_t>> dropped);
  void handle(const Record& record) override;
  const std::shared_ptr<LogQueue>& queue() const { return queue_; }
  std::uint64_t dropped() const { return dropped_->load(std::memory_order_relaxed); }

 protected:
  void emit(const Record& record) override;

 private:
  std::shared_ptr<LogQueue> queue_;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
};

// One thread that takes records from a LogQueue in order and gives each to
// its handlers, honouring each handler's level, until it takes the stop
// marker. The thread is registered as `thread_name`.
class QueueListener {
 public:
  QueueListener(std::shared_ptr<LogQueue> queue, std::vector<HandlerPtr> handlers,
                std::string thread_name = "LogQueueListener");
  ~QueueListener();  // stop()
  QueueListener(const QueueListener&) = delete;
  QueueListener& operator=(const QueueListener&) = delete;

  void start();
  // Queues the stop marker and waits for the thread to write what was queued
  // before it and end. When the queue is full the marker cannot be queued:
  // the thread is left running unowned and stop() returns false at once.
  bool stop() noexcept;
  bool running() const;
  const std::vector<HandlerPtr>& handlers() const { return handlers_; }

 private:
  std::shared_ptr<LogQueue> queue_;
  std::vector<HandlerPtr> handlers_;
  std::string thread_name_;
  std::thread thread_;
};

// ---------------------------------------------------------------- hooks

// The error ring's "put your handler back on the root logger" operation.
// Until a ring installs one, reattach_error_ring() does nothing. An
// exception from the hook passes to the caller.
void set_error_ring_reattach(std::function<void()> hook);
void reattach_error_ring();

// ---------------------------------------------------------------- watchdog

// "WATCHDOG 2026-12-16 17:31:32: threads=23 qsize=0 qmax=10000 dropped=0\n"
// with the local time of `now`; qsize "none" when no queue exists.
std::string watchdog_line(std::chrono::system_clock::time_point now, std::size_t threads,
                          std::optional<std::size_t> qsize, std::size_t qmax,
                          std::uint64_t dropped);
// Writes all of `bytes` to `fd` straight (no buffering); false on failure.
bool write_fd(int fd, std::string_view bytes) noexcept;

}  // namespace talvenor::core::logging
